// link_test.cpp: the keep-alive link on a fake clock with a scripted connection.
#include "pkg/sshlink/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "pkg/base/format.hpp"

namespace tavrel::sshlink {
namespace {

using std::chrono::seconds;

// Drives a real Link, threads included, on a fake clock against a scripted connection. Advance
// moves the link's time at once, while WaitFor polls in real time until the link's threads have
// caught up, so a test that expects a probe or a close alternates the two. FakeConn counts probes
// and closes and can hold back answers; the tests judge the link by those counters and the
// recorded cause.
bool WaitFor(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A connection whose probes are answered at once, or held until the test
// answers them (or the connection closes).
struct FakeConn {
  explicit FakeConn(bool answer) : answer_at_once(answer) {}
  bool answer_at_once;
  std::atomic<int> probes{0};
  std::atomic<int> closes{0};
  base::Signal closed;
  std::mutex mu;
  std::deque<base::Signal> answers;  // one per probe

  // Either side may ask first: the list grows up to the asked index, and the returned copy shares
  // its state with the stored signal, so a Fire by the test reaches the waiting probe.
  base::Signal AnswerOf(int probe) {
    std::lock_guard lock(mu);
    while (static_cast<int>(answers.size()) <= probe) answers.emplace_back();
    return answers[static_cast<size_t>(probe)];
  }

  Target target() {
    return Target{[this]() -> base::Status {
                    // The old value is this probe's index, so the first probe waits on answer 0
                    // while the counter already reads 1.
                    int n = probes.fetch_add(1);
                    if (answer_at_once) return base::Ok();
                    base::Signal answer = AnswerOf(n);
                    base::Signal any;
                    auto a = answer.OnFire([any] { any.Fire(); });
                    auto b = closed.OnFire([any] { any.Fire(); });
                    any.WaitForever();
                    if (answer.Fired()) return base::Ok();
                    return base::Fail("connection closed");
                  },
                  [this] {
                    closes.fetch_add(1);
                    closed.Fire();
                  }};
  }
};

class LinkTest : public ::testing::Test {
 protected:
  // The probing loop reads the clock when it starts: wait for its first timer.
  void WaitStarted() {
    // A pending timer shows that the loop has already read its start time. An Advance before that
    // would shift the start, and the first tick would fall due later than the test reckons.
    ASSERT_TRUE(WaitFor([&] { return clock_->PendingTimers() >= 1; }));
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background(clock_);
};

TEST_F(LinkTest, AnsweredProbesKeepTheLink) {
  FakeConn conn(true);
  auto link = Link::Watch(ctx_, conn.target(), seconds(15), 3, "example");
  WaitStarted();
  for (int i = 1; i <= 6; ++i) {
    clock_->Advance(seconds(15));
    ASSERT_TRUE(WaitFor([&] { return conn.probes.load() == i; })) << i;
    // The count rises before the reply fires, so this gives the loop real time to take the answer
    // and arm the next tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  clock_->Advance(seconds(5));
  EXPECT_EQ(conn.closes.load(), 0);
  EXPECT_FALSE(link->RecordedCause().has_value());
  link->Stop();
  EXPECT_EQ(conn.closes.load(), 0);
}

TEST_F(LinkTest, GivesUpAfterMaxUnansweredProbes) {
  FakeConn conn(false);
  auto link = Link::Watch(ctx_, conn.target(), seconds(15), 3, "example");
  WaitStarted();
  // The first probe goes out at 15 s; each miss takes one interval and the
  // next probe follows at once.
  for (int i = 1; i <= 3; ++i) {
    clock_->Advance(seconds(15));
    // keepAlive arms the expiry timer before it starts the probe's thread, so once the count
    // reaches i the next Advance expires that probe: sent at 15, 30 and 45 s, expired at 30, 45
    // and 60 s.
    ASSERT_TRUE(WaitFor([&] { return conn.probes.load() == i; })) << i;
    EXPECT_EQ(conn.closes.load(), 0) << i;
  }
  clock_->Advance(seconds(15));  // 45 s after the first unanswered probe
  // closeWith stores the cause before it calls close, so a count of 1 means Cause no longer falls
  // back to its argument.
  ASSERT_TRUE(WaitFor([&] { return conn.closes.load() == 1; }));
  auto cause = link->Cause(base::Error::New("read: connection reset"));
  EXPECT_EQ(cause.Message(), "Timeout, server example not responding.");
  clock_->Advance(seconds(60));
  link.reset();
  EXPECT_EQ(conn.closes.load(), 1);
  EXPECT_EQ(conn.probes.load(), 3);
}

TEST_F(LinkTest, LateAnswerDoesNotCountForTheCurrentProbe) {
  FakeConn conn(false);
  auto link = Link::Watch(ctx_, conn.target(), seconds(10), 2, "h");
  WaitStarted();
  clock_->Advance(seconds(10));
  ASSERT_TRUE(WaitFor([&] { return conn.probes.load() == 1; }));
  clock_->Advance(seconds(10));  // first miss; the second probe starts
  ASSERT_TRUE(WaitFor([&] { return conn.probes.load() == 2; }));
  // If this reset the misses, the expiry at 30 s would count as the first again and the link would
  // stay open.
  conn.AnswerOf(0).Fire();  // the first probe's answer arrives late
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock_->Advance(seconds(10));
  ASSERT_TRUE(WaitFor([&] { return conn.closes.load() == 1; }));
  EXPECT_EQ(link->Cause(base::Error::New("x")).Message(), "Timeout, server h not responding.");
}

TEST_F(LinkTest, ContextEndClosesWithItsErrorEvenWithoutProbing) {
  for (auto [interval, max] : {std::pair{seconds(0), 3}, std::pair{seconds(15), 0}, std::pair{seconds(15), 3}}) {
    // Outlives link in each round, since the target's callbacks hold its address and ~Link joins
    // the probes that use it.
    FakeConn conn(true);
    auto [ctx, cancel] = base::Context::WithCancel(ctx_);
    auto link = Link::Watch(ctx, conn.target(), interval, max, "h");
    if (max == 0 || interval == seconds(0)) {
      clock_->Advance(seconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(conn.probes.load(), 0);
    }
    cancel();
    ASSERT_TRUE(WaitFor([&] { return conn.closes.load() == 1; }));
    EXPECT_TRUE(base::Is(link->Cause(base::Error::New("other")), base::ErrCanceled()));
  }
}

TEST_F(LinkTest, StopBeforeTheFirstTickSendsNothingAndKeepsTheConnection) {
  FakeConn conn(true);
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  auto link = Link::Watch(ctx, conn.target(), seconds(15), 3, "h");
  link->Stop();
  link->Stop();
  clock_->Advance(seconds(100));
  cancel();  // after Stop the context no longer closes anything
  link.reset();
  EXPECT_EQ(conn.probes.load(), 0);
  EXPECT_EQ(conn.closes.load(), 0);
}

TEST_F(LinkTest, ContextEndAndTimeoutTogetherCloseOnce) {
  for (int round = 0; round < 20; ++round) {
    FakeConn conn(false);
    auto [ctx, cancel] = base::Context::WithCancel(ctx_);
    // One miss is enough here: the probe sent at 1 s expires at 2 s, while the other thread
    // cancels. Whichever reaches closeWith first sets the cause, and the other returns without a
    // second close.
    auto link = Link::Watch(ctx, conn.target(), seconds(1), 1, "h");
    WaitStarted();
    clock_->Advance(seconds(1));
    ASSERT_TRUE(WaitFor([&] { return conn.probes.load() == 1; }));
    std::jthread c([cancel] { cancel(); });
    clock_->Advance(seconds(1));
    c.join();
    ASSERT_TRUE(WaitFor([&] { return conn.closes.load() >= 1; }));
    const std::string cause = link->Cause(base::Error::New("none")).Message();
    EXPECT_TRUE(cause == "Timeout, server h not responding." || cause == "context canceled") << cause;
    link.reset();
    EXPECT_EQ(conn.closes.load(), 1);
  }
}

}  // namespace
}  // namespace tavrel::sshlink
