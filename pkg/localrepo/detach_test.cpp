// detach_test.cpp: detaches, deletions with their durable steps, and the
// recovery offer, on a store in a temporary folder.
#include <string>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/time.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::localrepo {
namespace {

using testsupport::StoreTest;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Follows one record from attached through detaching to detached, repeating the begin and complete
// calls to show that both can be retried.
TEST_F(StoreTest, DetachBeginsOnceAndCompletes) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  // Nothing has begun yet, so even a valid cause is refused: an error belongs to a running detach
  // only.
  EXPECT_THAT(store->RecordDetachError(r.OperationID, base::Error::New("x")),
              FailsWith("repository detach is not in progress"));
  auto begun = store->BeginDetach("srv", "repo", false);
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->State, kStateDetaching);
  EXPECT_FALSE(begun->DetachOperationID.empty());
  // The second begin returns the running detach. The unchanged DetachOperationID shows that a
  // retrying caller keeps the same identifier.
  auto again = store->BeginDetach("srv", "repo", false);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->DetachOperationID, begun->DetachOperationID);
  // A running detach cannot be turned into a server deletion; BeginDelete wants the record still
  // attached.
  EXPECT_THAT(store->BeginDelete("srv", "repo", ""), FailsWith("only an attached repository can be detached"));

  // The recycle-bin mark can still be added to the running detach.
  auto marked = store->BeginDetachDeletingLocal("srv", "repo");
  ASSERT_THAT(marked, IsOk());
  EXPECT_TRUE(marked->DeleteLocal);
  EXPECT_EQ(marked->DetachOperationID, begun->DetachOperationID);

  // The detach is running here, so the refusal comes from the missing cause alone and not from the
  // state, as it did above.
  EXPECT_THAT(store->RecordDetachError(r.OperationID, std::nullopt), FailsWith("repository detach error is required"));
  auto errored = store->RecordDetachError(r.OperationID, base::Error::New("folder in use"));
  ASSERT_THAT(errored, IsOk());
  // A recorded error does not end the detach. The state stays put, and CompleteDetach may follow
  // with no retry call between.
  EXPECT_EQ(errored->State, kStateDetaching);
  EXPECT_EQ(errored->LastError, "folder in use");
  auto done = store->CompleteDetach(r.OperationID);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, kStateDetached);
  EXPECT_EQ(done->LastError, "");
  EXPECT_THAT(store->CompleteDetach(r.OperationID), IsOk());
  // A second store reads the file afresh. Record equality compares every field, timestamps
  // included, so memory and disk must agree completely.
  EXPECT_EQ(Open()->List(), store->List());
}

TEST_F(StoreTest, FailedDetachWritesLeaveTheStoredRecords) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  auto begun = store->BeginDetach("srv", "repo", false);
  ASSERT_THAT(begun, IsOk());
  // Until the flag is cleared, the write behind each change fails with an input/output error, so a
  // change already made in memory has to be undone.
  fail_rename_ = true;
  // The detach stays begun, without the recycle-bin mark.
  EXPECT_THAT(store->BeginDetachDeletingLocal("srv", "repo"), FailsContaining("Input/output error"));
  // Comparing the whole record catches a surviving DeleteLocal mark as well as a changed
  // UpdatedAt.
  EXPECT_EQ(store->Get(r.OperationID), *begun);
  EXPECT_THAT(store->BeginDelete("srv", "remote-only", "Remote"), FailsContaining("Input/output error"));
  // BeginDelete would have added a second record; after the failed write it must be gone, not left
  // half begun.
  EXPECT_EQ(store->List().size(), 1u);
  EXPECT_TRUE(Leftovers().empty());
  fail_rename_ = false;
  EXPECT_EQ(Open()->List(), store->List());
}

