// poll_test.cpp: update polling over real repositories and scripted clients, and conflict reconciliation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <future>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/working_copy_db.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/update_conflicts.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

struct Harness {
  svntest::Repo repo;
  fs::path wc;
  fs::path other;
  std::shared_ptr<activity::Journal> journal;
  std::vector<std::string> errors;  // structured error lines
  std::vector<std::pair<std::string, base::json::Value>> events;
  std::vector<int> conflicts;
  std::vector<int64_t> heads;
  Service svc;
};

TEST(Poll, PullsTheOtherCheckoutsCommitAndSettlesAConflictWithTheServersText) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  Harness h{std::move(*made)};
  ASSERT_TRUE(h.repo.Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}));
  h.wc = h.repo.dir() / "wc";
  h.other = h.repo.dir() / "other";
  ASSERT_TRUE(h.repo.Checkout(h.wc));
  ASSERT_TRUE(h.repo.Checkout(h.other, "bob"));
  fs::create_directories(h.wc / ".tavrel" / "state");
  fs::create_directories(h.wc / ".tavrel" / "commit_cache");
  auto journal = activity::Open(h.repo.dir() / "data" / "recent-activity.json", 20);
  ASSERT_TRUE(journal);
  h.journal = *journal;

  LogCapture log;
  Service& svc = h.svc;
  client::Options o;
  o.NativeSVNPath = HelperPath();
  svc.Cli = client::New(o);
  svc.RepoURL = h.repo.url();
  svc.RequireSVNMetadata = true;
  svc.Activity = h.journal;
  svc.ErrSink = std::make_shared<errmap::Sink>(
      [&](std::string_view line) {
        h.errors.emplace_back(line);
        return base::Ok();
      },
      "commit:repo1");
  ObserverOf(svc).Emit = [&](const std::string& type, const base::json::Value& payload) {
    h.events.emplace_back(type, payload);
  };
  ObserverOf(svc).OnConflicts = [&](int n) { h.conflicts.push_back(n); };
  ObserverOf(svc).OnHeadRevision = [&](int64_t r) { h.heads.push_back(r); };
  svc.BindWorkingCopy("repo1", h.wc.string());
  svc.setCachePath((h.wc / ".tavrel" / "commit_cache" / "cache.json").string());
  const fs::path head_file = h.wc / ".tavrel" / "state" / "head.rev";
  const auto ctx = base::Context::Background();

  // Nothing to pull: the local revision is recorded, no sync is reported.
  ServiceTestPeer(svc).pollOnce(ctx, h.wc.string(), head_file);
  EXPECT_EQ(ReadFile(head_file), "1\n");
  EXPECT_EQ(h.heads, std::vector<int64_t>{1});
  EXPECT_TRUE(h.events.empty());

  // The other checkout commits; the poll pulls it.
  WriteFile(h.other / "a.txt", "one from bob\n");
  ASSERT_TRUE(h.repo.SvnOk({"commit", "-m", "bob edits", h.other.string()}, {.user = "bob"}));
  ServiceTestPeer(svc).pollOnce(ctx, h.wc.string(), head_file);
  EXPECT_EQ(ReadFile(h.wc / "a.txt"), "one from bob\n");
  EXPECT_EQ(ReadFile(head_file), "2\n");
  ASSERT_FALSE(h.events.empty()) << log.Text();
  EXPECT_EQ(h.events.back().first, "sync.completed");
  EXPECT_EQ(h.events.back().second.dump(), R"({"revision":2})");
  bool received = false;
  for (const auto& e : h.journal->List()) {
    if (e.Path == "a.txt") received = e.Stage == "received" && e.Revision == 2;
  }
  EXPECT_TRUE(received) << log.Text();
  EXPECT_EQ(h.conflicts, std::vector<int>{0});

  // The scanner then sees the pulled file change: it is clean, so no echo
  // of the server's own change is staged for publication.
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(h.wc.string(), "a.txt", OpType::Modified)});
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);

  // A local edit meets a conflicting commit of the other checkout.
  WriteFile(h.wc / "docs" / "b.txt", "mine\n");
  ASSERT_TRUE(h.repo.SvnOk({"update", h.other.string()}, {.user = "bob"}));
  WriteFile(h.other / "docs" / "b.txt", "theirs\n");
  ASSERT_TRUE(h.repo.SvnOk({"commit", "-m", "bob again", h.other.string()}, {.user = "bob"}));
  // The copy's folder is stamped to the minute while the poll runs: a poll
  // that crosses a minute boundary stamps it with either side.
  const std::string stamp_before = StampNow();
  ServiceTestPeer(svc).pollOnce(ctx, h.wc.string(), head_file);
  const std::string stamp_after = StampNow();
  const std::string stamp = fs::exists(h.wc / "!kolizje" / (stamp_after + "_lokalne")) ? stamp_after : stamp_before;
  EXPECT_EQ(ReadFile(h.wc / "docs" / "b.txt"), "theirs\n") << log.Text();
  const fs::path pass = h.wc / "!kolizje" / (stamp + "_lokalne");
  ASSERT_TRUE(fs::exists(pass / "docs" / "b.txt")) << log.Text();
  EXPECT_EQ(ReadFile(pass / "docs" / "b.txt"), "mine\n");
  EXPECT_EQ(ReadFile(pass / "docs" / "b.txt.meta"),
            "{\n  \"orig_rel\": \"docs/b.txt\",\n  \"saved_as\": \"docs/b.txt\",\n  \"timestamp\": \"" + stamp +
                "\",\n  \"size\": 5,\n  \"type\": \"lokalne\"\n}");
  struct stat st;
  ASSERT_EQ(::stat((pass / "docs" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.conflicts.back(), 0);
  auto status = svc.Cli->Status(ctx, h.wc.string(), {"docs/b.txt"});
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_FALSE(status->front().Conflicted);
  EXPECT_EQ(status->front().Item, "normal");
  ASSERT_FALSE(h.errors.empty());
  EXPECT_NE(h.errors.back().find("\"code\":\"RECON-3002\""), std::string::npos) << h.errors.back();
  EXPECT_NE(h.errors.back().find("1 conflict(s) resolved (HEAD wins) — local copies in !kolizje"), std::string::npos)
      << h.errors.back();
  EXPECT_EQ(ReadFile(head_file), "3\n");
  EXPECT_TRUE(log.Contains("reconcile: docs/b.txt — server version accepted, local copy saved to !kolizje/" + stamp +
                           "_lokalne"))
      << log.Text();
}

// A repository holding a.txt and the copy a poll follows, checked out at wc.
void CheckOutCopy(Harness& h) {
  ASSERT_TRUE(h.repo.Commit({{"a.txt", "one\n"}}));
  h.wc = h.repo.dir() / "wc";
  ASSERT_TRUE(h.repo.Checkout(h.wc));
  fs::create_directories(h.wc / ".tavrel" / "state");
  fs::create_directories(h.wc / ".tavrel" / "commit_cache");
}

// Binds the harness's service to its copy, over cli.
void BindService(Harness& h, std::shared_ptr<client::Client> cli) {
  h.svc.Cli = std::move(cli);
  h.svc.RepoURL = h.repo.url();
  h.svc.BindWorkingCopy("repo1", h.wc.string());
  h.svc.setCachePath((h.wc / ".tavrel" / "commit_cache" / "cache.json").string());
}

std::shared_ptr<client::Client> HelperClient() {
  client::Options o;
  o.NativeSVNPath = HelperPath();
  return client::New(o);
}

using tavrel::testing::EditWorkingCopyDB;

// A command stopped inside the library (a full disk, a killed helper)
// leaves its work queue in the working copy, and every later update refuses
// with E155037 until a cleanup runs it: the poll cleans up and updates,
// instead of failing every poll for good.
TEST(Poll, AWorkQueueLeftBehindIsCleanedUpAndTheUpdateRuns) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  Harness h{std::move(*made)};
  ASSERT_NO_FATAL_FAILURE(CheckOutCopy(h));
  h.other = h.repo.dir() / "other";
  ASSERT_TRUE(h.repo.Checkout(h.other, "bob"));
  WriteFile(h.other / "a.txt", "two\n");
  ASSERT_TRUE(h.repo.SvnOk({"commit", "-m", "bob edits", h.other.string()}, {.user = "bob"}));
  // What an update stopped before its work queue ran leaves: one queued
  // item (removing a file that is not there, harmless once run).
  ASSERT_NO_FATAL_FAILURE(EditWorkingCopyDB(h.wc, "INSERT INTO WORK_QUEUE (work) VALUES ('(file-remove gone)');"));

  LogCapture log;
  h.svc.RequireSVNMetadata = true;
  BindService(h, HelperClient());
  const fs::path head_file = h.wc / ".tavrel" / "state" / "head.rev";
  ServiceTestPeer(h.svc).pollOnce(base::Context::Background(), h.wc.string(), head_file);
  EXPECT_EQ(ReadFile(h.wc / "a.txt"), "two\n") << log.Text();
  EXPECT_EQ(ReadFile(head_file), "2\n") << log.Text();
  EXPECT_FALSE(log.Contains("poll: svn update failed")) << log.Text();
}

