// signal_test.cpp: removing a subscription against a firing on another thread.
#include "pkg/base/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/context.hpp"

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

// Cancels on one thread while another removes the subscription. Once Reset
// returned, the callback must neither be running nor start: it would write
// into what the remover frees next (in the daemon, a closed descriptor).
// Every other round the remover waits until the callback has begun, the case
// where the callback is certainly still running.
TEST(SignalTest, CallbackNeverRunsAfterItsRemovalReturned) {
  constexpr int kRounds = 400;
  int late = 0, ran = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> started{false}, removed{false}, ran_late{false}, ran_once{false};
    std::optional<Subscription> sub = ctx.Done().OnFire([&] {
      started = true;
      std::this_thread::sleep_for(200us);
      if (removed) ran_late = true;
      ran_once = true;
    });
    std::thread canceller([c = cancel] { c(); });
    if (round % 2 == 0) {
      while (!started) std::this_thread::yield();
    }
    sub.reset();
    removed = true;
    canceller.join();
    if (ran_late) ++late;
    if (ran_once) ++ran;
  }
  EXPECT_EQ(late, 0);
  EXPECT_GE(ran, kRounds / 2);
}

TEST(SignalTest, RemovalFromInsideTheCallbackDoesNotWait) {
  Signal s;
  std::optional<Subscription> sub;
  int runs = 0;
  sub = s.OnFire([&] {
    ++runs;
    sub.reset();
  });
  std::thread firer([s] { s.Fire(); });
  firer.join();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(sub.has_value());
}

TEST(SignalTest, CallbacksRemovedBeforeTheirTurnNeverRun) {
  Signal s;
  std::optional<Subscription> second;
  bool second_ran = false;
  Subscription first = s.OnFire([&] { second.reset(); });
  second = s.OnFire([&] { second_ran = true; });
  std::vector<int> order;
  Subscription third = s.OnFire([&] { order.push_back(3); });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(order, std::vector<int>{3});
  EXPECT_FALSE(s.Fire());
}

}  // namespace
}  // namespace tavrel::base
