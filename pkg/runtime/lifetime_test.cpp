// lifetime_test.cpp: task counting, operation admission through the context,
// and the memory-stop state.
#include "pkg/runtime/lifetime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Go counts each task before it returns, so all eight are in the group when Wait begins, even
// those whose thread has not yet run a line. Because done is declared after lifetime and destroyed
// before it, this Wait also keeps the captured reference valid.
TEST(LifetimeTest, WaitIncludesEveryTaskStartedBeforeIt) {
  Lifetime lifetime;
  auto ctx = WithLifetime(Context::Background(), &lifetime);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    Go(ctx, [&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
  }
  lifetime.Wait();
  EXPECT_EQ(done.load(), 8);
}

// The outer task is still counted while it calls Go, so the running count goes from 1 to 2 before
// it can drop. It cannot touch 0 between the two tasks, and one Wait covers both.
TEST(LifetimeTest, TasksMayStartTasks) {
  Lifetime lifetime;
  auto ctx = WithLifetime(Context::Background(), &lifetime);
  std::atomic<int> done{0};
  Go(ctx, [&] {
    Go(ctx, [&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
    ++done;
  });
  lifetime.Wait();
  EXPECT_EQ(done.load(), 2);
}

TEST(LifetimeTest, TaskWithoutLifetimeRunsAndIsNotWaitedFor) {
  Lifetime lifetime;
  Go(WithLifetime(Context::Background(), &lifetime), [] {});
  // Shared with the orphan thread, which may outlive this test body.
  auto let_go = std::make_shared<std::promise<void>>();
  // Held by shared_ptr because the wait on ran_f can return while the orphan thread is still
  // inside set_value.
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_f = ran->get_future();
  Go(Context::Background(), [ran, let_go_f = let_go->get_future().share()] {
    ran->set_value();
    let_go_f.wait();
  });
  // The orphan is now known to be running and blocked, so a Wait that returns below really did
  // leave it out.
  ran_f.wait();
  // Run on another thread so that a Wait that blocks shows up as a timeout after 2 s. The orphan
  // is released only after that check.
  auto waited = std::async(std::launch::async, [&] { lifetime.Wait(); });
  EXPECT_EQ(waited.wait_for(2s), std::future_status::ready);
  let_go->set_value();
}

TEST(LifetimeTest, EnterOperationUsesTheLifetimesAdmission) {
  Admission gate;
  Lifetime lifetime(&gate);
  auto ctx = WithLifetime(Context::Background(), &lifetime);
  // While the quiesce holds, an entry waits until it is lifted or its context ends. The 50 ms
  // timeout therefore bounds the wait and decides which error comes back.
  auto resume = gate.Quiesce(Context::Background());
  ASSERT_TRUE(resume);
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, 50ms);
  auto refused = EnterOperation(short_ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrDeadlineExceeded()));
  (*resume)();
  auto admitted = EnterOperation(ctx);
  ASSERT_TRUE(admitted);
  (*admitted)();
}

// With no admission to ask, the context alone decides: a live one gets a handle, a cancelled one
// its own error.
TEST(LifetimeTest, EnterOperationWithoutLifetimeAdmitsWhileContextLives) {
  auto r = EnterOperation(Context::Background());
  ASSERT_TRUE(r);
  (*r)();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto ended = EnterOperation(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled()));
  // A lifetime without an admission behaves the same.
  Lifetime lifetime;
  EXPECT_TRUE(EnterOperation(WithLifetime(Context::Background(), &lifetime)));
}

// Errors are offered in three phases: before the stop (dropped), a success during it (records
// nothing), then two real errors, of which the first stays. Err() converts to true while nothing
// is recorded.
TEST(LifetimeTest, FinalizationErrorKeepsTheFirstErrorOfAMemoryStopOnly) {
  Lifetime lifetime;
  auto ctx = WithLifetime(Context::Background(), &lifetime);
  FinalizationError(ctx, base::Error::New("ordinary shutdown"));
  EXPECT_TRUE(lifetime.Err());
  EXPECT_FALSE(MemoryStopping(ctx));

  lifetime.BeginMemoryStop();
  EXPECT_TRUE(MemoryStopping(ctx));
  FinalizationError(ctx, base::Status(base::Ok()));
  EXPECT_TRUE(lifetime.Err());
  FinalizationError(ctx, base::Error::New("first"));
  FinalizationError(ctx, base::Error::New("second"));
  auto err = lifetime.Err();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "first");
}

