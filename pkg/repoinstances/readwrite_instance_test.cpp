// readwrite_instance_test.cpp: the read-write instance over a real
// repository, the real helper, the real scanner and the daemon's live
// repository record.
#include "pkg/repoinstances/readwrite_instance.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// The catalogue key of the fault in err, or "".
std::string FaultKey(const base::Error& err) {
  const errcat::Fault* f = errcat::Find(err);
  return f != nullptr ? f->Spec.Key.str() : "";
}

class ReadWriteInstance : public testing::RepoRig {
 protected:
  void SetUp() override {
    RepoRig::SetUp();
    if (HasFatalFailure()) return;
    state = server.RegisterRepoAccess("r1", repo().url(), wc.string(), "s1", "rw");
    auto journal = activity::Open(tmp / "activity.json", 20);
    ASSERT_TRUE(journal) << journal.error().Message();
    deps.activity = *journal;
    deps.ipc = &server;
    repo_cfg = Config();
  }
  void TearDown() override {
    if (inst) {
      EXPECT_THAT(inst->Stop(ctx), IsOk());
    }
    inst.reset();
    lifetime.Wait();
  }

  base::Result<std::shared_ptr<reposupervisor::Instance>> Start() {
    reposupervisor::Desired d;
    d.Key = reposupervisor::Key{"s1", "r1"};
    d.Access = "rw";
    d.State = "active";
    d.URL = repo().url();
    return StartReadWrite(lifecycle, RepoRuntime{repo_cfg, state}, cli, d, deps);
  }
  void StartOK() {
    auto started = Start();
    ASSERT_TRUE(started) << started.error().Message();
    inst = *started;
  }
  void StopOK() {
    ASSERT_NE(inst, nullptr);
    EXPECT_THAT(inst->Stop(ctx), IsOk());
    inst.reset();
  }

  fs::path State() const { return wc / ".tavrel" / "state"; }
  fs::path PID() const { return State() / "daemon.pid"; }
  std::string Phase() { return state->Snapshot().State; }

  // The working-copy hooks that answer as installed: each is asked
  // something it refuses on its own, so no call changes anything.
  std::set<std::string> WiredHooks() {
    const std::string gone = "working copy is not running";
    std::set<std::string> out;
    auto wired = [&](const std::string& name, const base::Status& st, const std::string& missing) {
      if (st || st.error().Message() != missing) out.insert(name);
    };
    auto result = [](auto r) -> base::Status {
      if (r) return base::Ok();
      return base::Fail(r.error());
    };
    wired("publish", result(state->Publish(ctx, "")), "publish not available for repo r1");
    wired("lock", result(state->Lock(ctx, {})), "lock not available for repo r1");
    wired("unlock", result(state->Unlock(ctx, {})), "unlock not available for repo r1");
    wired("release", state->ReleaseReservation(ctx, "a.txt", "no-such-token", false),
          "reservation release not available for repo r1");
    wired("rename", state->RenameUnportable(ctx, "no/such", "x"), "rename not available for repo r1");
    wired("depth", state->SetDepth(ctx, "no/such", "bogus"), gone);
    wired("adopt", state->Adopt(ctx, "", -1), gone);
    wired("local status", state->WithLocalStatus(ctx, {}, nullptr), gone);
    wired("subtree status", state->WithLocalSubtreeStatus(ctx, "", nullptr), gone);
    wired("metadata guard", state->WithLocalMetadataGuard(ctx, nullptr), gone);
    wired("file release", state->WithFileRelease(ctx, "no/such", false, [] { return base::Fail("not run"); }, {}),
          gone);
    wired("file delete", state->WithFileDelete(ctx, "no/such", nullptr, nullptr, nullptr), gone);
    wired("tree mutation", state->WithTreeMutation(ctx, "no/such", "no/other", nullptr, nullptr, nullptr), gone);
    if (state->intentHooks().plan) out.insert("intents");
    if (state->commitRecoveryHooks().plan) out.insert("commit recovery");
    return out;
  }
  const std::set<std::string> kAllHooks = {"publish",        "lock",           "unlock",         "release",
                                           "rename",         "depth",          "adopt",          "local status",
                                           "subtree status", "metadata guard", "file release",   "file delete",
                                           "tree mutation",  "intents",        "commit recovery"};

