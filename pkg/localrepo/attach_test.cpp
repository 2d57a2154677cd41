// attach_test.cpp: creating and attaching, and the error, retry and abandon
// steps, on a store in a temporary folder.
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

// Each step names the record by the operation ID from BeginCreate, so the calls build on one
// another: request pending, repository created, a recorded error, resume, attached. The display
// name is passed with spaces around it and comes back trimmed.
TEST_F(StoreTest, CreatePathRunsFromRequestToAttached) {
  auto store = Open();
  auto r = store->BeginCreate("srv", " My Repo ", "/w/my");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->State, kStateRequestPending);
  EXPECT_EQ(r->DisplayName, "My Repo");
  const std::string op = r->OperationID;

  // Both refused calls come before the accepted one on the same operation, so the test also shows
  // that a bad URL or ID leaves the record able to take the right values.
  EXPECT_THAT(store->MarkRepositoryCreated(op, "repo", "https://h/repo"),
              FailsWith("created repository URL is invalid"));
  EXPECT_THAT(store->MarkRepositoryCreated(op, "a b", "svn+ssh://h/repo"),
              FailsWith("created repository ID is invalid"));
  auto created = store->MarkRepositoryCreated(op, "repo", "svn+ssh://h/repo");
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->State, kStateRepositoryCreated);
  // No access was passed in: a repository the user has just created is recorded as read-write.
  EXPECT_EQ(created->Access, "rw");

  // A failure during the import keeps the created repository known.
  auto failed = store->MarkError(op, errcat::New("repo.locate_failed", {}, base::Error::New("disk")).Err());
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->State, kStateRepositoryCreated);
  EXPECT_EQ(failed->LastErrorKey, "repo.locate_failed");
  // An error with only spaces in its text counts as no error, the same as nullopt, and both give
  // the same message.
  EXPECT_THAT(store->MarkError(op, base::Error::New("  ")), FailsWith("local repository error is required"));
  EXPECT_THAT(store->MarkError(op, std::nullopt), FailsWith("local repository error is required"));

  // Resuming clears the recorded failure, and the operation can then go on to MarkAttached without
  // a second server request.
  auto resumed = store->ResumeCreate(op);
  ASSERT_THAT(resumed, IsOk());
  EXPECT_EQ(resumed->LastError, "");
  auto attached = store->MarkAttached(op, "repo");
  ASSERT_THAT(attached, IsOk());
  EXPECT_EQ(attached->State, kStateAttached);
  // Once attached, the record takes neither a resume nor a second repository, so a late or
  // repeated call cannot point it at "repo2".
  EXPECT_THAT(store->ResumeCreate(op), FailsWith("only a created repository can resume initial import"));
  EXPECT_THAT(store->MarkRepositoryCreated(op, "repo2", "svn+ssh://h/repo2"),
              FailsWith("local repository operation cannot record a created repository"));
  // A second store opened on the same folder must list the same records, which shows that the
  // steps above reached the disk and not just memory.
  EXPECT_EQ(Open()->List(), store->List());
}

TEST_F(StoreTest, AttachPathNeedsMatchingApprovalThenAttaches) {
  auto store = Open();
  // With true as the last argument the record starts in policy pending; the attachments below that
  // pass false start unattached. The trailing slash is dropped from the path, and its last
  // element, "Project", becomes the display name.
  auto r = store->BeginAttach("srv", "repo", "/w/Project/", true);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->State, kStatePolicyPending);
  EXPECT_EQ(r->DisplayName, "Project");
  EXPECT_EQ(r->LocalPath, "/w/Project");
  const std::string op = r->OperationID;

  // An approval must name the repository the record was begun with. Neither this refusal nor the
  // one for the access "x" uses up the operation, as the valid approval afterwards shows.
  EXPECT_THAT(store->ApproveAttach(op, "srv", "other", "svn+ssh://h/repo", "rw"),
              FailsWith("attachment approval does not match the persisted intent"));
  EXPECT_THAT(store->ApproveAttach(op, "srv", "repo", "svn+ssh://h/repo", "x"),
              FailsWith("attached repository authority is invalid"));
  auto approved = store->ApproveAttach(op, "srv", "repo", "svn+ssh://h/repo", "r");
  ASSERT_THAT(approved, IsOk());
  EXPECT_EQ(approved->State, kStateAttaching);
  // Repeating the approval with identical values succeeds, so a caller may safely send it again.
  // The same call with "rw" in place of the stored "r" is refused, because it would change the
  // access of an attachment already under way.
  EXPECT_THAT(store->ApproveAttach(op, "srv", "repo", "svn+ssh://h/repo", "r"), IsOk());
  EXPECT_THAT(store->ApproveAttach(op, "srv", "repo", "svn+ssh://h/repo", "rw"),
              FailsWith("local repository operation cannot start attachment"));
  EXPECT_THAT(store->MarkAttached(op, " "), FailsWith("repository ID is invalid"));
  ASSERT_THAT(store->MarkAttached(op, "repo"), IsOk());
  // Attaching twice with the same ID is accepted too, and the state stays attached.
  EXPECT_THAT(store->MarkAttached(op, "repo"), IsOk());
  EXPECT_EQ(store->Get(op)->State, kStateAttached);
}