TEST(LifetimeTest, ContextWithoutLifetimeIsNeverMemoryStopping) {
  EXPECT_FALSE(MemoryStopping(Context::Background()));
  // Has no result to check; the call only has to return when there is no lifetime to record in.
  FinalizationError(Context::Background(), base::Error::New("ignored"));
}

// No Wait is called: leaving the inner block destroys the lifetime, whose task group waits and
// joins. The flag lives outside the block so that it outlasts the task.
TEST(LifetimeTest, DestructionJoinsRunningTasks) {
  std::atomic<bool> finished{false};
  {
    Lifetime lifetime;
    Go(WithLifetime(Context::Background(), &lifetime), [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

// A stop that waits too long names what it waits for: the running tasks by
// the names they were started with, inherited from the context or from the
// task that started them, and gone once they returned.
TEST(LifetimeTest, RunningNamesTheTasksThatHaveNotReturned) {
  Lifetime lifetime;
  auto ctx = WithLifetime(Context::Background(), &lifetime);
  std::promise<void> let_go;
  std::shared_future<void> release = let_go.get_future().share();
  std::promise<void> inner_started;
  Go(ctx, "the provisioner", [release] { release.wait(); });
  Go(WithTaskName(ctx, "the repository instance home/a"), [&, release] {
    // This ctx carries no task name, so the name comes from the task the calling thread runs. That
    // makes two tasks under the repository instance's name.
    Go(ctx, [release] { release.wait(); });
    // Set after the inner Go has returned, so once this is seen the inner task's name is already
    // in the table.
    inner_started.set_value();
    release.wait();
  });
  Go(ctx, [release] { release.wait(); });
  Go(ctx, "the provisioner", [] {});
  inner_started.get_future().wait();
  // The provisioner task without a wait may still be running; wait until
  // only the held ones are.
  std::vector<std::string> running;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    running = lifetime.Running();
    // While the short provisioner task is alive the entry reads "the provisioner (2)", so the
    // exact match also proves that it has gone. The 10 s limit turns a missing match into a failed
    // comparison.
    if (running.size() == 3 && running[1] == "the provisioner") break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(running,
            (std::vector<std::string>{"an unnamed task", "the provisioner", "the repository instance home/a (2)"}));
  let_go.set_value();
  lifetime.Wait();
  EXPECT_TRUE(lifetime.Running().empty());
}

TEST(ForEachSideBySideTest, CallsEachIndexOnceOnAtMostTheGivenNumberOfTasks) {
  struct Case {
    size_t count, at_once;
  };
  // The expected peak is the smaller of the two numbers: 3 for {3, 4}, 4 for {40, 4}, 1 for {40,
  // 1} where the caller works alone, and 0 for {0, 4} where nothing is called.
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 4}, Case{40, 4}, Case{40, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " on " << c.at_once);
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> calls(c.count, 0);
    size_t running = 0, most = 0, started = 0;
    ForEachSideBySide("test", c.count, c.at_once, [&](size_t i) {
      std::unique_lock lock(mu);
      calls[i]++;
      most = std::max(most, ++running);
      // The first calls meet before any returns: they run side by side.
      const size_t meet = std::min(c.count, c.at_once);
      // A thread blocked here cannot take another index, so with {40, 4} four threads must each
      // hold a call before any goes on. Later calls pass straight through.
      if (++started <= meet) {
        changed.notify_all();
        changed.wait(lock, [&] { return started >= meet; });
      }
      running--;
    });
    EXPECT_EQ(calls, std::vector<int>(c.count, 1));
    EXPECT_EQ(most, std::min(c.count, c.at_once));
  }
}

}  // namespace
}  // namespace tavrel::runtime
