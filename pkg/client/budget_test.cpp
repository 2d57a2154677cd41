/*
 * Drives the slot budget with real threads and checks grant order, the limits, cancellation and
 * repeated release. A harness starts one thread per waiter and returns only when that waiter is
 * queued or recorded, which fixes the queue order. Each granted thread notes its name and holds
 * its slot until it is told to finish. The ordering tests then compare the recorded names with the
 * expected sequence, while the cancellation and release tests call the budget directly and read
 * its counters.
 */
#include "pkg/client/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::client {
namespace {

using namespace std::chrono_literals;

// Starts waiters in a fixed queue order and records the order of grants.
class Harness {
 public:
  explicit Harness(ProcessBudget& b) : b_(b) {}
  ~Harness() {
    // A failed expectation must not leave a holder blocked forever.
    for (auto& [_, s] : finish_) s->Fire();
    for (auto& t : threads_) t.join();
  }

  // Queues a waiter (it is in its list when Add returns). Its slot is held
  // until Finish(name) is called.
  void Add(std::string name, base::Context ctx, bool remote = false) {
    // Queued and recorded waiters are counted before the thread starts; the loop at the end of Add
    // waits for that sum to grow.
    size_t before = b_.Waiting() + Granted();
    auto done = std::make_shared<base::Signal>();
    {
      std::lock_guard l(mu_);
      finish_[name] = done;
    }
    threads_.emplace_back([this, name, ctx, remote, done] {
      auto r = b_.Acquire(ctx, remote);
      {
        std::lock_guard l(mu_);
        if (r) {
          order_.push_back(name);
        } else {
          failed_.push_back(name);
        }
      }
      if (!r) return;
      // The slot stays taken until Finish or the destructor fires the signal.
      done->WaitForever();
      (*r)();
    });
    // Queued or granted at once.
    while (b_.Waiting() + Granted() + Failed() <= before) std::this_thread::sleep_for(100us);
  }
  void Finish(const std::string& name) {
    std::shared_ptr<base::Signal> s;
    {
      std::lock_guard l(mu_);
      s = finish_.at(name);
    }
    // This must be read before the signal fires, since the release changes both numbers. With a
    // waiter queued, one more grant is expected; with none, the loop below ends at once.
    const size_t expected = Granted() + (b_.Waiting() > 0 ? 1 : 0);
    s->Fire();
    // Wait until the slot came back and was handed on, and the new holder
    // recorded itself.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The deadline turns a grant that never comes into a failed expectation instead of a hang.
    while (Granted() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
  }
  std::vector<std::string> Order() {
    std::lock_guard l(mu_);
    return order_;
  }
  size_t Granted() {
    std::lock_guard l(mu_);
    return order_.size();
  }
  size_t Failed() {
    std::lock_guard l(mu_);
    return failed_.size();
  }

 private:
  ProcessBudget& b_;
  std::mutex mu_;
  std::vector<std::string> order_, failed_;
  std::map<std::string, std::shared_ptr<base::Signal>> finish_;
  std::vector<std::thread> threads_;
};

const base::Context kBg = base::Context::Background();

TEST(ProcessBudget, FiveBackgroundCommands) {
  ProcessBudget b;
  Harness h(b);
  for (std::string n : {"b1", "b2", "b3", "b4", "b5"}) h.Add(n, kBg);
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_EQ(b.Waiting(), 1u);
  // The four slots are full, so b5 can only run on the slot given back here.
  h.Finish("b2");
  EXPECT_EQ(h.Order().back(), "b5");
  for (std::string n : {"b1", "b3", "b4", "b5"}) h.Finish(n);
}

TEST(ProcessBudget, RemoteLimitPassesOverWithoutLosingPlace) {
  ProcessBudget b;
  Harness h(b);
  h.Add("r1", kBg, true);
  h.Add("r2", kBg, true);
  h.Add("r3", kBg, true);
  // r3 is held back by the remote limit of 2, so l1 takes the third slot although it was queued
  // later.
  h.Add("l1", kBg, false);
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"r1", "r2", "l1"}));
  EXPECT_EQ(b.RemoteInUse(), 2);
  h.Finish("r1");
  EXPECT_EQ(h.Order().back(), "r3");
  for (std::string n : {"r2", "r3", "l1"}) h.Finish(n);
}

TEST(ProcessBudget, OneOnDemandReadAtATime) {
  ProcessBudget b;
  Harness h(b);
  auto d = WithDemandRead(kBg);
  h.Add("d1", d);
  // d2 waits although three slots are free, because d1 is the active demand read.
  h.Add("d2", d);
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(b.InUse(), 1);
  h.Finish("d1");
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"d1", "d2"}));
  h.Finish("d2");
}

