// requests_test.cpp: create and attach requests over real lifecycle
// and provisioning stores and real folders.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/commit/errors.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/lifecycle/service_test_support.hpp"

namespace tavrel::lifecycle::detail {

using provisioner::LocalIntentLock;
using provisioner::LocalIntentRelease;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testsupport::Background;
using testsupport::kClient;
using testsupport::kServer;
using testsupport::LifecycleServiceTest;

using Answer = contract::v1::RepoLifecycleResult;

TEST_F(LifecycleServiceTest, CreateIntoAMissingFolderQueuesAnEmptySnapshot) {
  const std::string folder = Folder("new/docs");
  auto got = svc_->BeginCreate(kServer, "  Docs  ", folder);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "request_pending");
  EXPECT_EQ(got->ServerID, kServer);
  EXPECT_EQ(got->LocalPath, folder);
  EXPECT_EQ(Created(), std::vector<std::string>{got->OperationID});

  std::optional<localrepo::Record> r = store_->Get(got->OperationID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->DisplayName, "Docs");
  auto op = prov_->Get(got->OperationID);
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->State, provisioning::kStateLocalValidated);
  EXPECT_EQ(op->ClientID, kClient);
  EXPECT_EQ(op->LocalPath, folder);
  EXPECT_EQ(op->Name, "Docs");
  EXPECT_EQ(op->SnapshotBytes, 0);
  EXPECT_EQ(op->SnapshotPaths, 0);
  EXPECT_FALSE(op->Archive.has_value());
}

TEST_F(LifecycleServiceTest, CreateOfAFolderCountsItsFoldersFilesAndBytes) {
  const std::string folder = MakeFolder("src", {{"a.txt", "abc"}, {"sub/b.txt", "hello"}, {"sub/deeper/c", ""}});
  // The canonical path is stored, never the caller's spelling.
  auto got = svc_->BeginCreate(kServer, "Src", (root_ / "work" / "." / "src").string() + "/");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->LocalPath, folder);
  auto op = prov_->Get(got->OperationID);
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->SnapshotBytes, 8);
  // sub, sub/deeper and three files.
  EXPECT_EQ(op->SnapshotPaths, 5);
}

TEST_F(LifecycleServiceTest, CreateRefusesAFolderWithALink) {
  const std::string folder = MakeFolder("linked", {{"a.txt", "abc"}});
  fs::create_symlink("/etc/hostname", fs::path(folder) / "link");
  EXPECT_THAT(svc_->BeginCreate(kServer, "Linked", folder), FailsContaining("symbolic link"));
  EXPECT_TRUE(store_->List().empty());
  EXPECT_TRUE(Created().empty());
}

TEST_F(LifecycleServiceTest, SecondCreateOfACreatedRepositoryResumesItsOperation) {
  const std::string folder = MakeFolder("src", {{"a.txt", "abc"}});
  localrepo::Record created = CreatedRepository(folder);
  ASSERT_THAT(store_->MarkError(created.OperationID, base::Error::New("initial import failed")), IsOk());
  ASSERT_EQ(store_->Get(created.OperationID)->LastError, "initial import failed");

  auto again = svc_->BeginCreate(kServer, "Another name", folder);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->OperationID, created.OperationID);
  EXPECT_EQ(again->State, "repository_created");
  EXPECT_EQ(again->RepoID, "created");
  EXPECT_EQ(again->LastError, "");
  EXPECT_EQ(Created(), (std::vector<std::string>{created.OperationID, created.OperationID}));
  EXPECT_EQ(store_->List().size(), 1u);

  // Another folder of the same server is a new creation.
  auto other = svc_->BeginCreate(kServer, "Other", MakeFolder("other"));
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(other->OperationID, created.OperationID);
  EXPECT_EQ(other->State, "request_pending");
  EXPECT_EQ(store_->List().size(), 2u);
}

