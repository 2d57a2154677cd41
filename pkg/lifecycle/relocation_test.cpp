// relocation_test.cpp: the relocate and locate requests of the
// lifecycle service over a real lifecycle store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/lifecycle/service_test_support.hpp"

namespace tavrel::lifecycle::detail {

using provisioner::LocalIntentLock;
namespace {

using namespace testsupport;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Starts with "docs" attached to a folder that holds a .svn/entries file. The tests send relocate
// and locate requests for it, then compare the answer, the stored record and the identifiers from
// Relocated(), which shows what was handed over.
class RelocationRequests : public LifecycleServiceTest {
 protected:
  void SetUp() override { docs_ = AttachedRepository("docs", MakeFolder("docs", {{".svn/entries", "12\n"}})); }
  localrepo::Record docs_;
};

TEST_F(RelocationRequests, AFreshCopyStartsAtOnceAndAMoveIsQueued) {
  auto fresh = svc_->BeginRelocate(kServer, "docs", Folder("fresh"), false);
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->State, "relocating");
  EXPECT_EQ(fresh->PendingLocalPath, Folder("fresh"));
  // The old folder stays the repository's LocalPath while the new one is just pending.
  EXPECT_EQ(fresh->LocalPath, docs_.LocalPath);
  EXPECT_EQ(Relocated(), std::vector<std::string>{docs_.OperationID});
  const localrepo::Record stored = *store_->Get(docs_.OperationID);
  // Both flags stay false because a fresh copy goes through BeginRelocation with move set to false
  // and does not wait in a queue.
  EXPECT_FALSE(stored.RelocationMoveExisting);
  EXPECT_FALSE(stored.RelocationQueued);

  // A second repository moves its copy: it keeps running, queued.
  const localrepo::Record board = AttachedRepository("board", MakeFolder("board"));
  auto moved = svc_->BeginRelocate(kServer, "board", Folder("elsewhere/board"), true);
  ASSERT_THAT(moved, IsOk());
  // The answer and the record differ on purpose: the stored State remains attached, and the queued
  // flag is what turns the answer into "relocation_queued".
  EXPECT_EQ(moved->State, "relocation_queued");
  const localrepo::Record queued = *store_->Get(board.OperationID);
  EXPECT_EQ(queued.State, localrepo::kStateAttached);
  EXPECT_TRUE(queued.RelocationQueued && queued.RelocationMoveExisting);
  EXPECT_FALSE(queued.RelocationPreserveRecovery);

