// provisioner_e2e_test.cpp: the provisioner against the real user's server
// on loopback: a folder becomes a repository and is handed over, an
// interrupted creation resumes on a second provisioner without a second
// server repository, existing repositories are attached in full and
// sparsely, a failed attachment whose folder already holds the working
// copy is adopted by the repair, and attached repositories are detached
// and deleted, a deletion resuming after a crash without a second one, and
// a deletion the server retains leaves a final recovery kit in the registry
// whose archive downloads intact.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel/provisioner_e2e_fixture.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/provisioner/attachment_responder_test_support.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioner/recovery_kit_hooks.hpp"
#include "pkg/provisioning/content.hpp"
#include "pkg/recoverykit/recoverykit.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"

namespace tavrel::cmd {

using provisioner::DefaultAttachmentSVN;
using provisioner::NewDaemonProvisioner;

using statelane::ProvisionedAttachment;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;

namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using repoinstances::testing::RunTool;

using e2e::EventuallyWithin;
using e2e::kProvisionerClient;
using e2e::ProvisionerEndToEnd;

TEST_F(ProvisionerEndToEnd, FolderBecomesARepositoryAndIsHandedOver) {
  const fs::path folder = folders_ / "documents";
  const std::string id = Creation(folder, 250);
  auto p = Provisioner();
  const bool attached = RunUntilAttached(*p, id);
  ASSERT_TRUE(attached) << local_->Get(id)->State << ": " << local_->Get(id)->LastError;

  const lr::Record rec = *local_->Get(id);
  EXPECT_EQ(rec.Access, "rw");
  EXPECT_TRUE(rec.RepoURL.starts_with("svn+ssh://")) << rec.RepoURL;
  EXPECT_EQ(rec.LastError, "");
  EXPECT_EQ(provisioning_->Get(id)->State, provisioning::kStateActive);
  EXPECT_EQ(p->ImportProgress(id), std::nullopt);
  EXPECT_EQ(ServerRepositories(), 1u);

  std::vector<ProvisionedAttachment> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  const config::Repo& repo = messages[0].Repo;
  EXPECT_FALSE(messages[0].Quiesce);
  EXPECT_EQ(repo.ID, rec.RepoID);
  EXPECT_EQ(repo.RepoURL, rec.RepoURL);
  EXPECT_EQ(repo.LocalPath, folder.string());
  EXPECT_EQ(repo.ServerID, "home");
  EXPECT_EQ(repo.SSHHostName, "127.0.0.1");
  EXPECT_EQ(repo.SSHPort, server_.port());
  EXPECT_EQ(repo.SessionTimeout, std::chrono::minutes(30));
  EXPECT_EQ(repo.Access, "rw");

  // Every file is on the server, in commits of at most 100 files.
  const std::string url = "file://" + ServerRepo("documents").string();
  auto list = RunTool({"svn", "list", "-R", url});
  size_t files = 0;
  for (std::string_view line : base::SplitAt(list.stdout_data, "\n")) {
    if (line.ends_with(".txt")) files++;
  }
  EXPECT_EQ(files, 250u);
  auto youngest = RunTool({"svnlook", "youngest", ServerRepo("documents").string()});
  EXPECT_EQ(base::TrimSpace(youngest.stdout_data), "3");
  EXPECT_THAT(
      ValidateWorkingCopyIdentity(folder.string(), ExpectedWorkingCopyIdentity("home", rec.RepoID, rec.RepoURL)),
      IsOk());

  // After a restart the finished creation is handed over once more and
  // nothing runs again.
  Reopen();
  auto again = Provisioner();
  ASSERT_TRUE(again->restoreOperations(base::Context::Background()));
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_EQ(again->queuedCount(), 0u);
}

TEST_F(ProvisionerEndToEnd, InterruptedCreationResumesWithoutASecondServerRepository) {
  const fs::path folder = folders_ / "archive";
  const std::string id = Creation(folder, 500);
  {
    auto p = Provisioner();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread worker([&, ctx = ctx] { p->Run(ctx); });
    // Stop the daemon once the first commit of the import is through.
    const bool importing = EventuallyWithin(
        [&] {
          auto progress = p->ImportProgress(id);
          return progress && progress->FilesDone >= 100;
        },
        400s);
    cancel();
    worker.join();
    ASSERT_TRUE(importing);
    EXPECT_EQ(p->ImportProgress(id), std::nullopt);
  }
  const lr::Record stopped = *local_->Get(id);
  ASSERT_EQ(stopped.State, lr::kStateRepositoryCreated);
  EXPECT_EQ(stopped.LastError, "");
  EXPECT_NE(provisioning_->Get(id)->State, provisioning::kStateActive);
  EXPECT_EQ(Messages().size(), 0u);

  // The next start resumes it; a retry asked for meanwhile queues it once.
  Reopen();
  auto p = Provisioner();
  auto retried = p->RepairLifecycle(base::Context::Background(), id, "retry");
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(retried->State, lr::kStateRepositoryCreated);
  EXPECT_EQ(p->queuedCount(), 1u);
  const bool attached = RunUntilAttached(*p, id);
  ASSERT_TRUE(attached) << local_->Get(id)->State << ": " << local_->Get(id)->LastError;
  EXPECT_EQ(local_->Get(id)->RepoID, stopped.RepoID);
  EXPECT_EQ(ServerRepositories(), 1u);
  EXPECT_EQ(Messages().size(), 1u);
  auto list = RunTool({"svn", "list", "-R", "file://" + ServerRepo("archive").string()});
  size_t files = 0;
  for (std::string_view line : base::SplitAt(list.stdout_data, "\n")) {
    if (line.ends_with(".txt")) files++;
  }
  EXPECT_EQ(files, 500u);
}

TEST_F(ProvisionerEndToEnd, AttachesExistingRepositoriesInEveryShape) {
  const std::string docs = ServerRepository("docs");
  auto p = Provisioner();

  const lr::Record full = Attaching(docs, "docs", folders_ / "full");
  p->runOne(base::Context::Background(), full.OperationID);
  ASSERT_EQ(local_->Get(full.OperationID)->State, lr::kStateAttached) << local_->Get(full.OperationID)->LastError;
  EXPECT_EQ(::tavrel::testing::ReadFile(folders_ / "full" / "docs" / "a.txt"), "a\n");
  EXPECT_THAT(
      ValidateWorkingCopyIdentity((folders_ / "full").string(), ExpectedWorkingCopyIdentity("home", docs, Url("docs"))),
      IsOk());
  std::vector<ProvisionedAttachment> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Repo.ID, docs);
  EXPECT_EQ(messages[0].Repo.LocalPath, (folders_ / "full").string());
  EXPECT_EQ(messages[0].Repo.SSHPort, server_.port());
  EXPECT_FALSE(messages[0].Repo.Sparse);