TEST_F(LifecycleServiceTest, ResumedCreateRefusesWhileFileContentsAreElsewhere) {
  const std::string folder = MakeFolder("src", {{"a.txt", "abc"}, {"sub/cloud.bin", ""}});
  localrepo::Record created = CreatedRepository(folder);
  ASSERT_THAT(store_->MarkError(created.OperationID, base::Error::New("initial import failed")), IsOk());
  const std::string cloud = folder + "/sub/cloud.bin";
  // A placeholder of another provider whose bytes are not on this disk.
  if (::lsetxattr(cloud.c_str(), "user.tavrel.placeholder", "empty", 5, 0) != 0) {
    GTEST_SKIP() << "user extended attributes unavailable here: " << std::strerror(errno);
  }
  EXPECT_THAT(svc_->BeginCreate(kServer, "Created", folder), FailsContaining("repo.initial_content_unavailable"));
  // Nothing resumed: the failure stays on the record and nothing is queued again.
  EXPECT_EQ(store_->Get(created.OperationID)->LastError, "initial import failed");
  EXPECT_EQ(Created(), std::vector<std::string>{created.OperationID});
  EXPECT_EQ(store_->List().size(), 1u);
}

TEST_F(LifecycleServiceTest, CreateOfAnotherServerDoesNotResumeACreatedRepository) {
  const std::string folder = MakeFolder("src");
  localrepo::Record created = CreatedRepository(folder);
  svc_->clientID = [](const std::string&) { return std::string(kClient); };
  // The created repository's folder is taken for every other operation.
  EXPECT_THAT(svc_->BeginCreate("other-srv", "Src", folder), FailsContaining("repo.locate_overlaps"));
  EXPECT_EQ(Created(), std::vector<std::string>{created.OperationID});
}

TEST_F(LifecycleServiceTest, CreateWithoutAnActivatedClientWritesNothing) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> clientID;
  };
  const std::vector<Case> cases = {
      {"no profile for the server", [](const std::string&) { return std::string(); }},
      {"no client lookup at all", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->clientID = c.clientID;
    EXPECT_THAT(svc_->BeginCreate(kServer, "Docs", MakeFolder("docs", {{"a", "1"}})),
                FailsWith("activated client profile is unavailable"));
    EXPECT_THAT(svc_->BeginCreateArchive(kServer, "Docs", Folder("loaded"), MakeFolder("dumps", {{"d", "x"}}) + "/d"),
                FailsWith("activated client profile is unavailable"));
  }
  EXPECT_TRUE(store_->List().empty());
  EXPECT_FALSE(fs::exists(path()));
  auto ops = prov_->List();
  ASSERT_THAT(ops, IsOk());
  EXPECT_TRUE(ops->empty());
  EXPECT_TRUE(Created().empty());
}

TEST_F(LifecycleServiceTest, CreateWhoseOperationCannotBeWrittenLeavesAFailedRecord) {
  // The provisioning folder is gone and a file stands in its place.
  fs::remove_all(prov_->root());
  tavrel::testing::WriteFile(prov_->root(), "not a folder");
  auto got = svc_->BeginCreate(kServer, "Docs", Folder("docs"));
  ASSERT_FALSE(got.has_value());
  std::vector<localrepo::Record> records = store_->List();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "error");
  EXPECT_EQ(records[0].LastError, got.error().Message());
  EXPECT_TRUE(Created().empty());
}

