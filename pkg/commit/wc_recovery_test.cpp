// wc_recovery_test.cpp: working-copy recovery over real repositories and working copies.
#include "pkg/commit/wc_recovery.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/recovery_host.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

using Report = std::optional<WorkingCopyRecoveryStatus>;

// A working copy "wc" of a fresh repository and a second checkout "other"
// (bob's) to commit from; the service's recovery delegate forwards to the
// working-copy recovery, as the daemon's combined delegate does.
class WcRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_.emplace(std::move(*made));
    ASSERT_TRUE(repo().Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}));
    wc = repo().dir() / "wc";
    other = repo().dir() / "other";
    ASSERT_TRUE(repo().Checkout(wc));
    ASSERT_TRUE(repo().Checkout(other, "bob"));
    fs::create_directories(wc / ".tavrel" / "state");
    fs::create_directories(wc / ".tavrel" / "commit_cache");
    root = wc.string();

    client::Options o;
    o.NativeSVNPath = HelperPath();
    o.ProjectionComplete = [this](const base::Context& ctx, const std::string& w) -> base::Status {
      ++projections;
      return projection ? projection(ctx, w) : base::Ok();
    };
    svc.Cli = client::New(o);
    svc.RepoURL = repo().url();
    svc.RequireSVNMetadata = true;
    svc.Clock = clock;
    host = std::make_shared<ServiceRecoveryHost>(&svc);
    recovery = NewRecovery();
    RecoveryOf(svc).RecoverWorkingCopy = [this](const base::Context& ctx,
                                                const std::string& w) -> base::Result<std::string> {
      return recovery->RecoverWorkingCopyLocked(ctx, w);
    };
    ObserverOf(svc).OnHeadRevision = [this](int64_t r) { heads.push_back(r); };
    ObserverOf(svc).OnConflicts = [this](int n) { conflicts.push_back(n); };
    svc.BindWorkingCopy("repo1", root);
  }

  // A fresh recovery over the same service: what a restarted daemon has.
  std::unique_ptr<WorkingCopyRecovery> NewRecovery() {
    return std::make_unique<WorkingCopyRecovery>(host, [this](const Report& r) { reports.push_back(r); });
  }

  svntest::Repo& repo() { return *repo_; }
  fs::path Marker() const { return StateDir(wc) / kWorkingCopyRecoveryMarker; }
  bool Required() { return ServiceTestPeer(svc).workingRecoveryRequired().load(); }
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const Report& r : reports) out.push_back(r ? r->Phase : "none");
    return out;
  }
  void BobCommits(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(repo().SvnOk({"update", other.string()}, {.user = "bob"}));
    WriteFile(other / rel, text);
    ASSERT_TRUE(repo().SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
  }
  void WriteMarker(const std::string& phase) {
    WriteFile(Marker(), EncodeRecoveryMarker(root, WorkingCopyRecoveryStatus{.Phase = phase}));
  }
  void Poll() { ServiceTestPeer(svc).pollOnce(ctx, root, StateDir(wc) / "head.rev"); }

  std::optional<svntest::Repo> repo_;
  fs::path wc, other;
  std::string root;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  Service svc;
  std::shared_ptr<ServiceRecoveryHost> host;
  std::unique_ptr<WorkingCopyRecovery> recovery;
  std::function<base::Status(const base::Context&, const std::string&)> projection;
  int projections = 0;
  std::vector<Report> reports;
  std::vector<int64_t> heads;
  std::vector<int> conflicts;
};