// A client whose update dies with the repository's stop, holding the
// working copy's lock as a helper killed inside the library does (the lock
// is put into wc.db the way such a helper leaves it); its cleanup is the
// real helper's.
class StoppedUpdateClient : public FakeClient {
 public:
  StoppedUpdateClient(std::shared_ptr<client::Client> real, base::CancelFunc stop, fs::path wc)
      : real_(std::move(real)), stop_(std::move(stop)), wc_(std::move(wc)) {}
  int cleanups = 0;
  base::Result<std::string> Update(const base::Context& ctx, const std::string&) override {
    stop_();
    tavrel::testing::LeaveDeadHelpersLock(wc_);
    return base::Fail(base::Errorf("native SVN update: %w", ctx.Err().error()));
  }
  base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) override {
    ++cleanups;
    return real_->Cleanup(ctx, wc);
  }

 private:
  std::shared_ptr<client::Client> real_;
  base::CancelFunc stop_;
  fs::path wc_;
};

// The stop of a repository ends an update in flight; what the killed helper
// held is taken away before the poll returns, so a stopped daemon leaves a
// working copy that plain svn can use.
TEST(Poll, AnUpdateTheStopEndedLeavesNoLockBehind) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  Harness h{std::move(*made)};
  ASSERT_NO_FATAL_FAILURE(CheckOutCopy(h));

  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  auto cli = std::make_shared<StoppedUpdateClient>(HelperClient(), stop, h.wc);
  cli->revision = [&](const std::string& target) { return base::Result<int64_t>(target == h.repo.url() ? 2 : 1); };
  cli->status = [](const std::vector<std::string>&) {
    return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
  };
  LogCapture log;
  BindService(h, cli);
  ServiceTestPeer(h.svc).pollOnce(ctx, h.wc.string(), h.wc / ".tavrel" / "state" / "head.rev");
  EXPECT_EQ(cli->cleanups, 1) << log.Text();
  EXPECT_TRUE(h.repo.SvnOk({"update", h.wc.string()})) << log.Text();
}