TEST_F(LifecycleServiceTest, WithoutProvisioningCreateOnlyRecordsTheRequest) {
  svc_->provisioning = nullptr;
  auto got = svc_->BeginCreate(kServer, "Docs", Folder("docs"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "request_pending");
  EXPECT_TRUE(store_->Get(got->OperationID).has_value());
  EXPECT_TRUE(Created().empty());
  EXPECT_THAT(svc_->BeginCreateArchive(kServer, "Dump", Folder("dump"), "/tmp/x.svndump"),
              FailsWith("archive provisioning is unavailable"));
  EXPECT_EQ(store_->List().size(), 1u);
}

TEST_F(LifecycleServiceTest, CreateFromAnArchiveQueuesTheArchiveImport) {
  const std::string dump = MakeFolder("dumps", {{"docs.svndump", "SVN-fs-dump-format-version: 2\n"}}) + "/docs.svndump";
  const std::string target = Folder("loaded");
  auto got = svc_->BeginCreateArchive(kServer, "Loaded", target, dump);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "request_pending");
  EXPECT_EQ(got->LocalPath, target);
  EXPECT_EQ(Created(), std::vector<std::string>{got->OperationID});
  auto op = prov_->Get(got->OperationID);
  ASSERT_THAT(op, IsOk());
  ASSERT_TRUE(op->Archive.has_value());
  EXPECT_EQ(op->Archive->Target, target);
  EXPECT_EQ(op->Archive->Source, dump);

  // The dump is loaded only into an absent or empty folder.
  EXPECT_THAT(svc_->BeginCreateArchive(kServer, "Full", MakeFolder("full", {{"a", "1"}}), dump),
              FailsContaining("repo.attach_target_not_empty"));
  EXPECT_EQ(store_->List().size(), 1u);
}

TEST_F(LifecycleServiceTest, CreateFromAnUnusableArchiveLeavesAFailedRecord) {
  auto got = svc_->BeginCreateArchive(kServer, "Loaded", Folder("loaded"), Folder("missing.svndump"));
  ASSERT_FALSE(got.has_value());
  std::vector<localrepo::Record> records = store_->List();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "error");
  EXPECT_FALSE(records[0].LastError.empty());
  EXPECT_TRUE(Created().empty());
}

TEST_F(LifecycleServiceTest, AttachIntentsRecordTheirStateAndStartNothing) {
  struct Case {
    std::string name;
    bool sparse;
    std::string sparsePath;
    bool required;
    std::string wantState;
    std::string wantSparsePath;
  };
  const std::vector<Case> cases = {
      {"full, policy pending", false, "", true, "policy_pending", ""},
      {"full, unattached", false, "", false, "unattached", ""},
      {"sparse, trimmed path", true, "  /docs/specs/ ", false, "unattached", "docs/specs"},
      {"sparse, policy pending", true, "docs", true, "policy_pending", "docs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "repo-" + std::to_string(++n);
    const std::string folder = Folder(repo);
    auto got = c.sparse ? svc_->BeginSparseAttach(kServer, repo, folder, c.sparsePath, c.required)
                        : svc_->BeginAttach(kServer, repo, folder, c.required);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->State, c.wantState);
    EXPECT_EQ(got->LocalPath, folder);
    std::optional<localrepo::Record> r = store_->Get(got->OperationID);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Sparse, c.sparse);
    EXPECT_EQ(r->SparsePath, c.wantSparsePath);
    EXPECT_FALSE(r->Anchor);
    EXPECT_EQ(r->DisplayName, repo);
  }
  EXPECT_TRUE(Created().empty());
  EXPECT_TRUE(AttachRequests().empty());
}

