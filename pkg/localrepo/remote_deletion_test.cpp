// remote_deletion_test.cpp: the server's withdrawal of a repository, the
// inspection and metadata clean-up of the preserved copies, and their
// dismissal, on a store in a temporary folder.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::localrepo {
namespace {

using namespace std::chrono_literals;
using testsupport::StoreTest;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;

// The store's not-found error, which callers tell apart by identity.
template <class R>
bool NotFound(const R& result) {
  // The has_value check comes first because error() is meaningful only on a failed result. The
  // template lets one helper take both a Status and a Result<Record>.
  return !result.has_value() && base::Is(result.error(), ErrNotExist());
}

TEST_F(StoreTest, ObservedDeletionPreservesEachKindOfRecordAsADetachedCopy) {
  struct Case {
    const char* name;
    // Runs on an attached record just before it is written, so each case states only how it
    // differs from that base.
    std::function<void(Record&)> edit;
    std::string alternate;  // the preserved second folder
  };
  // The cases cover the states observation accepts: attached, relocating, reconciling and error.
  // Error is a terminal state, yet its record is withdrawn too, because the loop skips only
  // records already observed, deleting or deleted.
  const Case cases[] = {
      {"attached", [](Record&) {}, ""},
      {"queued move",
       [](Record& r) { r.RelocationQueued = true, r.RelocationMoveExisting = true, r.PendingLocalPath = "/n/new"; },
       "/n/new"},
      {"adopting move",
       [](Record& r) { r.State = "relocating", r.RelocationAdoptExisting = true, r.PendingLocalPath = "/n/a"; },
       "/n/a"},
      {"reconcile",
       [](Record& r) {
         // Validate accepts the load-dump fields and the reconcile ID only in the reconciling
         // state, so a detached record that kept any of these three would be refused and the
         // withdrawal would fail.
         r.State = "reconciling", r.ReconcileOperationID = base::Uuid::NewRandom().String();
         r.LoadDumpApplyIgnorePolicy = true, r.LoadDumpKeepLastRevisions = 3;
       },
       ""},
      {"move with recovery consent",
       [](Record& r) {
         // The recovery consent is valid only beside a queued move. Clearing RelocationQueued
         // while leaving the consent set would make Validate refuse the record.
         r.RelocationQueued = true, r.RelocationMoveExisting = true, r.RelocationPreserveRecovery = true;
         r.PendingLocalPath = "/n/held";
       },
       "/n/held"},
      {"move with a bound publication",
       [](Record& r) {
         // Sixty-four 'a' characters satisfy the lower-case hex rule and the source is absolute,
         // so the binding is valid here but not once the state is detached.
         r.State = "relocating", r.RelocationQueued = true, r.RelocationMoveExisting = true;
         r.RelocationPreserveRecovery = true, r.PendingLocalPath = "/n/pub";
         r.PublicationRelocationSource = r.LocalPath, r.PublicationRelocationProof = std::string(64, 'a');
       },
       "/n/pub"},
      {"moved, publication not yet rebound",
       [](Record& r) {
         // No move is pending here, so the alternate path must stay empty although the publication
         // fields still have to be cleared.
         r.PublicationRelocationSource = "/old/repo", r.PublicationRelocationProof = std::string(64, 'b');
       },
       ""},
      {"failed earlier", [](Record& r) { r.State = "error", r.LastError = "x", r.LastErrorKey = "repo.k"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = Attached("repo", "/w/repo");
    // Set before the edit so that every case starts with a failure. Observation clears LastError
    // but leaves LastErrorKey, which the checks below hold apart.
    r.LastError = "stale failure";
    r.LastErrorKey = "repo.some_key";
    c.edit(r);
    WriteRecords({r});
    auto store = Open();
    clock_->Advance(1s);
    ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
    Record got = *store->Get(r.OperationID);
    EXPECT_EQ(got.State, kStateDetached);
    EXPECT_TRUE(got.RemoteDeletionObserved);
    // The starting records have no detach ID, as Validate allows one only in detach and deletion
    // states, so this one was generated by the observation.
    EXPECT_TRUE(base::Uuid::Parse(got.DetachOperationID).has_value());
    EXPECT_EQ(got.LocalPath, "/w/repo");
    // The pending path is moved rather than dropped: Validate refuses PendingLocalPath outside a
    // relocation, but the second folder may still hold the copy.
    EXPECT_EQ(got.PreservedAlternatePath, c.alternate);
    EXPECT_EQ(got.PendingLocalPath, "");
    EXPECT_FALSE(got.RelocationQueued || got.RelocationAdoptExisting || got.RelocationMoveExisting ||
                 got.RelocationPreserveRecovery);
    EXPECT_EQ(got.PublicationRelocationSource, "");
    EXPECT_EQ(got.PublicationRelocationProof, "");
    EXPECT_EQ(got.ReconcileOperationID, "");
    EXPECT_FALSE(got.LoadDumpApplyIgnorePolicy);
    EXPECT_FALSE(got.LoadDumpKeepLastRevisions.has_value());
    EXPECT_EQ(got.LastError, "");
    EXPECT_EQ(got.LastErrorKey, r.LastErrorKey);
    EXPECT_EQ(got.UpdatedAt, clock_->WallNow());
    EXPECT_TRUE(store->RemoteDeleted("srv", "repo"));
    // The file holds it and opens again.
    EXPECT_EQ(Open()->Get(r.OperationID), got);
  }
}

TEST_F(StoreTest, ObservingKeepsAReservedConversionWithBothRecoveryPaths) {
  Record r = Attached("docs", "/w/Docs");
  r.ConversionID = base::Uuid::NewRandom().String();
  // A conversion is valid only while it owns a queued move of the existing copy to the recovery
  // path derived from LocalPath. All four fields are needed, and after the withdrawal
  // PreservedAlternatePath must equal that same path.
  r.State = "relocating";
  r.RelocationQueued = true;
  r.RelocationMoveExisting = true;
  r.PendingLocalPath = "/w/.Docs-converting";
  WriteRecords({r});
  auto store = Open();
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "docs"), IsOk());
  Record got = *store->Get(r.OperationID);
  EXPECT_EQ(got.ConversionID, r.ConversionID);
  // The attach below names a folder inside this one in lower case and must still be refused, so
  // the overlap rule cannot be a plain byte comparison.
  EXPECT_EQ(got.PreservedAlternatePath, "/w/.Docs-converting");
  // The recovery folder stays closed to new repositories, and the clean-up
  // waits for the conversion's recovery.
  EXPECT_THAT(store->BeginAttach("srv", "other", "/w/.docs-converting/x", false),
              FailsWith("local folder still has pending metadata cleanup"));
  // Inspection stays possible during an interrupted conversion; only the start of the clean-up
  // looks at ConversionID.
  ASSERT_THAT(store->RecordPreservedCopyStatus(r.OperationID, "unknown"), IsOk());
  EXPECT_THAT(store->BeginRemoteCleanup(r.OperationID, "unknown"),
              FailsWith("interrupted conversion requires recovery before metadata cleanup"));
}

TEST_F(StoreTest, ObservationCountsTheUsersOwnDeletionAndRepeatsWithoutWriting) {
  Record deleting = Attached("gone", "/w/gone");
  // The deleting state is valid only with DeleteRepository set and a UUID as detach ID, so the
  // three are set together.
  deleting.State = "deleting";
  deleting.DeleteRepository = true;
  deleting.DetachOperationID = base::Uuid::NewRandom().String();
  Record r = Attached("repo", "/w/repo");
  WriteRecords({deleting, r});
  auto store = Open();
  EXPECT_TRUE(NotFound(store->ObserveRemoteDeletion("srv", "unknown")));
  // Both IDs have to match: the repository ID exists here, but under another server.
  EXPECT_TRUE(NotFound(store->ObserveRemoteDeletion("srv2", "repo")));
  // Each write of the store's file ends in a rename, so an unchanged count shows that nothing was
  // persisted.
  int writes = renames_;
  // The record counts as found, so the result is not ErrNotExist, but it is skipped and the empty
  // change list returns before replaceLocked.
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "gone"), IsOk());
  EXPECT_EQ(store->Get(deleting.OperationID), deleting);
  EXPECT_FALSE(store->RemoteDeleted("srv", "gone"));
  EXPECT_EQ(renames_, writes);

  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
  Record observed = *store->Get(r.OperationID);
  // With the clock moved on, a repeat that stamped the record again would show up as a different
  // UpdatedAt.
  clock_->Advance(1s);
  writes = renames_;
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
  EXPECT_EQ(store->Get(r.OperationID), observed);
  EXPECT_EQ(renames_, writes);
}

