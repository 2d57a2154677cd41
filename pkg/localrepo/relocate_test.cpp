// relocate_test.cpp: relocations (moves, locates, queued moves) and
// reconciles on a store in a temporary folder.
#include <string>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::localrepo {
namespace {

using testsupport::StoreTest;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Checks the relocation and reconcile rules from outside, through calls on a store opened over
// prepared records. Each test writes its records first and then opens the store, so it can begin
// in states that would take many calls to reach. Refusals are matched by their text, which also
// pins the order of the checks where several would apply. Unchanged records and an unchanged count
// in renames_ show that a refused or repeated call left no trace.
TEST_F(StoreTest, QueuedMoveIsIdempotentAndGuardsItsConsent) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  auto queued = store->QueueRelocation("srv", "repo", "/x/dest/");
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(queued->State, kStateAttached);
  EXPECT_TRUE(queued->RelocationQueued);
  EXPECT_TRUE(queued->RelocationMoveExisting);
  EXPECT_EQ(queued->PendingLocalPath, "/x/dest");
  // The count of renames stands for writes of the store's file; if it is the same after the
  // repeat, nothing was saved again.
  int writes = renames_;
  auto again = store->QueueRelocation("srv", "repo", "/x/dest");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *queued);
  EXPECT_EQ(renames_, writes);
  // Target and mode match the queued move and only the consent differs, so this gets its own
  // message instead of the existing record.
  EXPECT_THAT(store->QueueRecoveryRelocation("srv", "repo", "/x/dest"),
              FailsWith("queued relocation recovery consent differs"));
  EXPECT_THAT(store->QueueRelocation("srv", "repo", "/x/other"),
              FailsWith("repository already has a queued relocation"));
  // The queued record is still attached and passes the state test, so the separate queue test has
  // to stop the reconcile.
  EXPECT_THAT(store->BeginReconcile("srv", "repo", false, std::nullopt),
              FailsWith("repository has a queued relocation"));

  // The provisioner gives up on the queued move: back to the old folder.
  auto failed = store->FailRelocation(queued->OperationID, base::Error::New("target busy"));
  // Failing works although the move was not started, because a queued, attached record counts as
  // active.
  ASSERT_THAT(failed, IsOk());
  EXPECT_FALSE(failed->RelocationQueued);
  EXPECT_EQ(failed->PendingLocalPath, "");
  EXPECT_EQ(failed->LocalPath, "/w/repo");
  // A plain error holds no locate fault, which leaves the general key.
  EXPECT_EQ(failed->LastErrorKey, "repo.locate_failed");
}

// Runs bad targets through both entry points and then shows the one overlap that is allowed.
TEST_F(StoreTest, RelocationTargetsMustBeAbsoluteAndDisjoint) {
  Record r = Attached("repo", "/w/repo");
  Record other = Attached("two", "/w/two");
  // Gives the second repository two roots to defend, its present folder and the one it is moving
  // to.
  other.State = "relocating";
  other.PendingLocalPath = "/z/two-next";
  WriteRecords({r, other});
  auto store = Open();
  struct Row {
    const char* target;
    bool adopt;
    const char* cause;
  };
  // The first two rows fail on form. The next three overlap the copy's own root from inside, from
  // above and by letter case alone, the last even when adopting. The final two fall inside the
  // other repository's present and pending roots.
  const Row rows[] = {
      {"relative/dir", false, "relocation target must be an absolute disjoint non-root path"},
      {"/", false, "relocation target must be an absolute disjoint non-root path"},
      {"/w/repo/sub", false, "relocation target must be an absolute disjoint non-root path"},
      {"/w", false, "relocation target must be an absolute disjoint non-root path"},
      {"/w/Repo", true, "relocation target must be an absolute disjoint non-root path"},
      {"/w/two/in", false, "relocation target overlaps another Tavrel repository root"},
      {"/z/two-next/in", true, "relocation target overlaps another Tavrel repository root"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto got = row.adopt ? store->BeginLocate("srv", "repo", row.target)
                         : store->BeginRelocation("srv", "repo", row.target, false);
    ASSERT_THAT(got, FailsContaining(row.cause));
    // The fault is looked up in the returned error, so callers can rely on key and code rather
    // than on the text.
    const errcat::Fault* fault = errcat::Find(got.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->Spec.Key, "repo.locate_overlaps");
    EXPECT_EQ(fault->Spec.Code, "REPO-2010");
  }
  // Whole-record equality shows that none of the refused rows changed a field.
  EXPECT_EQ(store->Get(r.OperationID), r);

  // Locating the copy in its own folder (same text after cleaning) adopts it.
  auto located = store->BeginLocate("srv", "repo", "/w/repo/");
  ASSERT_THAT(located, IsOk());
  EXPECT_EQ(located->State, kStateRelocating);
  EXPECT_TRUE(located->RelocationAdoptExisting);
  // The adoption is now running with another target and mode, so this is no repeat and falls
  // through to the state test.
  EXPECT_THAT(store->BeginRelocation("srv", "repo", "/q", true),
              FailsWith("only an attached repository can be relocated"));
}

// Walks one record through a refused completion, a failure, a second try and a success.
TEST_F(StoreTest, RelocationCompletesIntoItsTargetAndFailsWithTheCausesKey) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  EXPECT_THAT(store->CompleteRelocation(r.OperationID), FailsWith("repository relocation is not in progress"));
  ASSERT_THAT(store->BeginRelocation("srv", "repo", "/n/repo", false), IsOk());
  // A blank message is no cause, so the relocation stays active for the next call.
  EXPECT_THAT(store->FailRelocation(r.OperationID, base::Error::New(" ")),
              FailsWith("active relocation and failure are required"));
  // The fault sits below a wrapper, so its key is found by searching the causes.
  base::Error overlaps =
      base::Wrap(errcat::New("repo.locate_overlaps", {}, base::Error::New("in the way")).Err(), "locate");
  auto failed = store->FailRelocation(r.OperationID, overlaps);
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->LastErrorKey, "repo.locate_overlaps");
  EXPECT_EQ(failed->LocalPath, "/w/repo");

  // The same target is accepted again because the failure cleared the pending fields and set the
  // state back to attached.
  ASSERT_THAT(store->BeginRelocation("srv", "repo", "/n/repo", false), IsOk());
  auto done = store->CompleteRelocation(r.OperationID);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, kStateAttached);
  EXPECT_EQ(done->LocalPath, "/n/repo");
  EXPECT_EQ(done->PendingLocalPath, "");
  EXPECT_EQ(done->LastError, "");
}

