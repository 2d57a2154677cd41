// bounded_queue_test.cpp: blocking sends, close and cancellation of the event queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/watcher/bounded_queue.hpp"

namespace tavrel::watcher {
namespace {

TEST(BoundedQueueTest, SenderWaitsWhileFullAndNothingIsDropped) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Send(3));
    sent = true;
  });
  // A thread that starts late cannot fail the check below, since sent is still false then.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  const base::Context ctx = base::Context::Background();
  std::vector<int> got;
  // Takes exactly 1 and 2: the sender cannot append 3 while the lock is held for draining. The
  // second call appends to the same vector.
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
  const base::Context ctx = base::Context::Background();
  base::Result<std::optional<int>> a = q.Receive(ctx);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, 7);
  // The end of a closed queue is a success without a value, not an error.
  base::Result<std::optional<int>> b = q.Receive(ctx);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
}

TEST(BoundedQueueTest, ReceiveEndsWithContext) {
  // Nothing is sent and the queue stays open, so only the cancellation can end Receive.
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  base::Result<std::optional<int>> r = q.Receive(ctx);
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // terminates the program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace tavrel::watcher