TEST_F(LifecycleServiceTest, AttachRefusalsComeFromThePreflightAndTheStore) {
  struct Case {
    std::string name;
    std::function<base::Result<Answer>()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sparse path of blanks and slashes",
       [&] { return svc_->BeginSparseAttach(kServer, "docs", Folder("docs"), " / / ", false); },
       "a sparse attachment needs its first path"},
      {"folder not empty",
       [&] {
         return svc_->BeginAttach(kServer, "docs", MakeFolder("full", {{"a", "1"}}), false);
       },
       "repo.attach_target_not_empty"},
      {"relative folder", [&] { return svc_->BeginAttach(kServer, "docs", "work/docs", false); },
       "local path must be absolute"},
      {"the file system root", [&] { return svc_->BeginAttach(kServer, "docs", "/", false); },
       "repo.local_volume_root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call(), FailsContaining(c.want));
  }
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(LifecycleServiceTest, ApproveAttachChecksAccessBeforeTheStore) {
  auto intent = svc_->BeginAttach(kServer, "docs", Folder("docs"), true);
  ASSERT_THAT(intent, IsOk());
  const std::vector<localrepo::Record> before = store_->List();
  for (const std::string access : {"R", "ro", "", "rw "}) {
    SCOPED_TRACE(access);
    EXPECT_THAT(svc_->ApproveAttach(intent->OperationID, kServer, "docs", "svn+ssh://host/docs", access),
                FailsWith("repository attachment access must be r or rw"));
  }
  EXPECT_EQ(store_->List(), before);
  EXPECT_TRUE(AttachRequests().empty());
}

TEST_F(LifecycleServiceTest, ApprovingTheSameIntentTwiceStartsItTwice) {
  auto intent = svc_->BeginAttach(kServer, "docs", Folder("docs"), true);
  ASSERT_THAT(intent, IsOk());
  const AttachmentRequest want{intent->OperationID, kServer, "docs", "svn+ssh://host/docs", "r"};
  for (int i = 0; i < 2; ++i) {
    auto got = svc_->ApproveAttach(intent->OperationID, kServer, "docs", "svn+ssh://host/docs", "r");
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->State, "attaching");
    EXPECT_EQ(got->OperationID, intent->OperationID);
  }
  EXPECT_EQ(AttachRequests(), (std::vector<AttachmentRequest>{want, want}));

  // Other authority for the same running approval, or another repository.
  EXPECT_THAT(svc_->ApproveAttach(intent->OperationID, kServer, "docs", "svn+ssh://host/docs", "rw"),
              FailsWith("local repository operation cannot start attachment"));
  EXPECT_THAT(svc_->ApproveAttach(intent->OperationID, kServer, "other", "svn+ssh://host/other", "r"),
              FailsWith("attachment approval does not match the persisted intent"));
  auto unknown = svc_->ApproveAttach("0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01", kServer, "docs", "svn+ssh://h/d", "r");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::IsNotExist(unknown.error()));
  EXPECT_EQ(AttachRequests().size(), 2u);
}

TEST_F(LifecycleServiceTest, ApproveAttachRefusesAnAttachedRepository) {
  localrepo::Record attached = AttachedRepository("docs", MakeFolder("docs"));
  EXPECT_THAT(svc_->ApproveAttach(attached.OperationID, kServer, "docs", "svn+ssh://host/docs", "rw"),
              FailsWith("local repository operation cannot start attachment"));
  EXPECT_TRUE(AttachRequests().empty());
}

TEST_F(LifecycleServiceTest, MarkFullDepthClearsTheSparseCopy) {
  EXPECT_THAT(svc_->MarkFullDepth(kServer, "docs"), FailsWith("no attached working copy for this repository"));
  auto intent = svc_->BeginSparseAttach(kServer, "docs", Folder("docs"), "specs", false);
  ASSERT_THAT(intent, IsOk());
  ASSERT_THAT(svc_->ApproveAttach(intent->OperationID, kServer, "docs", "svn+ssh://host/docs", "rw"), IsOk());
  // Still attaching: nothing is complete yet.
  EXPECT_THAT(svc_->MarkFullDepth(kServer, "docs"), FailsWith("no attached working copy for this repository"));
  ASSERT_THAT(store_->MarkAttached(intent->OperationID, "docs"), IsOk());
  ASSERT_THAT(svc_->MarkFullDepth(kServer, "docs"), IsOk());
  std::optional<localrepo::Record> r = store_->Get(intent->OperationID);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Sparse);
  EXPECT_EQ(r->SparsePath, "");
}

// ---- Explorer points ----

class AnchorAttachTest : public LifecycleServiceTest {
 protected:
  AnchorAttachTest() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
    work_ = ctx;
    stopWork_ = cancel;
    svc_->localIntentMu = lock_;
    svc_->anchorAdmissionCtx = work_;
    svc_->anchorEnabled = [this](const std::string& server) {
      calls_.push_back("enabled " + server);
      return enabled_;
    };
    svc_->anchorAdmissionCheck = [this](const std::string& server, const std::string& repo) -> base::Status {
      calls_.push_back("admission " + server + "/" + repo);
      if (!admission_.empty()) return base::Fail(admission_);
      return base::Ok();
    };
  }
  ~AnchorAttachTest() override { stopWork_(); }

  std::shared_ptr<LocalIntentLock> lock_ = std::make_shared<LocalIntentLock>();
  std::optional<base::Context> work_;
  base::CancelFunc stopWork_;
  bool enabled_ = true;
  std::string admission_;
  std::vector<std::string> calls_;
};

