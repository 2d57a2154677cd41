// detach_test.cpp: the detach and delete requests of the lifecycle
// service over real stores and folders, running the real provisioner's
// detach inside the request: a detach that keeps the folder or recycles it,
// a second detach waiting for the first, the refusals that change nothing, a refused step that stays on the record,
// the dismissal of a copy the server deleted, and the delete's admission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/lifecycle/service_test_support.hpp"
#include "pkg/provisioner/attachment_responder_test_support.hpp"
#include "pkg/provisioner/provisioner.hpp"

namespace tavrel::lifecycle::detail {

using provisioner::DaemonProvisioner;
using provisioner::LocalIntentRelease;
using provisioner::ProvisionerAnchorHooks;

using statelane::AttachmentQueue;
using statelane::ProvisionedAttachment;
using statelane::kAttachmentQueueCapacity;
namespace {

namespace fs = std::filesystem;
namespace cv1 = ::tavrel::contract::v1;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testsupport::Background;
using testsupport::Eventually;
using testsupport::kServer;

class LifecycleDetach : public testsupport::LifecycleServiceTest {
 protected:
  void SetUp() override {
    provisioner_ = std::make_shared<DaemonProvisioner>(store_, prov_, std::vector<clientprofile::Profile>{});
    provisioner_->SetAttachments(attachments_);
    svc_->localIntentMu = provisioner_->LocalIntent();
    svc_->onDetach = [p = provisioner_](const base::Context& ctx, const std::string& id) { return p->Detach(ctx, id); };
    // The recycle bin of this test.
    const char* saved = std::getenv("XDG_DATA_HOME");
    savedDataHome_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (root_ / "data-home").c_str(), 1);
  }
  void TearDown() override {
    if (savedDataHome_) {
      ::setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // A folder that looks like an attached working copy of repo_id.
  localrepo::Record WorkingCopy(const std::string& repo_id) {
    const std::string folder =
        MakeFolder(repo_id, {{".svn/wc.db", "db"}, {".tavrel/state/working-copy.json", "{}"}, {"notes.txt", "mine\n"}});
    return AttachedRepository(repo_id, folder);
  }

  // The record a failed request reports.
  static const cv1::RepoLifecycleResult* Reported(const base::Result<cv1::RepoLifecycleResult>& r) {
    return r ? nullptr : base::As<cv1::RepoLifecycleResult>(r.error());
  }

  const base::Context ctx_ = base::Context::Background();
  std::shared_ptr<AttachmentQueue> attachments_ = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  provisioner::testsupport::attachmentResponder supervisor_{attachments_};
  std::shared_ptr<DaemonProvisioner> provisioner_;
  std::optional<std::string> savedDataHome_;
};

TEST_F(LifecycleDetach, DetachKeepsTheFolderOrRecyclesIt) {
  const localrepo::Record docs = WorkingCopy("docs");
  auto kept = svc_->BeginDetach(ctx_, kServer, "docs", false, false);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->State, "detached");
  EXPECT_EQ(kept->OperationID, docs.OperationID);
  EXPECT_EQ(kept->LastError, "");
  const fs::path folder(docs.LocalPath);
  EXPECT_EQ(::tavrel::testing::ReadFile(folder / "notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(folder / ".svn"));
  EXPECT_FALSE(fs::exists(folder / ".tavrel"));
  // The supervisor was asked to stop and detach the repository.
  std::vector<ProvisionedAttachment> sent = supervisor_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].Quiesce);
  EXPECT_TRUE(sent[0].Detach);
  EXPECT_EQ(sent[0].Repo.ID, "docs");
  EXPECT_EQ(sent[0].Repo.ServerID, kServer);
  EXPECT_EQ(sent[0].Repo.LocalPath, "");

  // Asking the provisioner again finds the detach done.
  auto again = provisioner_->Detach(ctx_, docs.OperationID);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->State, localrepo::kStateDetached);
  EXPECT_EQ(supervisor_.Messages().size(), 1u);