// Two passes within one minute share one folder. A file that conflicts in
// both once found its copy's name taken: the conflict was left standing and
// every later commit was refused for it. The second copy is saved beside the
// first under a numbered name, and the conflict is settled.
TEST(Poll, ASecondConflictOfOneFileWithinTheMinuteIsSavedBesideTheFirst) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo& repo = *made;
  ASSERT_TRUE(repo.Commit({{"docs/b.txt", "base\n"}}));
  const fs::path wc = repo.dir() / "wc";
  const fs::path other = repo.dir() / "other";
  ASSERT_TRUE(repo.Checkout(wc));
  ASSERT_TRUE(repo.Checkout(other, "bob"));
  fs::create_directories(wc / ".tavrel" / "state");
  LogCapture log;
  Service svc;
  client::Options o;
  o.NativeSVNPath = HelperPath();
  svc.Cli = client::New(o);
  svc.RepoURL = repo.url();
  svc.RequireSVNMetadata = true;
  // Both passes within one minute: the clock stands still.
  auto clock = std::make_shared<base::FakeClock>();
  svc.Clock = clock;
  svc.BindWorkingCopy("repo1", wc.string());
  const fs::path head_file = wc / ".tavrel" / "state" / "head.rev";
  const auto ctx = base::Context::Background();
  std::tm tm{};
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(clock->WallNow()));
  ::localtime_r(&t, &tm);
  const fs::path pass =
      wc / "!kolizje" /
      (conflictStamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min) + "_lokalne");
  for (const std::string& round : {std::string("1"), std::string("2")}) {
    SCOPED_TRACE(round);
    WriteFile(wc / "docs" / "b.txt", "mine " + round + "\n");
    ASSERT_TRUE(repo.SvnOk({"update", other.string()}, {.user = "bob"}));
    WriteFile(other / "docs" / "b.txt", "theirs " + round + "\n");
    ASSERT_TRUE(repo.SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
    ServiceTestPeer(svc).pollOnce(ctx, wc.string(), head_file);
    EXPECT_EQ(ReadFile(wc / "docs" / "b.txt"), "theirs " + round + "\n") << log.Text();
    auto status = svc.Cli->Status(ctx, wc.string(), {"docs/b.txt"});
    ASSERT_TRUE(status) << status.error().Message();
    ASSERT_EQ(status->size(), 1u);
    EXPECT_FALSE(status->front().Conflicted) << log.Text();
  }
  EXPECT_EQ(ReadFile(pass / "docs" / "b.txt"), "mine 1\n");
  EXPECT_EQ(ReadFile(pass / "docs" / "b (2).txt"), "mine 2\n");
  EXPECT_NE(ReadFile(pass / "docs" / "b (2).txt.meta").find("\"saved_as\": \"docs/b (2).txt\""), std::string::npos);
}