// A pause that stops the poll's update leaves the marker and the flag; once
// the pause ends, the next poll finishes the update through the recovery
// before anything else, and nothing is left pending.
TEST_F(WcRecovery, APausedUpdateIsFinishedAtTheNextPoll) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  runtime::SyncPause pause;
  svc.Pause = &pause;
  bool pause_now = true;
  // The last step before the poll's update: the pause begins right there.
  AnchorsOf(svc).AnchorIntegrityCheck = [&](const base::Context&, const std::string&, const std::string&) {
    if (pause_now) pause.SetManual(true);
    return base::Ok();
  };
  BobCommits("a.txt", "one from bob\n");

  Poll();
  EXPECT_EQ(ReadFile(wc / "a.txt"), "one\n");
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_TRUE(Required());
  // Every guarded write waits for the recovery.
  EXPECT_THAT(svc.WithWorkingCopyWrite(ctx, root, [] { return base::Ok(); }),
              FailsWith("unfinished local SVN operation is awaiting recovery"));

  pause_now = false;
  pause.SetManual(false);
  Poll();
  EXPECT_EQ(ReadFile(wc / "a.txt"), "one from bob\n");
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(Required());
  EXPECT_EQ(Phases(), (std::vector<std::string>{"running", "none"}));
  EXPECT_EQ(heads, std::vector<int64_t>{2});
  EXPECT_THAT(svc.WithWorkingCopyWrite(ctx, root, [] { return base::Ok(); }), IsOk());
  svc.Pause = nullptr;
}

// A daemon that stopped during a recovery leaves "running"; after the
// restart the recovery runs again, and an update conflict is settled with
// the server's text, the local one kept under the conflict folder.
TEST_F(WcRecovery, ARunningMarkerLeftByAStopIsRecoveredWithConflictsSettled) {
  BobCommits("docs/b.txt", "theirs\n");
  WriteFile(wc / "docs" / "b.txt", "mine\n");
  WriteMarker("running");

  recovery = NewRecovery();
  auto out = recovery->RecoverWorkingCopy(ctx, root);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(ReadFile(wc / "docs" / "b.txt"), "theirs\n");
  std::vector<fs::path> kept;
  for (const auto& pass : fs::directory_iterator(wc / "!kolizje")) {
    if (fs::exists(pass.path() / "docs" / "b.txt")) kept.push_back(pass.path() / "docs" / "b.txt");
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), "mine\n");
  EXPECT_EQ(conflicts, std::vector<int>{0});
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(Required());
  EXPECT_EQ(Phases(), (std::vector<std::string>{"running", "none"}));
  EXPECT_EQ(projections, 1);
}

// Retained files make the marker "decision_required" with the first 256 of
// them; the decision survives a restart, and once the projection completes
// the recovery carries on to the update and removes the marker.
TEST_F(WcRecovery, RetainedFilesWaitForADecisionThatSurvivesARestart) {
  std::vector<client::ProjectionConflict> files;
  for (int i = 0; i < 300; ++i) files.push_back({base::Sprintf("keep/f%03d.txt", i), "modified locally"});
  projection = [&](const base::Context&, const std::string&) {
    return base::Fail(client::NewProjectionConflict(7, files).Err());
  };
  WriteMarker("waiting");
  auto out = recovery->RecoverWorkingCopy(ctx, root);
  ASSERT_FALSE(out);
  ASSERT_NE(base::As<client::ProjectionConflictError>(out.error()), nullptr) << out.error().Message();

  const std::string marker = ReadFile(Marker());
  const std::string head = R"({"schema":"tavrel.working-copy-recovery/v1","root":")" + root +
                           R"(","phase":"decision_required","revision":7,"retained_total":300,"retained":[)"
                           R"({"path":"keep/f000.txt","reason":"modified locally"},)";
  EXPECT_EQ(marker.substr(0, head.size()), head);
  EXPECT_EQ(marker.back(), '}');
  auto stored = readRetainedDecision(root);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RetainedTotal, 300);
  ASSERT_EQ(stored->Retained.size(), 256u);
  EXPECT_EQ(stored->Retained.back().Path, "keep/f255.txt");
  EXPECT_EQ(stored->Detail, "");
  EXPECT_EQ(reports.back(), stored);
  EXPECT_TRUE(Required());
  // The decision belongs to this root exactly, letter case included.
  std::string other_case = root;
  other_case.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case.back())));
  EXPECT_FALSE(readRetainedDecision(other_case));

  // Completing fails for another reason: the decision stays on disk, the
  // live state tells why.
  projection = [](const base::Context&, const std::string&) { return base::Fail("projection store is read-only"); };
  reports.clear();
  EXPECT_THAT(recovery->RecoverWorkingCopy(ctx, root), FailsWith("projection store is read-only"));
  EXPECT_EQ(ReadFile(Marker()), marker);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->Phase, "blocked");
  EXPECT_EQ(reports[0]->Detail, "projection store is read-only");
  EXPECT_EQ(reports[0]->RetainedTotal, 300);

  // After a restart the user's decision was made: the projection completes.
  BobCommits("a.txt", "two\n");
  projection = nullptr;
  reports.clear();
  ServiceTestPeer(svc).workingRecoveryRequired().store(false);
  recovery = NewRecovery();
  auto done = recovery->RecoverWorkingCopy(ctx, root);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(ReadFile(wc / "a.txt"), "two\n");
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(Phases(), (std::vector<std::string>{"running", "none"}));
}

