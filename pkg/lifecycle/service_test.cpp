// service_test.cpp: what every lifecycle request shares: the answer
// record, the status request and the taken roots of the folder preflight.
#include "pkg/lifecycle/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/lifecycle/service_test_support.hpp"

namespace tavrel::lifecycle::detail {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testsupport::kServer;
using testsupport::LifecycleServiceTest;

// An identifier the store never issued must come back as an error, not as an empty result. The
// error has to match both the store's own sentinel and the general not-exist test, so callers may
// check either one.
TEST_F(LifecycleServiceTest, StatusOfAnUnknownOperationIsNotFound) {
  auto got = svc_->Status("0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), localrepo::ErrNotExist()));
  EXPECT_TRUE(base::IsNotExist(got.error()));
}

// Queuing a move keeps the operation's identifier, so the identifier from the attachment still
// finds the record. Until the move happens LocalPath stays the old folder and the target shows
// only as PendingLocalPath.
TEST_F(LifecycleServiceTest, StatusShowsAWaitingMoveAsRelocationQueued) {
  localrepo::Record attached = AttachedRepository("docs", MakeFolder("docs"));
  ASSERT_THAT(store_->QueueRelocation(kServer, "docs", Folder("moved")), IsOk());
  auto got = svc_->Status(attached.OperationID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "relocation_queued");
  EXPECT_EQ(got->LocalPath, attached.LocalPath);
  EXPECT_EQ(got->PendingLocalPath, Folder("moved"));
  EXPECT_EQ(got->RepoID, "docs");
  EXPECT_FALSE(got->ImportProgress.has_value());
}

TEST_F(LifecycleServiceTest, StatusCarriesTheLiveImportProgress) {
  localrepo::Record created = CreatedRepository(MakeFolder("src", {{"a.txt", "abc"}}));
  contract::v1::PublishProgress progress;
  progress.FilesDone = 1;
  progress.FilesTotal = 4;
  progress.BytesSent = 3;
  progress.BytesTotal = 12;
  progress.StartedAt = "2026-12-16T10:00:00Z";
  // The hook answers for one operation only, so the second half of the test can tell a lookup by
  // identifier from progress handed to everyone. It holds references to locals of this test and
  // must not be called after the body returns.
  svc_->importProgress = [&](const std::string& id) -> std::optional<contract::v1::PublishProgress> {
    if (id == created.OperationID) return progress;
    return std::nullopt;
  };
  auto got = svc_->Status(created.OperationID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "repository_created");
  ASSERT_TRUE(got->ImportProgress.has_value());
  EXPECT_EQ(got->ImportProgress->FilesDone, 1);
  EXPECT_EQ(got->ImportProgress->BytesTotal, 12);
  EXPECT_EQ(got->ImportProgress->StartedAt, "2026-12-16T10:00:00Z");

  // The hook is still installed here, but it returns nullopt for this identifier, and the answer
  // must then leave ImportProgress unset rather than filled with zeros.
  localrepo::Record other = AttachedRepository("docs", MakeFolder("docs"));
  auto plain = svc_->Status(other.OperationID);
  ASSERT_THAT(plain, IsOk());
  EXPECT_FALSE(plain->ImportProgress.has_value());
}

// The conversion is tested on a record edited in memory, so none of the paths has to exist on
// disk.
TEST_F(LifecycleServiceTest, ResultNamesTheDestinationOfAPlacedShelfItem) {
  localrepo::Record r = Attached("shelf", "/w/shelf");
  r.ShelfFetch.ID = "fetch-1";
  r.ShelfFetch.UploadID = "upload-1";
  r.ShelfFetch.State = "failed";
  r.ShelfFetch.Error = "digest mismatch";
  r.ShelfFetch.Placement.ParentRoot = "/w/docs";
  r.ShelfFetch.Placement.RelativePath = "in/report.pdf";
  contract::v1::RepoLifecycleResult unplaced = lifecycleResult(r);
  EXPECT_EQ(unplaced.FetchID, "fetch-1");
  EXPECT_EQ(unplaced.FetchUploadID, "upload-1");
  EXPECT_EQ(unplaced.FetchState, "failed");
  EXPECT_EQ(unplaced.FetchError, "digest mismatch");
  // Without the parent repository there is no destination to name.
  EXPECT_EQ(unplaced.FetchDestination, "");
  // Setting the parent repository is the only change from the case above. The destination is then
  // the parent root joined with the relative path: "/w/docs" and "in/report.pdf" give
  // "/w/docs/in/report.pdf".
  r.ShelfFetch.Placement.ParentRepoID = "docs";
  EXPECT_EQ(lifecycleResult(r).FetchDestination, "/w/docs/in/report.pdf");
  // Even a complete placement leaves these two fields at their defaults when the result is made
  // from the record alone.
  EXPECT_FALSE(lifecycleResult(r).ShelfCanImport);
  EXPECT_EQ(lifecycleResult(r).ShelfParentPath, "");
}

TEST_F(LifecycleServiceTest, ResultCarriesTheDeletionAndRecoveryFields) {
  auto begun = store_->BeginDelete(kServer, "gone", "Gone");
  ASSERT_THAT(begun, IsOk());
  ASSERT_THAT(store_->MarkServerDeleted(begun->OperationID, "2030-01-02T03:04:05Z"), IsOk());
  auto prepared = store_->MarkRecoveryPrepared(begun->OperationID, "/kits/tavrel-recovery-srv.tkr");
  ASSERT_THAT(prepared, IsOk());
  // The record returned by the last step must also carry what the earlier step stored, so the
  // retention date is checked here too. Local cleanup has not been marked, hence the state is
  // still "deleting".
  contract::v1::RepoLifecycleResult got = lifecycleResult(*prepared);
  EXPECT_EQ(got.State, "deleting");
  EXPECT_TRUE(got.ServerDeleteCompleted);
  EXPECT_EQ(got.RetainUntil, "2030-01-02T03:04:05Z");
  EXPECT_TRUE(got.RecoveryPrepared);
  EXPECT_EQ(got.RecoveryKitPath, "/kits/tavrel-recovery-srv.tkr");
  EXPECT_FALSE(got.LocalCleanupCompleted);
}

// A prospective folder may not touch any folder an active record uses, the
// folder a relocation moves to included; finished and failed records free
// their folders.
TEST_F(LifecycleServiceTest, PreflightCountsTheFoldersOfActiveRecordsOnly) {
  AttachedRepository("moving", MakeFolder("moving"));
  // From here the "moving" record holds two folders, its present one and the target, and the cases
  // below probe both.
  ASSERT_THAT(store_->BeginRelocation(kServer, "moving", Folder("elsewhere/target"), false), IsOk());
  AttachedRepository("kept", MakeFolder("kept"));

  struct Case {
    std::string name;
    std::string folder;
    bool refused;
  };
  // Overlap counts in both directions: a folder inside a taken one is refused, and so is one that
  // contains it. The accepted case stands last, so the attachment it creates cannot influence the
  // others.
  const std::vector<Case> cases = {
      {"the relocation's target", Folder("elsewhere/target"), true},
      {"inside the relocation's target", Folder("elsewhere/target/inner"), true},
      {"containing the relocation's target", Folder("elsewhere"), true},
      {"the relocating copy itself", Folder("moving"), true},
      {"inside an attached copy", Folder("kept/sub"), true},
      {"a free sibling", Folder("free"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index gives each case its own repository, "new-0" to "new-5", so a refusal cannot come
    // from a repeated repository. The subtraction works only because c is a reference into the
    // vector; a copy would have an unrelated address.
    auto got = svc_->BeginAttach(kServer, "new-" + std::to_string(&c - cases.data()), c.folder, false);
    if (c.refused) {
      EXPECT_THAT(got, FailsContaining("repo.locate_overlaps"));
    } else {
      EXPECT_THAT(got, IsOk());
    }
  }
}

TEST_F(LifecycleServiceTest, PreflightFreesTheFoldersOfFinishedRecords) {
  struct Case {
    std::string state;
    // The makers return void because ASSERT_THAT needs that in the function it leaves. A failed
    // assertion ends only the maker, and the loop still goes on to BeginAttach.
    std::function<void(const std::string& repo, const std::string& folder)> make;
  };
  const std::vector<Case> cases = {
      {"error", [&](const std::string& repo, const std::string& folder) { FailedAttachment(repo, folder); }},
      {"abandoned",
       [&](const std::string& repo, const std::string& folder) {
         localrepo::Record failed = FailedAttachment(repo, folder);
         ASSERT_THAT(store_->Abandon(failed.OperationID), IsOk());
       }},
      {"detached",
       [&](const std::string& repo, const std::string& folder) {
         AttachedRepository(repo, folder);
         auto detaching = store_->BeginDetach(kServer, repo, false);
         ASSERT_THAT(detaching, IsOk());
         ASSERT_THAT(store_->CompleteDetach(detaching->OperationID), IsOk());
       }},
      {"deleted",
       [&](const std::string& repo, const std::string& folder) {
         AttachedRepository(repo, folder);
         // The last argument separates this case from the plain detach above: with true, the
         // server deletion, the recovery kit and the local cleanup are recorded before
         // CompleteDetach.
         auto deleting = store_->BeginDetach(kServer, repo, true);
         ASSERT_THAT(deleting, IsOk());
         ASSERT_THAT(store_->MarkServerDeleted(deleting->OperationID, "2030-01-02T03:04:05Z"), IsOk());
         ASSERT_THAT(store_->MarkRecoveryPrepared(deleting->OperationID, "/kits/k.tkr"), IsOk());
         ASSERT_THAT(store_->MarkLocalCleanupCompleted(deleting->OperationID), IsOk());
         ASSERT_THAT(store_->CompleteDetach(deleting->OperationID), IsOk());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Each state gets its own folder, since the successful attachment at the end of a round leaves
    // an active record on that folder.
    const std::string folder = Folder("old-" + c.state);
    c.make("old-" + c.state, folder);
    auto got = svc_->BeginAttach(kServer, "new-" + c.state, folder, false);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->LocalPath, folder);
  }
}

TEST_F(LifecycleServiceTest, PreflightCountsTheFurtherRootsAlwaysTaken) {
  svc_->existingRoots = {Folder("reserved")};
  // No record uses this folder, so the refusal can come only from existingRoots. The second
  // request reuses the repository "docs", which shows that a refused attempt does not block a
  // later one.
  EXPECT_THAT(svc_->BeginAttach(kServer, "docs", Folder("reserved/docs"), false),
              FailsContaining("repo.locate_overlaps"));
  EXPECT_THAT(svc_->BeginAttach(kServer, "docs", Folder("docs"), false), IsOk());
}

TEST_F(LifecycleServiceTest, ServiceOffersItsOptionalInterfaces) {
  // The service is held through its base interface, and each optional interface is found by a cast
  // at run time. Dropping one from the class would still compile here, and the cast would yield
  // null.
  std::shared_ptr<ipcserver::RepositoryLifecycleService> wired = svc_;
  EXPECT_NE(dynamic_cast<ipcserver::ArchiveCreator*>(wired.get()), nullptr);
  EXPECT_NE(dynamic_cast<ipcserver::SparseAttacher*>(wired.get()), nullptr);
  EXPECT_NE(dynamic_cast<ipcserver::AnchorAttacher*>(wired.get()), nullptr);
  EXPECT_NE(dynamic_cast<ipcserver::FullDepthRecorder*>(wired.get()), nullptr);
  EXPECT_NE(dynamic_cast<ipcserver::RecoveryRelocator*>(wired.get()), nullptr);
  EXPECT_NE(dynamic_cast<ipcserver::ShelfFetchService*>(wired.get()), nullptr);
  EXPECT_NE(dynamic_cast<ipcserver::ShelfImporter*>(wired.get()), nullptr);
}

}  // namespace
}  // namespace tavrel::lifecycle::detail
