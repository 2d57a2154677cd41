// The damage inspection of an anchor folder seen through a real contract
// server (the repository's status and its events on a real subscription)
// and the log, with the folder scan replaced: a real filter cannot be made
// to fail a scan, or to report a chosen count, on demand (the mounted and
// end-to-end tests scan real damaged entries). The periodic watch runs on a
// fake clock; the keeping task that stops retrying a preparation runs on
// short periods of the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::IsOk;
namespace cv1 = contract::v1;
using Seen = ipcserver::testsupport::SeenEvent;

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the replaced scan answers next.
struct scripted {
  std::mutex mu;
  base::Result<std::vector<std::string>> next = std::vector<std::string>{};
  int scans = 0;
  void Set(base::Result<std::vector<std::string>> r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  }
  int Scans() {
    std::lock_guard lock(mu);
    return scans;
  }
  base::Result<std::vector<std::string>> Scan() {
    std::lock_guard lock(mu);
    scans++;
    return next;
  }
};

std::vector<std::string> Entries(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("d/f" + std::to_string(i));
  return out;
}

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(server_.Start(base::Context::Background()), IsOk());
    auto store = localrepo::Store::Open(dir_.path() / "repository-lifecycle.json");
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    auto begun = store_->BeginAnchorAttach("srv", "a", (dir_.path() / "a").string(), false);
    ASSERT_THAT(begun, IsOk());
    ASSERT_THAT(store_->ApproveAttach(begun->OperationID, "srv", "a", "svn+ssh://h/a", "rw"), IsOk());
    auto attached = store_->MarkAttached(begun->OperationID, "a");
    ASSERT_THAT(attached, IsOk());
    record_ = *attached;
  }
  void TearDown() override {
    manager_.reset();
    server_.Stop();
  }

  anchorManager& Manager(anchorPorts ports = {}, managerOptions o = {}) {
    o.helper = "/nonexistent/tavrel-cfapi";
    o.contract = &server_;
    o.lifecycle = store_;
    o.reconcileEvery = 24h;
    if (!ports.scanDamage) ports.scanDamage = [this](const std::string&) { return scan_.Scan(); };
    manager_ = std::make_unique<anchorManager>(std::move(o), std::move(ports));
    return *manager_;
  }
  void Register() { server_.RegisterRepoAccess("a", record_.RepoURL, record_.LocalPath, "srv", "rw"); }
  std::optional<cv1::AnchorDamage> Shown() {
    auto state = server_.RepoState("srv", "a");
    if (!state) return std::nullopt;
    return state->Snapshot().AnchorDamage;
  }
  std::vector<Seen> Events() { return ipcserver::testsupport::EventsUpToMarker(server_, *events_); }

  tavrel::testing::TempDir dir_;
  ipcserver::Server server_{dir_.path() / "d.sock"};
  std::shared_ptr<localrepo::Store> store_;
  localrepo::Record record_;
  scripted scan_;
  std::unique_ptr<anchorManager> manager_;
  std::unique_ptr<ipcserver::testsupport::Raw> events_;
};

TEST_F(DamageTest, AFindingIsShownLoggedAndAnnouncedOncePerChangeAndOutlivesAFailedScan) {
  tavrel::testing::LogCapture log;
  anchorManager& m = Manager();
  const std::string warning =
      "entries at " + record_.LocalPath +
      " have cloud metadata the cloud-files filter cannot read; removing them needs administrator rights";
  const std::string cleared = "no unreadable entries remain at " + record_.LocalPath;

  // Without a live state there is nothing to publish to; the finding is
  // kept all the same.
  scan_.Set(Entries(7));
  EXPECT_FALSE(m.publishDamage(record_));
  EXPECT_EQ(m.inspectDamage(record_), 7);
  Register();
  events_ = ipcserver::testsupport::Subscribe(server_.socket_path());
  ASSERT_NE(events_, nullptr);
  Events();

  // The same count again: only the new live state is announced.
  EXPECT_EQ(m.inspectDamage(record_), 7);
  EXPECT_EQ(Events(), (std::vector<Seen>{{"repo.state_changed", "a", ""}}));
  auto shown = Shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Entries, 7);
  EXPECT_EQ(shown->Sample, (std::vector<std::string>{"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"}));
  EXPECT_EQ(cv1::Marshal(*shown), R"({"entries":7,"sample":["d/f0","d/f1","d/f2","d/f3","d/f4"]})");
  EXPECT_EQ(m.inspectDamage(record_), 7);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log.Count(warning), 1);
  EXPECT_EQ(log.LinesWith(warning).at(0).find("anchor:srv/a") != std::string::npos, true) << log.Text();
  EXPECT_FALSE(m.publishDamage(record_));

  // A copy is handed out: changing it changes nothing kept.
  auto copy = m.damageOf(anchorKey(record_));
  ASSERT_TRUE(copy);
  copy->Sample.clear();
  copy->Entries = 1;
  EXPECT_EQ(m.damageOf(anchorKey(record_))->Sample.size(), 5u);

  // A failed scan proves nothing: the finding stays, nothing is said.
  scan_.Set(base::Fail("list d: permission denied"));
  EXPECT_EQ(m.inspectDamage(record_), 7);
  EXPECT_EQ(Shown()->Entries, 7);
  EXPECT_TRUE(Events().empty());

  // Fewer entries: a change, logged and announced again.
  scan_.Set(Entries(3));
  EXPECT_EQ(m.inspectDamage(record_), 3);
  EXPECT_EQ(Events(), (std::vector<Seen>{{"repo.state_changed", "a", ""}}));
  EXPECT_EQ(Shown()->Sample, (std::vector<std::string>{"d/f0", "d/f1", "d/f2"}));
  EXPECT_EQ(log.Count(warning), 2);

  // Gone: said once, announced, and every provider watch is woken.
  const base::Signal suspicion = m.providerSuspected();
  scan_.Set(std::vector<std::string>{});
  EXPECT_EQ(m.inspectDamage(record_), 0);
  EXPECT_TRUE(suspicion.Fired());
  EXPECT_FALSE(m.providerSuspected().Fired());
  EXPECT_EQ(Events(), (std::vector<Seen>{{"repo.state_changed", "a", ""}}));
  EXPECT_FALSE(Shown().has_value());
  EXPECT_FALSE(m.damageOf(anchorKey(record_)).has_value());
  EXPECT_EQ(cv1::Marshal(server_.RepoState("srv", "a")->Snapshot()).find("anchor_damage"), std::string::npos);
  EXPECT_EQ(m.inspectDamage(record_), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log.Count(cleared), 1);
  // A scan failing with no finding kept answers none.
  scan_.Set(base::Fail("folder is too large to inspect"));
  EXPECT_EQ(m.inspectDamage(record_), 0);
}

