// offline_test.cpp: back-off windows, connectivity notifications and the sustained-offline entry.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

using namespace std::chrono_literals;
using namespace tavrel::commit::testing;

// Drives a Service through outages and recoveries on a fake clock and checks the three things it
// lets out: error-sink lines, OnConnectivity strings and event names. The constructor routes each
// into its own vector under one mutex, and the tests reach the service's internal calls through
// ServiceTestPeer. Time moves only by Advance, so back-off windows and the delayed journal entry
// are exact. Tests that compare hooks or events call flushConnectivity first, so that nothing
// raised earlier is still on its way.
struct OfflineFixture : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::mutex mu;
  std::vector<std::string> lines, hooks, events;
  // Declared last so that it is destroyed first: the callbacks set in the constructor write to the
  // mutex and vectors above.
  Service svc;
  OfflineFixture() {
    svc.Clock = clock;
    svc.ErrSink = errmap::NewSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
          return base::Ok();
        },
        "commit:r", clock);
    ObserverOf(svc).OnConnectivity = [this](const std::string& v) {
      std::lock_guard lock(mu);
      hooks.push_back(v);
    };
    ObserverOf(svc).Emit = [this](const std::string& t, const base::json::Value&) {
      std::lock_guard lock(mu);
      events.push_back(t);
    };
  }
  base::Error Net(const std::string& text = "svn: E170013: Unable to connect") { return base::Error::New(text); }
};

TEST_F(OfflineFixture, ShortOutageLeavesNoJournalEntry) {
  ServiceTestPeer(svc).goOffline(Net());
  EXPECT_TRUE(ServiceTestPeer(svc).isOfflineBackoff());
  clock->Advance(10s);
  ServiceTestPeer(svc).goOnline();
  // Moves on after the return online, so that a journal entry left scheduled would have a chance
  // to fire before lines is checked.
  clock->Advance(60s);
  ServiceTestPeer(svc).flushConnectivity();
  EXPECT_EQ(events, (std::vector<std::string>{"offline.detected", "online.restored"}));
  EXPECT_EQ(hooks, (std::vector<std::string>{"offline", "online"}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(OfflineFixture, BackoffDoublesToItsCeilingAndRestartsAfterOnline) {
  std::vector<int64_t> got;
  for (int i = 0; i < 8; ++i) {
    ServiceTestPeer(svc).goOffline(Net());
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(ServiceTestPeer(svc).currentBackoff()).count());
    EXPECT_TRUE(ServiceTestPeer(svc).isOfflineBackoff());
    // Advancing by exactly the window must end it: the far edge is already outside the back-off.
    clock->Advance(ServiceTestPeer(svc).currentBackoff());
    EXPECT_FALSE(ServiceTestPeer(svc).isOfflineBackoff());  // the first tick after the window tries again
  }
  // Each failure doubles the window from 5 s: the sixth gives 160, the seventh would be 320 but is
  // cut to 300, and the eighth stays there.
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  ServiceTestPeer(svc).goOnline();
  ServiceTestPeer(svc).goOffline(Net());
  EXPECT_EQ(ServiceTestPeer(svc).currentBackoff(), 5s);
  ServiceTestPeer(svc).flushConnectivity();
  // Eight failures in a row raised a single offline.detected; only a change of state is announced.
  EXPECT_EQ(events, (std::vector<std::string>{"offline.detected", "online.restored", "offline.detected"}));
}

TEST_F(OfflineFixture, SustainedOutageWritesOneEntryWithTheLatestCause) {
  ServiceTestPeer(svc).goOffline(Net("first cause"));
  clock->Advance(20s);
  ServiceTestPeer(svc).goOffline(Net("later cause"));
  clock->Advance(25s);
  // A much longer wait shows that the entry is not repeated while the outage lasts.
  clock->Advance(300s);
  ASSERT_EQ(lines.size(), 1u);
  auto v = base::json::Decode(lines[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["code"], "NET-4007");
  EXPECT_EQ((*v)["key"], "net.unreachable");
  EXPECT_EQ((*v)["severity"], "WARN");
  EXPECT_EQ((*v)["hint"], "RETRY_BACKOFF");
  EXPECT_EQ((*v)["msg"], "Network unreachable — queuing changes locally");
  EXPECT_EQ((*v)["details"], "later cause");
}

TEST_F(OfflineFixture, JournalDelayIsInjectableAndCancellable) {
  svc.ConnectivityJournalDelay = 2s;
  ServiceTestPeer(svc).goOffline(Net());
  clock->Advance(1s);
  ServiceTestPeer(svc).cancelConnectivityJournal();
  clock->Advance(100s);
  EXPECT_TRUE(lines.empty());
  // The timer itself must be gone, not merely fire without effect.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST_F(OfflineFixture, LongCauseIsTruncated) {
  ServiceTestPeer(svc).goOffline(Net(std::string(10000, 'x')));
  // 10000 characters keep their first 8192, then the 12-character marker, 8204 in all.
  EXPECT_EQ(ServiceTestPeer(svc).offlineCause(), std::string(8192, 'x') + " [truncated]");
  ServiceTestPeer(svc).goOffline(std::nullopt);  // no cause: the text stays
  EXPECT_EQ(ServiceTestPeer(svc).offlineCause().size(), 8192u + 12u);
}

TEST_F(OfflineFixture, OnlineWhileOnlineIsInvisible) {
  LogCapture log;
  ServiceTestPeer(svc).goOnline();
  ServiceTestPeer(svc).flushConnectivity();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(hooks.empty());
  EXPECT_EQ(log.Text(), "");
}

TEST_F(OfflineFixture, NotificationsArriveInTheOrderRaised) {
  // A slow first delivery must not let the later "online" overtake it.
  std::atomic<int> calls{0};
  ObserverOf(svc).OnConnectivity = [&](const std::string& v) {
    // Sleeps before taking the lock, so a delivery running alongside could get in first and spoil
    // the order.
    if (calls++ == 0) std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    hooks.push_back(v);
  };
  for (int i = 0; i < 5; ++i) {
    ServiceTestPeer(svc).goOffline(Net());
    ServiceTestPeer(svc).goOnline();
  }
  ServiceTestPeer(svc).flushConnectivity();
  ASSERT_EQ(hooks.size(), 10u);
  for (size_t i = 0; i < hooks.size(); ++i) EXPECT_EQ(hooks[i], i % 2 == 0 ? "offline" : "online");
}

}  // namespace
}  // namespace tavrel::commit