// A versioned file missing locally holds the update back until its removal
// is published: the marker goes, nothing is pulled, no phase is left.
TEST_F(WcRecovery, AMissingVersionedFileRemovesTheMarkerAndSkipsTheUpdate) {
  BobCommits("a.txt", "two\n");
  fs::remove(wc / "docs" / "b.txt");
  WriteMarker("waiting");
  EXPECT_THAT(recovery->RecoverWorkingCopy(ctx, root),
              FailsWith("unfinished local SVN operation is awaiting recovery"));
  EXPECT_EQ(ReadFile(wc / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(Required());
  EXPECT_EQ(Phases(), (std::vector<std::string>{"running", "none"}));
  EXPECT_EQ(projections, 1);
}

// An unresolved commit transaction or a local transaction journal is
// recovered first: the recovery answers at once and touches nothing.
TEST_F(WcRecovery, UnfinishedTransactionsStopTheRecoveryBeforeItStarts) {
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"commit intent", TransactionPath(wc), R"({"schema":"tavrel.commit-intent/v1","phase":"attempting"})"},
      {"unreadable commit intent", TransactionPath(wc), "{"},
      {"file release journal", StateDir(wc) / kFileReleaseJournal, "{}"},
      {"tree move journal", StateDir(wc) / kRemoteTreeJournal, "{}"},
  };
  for (const Case& c : cases) {
    WriteMarker("blocked");
    const std::string before = ReadFile(Marker());
    WriteFile(c.file, c.text);
    BobCommits("a.txt", std::string("by ") + c.name + "\n");
    reports.clear();
    EXPECT_THAT(recovery->RecoverWorkingCopy(ctx, root),
                FailsWith("unfinished local SVN operation is awaiting recovery"))
        << c.name;
    EXPECT_EQ(ReadFile(Marker()), before) << c.name;
    EXPECT_TRUE(reports.empty()) << c.name;
    EXPECT_EQ(ReadFile(wc / "a.txt"), "one\n") << c.name;
    fs::remove(c.file);
  }
}

// The marker going away under a running recovery fails the finish: the exit
// rule writes "blocked" with the removal error, and the next poll recovers.
TEST_F(WcRecovery, AMarkerThatVanishesDuringTheRecoveryLeavesItBlocked) {
  WriteMarker("waiting");
  projection = [&](const base::Context&, const std::string&) {
    fs::remove(Marker());
    return base::Ok();
  };
  auto out = recovery->RecoverWorkingCopy(ctx, root);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::IsNotExist(out.error())) << out.error().Message();
  auto written = base::json::Decode(ReadFile(Marker()));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["phase"], "blocked");
  EXPECT_EQ((*written)["root"], root);
  EXPECT_EQ((*written)["detail"], out.error().Message());
  EXPECT_TRUE(Required());

  projection = nullptr;
  reports.clear();
  Poll();
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(Required());
  EXPECT_EQ(Phases(), (std::vector<std::string>{"running", "none"}));
}