TEST_F(StoreTest, FailedObservationWriteRestoresEveryRecordOfTheRepository) {
  // Two records share one repository so that replaceLocked swaps both in memory before its single
  // write. When that write fails, both must be put back, not just the last.
  Record old = Attached("repo", "/w/old");
  old.State = "error";
  old.LastError = "attach failed";
  Record r = Attached("repo", "/w/repo");
  WriteRecords({old, r});
  auto store = Open();
  std::string before = ReadFile(path());
  fail_rename_ = true;
  EXPECT_THAT(store->ObserveRemoteDeletion("srv", "repo"), FailsContaining("rename"));
  EXPECT_EQ(store->Get(old.OperationID), old);
  EXPECT_EQ(store->Get(r.OperationID), r);
  EXPECT_FALSE(store->RemoteDeleted("srv", "repo"));
  EXPECT_EQ(ReadFile(path()), before);
  fail_rename_ = false;
  // The retry has to find both records still unobserved; a leftover flag would make the loop skip
  // that record and never write it.
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
  EXPECT_TRUE(store->Get(old.OperationID)->RemoteDeletionObserved);
  EXPECT_TRUE(store->Get(r.OperationID)->RemoteDeletionObserved);
}

TEST_F(StoreTest, CleanupInspectsFreezesCompletesAndReopensTheFolders) {
  Record r = Attached("repo", "/w/repo");
  Record inside = Attached("inner", "/w/repo/inner");
  // Detached is a terminal state, so CheckRemoteCleanupPaths passes over this record although
  // /w/repo/old lies inside /w/repo.
  Record detached_inside = Attached("old", "/w/repo/old");
  detached_inside.State = "detached";
  detached_inside.DetachOperationID = base::Uuid::NewRandom().String();
  WriteRecords({r, detached_inside});
  auto store = Open();
  // Refers to the local record, not to the store's copy, so it stays valid when store is replaced
  // below.
  const std::string& op = r.OperationID;
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
  Record observed = *store->Get(op);

  clock_->Advance(1s);
  // Only clean, changed and unknown are accepted. Validate runs on a copy before replaceLocked, so
  // the refused value never reaches the stored record.
  EXPECT_THAT(store->RecordPreservedCopyStatus(op, "dirty"), FailsWith("invalid preserved working-copy status"));
  ASSERT_THAT(store->RecordPreservedCopyStatus(op, "changed"), IsOk());
  ASSERT_THAT(store->RecordPreservedCopyStatus(op, "clean"), IsOk());
  EXPECT_EQ(store->Get(op)->PreservedCopyStatus, "clean");
  // Inspection and clean-up steps leave UpdatedAt alone: the clock moved on by a second, yet the
  // stamp is still that of the observation.
  EXPECT_EQ(store->Get(op)->UpdatedAt, observed.UpdatedAt);
  EXPECT_THAT(store->CheckRemoteCleanupPaths(op), IsOk());
  EXPECT_THAT(store->CompleteRemoteCleanup(op), FailsWith("remote metadata cleanup has not started"));

  // A live attachment inside the preserved folder (written past the store's
  // own refusal) keeps the clean-up from starting there.
  WriteRecords({*store->Get(op), inside, detached_inside});
  // The records were written straight to the file, so a new store has to be opened to load them.
  store = Open();
  EXPECT_THAT(store->CheckRemoteCleanupPaths(op),
              FailsWith("metadata cleanup path is owned by another live attachment"));
  WriteRecords({*store->Get(op), detached_inside});
  store = Open();
  EXPECT_THAT(store->CheckRemoteCleanupPaths(op), IsOk());

  ASSERT_THAT(store->BeginRemoteCleanup(op, "changed"), IsOk());
  // The second call succeeds without writing, so its "clean" is ignored and the status of the
  // first call, "changed", stays frozen.
  ASSERT_THAT(store->BeginRemoteCleanup(op, "clean"), IsOk());
  Record begun = *store->Get(op);
  EXPECT_TRUE(begun.RemoteCleanupStarted);
  EXPECT_EQ(begun.PreservedCopyStatus, "changed");
  EXPECT_THAT(store->RecordPreservedCopyStatus(op, "clean"), FailsWith("inspection is frozen before metadata cleanup"));
  // Recording a failure does not end the clean-up: the folder remains closed and completion can
  // still follow.
  ASSERT_THAT(store->RecordRemoteCleanupError(op, base::Error::New("permission denied: /w/repo/.svn")), IsOk());
  EXPECT_EQ(store->Get(op)->LastError, "permission denied: /w/repo/.svn");
  EXPECT_THAT(store->BeginAttach("srv", "next", "/w/repo/sub", false),
              FailsWith("local folder still has pending metadata cleanup"));

  ASSERT_THAT(store->CompleteRemoteCleanup(op), IsOk());
  Record done = *store->Get(op);
  EXPECT_TRUE(done.LocalCleanupCompleted);
  EXPECT_EQ(done.LastError, "");
  EXPECT_EQ(done.UpdatedAt, observed.UpdatedAt);
  int writes = renames_;
  ASSERT_THAT(store->CompleteRemoteCleanup(op), IsOk());
  EXPECT_EQ(renames_, writes);
  // A late failure is refused, so it cannot put an error back on a finished record.
  EXPECT_THAT(store->RecordRemoteCleanupError(op, base::Error::New("late")),
              FailsWith("remote metadata cleanup is not pending"));
  // The same attach was refused above. Completion alone reopens the folder, since
  // remoteCleanupOverlaps stops matching once LocalCleanupCompleted is set.
  EXPECT_THAT(store->BeginAttach("srv", "next", "/w/repo/sub", false), IsOk());
  EXPECT_EQ(Open()->Get(op), done);
}