// Before it looks at the server, a poll drops staged changes whose files are
// clean again, but never while a change storm still settles.
TEST(Poll, DropsStagedChangesThatAreCleanAgainUnlessTheStormHoldIsOn) {
  tavrel::testing::TempDir dir;
  const fs::path wc = MakeWorkingCopy(dir.path());
  WriteFile(wc / "m.txt", "one\n");
  auto journal = activity::Open(dir.path() / "recent-activity.json", 20);
  ASSERT_TRUE(journal);
  auto cli = std::make_shared<FakeClient>();
  bool clean = false;
  cli->status = [&](const std::vector<std::string>& paths) {
    std::vector<client::StatusEntry> out;
    if (clean) {
      for (const std::string& p : paths) out.push_back({p, "normal", "none", false});
    }
    return base::Result<std::vector<client::StatusEntry>>(out);
  };
  cli->revision = [](const std::string&) { return base::Result<int64_t>(4); };
  Service svc;
  svc.Cli = cli;
  svc.RepoURL = "https://svn.example/repo";
  svc.Activity = *journal;
  std::vector<int64_t> heads;
  ObserverOf(svc).OnHeadRevision = [&](int64_t r) { heads.push_back(r); };
  bool held = true;
  ScannerOf(svc).SyncHeld = [&] { return held; };
  svc.BindWorkingCopy("repo1", wc.string());
  svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  const auto ctx = base::Context::Background();
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "m.txt", OpType::Modified)});
  ASSERT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  clean = true;
  const fs::path head_file = wc / ".tavrel" / "state" / "head.rev";

  ServiceTestPeer(svc).pollOnce(ctx, wc.string(), head_file);
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  EXPECT_TRUE(heads.empty());

  held = false;
  ServiceTestPeer(svc).pollOnce(ctx, wc.string(), head_file);
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);
  std::string stage;
  for (const auto& e : (*journal)->List()) {
    if (e.Path == "m.txt") stage = e.Stage;
  }
  EXPECT_EQ(stage, "reconciled");
  EXPECT_EQ(heads, std::vector<int64_t>{4});
}

// A client one revision behind its server whose update and cleanup answer
// what the test says.
class UpdateClient : public FakeClient {
 public:
  std::function<base::Result<std::string>(const base::Context&)> update;
  base::Result<std::string> cleaned = std::string();
  int updates = 0;
  int cleanups = 0;
  base::Result<std::string> Update(const base::Context& ctx, const std::string&) override {
    ++updates;
    return update(ctx);
  }
  base::Result<std::string> Cleanup(const base::Context&, const std::string&) override {
    ++cleanups;
    return cleaned;
  }
};

constexpr const char* kServer = "https://svn.example/repo";

struct PollBranches : ::testing::Test {
  tavrel::testing::TempDir dir;
  fs::path wc = MakeWorkingCopy(dir.path());
  fs::path head_file = wc / ".tavrel" / "state" / "head.rev";
  std::shared_ptr<UpdateClient> cli = std::make_shared<UpdateClient>();
  int64_t local_rev = 4;
  std::vector<std::string> errors;
  std::vector<std::string> events;
  LogCapture log;
  Service svc;
  base::Context ctx = base::Context::Background();

