// archive_reconcile_e2e_test.cpp: the server's dump load driven by the
// provisioner against the real user's server on loopback and the real
// helper: a creation from an `svnadmin dump` that stops right after the load
// resumes without a second load and ends attached with the dump's history,
// and a reconcile stopped between the two renames of its swap puts the
// working copy back and leaves the previous copy in the recycle bin; the
// contract command "repo.load_dump" on a real socket has the server rebuild
// an attached repository and the provisioner reconcile its working copy.
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/tavrel/provisioner_e2e_fixture.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/provisioner/reconcile_run.hpp"

namespace tavrel::cmd {

using lifecycle::RepositoryLifecycleService;
using provisioner::DefaultAttachmentSVN;
using provisioner::ReconcileNewFolder;
using provisioner::ReconcileOldFolder;
using provisioner::SetLifecycleFaultHook;

using statelane::AnswerAttachment;
using statelane::AttachmentQueue;
using statelane::ProvisionedAttachment;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;

namespace {

using namespace e2e;
using ::tavrel::testing::ReadFile;

class ArchiveReconcileEndToEnd : public ProvisionerEndToEnd {
 protected:
  void SetUp() override {
    ProvisionerEndToEnd::SetUp();
    fs::create_directories(tmp_ / "data-home");
    ::setenv("XDG_DATA_HOME", (tmp_ / "data-home").c_str(), 1);
  }
  void TearDown() override {
    SetLifecycleFaultHook(nullptr);
    ::unsetenv("XDG_DATA_HOME");
  }

  static std::string Trimmed(const base::RunResult& r) {
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    return std::string(base::TrimSpace(r.stdout_data));
  }
  std::string UUIDOf(const fs::path& repository) { return Trimmed(RunTool({"svnlook", "uuid", repository.string()})); }
  std::string ServerUUID(const std::string& name) { return UUIDOf(ServerRepo(name)); }
  std::string InfoUUID(const fs::path& wc) {
    return Trimmed(RunTool({"svn", "info", "--show-item", "repos-uuid", wc.string()}));
  }

  // Answers every quiesce as the supervisor loop would, until stopped.
  struct Supervisor {
    explicit Supervisor(AttachmentQueue& q) {
      auto [c, stop] = base::Context::WithCancel(base::Context::Background());
      cancel = stop;
      worker = std::thread([&q, ctx = c] {
        while (auto m = q.Receive(ctx)) AnswerAttachment(**m, base::Ok());
      });
    }
    ~Supervisor() {
      cancel();
      worker.join();
    }
    base::CancelFunc cancel;
    std::thread worker;
  };

  // A source repository of two revisions and its dump; seed_ holds its
  // files.
  fs::path Dump() {
    const fs::path source = tmp_ / "source";
    EXPECT_TRUE(RunTool({"svnadmin", "create", source.string()}).exit.Success());
    WriteFile(seed_ / "readme.txt", "history\n");
    WriteFile(seed_ / "docs" / "a.txt", std::string(70000, 'a'));
    EXPECT_TRUE(
        RunTool({"svn", "import", "-q", "-m", "first", seed_.string(), "file://" + source.string()}).exit.Success());
    const fs::path more = tmp_ / "more";
    WriteFile(more / "b.txt", "second\n");
    EXPECT_TRUE(RunTool({"svn", "import", "-q", "-m", "second", more.string(), "file://" + source.string() + "/later"})
                    .exit.Success());
    WriteFile(seed_ / "later" / "b.txt", "second\n");
    source_uuid_ = UUIDOf(source);
    auto dumped = RunTool({"svnadmin", "dump", "-q", source.string()});
    EXPECT_TRUE(dumped.exit.Success()) << dumped.stderr_data;
    const fs::path dump = tmp_ / "history.svndump";
    WriteFile(dump, dumped.stdout_data);
    return dump;
  }

  // The durable creation of folders_/name from the dump, as the lifecycle
  // service writes it.
  std::string ArchiveCreation(const std::string& name, const fs::path& dump) {
    const fs::path target = folders_ / name;
    const std::string id = base::Uuid::NewRandom().String();
    EXPECT_TRUE(local_->BeginCreateOperation(id, "home", name, target.string()));
    EXPECT_TRUE(provisioning_->CreateValidatedArchive(id, kProvisionerClient, target.string(), name, dump.string()));
    return id;
  }