  // With delete_local the folder goes to the recycle bin, whole.
  const localrepo::Record board = WorkingCopy("board");
  auto recycled = svc_->BeginDetach(ctx_, kServer, "board", false, true);
  ASSERT_THAT(recycled, IsOk());
  EXPECT_EQ(recycled->State, "detached");
  EXPECT_FALSE(fs::exists(board.LocalPath));
  EXPECT_EQ(::tavrel::testing::ReadFile(root_ / "data-home" / "Trash" / "files" / "board" / "notes.txt"), "mine\n");
  EXPECT_TRUE(store_->Get(board.OperationID)->DeleteLocal);
}

TEST_F(LifecycleDetach, ASecondDetachWaitsForTheFirstAndFindsItDone) {
  const localrepo::Record docs = WorkingCopy("docs");
  ASSERT_THAT(store_->BeginDetach(kServer, "docs", false), IsOk());
  DaemonProvisioner::DetachLock running = provisioner_->lockDetach();
  Background<localrepo::Record> second([&] { return provisioner_->Detach(ctx_, docs.OperationID); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.Done());
  // The first one ends meanwhile.
  ASSERT_THAT(store_->CompleteDetach(docs.OperationID), IsOk());
  running.unlock();
  auto found = second.Answer();
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->State, localrepo::kStateDetached);
  EXPECT_TRUE(supervisor_.Messages().empty());
}

TEST_F(LifecycleDetach, RefusalsBeforeTheStoreChangeNothing) {
  const localrepo::Record docs = WorkingCopy("docs");
  const std::vector<localrepo::Record> before = store_->List();
  {
    std::optional<LocalIntentRelease> held = provisioner_->LocalIntent()->TryEnter();
    ASSERT_TRUE(held);
    EXPECT_THAT(svc_->BeginDetach(ctx_, kServer, "docs", false, false), FailsWith("working copy writer is busy"));
  }
  tavrel::testing::WriteFile(commit::StateDir(docs.LocalPath) / commit::kFileReleaseJournal, "{}");
  EXPECT_THAT(svc_->BeginDetach(ctx_, kServer, "docs", false, false),
              FailsWith(commit::LocalMutationPendingError(docs.LocalPath).Message()));
  EXPECT_EQ(store_->List(), before);
  EXPECT_TRUE(fs::exists(fs::path(docs.LocalPath) / ".svn"));
  EXPECT_TRUE(supervisor_.Messages().empty());

  // A copy the server deleted is dismissed, not detached; its metadata
  // clean-up must have finished first.
  WorkingCopy("gone");
  ASSERT_THAT(store_->ObserveRemoteDeletion(kServer, "gone"), IsOk());
  EXPECT_THAT(svc_->BeginDetach(ctx_, kServer, "gone", false, false),
              FailsWith("local projection requires confirmed deletion and completed metadata cleanup"));
  EXPECT_TRUE(supervisor_.Messages().empty());
}

TEST_F(LifecycleDetach, AFailedStepStaysOnTheRecordAndIsReported) {
  // An Explorer point cannot be detached without the Explorer side: the
  // record stays detaching with the refusal, the folder untouched.
  const std::string folder = MakeFolder("anchor", {{".svn/wc.db", "db"}});
  auto begun = store_->BeginAnchorAttach(kServer, "anchor", folder, false);
  ASSERT_THAT(begun, IsOk());
  ASSERT_THAT(store_->ApproveAttach(begun->OperationID, kServer, "anchor", "svn+ssh://host/anchor", "rw"), IsOk());
  ASSERT_THAT(store_->MarkAttached(begun->OperationID, "anchor"), IsOk());
  const std::string refusal =
      "Explorer anchor cleanup is unavailable; keep the folder and retry with the Cloud Files helper installed";
  auto refused = svc_->BeginDetach(ctx_, kServer, "anchor", false, false);
  EXPECT_THAT(refused, FailsWith(refusal));
  const cv1::RepoLifecycleResult* reported = Reported(refused);
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->State, "detaching");
  EXPECT_EQ(reported->LastError, refusal);
  EXPECT_EQ(store_->Get(begun->OperationID)->LastError, refusal);
  EXPECT_TRUE(fs::exists(fs::path(folder) / ".svn"));

