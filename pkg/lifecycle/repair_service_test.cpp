// repair_service_test.cpp: repair, recovery dismissal, the start-up
// reconciliation of config.json's repositories and the default file places.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/lifecycle/service_test_support.hpp"
#include "pkg/localrepo/conversion.hpp"

namespace tavrel::lifecycle::detail {

using provisioner::LocalIntentLock;
using provisioner::LocalIntentRelease;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testsupport::Background;
using testsupport::Eventually;
using testsupport::kServer;
using testsupport::LifecycleServiceTest;

using Answer = contract::v1::RepoLifecycleResult;

// Gives the service a real local-intent lock and an admission context that the test can cancel,
// both tied to the fixture's clock. Repair waits for the lock with a time limit, so tests hold the
// lock, let the request fall asleep on the clock and then advance it, without waiting in real
// time.
class RepairTest : public LifecycleServiceTest {
 protected:
  RepairTest() {
    // Plays the daemon's working life: cancelling it is what a shutdown looks like to Repair.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
    work_ = ctx;
    stopWork_ = cancel;
    svc_->localIntentMu = lock_;
    svc_->anchorAdmissionCtx = work_;
  }
  // Ends the admission context with the test, so nothing goes on working under it.
  ~RepairTest() override { stopWork_(); }

  // Not derived from work_. A shutdown can therefore reach a request just through the subscription
  // that Repair makes on the admission context.
  base::Context Request() const { return base::Context::Background(clock_); }