  // The same repository again, sparsely, once the full copy is detached:
  // the root at depth empty and docs/ in full.
  ASSERT_TRUE(local_->BeginDetach("home", docs, false));
  ASSERT_TRUE(local_->CompleteDetach(full.OperationID));
  const lr::Record sparse = Attaching(docs, "docs", folders_ / "sparse", "docs", true);
  p->runOne(base::Context::Background(), sparse.OperationID);
  ASSERT_EQ(local_->Get(sparse.OperationID)->State, lr::kStateAttached) << local_->Get(sparse.OperationID)->LastError;
  EXPECT_TRUE(fs::exists(folders_ / "sparse" / "docs" / "b.txt"));
  EXPECT_FALSE(fs::exists(folders_ / "sparse" / "readme.txt"));
  messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].Repo.Sparse);

  // An upload shelf gets its bare root only.
  const std::string shelf = ServerRepository("shelf");
  auto shelfRecord = local_->BeginShelfAttach("home", shelf, Url("shelf"), (folders_ / "shelf").string());
  ASSERT_TRUE(shelfRecord) << shelfRecord.error().Message();
  p->runOne(base::Context::Background(), shelfRecord->OperationID);
  ASSERT_EQ(local_->Get(shelfRecord->OperationID)->State, lr::kStateAttached)
      << local_->Get(shelfRecord->OperationID)->LastError;
  EXPECT_TRUE(fs::exists(folders_ / "shelf" / ".svn"));
  EXPECT_FALSE(fs::exists(folders_ / "shelf" / "readme.txt"));
  messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Repo.Purpose, "upload_shelf");
  EXPECT_EQ(messages[0].Repo.Access, "r");

  // A fresh checkout that fails leaves no working-copy metadata behind.
  const lr::Record missing = Attaching("r-missing", "missing", folders_ / "missing");
  p->runOne(base::Context::Background(), missing.OperationID);
  const lr::Record failed = *local_->Get(missing.OperationID);
  EXPECT_EQ(failed.State, lr::kStateError);
  EXPECT_TRUE(failed.LastError.starts_with("checkout shared repository: ")) << failed.LastError;
  EXPECT_FALSE(fs::exists(folders_ / "missing" / ".svn"));
  EXPECT_EQ(Messages().size(), 0u);
}

