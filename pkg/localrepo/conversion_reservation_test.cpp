// conversion_reservation_test.cpp: reserving an attached working copy for an
// in-place conversion, its execution fence, and its end, on a store in a
// temporary folder.
#include <functional>
#include <string>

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

// Builds conversion records bound to an attachment record and carries them through reserve, start,
// defer and finish on a store kept in a folder. The tests hand the record returned by one store
// call to the next one, because a copy that no longer matches the stored record is refused. A
// refused call is followed in several tests by a Get, which shows that the stored record did not
// move.
class ConversionReservationTest : public StoreTest {
 protected:
  // A waiting conversion made for the record.
  ConversionRecord For(const Record& r) const {
    ConversionRecord c;
    c.Schema = kConversionSchema;
    // A new ID per call makes two For(r) results two different conversions. A test that means the
    // same conversion twice has to keep the first result.
    c.ID = base::Uuid::NewRandom().String();
    c.AttachmentID = r.OperationID;
    c.ServerID = r.ServerID;
    c.RepoID = r.RepoID;
    c.RepoURL = r.RepoURL;
    c.SourcePath = r.LocalPath;
    // The backup path is derived, not chosen: "/w/Docs" gives "/w/.Docs-converting". Validation
    // refuses a record whose two paths do not pair up this way.
    c.BackupPath = conversionRecoveryPath(r.LocalPath);
    c.Phase = kConversionWaiting;
    c.CreatedAt = clock_->WallNow();
    // Equal times are valid; an update earlier than the creation is not.
    c.UpdatedAt = c.CreatedAt;
    return c;
  }

  // Takes the conversion by value, so the caller's waiting record stays usable for later calls. It
  // adds just the receipts that the end phase must carry. A canceled conversion gets none, because
  // an unprepared one may not hold a snapshot receipt.
  static ConversionRecord Ended(ConversionRecord c, std::string_view phase) {
    c.Phase = phase;
    if (phase == kConversionComplete || phase == kConversionRolledBack) {
      c.Prepared = true;
      c.SourceFileID = "src";
      c.PlanPath = "/state/plan.json";
      // A SHA-256 digest is 32 bytes, so its hex form needs 64 digits to pass validation.
      c.PlanSHA256 = std::string(64, '0');
    }
    // The point's file ID has to differ from SourceFileID, here "point" against "src".
    if (phase == kConversionComplete) {
      c.PointFileID = "point";
      c.ProviderID = "provider";
    }
    // A rollback must name the phase it left. Retained comes before the point exists, so this
    // record needs the snapshot fields but no PointFileID or ProviderID.
    if (phase == kConversionRolledBack) c.RollbackFrom = kConversionRetained;
    return c;
  }
};

TEST_F(ConversionReservationTest, ReserveExecuteDeferAndCompleteIntoAnExplorerPoint) {
  Record r = Attached("docs", "/w/Docs");
  WriteRecords({r});
  auto store = Open();
  ConversionRecord conv = For(r);
  // Moves the clock past conv.CreatedAt, so the UpdatedAt check below matches the time of the
  // reservation and not the time the conversion was made.
  clock_->Advance(1s);
  auto queued = store->QueueConversion(r, conv);
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(queued->ConversionID, conv.ID);
  // A reservation uses the relocation fields: the pending path is the conversion's BackupPath, and
  // both move flags are set.
  EXPECT_EQ(queued->PendingLocalPath, "/w/.Docs-converting");
  EXPECT_TRUE(queued->RelocationQueued);
  EXPECT_TRUE(queued->RelocationMoveExisting);
  // Reserving leaves the state alone. It is StartConversion that moves the copy to relocating,
  // which is the execution fence.
  EXPECT_EQ(queued->State, kStateAttached);
  EXPECT_EQ(queued->UpdatedAt, clock_->WallNow());

  // A repeat (say after a lost answer) is harmless and writes nothing.
  int writes = renames_;
  // The unchanged conversion ID makes this a repeat. The same call with a new ID on a reserved
  // copy is refused, as the next test shows.
  auto again = store->QueueConversion(*queued, conv);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *queued);
  EXPECT_EQ(renames_, writes);

  auto started = store->StartConversion(*queued);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->State, kStateRelocating);
  // Deferring leaves the fence but keeps the reservation: the state returns to attached while
  // ConversionID stays, so the copy can start again without being queued again.
  auto deferred = store->DeferConversion(*started, conv);
  ASSERT_THAT(deferred, IsOk());
  EXPECT_EQ(deferred->State, kStateAttached);
  EXPECT_EQ(deferred->ConversionID, conv.ID);
  started = store->StartConversion(*deferred);
  ASSERT_THAT(started, IsOk());

  // Completion needs the started record. It turns the copy into a sparse anchor at its old
  // LocalPath and clears the fields the reservation had set.
  auto done = store->FinishConversion(*started, Ended(conv, kConversionComplete));
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->Anchor);
  EXPECT_TRUE(done->Sparse);
  EXPECT_EQ(done->State, kStateAttached);
  EXPECT_EQ(done->ConversionID, "");
  EXPECT_EQ(done->PendingLocalPath, "");
  EXPECT_FALSE(done->RelocationQueued);
  EXPECT_FALSE(done->RelocationMoveExisting);
  EXPECT_EQ(done->LocalPath, "/w/Docs");
  // A second store opened on the same folder has to read the record from disk, so equality shows
  // that the result was written and not just held in memory.
  EXPECT_EQ(Open()->Get(r.OperationID), *done);
}