  // Runs the creation until the server's load is answered and recorded,
  // then stops it as a crash would; the loaded UUID.
  std::string RunUntilLoaded(const std::string& id, const std::string& name) {
    std::string loaded;
    auto p = Provisioner();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    SetLifecycleFaultHook([&, cancel = cancel](std::string_view point) {
      if (point != "archive-loaded") return;
      loaded = ServerUUID(name);
      cancel();
    });
    std::thread worker([&, ctx = ctx] { p->Run(ctx); });
    const bool ended =
        EventuallyWithin([&, ctx = ctx] { return ctx.IsDone() || !local_->Get(id)->LastError.empty(); }, 400s);
    cancel();
    worker.join();
    SetLifecycleFaultHook(nullptr);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(loaded.empty()) << local_->Get(id)->LastError;
    EXPECT_NE(loaded, source_uuid_);
    const lr::Record stopped = *local_->Get(id);
    EXPECT_EQ(stopped.State, lr::kStateRepositoryCreated);
    EXPECT_EQ(stopped.LastError, "");
    EXPECT_TRUE(provisioning_->Get(id)->Archive);
    if (provisioning_->Get(id)->Archive) {
      EXPECT_EQ(provisioning_->Get(id)->Archive->LoadedUUID, loaded);
    }
    EXPECT_FALSE(fs::exists(folders_ / name / ".svn"));
    return loaded;
  }

