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
};

TEST_F(ArchiveReconcileEndToEnd, ArchiveCreationStoppedAfterTheLoadResumesWithoutASecondLoad) {
  // A source repository of two revisions and its dump.
  const fs::path source = tmp_ / "source";
  ASSERT_TRUE(RunTool({"svnadmin", "create", source.string()}).exit.Success());
  const fs::path seed = tmp_ / "seed";
  WriteFile(seed / "readme.txt", "history\n");
  WriteFile(seed / "docs" / "a.txt", std::string(70000, 'a'));
  ASSERT_TRUE(
      RunTool({"svn", "import", "-q", "-m", "first", seed.string(), "file://" + source.string()}).exit.Success());
  const fs::path more = tmp_ / "more";
  WriteFile(more / "b.txt", "second\n");
  ASSERT_TRUE(RunTool({"svn", "import", "-q", "-m", "second", more.string(), "file://" + source.string() + "/later"})
                  .exit.Success());
  WriteFile(seed / "later" / "b.txt", "second\n");
  const std::string source_uuid = UUIDOf(source);
  auto dumped = RunTool({"svnadmin", "dump", "-q", source.string()});
  ASSERT_TRUE(dumped.exit.Success()) << dumped.stderr_data;
  const fs::path dump = tmp_ / "history.svndump";
  WriteFile(dump, dumped.stdout_data);

  const fs::path target = folders_ / "history";
  const std::string id = base::Uuid::NewRandom().String();
  ASSERT_TRUE(local_->BeginCreateOperation(id, "home", "history", target.string()));
  ASSERT_TRUE(provisioning_->CreateValidatedArchive(id, kProvisionerClient, target.string(), "history", dump.string()));

  // The first run stops as a crash would once the load is answered and
  // recorded.
  std::string loaded;
  {
    auto p = Provisioner();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    setLifecycleFaultHook([&, cancel = cancel](std::string_view point) {
      if (point != "archive-loaded") return;
      loaded = ServerUUID("history");
      cancel();
    });
    std::thread worker([&, ctx = ctx] { p->Run(ctx); });
    const bool ended =
        EventuallyWithin([&, ctx = ctx] { return ctx.IsDone() || !local_->Get(id)->LastError.empty(); }, 400s);
    cancel();
    worker.join();
    setLifecycleFaultHook(nullptr);
    ASSERT_TRUE(ended);
  }
  ASSERT_FALSE(loaded.empty());
  EXPECT_NE(loaded, source_uuid);
  const lr::Record stopped = *local_->Get(id);
  EXPECT_EQ(stopped.State, lr::kStateRepositoryCreated);
  EXPECT_EQ(stopped.LastError, "");
  ASSERT_TRUE(provisioning_->Get(id)->Archive);
  EXPECT_EQ(provisioning_->Get(id)->Archive->LoadedUUID, loaded);
  EXPECT_FALSE(fs::exists(target / ".svn"));

  Reopen();
  auto p = Provisioner();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread worker([&, ctx = ctx] { p->Run(ctx); });
  const bool attached = EventuallyWithin([&] { return local_->Get(id)->State == lr::kStateAttached; }, 400s);
  cancel();
  worker.join();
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
    EXPECT_EQ(ReadFile(target / rel), ReadFile(seed / rel)) << rel;
  }
  EXPECT_FALSE(fs::exists(target / provisioning::kArchiveFileName));
  EXPECT_THAT(
      validateWorkingCopyIdentity(target.string(), expectedWorkingCopyIdentity("home", rec.RepoID, rec.RepoURL)),
      IsOk());
  std::vector<provisionedAttachment> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Repo.LocalPath, target.string());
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
