// context_test.cpp: cancellation causes, deadlines, values and waits.
#include "pkg/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

// Checks how an ended context is seen from outside: causes travelling down the tree, deadlines,
// values and the blocking calls. Where exact times matter, the root gets a FakeClock; children
// inherit it, so one Advance drives the whole tree without real waiting. The blocking tests run on
// the real clock, some with a second thread that fires a signal or cancels in the meantime. A
// Status is true on success, so a true Err() means the context is still alive.
TEST(ContextTest, CancelReachesChildrenWithItsCause) {
  auto root = Context::Background();
  auto [parent, cancel] = Context::WithCancel(root);
  auto [child, child_cancel] = Context::WithCancel(parent);
  const void* key = "k";
  Context valued = Context::WithValue(child, &key, std::string("v"));
  EXPECT_TRUE(valued.Err());
  cancel();
  // Nothing waits between cancel() and these checks, so the end must have reached the descendants
  // by the time cancel() returns.
  EXPECT_TRUE(child.IsDone());
  // A value node has no signal or error of its own; it answers with those of child, its nearest
  // cancellable ancestor.
  EXPECT_TRUE(valued.IsDone());
  ASSERT_FALSE(valued.Err());
  EXPECT_TRUE(Is(valued.Err().error(), ErrCanceled()));
  EXPECT_EQ(valued.Err().error().Message(), "context canceled");
  EXPECT_TRUE(root.Err());
}

TEST(ContextTest, DeadlineAndCancelAreDistinguishable) {
  auto clock = std::make_shared<FakeClock>();
  auto root = Context::Background(clock);
  auto [timed, cancel_timed] = Context::WithTimeout(root, 5s);
  auto [cancelled, cancel] = Context::WithCancel(root);
  auto [under_timed, c3] = Context::WithCancel(timed);
  cancel();
  clock->Advance(4s);
  EXPECT_FALSE(timed.IsDone());
  // 4s + 1s lands exactly on the 5s deadline, and reaching it is enough to end the context.
  clock->Advance(1s);
  EXPECT_TRUE(timed.IsDone());
  EXPECT_TRUE(Is(timed.Err().error(), ErrDeadlineExceeded()));
  // This child set no deadline itself. It copies the error stored in timed, where a plain
  // ErrCanceled would hide the real reason.
  EXPECT_TRUE(Is(under_timed.Err().error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(cancelled.Err().error(), ErrCanceled()));
  EXPECT_FALSE(Is(cancelled.Err().error(), ErrDeadlineExceeded()));
  // Cancelling after the deadline keeps the first cause.
  cancel_timed();
  EXPECT_TRUE(Is(timed.Err().error(), ErrDeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineNeverExtendsParent) {
  auto clock = std::make_shared<FakeClock>();
  auto root = Context::Background(clock);
  auto [p, c1] = Context::WithTimeout(root, 1s);
  auto [c, c2] = Context::WithTimeout(p, 10s);
  // The parent's 1s is earlier than the requested 10s, so WithDeadline falls back to WithCancel
  // and the child keeps the parent's deadline.
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  clock->Advance(1s);
  EXPECT_TRUE(c.IsDone());
  // A deadline already past ends the node before it is returned, with no timer, so no Advance is
  // needed here.
  auto [past, c3] = Context::WithDeadline(root, clock->Now() - 1s);
  EXPECT_TRUE(Is(past.Err().error(), ErrDeadlineExceeded()));
}

TEST(ContextTest, CustomCauseAndValuesUnderPrivateKeys) {
  // Equal values on purpose: keys are compared by address, so these two stay distinct.
  static const int key_a = 0, key_b = 0;
  auto root = Context::Background();
  Context a = Context::WithValue(root, &key_a, 7);
  Context b = Context::WithValue(a, &key_b, std::string("x"));
  EXPECT_EQ(*b.Value<int>(&key_a), 7);
  EXPECT_EQ(*b.Value<std::string>(&key_b), "x");
  // Lookup walks from a node towards the root, so a cannot see what its child b holds.
  EXPECT_EQ(a.Value<std::string>(&key_b), nullptr);
  EXPECT_EQ(b.Value<double>(&key_a), nullptr);  // wrong type
  auto [c, cancel] = Context::WithCancel(b);
  Error why = Error::New("daemon stopping");
  cancel(why);
  EXPECT_TRUE(Is(c.Err().error(), why));
  // Cancelling leaves values in place; the lookup passes through the ended node to its ancestors.
  EXPECT_EQ(*c.Value<int>(&key_a), 7);
}

TEST(ContextTest, WaitReturnsFirstSignalOrContextEnd) {
  auto root = Context::Background();
  auto [ctx, cancel] = Context::WithCancel(root);
  Signal a, b;
  // The delay makes it likely that Wait is already blocked. The result holds either way, as Wait
  // looks at the signals before it sleeps.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Fire();
  });
  auto r = Wait(ctx, {&a, &b});
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  std::thread t2([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Only a is passed, since b has already fired and would end this wait at once.
  auto r2 = Wait(ctx, {&a});
  t2.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrCanceled()));
}

TEST(ContextTest, SleepOnRealClockEndsEarlyOnCancel) {
  auto root = Context::Background();
  auto [ctx, cancel] = Context::WithCancel(root);
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  Status s = ctx.Sleep(10s);
  t.join();
  EXPECT_FALSE(s);
  // The 5s bound is far above the 30ms cancel and well below the 10s sleep, so it proves an early
  // wake even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A sleep that nothing ends lasts its time.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(root.Sleep(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  // And one whose context reaches its deadline ends with it.
  auto [timed, unused] = Context::WithTimeout(root, 20ms);
  s = timed.Sleep(10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded()));
}

TEST(ContextTest, RealDeadlineFiresOnItsOwn) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Nothing here cancels, so returning at all shows that the deadline's timer ended the context.
  ctx.Done().WaitForever();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
}

// A refresh that sees its wait end with "canceled" asks IsDone() to tell a
// stop from a failure; the two must never disagree, even while the
// cancellation is under way on another thread.
TEST(ContextTest, AnErrorIsSeenOnlyWithIsDone) {
  // Many rounds give the polling loop a chance to land between the storing of the error and the
  // firing of the signal.
  for (int round = 0; round < 300; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
    std::atomic<bool> go{false};
    std::thread canceller([&, c = cancel] {
      while (!go.load()) std::this_thread::yield();
      c();
    });
    // The canceller spins until this store, so that its cancel overlaps the polling below and is
    // not over before it starts.
    go.store(true);
    for (;;) {
      const bool failed = !child.Err();
      if (failed) {
        // IsDone() must be read after Err(). In the other order, a cancel between the two reads
        // would look like a disagreement.
        EXPECT_TRUE(child.IsDone()) << "round " << round;
        break;
      }
    }
    canceller.join();
    child_cancel();
  }
}

TEST(ContextTest, ManyShortChildrenDoNotAccumulateOnParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> fired = 0;
  // The callbacks on the parent and the clock hold each child weakly, so they do not keep its node
  // alive once the handles go at the end of the round.
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = Context::WithTimeout(parent, 1h);
    cc();
  }
  // Only a live child is cancelled by the parent.
  auto [live, lc] = Context::WithCancel(parent);
  auto sub = live.Done().OnFire([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tavrel::base
