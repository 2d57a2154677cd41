// relocation_records_test.cpp: the steps of a running relocation: queued
// start and deferral, the journal of a move across file systems, and the
// binding of a stopped publication, on a store in a temporary folder.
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

// Exercises the recorded steps of a running move: start and deferral from the queue, the journal
// of a cross-volume copy, and the binding of a stopped publication. Several steps take the record
// the caller last read, so the tests pass on what one call returned, or an edited copy of it, to
// probe what counts as a change. Reopening the store shows what survives on disk, and renames_ and
// fail_rename_ count and break its writes. The constant below is a well-formed proof of 64
// lower-case letters.
const std::string kProof(64, 'e');

// A start compares the fields that define the move, so a caller cannot launch a relocation other
// than the one it read.
TEST_F(StoreTest, QueuedRelocationStartsOnlyForTheMoveTheCallerRead) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  Record queued = store->QueueRelocation("srv", "repo", "/n/repo").value();

  struct Case {
    const char* name;
    std::function<void(Record&)> edit;
  };
  // Each edit alters one of the seven compared fields and leaves the rest equal, so each case
  // proves that its own field is compared.
  const Case changed[] = {
      {"target", [](Record& e) { e.PendingLocalPath = "/n/other"; }},
      {"root", [](Record& e) { e.LocalPath = "/w/else"; }},
      {"URL", [](Record& e) { e.RepoURL = "svn+ssh://host/else"; }},
      {"access", [](Record& e) { e.Access = "r"; }},
      {"server", [](Record& e) { e.ServerID = "srv2"; }},
      {"repository", [](Record& e) { e.RepoID = "repo2"; }},
      {"recovery consent", [](Record& e) { e.RelocationPreserveRecovery = true; }},
  };
  for (const Case& c : changed) {
    SCOPED_TRACE(c.name);
    Record expected = queued;
    c.edit(expected);
    EXPECT_THAT(store->StartQueuedRelocation(expected), FailsWith("queued relocation attachment changed"));
  }
  // Seven refused starts left the record as it was, time stamp included.
  EXPECT_EQ(store->Get(r.OperationID), queued);

  // Unrelated changes since the read do not hold the move back.
  Record older = queued;
  // Neither the time stamp nor the error text is among the compared fields, so a snapshot that
  // differs in both still starts the move.
  older.UpdatedAt -= 5s;
  older.LastError = "earlier failure";
  auto started = store->StartQueuedRelocation(older);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->State, kStateRelocating);
  // The queue flag is still set after a start; it is the state, no longer attached, that stops a
  // second one.
  EXPECT_THAT(store->StartQueuedRelocation(*started), FailsWith("queued relocation attachment changed"));

  // Deferral changes the state back and keeps target, mode and queue flag, which is why the same
  // move can be started again below.
  auto deferred = store->DeferQueuedRelocation(*started);
  ASSERT_THAT(deferred, IsOk());
  EXPECT_EQ(deferred->State, kStateAttached);
  EXPECT_TRUE(deferred->RelocationQueued);
  EXPECT_TRUE(deferred->RelocationMoveExisting);
  EXPECT_EQ(deferred->PendingLocalPath, "/n/repo");
  // The record is attached again, so there is no running move to defer.
  EXPECT_THAT(store->DeferQueuedRelocation(*deferred), FailsWith("queued relocation changed before deferral"));
  started = store->StartQueuedRelocation(*deferred);
  ASSERT_THAT(started, IsOk());
  Record moved = *started;
  // Deferral has its own, shorter list of compared fields; the target is on it.
  moved.PendingLocalPath = "/n/moved";
  EXPECT_THAT(store->DeferQueuedRelocation(moved), FailsWith("queued relocation changed before deferral"));

  // A move that started without the queue is not the provisioner's to defer.
  Record direct = Attached("direct", "/w/direct");
  // The records are written anew, so the store has to be opened again to see them.
  WriteRecords({direct});
  store = Open();
  // A direct move is relocating without the queue flag, and both queue steps insist on that flag.
  Record running = store->BeginRelocation("srv", "direct", "/n/direct", true).value();
  EXPECT_THAT(store->DeferQueuedRelocation(running), FailsWith("queued relocation changed before deferral"));
  EXPECT_THAT(store->StartQueuedRelocation(running), FailsWith("queued relocation attachment changed"));
}