  testing::LogCapture log;
  tavrel::testing::TempDir tmp;
  runtime::Lifetime lifetime;
  base::Context ctx = base::Context::Background();
  base::Context lifecycle = runtime::WithLifetime(base::Context::Background(), &lifetime);
  ipcserver::Server server{tmp / "d.sock"};
  std::shared_ptr<ipcserver::RepoState> state;
  ReadWriteDependencies deps;
  config::Repo repo_cfg;
  std::shared_ptr<reposupervisor::Instance> inst;
};

// The whole road: a commit made elsewhere before the start arrives with the
// start, a local edit is published on request, a later commit made
// elsewhere arrives while the pipeline runs, and the stop takes every hook
// out and removes daemon.pid.
TEST_F(ReadWriteInstance, PublishesLocalEditsAndReceivesCommitsFromElsewhere) {
  BobCommits("docs/b.txt", "from bob\n");
  StartOK();
  EXPECT_EQ(ReadFile(PID()), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ReadFile(wc / "docs" / "b.txt"), "from bob\n");
  EXPECT_TRUE(fs::is_directory(wc / ".tavrel" / "locks" / "global"));
  EXPECT_FALSE(ReadFile(State() / "client.uuid").empty());
  ASSERT_TRUE(testing::Eventually([&] { return Phase() == "active"; })) << Phase();
  EXPECT_EQ(WiredHooks(), kAllHooks);

  WriteFile(wc / "a.txt", "two\n");
  ASSERT_TRUE(testing::Eventually([&] { return state->Snapshot().Pending.Modified == 1; }, 150s)) << log.Text();
  auto revision = state->Publish(ctx, "urgent: a.txt changed");
  ASSERT_TRUE(revision) << revision.error().Message();
  EXPECT_EQ(*revision, 3);
  auto cat = repo().SvnOk({"cat", repo().UrlOf("a.txt")});
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(cat->out, "two\n");

  BobCommits("c.txt", "new from bob\n");
  EXPECT_TRUE(testing::Eventually([&] { return fs::exists(wc / "c.txt"); }, 150s)) << log.Text();

  StopOK();
  EXPECT_FALSE(fs::exists(PID()));
  EXPECT_EQ(WiredHooks(), std::set<std::string>{});
  EXPECT_EQ(Phase(), "stopping");
  EXPECT_FALSE(state->Snapshot().WorkingCopySizeKnown);
  EXPECT_TRUE(log.Contains("reservation/lock listing wired (read-write)"));
  EXPECT_TRUE(log.Contains("reservation/lock listing unwired (instance stopping)"));
}

// Without its metadata the working copy is not one: the next scans stop the
// pipeline, the record waits for the working copy, and the commands
// that act on it are no longer wired. The stop still cleans up.
TEST_F(ReadWriteInstance, DeletingTheMetadataLeavesTheRepositoryWaiting) {
  StartOK();
  ASSERT_TRUE(testing::Eventually([&] { return Phase() == "active"; })) << Phase();
  // The running pipeline may write into the metadata while it goes (a
  // status poll's journal): remove until it is gone, as a user would.
  ASSERT_TRUE(testing::Eventually([&] {
    std::error_code ec;
    fs::remove_all(wc / ".svn", ec);
    return !fs::exists(wc / ".svn");
  }));
  // The scans come every tenth of a second; the limit only bounds a
  // failure on a loaded machine.
  ASSERT_TRUE(testing::Eventually([&] { return Phase() == "interaction_required"; }, 60s)) << Phase();
  EXPECT_EQ(state->Snapshot().CurrentOperation, std::optional<std::string>("working_copy_missing"));
  // The whole port goes with the working copy; the rename goes with the
  // scanner, at the stop.
  EXPECT_EQ(WiredHooks(), std::set<std::string>{"rename"});

  StopOK();
  EXPECT_FALSE(fs::exists(PID()));
  EXPECT_EQ(WiredHooks(), std::set<std::string>{});
  EXPECT_EQ(Phase(), "interaction_required");
}