  // Shared between the service and the test, so the test can hold the very lock that Repair waits
  // for and count its waiters.
  std::shared_ptr<LocalIntentLock> lock_ = std::make_shared<LocalIntentLock>();
  std::optional<base::Context> work_;
  base::CancelFunc stopWork_;
};

TEST_F(RepairTest, RefusesBeforeTouchingAnything) {
  // A valid target for a repair. The cases below spoil one part of the request at a time, so each
  // message belongs to a single check.
  localrepo::Record failed = FailedAttachment("docs", Folder("docs"));
  auto [ended, cancel] = base::Context::WithCancel(Request());
  cancel();
  struct Case {
    std::string name;
    base::Context ctx;
    std::string server, repo, op, strategy;
    std::string want;
  };
  // The order follows Repair's checks: the request's context, the record, the match of server and
  // repository, then the strategy. Strategies are compared exactly, so "Retry" is as invalid as an
  // empty string.
  const std::vector<Case> cases = {
      {"ended request", ended, kServer, "docs", failed.OperationID, "retry", "context canceled"},
      {"unknown operation", Request(), kServer, "docs", "0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01", "retry",
       "file does not exist"},
      {"other repository", Request(), kServer, "other", failed.OperationID, "retry",
       "repository lifecycle repair target does not match the durable operation"},
      {"other server", Request(), "srv2", "docs", failed.OperationID, "abandon",
       "repository lifecycle repair target does not match the durable operation"},
      {"capital Retry", Request(), kServer, "docs", failed.OperationID, "Retry",
       "repository lifecycle repair strategy is invalid"},
      {"empty strategy", Request(), kServer, "docs", failed.OperationID, "",
       "repository lifecycle repair strategy is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(svc_->Repair(c.ctx, c.server, c.repo, c.op, c.strategy), FailsWith(c.want));
  }
  // The missing executor is noticed before the wait for the lock, so a request that could not be
  // carried out does not queue for it.
  svc_->onRepair = nullptr;
  EXPECT_THAT(svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"),
              FailsWith("repository lifecycle repair executor is unavailable"));
  EXPECT_TRUE(Repairs().empty());
  EXPECT_TRUE(RetriedCreates().empty());
  // A refused request must not leave a place in the lock's queue behind.
  EXPECT_EQ(lock_->Waiters(), 0u);
}

TEST_F(RepairTest, RunsTheRepairWhileHoldingTheLock) {
  localrepo::Record failed = FailedAttachment("docs", Folder("docs"));
  bool held_during_repair = false;
  // Replaces the recording callback with one that looks at the lock from inside the repair and
  // then does a real retry in the store.
  svc_->onRepair = [&](const base::Context&, const std::string& id,
                       const std::string& strategy) -> base::Result<localrepo::Record> {
    // TryEnter must fail here because Repair still holds its turn. If it did succeed, the
    // temporary guard would free the lock again at the end of the statement.
    held_during_repair = !lock_->TryEnter().has_value();
    EXPECT_EQ(id, failed.OperationID);
    EXPECT_EQ(strategy, "retry");
    return store_->Retry(id);
  };
  auto got = svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry");
  ASSERT_THAT(got, IsOk());
  // The answer is made from the record that the callback returned: the store's retry puts the
  // failed attachment back to attaching and clears its error.
  EXPECT_EQ(got->State, "attaching");
  EXPECT_EQ(got->LastError, "");
  EXPECT_TRUE(held_during_repair);
  // The turn ends with Repair's return, so the lock can be entered again.
  EXPECT_TRUE(lock_->TryEnter().has_value());
}

TEST_F(RepairTest, RetryOfACreatedRepositoryGoesToTheImportRetryWithoutTheLock) {
  localrepo::Record created = CreatedRepository(MakeFolder("src", {{"a", "1"}}));
  // Held for the whole request. An answer that arrives regardless proves that this road does not
  // pass through the lock.
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  // Runs on another thread, so a request that blocks shows up as a timeout below and does not hang
  // the test.
  auto answer = std::async(std::launch::async,
                           [&] { return svc_->Repair(Request(), kServer, "created", created.OperationID, "retry"); });
  if (answer.wait_for(30s) != std::future_status::ready) {
    // It waits for the lock after all: free it so the test can end.
    held.reset();
    // The future of std::async waits in its destructor for the task to finish. The lock is freed
    // and the clock moved past the wait limit, so that FAIL can leave the test.
    clock_->Advance(31s);
    FAIL() << "the retry of a created repository waited for the lock";
  }
  base::Result<Answer> got = answer.get();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->OperationID, created.OperationID);
  EXPECT_EQ(got->State, "repository_created");
  // The import retry got the record, and the ordinary repair callback was not called as well.
  EXPECT_EQ(RetriedCreates(), std::vector<std::string>{created.OperationID});
  EXPECT_TRUE(Repairs().empty());
  EXPECT_EQ(lock_->Waiters(), 0u);
}

// The short road needs three things at once: the retry strategy, the repository_created state and
// an onRetryCreate callback. With the callback gone, the same request goes through the lock to
// onRepair.
TEST_F(RepairTest, WithoutTheImportRetryACreatedRepositoryTakesTheWaitingRoad) {
  localrepo::Record created = CreatedRepository(MakeFolder("src"));
  svc_->onRetryCreate = nullptr;
  ASSERT_THAT(svc_->Repair(Request(), kServer, "created", created.OperationID, "retry"), IsOk());
  EXPECT_EQ(Repairs(), (std::vector<std::pair<std::string, std::string>>{{created.OperationID, "retry"}}));
}

// The short road is for a retry. Abandoning the same record has to wait for its turn at the lock
// like any other repair.
TEST_F(RepairTest, AbandonOfACreatedRepositoryWaitsForTheLock) {
  localrepo::Record created = CreatedRepository(MakeFolder("src"));
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  Background<Answer> req([&] { return svc_->Repair(Request(), kServer, "created", created.OperationID, "abandon"); });
  // The repair's deadline and its next tick.
  WaitAsleep(2);
  // The request stands in the queue and has not reached the executor, although the target and the
  // strategy have already been accepted.
  EXPECT_EQ(lock_->Waiters(), 1u);
  EXPECT_TRUE(Repairs().empty());
  held.reset();
  // The wait looks at the lock again on a tick of the clock, so freeing the lock must be followed
  // by an advance before the request goes on.
  clock_->Advance(25ms);
  ASSERT_THAT(req.Answer(), IsOk());
  EXPECT_EQ(Repairs(), (std::vector<std::pair<std::string, std::string>>{{created.OperationID, "abandon"}}));
  EXPECT_TRUE(RetriedCreates().empty());
  EXPECT_EQ(lock_->Waiters(), 0u);
}

TEST_F(RepairTest, BusyWhenTheLockStaysHeldForThirtySeconds) {
  localrepo::Record failed = FailedAttachment("docs", Folder("docs"));
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  Background<Answer> req([&] { return svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"); });
  // Both timers must be set before the clock moves. Otherwise the 30 seconds would start to count
  // after the advance and the test would check the wrong moment.
  WaitAsleep(2);
  clock_->Advance(29s);
  // By now the tick has fired, found the lock still held and been set again; the deadline is one
  // second away.
  WaitAsleep(2);
  EXPECT_FALSE(req.Done());
  // 29 s and 1 s reach the limit of 30 s exactly, which ends the wait.
  clock_->Advance(1s);
  base::Result<Answer> got = req.Answer();
  ASSERT_FALSE(got.has_value());
  // Running out of time is answered as a busy working copy, not as a passed deadline. A cancelled
  // wait keeps its own error, as the shutdown test shows.
  EXPECT_TRUE(base::Is(got.error(), commit::ErrLocalStatusBusy())) << got.error().Message();
  EXPECT_TRUE(Repairs().empty());
  // The request that gave up has left the queue, so it cannot take a turn later.
  EXPECT_EQ(lock_->Waiters(), 0u);
}

// Checks a shutdown at three moments: while the request waits, while the repair runs and before
// the request arrives.
TEST_F(RepairTest, ShutdownEndsTheWaitAndTheRunningRepair) {
  localrepo::Record failed = FailedAttachment("docs", Folder("docs"));
  {
    // Held within this block alone, since the later parts need the lock to be free.
    std::optional<LocalIntentRelease> held = lock_->TryEnter();
    ASSERT_TRUE(held.has_value());
    auto [work, stop] = base::Context::WithCancel(Request());
    // Replaces the fixture's context, so this part can stop the daemon by itself.
    svc_->anchorAdmissionCtx = work;
    Background<Answer> req([&] { return svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"); });
    WaitAsleep(2);
    // The clock is not advanced: the cancellation alone must wake the waiting request.
    stop();
    base::Result<Answer> got = req.Answer();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Message();
    EXPECT_TRUE(Repairs().empty());
  }
  // A shutdown while the repair runs cancels the repair's context.
  auto [work, stop] = base::Context::WithCancel(Request());
  svc_->anchorAdmissionCtx = work;
  bool cancelled = false;
  svc_->onRepair = [&](const base::Context& ctx, const std::string& id,
                       const std::string&) -> base::Result<localrepo::Record> {
    // The context is still live when the repair starts and must be done as soon as stop() returns.
    // The cancellation therefore passes from the admission context through the subscription to the
    // repair's context within that call.
    EXPECT_FALSE(ctx.IsDone());
    stop();
    cancelled = ctx.IsDone();
    return *store_->Get(id);
  };
  // Cancelling does not turn the result into an error by itself; Repair answers with what the
  // callback returned.
  ASSERT_THAT(svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"), IsOk());
  EXPECT_TRUE(cancelled);
  // A daemon that has already stopped working repairs nothing.
  svc_->onRepair = [&](const base::Context&, const std::string&,
                       const std::string&) -> base::Result<localrepo::Record> { return base::Fail("must not run"); };
  // The admission context is still the one stopped above, while the request's own is new. The
  // cancellation therefore comes from the daemon, and "must not run" would show that the callback
  // was reached.
  auto got = svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Message();
}

TEST_F(RepairTest, RecordChangedWhileWaitingIsRefused) {
  localrepo::Record failed = FailedAttachment("docs", Folder("docs"));
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  Background<Answer> req([&] { return svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"); });
  // The request has taken its copy of the record by now. A change made before that point would be
  // part of the copy and go unnoticed.
  WaitAsleep(2);
  // The provisioner records another failure meanwhile.
  ASSERT_THAT(store_->MarkError(failed.OperationID, base::Error::New("checkout failed again")), IsOk());
  held.reset();
  clock_->Advance(25ms);
  // After the wait Repair compares the whole record with its copy, so a new error text is enough
  // for a refusal. The caller decided on a state that no longer holds.
  EXPECT_THAT(req.Answer(), FailsWith("repository lifecycle changed while waiting for repair"));
  EXPECT_TRUE(Repairs().empty());
  // This refusal happens while Repair holds its turn, so it also checks that the early return
  // gives the lock back.
  EXPECT_TRUE(lock_->TryEnter().has_value());
}

TEST_F(RepairTest, AnotherActiveOperationOfTheRepositoryIsRefused) {
  localrepo::Record failed = FailedAttachment("docs", Folder("docs"));
  // Without a lock the turn comes at once, which leaves the check of the current operation as the
  // one thing under test.
  svc_->localIntentMu = nullptr;
  // A second attach of the same repository becomes its current operation. The failed record itself
  // is unchanged, so comparing it with its copy would not find this.
  auto other = store_->BeginAttach(kServer, "docs", Folder("docs-again"), false);
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT(svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"),
              FailsWith("repository attachment changed while waiting for repair"));
  EXPECT_TRUE(Repairs().empty());
  // With the other intent gone the repair proceeds.
  ASSERT_THAT(store_->MarkError(other->OperationID, base::Error::New("given up")), IsOk());
  // Repair accepts two answers from CurrentLifecycle here: this very operation, or no current
  // operation at all.
  ASSERT_THAT(svc_->Repair(Request(), kServer, "docs", failed.OperationID, "retry"), IsOk());
  EXPECT_EQ(Repairs().size(), 1u);
}

// The two roads check for pending work at different places: a failed attachment after it has its
// turn at the lock, a created repository before its import is retried. Both must refuse with the
// same message.
TEST_F(RepairTest, PendingLocalMutationRefusesEveryRepairRoad) {
  struct Case {
    // Name of the file in the folder's commit state directory whose presence marks the unfinished
    // work.
    const char* journal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {commit::kRemoteFileDeleteJournal, "local file deletion recovery is pending"},
      {commit::kRemoteTreeJournal, "local tree move recovery is pending"},
      {commit::kFileReleaseJournal, "local file release recovery is pending"},
      {commit::kWorkingCopyRecoveryMarker, "unfinished local SVN operation is awaiting recovery"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    // Gives each round its own repositories and folders, such as "docs-1" and "failed-1", so a
    // journal from an earlier round cannot cause the refusal.
    const std::string suffix = std::to_string(++n);
    const std::string failed_folder = MakeFolder("failed-" + suffix);
    localrepo::Record failed = FailedAttachment("docs-" + suffix, failed_folder);
    tavrel::testing::WriteFile(commit::StateDir(failed_folder) / c.journal, "{}");
    EXPECT_THAT(svc_->Repair(Request(), kServer, "docs-" + suffix, failed.OperationID, "retry"), FailsWith(c.want));

    const std::string created_folder = MakeFolder("created-" + suffix);
    // Same journal, other road: this record would go to onRetryCreate, which must not be reached.
    localrepo::Record created = CreatedRepository(created_folder, "created-" + suffix);
    tavrel::testing::WriteFile(commit::StateDir(created_folder) / c.journal, "{}");
    EXPECT_THAT(svc_->Repair(Request(), kServer, "created-" + suffix, created.OperationID, "retry"), FailsWith(c.want));
  }
  EXPECT_TRUE(Repairs().empty());
  EXPECT_TRUE(RetriedCreates().empty());
  EXPECT_TRUE(lock_->TryEnter().has_value());
}

// ---- recovery dismissal ----

class DismissRecoveryTest : public LifecycleServiceTest {
 protected:
  // A repository deleted on the server whose recovery kit is kept until
  // retain_until.
  localrepo::Record DeletedOnServer(const std::string& repo, const std::string& retain_until) {
    // Leads the record through the deletion up to a prepared recovery kit and stops there. The
    // local cleanup stays undone, which is what makes a dismissal report it as pending.
    auto begun = store_->BeginDelete(kServer, repo, repo);
    EXPECT_THAT(begun, IsOk());
    EXPECT_THAT(store_->MarkServerDeleted(begun->OperationID, retain_until), IsOk());
    auto prepared = store_->MarkRecoveryPrepared(begun->OperationID, "/kits/tavrel-recovery-" + repo + ".tkr");
    // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
    // value. After a failure the caller gets an empty record.
    EXPECT_THAT(prepared, IsOk());
    return prepared ? *prepared : localrepo::Record{};
  }
};

TEST_F(DismissRecoveryTest, DismissingTwiceAnswersDismissedBothTimes) {
  // The fixture's clock stands in November 2023.
  localrepo::Record r = DeletedOnServer("gone", "2030-01-01T00:00:00.5Z");
  // The second round sends the same request for an archive already dismissed. It must succeed with
  // the same answer, so a client may safely repeat it.
  for (int i = 0; i < 2; ++i) {
    auto got = svc_->DismissRecovery(kServer, "gone", r.DetachOperationID);
    ASSERT_THAT(got, IsOk());
    // The dismissal is addressed by DetachOperationID and answers with it, while the store looks
    // the record up by OperationID, as the last check does.
    EXPECT_EQ(got->OperationID, r.DetachOperationID);
    EXPECT_EQ(got->ServerID, kServer);
    EXPECT_EQ(got->RepoID, "gone");
    EXPECT_TRUE(got->Dismissed);
    // Pending because the record is still deleting and its cleanup has not been marked as
    // completed.
    EXPECT_TRUE(got->LocalCleanupPending);
  }
  EXPECT_TRUE(store_->Get(r.OperationID)->RecoveryDismissed);
}

TEST_F(DismissRecoveryTest, AFinishedDeletionHasNoCleanupPending) {
  localrepo::Record r = DeletedOnServer("gone", "2030-01-01T00:00:00Z");
  // The cleanup is recorded first and the deletion completed after it. The record is then no
  // longer one that is deleting with its cleanup open, so the pending flag turns false.
  ASSERT_THAT(store_->MarkLocalCleanupCompleted(r.OperationID), IsOk());
  ASSERT_THAT(store_->CompleteDetach(r.OperationID), IsOk());
  auto got = svc_->DismissRecovery(kServer, "gone", r.DetachOperationID);
  ASSERT_THAT(got, IsOk());
  // A finished deletion does not end the right to dismiss: the archive is kept until 2030 on the
  // fixture's clock.
  EXPECT_TRUE(got->Dismissed);
  EXPECT_FALSE(got->LocalCleanupPending);
}

TEST_F(DismissRecoveryTest, RefusalsOfTheStoreAreAnsweredUnchanged) {
  // The date lies before the fixture's clock of 2023, so the archive has expired from the start.
  localrepo::Record expired = DeletedOnServer("expired", "2020-01-01T00:00:00Z");
  EXPECT_THAT(svc_->DismissRecovery(kServer, "expired", expired.DetachOperationID),
              FailsWith("repository recovery archive has expired"));
  // The refusal must not mark the archive as dismissed on its way out.
  EXPECT_FALSE(store_->Get(expired.OperationID)->RecoveryDismissed);

  // The deletion has just begun and no kit was prepared, so there is nothing to dismiss yet.
  auto unprepared = store_->BeginDelete(kServer, "unprepared", "unprepared");
  ASSERT_THAT(unprepared, IsOk());
  EXPECT_THAT(svc_->DismissRecovery(kServer, "unprepared", unprepared->DetachOperationID),
              FailsWith("repository recovery archive is not available"));

  auto unknown = svc_->DismissRecovery(kServer, "expired", "0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01");
  ASSERT_FALSE(unknown.has_value());
  // The service passes the store's error on as it is, so callers can still recognise a missing
  // record by its kind.
  EXPECT_TRUE(base::IsNotExist(unknown.error()));
}

// ---- start-up reconciliation ----

config::Repo Configured(const std::string& id, const std::string& folder) {
  config::Repo r;
  r.ServerID = kServer;
  r.ID = id;
  r.RepoURL = "svn+ssh://host/" + id;
  r.Access = "rw";
  r.LocalPath = folder;
  // The lifecycle record does not supply this setting, so the value shows whether the rest of the
  // configured entry comes through the reconciliation.
  r.WatchInterval = std::chrono::seconds(7);
  return r;
}

// Keeps the order of the entries, so comparisons also check that the reconciliation does not
// reorder them.
std::vector<std::string> IDs(const std::vector<config::Repo>& repos) {
  std::vector<std::string> out;
  for (const config::Repo& r : repos) out.push_back(r.ID);
  return out;
}

TEST_F(LifecycleServiceTest, ReconcileWithoutAStoreKeepsTheConfiguration) {
  const std::vector<config::Repo> repos = {Configured("a", Folder("a")), Configured("b", Folder("b"))};
  // Without a store there is nothing to compare with, so the configured list is returned as it
  // came.
  auto got = ReconcileConfiguredRepositoryLifecycle(nullptr, repos);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*got)[1].LocalPath, Folder("b"));
}

TEST_F(LifecycleServiceTest, ReconcileAttachesNewRepositoriesAndKeepsRecordedFolders) {
  // Recorded earlier at another folder, read-only, as an Explorer point.
  auto intent = store_->BeginAnchorAttach(kServer, "moved", Folder("recorded"), false);
  ASSERT_THAT(intent, IsOk());
  ASSERT_THAT(store_->ApproveAttach(intent->OperationID, kServer, "moved", "svn+ssh://other/moved", "r"), IsOk());
  ASSERT_THAT(store_->MarkAttached(intent->OperationID, "moved"), IsOk());

  // The entry for "moved" disagrees with its record on folder, address and access. The record must
  // win wherever it has a value, since it knows about changes that the configuration has not seen.
  auto got = ReconcileConfiguredRepositoryLifecycle(
      store_, {Configured("fresh", Folder("fresh")), Configured("moved", Folder("configured"))});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"fresh", "moved"}));

  const config::Repo& fresh = (*got)[0];
  EXPECT_EQ(fresh.LocalPath, Folder("fresh"));
  // Comes from the configured entry, which is copied first and then has the record's values laid
  // over it.
  EXPECT_EQ(fresh.WatchInterval, std::chrono::seconds(7));
  auto record = store_->CurrentLifecycle(kServer, "fresh");
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->State, "attached");
  // The reconciliation passes the repository's identifier as the display name too, as the
  // configured entry offers no other here.
  EXPECT_EQ(record->DisplayName, "fresh");
  EXPECT_EQ(record->LocalPath, Folder("fresh"));

  const config::Repo& moved = (*got)[1];
  EXPECT_EQ(moved.LocalPath, Folder("recorded"));
  EXPECT_EQ(moved.RepoURL, "svn+ssh://other/moved");
  EXPECT_EQ(moved.Access, "r");
  // Anchor and Sparse are taken from the record without a condition, unlike the address, access
  // and folder, which are kept from the configuration when the record has none.
  EXPECT_TRUE(moved.Anchor);
  EXPECT_TRUE(moved.Sparse);
  EXPECT_EQ(store_->List().size(), 2u);

  // A second start finds every record in place and writes nothing new.
  auto again = ReconcileConfiguredRepositoryLifecycle(
      store_, {Configured("fresh", Folder("fresh")), Configured("moved", Folder("configured"))});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(IDs(*again), (std::vector<std::string>{"fresh", "moved"}));
  EXPECT_EQ(store_->List().size(), 2u);
}

TEST_F(LifecycleServiceTest, ReconcileLeavesOutRepositoriesBeingDetachedDeletedOrConverted) {
  AttachedRepository("detaching", Folder("detaching"));
  // Not completed, so the record stays in detaching; the next repository goes one step further and
  // ends as detached.
  ASSERT_THAT(store_->BeginDetach(kServer, "detaching", false), IsOk());
  AttachedRepository("detached", Folder("detached"));
  auto detached = store_->BeginDetach(kServer, "detached", false);
  ASSERT_THAT(detached, IsOk());
  ASSERT_THAT(store_->CompleteDetach(detached->OperationID), IsOk());
  AttachedRepository("deleting", Folder("deleting"));
  ASSERT_THAT(store_->BeginDetach(kServer, "deleting", true), IsOk());
  auto deleted = store_->BeginDelete(kServer, "deleted", "deleted");
  ASSERT_THAT(deleted, IsOk());
  ASSERT_THAT(store_->MarkServerDeleted(deleted->OperationID, "2030-01-01T00:00:00Z"), IsOk());
  ASSERT_THAT(store_->MarkRecoveryPrepared(deleted->OperationID, "/kits/k.tkr"), IsOk());
  ASSERT_THAT(store_->MarkLocalCleanupCompleted(deleted->OperationID), IsOk());
  ASSERT_THAT(store_->CompleteDetach(deleted->OperationID), IsOk());
  // The counter-example: it is relocating like the conversion below but has no ConversionID, and
  // must therefore start.
  localrepo::Record plain = AttachedRepository("relocating", Folder("relocating"));
  ASSERT_THAT(store_->BeginRelocation(kServer, "relocating", Folder("relocated"), false), IsOk());

  // A conversion's relocation, as the conversion writes it.
  std::vector<localrepo::Record> records = store_->List();
  localrepo::Record converting = Attached("converting", Folder("converting"));
  converting.ServerID = kServer;
  converting.State = std::string(localrepo::kStateRelocating);
  // A conversion is recognised by this field together with the relocating state. Either one alone
  // does not keep a repository stopped.
  converting.ConversionID = "3f2b8c1d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  converting.RelocationQueued = true;
  converting.RelocationMoveExisting = true;
  converting.PendingLocalPath = localrepo::conversionRecoveryPath(converting.LocalPath);
  records.push_back(converting);
  WriteRecords(records);
  // The records were written around the open store, so it is opened again to read the added one.
  store_ = Open();
  ASSERT_TRUE(store_);

  std::vector<config::Repo> repos;
  for (const std::string id : {"detaching", "detached", "deleting", "deleted", "converting", "relocating"}) {
    repos.push_back(Configured(id, Folder(id)));
  }
  auto got = ReconcileConfiguredRepositoryLifecycle(store_, repos);
  ASSERT_THAT(got, IsOk());
  // An ordinary relocation still runs from its old folder.
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"relocating"});
  // The target of a relocation is held as the pending path, so LocalPath still names the folder
  // with the working copy.
  EXPECT_EQ((*got)[0].LocalPath, plain.LocalPath);
  // Nothing was attached again.
  EXPECT_EQ(store_->List().size(), records.size());
}

TEST_F(LifecycleServiceTest, ReconcileLeavesOutARefusedEntryAndStartsTheOthers) {
  tavrel::testing::LogToFile log(root_ / "log.txt");
  // Lies inside the folder of "first". It is refused because "first" comes earlier in the list and
  // is already recorded when this entry is tried.
  config::Repo overlapping = Configured("overlapping", Folder("first/inner"));
  config::Repo bad_url = Configured("bad-url", Folder("bad-url"));
  bad_url.RepoURL = "https://host/bad-url";
  config::Repo relative = Configured("relative", "work/relative");
  const std::vector<config::Repo> repos = {Configured("first", Folder("first")), overlapping, bad_url, relative,
                                           Configured("last", Folder("last"))};
  auto got = ReconcileConfiguredRepositoryLifecycle(store_, repos);
  ASSERT_THAT(got, IsOk());
  // "last" follows three refused entries, so its presence shows that a refusal skips one entry and
  // does not end the loop.
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(store_->List().size(), 2u);
  // A refused entry must leave no record behind, or the next start would find it and treat it as
  // attached.
  EXPECT_FALSE(store_->CurrentLifecycle(kServer, "overlapping").has_value());

  const std::string text = log.Text();
  for (const std::string& want : {std::string("configured repository overlapping of server srv is not started: "
                                              "local path overlaps another Tavrel repository root"),
                                  std::string("configured repository bad-url of server srv is not started: "
                                              "attached repository authority is invalid"),
                                  std::string("configured repository relative of server srv is not started: "
                                              "local repository path must be an absolute non-root path")}) {
    const size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << "missing " << want << " in\n" << text;
    // Cuts out the log line up to the message, where its level mark stands. With the previous
    // newline at 40 and the message at 60, the cut takes 20 characters, 41 to 60. If there is no
    // newline before it, the line starts at 0.
    const size_t begin = text.rfind('\n', at);
    const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
    // Warning level: the warning sign marks the line.
    EXPECT_NE(line.find("\xE2\x9A\xA0\xEF\xB8\x8F"), std::string::npos) << line;
  }
}

TEST_F(LifecycleServiceTest, ReconcileFailsWhenTheStoreCannotBeWritten) {
  // Makes the store fail when it writes its file, which concerns the store as a whole and not this
  // one repository.
  fail_rename_ = true;
  auto got = ReconcileConfiguredRepositoryLifecycle(store_, {Configured("a", Folder("a"))});
  ASSERT_FALSE(got.has_value());
  // An error that carries an errno ends the whole reconciliation, while a refusal without one
  // would be logged and skipped. The errno must also survive the added text that names the
  // repository.
  EXPECT_EQ(base::ErrnoOf(got.error()), EIO) << got.error().Message();
  // The record that could not be written must not remain in memory either.
  EXPECT_TRUE(store_->List().empty());
}

// ---- default places ----

TEST(LifecyclePaths, LieBesideTheServerProfiles) {
  tavrel::testing::TempDir home;
  // Must be set before the paths are asked for, since they are worked out from the data folder on
  // each call. The last argument replaces a value already set, so the result does not depend on
  // the user's own environment.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", home.path().c_str(), 1), 0);
  const fs::path data = home.path() / "tavrel";
  // The three paths share one folder, the parent of the default profile root, so a change of that
  // root moves them together.
  EXPECT_EQ(DefaultRepositoryLifecyclePath(), data / "repository-lifecycle.json");
  EXPECT_EQ(DefaultRepositoryProvisioningPath(), data / "repository-provisioning");
  EXPECT_EQ(DefaultActivityJournalPath(), data / "recent-activity.json");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tavrel::lifecycle::detail