TEST_F(AnchorAttachTest, RecordsAnExplorerPointAndGivesTheLockBack) {
  auto got = svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "unattached");
  std::optional<localrepo::Record> r = store_->Get(got->OperationID);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Anchor);
  EXPECT_TRUE(r->Sparse);
  EXPECT_EQ(calls_, (std::vector<std::string>{"admission srv/docs", "enabled srv"}));
  EXPECT_TRUE(lock_->TryEnter().has_value());
  EXPECT_EQ(lock_->Waiters(), 0u);
  EXPECT_TRUE(AttachRequests().empty());
}

TEST_F(AnchorAttachTest, WithoutALockItProceedsAtOnce) {
  svc_->localIntentMu = nullptr;
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  auto got = svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "policy_pending");
}

TEST_F(AnchorAttachTest, RefusesDisabledVirtualFoldersAfterTheAdmissionCheck) {
  enabled_ = false;
  EXPECT_THAT(svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false),
              FailsWith("virtual folders are disabled"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"admission srv/docs", "enabled srv"}));
  svc_->anchorEnabled = nullptr;
  EXPECT_THAT(svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false),
              FailsWith("virtual folders are disabled"));
  EXPECT_TRUE(store_->List().empty());
  EXPECT_TRUE(lock_->TryEnter().has_value());
}

TEST_F(AnchorAttachTest, AdmissionRefusalIsAnsweredUnchanged) {
  admission_ = "[HEAD-2020] head.folder_unavailable";
  EXPECT_THAT(svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false),
              FailsWith("[HEAD-2020] head.folder_unavailable"));
  EXPECT_EQ(calls_, std::vector<std::string>{"admission srv/docs"});
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(AnchorAttachTest, BusyWhenTheLockStaysHeldForFourSeconds) {
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  const auto start = clock_->Now();
  Background<Answer> req([&] { return svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false); });
  // The request's deadline and its next tick.
  WaitAsleep(2);
  EXPECT_EQ(lock_->Waiters(), 1u);
  clock_->Advance(3975ms);
  WaitAsleep(2);
  EXPECT_FALSE(req.Done());
  clock_->Advance(25ms);
  base::Result<Answer> got = req.Answer();
  EXPECT_THAT(got, FailsWith("working copy writer is busy"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), commit::ErrLocalStatusBusy()));
  EXPECT_GE(clock_->Now() - start, 4s);
  EXPECT_EQ(lock_->Waiters(), 0u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(AnchorAttachTest, TakesTheLockOnceItIsFreedWithinTheWait) {
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  Background<Answer> req([&] { return svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false); });
  WaitAsleep(2);
  clock_->Advance(1s);
  WaitAsleep(2);
  held.reset();
  clock_->Advance(25ms);
  EXPECT_THAT(req.Answer(), IsOk());
  EXPECT_EQ(store_->List().size(), 1u);
}

TEST_F(AnchorAttachTest, EndOfTheDaemonsWorkEndsTheWait) {
  std::optional<LocalIntentRelease> held = lock_->TryEnter();
  ASSERT_TRUE(held.has_value());
  Background<Answer> req([&] { return svc_->BeginAnchorAttach(kServer, "docs", Folder("docs"), false); });
  WaitAsleep(2);
  stopWork_();
  base::Result<Answer> got = req.Answer();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Message();
  EXPECT_EQ(lock_->Waiters(), 0u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(store_->List().empty());
}

}  // namespace
}  // namespace tavrel::lifecycle::detail