// An interrupted baseline leaves its manifest under the temporary name; a
// start takes it as the manifest only when there is no manifest.
TEST_F(ReadWriteInstance, AnInterruptedBaselineIsRepairedOnlyWithoutAManifest) {
  StartOK();
  StopOK();
  const fs::path manifest = State() / "manifest.json";
  const fs::path tmp_manifest = State() / "manifest.tmp";
  const fs::path marker = State() / "baseline.ok";
  ASSERT_TRUE(fs::exists(manifest));
  const std::string saved = ReadFile(manifest);

  struct Case {
    const char* name;
    bool keep_manifest;
  };
  for (const Case& c : {Case{"manifest missing", false}, Case{"manifest present", true}}) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp_manifest, saved);
    WriteFile(marker, "");
    if (!c.keep_manifest) fs::remove(manifest);
    StartOK();
    EXPECT_TRUE(fs::exists(manifest));
    EXPECT_EQ(fs::exists(tmp_manifest), c.keep_manifest);
    EXPECT_EQ(fs::exists(marker), c.keep_manifest);
    StopOK();
    fs::remove(tmp_manifest);
    fs::remove(marker);
  }
}

// A start that fails leaves no daemon.pid, no hook and no running passport
// session behind.
TEST_F(ReadWriteInstance, AFailedStartLeavesNothingBehind) {
  auto manager = std::make_shared<testing::FakePassports>();
  const fs::path store = wc / ".tavrel" / "passports" / "passports.json";
  const fs::path storm_marker = State() / "change-storm.json";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string key;   // the fault's key, or
    std::string text;  // the error's text (both empty: any error)
  };
  const std::vector<Case> cases = {
      {"passports required without an opener",
       [&] {
         repo_cfg.EditingPolicy = "lock_required";
         repo_cfg.EditPassports = true;
       },
       "passport.replacement_unavailable", ""},
      {"the instance identifier cannot be kept",
       [&] {
         fs::remove(State() / "client.uuid");
         fs::create_directories(State() / "client.uuid" / "x");
       },
       "", ""},
      {"passports off with a store nobody can read",
       [&] {
         fs::create_directories(store.parent_path());
         WriteFile(store, "{}");
       },
       "passport.replacement_uncertain", ""},
      {"passports off with a store still releasing",
       [&] {
         deps.checkSettledPassports = [](const fs::path&) -> base::Status {
           return base::Fail("passport a.txt is releasing");
         };
       },
       "passport.replacement_uncertain", ""},
      {"the opener fails",
       [&] {
         repo_cfg.EditPassports = true;
         deps.openPassports = [](const PassportOpenRequest&) -> base::Result<std::shared_ptr<PassportManager>> {
           return base::Fail("passport backend is down");
         };
       },
       "", "passport backend is down"},
      {"the scanner refuses after the passport session started",
       [&] {
         repo_cfg.EditPassports = true;
         deps.openPassports = [&](const PassportOpenRequest& req) -> base::Result<std::shared_ptr<PassportManager>> {
           EXPECT_EQ(req.store, store);
           EXPECT_EQ(req.instanceID, ReadFile(State() / "client.uuid").substr(0, 36));
           return std::shared_ptr<PassportManager>(manager);
         };
         fs::create_directories(storm_marker);
       },
       "", "change storm marker is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_cfg = Config();
    deps.openPassports = nullptr;
    deps.checkSettledPassports = nullptr;
    c.arrange();
    auto started = Start();
    ASSERT_FALSE(started);
    if (!c.key.empty()) {
      EXPECT_EQ(FaultKey(started.error()), c.key) << started.error().Message();
    } else {
      EXPECT_NE(started.error().Message().find(c.text), std::string::npos) << started.error().Message();
    }
    EXPECT_FALSE(fs::exists(PID()));
    EXPECT_EQ(WiredHooks(), std::set<std::string>{});
    EXPECT_FALSE(state->Snapshot().WorkingCopySizeKnown);
    fs::remove(store);
    fs::remove_all(storm_marker);
    if (fs::is_directory(State() / "client.uuid")) fs::remove_all(State() / "client.uuid");
  }
  // The session was stopped: its heartbeat ended and every passport went back.
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->running);
  EXPECT_EQ(manager->released, 1);
}

// Passports the server no longer takes back do not make the stop fail: the
// instance has ended, and its supervisor must be able to forget it.
TEST_F(ReadWriteInstance, AStopWhosePassportsCannotGoBackStillSucceeds) {
  auto manager = std::make_shared<testing::FakePassports>();
  manager->releaseAll = base::Fail("no repository found");
  repo_cfg.EditPassports = true;
  deps.openPassports = [&](const PassportOpenRequest&) -> base::Result<std::shared_ptr<PassportManager>> {
    return std::shared_ptr<PassportManager>(manager);
  };
  StartOK();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(manager->mu);
    return manager->running;
  }));
  StopOK();
  EXPECT_FALSE(fs::exists(PID()));
  EXPECT_EQ(WiredHooks(), std::set<std::string>{});
  EXPECT_TRUE(log.Contains("give edit passports back at stop: no repository found")) << log.Text();
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->running);
  EXPECT_EQ(manager->released, 1);
}