// Here the caller's snapshot is current, so the refusals come from the record's condition and not
// from a mismatch.
TEST_F(StoreTest, QueuedRelocationStepsRefuseAConversionAndAWithdrawnRecord) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  ConversionRecord conv;
  conv.Schema = kConversionSchema;
  conv.ID = base::Uuid::NewRandom().String();
  // The conversion names the attachment, server, repository and folder of the record it is to
  // reserve.
  conv.AttachmentID = r.OperationID;
  conv.ServerID = r.ServerID;
  conv.RepoID = r.RepoID;
  conv.RepoURL = r.RepoURL;
  conv.SourcePath = r.LocalPath;
  conv.BackupPath = "/w/.repo-converting";
  conv.Phase = kConversionWaiting;
  conv.CreatedAt = conv.UpdatedAt = clock_->WallNow();
  Record reserved = store->QueueConversion(r, conv).value();
  // The record just returned is passed back, so the compared fields match and the conversion has
  // to be what blocks the start.
  EXPECT_THAT(store->StartQueuedRelocation(reserved), FailsWith("queued relocation attachment changed"));
  Record fenced = store->StartConversion(reserved).value();
  EXPECT_THAT(store->DeferQueuedRelocation(fenced), FailsWith("queued relocation changed before deferral"));
  // The copy step is closed too, so a conversion does not gain a move journal.
  EXPECT_THAT(store->BeginRelocationCopy(r.OperationID), FailsWith("relocating working copy required"));

  Record other = Attached("two", "/w/two");
  WriteRecords({other});
  store = Open();
  // Queues and starts in one expression, handing the queued record straight on as the expected
  // one.
  Record started = store->StartQueuedRelocation(store->QueueRelocation("srv", "two", "/n/two").value()).value();
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "two"), IsOk());
  // This is not the message of the deferral's own check: update turns a withdrawn record away
  // itself.
  EXPECT_THAT(store->DeferQueuedRelocation(started), FailsWith("repository was withdrawn by server authority"));
}