TEST_F(ConversionReservationTest, OnlyAnAvailableOrdinaryAttachedCopyCanBeReserved) {
  struct Case {
    const char* name;
    std::function<void(Record&)> edit;
  };
  // Each case spoils one condition of a copy that could otherwise be reserved. "relocating" and
  // "queued move" carry a pending path as well, as a record in that condition would.
  const Case cases[] = {
      {"sparse", [](Record& r) { r.Sparse = true; }},
      {"Explorer point", [](Record& r) { r.Anchor = true; }},
      {"upload shelf", [](Record& r) { r.Purpose = std::string(kPurposeUploadShelf), r.Access = "r"; }},
      {"queued move",
       [](Record& r) { r.RelocationQueued = true, r.RelocationMoveExisting = true, r.PendingLocalPath = "/n/x"; }},
      {"last error", [](Record& r) { r.LastError = "update failed"; }},
      {"relocating", [](Record& r) { r.State = "relocating", r.PendingLocalPath = "/n/x"; }},
      {"attaching", [](Record& r) { r.State = "attaching"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = Attached("docs", "/w/Docs");
    c.edit(r);
    WriteRecords({r});
    auto store = Open();
    // For(r) runs after the edit, so the conversion matches the edited record and the refusal
    // comes from the condition of the copy, not from the binding.
    EXPECT_THAT(store->QueueConversion(r, For(r)),
                FailsWith("conversion requires an available ordinary attached working copy"));
    EXPECT_EQ(store->Get(r.OperationID), r);
  }

  // A second conversion of a reserved copy.
  Record r = Attached("docs", "/w/Docs");
  WriteRecords({r});
  auto store = Open();
  auto queued = store->QueueConversion(r, For(r));
  ASSERT_THAT(queued, IsOk());
  // The record passed is current, but For draws a new ID, so this is a second conversion and not a
  // repeat of the first.
  EXPECT_THAT(store->QueueConversion(*queued, For(*queued)),
              FailsWith("conversion requires an available ordinary attached working copy"));

  // A release without Explorer points is being installed.
  Record plain = Attached("plain", "/w/Plain");
  WriteRecords({plain});
  store = Open();
  // The plain copy meets the other conditions. Retiring anchors alone makes the store refuse it,
  // with the same message as an unsuitable copy.
  ASSERT_THAT(store->RetireAnchors(), IsOk());
  EXPECT_THAT(store->QueueConversion(plain, For(plain)),
              FailsWith("conversion requires an available ordinary attached working copy"));
}

TEST_F(ConversionReservationTest, TheConversionMustBeThisAttachmentsAndTheCopyUnchanged) {
  Record r = Attached("docs", "/w/Docs");
  WriteRecords({r});
  auto store = Open();
  Record stale = r;
  // One second of difference in UpdatedAt is enough: the caller's record is compared with the
  // stored one, although its operation ID is known.
  stale.UpdatedAt -= 1s;
  EXPECT_THAT(store->QueueConversion(stale, For(r)), FailsWith("conversion attachment changed before reservation"));
  Record unknown = r;
  // An unknown operation gives the same answer as a stale copy, not a "does not exist" error.
  unknown.OperationID = base::Uuid::NewRandom().String();
  EXPECT_THAT(store->QueueConversion(unknown, For(unknown)),
              FailsWith("conversion attachment changed before reservation"));

  ConversionRecord invalid = For(r);
  // The record's own rules are reported ahead of the binding. This URL scheme is invalid in
  // itself, whereas "other URL" below stays well formed and fails on the binding.
  invalid.RepoURL = "file:///docs";
  EXPECT_THAT(store->QueueConversion(r, invalid), FailsWith("invalid conversion attachment binding"));

  struct Case {
    const char* name;
    std::function<void(ConversionRecord&)> edit;
  };
  // The edited conversions remain valid records, so they get past validation and reach the
  // comparison with the attachment. That is why "folder in other case" changes both paths
  // together. It also shows that SourcePath is compared with exact case, unlike the overlap rule
  // for folders.
  const Case cases[] = {
      {"other attachment", [](ConversionRecord& c) { c.AttachmentID = base::Uuid::NewRandom().String(); }},
      {"other server", [](ConversionRecord& c) { c.ServerID = "srv2"; }},
      {"other repository", [](ConversionRecord& c) { c.RepoID = "docs2"; }},
      {"other URL", [](ConversionRecord& c) { c.RepoURL += "2"; }},
      {"folder in other case",
       [](ConversionRecord& c) { c.SourcePath = "/w/docs", c.BackupPath = "/w/.docs-converting"; }},
      {"prepared",
       [](ConversionRecord& c) {
         // Retaining requires a full snapshot receipt. With one of these fields left out,
         // validation would fail first and the phase check would go untested.
         c.Phase = kConversionRetaining, c.Prepared = true, c.SourceFileID = "s", c.PlanPath = "/p",
         c.PlanSHA256 = std::string(64, 'b');
       }},
      {"canceled", [](ConversionRecord& c) { c.Phase = kConversionCanceled; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionRecord conv = For(r);
    c.edit(conv);
    EXPECT_THAT(store->QueueConversion(r, conv), FailsWith("conversion intent is not bound to this attachment"));
  }
  EXPECT_EQ(store->Get(r.OperationID), r);
}

TEST_F(ConversionReservationTest, TheRecoveryPathMustBeFreeOfOtherRepositories) {
  struct Case {
    const char* name;
    std::function<Record()> other;
    const char* want;  // nullptr: the reservation succeeds
  };
  // Reserving "/w/Docs" claims "/w/.Docs-converting". Another live record conflicts when its
  // folder equals, contains or lies inside that path, ignoring case. The comparison goes by whole
  // path components, so "/w/.Docs-converting2" is free despite the shared prefix.
  const Case cases[] = {
      {"live copy in other case", [&] { return Attached("two", "/w/.docs-converting"); },
       "conversion recovery path overlaps another repository"},
      {"live copy inside", [&] { return Attached("two", "/w/.Docs-converting/sub"); },
       "conversion recovery path overlaps another repository"},
      {"live copy around", [&] { return Attached("two", "/w"); },
       "conversion recovery path overlaps another repository"},
      {"move target",
       [&] {
         Record o = Attached("two", "/x/two");
         // The record's own folder is far away, but a move also claims its target, which here
         // differs from the recovery path in case alone.
         o.State = "relocating", o.PendingLocalPath = "/W/.DOCS-converting";
         return o;
       },
       "conversion recovery path overlaps another repository"},
      {"withdrawn copy waiting for its clean-up", [&] { return Withdrawn("two", "/w/.Docs-converting"); },
       "conversion recovery path has pending metadata cleanup"},
      {"detached copy",
       [&] {
         Record o = Attached("two", "/w/.docs-converting");
         // An ended attachment no longer holds its folder, so the same path is free. The withdrawn
         // copy above still blocks it until its metadata is cleaned up.
         o.State = "detached", o.DetachOperationID = base::Uuid::NewRandom().String();
         return o;
       },
       nullptr},
      {"abandoned copy",
       [&] {
         Record o = Attached("two", "/w/.Docs-converting");
         o.State = "abandoned";
         return o;
       },
       nullptr},
      {"sibling", [&] { return Attached("two", "/w/.Docs-converting2"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = Attached("docs", "/w/Docs");
    WriteRecords({r, c.other()});
    auto store = Open();
    auto got = store->QueueConversion(r, For(r));
    if (c.want == nullptr) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, FailsWith(c.want));
      EXPECT_EQ(store->Get(r.OperationID), r);
    }
  }
}

TEST_F(ConversionReservationTest, FinishingChecksTheFenceAndRollsBackToAnOrdinaryCopy) {
  Record r = Attached("docs", "/w/Docs");
  WriteRecords({r});
  auto store = Open();
  ConversionRecord conv = For(r);
  Record queued = store->QueueConversion(r, conv).value();

  // A conversion that never started cannot be complete: queued is still attached, not relocating.
  EXPECT_THAT(store->FinishConversion(queued, Ended(conv, kConversionComplete)),
              FailsWith("conversion did not enter its execution fence"));
  // The ID matches here, but waiting is not an end phase.
  EXPECT_THAT(store->FinishConversion(queued, conv),
              FailsWith("conversion completion does not match its lifecycle fence"));
  // The phase is an acceptable end, but For(r) has drawn another ID, so it belongs to no
  // reservation on this copy.
  ConversionRecord other = Ended(For(r), kConversionCanceled);
  EXPECT_THAT(store->FinishConversion(queued, other),
              FailsWith("conversion completion does not match its lifecycle fence"));
  ConversionRecord broken = Ended(conv, kConversionComplete);
  broken.ProviderID.clear();
  EXPECT_THAT(store->FinishConversion(queued, broken), FailsWith("conversion is missing its distinct point receipt"));
  EXPECT_EQ(store->Get(r.OperationID), queued);

  // Canceling is allowed straight from the reservation, without entering the fence.
  auto canceled = store->FinishConversion(queued, Ended(conv, kConversionCanceled));
  ASSERT_THAT(canceled, IsOk());
  // Apart from UpdatedAt the record must equal the one before the reservation, so a field left
  // over from queueing would show up here.
  Record want = r;
  want.UpdatedAt = canceled->UpdatedAt;
  EXPECT_EQ(*canceled, want);

  // Rolled back after it entered the fence.
  conv = For(*canceled);
  queued = store->QueueConversion(*canceled, conv).value();
  Record started = store->StartConversion(queued).value();
  auto rolled = store->FinishConversion(started, Ended(conv, kConversionRolledBack));
  ASSERT_THAT(rolled, IsOk());
  EXPECT_EQ(rolled->State, kStateAttached);
  EXPECT_FALSE(rolled->Anchor);
  EXPECT_EQ(rolled->ConversionID, "");
}

TEST_F(ConversionReservationTest, StaleCopiesAndProgressedConversionsAreRefused) {
  Record r = Attached("docs", "/w/Docs");
  WriteRecords({r});
  auto store = Open();
  ConversionRecord conv = For(r);
  Record queued = store->QueueConversion(r, conv).value();
  // r was read before the reservation, so it carries no ConversionID and cannot open the fence.
  EXPECT_THAT(store->StartConversion(r), FailsWith("conversion reservation changed before execution"));

  // The failure note changes updated_at: the copy read before it is stale.
  clock_->Advance(1s);
  // The error is matched by operation ID and conversion ID, not by a record copy, so the caller
  // needs no current record to report a failure.
  auto noted = store->RecordConversionError(r.OperationID, conv.ID, base::Error::New("folder in use"));
  ASSERT_THAT(noted, IsOk());
  EXPECT_EQ(noted->LastError, "folder in use");
  EXPECT_EQ(noted->State, kStateAttached);
  EXPECT_THAT(store->StartConversion(queued), FailsWith("conversion reservation changed before execution"));
  EXPECT_THAT(store->RecordConversionError(r.OperationID, For(r).ID, base::Error::New("x")),
              FailsWith("conversion error has no matching reservation"));
  // Passing no error clears the note and keeps the reservation.
  auto cleared = store->RecordConversionError(r.OperationID, conv.ID, std::nullopt);
  ASSERT_THAT(cleared, IsOk());
  EXPECT_EQ(cleared->LastError, "");

  Record started = store->StartConversion(*cleared).value();
  // The fence can be entered once per reservation: this record is current but already relocating.
  EXPECT_THAT(store->StartConversion(started), FailsWith("conversion reservation changed before execution"));
  ConversionRecord prepared = conv;
  // Once the snapshot is prepared the conversion can no longer be deferred, even though its ID
  // matches and the copy is inside the fence.
  prepared.Phase = kConversionRetaining;
  prepared.Prepared = true;
  prepared.SourceFileID = "src";
  prepared.PlanPath = "/state/plan.json";
  prepared.PlanSHA256 = std::string(64, 'c');
  EXPECT_THAT(store->DeferConversion(started, prepared),
              FailsWith("conversion has progressed beyond safe writer deferral"));
  // The opposite mismatch: the conversion is still waiting, but this copy dates from before the
  // start and is not inside the fence.
  EXPECT_THAT(store->DeferConversion(*cleared, conv),
              FailsWith("conversion has progressed beyond safe writer deferral"));
  EXPECT_EQ(store->Get(r.OperationID), started);

  // An unknown operation is told apart from a known one whose conversion ID does not match.
  EXPECT_THAT(store->RecordConversionError(base::Uuid::NewRandom().String(), conv.ID, std::nullopt),
              FailsWith("file does not exist"));
}

TEST_F(ConversionReservationTest, AFailedWriteLeavesTheCopyUnreservedInMemoryAndOnDisk) {
  Record r = Attached("docs", "/w/Docs");
  WriteRecords({r});
  auto store = Open();
  std::string before = ReadFile(path());
  // Makes the store's rename fail, the step on which the write depends.
  fail_rename_ = true;
  EXPECT_THAT(store->QueueConversion(r, For(r)), FailsContaining("rename"));
  // Memory, file content and leftover files are checked separately, since a failed write could
  // leave a trace in one of them alone.
  EXPECT_EQ(store->Get(r.OperationID), r);
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  fail_rename_ = false;
  // The original r is accepted again, which it would not be had the failed attempt changed
  // UpdatedAt or left a reservation.
  EXPECT_THAT(store->QueueConversion(r, For(r)), IsOk());
}

}  // namespace
}  // namespace tavrel::localrepo