  // The Explorer side, once there, lets the repeated request finish it.
  int anchorDetaches = 0;
  ProvisionerAnchorHooks anchors;
  anchors.detachAnchor = [&](const base::Context&, const localrepo::Record& r) {
    EXPECT_EQ(r.OperationID, begun->OperationID);
    anchorDetaches++;
    return base::Ok();
  };
  provisioner_->SetAnchorHooks(anchors);
  auto finished = svc_->BeginDetach(ctx_, kServer, "anchor", false, false);
  ASSERT_THAT(finished, IsOk());
  EXPECT_EQ(finished->State, "detached");
  EXPECT_EQ(finished->LastError, "");
  EXPECT_EQ(anchorDetaches, 1);

  // Without the provisioner's detach the begun record waits for it.
  WorkingCopy("waits");
  svc_->onDetach = nullptr;
  EXPECT_THAT(svc_->BeginDetach(ctx_, kServer, "waits", false, false),
              FailsWith("repository detach executor is unavailable"));
  auto waiting = store_->CurrentLifecycle(kServer, "waits");
  ASSERT_THAT(waiting, IsOk());
  EXPECT_EQ(waiting->State, localrepo::kStateDetaching);
}

TEST_F(LifecycleDetach, DeleteAdmission) {
  // A refused admission writes nothing.
  const localrepo::Record docs = WorkingCopy("docs");
  const std::vector<localrepo::Record> before = store_->List();
  svc_->deleteAdmissionCheck = [](const std::string&, const std::string& repo_id) -> base::Status {
    if (repo_id == "docs") return base::Fail(errcat::New("repo.delete_forbidden").Err());
    return base::Ok();
  };
  auto forbidden = svc_->BeginDelete(ctx_, kServer, "docs", "Docs");
  ASSERT_FALSE(forbidden);
  const errcat::Fault* fault = errcat::Find(forbidden.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Spec.Key.str(), "repo.delete_forbidden");
  EXPECT_EQ(store_->List(), before);

  // A repository without a local record still gets a deletion record, and
  // the provisioner's step runs: here it needs the server's profile.
  auto remote = svc_->BeginDelete(ctx_, kServer, "remote-only", "  Remote  ");
  EXPECT_THAT(remote, FailsWith("activated client profile is unavailable"));
  const cv1::RepoLifecycleResult* reported = Reported(remote);
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->State, "deleting");
  EXPECT_FALSE(reported->ServerDeleteCompleted);
  auto deleting = store_->CurrentLifecycle(kServer, "remote-only");
  ASSERT_THAT(deleting, IsOk());
  EXPECT_EQ(deleting->State, localrepo::kStateDeleting);
  EXPECT_TRUE(deleting->DeleteRepository);
  EXPECT_EQ(deleting->DisplayName, "Remote");
  EXPECT_EQ(deleting->LocalPath, "");
  EXPECT_EQ(deleting->LastError, "activated client profile is unavailable");

  // A delete that waits for the lock while the repository's records change
  // is refused, and lets go of the lock.
  const localrepo::Record board = WorkingCopy("board");
  std::optional<LocalIntentRelease> held = provisioner_->LocalIntent()->TryEnter();
  ASSERT_TRUE(held);
  Background<cv1::RepoLifecycleResult> waiting([&] { return svc_->BeginDelete(ctx_, kServer, "board", "Board"); });
  ASSERT_TRUE(Eventually([&] { return provisioner_->LocalIntent()->Waiters() == 1; }));
  ASSERT_THAT(store_->BeginDetach(kServer, "board", false), IsOk());
  held->Release();
  auto changed = waiting.Answer();
  ASSERT_FALSE(changed);
  fault = errcat::Find(changed.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Spec.Key.str(), "repo.delete_state_changed");
  EXPECT_EQ(store_->Get(board.OperationID)->State, localrepo::kStateDetaching);
  EXPECT_TRUE(provisioner_->LocalIntent()->TryEnter());
  EXPECT_TRUE(supervisor_.Messages().empty());
}

}  // namespace
}  // namespace tavrel::lifecycle::detail