  // The same move again is handed over again and changes nothing; with the
  // other consent it is refused.
  auto again = svc_->BeginRelocate(kServer, "board", Folder("elsewhere/board"), true);
  ASSERT_THAT(again, IsOk());
  // The repeat matches on the queued flag, the move flag and the cleaned path, so beginRelocate
  // returns the current record before the folder check and without writing.
  EXPECT_EQ(*store_->Get(board.OperationID), queued);
  EXPECT_EQ(Relocated(), (std::vector<std::string>{docs_.OperationID, board.OperationID, board.OperationID}));
  // BeginRecoveryRelocate asks with preserve_recovery true while the record holds false. The
  // comparison comes before the callback, so nothing is handed over.
  EXPECT_THAT(svc_->BeginRecoveryRelocate(kServer, "board", Folder("elsewhere/board")),
              FailsWith("queued relocation recovery consent differs"));
}

TEST_F(RelocationRequests, RefusalsLeaveTheRecordAlone) {
  // An empty folder passes the folder check for attaching, so the move onto it is refused by the
  // later test that the destination must not exist.
  MakeFolder("empty");
  MakeFolder("full", {{"mine.txt", "mine\n"}});
  auto held = std::make_shared<LocalIntentLock>();
  struct Case {
    const char* name;
    // A callable, because the cases send different requests and two of them must hold the lock
    // while they do.
    std::function<base::Result<contract::v1::RepoLifecycleResult>()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a move onto an existing empty folder",
       [&] { return svc_->BeginRelocate(kServer, "docs", Folder("empty"), true); }, "move destination must not exist"},
      {"a fresh copy into a folder with files",
       [&] { return svc_->BeginRelocate(kServer, "docs", Folder("full"), false); }, "repo.attach_target_not_empty"},
      {"a fresh copy inside the repository's own folder",
       [&] { return svc_->BeginRelocate(kServer, "docs", Folder("docs/inner"), false); }, "repo.locate_overlaps"},
      {"a move of another server's repository",
       [&] { return svc_->BeginRelocate("other", "docs", Folder("away"), true); }, "file does not exist"},
      {"locating a folder that is no working copy", [&] { return svc_->BeginLocate(kServer, "docs", Folder("empty")); },
       "repo.locate_not_working_copy"},
      {"a fresh copy while the local-intent lock is held",
       [&] {
         svc_->localIntentMu = held;
         // The guard lives until the return value has been built, so the lock is held for the
         // whole request and freed before the next case.
         auto busy = held->TryEnter();
         return svc_->BeginRelocate(kServer, "docs", Folder("fresh"), false);
       },
       "working copy writer is busy"},
      {"a locate while the local-intent lock is held",
       [&] {
         svc_->localIntentMu = held;
         // The lock is asked for before the folder is looked at, so the busy answer comes first,
         // whatever the folder holds.
         auto busy = held->TryEnter();
         return svc_->BeginLocate(kServer, "docs", Folder("docs"));
       },
       "working copy writer is busy"},
  };
  const std::vector<localrepo::Record> before = store_->List();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the lock that an earlier case installed. Without one, enterLocalIntent lets the
    // request through to the folder checks.
    svc_->localIntentMu = nullptr;
    EXPECT_THAT(c.call(), FailsContaining(c.want));
  }
  // One comparison after the loop covers all cases, since a record changed by any of them would
  // still differ here.
  EXPECT_EQ(store_->List(), before);
  EXPECT_TRUE(Relocated().empty());

  // A pending local mutation refuses a fresh copy and a locate, not a move
  // (which only queues; the provisioner waits for the recovery).
  svc_->localIntentMu = nullptr;
  tavrel::testing::WriteFile(commit::StateDir(docs_.LocalPath) / commit::kWorkingCopyRecoveryMarker, "{}");
  EXPECT_THAT(svc_->BeginRelocate(kServer, "docs", Folder("fresh"), false),
              FailsWith("unfinished local SVN operation is awaiting recovery"));
  EXPECT_THAT(svc_->BeginLocate(kServer, "docs", Folder("docs")),
              FailsWith("unfinished local SVN operation is awaiting recovery"));
  // The same marker that stopped the two requests above does not stop this one: the move branch of
  // beginRelocate never calls refusePendingLocalMutation.
  EXPECT_THAT(svc_->BeginRecoveryRelocate(kServer, "docs", Folder("moved")), IsOk());
  EXPECT_TRUE(store_->Get(docs_.OperationID)->RelocationPreserveRecovery);
}

TEST_F(RelocationRequests, LocateAdoptsAWorkingCopyTheUserMoved) {
  // The .svn/entries file makes the folder pass as a working copy; the empty folder in the refusal
  // test lacks it and is turned down.
  const std::string moved = MakeFolder("moved/docs", {{".svn/entries", "12\n"}});
  auto located = svc_->BeginLocate(kServer, "docs", moved);
  ASSERT_THAT(located, IsOk());
  EXPECT_EQ(located->State, "relocating");
  EXPECT_EQ(located->PendingLocalPath, moved);
  // A fresh copy also answers "relocating". This flag is what tells the provisioner to adopt the
  // files already there.
  EXPECT_TRUE(store_->Get(docs_.OperationID)->RelocationAdoptExisting);
  EXPECT_EQ(Relocated(), std::vector<std::string>{docs_.OperationID});

  // The folder check's refusal keeps its catalogue key for the command.
  const localrepo::Record board = AttachedRepository("board", MakeFolder("board"));
  // The folder is still just the pending path of "docs", whose LocalPath has not changed, yet it
  // already counts as taken for another repository.
  auto overlapping = svc_->BeginLocate(kServer, "board", moved);
  ASSERT_FALSE(overlapping);
  // Looks the fault up inside the returned error, so it must have survived the way through
  // BeginLocate. A null result means that the key was lost.
  const errcat::Fault* fault = errcat::Find(overlapping.error());
  ASSERT_NE(fault, nullptr) << overlapping.error().Message();
  EXPECT_EQ(fault->Spec.Code.str(), "REPO-2010");
  EXPECT_EQ(fault->Spec.Key.str(), "repo.locate_overlaps");
  EXPECT_EQ(store_->Get(board.OperationID)->State, localrepo::kStateAttached);
}

}  // namespace
}  // namespace tavrel::lifecycle::detail
