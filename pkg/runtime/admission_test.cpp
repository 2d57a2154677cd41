// admission_test.cpp: admitting, draining and resuming operations.
#include "pkg/runtime/admission.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Long enough for a blocked call to have blocked, short enough to keep the
// suite fast.
constexpr auto kBlocked = 100ms;

// A zero wait only polls, so the check itself never blocks. It is meant for futures started with
// std::launch::async: a deferred one would report neither ready nor timeout and always look
// blocked.
template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(0ms) == std::future_status::ready;
}

TEST(AdmissionTest, QuiesceOnIdleGateClosesItUntilResume) {
  Admission gate;
  auto ctx = Context::Background();
  auto resume = gate.Quiesce(ctx);
  ASSERT_TRUE(resume) << resume.error().Message();

  auto refused = gate.Enter();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrQuiescing()));
  EXPECT_EQ(refused.error().Message(), "operation admission is closed");

  auto waiting = std::async(std::launch::async, [&] { return gate.EnterContext(ctx); });
  std::this_thread::sleep_for(kBlocked);
  EXPECT_FALSE(Ready(waiting));

  (*resume)();
  // Resuming fires the drain's resumed signal; the waiter then loops, finds no drain and is
  // counted in. get() blocks until that has happened, so no further sleep is needed.
  auto admitted = waiting.get();
  ASSERT_TRUE(admitted);
  (*admitted)();
  EXPECT_TRUE(gate.Enter());
}

TEST(AdmissionTest, QuiesceWaitsForEveryReleaseAndCountsADoubleReleaseOnce) {
  Admission gate;
  auto ctx = Context::Background();
  auto a = gate.Enter();
  auto b = gate.Enter();
  ASSERT_TRUE(a && b);

  auto quiesce = std::async(std::launch::async, [&] { return gate.Quiesce(ctx); });
  std::this_thread::sleep_for(kBlocked);
  EXPECT_FALSE(Ready(quiesce));
  (*a)();
  (*a)();  // must not count b out as well
  // The count went from 2 to 1 on the first release of a and must stay there after the second. If
  // the repeat counted, it would reach 0 and the drain would finish while b is still in.
  std::this_thread::sleep_for(kBlocked);
  EXPECT_FALSE(Ready(quiesce));
  (*b)();
  auto resume = quiesce.get();
  ASSERT_TRUE(resume);
  (*resume)();
}

TEST(AdmissionTest, QuiesceWhoseContextEndsReopensTheGate) {
  Admission gate;
  auto op = gate.Enter();
  ASSERT_TRUE(op);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // op stays admitted, so the count remains 1 and the done signal cannot fire; only the 50 ms
  // deadline ends this call.
  auto resume = gate.Quiesce(ctx);
  ASSERT_FALSE(resume);
  EXPECT_TRUE(base::Is(resume.error(), base::ErrDeadlineExceeded()));
  // This works because the failing Quiesce lifts its own drain before it returns, even though op
  // has not been released yet.
  auto again = gate.Enter();
  EXPECT_TRUE(again);
  (*op)();
}

TEST(AdmissionTest, QuiesceOnEndedContextFailsWithoutClosing) {
  Admission gate;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context is checked before a drain is installed, so the gate never closes here.
  auto resume = gate.Quiesce(ctx);
  ASSERT_FALSE(resume);
  EXPECT_TRUE(base::Is(resume.error(), base::ErrCanceled()));
  EXPECT_TRUE(gate.Enter());
}

TEST(AdmissionTest, SecondQuiesceIsRefusedAndLeavesTheFirstInForce) {
  Admission gate;
  auto ctx = Context::Background();
  auto first = gate.Quiesce(ctx);
  ASSERT_TRUE(first);
  auto second = gate.Quiesce(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrQuiescing()));
  EXPECT_FALSE(gate.Enter());
  (*first)();
  EXPECT_TRUE(gate.Enter());
}

TEST(AdmissionTest, CancelledWaiterNeverCountsItselfIn) {
  Admission gate;
  auto resume = gate.Quiesce(Context::Background());
  ASSERT_TRUE(resume);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is a structured binding, which a lambda cannot capture by reference before C++20,
  // hence the copy under its own name.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return gate.EnterContext(c); });
  std::this_thread::sleep_for(kBlocked);
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  (*resume)();
  // Had the waiter counted itself in, this drain would never empty.
  auto [qctx, qcancel] = Context::WithTimeout(Context::Background(), 2s);
  // The timeout turns a leaked count into a failed assertion instead of a test that hangs.
  auto again = gate.Quiesce(qctx);
  ASSERT_TRUE(again) << again.error().Message();
  (*again)();
}

TEST(AdmissionTest, StaleResumeDoesNotLiftANewerDrain) {
  Admission gate;
  auto ctx = Context::Background();
  auto first = gate.Quiesce(ctx);
  ASSERT_TRUE(first);
  (*first)();
  auto second = gate.Quiesce(ctx);
  ASSERT_TRUE(second);
  (*first)();  // once-only, and of an older drain
  // The second drain is a separate object and stays in force until its own handle runs.
  EXPECT_FALSE(gate.Enter());
  (*second)();
  (*second)();
  EXPECT_TRUE(gate.Enter());
}

TEST(AdmissionTest, NullGateAdmitsUntilTheContextEnds) {
  auto alive = EnterContext(nullptr, Context::Background());
  ASSERT_TRUE(alive);
  (*alive)();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto ended = EnterContext(nullptr, ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled()));
}

TEST(AdmissionTest, ReleaseAfterGateIsGoneIsHarmless) {
  Release r;
  {
    Admission gate;
    auto op = gate.Enter();
    ASSERT_TRUE(op);
    r = *op;
  }
  // The handle shares ownership of the gate's state, so the count can still drop from 1 to 0 here;
  // with no drain set, nothing is signalled.
  r();
}

}  // namespace
}  // namespace tavrel::runtime