  PollBranches() {
    cli->revision = [this](const std::string& target) {
      return base::Result<int64_t>(target == kServer ? 5 : local_rev);
    };
    cli->status = [](const std::vector<std::string>&) {
      return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
    };
    svc.Cli = cli;
    svc.RepoURL = kServer;
    svc.ErrSink = std::make_shared<errmap::Sink>(
        [this](std::string_view line) {
          errors.emplace_back(line);
          return base::Ok();
        },
        "commit:repo1");
    ObserverOf(svc).Emit = [this](const std::string& type, const base::json::Value& v) {
      if (type == "sync.completed") events.push_back(type + v.dump());
    };
    svc.BindWorkingCopy("repo1", wc.string());
    svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  }
  void Poll() { ServiceTestPeer(svc).pollOnce(ctx, wc.string(), head_file); }
  // The update answers these, one per call, the last one for good.
  void Answers(std::vector<base::Result<std::string>> answers) {
    cli->update = [this, answers](const base::Context&) {
      return answers[std::min<size_t>(cli->updates - 1, answers.size() - 1)];
    };
  }
};

const std::string kBusy = "svn: E155004: Working copy '/w' locked";

TEST_F(PollBranches, RevisionReadFailuresEndThePollWithTheirWarning) {
  struct Case {
    std::string failing;  // whose revision read fails
    std::string error;
    std::string warning;
    bool offline;
  } cases[] = {
      {kServer, "svn: E175002: Unexpected HTTP status 500",
       "poll: HEAD revision: svn: E175002: Unexpected HTTP status 500", false},
      {"wc", "svn: E155007: not a working copy", "poll: local revision: svn: E155007: not a working copy", false},
      {"wc", "svn: E170013: Unable to connect", "poll: local revision: svn: E170013: Unable to connect", false},
      {kServer, "svn: E170013: Unable to connect", "", true},
  };
  for (const auto& c : cases) {
    Service fresh;
    fresh.Cli = cli;
    fresh.RepoURL = kServer;
    fresh.BindWorkingCopy("repo1", wc.string());
    cli->revision = [&](const std::string& target) -> base::Result<int64_t> {
      if ((target == kServer) == (c.failing == kServer)) return base::Fail(c.error);
      return 4;
    };
    ServiceTestPeer(fresh).pollOnce(ctx, wc.string(), head_file);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Contains(c.warning + "\n")) << c.warning << "\n" << log.Text();
    }
    EXPECT_EQ(ServiceTestPeer(fresh).isOfflineBackoff(), c.offline) << c.error;
    if (c.offline) {
      EXPECT_EQ(ServiceTestPeer(fresh).offlineCause(), "poll HEAD revision: " + c.error);
    }
    EXPECT_FALSE(fs::exists(head_file)) << c.error;
    EXPECT_EQ(cli->updates, 0);
  }
}

TEST_F(PollBranches, UpdateNetworkFailureGoesOfflineWithoutCleanupOrReport) {
  const std::string down = "svn: E170013: Unable to connect to a repository at URL 'https://svn.example/repo'";
  Answers({base::Fail(down)});
  Poll();
  EXPECT_TRUE(ServiceTestPeer(svc).isOfflineBackoff());
  EXPECT_EQ(ServiceTestPeer(svc).offlineCause(), "poll update: " + down);
  EXPECT_EQ(cli->updates, 1);
  EXPECT_EQ(cli->cleanups, 0);
  EXPECT_TRUE(log.Contains("poll: HEAD r5 > local r4 — running svn update")) << log.Text();
  EXPECT_FALSE(log.Contains("poll: svn update failed")) << log.Text();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(head_file));
}

TEST_F(PollBranches, BusyWorkingCopyIsCleanedUpAndUpdatedOnce) {
  Answers({base::Fail(kBusy), std::string("U    a.txt\nUpdated to revision 5.\n")});
  Poll();
  EXPECT_EQ(cli->cleanups, 1);
  EXPECT_EQ(cli->updates, 2);
  EXPECT_TRUE(log.Contains("poll: updated to r5")) << log.Text();
  EXPECT_EQ(ReadFile(head_file), "5\n");
  EXPECT_EQ(events, std::vector<std::string>{R"(sync.completed{"revision":5})"});
  EXPECT_TRUE(errors.empty());
}