// Sets up one record for each kind of obstacle; the messages show which check answers first.
TEST_F(StoreTest, PendingTransfersAndConversionsBlockRelocation) {
  Record journal = Attached("repo", "/w/repo");
  journal.State = "relocating";
  journal.RelocationMoveExisting = true;
  journal.PendingLocalPath = "/n/repo";
  journal.RelocationCopyJournal = "/s/moves/1.json";
  Record converting = Attached("conv", "/w/conv");
  converting.ConversionID = "33333333-3333-4333-8333-333333333333";
  // The record also looks like a queued move, yet the conversion is reported, since that test
  // comes earlier.
  converting.RelocationQueued = converting.RelocationMoveExisting = true;
  converting.PendingLocalPath = "/w/.conv-converting";
  Record reconciling = Attached("rec", "/w/rec");
  reconciling.State = "reconciling";
  reconciling.ReconcileOperationID = "44444444-4444-4444-8444-444444444444";
  Record withdrawn = Withdrawn("gone", "/w/gone");
  WriteRecords({journal, converting, reconciling, withdrawn});
  auto store = Open();
  EXPECT_THAT(store->BeginRelocation("srv", "repo", "/q/a", false),
              FailsWith("working copy has a pending cross-volume transfer or cleanup"));
  EXPECT_THAT(store->FailRelocation(journal.OperationID, base::Error::New("x")),
              FailsWith("cross-volume receipt must be reconciled, not rolled back by path guessing"));
  // The refused failure must leave the move running, with its journal still to be settled.
  EXPECT_EQ(store->Get(journal.OperationID)->State, kStateRelocating);
  EXPECT_THAT(store->BeginRelocation("srv", "conv", "/q/b", false), FailsWith("working copy has a pending conversion"));
  EXPECT_THAT(store->BeginRelocation("srv", "rec", "/q/c", false),
              FailsWith("only an attached repository can be relocated"));
  // The same reconciling repository as above gets another answer: targets pending cleanup are
  // tested before the state.
  EXPECT_THAT(store->BeginRelocation("srv", "rec", "/w/gone/x", false),
              FailsWith("relocation target has pending metadata cleanup"));
  EXPECT_THAT(store->BeginRelocation("srv", "none", "/q/d", false), FailsWith("file does not exist"));
}

// Covers a reconcile's whole life, including repeats and both ways to end it.
TEST_F(StoreTest, ReconcileBeginsOnceAndReturnsToAttached) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  // Zero is refused when the record is stored, and the next line shows that the state did not
  // move.
  EXPECT_THAT(store->BeginReconcile("srv", "repo", true, 0),
              FailsWith("load dump keep_last_revisions must be at least 1"));
  EXPECT_EQ(store->Get(r.OperationID)->State, kStateAttached);
  // Nothing is running, but completing an attached record succeeds without change.
  EXPECT_THAT(store->CompleteReconcile(r.OperationID), IsOk());
  auto begun = store->BeginReconcile("srv", "repo", true, 3);
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->State, kStateReconciling);
  EXPECT_FALSE(begun->ReconcileOperationID.empty());
  // Other options are passed on purpose: the running reconcile comes back with its first ones,
  // true and 3.
  auto again = store->BeginReconcile("srv", "repo", false, std::nullopt);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *begun);
  EXPECT_THAT(store->FailReconcile(r.OperationID, std::nullopt),
              FailsWith("active reconcile and failure are required"));
  auto failed = store->FailReconcile(r.OperationID, base::Error::New("dump mismatch"));
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->State, kStateAttached);
  EXPECT_EQ(failed->LastError, "dump mismatch");
  // The revision limit of 3 must not leak into the next reconcile, which is begun without one.
  EXPECT_FALSE(failed->LoadDumpKeepLastRevisions);
  ASSERT_THAT(store->BeginReconcile("srv", "repo", false, std::nullopt), IsOk());
  auto done = store->CompleteReconcile(r.OperationID);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, kStateAttached);
  EXPECT_EQ(done->ReconcileOperationID, "");
  EXPECT_EQ(done->LastError, "");
  // Takes the record out of the attached state, so the lenient path for a repeated completion no
  // longer applies.
  ASSERT_THAT(store->BeginDetach("srv", "repo", false), IsOk());
  EXPECT_THAT(store->CompleteReconcile(r.OperationID), FailsWith("repository reconcile is not in progress"));
}

}  // namespace
}  // namespace tavrel::localrepo