  fs::path seed_ = tmp_ / "seed";
  std::string source_uuid_;
};

TEST_F(ArchiveReconcileEndToEnd, ArchiveCreationStoppedAfterTheLoadResumesWithoutASecondLoad) {
  const fs::path dump = Dump();
  const fs::path target = folders_ / "history";
  const std::string id = ArchiveCreation("history", dump);
  const std::string loaded = RunUntilLoaded(id, "history");
  ASSERT_FALSE(loaded.empty());

  Reopen();
  auto p = Provisioner();
  const bool attached = RunUntilAttached(*p, id);
  ASSERT_TRUE(attached) << local_->Get(id)->State << ": " << local_->Get(id)->LastError;

  const lr::Record rec = *local_->Get(id);
  EXPECT_EQ(rec.Access, "rw");
  EXPECT_EQ(rec.LastError, "");
  EXPECT_TRUE(provisioning_->Get(id)->Archive->Completed);
  // No second load: the repository is still the generation of the first.
  EXPECT_EQ(ServerUUID("history"), loaded);
  EXPECT_EQ(InfoUUID(target), loaded);
  EXPECT_EQ(Trimmed(RunTool({"svnlook", "youngest", ServerRepo("history").string()})), "2");
  auto log = RunTool({"svn", "log", "-q", "file://" + ServerRepo("history").string()});
  EXPECT_NE(log.stdout_data.find("r2 "), std::string::npos) << log.stdout_data;
  // Every file of the dump, byte for byte, and nothing of the carrier.
  for (const char* rel : {"readme.txt", "docs/a.txt", "later/b.txt"}) {
    EXPECT_EQ(ReadFile(target / rel), ReadFile(seed_ / rel)) << rel;
  }
  EXPECT_FALSE(fs::exists(target / provisioning::kArchiveFileName));
  EXPECT_THAT(
      ValidateWorkingCopyIdentity(target.string(), ExpectedWorkingCopyIdentity("home", rec.RepoID, rec.RepoURL)),
      IsOk());
  std::vector<ProvisionedAttachment> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Repo.LocalPath, target.string());
}

// A target that a resumed completion finds with a working copy of the loaded
// generation holding a local change is refused and keeps the change.
TEST_F(ArchiveReconcileEndToEnd, ResumedArchiveTargetWithLocalChangesIsKept) {
  const fs::path target = folders_ / "edited";
  const std::string id = ArchiveCreation("edited", Dump());
  ASSERT_FALSE(RunUntilLoaded(id, "edited").empty());
  auto svn = DefaultAttachmentSVN(Profile(), "test");
  ASSERT_TRUE(svn->Checkout(base::Context::Background(), local_->Get(id)->RepoURL, target.string()));
  WriteFile(target / "readme.txt", "mine\n");

  Reopen();
  Provisioner()->runOne(base::Context::Background(), id);
  const lr::Record rec = *local_->Get(id);
  EXPECT_EQ(rec.State, lr::kStateRepositoryCreated);
  EXPECT_EQ(rec.LastError, "archive target contains local changes; original files preserved");
  EXPECT_EQ(ReadFile(target / "readme.txt"), "mine\n");
  EXPECT_FALSE(provisioning_->Get(id)->Archive->Completed);
  EXPECT_EQ(Messages().size(), 0u);
}

TEST_F(ArchiveReconcileEndToEnd, ReconcileStoppedBetweenTheRenamesRestoresTheWorkingCopy) {
  const std::string docs = ServerRepository("docs");
  const fs::path wc = folders_ / "docs";
  {
    auto p = Provisioner();
    const lr::Record attach = Attaching(docs, "docs", wc);
    p->runOne(base::Context::Background(), attach.OperationID);
    ASSERT_EQ(local_->Get(attach.OperationID)->State, lr::kStateAttached);
    Messages();
  }
  const std::string before = ServerUUID("docs");
  WriteFile(wc / "docs" / "a.txt", "never published\n");
  auto begun = local_->BeginReconcile("home", docs, false, std::nullopt);
  ASSERT_TRUE(begun) << begun.error().Message();
  const std::string id = begun->OperationID;
  const std::string rid = begun->ReconcileOperationID;
  const fs::path fresh = ReconcileNewFolder(wc.string(), rid);
  const fs::path old = ReconcileOldFolder(wc.string(), rid);

  // The first run stops once the fresh checkout is verified; the working
  // copy then goes aside, as the first rename of the swap does, and the
  // daemon stops before the second.
  std::string loaded;
  {
    Supervisor supervisor(*attachments_);
    auto p = Provisioner();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    SetLifecycleFaultHook([&, cancel = cancel](std::string_view point) {
      if (point == "reconcile-checked-out") cancel();
    });
    p->runOne(ctx, id);
    SetLifecycleFaultHook(nullptr);
    loaded = ServerUUID("docs");
  }
  EXPECT_NE(loaded, before);
  ASSERT_EQ(local_->Get(id)->State, lr::kStateReconciling);
  ASSERT_TRUE(fs::exists(fresh / ".svn"));
  fs::rename(wc, old);

  Reopen();
  {
    Supervisor supervisor(*attachments_);
    auto p = Provisioner();
    ASSERT_TRUE(p->restoreOperations(base::Context::Background()));
    ASSERT_EQ(p->nextQueued(), id);
    p->runOne(base::Context::Background(), id);
  }
  const lr::Record rec = *local_->Get(id);
  EXPECT_EQ(rec.State, lr::kStateAttached);
  EXPECT_EQ(rec.LastError, "");
  EXPECT_EQ(rec.ReconcileOperationID, "");
  // The same load request was answered again, not carried out twice.
  EXPECT_EQ(ServerUUID("docs"), loaded);
  EXPECT_EQ(InfoUUID(wc), loaded);
  EXPECT_EQ(ReadFile(wc / "docs" / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  // The previous copy, with its unpublished edit, is in the recycle bin.
  EXPECT_EQ(ReadFile(tmp_ / "data-home" / "Trash" / "files" / old.filename() / "docs" / "a.txt"), "never published\n");
}

// The whole road of a dump load: the contract command, the lifecycle
// service's record, the provisioner's reconcile against the real server's
// LOAD_REPOSITORY_DUMP, and the working copy swapped for a checkout of the
// rebuilt repository.
TEST_F(ArchiveReconcileEndToEnd, LoadDumpThroughTheContractRebuildsTheRepositoryAndReconcilesTheCopy) {
  const std::string docs = ServerRepository("docs");
  // A second revision, so that keeping only the last one shows on the server.
  WriteFile(tmp_ / "extra" / "c.txt", "later\n");
  ASSERT_TRUE(RunTool({"svn", "import", "-q", "-m", "extra", (tmp_ / "extra").string(),
                       "file://" + ServerRepo("docs").string() + "/extra"})
                  .exit.Success());
  const fs::path wc = folders_ / "docs";
  auto p = Provisioner();
  const lr::Record attach = Attaching(docs, "docs", wc);
  p->runOne(base::Context::Background(), attach.OperationID);
  ASSERT_EQ(local_->Get(attach.OperationID)->State, lr::kStateAttached) << local_->Get(attach.OperationID)->LastError;
  Messages();
  const std::string before = ServerUUID("docs");
  ASSERT_EQ(InfoUUID(wc), before);
  std::map<std::string, std::string> digests;
  for (const char* rel : {"readme.txt", "docs/a.txt", "docs/b.txt", "extra/c.txt"}) {
    digests[rel] = base::Sha256Hex(::tavrel::testing::ReadFile(wc / rel));
  }

  // The contract server as the daemon wires it for this command: the
  // activated creating writer, the attached repository, the lifecycle
  // service over the provisioner's stores and lock.
  ipcserver::Server daemon{tmp_ / "c.sock"};
  daemon.RegisterActivation(
      contract::v1::ActivationStatus{.ServerID = "home", .ClientRole = "rw", .CanCreateRepositories = true});
  ipcserver::ProjectedRepo projected;
  projected.ID = docs;
  projected.DisplayName = "docs";
  projected.URL = Url("docs");
  projected.Access = "rw";
  projected.State = "active";
  projected.Attached = true;
  daemon.ReconcileProjectedRepos("home", {projected});
  auto service = std::make_shared<RepositoryLifecycleService>();
  service->store = local_;
  service->provisioning = provisioning_;
  service->localIntentMu = p->LocalIntent();
  service->onLoadDump = [p](const std::string& id) { p->Enqueue(id); };
  daemon.SetRepositoryLifecycleService(service);
  ASSERT_THAT(daemon.Start(base::Context::Background()), IsOk());
  const ipcclient::Client client = ipcserver::testsupport::ClientOf(daemon.socket_path());

  Supervisor supervisor(*attachments_);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread worker([&p, ctx = ctx] { p->Run(ctx); });
  struct Stop {
    base::CancelFunc cancel;
    std::thread& worker;
    ipcserver::Server& daemon;
    ~Stop() {
      cancel();
      worker.join();
      daemon.Stop();
    }
  } stop{cancel, worker, daemon};

  const std::string payload = R"({"server_id":"home","repo_id":")" + docs + R"(","keep_last_revisions":1})";
  auto begun = client.Call(base::Context::Background(), "repo.load_dump", "", payload);
  ASSERT_TRUE(begun) << begun.error().Message();
  auto answer = base::json::Decode(*begun);
  ASSERT_TRUE(answer) << *begun;
  EXPECT_EQ(answer->value("operation_id", ""), attach.OperationID);
  EXPECT_EQ(answer->value("state", ""), "reconciling");

  // The client follows the operation through the contract until it is done.
  const std::string status = R"({"operation_id":")" + attach.OperationID + R"("})";
  std::string state;
  const bool settled = EventuallyWithin(
      [&] {
        auto got = client.Call(base::Context::Background(), "repo.lifecycle_status", "", status);
        if (!got) return false;
        auto v = base::json::Decode(*got);
        state = v ? v->value("state", "") : "";
        return state == "attached";
      },
      300s);
  ASSERT_TRUE(settled) << state << ": " << local_->Get(attach.OperationID)->LastError;

  const lr::Record rec = *local_->Get(attach.OperationID);
  EXPECT_EQ(rec.LastError, "");
  EXPECT_EQ(rec.ReconcileOperationID, "");
  EXPECT_FALSE(rec.LoadDumpKeepLastRevisions.has_value());
  EXPECT_EQ(rec.LocalPath, wc.string());
  // The server rebuilt the repository under a new UUID, keeping one
  // revision that carries the whole tree; the working copy is a checkout of
  // that generation with the same files, and nothing else.
  const std::string after = ServerUUID("docs");
  EXPECT_NE(after, before);
  EXPECT_EQ(Trimmed(RunTool({"svnlook", "youngest", ServerRepo("docs").string()})), "1");
  EXPECT_EQ(InfoUUID(wc), after);
  for (const auto& [rel, digest] : digests) {
    EXPECT_EQ(base::Sha256Hex(::tavrel::testing::ReadFile(wc / rel)), digest) << rel;
  }
  EXPECT_EQ(Trimmed(RunTool({"svn", "status", wc.string()})), "");
  for (const auto& entry : fs::directory_iterator(folders_)) {
    EXPECT_EQ(entry.path().filename(), "docs") << "left beside the working copy: " << entry.path();
  }
}

}  // namespace
}  // namespace tavrel::cmd