TEST_F(StoreTest, DetachWaitsForConversionsAndTransfers) {
  // This record is otherwise attached, so the state check alone would let it through; the
  // conversion reservation is what blocks the detach.
  Record converting = Attached("conv", "/w/conv");
  converting.ConversionID = "33333333-3333-4333-8333-333333333333";
  converting.RelocationQueued = converting.RelocationMoveExisting = true;
  converting.PendingLocalPath = "/w/.conv-converting";
  Record moving = Attached("move", "/w/move");
  moving.State = "relocating";
  moving.RelocationMoveExisting = true;
  moving.PendingLocalPath = "/n/move";
  // The journal path is what sets this move apart from the plain relocation below and earns it a
  // message of its own.
  moving.RelocationCopyJournal = "/s/moves/1.json";
  Record bound = Attached("bound", "/w/bound");
  bound.State = "relocating";
  bound.PendingLocalPath = "/n/bound";
  WriteRecords({converting, moving, bound});
  auto store = Open();
  EXPECT_THAT(store->BeginDetach("srv", "conv", false),
              FailsWith("finish or roll back the working-copy conversion before detach"));
  EXPECT_THAT(store->BeginDetach("srv", "move", true),
              FailsWith("cross-volume transfer or cleanup must finish before detach"));
  // With neither conversion nor journal, the relocating state falls through to the general
  // refusal.
  EXPECT_THAT(store->BeginDetach("srv", "bound", false), FailsWith("only an attached repository can be detached"));
  EXPECT_THAT(store->BeginDetach("srv", "none", false), FailsWith("file does not exist"));
}

// Walks a deletion through server deletion, recovery kit, local clean-up and completion, trying
// steps too early or with conflicting values on the way.
TEST_F(StoreTest, DeletionRecordsEachDurableStepInOrder) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  auto begun = store->BeginDetach("srv", "repo", true);
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->State, kStateDeleting);
  EXPECT_TRUE(begun->DeleteRepository);
  const std::string op = r.OperationID;

  // Neither later step may be recorded before the server's deletion, whichever is tried first.
  EXPECT_THAT(store->MarkRecoveryPrepared(op, "/k/kit"), FailsWith("server repository deletion is not complete"));
  EXPECT_THAT(store->MarkLocalCleanupCompleted(op), FailsWith("server repository deletion is not complete"));
  EXPECT_THAT(store->MarkServerDeleted(op, "next week"),
              FailsWith("repository deletion retention deadline is invalid"));
  // The deadline is trimmed and stored in UTC: 01:00:00.500 at +01:00 becomes 00:00:00.5Z, without
  // the trailing zeros.
  auto receipt = store->MarkServerDeleted(op, " 2030-01-01T01:00:00.500+01:00 ");
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->RetainUntil, "2030-01-01T00:00:00.5Z");
  int writes = renames_;
  // 23:00:00.5 at -01:00 on 31 December is the same instant as the stored 00:00:00.5Z on 1
  // January. The repeat is recognised as the same receipt, and the unchanged rename count shows
  // that no write took place.
  EXPECT_THAT(store->MarkServerDeleted(op, "2029-12-31T23:00:00.5-01:00"), IsOk());
  EXPECT_EQ(renames_, writes);
  EXPECT_THAT(store->MarkServerDeleted(op, "2030-01-02T00:00:00Z"),
              FailsWith("repository deletion retention conflicts with prior receipt"));

  EXPECT_THAT(store->MarkRecoveryPrepared(op, "kit"), FailsWith("repository recovery kit path must be absolute"));
  // The path is normalised before it is stored, so the doubled slash collapses.
  auto prepared = store->MarkRecoveryPrepared(op, "/k//kit");
  ASSERT_THAT(prepared, IsOk());
  EXPECT_EQ(prepared->RecoveryKitPath, "/k/kit");
  EXPECT_THAT(store->MarkRecoveryPrepared(op, "/k/other"),
              FailsWith("repository recovery capability conflicts with prior receipt"));

  // The server deletion and the kit are recorded but the local clean-up is not, so completion is
  // refused and the record stays in deleting.
  EXPECT_THAT(store->CompleteDetach(op), FailsWith("completed repository deletion is missing a durable boundary"));
  EXPECT_EQ(store->Get(op)->State, kStateDeleting);
  ASSERT_THAT(store->MarkLocalCleanupCompleted(op), IsOk());
  auto done = store->CompleteDetach(op);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, kStateDeleted);
  EXPECT_EQ(Open()->List(), store->List());
}