// Follows the journal from its creation, across a restart and the completed move, to its cleanup.
TEST_F(StoreTest, CrossVolumeMoveKeepsOneJournalUntilItsCleanup) {
  Record r = Attached("repo", "/w/repo");
  Record adopt = Attached("adopt", "/w/adopt");
  WriteRecords({r, adopt});
  auto store = Open();
  EXPECT_THAT(store->BeginRelocationCopy(r.OperationID), FailsWith("relocating working copy required"));
  // Adopting a folder is relocating too, but moves nothing, so it may not open a journal.
  ASSERT_THAT(store->BeginLocate("srv", "adopt", "/n/adopt"), IsOk());
  EXPECT_THAT(store->BeginRelocationCopy(adopt.OperationID), FailsWith("relocating working copy required"));
  // Without a journal there is no transfer to which an error could belong.
  EXPECT_THAT(store->RecordRelocationCopyError(r.OperationID, base::Error::New("copy failed")),
              FailsWith("cross-volume transfer and cause required"));

  ASSERT_THAT(store->BeginRelocation("srv", "repo", "/mnt/other/repo", true), IsOk());
  auto first = store->BeginRelocationCopy(r.OperationID);
  ASSERT_THAT(first, IsOk());
  const std::filesystem::path journal = first->RelocationCopyJournal;
  // Journals live in a "moves" folder beside the store's own file, each named by a random UUID.
  EXPECT_EQ(journal.parent_path(), path().parent_path() / "moves");
  EXPECT_EQ(journal.extension(), ".json");
  EXPECT_TRUE(base::Uuid::Parse(journal.stem().native()).has_value()) << journal;
  // A resumed move, after a restart too, finds the same journal.
  auto second = Open()->BeginRelocationCopy(r.OperationID);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->RelocationCopyJournal, journal.native());
  // Goes on with a fresh store, so the steps below rest on what was on disk.
  store = Open();

  EXPECT_THAT(store->RecordRelocationCopyError(r.OperationID, std::nullopt),
              FailsWith("cross-volume transfer and cause required"));
  EXPECT_THAT(store->RecordRelocationCopyError(r.OperationID, base::Error::New("  ")),
              FailsWith("cross-volume transfer and cause required"));
  ASSERT_THAT(store->RecordRelocationCopyError(r.OperationID, base::Error::New("no space left on device")), IsOk());
  Record noted = *store->Get(r.OperationID);
  EXPECT_EQ(noted.LastError, "no space left on device");
  EXPECT_EQ(noted.LastErrorKey, "repo.locate_failed");
  // Recording an error does not end the transfer; it can be resumed with the same journal.
  EXPECT_EQ(noted.State, kStateRelocating);

  // The path is right but the move still runs, and cleanup has to wait until the record is
  // attached at its new root.
  EXPECT_THAT(store->CompleteRelocationCopyCleanup(r.OperationID, journal.native()),
              FailsWith("relocation cleanup identity changed"));
  ASSERT_THAT(store->CompleteRelocation(r.OperationID), IsOk());
  // An empty path is refused in its own right; otherwise it would match a record that has no
  // journal.
  for (const std::string& wrong : {std::string(), (path().parent_path() / "moves" / "other.json").native()}) {
    EXPECT_THAT(store->CompleteRelocationCopyCleanup(r.OperationID, wrong),
                FailsWith("relocation cleanup identity changed"));
  }
  // The move is complete, yet errors can still be recorded, since the journal and not the state
  // decides.
  ASSERT_THAT(store->RecordRelocationCopyError(r.OperationID, base::Error::New("cleanup failed")), IsOk());
  // Forgetting the journal also drops the cleanup error, as nothing is left that it could
  // describe.
  auto cleaned = store->CompleteRelocationCopyCleanup(r.OperationID, journal.native());
  ASSERT_THAT(cleaned, IsOk());
  EXPECT_EQ(cleaned->RelocationCopyJournal, "");
  EXPECT_EQ(cleaned->LastError, "");
  EXPECT_EQ(cleaned->LastErrorKey, "");
  EXPECT_EQ(cleaned->LocalPath, "/mnt/other/repo");
}