TEST_F(DamageTest, TheWatchInspectsOftenWhileDamagedAndSeldomWhileHealthy) {
  anchorManager& m = Manager();
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  std::atomic<int> inspections{0};
  std::atomic<int64_t> found{2};
  std::thread watch([&, ctx = ctx] {
    m.watchAnchorDamage(ctx, 10s, 900s, [&] {
      inspections++;
      return found.load();
    });
  });
  // The watch sleeps again after inspection n.
  auto sleeping = [&](int n) {
    EXPECT_TRUE(WaitUntil([&] { return inspections.load() == n && clock->PendingTimers() == 1; })) << n;
  };
  auto after = [&](int n, base::Clock::Duration d) {
    sleeping(n);
    clock->Advance(d);
  };
  after(1, 9s);  // at once, then not before 10 s
  after(1, 1s);
  // The folder heals before the third inspection reads it, never while it runs.
  sleeping(2);
  found = 0;
  clock->Advance(10s);
  after(3, 10s);  // healthy now: ten seconds are not enough
  after(3, 889s);
  after(3, 1s);
  EXPECT_TRUE(WaitUntil([&] { return inspections.load() == 4; }));
  cancel();
  watch.join();
  EXPECT_EQ(inspections.load(), 4);
}

TEST_F(DamageTest, ARemovalWakesAProviderWatchAtOnce) {
  anchorManager& m = Manager();
  scan_.Set(Entries(1));
  ASSERT_EQ(m.inspectDamage(record_), 1);
  // A watch whose period never comes: only the suspicion makes it ask,
  // and one lost answer after it is enough.
  std::atomic<int> asked{0}, taken{0};
  base::Signal lost;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] {
    anchorseed::watchAnchorProvider(
        ctx, 24h,
        [&] {
          base::Signal current = m.providerSuspected();
          taken++;
          return current;
        },
        [&](const base::Context&) -> base::Result<anchorbridge::cfapiAnswer> {
          asked++;
          anchorbridge::cfapiAnswer a;
          a.ok = true;
          a.ours = true;
          a.status = anchorseed::kProviderDisconnected;
          return a;
        },
        [&] { lost.Fire(); });
  });
  // Once the watch holds the current signal, the removal fires it.
  ASSERT_TRUE(WaitUntil([&] { return taken.load() == 1; }));
  scan_.Set(std::vector<std::string>{});
  EXPECT_EQ(m.inspectDamage(record_), 0);
  EXPECT_TRUE(WaitUntil([&] { return lost.Fired(); }));
  EXPECT_EQ(asked.load(), 1);
  cancel();
  watch.join();
}

TEST_F(DamageTest, AFailedPreparationIsNotTriedAgainWhileDamageExists) {
  Register();
  std::atomic<int> prepared{0};
  anchorPorts ports;
  ports.virtualEnabled = [](const std::string&) { return true; };
  ports.prepare = [&](const base::Context&, const localrepo::Record&) -> base::Status {
    prepared++;
    return base::Fail("placeholder metadata is unreadable");
  };
  managerOptions o;
  o.retryAfter = 1ms;
  o.retryLimit = 1ms;
  o.damagedEvery = 1ms;
  scan_.Set(Entries(2));
  anchorManager& m = Manager(std::move(ports), std::move(o));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { m.run(ctx); });
  // The task publishes at its start and inspects after the failure, then
  // only inspects.
  ASSERT_TRUE(WaitUntil([&] { return scan_.Scans() >= 20; }));
  EXPECT_EQ(prepared.load(), 1);
  auto p = m.phases().runtimeOf(anchorKey(record_));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Phase, "failed");
  EXPECT_EQ(p->Detail, "placeholder metadata is unreadable");
  EXPECT_EQ(Shown()->Entries, 2);

  // Removed: the preparation is tried again (and, failing without damage,
  // keeps being tried).
  scan_.Set(std::vector<std::string>{});
  ASSERT_TRUE(WaitUntil([&] { return prepared.load() >= 3; }));
  EXPECT_FALSE(Shown().has_value());
  cancel();
  loop.join();
}

}  // namespace
}  // namespace tavrel::anchors
