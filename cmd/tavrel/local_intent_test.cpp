// local_intent_test.cpp: the local-intent lock's two ways of taking a turn,
// driven on a fake clock.
#include "pkg/provisioner/local_intent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/lifecycle/service_test_support.hpp"

namespace tavrel::cmd {

using provisioner::LocalIntentLock;
using provisioner::LocalIntentRelease;
namespace {

using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using lifecycle::testsupport::Eventually;

// One wait for the lock on a thread of its own.
class Turn {
 public:
  Turn(std::shared_ptr<base::FakeClock> clock, std::function<base::Result<LocalIntentRelease>()> wait)
      : clock_(std::move(clock)) {
    thread_ = std::thread([this, wait = std::move(wait)] {
      result_.emplace(wait());
      at_ = clock_->Now();
      done_.store(true);
    });
  }
  ~Turn() {
    if (thread_.joinable()) thread_.join();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool Done() const { return done_.load(); }
  // Waits for the answer (bounded) and hands it over.
  base::Result<LocalIntentRelease> Answer() {
    EXPECT_TRUE(Eventually([this] { return Done(); })) << "the wait did not end";
    thread_.join();
    return std::move(*result_);
  }
  // The fake time at which the wait answered.
  base::Clock::TimePoint At() const { return at_; }

 private:
  std::shared_ptr<base::FakeClock> clock_;
  std::optional<base::Result<LocalIntentRelease>> result_;
  base::Clock::TimePoint at_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class LocalIntentTest : public ::testing::Test {
 protected:
  base::Context Root() const { return base::Context::Background(clock_); }

  // Waits until n timers are pending: the waiters sleep until their next tick.
  void WaitAsleep(size_t n) {
    ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() == n; }))
        << "pending timers: " << clock_->PendingTimers() << ", expected " << n;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  LocalIntentLock lock_;
};

TEST_F(LocalIntentTest, TryEnterTakesAFreeLockOnce) {
  std::optional<LocalIntentRelease> first = lock_.TryEnter();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Holds());
  EXPECT_FALSE(lock_.TryEnter().has_value());
  EXPECT_FALSE(lock_.TryEnterAsObserver().has_value());
  first->Release();
  EXPECT_FALSE(first->Holds());
  std::optional<LocalIntentRelease> second = lock_.TryEnter();
  ASSERT_TRUE(second.has_value());
  // A moved guard hands its turn over; the moved-from one releases nothing.
  LocalIntentRelease moved = std::move(*second);
  EXPECT_TRUE(moved.Holds());
  EXPECT_FALSE(second->Holds());
  second.reset();
  EXPECT_FALSE(lock_.TryEnter().has_value());
}

TEST_F(LocalIntentTest, BoundedTurnAnswersBusyWhenItsDeadlinePasses) {
  std::optional<LocalIntentRelease> held = lock_.TryEnter();
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::Context::WithTimeout(Root(), 4s);
  const auto start = clock_->Now();
  Turn turn(clock_, [&, ctx] { return lock_.WaitForTurn(ctx); });
  // The deadline's timer and the wait's tick.
  WaitAsleep(2);
  EXPECT_EQ(lock_.Waiters(), 1u);
  for (int i = 0; i < 159; ++i) {
    clock_->Advance(25ms);
    WaitAsleep(2);
    ASSERT_FALSE(turn.Done()) << "answered after " << (i + 1) * 25 << " ms";
  }
  clock_->Advance(25ms);
  base::Result<LocalIntentRelease> got = turn.Answer();
  EXPECT_THAT(got, FailsWith("working copy writer is busy"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), commit::ErrLocalStatusBusy()));
  EXPECT_EQ(turn.At() - start, 4s);
  EXPECT_EQ(lock_.Waiters(), 0u);
  cancel();
}