TEST_F(ProvisionerEndToEnd, ResumedAttachmentsThatCannotBeTrusted) {
  const std::string docs = ServerRepository("docs");
  const std::string board = ServerRepository("board");
  auto p = Provisioner();
  auto svn = DefaultAttachmentSVN(Profile(), "test");

  // A folder that holds a working copy of another repository is refused
  // before anything changes it.
  const fs::path foreign = folders_ / "foreign";
  ASSERT_TRUE(svn->Checkout(base::Context::Background(), Url("board"), foreign.string()));
  const lr::Record wrong = Attaching(docs, "docs", foreign);
  p->runOne(base::Context::Background(), wrong.OperationID);
  EXPECT_EQ(local_->Get(wrong.OperationID)->State, lr::kStateError);
  EXPECT_EQ(local_->Get(wrong.OperationID)->LastError, "working copy URL does not match lifecycle authority");
  EXPECT_TRUE(fs::exists(foreign / ".svn"));
  EXPECT_FALSE(fs::exists(foreign / ".tavrel"));
  ASSERT_TRUE(local_->Abandon(wrong.OperationID));

  // A resumed working copy with a local change is not attached; the repair
  // that abandons it finds the working copy of the URL and adopts it.
  const fs::path modified = folders_ / "modified";
  ASSERT_TRUE(svn->Checkout(base::Context::Background(), Url("docs"), modified.string()));
  WriteFile(modified / "docs" / "a.txt", "changed\n");
  const lr::Record changed = Attaching(docs, "docs", modified);
  p->runOne(base::Context::Background(), changed.OperationID);
  const lr::Record failed = *local_->Get(changed.OperationID);
  EXPECT_EQ(failed.State, lr::kStateError);
  EXPECT_TRUE(failed.LastError.starts_with("checkout is incomplete or modified at")) << failed.LastError;
  EXPECT_NE(failed.LastError.find("a.txt (modified)"), std::string::npos) << failed.LastError;
  EXPECT_TRUE(fs::exists(modified / ".svn"));
  EXPECT_EQ(Messages().size(), 0u);

  auto repaired = p->RepairLifecycle(base::Context::Background(), changed.OperationID, "abandon");
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(repaired->State, lr::kStateAttached);
  std::vector<ProvisionedAttachment> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Repo.ID, docs);
  EXPECT_EQ(messages[0].Repo.LocalPath, modified.string());

  // A clean working copy left by an interrupted attempt is resumed and
  // attached; its identity file is written on the way.
  const fs::path resumed = folders_ / "resumed";
  ASSERT_TRUE(svn->Checkout(base::Context::Background(), Url("board"), resumed.string()));
  const lr::Record again = Attaching(board, "board", resumed);
  p->runOne(base::Context::Background(), again.OperationID);
  ASSERT_EQ(local_->Get(again.OperationID)->State, lr::kStateAttached) << local_->Get(again.OperationID)->LastError;
  EXPECT_THAT(ValidateWorkingCopyIdentity(resumed.string(), ExpectedWorkingCopyIdentity("home", board, Url("board"))),
              IsOk());
  EXPECT_TRUE(fs::exists(resumed / ".tavrel" / "state" / "working-copy.json"));
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(ProvisionerEndToEnd, DetachKeepsTheFilesAndACrashedDeletionResumesWithoutASecondOne) {
  const std::string docs = ServerRepository("docs");
  const std::string board = ServerRepository("board");
  auto p = Provisioner();
  const lr::Record kept = Attaching(board, "board", folders_ / "board");
  const lr::Record deleted = Attaching(docs, "docs", folders_ / "docs");
  p->runOne(base::Context::Background(), kept.OperationID);
  p->runOne(base::Context::Background(), deleted.OperationID);
  ASSERT_EQ(local_->Get(kept.OperationID)->State, lr::kStateAttached);
  ASSERT_EQ(local_->Get(deleted.OperationID)->State, lr::kStateAttached);
  Messages();
  provisioner::testsupport::attachmentResponder supervisor(attachments_);

  // A detach leaves the files as an ordinary folder; the repository stays
  // on the server.
  ASSERT_THAT(local_->BeginDetach("home", board, false), IsOk());
  auto detached = p->Detach(base::Context::Background(), kept.OperationID);
  ASSERT_THAT(detached, IsOk());
  EXPECT_EQ(detached->State, lr::kStateDetached);
  EXPECT_EQ(::tavrel::testing::ReadFile(folders_ / "board" / "docs" / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(folders_ / "board" / ".svn"));
  EXPECT_FALSE(fs::exists(folders_ / "board" / ".tavrel"));
  EXPECT_TRUE(fs::exists(ServerRepo("board")));

  // The daemon stops after the server deleted the repository and before the
  // deletion could be recorded.
  std::atomic<bool> crashed{false};
  lr::Store::Options crashing;
  crashing.replace = [&](const fs::path& temp, const fs::path& target) -> base::Status {
    if (crashed) return base::Fail("the daemon stopped");
    if (std::rename(temp.c_str(), target.c_str()) != 0)
      return base::Fail(base::ErrnoError("rename", temp.native(), errno));
    return base::Ok();
  };
  {
    auto store = lr::Store::Open(tmp_ / "state" / lr::kLifecycleFileName, crashing);
    ASSERT_THAT(store, IsOk());
    ASSERT_THAT((*store)->BeginDelete("home", docs, "docs"), IsOk());
    auto dying = NewDaemonProvisioner(*store, provisioning_, {Profile()});
    dying->SetAttachments(attachments_);
    crashed = true;
    EXPECT_THAT(dying->Detach(base::Context::Background(), deleted.OperationID), FailsWith("the daemon stopped"));
  }
  EXPECT_FALSE(fs::exists(ServerRepo("docs")));

  // The next start finds the deletion unrecorded and sends the same ticket,
  // which the server answers with the first outcome (a ticket of its own
  // would be refused: the repository is no longer hosted).
  Reopen();
  const lr::Record resumed = *local_->Get(deleted.OperationID);
  EXPECT_EQ(resumed.State, lr::kStateDeleting);
  EXPECT_FALSE(resumed.ServerDeleteCompleted);
  auto again = Provisioner();
  again->runOne(base::Context::Background(), deleted.OperationID);
  const lr::Record done = *local_->Get(deleted.OperationID);
  ASSERT_EQ(done.State, lr::kStateDeleted) << done.LastError;
  EXPECT_TRUE(done.ServerDeleteCompleted);
  EXPECT_FALSE(done.RetainUntil.empty());
  EXPECT_TRUE(done.LocalCleanupCompleted);
  // The server keeps the repository aside, and its recovery was prepared
  // once.
  EXPECT_TRUE(done.RecoveryPrepared);
  EXPECT_TRUE(fs::exists(done.RecoveryKitPath));
  EXPECT_EQ(done.LastError, "");
  EXPECT_EQ(::tavrel::testing::ReadFile(folders_ / "docs" / "docs" / "b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(folders_ / "docs" / ".svn"));
  EXPECT_FALSE(fs::exists(folders_ / "docs" / ".tavrel"));
  EXPECT_TRUE(fs::exists(ServerRepo("board")));
  EXPECT_EQ(ServerRepositories(), 1u);

  // Every run stopped the runtime and detached it first.
  std::vector<ProvisionedAttachment> sent = supervisor.Messages();
  ASSERT_EQ(sent.size(), 3u);
  for (const ProvisionedAttachment& m : sent) {
    EXPECT_TRUE(m.Quiesce && m.Detach);
  }
  EXPECT_EQ(sent[0].Repo.ID, board);
  EXPECT_EQ(sent[2].Repo.ID, docs);
}

TEST_F(ProvisionerEndToEnd, ARetainedDeletionLeavesAKitWhoseArchiveDownloads) {
  const std::string vault = ServerRepository("vault");
  auto p = Provisioner();
  const fs::path registry = registry_;
  const lr::Record attached = Attaching(vault, "vault", folders_ / "vault");
  p->runOne(base::Context::Background(), attached.OperationID);
  ASSERT_EQ(local_->Get(attached.OperationID)->State, lr::kStateAttached);
  Messages();
  provisioner::testsupport::attachmentResponder supervisor(attachments_);

  ASSERT_THAT(local_->BeginDelete("home", vault, "vault"), IsOk());
  auto deleted = p->Detach(base::Context::Background(), attached.OperationID);
  ASSERT_THAT(deleted, IsOk());
  ASSERT_EQ(deleted->State, lr::kStateDeleted) << deleted->LastError;
  EXPECT_TRUE(deleted->RecoveryPrepared);
  const std::string operation = deleted->DetachOperationID;
  const std::string folder = *clientprofile::StateDirName("home");
  EXPECT_EQ(deleted->RecoveryKitPath, (registry / ("tavrel-recovery-" + folder + "-" + operation + ".tkr")).string());

  // The registry finds the final kit, and the kit names the archive of the
  // deleted repository.
  const base::WallTime now = base::Clock::Real()->WallNow();
  auto entry = recoverykit::Registry{.Root = registry}.Find(operation, now);
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->KitPath, deleted->RecoveryKitPath);
  EXPECT_EQ(entry->ServerID, "home");
  EXPECT_EQ(entry->ServerName, "Home");
  EXPECT_EQ(entry->ArchiveCount, 1);
  auto kit = recoverykit::Load(entry->KitPath, now);
  ASSERT_THAT(kit, IsOk());
  ASSERT_EQ(kit->Manifest.Archives.size(), 1u);
  const recoverykit::RecoveryArchive archive = kit->Manifest.Archives[0];
  EXPECT_EQ(archive.RepoID, vault);
  EXPECT_EQ(kit->Manifest.OperationID, operation);
  EXPECT_FALSE(kit->RealmID.empty());

  // The kit alone fetches the archive: its own key, the pinned host key.
  std::vector<std::string> paths;
  ASSERT_THAT(recoverykit::Download(base::Context::Background(), tmp_ / "out", now, *kit, paths), IsOk());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], (tmp_ / "out" / (vault + ".svndump")).string());
  const std::string dump = ::tavrel::testing::ReadFile(paths[0]);
  EXPECT_EQ(base::Sha256Hex(dump), archive.SHA256);
  EXPECT_EQ(static_cast<int64_t>(dump.size()), archive.Size);
  EXPECT_TRUE(dump.starts_with("SVN-fs-dump-format-version:"));
  EXPECT_NE(dump.find("docs/b.txt"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::cmd