TEST(ProcessBudget, BackgroundAfterThreeInteractiveGrants) {
  // With a single slot, each Finish leads to exactly one grant, so the order shows the class rules
  // alone.
  ProcessBudget b(1, 1);
  Harness h(b);
  auto i = WithInteractiveRead(kBg);
  h.Add("hold", kBg);
  for (int k = 1; k <= 5; ++k) h.Add("i" + std::to_string(k), i);
  h.Add("b1", kBg);
  h.Add("b2", kBg);
  std::string prev = "hold";
  // Seven waiters are queued behind hold, five interactive and two background, so seven rounds
  // grant them all.
  for (int k = 0; k < 7; ++k) {
    h.Finish(prev);
    prev = h.Order().back();
  }
  h.Finish(prev);
  // The hold itself is background; after it three interactive, then one
  // background, then interactive again.
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"hold", "i1", "i2", "i3", "b1", "i4", "i5", "b2"}));
}

TEST(ProcessBudget, OnDemandAfterThreeInteractiveGrants) {
  ProcessBudget b(1, 1);
  Harness h(b);
  auto i = WithInteractiveRead(kBg);
  auto d = WithDemandRead(WithInteractiveRead(kBg));  // both marks: on demand
  EXPECT_EQ(AdmissionClassOf(d), AdmissionClass::kDemand);
  // The run of interactive grants reaches 3 with hold, i1 and i2, so d1 is next. It starts again
  // with i3, i4 and i5, then d2 follows.
  h.Add("hold", i);
  for (int k = 1; k <= 6; ++k) h.Add("i" + std::to_string(k), i);
  h.Add("d1", d);
  h.Add("d2", d);
  std::string prev = "hold";
  for (int k = 0; k < 8; ++k) {
    h.Finish(prev);
    prev = h.Order().back();
  }
  h.Finish(prev);
  // hold counts as the first interactive grant.
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"hold", "i1", "i2", "d1", "i3", "i4", "i5", "d2", "i6"}));
}

TEST(ProcessBudget, CancelledWaiterLeavesTheQueueAndNeverTakesASlot) {
  ProcessBudget b(1, 1);
  // Holding the only slot forces the second Acquire to queue.
  auto hold = b.Acquire(kBg, false);
  ASSERT_TRUE(hold);
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  // The cancel comes only once the waiter is seen in the queue, so the wait itself is interrupted.
  std::thread t([&b, c = cancel] {
    while (b.Waiting() == 0) std::this_thread::sleep_for(100us);
    c();
  });
  auto r = b.Acquire(ctx, false);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_EQ(b.Waiting(), 0u);
  (*hold)();
  EXPECT_EQ(b.InUse(), 0);
  // An ended context fails at once.
  EXPECT_FALSE(b.Acquire(ctx, false));
  EXPECT_EQ(b.InUse(), 0);
}

TEST(ProcessBudget, ReleaseTwiceFreesOneSlot) {
  ProcessBudget b(2, 1);
  auto r1 = b.Acquire(kBg, true);
  auto r2 = b.Acquire(kBg, false);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(b.InUse(), 2);
  // The copy shares the function and its once flag with r1, so the three calls below free one slot
  // and r2 keeps the other.
  BudgetRelease copy = *r1;
  (*r1)();
  (*r1)();
  copy();
  EXPECT_EQ(b.InUse(), 1);
  EXPECT_EQ(b.RemoteInUse(), 0);
  (*r2)();
  EXPECT_EQ(b.InUse(), 0);
}

TEST(ProcessBudget, ManyCancelledWaitersLeakNothing) {
  ProcessBudget b(2, 1);
  std::vector<std::thread> ts;
  std::atomic<int> granted{0};
  for (int k = 0; k < 40; ++k) {
    ts.emplace_back([&, k] {
      // Timeouts run from 0 to 300 microseconds, so contexts may end before, during or after the
      // wait.
      auto [ctx, cancel] = base::Context::WithTimeout(kBg, std::chrono::microseconds(50 * (k % 7)));
      auto r = b.Acquire(k % 3 == 0 ? WithDemandRead(ctx) : ctx, k % 2 == 0);
      if (r) {
        ++granted;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        (*r)();
      }
      cancel();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.InUse(), 0);
  EXPECT_EQ(b.RemoteInUse(), 0);
  EXPECT_EQ(b.Waiting(), 0u);
  // A leaked demand count has no accessor of its own; it would show here, as this call would never
  // be granted.
  auto again = b.Acquire(WithDemandRead(kBg), true);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tavrel::client
