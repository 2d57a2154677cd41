// archive_reconcile_e2e_test.cpp: the server's dump load driven by the
// provisioner against the real user's server on loopback and the real
// helper: a creation from an `svnadmin dump` that stops right after the load
// resumes without a second load and ends attached with the dump's history,
// and a reconcile stopped between the two renames of its swap puts the
// working copy back and leaves the previous copy in the recycle bin.
#include <stdlib.h>

#include <string>
#include <string_view>

#include "cmd/tavrel/provisioner_e2e_fixture.hpp"
#include "cmd/tavrel/reconcile_run.hpp"

namespace tavrel::cmd {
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
    setLifecycleFaultHook(nullptr);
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
    explicit Supervisor(attachmentQueue& q) {
      auto [c, stop] = base::Context::WithCancel(base::Context::Background());
      cancel = stop;
      worker = std::thread([&q, ctx = c] {
        while (auto m = q.Receive(ctx)) answerAttachment(*m, base::Ok());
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
    setLifecycleFaultHook([&, cancel = cancel](std::string_view point) {
      if (point != "archive-loaded") return;
      loaded = ServerUUID(name);
      cancel();
    });
    std::thread worker([&, ctx = ctx] { p->Run(ctx); });
    const bool ended =
        EventuallyWithin([&, ctx = ctx] { return ctx.IsDone() || !local_->Get(id)->LastError.empty(); }, 400s);
    cancel();
    worker.join();
    setLifecycleFaultHook(nullptr);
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
      validateWorkingCopyIdentity(target.string(), expectedWorkingCopyIdentity("home", rec.RepoID, rec.RepoURL)),
      IsOk());
  std::vector<provisionedAttachment> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Repo.LocalPath, target.string());
}

// A target that a resumed completion finds with a working copy of the loaded
// generation holding a local change is refused and keeps the change.
TEST_F(ArchiveReconcileEndToEnd, ResumedArchiveTargetWithLocalChangesIsKept) {
  const fs::path target = folders_ / "edited";
  const std::string id = ArchiveCreation("edited", Dump());
  ASSERT_FALSE(RunUntilLoaded(id, "edited").empty());
  auto svn = defaultAttachmentSVN(Profile(), "test");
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
  const fs::path fresh = reconcileNewFolder(wc.string(), rid);
  const fs::path old = reconcileOldFolder(wc.string(), rid);

  // The first run stops once the fresh checkout is verified; the working
  // copy then goes aside, as the first rename of the swap does, and the
  // daemon stops before the second.
  std::string loaded;
  {
    Supervisor supervisor(*attachments_);
    auto p = Provisioner();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    setLifecycleFaultHook([&, cancel = cancel](std::string_view point) {
      if (point == "reconcile-checked-out") cancel();
    });
    p->runOne(ctx, id);
    setLifecycleFaultHook(nullptr);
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

}  // namespace
}  // namespace tavrel::cmd