// A failure of the recovery itself leaves "blocked"; one of the waiting kind
// or of an ended context leaves "waiting"; a marker that cannot be written
// shows as "blocked" with the write error.
TEST_F(WcRecovery, FailuresLeaveTheirPhase) {
  WriteMarker("waiting");
  projection = [](const base::Context&, const std::string&) { return base::Fail("placeholder store failed"); };
  EXPECT_THAT(recovery->RecoverWorkingCopy(ctx, root), FailsWith("placeholder store failed"));
  EXPECT_EQ(ReadFile(Marker()), EncodeRecoveryMarker(root, {.Phase = "blocked", .Detail = "placeholder store failed"}));

  projection = [](const base::Context&, const std::string&) { return base::Fail(ErrLocalStatusBusy()); };
  EXPECT_THAT(recovery->RecoverWorkingCopy(ctx, root), FailsWith("working copy writer is busy"));
  EXPECT_EQ(ReadFile(Marker()),
            EncodeRecoveryMarker(root, {.Phase = "waiting", .Detail = "working copy writer is busy"}));

  auto [ended, cancel] = base::Context::WithCancel(ctx);
  projection = [&cancel](const base::Context&, const std::string&) {
    cancel();
    return base::Ok();
  };
  EXPECT_FALSE(recovery->RecoverWorkingCopy(ended, root));
  auto written = base::json::Decode(ReadFile(Marker()));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["phase"], "waiting");

  fs::remove_all(StateDir(wc));
  reports.clear();
  projection = nullptr;
  auto out = recovery->RecoverWorkingCopy(ctx, root);
  ASSERT_FALSE(out);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->Phase, "blocked");
  EXPECT_EQ(reports[0]->Detail, "persist local recovery: " + out.error().Message());
  EXPECT_TRUE(Required());
}

// A receive-only working copy shows "waiting" from its start until its
// first update, which goes through the recovery; later updates are guarded
// plain updates, and a paused one leaves a "waiting" marker.
TEST_F(WcRecovery, AReceiveOnlyWorkingCopyWaitsUntilItsFirstUpdate) {
  recovery->DeferWorkingCopyRecovery();
  EXPECT_EQ(Phases(), std::vector<std::string>{"waiting"});
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_TRUE(Required());

  BobCommits("a.txt", "two\n");
  auto first = recovery->ReceiveWorkingCopy(ctx, root);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ReadFile(wc / "a.txt"), "two\n");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"waiting", "running", "none"}));
  EXPECT_FALSE(Required());

  BobCommits("a.txt", "three\n");
  reports.clear();
  const int before = projections;
  auto second = recovery->ReceiveWorkingCopy(ctx, root);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(ReadFile(wc / "a.txt"), "three\n");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(projections, before);

  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built: the paused update is not tried";
  runtime::SyncPause pause;
  auto pull = runtime::EnterPull(&pause, ctx, "repo1");
  ASSERT_TRUE(pull);
  pause.SetManual(true);
  BobCommits("a.txt", "four\n");
  EXPECT_THAT(recovery->ReceiveWorkingCopy(pull->ctx, root),
              FailsWith("pull paused; resume requires working-copy reconciliation"));
  pull->leave();
  EXPECT_EQ(ReadFile(Marker()),
            R"({"schema":"tavrel.working-copy-recovery/v1","root":")" + root + R"(","phase":"waiting"})");
  EXPECT_TRUE(Required());
  pause.SetManual(false);
  auto resumed = recovery->ReceiveWorkingCopy(ctx, root);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(ReadFile(wc / "a.txt"), "four\n");
  EXPECT_FALSE(fs::exists(Marker()));
}

}  // namespace
}  // namespace tavrel::commit