TEST_F(StoreTest, CleanupStepsNeedAnObservedRecord) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  const std::string unknown = base::Uuid::NewRandom().String();
  // One ID exists but was never withdrawn and the other is absent. Both get the same answers,
  // because the lookups treat the two alike.
  for (const std::string& op : {r.OperationID, unknown}) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(NotFound(store->RecordPreservedCopyStatus(op, "clean")));
    EXPECT_TRUE(NotFound(store->CheckRemoteCleanupPaths(op)));
    EXPECT_TRUE(NotFound(store->BeginRemoteCleanup(op, "clean")));
    EXPECT_THAT(store->RecordRemoteCleanupError(op, base::Error::New("x")),
                FailsWith("remote metadata cleanup is not pending"));
    EXPECT_THAT(store->CompleteRemoteCleanup(op), FailsWith("remote metadata cleanup has not started"));
  }
  EXPECT_EQ(store->Get(r.OperationID), r);
}

TEST_F(StoreTest, DismissalNeedsEveryCopyOfTheRepositoryCleaned) {
  Record old = Attached("repo", "/w/old");
  old.State = "error";
  Record r = Attached("repo", "/w/repo");
  WriteRecords({old, r});
  auto store = Open();
  EXPECT_THAT(store->DismissRemoteDeletedCopy("srv", "repo"),
              FailsWith("local projection requires confirmed deletion and completed metadata cleanup"));
  EXPECT_TRUE(NotFound(store->DismissRemoteDeletedCopy("srv", "none")));
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
  // No status was recorded before: BeginRemoteCleanup stores the status it is given, which meets
  // the rule that a started clean-up has an inspection.
  for (const Record* rec : {&old, &r}) {
    ASSERT_THAT(store->BeginRemoteCleanup(rec->OperationID, "clean"), IsOk());
  }
  ASSERT_THAT(store->CompleteRemoteCleanup(r.OperationID), IsOk());
  EXPECT_THAT(store->DismissRemoteDeletedCopy("srv", "repo"),
              FailsWith("local projection requires confirmed deletion and completed metadata cleanup"));
  // Dismissal checks all copies before changing one, so the finished copy stays undismissed while
  // its sibling is pending.
  EXPECT_FALSE(store->Get(r.OperationID)->LocalProjectionDismissed);

  ASSERT_THAT(store->CompleteRemoteCleanup(old.OperationID), IsOk());
  clock_->Advance(1s);
  int writes = renames_;
  auto dismissed = store->DismissRemoteDeletedCopy("srv", "repo");
  ASSERT_THAT(dismissed, IsOk());
  // Both records go through one replaceLocked call, hence one rename for two changes.
  EXPECT_EQ(renames_, writes + 1);
  EXPECT_TRUE(dismissed->LocalProjectionDismissed);
  EXPECT_EQ(store->Get(dismissed->OperationID), *dismissed);
  for (const Record* rec : {&old, &r}) {
    Record got = *store->Get(rec->OperationID);
    EXPECT_TRUE(got.LocalProjectionDismissed);
    EXPECT_EQ(got.UpdatedAt, clock_->WallNow());
  }
  // A repeat finds both copies dismissed, writes nothing and still returns the first matching
  // record.
  ASSERT_THAT(store->DismissRemoteDeletedCopy("srv", "repo"), IsOk());
  EXPECT_EQ(renames_, writes + 1);
}