// Binds a proof to a running move, carries it through completion and releases it at the new
// folder.
TEST_F(StoreTest, StoppedPublicationIsBoundToTheMoveAndReleasedAtTheNewRoot) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  Record started =
      store->StartQueuedRelocation(store->QueueRecoveryRelocation("srv", "repo", "/n/repo").value()).value();
  Record stale = started;
  // Binding compares the whole record, so even an error text that a queued start would ignore is
  // refused here.
  stale.LastError = "x";
  EXPECT_THAT(store->BindRelocationPublication(stale, kProof),
              FailsWith("publication relocation snapshot lacks exact stopped intent"));
  EXPECT_THAT(store->BindRelocationPublication(started, ""),
              FailsWith("publication relocation snapshot lacks exact stopped intent"));
  // Upper-case letters pass the binding's own tests; the different message shows that a later
  // check of the record's form refuses them.
  EXPECT_THAT(store->BindRelocationPublication(started, std::string(64, 'E')),
              FailsWith("invalid private publication relocation binding"));
  EXPECT_EQ(store->Get(r.OperationID), started);

  auto bound = store->BindRelocationPublication(started, kProof);
  ASSERT_THAT(bound, IsOk());
  EXPECT_EQ(bound->PublicationRelocationSource, "/w/repo");
  EXPECT_EQ(bound->PublicationRelocationProof, kProof);
  int writes = renames_;
  // The repeat has to pass the bound record, since the first snapshot no longer equals the stored
  // one; the same proof then causes no write.
  auto again = store->BindRelocationPublication(*bound, kProof);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *bound);
  EXPECT_EQ(renames_, writes);
  EXPECT_THAT(store->BindRelocationPublication(*bound, std::string(64, 'f')),
              FailsWith("publication relocation snapshot changed"));
  // Release needs an attached record, and this one is still relocating.
  EXPECT_THAT(store->CompletePublicationRelocation(*bound), FailsWith("publication relocation activation changed"));

  Record moved = store->CompleteRelocation(r.OperationID).value();
  EXPECT_EQ(moved.LocalPath, "/n/repo");
  // Completion clears the move but keeps the binding, which has yet to be released at the new
  // root.
  EXPECT_EQ(moved.PublicationRelocationProof, kProof);
  // The stored record is now ready for release, so only the outdated snapshot is at fault.
  EXPECT_THAT(store->CompletePublicationRelocation(*bound), FailsWith("publication relocation activation changed"));
  auto released = store->CompletePublicationRelocation(moved);
  ASSERT_THAT(released, IsOk());
  EXPECT_EQ(released->PublicationRelocationSource, "");
  EXPECT_EQ(released->PublicationRelocationProof, "");
  // The snapshot is current, but the proof is gone, so a second release has nothing to do and is
  // refused.
  EXPECT_THAT(store->CompletePublicationRelocation(*released), FailsWith("publication relocation activation changed"));
}

TEST_F(StoreTest, PublicationBindingNeedsTheUsersRecoveryConsentOnAnOrdinaryCopy) {
  Record plain = Attached("plain", "/w/plain");
  Record point = Attached("point", "/w/point");
  // Either mark alone would rule out a binding; the consent given below does not outweigh them.
  point.Anchor = true;
  point.Sparse = true;
  WriteRecords({plain, point});
  auto store = Open();
  Record without_consent =
      store->StartQueuedRelocation(store->QueueRelocation("srv", "plain", "/n/plain").value()).value();
  Record anchored =
      store->StartQueuedRelocation(store->QueueRecoveryRelocation("srv", "point", "/n/point").value()).value();
  // Both snapshots are current and relocating, so the first fails for lack of consent and the
  // second for its marks.
  for (const Record& r : {without_consent, anchored}) {
    SCOPED_TRACE(r.RepoID);
    EXPECT_THAT(store->BindRelocationPublication(r, kProof),
                FailsWith("publication relocation snapshot lacks exact stopped intent"));
  }
}

// Memory and file have to agree after a failed write, or a caller would act on a binding that a
// restart forgets.
TEST_F(StoreTest, FailedBindingWriteLeavesTheRecordUnboundInMemoryAndOnDisk) {
  Record r = Attached("repo", "/w/repo");
  WriteRecords({r});
  auto store = Open();
  Record started =
      store->StartQueuedRelocation(store->QueueRecoveryRelocation("srv", "repo", "/n/repo").value()).value();
  std::string before = ReadFile(path());
  // From here on the rename that puts a new file in place fails.
  fail_rename_ = true;
  EXPECT_THAT(store->BindRelocationPublication(started, kProof), FailsContaining("rename"));
  // A second kind of step is tried as well, since both rely on update to undo nothing and publish
  // nothing on failure.
  EXPECT_THAT(store->BeginRelocationCopy(r.OperationID), FailsContaining("rename"));
  EXPECT_EQ(store->Get(r.OperationID), started);
  EXPECT_EQ(ReadFile(path()), before);
}

}  // namespace
}  // namespace tavrel::localrepo
