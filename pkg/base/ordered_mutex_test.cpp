// ordered_mutex_test.cpp: the debug check of the lock order.
#include "pkg/base/ordered_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tavrel::base {
namespace {

TEST(OrderedMutexTest, RisingRanksAndReleaseInAnyOrderPass) {
  OrderedMutex outer(1, "outer");
  OrderedMutex middle(2, "middle");
  OrderedMutex inner(3, "inner");
  OrderedMutex peer(3, "peer");
  {
    std::lock_guard a(outer);
    std::lock_guard b(middle);
    std::lock_guard c(inner);
    std::lock_guard d(peer);  // an equal rank may join
  }
  // Released out of order, the record still empties: the lowest rank may
  // be taken again afterwards.
  std::unique_lock a(outer);
  std::unique_lock c(inner);
  a.unlock();
  c.unlock();
  std::lock_guard again(outer);
}

TEST(OrderedMutexTest, EachThreadKeepsItsOwnRecord) {
  OrderedMutex low(1, "low");
  OrderedMutex high(2, "high");
  std::lock_guard h(high);
  // Another thread holds nothing, so it may take the lower rank.
  std::thread t([&] { std::lock_guard l(low); });
  t.join();
}

TEST(OrderedMutexTest, TryLockIsRecordedButNotChecked) {
  OrderedMutex low(1, "low");
  OrderedMutex high(2, "high");
  std::lock_guard h(high);
  ASSERT_TRUE(low.try_lock());
  low.unlock();
}

// A task that lets the lock go and takes it again at once must not overtake
// one that already waits: every waiter gets its turn first.
TEST(FifoMutexTest, AWaiterGoesBeforeTheHolderTakesItAgain) {
  FifoMutex mu;
  mu.lock();
  int turns = 0;  // under mu
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      mu.lock();
      ++turns;
      mu.unlock();
    }
  });
  for (int i = 0; i < 50; ++i) {
    while (mu.Waiting() == 0) std::this_thread::yield();
    const int before = turns;
    mu.unlock();
    mu.lock();
    EXPECT_GT(turns, before) << "round " << i;
  }
  stop = true;
  mu.unlock();
  waiter.join();
}

TEST(FifoMutexTest, TryLockFailsWhileHeldOrAwaited) {
  FifoMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  std::thread waiter([&] {
    mu.lock();
    mu.unlock();
  });
  while (mu.Waiting() == 0) std::this_thread::yield();
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(FifoMutexTest, KeepsTheLockOrderCheck) {
  FifoOrderedMutex low(1, "low");
  OrderedMutex high(2, "high");
  std::lock_guard l(low);
  std::lock_guard h(high);
}

// Both sides of a reader-writer lock are recorded: while one is held, a
// higher rank may follow, and letting it go empties the record, so that a
// lower rank may be taken afterwards.
TEST(OrderedSharedMutexTest, SharedAndExclusiveHoldsTakeTheirPlace) {
  OrderedSharedMutex api(1, "api");
  OrderedSharedMutex state(2, "state");
  {
    std::shared_lock a(api);
    std::shared_lock again(api);  // a second reader on the same thread
    std::lock_guard s(state);
  }
  {
    std::unique_lock a(api);
    std::shared_lock s(state);
  }
  {
    std::shared_lock s(state, std::try_to_lock);
    ASSERT_TRUE(s.owns_lock());
  }
  std::lock_guard a(api);
}

#ifndef NDEBUG
using OrderedMutexDeathTest = ::testing::Test;

TEST_F(OrderedMutexDeathTest, LowerRankWhileHoldingHigherAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrderedMutex staging(2, "staging");
  OrderedMutex operation(1, "operation");
  EXPECT_DEATH(
      {
        std::lock_guard s(staging);
        std::lock_guard o(operation);
      },
      R"(lock order violation: taking "operation" \(rank 1\) while holding "staging" \(rank 2\))");
}

TEST_F(OrderedMutexDeathTest, ATryLockedHigherRankCountsAsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrderedMutex low(1, "low");
  OrderedMutex high(2, "high");
  EXPECT_DEATH(
      {
        if (!high.try_lock()) std::abort();
        std::lock_guard l(low);
      },
      R"(taking "low" \(rank 1\) while holding "high" \(rank 2\))");
}

TEST_F(OrderedMutexDeathTest, AFifoMutexIsCheckedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FifoOrderedMutex operation(1, "operation");
  OrderedMutex staging(2, "staging");
  EXPECT_DEATH(
      {
        std::lock_guard s(staging);
        std::lock_guard o(operation);
      },
      R"(taking "operation" \(rank 1\) while holding "staging" \(rank 2\))");
}

// A shared hold is checked on taking and counts as held, as an exclusive
// one does: a reader waits for a writer just as a writer waits for it.
TEST_F(OrderedMutexDeathTest, ASharedHoldIsCheckedBothWays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrderedSharedMutex api(1, "api");
  OrderedSharedMutex state(2, "state");
  EXPECT_DEATH(
      {
        std::lock_guard s(state);
        std::shared_lock a(api);
      },
      R"(taking "api" \(rank 1\) while holding "state" \(rank 2\))");
  EXPECT_DEATH(
      {
        std::shared_lock s(state);
        std::lock_guard a(api);
      },
      R"(taking "api" \(rank 1\) while holding "state" \(rank 2\))");
}
#endif

}  // namespace
}  // namespace tavrel::base
