// bounded_queue_test.cpp: blocking sends, close, cancellation and the ready
// signal of the bounded queue.
#include "pkg/base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, SenderWaitsWhileFullAndNothingIsDropped) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Send(3));
    sent = true;
  });
  // However late the sender runs, it cannot finish while the queue is full.
  EXPECT_FALSE(sent.load());
  const Context ctx = Context::Background();
  std::vector<int> got;
  ASSERT_TRUE(q.ReceiveUpTo(ctx, 64, got));
  t.join();
  EXPECT_TRUE(sent.load());
  ASSERT_TRUE(q.ReceiveUpTo(ctx, 64, got));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueueTest, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Send(7));
  q.Close();
  EXPECT_FALSE(q.Send(8));
  const Context ctx = Context::Background();
  Result<std::optional<int>> a = q.Receive(ctx);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, 7);
  Result<std::optional<int>> b = q.Receive(ctx);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
}

TEST(BoundedQueueTest, ReceiveEndsWithContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The end comes before or during the wait, as the threads run: either
  // way the receive ends with it.
  std::thread t([c = cancel] { c(); });
  Result<std::optional<int>> r = q.Receive(ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(BoundedQueueTest, SendersWaitForRoomUntilTheirContextEnds) {
  BoundedQueue<int> q(1);
  auto ctx = Context::Background();
  EXPECT_FALSE(q.Ready().Fired());
  EXPECT_TRUE(q.Send(ctx, 1));
  EXPECT_TRUE(q.Ready().Fired());
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, 50ms);
  EXPECT_FALSE(q.Send(short_ctx, 2));
  cancel();
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_FALSE(q.Ready().Fired());
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

// A sender waiting on a full queue gives up when its context ends or the
// queue closes, and the item is not queued; room lets it through.
TEST(BoundedQueueTest, WaitingSenderEndsWithContextCloseOrRoom) {
  enum class release { cancel, close, take };
  for (const release how : {release::cancel, release::close, release::take}) {
    SCOPED_TRACE(static_cast<int>(how));
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.Send(1));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::optional<bool> sent;
    std::thread sender([&, c = ctx] { sent = q.Send(c, 2); });
    switch (how) {
      case release::cancel: cancel(); break;
      case release::close: q.Close(); break;
      case release::take: EXPECT_EQ(q.TryReceive(), 1); break;
    }
    sender.join();
    cancel();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, how == release::take);
    std::vector<int> left;
    while (std::optional<int> item = q.TryReceive()) left.push_back(*item);
    EXPECT_EQ(left, how == release::take ? std::vector<int>{2} : std::vector<int>{1});
  }
}

// A queue with room takes an item even from an ended context, so an answer
// can be handed over without waiting; a closed queue takes nothing.
TEST(BoundedQueueTest, SendWithEndedContextNeedsRoomAndAnOpenQueue) {
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  BoundedQueue<int> q(1);
  EXPECT_TRUE(q.Send(ended, 1));
  EXPECT_FALSE(q.Send(ended, 2));
  EXPECT_EQ(q.TryReceive(), 1);
  q.Close();
  EXPECT_FALSE(q.Send(ended, 3));
  EXPECT_FALSE(q.Send(Context::Background(), 4));
  EXPECT_EQ(q.Size(), 0u);
}

// Ready stays fired while anything is queued, whichever way items leave,
// and is a fresh signal once the queue is empty.
TEST(BoundedQueueTest, ReadyFiresWhileQueuedAndIsTakenWhenEmptied) {
  BoundedQueue<int> q(3);
  const Context ctx = Context::Background();
  const Signal idle = q.Ready();
  EXPECT_FALSE(idle.Fired());
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(ctx, 2));
  ASSERT_TRUE(q.Send(3));
  EXPECT_TRUE(idle.Fired());
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_TRUE(q.Ready().Fired());
  std::vector<int> got;
  ASSERT_TRUE(q.ReceiveUpTo(ctx, 1, got));
  EXPECT_TRUE(q.Ready().Fired());
  ASSERT_TRUE(q.ReceiveUpTo(ctx, 8, got));
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  const Signal fresh = q.Ready();
  EXPECT_FALSE(fresh.Fired());
  EXPECT_FALSE(fresh.SameAs(idle));
  ASSERT_TRUE(q.Send(4));
  EXPECT_TRUE(fresh.Fired());
  Result<std::optional<int>> four = q.Receive(ctx);
  ASSERT_TRUE(four && four->has_value());
  EXPECT_EQ(**four, 4);
  EXPECT_FALSE(q.Ready().Fired());
  // Once closed, emptying the queue leaves Ready fired: the end stays
  // visible to a loop that waits on it.
  ASSERT_TRUE(q.Send(5));
  q.Close();
  EXPECT_EQ(q.TryReceive(), 5);
  EXPECT_TRUE(q.Ready().Fired());
  BoundedQueue<int> empty(1);
  empty.Close();
  EXPECT_TRUE(empty.Ready().Fired());
}

// A loop waiting on Ready wakes for an item sent from another task, and for
// the close, after which Ready stays fired even once drained.
TEST(BoundedQueueTest, ReadyWakesAWaitingLoopForItemsAndForClose) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(ctx, 5));
    EXPECT_TRUE(q.Send(ctx, 6));
    q.Close();
  });
  std::vector<int> got;
  for (;;) {
    while (std::optional<int> item = q.TryReceive()) got.push_back(*item);
    const Signal ready = q.Ready();
    if (got.size() == 2 && ready.Fired()) break;
    ASSERT_TRUE(Wait(ctx, {&ready}));
  }
  sender.join();
  cancel();
  EXPECT_EQ(got, (std::vector<int>{5, 6}));
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_TRUE(q.Ready().Fired());
  Result<std::optional<int>> end = q.Receive(Context::Background());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(BoundedQueueTest, CapacityBelowOneCountsAsOne) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.capacity(), 1u);
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(q.Send(ended, 1));
  EXPECT_FALSE(q.Send(ended, 2));
}

}  // namespace
}  // namespace tavrel::base