// A settled store (the checker says so) does not hold the start, and the
// passport issues of an earlier policy are cleared.
TEST_F(ReadWriteInstance, ASettledStoreStartsWithoutPassportIssues) {
  const fs::path store = wc / ".tavrel" / "passports" / "passports.json";
  fs::create_directories(store.parent_path());
  WriteFile(store, "{}");
  std::vector<fs::path> checked;
  deps.checkSettledPassports = [&](const fs::path& p) -> base::Status {
    checked.push_back(p);
    return base::Ok();
  };
  state->SetPassportIssues({contract::v1::PassportIssue{}});
  StartOK();
  EXPECT_EQ(checked, std::vector<fs::path>{store});
  EXPECT_TRUE(state->Snapshot().PassportIssues.empty());
  StopOK();
}

TEST(PassportSession, StopsOnceAndGivesEveryPassportBack) {
  EXPECT_THAT(passportSession::Start(base::Context::Background(), nullptr), FailsWith("passport manager is required"));

  runtime::Lifetime lifetime;
  auto manager = std::make_shared<testing::FakePassports>();
  manager->releaseAll = base::Fail("release refused by server");
  auto session = passportSession::Start(runtime::WithLifetime(base::Context::Background(), &lifetime), manager);
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(manager->mu);
    return manager->running;
  }));
  EXPECT_THAT((*session)->Stop(base::Context::Background()), FailsWith("release refused by server"));
  EXPECT_THAT((*session)->Stop(base::Context::Background()), FailsWith("release refused by server"));
  lifetime.Wait();
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->running);
  EXPECT_EQ(manager->released, 1);
}

// The pipeline on its own, with a source and a runner of the test's.
class fakeSource : public repoEventSource {
 public:
  int starts = 0;
  std::shared_ptr<watcher::EventQueue> Start(const base::Context&) override {
    ++starts;
    return std::make_shared<watcher::EventQueue>(4);
  }
};
class waitingRunner : public repoCommitRunner {
 public:
  void Run(const base::Context& ctx, const std::string&, const std::string&,
           std::shared_ptr<watcher::EventQueue>) override {
    ctx.Done().WaitForever();
  }
};

TEST(ReadWritePipeline, NeedsItsPartsAndAWorkingCopy) {
  tavrel::testing::TempDir tmp;
  ipcserver::Server server{tmp / "d.sock"};
  auto state = server.RegisterRepoAccess("r1", "file:///r", (tmp / "wc").string(), "s1", "rw");
  config::Repo repo;
  repo.ID = "r1";
  repo.LocalPath = (tmp / "wc").string();
  fakeSource source;
  waitingRunner runner;
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(runReadWritePipeline(ctx, repo, nullptr, &source, &runner),
              FailsWith("read-write pipeline is incomplete"));
  EXPECT_THAT(runReadWritePipeline(ctx, repo, state, nullptr, &runner), FailsWith("read-write pipeline is incomplete"));
  EXPECT_THAT(runReadWritePipeline(ctx, repo, state, &source, nullptr), FailsWith("read-write pipeline is incomplete"));

  // No .svn at all: straight to waiting, the scanner never starts.
  fs::create_directories(tmp / "wc");
  EXPECT_THAT(runReadWritePipeline(ctx, repo, state, &source, &runner), IsOk());
  EXPECT_EQ(source.starts, 0);
  EXPECT_EQ(state->Snapshot().State, "interaction_required");

  // With it, the pipeline runs until its context ends and then says so.
  fs::create_directories(tmp / "wc" / ".svn");
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  std::thread stopper([&] {
    EXPECT_TRUE(testing::Eventually([&] { return state->Snapshot().State == "active"; }));
    cancel();
  });
  EXPECT_THAT(runReadWritePipeline(run_ctx, repo, state, &source, &runner), IsOk());
  stopper.join();
  EXPECT_EQ(source.starts, 1);
  EXPECT_EQ(state->Snapshot().State, "stopping");
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