TEST_F(StoreTest, SparseAndPointAttachmentsKeepTheirMarks) {
  auto store = Open();
  // Each of these holds nothing but slashes and white space, so no path is left once both are
  // stripped, even where they alternate.
  for (const char* blank : {"  // ", " / / ", "/ \t/"}) {
    EXPECT_THAT(store->BeginSparseAttach("srv", "repo", "/w/s", blank, false),
                FailsWith("a sparse attachment needs its first path"))
        << blank;
  }
  // Outer spaces and slashes are removed while the inner slash stays: "  /docs/specs/ " is stored
  // as "docs/specs".
  auto sparse = store->BeginSparseAttach("srv", "repo", "/w/s", "  /docs/specs/ ", false);
  ASSERT_THAT(sparse, IsOk());
  EXPECT_EQ(sparse->State, kStateUnattached);
  EXPECT_TRUE(sparse->Sparse);
  EXPECT_EQ(sparse->SparsePath, "docs/specs");

  // An anchor attachment is marked sparse from the start, without a first path being given.
  auto point = store->BeginAnchorAttach("srv", "pt", "/w/p", false);
  ASSERT_THAT(point, IsOk());
  EXPECT_TRUE(point->Anchor);
  EXPECT_TRUE(point->Sparse);
  ASSERT_THAT(store->ApproveAttach(point->OperationID, "srv", "pt", "svn+ssh://h/pt", "rw"), IsOk());
  ASSERT_THAT(store->MarkAttached(point->OperationID, "pt"), IsOk());
  // MarkFullDepth finds its record by server and repository ID, not by operation ID, and needs one
  // that is attached; hence the approval and MarkAttached before it.
  EXPECT_THAT(store->MarkFullDepth("srv", "nothing"), FailsWith("no attached working copy for this repository"));
  auto full = store->MarkFullDepth("srv", "pt");
  ASSERT_THAT(full, IsOk());
  // Going to full depth drops the sparse mark but keeps the anchor mark, so the two must not be
  // treated as one flag.
  EXPECT_FALSE(full->Sparse);
  EXPECT_EQ(full->SparsePath, "");
  EXPECT_TRUE(full->Anchor);

  // The root has no folder name: a begin without repository identifier has
  // no display name and is refused.
  EXPECT_THAT(store->BeginAttach("srv", "", "/", false), FailsContaining("local repository path must be an absolute"));
}

TEST_F(StoreTest, ShelfSupersedesAWaitingPlainAttachmentAndRestoresItWhenRefused) {
  auto store = Open();
  auto plain = store->BeginAttach("srv", "shelf", "/w/plain", false);
  ASSERT_THAT(plain, IsOk());
  // Refused (the folder overlaps another repository): the plain record waits again.
  ASSERT_THAT(store->BeginAttach("srv", "other", "/w/busy", false), IsOk());
  // "/w/busy/inner" lies inside the folder of the "other" record, which blocks it although that
  // attachment is still waiting itself.
  EXPECT_THAT(store->BeginShelfAttach("srv", "shelf", "svn+ssh://h/shelf", "/w/busy/inner"),
              FailsWith("local path overlaps another Tavrel repository root"));
  EXPECT_EQ(store->Get(plain->OperationID)->State, kStateUnattached);

  // With a free folder the same request goes through. The shelf starts out attaching with read
  // access, without an approval step.
  auto shelf = store->BeginShelfAttach("srv", "shelf", "svn+ssh://h/shelf", "/w/shelf");
  ASSERT_THAT(shelf, IsOk());
  EXPECT_EQ(shelf->State, kStateAttaching);
  EXPECT_EQ(shelf->Access, "r");
  EXPECT_EQ(shelf->Purpose, kPurposeUploadShelf);
  auto reopened = Open();
  // Read through a newly opened store, so the abandoned plain record is known to have been saved
  // along with the shelf.
  EXPECT_EQ(reopened->Get(plain->OperationID)->State, kStateAbandoned);
  // The values match the shelf record exactly; the refusal comes from its purpose, not from a
  // mismatch.
  EXPECT_THAT(reopened->ApproveAttach(shelf->OperationID, "srv", "shelf", "svn+ssh://h/shelf", "r"),
              FailsWith("upload shelf cannot use ordinary attachment approval"));
}

