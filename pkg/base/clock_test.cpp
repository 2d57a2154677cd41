// clock_test.cpp: the clocks' ordering of timers, and the fake clock's
// monotonic time.
#include "pkg/base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimersFireInOrderAtTheirOwnTime) {
  FakeClock clock;
  const auto t0 = clock.Now();
  std::vector<Clock::Duration> seen;
  std::vector<Timer> timers;
  for (auto d : {7s, 3s, 5s}) {
    timers.push_back(clock.AfterFunc(t0 + d, [&] { seen.push_back(clock.Now() - t0); }));
  }
  timers[2].Stop();
  clock.Advance(10s);
  EXPECT_EQ(seen, (std::vector<Clock::Duration>{3s, 7s}));
  EXPECT_EQ(clock.Now() - t0, 10s);
}

// A callback that moves the clock on (as a slow step under test does) must
// not be undone when the outer advance ends; a clock that went back would
// leave the timers it scheduled meanwhile far in the future.
TEST(FakeClockTest, AnAdvanceInsideACallbackIsNotUndone) {
  FakeClock clock;
  const auto t0 = clock.Now();
  const auto w0 = clock.WallNow();
  bool later_fired = false;
  Timer later = clock.AfterFunc(t0 + 20s, [&] { later_fired = true; });
  Timer first = clock.AfterFunc(t0 + 5s, [&] { clock.Advance(25s); });
  clock.Advance(10s);
  EXPECT_TRUE(later_fired);
  EXPECT_EQ(clock.Now() - t0, 30s);
  EXPECT_EQ(clock.WallNow() - w0, 30s);
}

TEST(FakeClockTest, ConcurrentAdvancesNeverRunBackwards) {
  FakeClock clock;
  const auto t0 = clock.Now();
  std::atomic<bool> backwards{false};
  auto advance = [&] {
    auto last = clock.Now();
    for (int i = 0; i < 2000; ++i) {
      clock.Advance(1ms);
      auto now = clock.Now();
      if (now < last) backwards = true;
      last = now;
    }
  };
  std::thread a(advance), b(advance);
  a.join();
  b.join();
  EXPECT_FALSE(backwards);
  EXPECT_GE(clock.Now() - t0, 2s);
}

TEST(FakeClockTest, ATimerAlreadyDueRunsAtOnce) {
  FakeClock clock;
  bool fired = false;
  Timer t = clock.AfterFunc(clock.Now() - 1s, [&] { fired = true; });
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The real clock's thread sleeps until its earliest timer: a timer that
// comes before every pending one must wake it (else it would sleep out the
// hour of the pending one), and a stopped one never runs.
TEST(RealClockTest, ATimerBeforeEveryPendingOneWakesTheClock) {
  const std::shared_ptr<Clock>& clock = Clock::Real();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
      cv.notify_all();
    };
  };
  Timer late = clock->AfterFunc(clock->Now() + 1h, note(9));
  Timer stopped = clock->AfterFunc(clock->Now() + 10ms, note(0));
  EXPECT_TRUE(stopped.Stop());
  Timer first = clock->AfterFunc(clock->Now() + 20ms, note(1));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !fired.empty(); })) << "the clock slept past its earliest timer";
  lock.unlock();
  // Waiting for the hour now, the clock is woken again by an earlier one.
  Timer second = clock->AfterFunc(clock->Now() + 20ms, note(2));
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return fired.size() >= 2; })) << "the clock slept past its earliest timer";
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  lock.unlock();
  EXPECT_TRUE(late.Stop());
}

}  // namespace
}  // namespace tavrel::base
