/*
 * Checks how the scheduler folds, refuses, cancels and times out refreshes, mostly by holding runs
 * open in a Gate. A worker enters the gate, records its server and blocks until the test releases
 * it or its context ends. The test waits for a given number of starts or finishes, so requests can
 * be placed while a run is known to be active. Closing the scheduler before the final count makes
 * that count settled, because no worker is left to add to it.
 */
#include "pkg/statelane/refresh_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.hpp"

namespace tavrel::statelane {
namespace {

using namespace std::chrono_literals;

// A refresh function whose runs a test can hold and release one by one.
class Gate {
 public:
  void Refresh(const base::Context& ctx, const std::string& server) {
    // The wait below also depends on the context, whose end would not by itself wake changed_. The
    // subscription is made before mu_ is taken because its callback locks mu_ too.
    base::Subscription sub = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    started_.push_back(server);
    changed_.notify_all();
    // Both counters are running totals, so one release lets one run through: with released_ 1 and
    // finished_ 0 the run passes, then finished_ is 1 and the next run waits for a second release.
    changed_.wait(lock, [&] { return released_ > finished_ || ctx.IsDone(); });
    if (ctx.IsDone()) cancelled_++;
    finished_++;
    changed_.notify_all();
  }
  void WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; })) << started_.size();
  }
  void WaitFinished(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return finished_ >= n; }));
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    released_++;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    // Far above the number of runs in these tests, so later runs pass without waiting as well.
    released_ = 1 << 20;
    changed_.notify_all();
  }
  size_t Started() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  size_t Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  size_t released_ = 0;
  size_t finished_ = 0;
  size_t cancelled_ = 0;
};

// Holds the gate by reference, so the gate must outlive the scheduler. The tests declare it first,
// which destroys it last.
RefreshFunc Through(Gate& g) {
  return [&g](const base::Context& ctx, const std::string& s) { g.Refresh(ctx, s); };
}

TEST(RefreshScheduler, SchedulesDuringARunFoldIntoOneFurtherRun) {
  Gate g;
  RefreshScheduler s(nullptr, Through(g));
  ASSERT_TRUE(s.Schedule("srv"));
  g.WaitStarted(1);
  // The first run is still held in the gate, so all ten requests meet the same worker.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.Schedule("srv"));
  g.ReleaseOne();
  g.WaitStarted(2);
  g.ReleaseOne();
  g.WaitFinished(2);
  s.Close();
  EXPECT_EQ(g.Started(), 2u);
}

TEST(RefreshScheduler, APollDuringARunAddsNoRunAndAnIdlePollStartsOne) {
  Gate g;
  RefreshScheduler s(nullptr, Through(g));
  ASSERT_TRUE(s.Poll("srv"));
  g.WaitStarted(1);
  EXPECT_TRUE(s.Poll("srv"));
  EXPECT_TRUE(s.Poll("srv"));
  g.ReleaseOne();
  g.WaitFinished(1);
  // The worker may still be between its run and its exit; a poll then is
  // folded into it or starts a new one, and either way runs exactly once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.Started(), 1u);
  ASSERT_TRUE(s.Poll("srv"));
  g.WaitStarted(2);
  g.ReleaseAll();
  s.Close();
  EXPECT_EQ(g.Started(), 2u);
}

TEST(RefreshScheduler, ServersRunSideBySide) {
  Gate g;
  RefreshScheduler s(nullptr, Through(g));
  ASSERT_TRUE(s.Schedule("a"));
  ASSERT_TRUE(s.Schedule("b"));
  // Neither run has been released yet, so two starts are possible only if the servers do not wait
  // for each other.
  g.WaitStarted(2);
  g.ReleaseAll();
  s.Close();
}

TEST(RefreshScheduler, RefusesBadIdentifiersAndAMissingFunction) {
  Gate g;
  RefreshScheduler s(nullptr, Through(g));
  for (const char* id : {"", " srv", "srv ", "\tsrv", "srv\n"}) {
    EXPECT_FALSE(s.Schedule(id)) << '"' << id << '"';
    EXPECT_FALSE(s.Poll(id)) << '"' << id << '"';
  }
  // A null pointer makes an empty std::function, which schedule refuses before it looks at the
  // identifier.
  RefreshScheduler none(nullptr, nullptr);
  EXPECT_FALSE(none.Schedule("srv"));
  s.Close();
  EXPECT_EQ(g.Started(), 0u);
}

TEST(RefreshScheduler, CloseEndsRunningRefreshesWaitsForThemAndRefusesLaterRequests) {
  Gate g;
  RefreshScheduler s(nullptr, Through(g));
  ASSERT_TRUE(s.Schedule("srv"));
  g.WaitStarted(1);
  ASSERT_TRUE(s.Schedule("srv"));  // a further run that Close must drop
  // Nothing releases the gate here; the cancelled context alone lets the run end.
  s.Close();
  EXPECT_EQ(g.Cancelled(), 1u);
  EXPECT_FALSE(s.Schedule("srv"));
  EXPECT_FALSE(s.Poll("srv"));
  s.Close();
  EXPECT_EQ(g.Started(), 1u);
}

TEST(RefreshScheduler, ARunEndsAfterTheRunTimeout) {
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context parent = base::Context::Background(clock);
  std::atomic<bool> ended{false};
  RefreshScheduler s(&parent, [&](const base::Context& ctx, const std::string&) {
    base::IgnoreError(base::Wait(ctx, {}), "the deadline is the point");
    ended = base::Is(ctx.Err().error(), base::ErrDeadlineExceeded());
  });
  ASSERT_TRUE(s.Schedule("srv"));
  // Waits up to 5 s of real time (1000 times 5 ms) for the run to set its timer; advancing the
  // fake clock earlier would not count towards the deadline.
  for (int i = 0; i < 1000 && clock->PendingTimers() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock->Advance(179s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended.load());
  // The total is now 181 s, past the 180 s default, where 179 s was still short of it.
  clock->Advance(2s);
  s.Close();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace tavrel::statelane