TEST_F(StoreTest, EnsureConfiguredAttachedCreatesOnlyWithoutALiveOrFinishedRecord) {
  auto store = Open();
  // One call yields a record that is already attached, with no begin or approval before it.
  auto made = store->EnsureConfiguredAttached("srv", "repo", "svn+ssh://h/repo", "rw", "/w/repo", " Repo ");
  ASSERT_THAT(made, IsOk());
  EXPECT_TRUE(made->Created);
  EXPECT_EQ(made->Record.State, kStateAttached);
  EXPECT_EQ(made->Record.DisplayName, "Repo");
  // A second call for the same repository and folder returns the stored record unchanged, and
  // Created tells the caller that nothing new was made.
  auto again = store->EnsureConfiguredAttached("srv", "repo", "svn+ssh://h/repo", "rw", "/w/repo", "Repo");
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Record, made->Record);

  // Detached: the configuration does not attach it again.
  ASSERT_THAT(store->BeginDetach("srv", "repo", false), IsOk());
  auto detached = store->CompleteDetach(made->Record.OperationID);
  ASSERT_THAT(detached, IsOk());
  auto kept = store->EnsureConfiguredAttached("srv", "repo", "svn+ssh://h/repo", "rw", "/w/repo", "Repo");
  ASSERT_THAT(kept, IsOk());
  EXPECT_FALSE(kept->Created);
  // The detached record itself comes back and the list still holds one entry, so a deliberate
  // detach outlasts later calls with the same configuration.
  EXPECT_EQ(kept->Record, *detached);
  EXPECT_EQ(store->List().size(), 1u);
}

TEST_F(StoreTest, RetryAndAbandonFollowTheRecordsState) {
  auto store = Open();
  auto create = store->BeginCreate("srv", "New", "/w/new");
  ASSERT_THAT(create, IsOk());
  // The failure comes before any repository was recorded, so it is unknown whether the server
  // created one. Retry has nothing to resume, and Abandon could lose track of a repository that
  // exists.
  ASSERT_THAT(store->MarkError(create->OperationID, base::Error::New("lost")), IsOk());
  EXPECT_THAT(store->Retry(create->OperationID),
              FailsWith("failed local operation has no resumable repository authority"));
  EXPECT_THAT(store->Abandon(create->OperationID),
              FailsWith("local operation with unknown server outcome cannot be abandoned"));

  auto attach = store->BeginAttach("srv", "repo", "/w/repo", false);
  ASSERT_THAT(attach, IsOk());
  const std::string op = attach->OperationID;
  // Without a recorded failure there is nothing to repair or give up, so both calls are refused on
  // a fresh attachment.
  EXPECT_THAT(store->Retry(op), FailsWith("local repository operation does not require repair"));
  EXPECT_THAT(store->Abandon(op), FailsWith("only a failed create or attach operation can be abandoned"));
  ASSERT_THAT(store->ApproveAttach(op, "srv", "repo", "svn+ssh://h/repo", "rw"), IsOk());
  ASSERT_THAT(store->MarkError(op, base::Error::New("checkout failed")), IsOk());
  auto retried = store->Retry(op);
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ(retried->State, kStateAttaching);
  EXPECT_EQ(retried->LastError, "");
  // Retry cleared the failure, so it has to be recorded again before Abandon accepts the
  // operation.
  ASSERT_THAT(store->MarkError(op, base::Error::New("checkout failed")), IsOk());
  auto abandoned = store->Abandon(op);
  ASSERT_THAT(abandoned, IsOk());
  EXPECT_EQ(abandoned->State, kStateAbandoned);
  EXPECT_EQ(abandoned->LastError, "");
  // Abandoning an abandoned operation succeeds again.
  EXPECT_THAT(store->Abandon(op), IsOk());
}

TEST_F(StoreTest, DroppedServerAbandonsAStartedQueuedMoveWithoutRelocationFields) {
  // The records are written to disk before Open, which lets the store start in the middle of a
  // move without running the steps that lead there.
  Record moving = Attached("repo", "/w/repo");
  moving.State = "relocating";
  moving.RelocationQueued = moving.RelocationMoveExisting = moving.RelocationPreserveRecovery = true;
  moving.PendingLocalPath = "/w/next";
  Record attached = Attached("two", "/w/two");
  WriteRecords({moving, attached});
  auto store = Open();
  auto r = store->AbandonForDroppedServer(moving.OperationID);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->State, kStateAbandoned);
  EXPECT_EQ(r->PendingLocalPath, "");
  // The move's flags must go together with its pending path, or the abandoned record would still
  // look like a queued move.
  EXPECT_FALSE(r->RelocationQueued || r->RelocationMoveExisting || r->RelocationPreserveRecovery);
  EXPECT_THAT(store->AbandonForDroppedServer(moving.OperationID), IsOk());
  // A finished attachment is not covered: it stays refused even when its server is dropped.
  EXPECT_THAT(store->AbandonForDroppedServer(attached.OperationID),
              FailsWith("only an unfinished create, attach or move can be abandoned with its server"));
}

TEST_F(StoreTest, ErrorCannotHideARunningRelocation) {
  Record moving = Attached("repo", "/w/repo");
  moving.State = "relocating";
  moving.PendingLocalPath = "/w/next";
  WriteRecords({moving});
  // MarkError must fail here rather than replace the relocating state, which would leave a target
  // path on a record that no longer counts as moving.
  EXPECT_THAT(Open()->MarkError(moving.OperationID, base::Error::New("x")),
              FailsWith("repository relocation target exists outside relocation"));
}

}  // namespace
}  // namespace tavrel::localrepo
