// load_dump_test.cpp: the load-dump request of the lifecycle
// service over a real lifecycle store in a temporary folder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/commit/errors.hpp"
#include "pkg/lifecycle/service_test_support.hpp"

namespace tavrel::lifecycle::detail {

using provisioner::LocalIntentLock;
using provisioner::LocalIntentRelease;
namespace {

using namespace testsupport;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Keeps one repository, "docs", attached to a folder that holds a .svn/entries file, and notes
// each hand-over of a reconcile. A test can so compare two sides of a request: the record in the
// store and the identifiers that reached the callback.
class LoadDumpRequests : public LifecycleServiceTest {
 protected:
  void SetUp() override {
    docs_ = AttachedRepository("docs", MakeFolder("docs", {{".svn/entries", "12\n"}}));
    // Stands in for the provisioner and just notes the identifier. Nothing carries the reconcile
    // out, so the record stays reconciling until the test itself fails it.
    svc_->onLoadDump = [this](const std::string& id) {
      std::lock_guard lock(rec_.mu);
      loadDumps_.push_back(id);
    };
  }
  // Copies the list under the lock, so the caller compares it without holding rec_.mu.
  std::vector<std::string> LoadDumps() {
    std::lock_guard lock(rec_.mu);
    return loadDumps_;
  }
  // A snapshot from the moment of attaching. It does not follow the store, so tests read the
  // record again after a request.
  localrepo::Record docs_;
  std::vector<std::string> loadDumps_;
};

TEST_F(LoadDumpRequests, AcceptedRequestRecordsTheReconcileAndHandsItOver) {
  auto got = svc_->BeginLoadDump(kServer, "docs", true, 3);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "reconciling");
  // The answer keeps the identifier of the attached repository. The reconcile gets a second one,
  // ReconcileOperationID, which must differ from it.
  EXPECT_EQ(got->OperationID, docs_.OperationID);
  EXPECT_EQ(got->LocalPath, docs_.LocalPath);
  const localrepo::Record stored = *store_->Get(docs_.OperationID);
  EXPECT_EQ(stored.State, localrepo::kStateReconciling);
  EXPECT_FALSE(stored.ReconcileOperationID.empty());
  EXPECT_NE(stored.ReconcileOperationID, stored.OperationID);
  EXPECT_TRUE(stored.LoadDumpApplyIgnorePolicy);
  EXPECT_EQ(stored.LoadDumpKeepLastRevisions, std::optional<int64_t>(3));
  EXPECT_EQ(LoadDumps(), std::vector<std::string>{docs_.OperationID});

  // A repeated request, whatever its settings, hands the same reconcile over
  // again: the server is asked with the identifiers already recorded.
  auto again = svc_->BeginLoadDump(kServer, "docs", false, std::nullopt);
  ASSERT_THAT(again, IsOk());
  // Comparing the whole record shows that the repeat's settings were dropped: it asked for false
  // and no count, yet true, 3 and the first reconcile identifier stay stored.
  EXPECT_EQ(*store_->Get(docs_.OperationID), stored);
  EXPECT_EQ(LoadDumps(), (std::vector<std::string>{docs_.OperationID, docs_.OperationID}));

  // After a failed reconcile the next request starts afresh: a new reconcile
  // identifier, the request's own settings (an absent count stays absent)
  // and the earlier failure cleared.
  ASSERT_THAT(store_->FailReconcile(docs_.OperationID, base::Error::New("checkout reconciled repository: boom")),
              IsOk());
  // Makes sure the failure text really was stored. Otherwise the empty LastError further down
  // would prove nothing about clearing it.
  ASSERT_EQ(store_->Get(docs_.OperationID)->LastError, "checkout reconciled repository: boom");
  auto fresh = svc_->BeginLoadDump(kServer, "docs", false, std::nullopt);
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->LastError, "");
  const localrepo::Record restarted = *store_->Get(docs_.OperationID);
  EXPECT_EQ(restarted.State, localrepo::kStateReconciling);
  EXPECT_NE(restarted.ReconcileOperationID, stored.ReconcileOperationID);
  EXPECT_FALSE(restarted.LoadDumpApplyIgnorePolicy);
  EXPECT_FALSE(restarted.LoadDumpKeepLastRevisions.has_value());
  EXPECT_EQ(restarted.LastError, "");
  // Three hand-overs: the accepted request, its repeat and the fresh start after the failure.
  EXPECT_EQ(LoadDumps().size(), 3u);
}

TEST_F(LoadDumpRequests, RefusalsLeaveEveryRecordAloneAndQueueNothing) {
  AttachedRepository("moving", MakeFolder("moving"));
  ASSERT_THAT(store_->BeginRelocation(kServer, "moving", Folder("moving-target"), false), IsOk());
  AttachedRepository("queued", MakeFolder("queued"));
  ASSERT_THAT(store_->QueueRelocation(kServer, "queued", Folder("queued-target")), IsOk());
  const localrepo::Record edited = AttachedRepository("edited", MakeFolder("edited"));
  // The marker's presence is enough for the refusal, which BeginLoadDump makes before it asks the
  // store for a reconcile.
  tavrel::testing::WriteFile(commit::StateDir(edited.LocalPath) / commit::kWorkingCopyRecoveryMarker, "{}");
  auto held = std::make_shared<LocalIntentLock>();

  struct Case {
    const char* name;
    std::string repo;
    // Left out in most cases, which means no limit was given. The service passes the value on
    // unchecked, so the 0 below is refused by the store's BeginReconcile.
    std::optional<int64_t> keep;
    std::string want;
    bool lockHeld = false;
  };
  const std::vector<Case> cases = {
      {.name = "a relocating repository", .repo = "moving", .want = "only an attached repository can be reconciled"},
      {.name = "a queued relocation", .repo = "queued", .want = "repository has a queued relocation"},
      {.name = "a repository without a record", .repo = "unknown", .want = "file does not exist"},
      {.name = "keeping no revision at all",
       .repo = "docs",
       .keep = 0,
       .want = "load dump keep_last_revisions must be at least 1"},
      {.name = "a local mutation awaiting recovery",
       .repo = "edited",
       .want = "unfinished local SVN operation is awaiting recovery"},
      {.name = "the local-intent lock held elsewhere",
       .repo = "docs",
       .want = "working copy writer is busy",
       .lockHeld = true},
  };
  // Taken after the set-up, so the relocating and queued records are part of the comparison too.
  const std::vector<localrepo::Record> before = store_->List();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock is in place in the other cases as well. BeginLoadDump enters it before anything can
    // refuse, so a refusal that kept it would make the next case fail with "working copy writer is
    // busy".
    svc_->localIntentMu = held;
    // Declared inside the loop so that the held lock is freed at the end of its own case.
    std::optional<LocalIntentRelease> busy;
    if (c.lockHeld) busy = held->TryEnter();
    EXPECT_THAT(svc_->BeginLoadDump(kServer, c.repo, false, c.keep), FailsWith(c.want));
  }
  EXPECT_EQ(store_->List(), before);
  // The callback runs after BeginReconcile has succeeded, so a refusal at any earlier step must
  // leave this list empty.
  EXPECT_TRUE(LoadDumps().empty());
  // The refused request left the lock free again.
  EXPECT_TRUE(held->TryEnter().has_value());
}

}  // namespace
}  // namespace tavrel::lifecycle::detail