// With no earlier record, BeginDelete makes one directly in deleting with an empty LocalPath.
// Reopening shows that the check on load accepts such a record.
TEST_F(StoreTest, DeletionOfARepositoryWithoutLocalCopyHasNoFolder) {
  auto store = Open();
  auto r = store->BeginDelete("srv", "remote-only", " Remote ");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->State, kStateDeleting);
  EXPECT_EQ(r->LocalPath, "");
  EXPECT_EQ(r->DisplayName, "Remote");
  EXPECT_FALSE(r->DetachOperationID.empty());
  auto reopened = Open()->Get(r->OperationID);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, *r);
}

TEST_F(StoreTest, RecoveryCanBeDismissedOnlyWhileTheArchiveIsKept) {
  auto store = Open();
  auto r = store->BeginDelete("srv", "repo", "Repo");
  ASSERT_THAT(r, IsOk());
  const std::string op = r->OperationID;
  const std::string detach = r->DetachOperationID;
  // The deadline is one hour ahead on the fixture's clock, so expiry depends on the Advance calls
  // below and not on real time.
  std::string deadline = base::FormatRFC3339Nano(clock_->WallNow() + std::chrono::hours(1));
  ASSERT_THAT(store->MarkServerDeleted(op, deadline), IsOk());
  // An empty kit path is accepted and completes the recovery step, but leaves no archive whose
  // offer could be dismissed.
  ASSERT_THAT(store->MarkRecoveryPrepared(op, ""), IsOk());
  EXPECT_THAT(store->DismissRecovery("srv", "repo", detach), FailsWith("repository recovery archive is not available"));
  // The detach identifier is part of the lookup: a wrong one gives the not-found error, not the
  // archive message.
  EXPECT_THAT(store->DismissRecovery("srv", "repo", "55555555-5555-4555-8555-555555555555"),
              FailsWith("file does not exist"));

  auto with_kit = store->BeginDelete("srv", "kit", "Kit");
  ASSERT_THAT(with_kit, IsOk());
  ASSERT_THAT(store->MarkServerDeleted(with_kit->OperationID, deadline), IsOk());
  ASSERT_THAT(store->MarkRecoveryPrepared(with_kit->OperationID, "/k/kit"), IsOk());
  clock_->Advance(std::chrono::minutes(30));
  auto dismissed = store->DismissRecovery("srv", "kit", with_kit->DetachOperationID);
  ASSERT_THAT(dismissed, IsOk());
  EXPECT_TRUE(dismissed->RecoveryDismissed);
  // Dismissing again succeeds, so a caller may safely repeat the request.
  EXPECT_THAT(store->DismissRecovery("srv", "kit", with_kit->DetachOperationID), IsOk());

  // The clock already stands 30 minutes in and the deadline text is reused, so this record has
  // only 30 minutes left.
  auto late = store->BeginDelete("srv", "late", "Late");
  ASSERT_THAT(late, IsOk());
  ASSERT_THAT(store->MarkServerDeleted(late->OperationID, deadline), IsOk());
  ASSERT_THAT(store->MarkRecoveryPrepared(late->OperationID, "/k/late"), IsOk());
  clock_->Advance(std::chrono::minutes(30));  // exactly at the deadline
  // The deadline itself already counts as expired; dismissal needs a time strictly before it.
  EXPECT_THAT(store->DismissRecovery("srv", "late", late->DetachOperationID),
              FailsWith("repository recovery archive has expired"));
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_THAT(store->DismissRecovery("srv", "late", late->DetachOperationID),
              FailsWith("repository recovery archive has expired"));
}

}  // namespace
}  // namespace tavrel::localrepo
