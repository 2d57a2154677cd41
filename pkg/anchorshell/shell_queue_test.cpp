/*
 * Runs the queue on its own, with small lambdas and Stale in place of the real registration step,
 * so no helper process, lifecycle store or lock takes part. Entries go in through enqueue, and
 * runFor hands the head to the step and keeps or drops it by the outcome. The same queue also
 * guards provider slots per folder: beginProvider is refused while an entry is pending or a slot
 * is open, drainProvider asks the open slot to end, and wait blocks until the folder has no entry.
 */
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/anchorshell/shell_test_support.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchorshell {
namespace {

using testsupport::Anchor;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// The queue drops a stale head and reports success, so tests pass this step to take one entry out.
base::Status Stale(const base::Context&, const localrepo::Record&) { return base::Fail(ErrAnchorShellStale()); }

TEST(ShellQueue, DuplicatesAreOneEntryByRegistrationIdentity) {
  anchorShellQueue q;
  const auto a = Anchor("op1", "/anchors/a");
  EXPECT_TRUE(q.enqueue(a));
  auto changedCopy = a;
  changedCopy.ExplorerShortcut = true;  // not part of the identity
  EXPECT_FALSE(q.enqueue(changedCopy));
  EXPECT_TRUE(q.enqueue(Anchor("op2", "/anchors/a")));  // same folder, another attachment
  auto moved = a;
  moved.LocalPath = "/anchors/b";
  EXPECT_TRUE(q.enqueue(moved));
  // Four enqueues leave three entries, in order of arrival: changedCopy was refused, while op2
  // differs from the first entry by attachment and moved by path.
  ASSERT_EQ(q.pending().size(), 3u);
  EXPECT_EQ(q.pending()[0].LocalPath, "/anchors/a");
  EXPECT_EQ(q.pending()[1].RepoID, "repo-op2");
}

TEST(ShellQueue, HeadIsAppliedInOrderAndHoldsBackTheRestUntilItSucceedsOrIsStale) {
  anchorShellQueue q;
  const auto a = Anchor("op1", "/anchors/a"), b = Anchor("op2", "/anchors/b");
  ASSERT_TRUE(q.enqueue(a));
  ASSERT_TRUE(q.enqueue(b));
  auto ctx = base::Context::Background();

  std::vector<std::string> applied;
  auto failing = [&](const base::Context&, const localrepo::Record& r) -> base::Status {
    applied.push_back(r.RepoID);
    return base::Fail(commit::ErrLocalStatusBusy());
  };
  // Only b was asked for, and b is not at the head: nothing happens.
  shellRun run = q.runFor(ctx, &b, failing);
  // Both entries are still queued here, so a false remaining does not mean that the queue is
  // empty.
  EXPECT_FALSE(run.remaining);
  EXPECT_THAT(run.err, IsOk());
  EXPECT_TRUE(applied.empty());

  run = q.runFor(ctx, nullptr, failing);
  EXPECT_TRUE(run.remaining);
  EXPECT_THAT(run.err, FailsWith("working copy writer is busy"));
  run = q.runFor(ctx, nullptr, failing);
  // Both runs tried op1 and neither reached op2: a failure neither drops the head nor moves it to
  // the back.
  EXPECT_EQ(applied, (std::vector<std::string>{"repo-op1", "repo-op1"}));
  ASSERT_EQ(q.pending().size(), 2u);

  // A stale head vanishes without an error; then b is applied.
  run = q.runFor(ctx, &a, Stale);
  EXPECT_TRUE(run.remaining);
  EXPECT_THAT(run.err, IsOk());
  // The same request for b did nothing while a was the head; now that b has moved up, it is
  // applied.
  run = q.runFor(ctx, &b, [](const base::Context&, const localrepo::Record&) { return base::Status(base::Ok()); });
  EXPECT_FALSE(run.remaining);
  EXPECT_THAT(run.err, IsOk());
  EXPECT_TRUE(q.pending().empty());
}

TEST(ShellQueue, AnApplyThatOutlivesItsBudgetCountsAsFailed) {
  anchorShellQueue q;
  ASSERT_TRUE(q.enqueue(Anchor("op1", "/anchors/a")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  shellRun run = q.runFor(ctx, nullptr, [&](const base::Context&, const localrepo::Record&) {
    // The step itself reports success, but its context has ended by the time it returns, so the
    // entry must stay for another run.
    cancel();
    return base::Status(base::Ok());
  });
  EXPECT_FALSE(run.err.has_value());
  EXPECT_EQ(q.pending().size(), 1u);
  // An ended context never calls the step.
  bool called = false;
  run = q.runFor(ctx, nullptr, [&](const base::Context&, const localrepo::Record&) {
    called = true;
    return base::Status(base::Ok());
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(q.pending().size(), 1u);
}

TEST(ShellQueue, ProvidersCannotBeginWhileTheirFolderIsPendingOrServed) {
  anchorShellQueue q;
  // This path differs from the queued one in letter case and in its trailing slash, and both must
  // still count as one folder.
  const auto a = Anchor("op1", "/Anchors/A/");
  ASSERT_TRUE(q.enqueue(Anchor("op9", "/anchors/a")));
  EXPECT_THAT(q.beginProvider(a), FailsWith("working copy writer is busy"));  // another letter case
  ASSERT_THAT(q.runFor(base::Context::Background(), nullptr, Stale).err, IsOk());

  auto slot = q.beginProvider(a);
  ASSERT_TRUE(slot.has_value());
  // Activity goes by folder, not by attachment: the slot was opened for op1, yet a record of op2
  // sees it.
  EXPECT_TRUE(q.providerActive(Anchor("op2", "/anchors/a")));
  EXPECT_THAT(q.beginProvider(a), FailsWith("working copy writer is busy"));
  slot->finished();
  slot->finished();  // once only
  EXPECT_TRUE(slot->provider->done.Fired());
  EXPECT_FALSE(q.providerActive(a));
  EXPECT_TRUE(q.beginProvider(a).has_value());
}

TEST(ShellQueue, ADrainStopsTheProviderAndWaitsForItsSlotToEnd) {
  anchorShellQueue q;
  const auto a = Anchor("op1", "/anchors/a");
  auto ctx = base::Context::Background();
  // No provider: nothing to drain.
  EXPECT_THAT(q.drainProvider(ctx, a), IsOk());

  auto slot = q.beginProvider(a);
  ASSERT_TRUE(slot.has_value());
  // A drain for another attachment of the same folder is stale and must leave op1's provider
  // running.
  EXPECT_THAT(q.drainProvider(ctx, Anchor("op2", "/anchors/a")), FailsWith(ErrAnchorShellStale().Message()));
  EXPECT_FALSE(slot->provider->stopRequested());

  // The stop is requested before the process runs; it takes effect the
  // moment the stop function is set, and that ends the provider here.
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(50));
  EXPECT_THAT(q.drainProvider(bounded, a), FailsWith("context deadline exceeded"));
  cancel();
  EXPECT_TRUE(slot->provider->stopRequested());
  int stops = 0;
  slot->provider->setStop([&] {
    stops++;
    slot->finished();
  });
  // No second drain was needed: setStop itself ran the function, because the stop request was
  // already recorded.
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(q.drainProvider(ctx, a), IsOk());
}

TEST(ShellQueue, WaitReturnsOnceNoEntryIsPendingForTheFolder) {
  anchorShellQueue q;
  const auto a = Anchor("op1", "/anchors/a");
  ASSERT_TRUE(q.enqueue(a));
  auto [bounded, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  EXPECT_THAT(q.wait(bounded, a), FailsWith("context deadline exceeded"));
  cancel();
  // Another folder's entry does not hold this call back, though a is still queued.
  EXPECT_THAT(q.wait(base::Context::Background(), Anchor("op2", "/anchors/b")), IsOk());
  std::thread worker([&] { ASSERT_THAT(q.runFor(base::Context::Background(), nullptr, Stale).err, IsOk()); });
  // The worker may empty the queue before or during this wait, and both orders must end in
  // success. The context has no deadline, so a missed wakeup would hang the test.
  EXPECT_THAT(q.wait(base::Context::Background(), a), IsOk());
  worker.join();
  EXPECT_TRUE(q.pending().empty());
}

}  // namespace
}  // namespace tavrel::anchorshell