TEST_F(PollBranches, SecondBusyAnswerOrFailedCleanupIsAFailedUpdate) {
  struct Case {
    std::string name;
    base::Result<std::string> cleaned;
    int updates;
  } cases[] = {
      {"busy twice", std::string(), 2},
      {"cleanup fails", base::Fail("svn: E155009: Failed to run the WC DB work queue"), 1},
  };
  int seen = 0;
  for (const auto& c : cases) {
    cli->updates = 0;
    cli->cleanups = 0;
    cli->cleaned = c.cleaned;
    Answers({base::Fail(kBusy)});
    Poll();
    EXPECT_EQ(cli->cleanups, 1) << c.name;
    EXPECT_EQ(cli->updates, c.updates) << c.name;
    ++seen;
    ASSERT_EQ(errors.size(), static_cast<size_t>(seen)) << c.name;
    EXPECT_NE(errors.back().find("sync.working_copy_busy"), std::string::npos) << errors.back();
  }
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = text.find("poll: svn update failed: " + kBusy + "\n"); at != std::string::npos;
       at = text.find("poll: svn update failed: " + kBusy + "\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_FALSE(ServiceTestPeer(svc).isOfflineBackoff());
  EXPECT_FALSE(fs::exists(head_file));
  EXPECT_TRUE(events.empty());
}

TEST_F(PollBranches, AnAnchorIsNeverCleanedUpByThePoll) {
  svc.Anchor = true;
  int recoveries = 0;
  RecoveryOf(svc).RecoverWorkingCopy = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++recoveries;
    return base::Fail(kBusy);
  };
  Poll();
  EXPECT_EQ(recoveries, 1);
  EXPECT_EQ(cli->cleanups, 0);
  EXPECT_EQ(cli->updates, 0);
  EXPECT_TRUE(log.Contains("poll: svn update failed: " + kBusy + "\n")) << log.Text();
  EXPECT_EQ(errors.size(), 1u);
}

// A virtual folder's status is read through its mount, where a pending file
// delete holds a folder until its decision, which needs the working-copy
// lock: the poll reads it without the lock. A writer that takes the lock
// meanwhile defers the update to a later poll, a status guard does not, and
// after three deferrals in a row the status is read under the lock; file
// deletes meanwhile defer it too, but never bring that read under the lock.
TEST_F(PollBranches, AnAnchorsStatusIsReadWithoutTheLockAndAWriterMeanwhileDefersTheUpdate) {
  svc.Anchor = true;
  int updates = 0;
  RecoveryOf(svc).RecoverWorkingCopy = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++updates;
    return std::string("Updated to revision 5.\n");
  };
  enum class Meanwhile { kNothing, kWrite, kDelete } meanwhile = Meanwhile::kNothing;
  std::vector<bool> unlocked;  // per poll's status read
  cli->status = [&](const std::vector<std::string>& paths) {
    if (paths.empty()) {
      const auto other = [&](auto&& op) { return std::async(std::launch::async, op).get(); };
      const bool free = static_cast<bool>(
          other([&] { return svc.WithLocalMetadataGuard(ctx, wc.string(), [] { return base::Ok(); }); }));
      unlocked.push_back(free);
      if (free && meanwhile == Meanwhile::kWrite) {
        EXPECT_TRUE(other([&] { return svc.WithWorkingCopyWrite(ctx, wc.string(), [] { return base::Ok(); }); }));
      }
      // Refused once it holds the lock (this service has no scanner), as
      // far as the lock goes a delete's decision.
      if (free && meanwhile == Meanwhile::kDelete) {
        EXPECT_FALSE(other([&] {
          return svc.WithRemoteFileDelete(
              ctx, wc.string(), "a.txt", nullptr, [](const watcher::FileDeleteSnapshot&) { return base::Ok(); },
              nullptr);
        }));
      }
    }
    return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
  };
  Poll();
  EXPECT_EQ(updates, 1) << "a status guard's reading meanwhile defers nothing";
  meanwhile = Meanwhile::kDelete;
  for (int i = 0; i < 4; i++) Poll();
  EXPECT_EQ(updates, 1);
  meanwhile = Meanwhile::kWrite;
  for (int i = 0; i < 3; i++) Poll();
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(log.Contains("poll: update deferred: the working copy was written while its status was read"))
      << log.Text();
  Poll();
  EXPECT_EQ(updates, 2);
  Poll();
  EXPECT_EQ(unlocked, (std::vector<bool>{true, true, true, true, true, true, true, true, false, true}));
}