TEST_F(LocalIntentTest, CancelledWaitAnswersTheCancellation) {
  struct Case {
    std::string name;
    bool creation;
  };
  for (const Case& c : {Case{"bounded turn", false}, Case{"creation turn", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<LocalIntentRelease> held = lock_.TryEnter();
    ASSERT_TRUE(held.has_value());
    auto [ctx, cancel] = base::Context::WithCancel(Root());
    Turn turn(clock_, [&, ctx, creation = c.creation] {
      return creation ? lock_.WaitForCreationTurn(ctx) : lock_.WaitForTurn(ctx);
    });
    WaitAsleep(1);
    EXPECT_EQ(lock_.Waiters(), 1u);
    cancel();
    base::Result<LocalIntentRelease> got = turn.Answer();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Message();
    EXPECT_FALSE(base::Is(got.error(), commit::ErrLocalStatusBusy()));
    EXPECT_EQ(lock_.Waiters(), 0u);
    // The holder's turn is untouched by the waiter's departure.
    EXPECT_FALSE(lock_.TryEnter().has_value());
    held.reset();
  }
}

TEST_F(LocalIntentTest, ContextEndedBeforeTheWaitAnswersAtOnce) {
  struct Case {
    std::string name;
    bool deadline;
    bool creation;
    std::string want;
  };
  const Case cases[] = {
      {"cancelled bounded turn", false, false, "context canceled"},
      {"cancelled creation turn", false, true, "context canceled"},
      {"expired bounded turn", true, false, "working copy writer is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock is free: an ended caller still gets no turn.
    auto [ctx, cancel] = c.deadline ? base::Context::WithTimeout(Root(), 0ms) : base::Context::WithCancel(Root());
    cancel();
    base::Result<LocalIntentRelease> got = c.creation ? lock_.WaitForCreationTurn(ctx) : lock_.WaitForTurn(ctx);
    EXPECT_THAT(got, FailsWith(c.want));
    EXPECT_EQ(lock_.Waiters(), 0u);
    EXPECT_TRUE(lock_.TryEnter().has_value()) << "the lock stayed taken";
  }
}

TEST_F(LocalIntentTest, LockFreedDuringTheWaitIsTakenAtTheNextTick) {
  std::optional<LocalIntentRelease> held = lock_.TryEnter();
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::Context::WithTimeout(Root(), 4s);
  const auto start = clock_->Now();
  Turn turn(clock_, [&, ctx] { return lock_.WaitForTurn(ctx); });
  WaitAsleep(2);
  clock_->Advance(10ms);
  held.reset();
  clock_->Advance(10ms);
  // Between two ticks the waiter sleeps, however free the lock is.
  EXPECT_FALSE(turn.Done());
  EXPECT_EQ(lock_.Waiters(), 1u);
  clock_->Advance(5ms);
  base::Result<LocalIntentRelease> got = turn.Answer();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->Holds());
  EXPECT_EQ(turn.At() - start, 25ms);
  EXPECT_EQ(lock_.Waiters(), 0u);
  EXPECT_FALSE(lock_.TryEnter().has_value());
  // The turn may be given back on another thread than the one that took it.
  std::thread([release = std::move(*got)]() mutable { release.Release(); }).join();
  EXPECT_TRUE(lock_.TryEnter().has_value());
  cancel();
}

TEST_F(LocalIntentTest, WaiterCounterCountsEveryWaiterUntilItsWayOut) {
  std::optional<LocalIntentRelease> held = lock_.TryEnter();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(lock_.Waiters(), 0u);
  auto [refused_ctx, cancel_refused] = base::Context::WithTimeout(Root(), 50ms);
  auto [creation_ctx, cancel_creation] = base::Context::WithCancel(Root());
  Turn refused(clock_, [&, refused_ctx] { return lock_.WaitForTurn(refused_ctx); });
  Turn creation(clock_, [&, creation_ctx] { return lock_.WaitForCreationTurn(creation_ctx); });
  // One deadline and two ticks.
  WaitAsleep(3);
  EXPECT_EQ(lock_.Waiters(), 2u);
  clock_->Advance(25ms);
  WaitAsleep(3);
  clock_->Advance(25ms);
  EXPECT_THAT(refused.Answer(), FailsWith("working copy writer is busy"));
  EXPECT_EQ(lock_.Waiters(), 1u);
  WaitAsleep(1);
  held.reset();
  clock_->Advance(25ms);
  base::Result<LocalIntentRelease> got = creation.Answer();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(lock_.Waiters(), 0u);
  cancel_refused();
  cancel_creation();
}

TEST_F(LocalIntentTest, ObserverGivesWayToACountedWaiter) {
  {
    // With nobody waiting an observer takes a free lock like anyone else.
    std::optional<LocalIntentRelease> observer = lock_.TryEnterAsObserver();
    ASSERT_TRUE(observer.has_value());
    EXPECT_FALSE(lock_.TryEnter().has_value());
  }
  std::optional<LocalIntentRelease> held = lock_.TryEnter();
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(Root());
  Turn creation(clock_, [&, ctx] { return lock_.WaitForCreationTurn(ctx); });
  WaitAsleep(1);
  held.reset();
  // The lock is free, but the waiter announced itself first.
  EXPECT_FALSE(lock_.TryEnterAsObserver().has_value());
  clock_->Advance(25ms);
  base::Result<LocalIntentRelease> got = creation.Answer();
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(lock_.TryEnterAsObserver().has_value());
  got->Release();
  EXPECT_TRUE(lock_.TryEnterAsObserver().has_value());
  cancel();
}

// A user's request waits out an observer, counted among the waiters so that
// no observer takes the next turn, for a bounded time; any other holder
// refuses it at once.
TEST_F(LocalIntentTest, AUsersRequestWaitsOutAnObserverButNoOtherHolder) {
  auto request = [this]() -> base::Result<LocalIntentRelease> {
    std::optional<LocalIntentRelease> held = lock_.TryEnterAheadOfObservers(Root());
    if (!held) return base::Fail("refused");
    return std::move(*held);
  };
  {
    std::optional<LocalIntentRelease> lifecycle = lock_.TryEnter();
    ASSERT_TRUE(lifecycle.has_value());
    EXPECT_FALSE(lock_.TryEnterAheadOfObservers(Root()).has_value());
    EXPECT_EQ(clock_->PendingTimers(), 0u) << "refused without waiting";
  }
  EXPECT_TRUE(lock_.TryEnterAheadOfObservers(Root()).has_value()) << "a free lock";

  std::optional<LocalIntentRelease> observer = lock_.TryEnterAsObserver();
  ASSERT_TRUE(observer.has_value());
  {
    Turn waiting(clock_, request);
    ASSERT_TRUE(Eventually([&] { return lock_.Waiters() == 1 && clock_->PendingTimers() >= 2; }));
    observer.reset();
    // Free now, but the request announced itself: no observer gets it.
    EXPECT_FALSE(lock_.TryEnterAsObserver().has_value());
    clock_->Advance(provisioner::kLocalIntentPoll);
    base::Result<LocalIntentRelease> got = waiting.Answer();
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(lock_.TryEnterAsObserver().has_value());
  }
  EXPECT_EQ(lock_.Waiters(), 0u);

  // An observer that keeps the lock past the limit: the request gives up.
  observer = lock_.TryEnterAsObserver();
  ASSERT_TRUE(observer.has_value());
  {
    Turn waiting(clock_, request);
    ASSERT_TRUE(Eventually([&] { return lock_.Waiters() == 1 && clock_->PendingTimers() >= 2; }));
    clock_->Advance(provisioner::kObserverWaitLimit);
    EXPECT_THAT(waiting.Answer(), FailsWith("refused"));
  }
  EXPECT_EQ(lock_.Waiters(), 0u);
}

TEST_F(LocalIntentTest, CreationTurnWaitsWithNoLimitButItsContext) {
  std::optional<LocalIntentRelease> held = lock_.TryEnter();
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(Root());
  const auto start = clock_->Now();
  Turn creation(clock_, [&, ctx] { return lock_.WaitForCreationTurn(ctx); });
  WaitAsleep(1);
  // Far beyond every bounded wait (4 s, 30 s).
  clock_->Advance(1h);
  WaitAsleep(1);
  EXPECT_FALSE(creation.Done());
  EXPECT_EQ(lock_.Waiters(), 1u);
  held.reset();
  clock_->Advance(25ms);
  base::Result<LocalIntentRelease> got = creation.Answer();
  ASSERT_THAT(got, IsOk());
  EXPECT_GE(creation.At() - start, 1h);
  EXPECT_EQ(lock_.Waiters(), 0u);
  cancel();
}

}  // namespace
}  // namespace tavrel::cmd