TEST_F(StoreTest, FailedCleanupWritesLeaveMemoryAndFileAsTheyWere) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  const std::string op = r.OperationID;
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "repo"), IsOk());
  struct Step {
    const char* name;
    std::function<base::Status()> run;
  };
  // The order matters: each step's successful second run prepares the next, as completion needs a
  // started clean-up and dismissal a completed one.
  const Step steps[] = {
      {"status", [&] { return store->RecordPreservedCopyStatus(op, "changed"); }},
      {"begin", [&] { return store->BeginRemoteCleanup(op, "changed"); }},
      {"error", [&] { return store->RecordRemoteCleanupError(op, base::Error::New("busy")); }},
      {"complete", [&] { return store->CompleteRemoteCleanup(op); }},
      {"dismiss",
       [&] {
         auto got = store->DismissRemoteDeletedCopy("srv", "repo");
         return got ? base::Status(base::Ok()) : base::Status(base::Fail(got.error()));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Record before = *store->Get(op);
    std::string bytes = ReadFile(path());
    fail_rename_ = true;
    EXPECT_THAT(step.run(), FailsContaining("rename"));
    EXPECT_EQ(store->Get(op), before);
    EXPECT_EQ(ReadFile(path()), bytes);
    fail_rename_ = false;
    ASSERT_THAT(step.run(), IsOk());
    // Several steps return success without writing when their work is already done. The inequality
    // shows that the retry really changed the record, so the failed attempt left no flag behind.
    EXPECT_NE(store->Get(op), before);
  }
}

}  // namespace
}  // namespace tavrel::localrepo