// A pause that begins while the update runs stops it; the working copy is
// marked for recovery, and the first poll after the pause resumes there.
TEST_F(PollBranches, PausedPullMarksTheWorkingCopyAndTheNextPollRecoversFirst) {
  runtime::SyncPause pause;
  svc.Pause = &pause;
  bool stopped = false;
  cli->update = [&](const base::Context& uctx) -> base::Result<std::string> {
    pause.SetManual(true);
    auto stop = runtime::PullPauseSignal(uctx);
    stopped = stop && stop->Fired();
    return base::Fail(base::Errorf("svn update: %w", client::ErrPullPaused()));
  };
  std::vector<std::string> order;
  RecoveryOf(svc).RecoverWorkingCopy = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    order.push_back("recover");
    local_rev = 5;
    ServiceTestPeer(svc).workingRecoveryRequired().store(false);
    std::filesystem::remove(StateDir(wc) / kWorkingCopyRecoveryMarker);
    return std::string("U    a.txt\n");
  };
  std::vector<int64_t> heads;
  ObserverOf(svc).OnHeadRevision = [&](int64_t r) {
    order.push_back("head");
    heads.push_back(r);
  };

  Poll();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(cli->updates, 1);
  EXPECT_TRUE(ServiceTestPeer(svc).workingRecoveryRequired().load());
  // The layout the recovery itself writes and reads back after a restart.
  EXPECT_EQ(ReadFile(StateDir(wc) / kWorkingCopyRecoveryMarker),
            "{\"schema\":\"tavrel.working-copy-recovery/v1\",\"root\":" +
                base::json::Encode(base::json::Value(wc.string())) + ",\"phase\":\"waiting\"}");
  EXPECT_FALSE(log.Contains("poll: svn update failed")) << log.Text();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(head_file));

  // While paused nothing runs, not even the recovery.
  Poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(cli->updates, 1);

  pause.SetManual(false);
  Poll();
  EXPECT_EQ(order, (std::vector<std::string>{"recover", "head"}));
  EXPECT_EQ(cli->updates, 1);
  EXPECT_EQ(heads, std::vector<int64_t>{5});
  EXPECT_EQ(ReadFile(head_file), "5\n");
  svc.Pause = nullptr;
}

// The server's sshd goes away: the HEAD read fails as a network error, the
// service backs off and the head revision stays as it was.
TEST(PollNetwork, StoppedServerOrVanishedRepositoryPutsTheServiceOffline) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo repo = std::move(*made);
  ASSERT_TRUE(repo.Commit({{"a.txt", "one\n"}}));
  auto server = svntest::SshServer::Start({.svn_root = repo.served_root()});
  ASSERT_TRUE(server) << server.error().Message();
  const fs::path wc = repo.dir() / "wc";
  const std::string url = server->Url(repo.name());
  ASSERT_TRUE(repo.SvnOk({"checkout", url, wc.string()}, svntest::SvnOptions{.env = {server->SvnSshEnv("alice")}}));
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");
  client::Options o;
  o.NativeSVNPath = HelperPath();
  o.SSHIdentityFile = server->key("alice").string();
  o.SSHKnownHosts = server->known_hosts().string();
  o.SSHPort = server->port();
  o.SSHHostName = "127.0.0.1";
  LogCapture log;
  Service svc;
  svc.Cli = client::New(o);
  svc.RepoURL = url;
  svc.RequireSVNMetadata = true;
  std::vector<int64_t> heads;
  ObserverOf(svc).OnHeadRevision = [&](int64_t r) { heads.push_back(r); };
  svc.BindWorkingCopy("repo1", wc.string());
  svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  const fs::path head_file = wc / ".tavrel" / "state" / "head.rev";
  const auto ctx = base::Context::Background();

  ServiceTestPeer(svc).pollOnce(ctx, wc.string(), head_file);
  ASSERT_EQ(heads, std::vector<int64_t>{1}) << log.Text();
  EXPECT_FALSE(ServiceTestPeer(svc).isOfflineBackoff());

  server = base::Fail(base::Error::New("stopped"));  // stops sshd
  ServiceTestPeer(svc).pollOnce(ctx, wc.string(), head_file);
  EXPECT_TRUE(ServiceTestPeer(svc).isOfflineBackoff()) << log.Text();
  EXPECT_EQ(ServiceTestPeer(svc).offlineCause().rfind("poll HEAD revision: ", 0), 0u)
      << ServiceTestPeer(svc).offlineCause();
  EXPECT_FALSE(log.Contains("poll: HEAD revision:")) << log.Text();
  EXPECT_EQ(heads, std::vector<int64_t>{1});
  EXPECT_EQ(ReadFile(head_file), "1\n");

  // A file:// repository that is gone is unreachable in the same way.
  Service local;
  client::Options lo;
  lo.NativeSVNPath = HelperPath();
  local.Cli = client::New(lo);
  local.RepoURL = "file://" + (repo.dir() / "gone").string();
  local.BindWorkingCopy("repo2", wc.string());
  ServiceTestPeer(local).pollOnce(ctx, wc.string(), head_file);
  EXPECT_TRUE(ServiceTestPeer(local).isOfflineBackoff());
  EXPECT_EQ(ServiceTestPeer(local).offlineCause().rfind("poll HEAD revision: ", 0), 0u)
      << ServiceTestPeer(local).offlineCause();
  EXPECT_FALSE(log.Contains("poll: HEAD revision:")) << log.Text();
  EXPECT_EQ(ReadFile(head_file), "1\n");
}

TEST(ParseConflicts, ReceiptsAndCommandLineText) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"schema":"tavrel.native-svn/v1","ok":true,"conflicts":[],"changes":[]})", {}},
      {R"({"schema":"tavrel.native-svn/v1","ok":true,"conflicts":["b/x.txt","a.txt"],"changes":[]})",
       {"b/x.txt", "a.txt"}},
      {"U    a.txt\nC    one.txt\n   C two.txt\nC    one.txt\nC\t\nUpdated to revision 4.\n", {"one.txt", "two.txt"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConflicts(c.output), c.want) << c.output;
}

TEST(SaveConflictCopy, NeverOverwritesACopy) {
  tavrel::testing::TempDir dir;
  WriteFile(dir.path() / "src", "local bytes");
  const std::string pass = (dir.path() / "!kolizje" / "2024.01.02@03.04_lokalne").string();
  ASSERT_TRUE(saveConflictCopy((dir.path() / "src").string(), "a/b.txt", pass, "2024.01.02@03.04"));
  EXPECT_EQ(ReadFile(fs::path(pass) / "a" / "b.txt"), "local bytes");
  WriteFile(dir.path() / "src", "second");
  EXPECT_FALSE(saveConflictCopy((dir.path() / "src").string(), "a/b.txt", pass, "2024.01.02@03.04"));
  EXPECT_EQ(ReadFile(fs::path(pass) / "a" / "b.txt"), "local bytes");
}

// A client that reports one text conflict whose local version is mine.
class ConflictClient : public FakeClient {
 public:
  bool Offers(client::Operation op) const override { return op == client::Operation::kConflictDetails; }
  std::string mine;
  base::Result<std::vector<client::ConflictDetail>> ConflictDetails(const base::Context&, const std::string&,
                                                                    const std::string&) override {
    return std::vector<client::ConflictDetail>{{"text", "", mine, ""}};
  }
};

TEST(ReconcileUpdateConflicts, AnUnsafeConflictedPathNeverBuildsACopyPath) {
  tavrel::testing::TempDir dir;
  const fs::path wc = MakeWorkingCopy(dir.path());
  WriteFile(wc / "m.txt", "local");
  auto cli = std::make_shared<ConflictClient>();
  cli->mine = "m.txt";
  LogCapture log;
  Service svc;
  svc.Cli = cli;
  std::vector<int> left;
  ObserverOf(svc).OnConflicts = [&](int n) { left.push_back(n); };
  svc.BindWorkingCopy("r", wc.string());
  // Three levels up from the pass folder is the working copy's parent.
  svc.ReconcileUpdateConflicts(base::Context::Background(), wc.string(), "C    ../../../escape.txt\n");
  EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(wc / "!kolizje"));
  EXPECT_TRUE(log.Contains("reconcile: unsafe conflict copy for ../../../escape.txt")) << log.Text();
  EXPECT_EQ(left, std::vector<int>{1});
}

}  // namespace
}  // namespace tavrel::commit
