// starter_test.cpp: the starter over real working copies of a real
// repository (file://, the svn command line), with a fake read-write
// factory standing for the pipeline.
#include "pkg/repoinstances/starter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/client/client.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::repoinstances::detail {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;
using canonicalrebuild::CanonicalRecoveryJob;
using canonicalrebuild::kStageAccepted;
using canonicalrebuild::kStageDone;
using canonicalrebuild::kStageFailed;
using canonicalrebuild::CanonicalJobPath;
using canonicalrebuild::WithCanonicalRecoveryLock;
using canonicalrebuild::WriteCanonicalJSON;

namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Counts this process's open handles through procfs, so it needs Linux. The iterator's own
// descriptor is part of the count, which makes the absolute number meaningless; the tests compare
// two counts taken the same way, where that extra one cancels out.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Polls until done() holds or ten seconds have passed.
bool EventuallyWithin10s(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline: a condition that became true during the final sleep still
  // counts as met.
  return done();
}

// Stands for the running pipeline. Stop counts the call before it answers, so a stop that reports
// an error is counted as well.
class FakeInstance : public reposupervisor::Instance {
 public:
  explicit FakeInstance(base::Status result) : result_(std::move(result)) {}
  base::Status Stop(const base::Context&) override {
    ++stops;
    return result_;
  }
  std::atomic<int> stops{0};

 private:
  base::Status result_;
};

// The read-write factory: remembers what it was given, can fail or hold the
// start until released.
struct FakeReadWrite {
  // The factory runs on the test's thread for a direct start and on the wait's task for a restart,
  // so the fields both sides touch while a wait is running go through this mutex.
  std::mutex mu;
  std::vector<config::Repo> configs;
  std::vector<base::Context> lifecycles;
  std::optional<std::string> fail;   // the start's error while set
  std::optional<base::Signal> hold;  // the start waits for it while set
  base::Status stop_result = base::Ok();
  std::vector<std::shared_ptr<FakeInstance>> made;

  // Counts attempts: a start is recorded before it can be held or fail. instances() counts
  // successes, so a test can tell "was tried" from "came up".
  int calls() {
    std::lock_guard lock(mu);
    return static_cast<int>(configs.size());
  }
  int instances() {
    std::lock_guard lock(mu);
    return static_cast<int>(made.size());
  }

  readWriteFactory Factory() {
    // Captures this, so the fake has to outlive the starter, its copies and the wait tasks that
    // may still call the factory.
    return [this](const base::Context& lifecycle, const RepoRuntime& runtime, std::shared_ptr<client::Client> client,
                  const reposupervisor::Desired&) -> base::Result<std::shared_ptr<reposupervisor::Instance>> {
      EXPECT_NE(client, nullptr);
      std::optional<base::Signal> wait_for;
      {
        std::lock_guard lock(mu);
        configs.push_back(runtime.config);
        lifecycles.push_back(lifecycle);
        // The signal is copied out and waited for after the lock is dropped. Waiting under mu
        // would block calls(), which the test polls to learn that the start has been reached.
        wait_for = hold;
      }
      if (wait_for) wait_for->WaitForever();
      std::lock_guard lock(mu);
      // Read after the hold, under a fresh lock, so the value in force when the start is released
      // decides its outcome.
      if (fail) return base::Fail(*fail);
      auto instance = std::make_shared<FakeInstance>(stop_result);
      made.push_back(instance);
      return std::shared_ptr<reposupervisor::Instance>(instance);
    };
  }
};

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_THAT(made, IsOk());
    repo_.emplace(std::move(*made));
    ASSERT_THAT(repo_->Commit({{"a.txt", "a\n"}}), IsOk());
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    url_ = repo_->url();

    config::Repo cfg;
    cfg.ID = "r1";
    cfg.ServerID = "s1";
    cfg.LocalPath = wc_;
    // URL and access here differ on purpose from what Wanted() asks for. A start that used the
    // configured values would hand the factory "r" and this URL, and the comparisons in the tests
    // would show it.
    cfg.RepoURL = "file:///nowhere/the-configuration-file-is-stale";
    cfg.Access = "r";
    repos_[key_] = RepoRuntime{cfg, state_};

    starter_.daemonCtx = daemon_;
    // The starter keeps a pointer to the map, so a test can edit repos_[key_] between two starts
    // and the next Start sees the change.
    starter_.repos = &repos_;
    starter_.newSVN = [](const config::Repo&) {
      client::Options o;
      o.SvnPath = "svn";
      o.LogScope = "svn:test";
      return client::New(o);
    };
    starter_.startReadWrite = rw_.Factory();
    // Replaces the five-second default, so a returned working copy is noticed well within the ten
    // seconds of EventuallyWithin10s.
    starter_.retryInterval = std::chrono::milliseconds(20);
  }
  void TearDown() override { cancel_daemon_(); }

  // The default "rw" leads to startReadWrite, the factory the fake fills. Key and URL match the
  // fixture's checkout, so an unchanged value passes validation.
  reposupervisor::Desired Wanted(std::string access = "rw") const {
    return reposupervisor::Desired{.Key = key_,
                                   .Access = std::move(access),
                                   .State = "active",
                                   .URL = url_,
                                   .DisplayName = "R1",
                                   .EditingPolicy = "",
                                   .SessionTimeout = {}};
  }

  contract::v1::RepoStatus Status() { return state_->Snapshot(); }
  // Both fields are needed: after a failed restart the operation is still "working_copy_missing",
  // but the state is "degraded", and that does not count as waiting here.
  bool Waiting() {
    auto s = Status();
    return s.State == "interaction_required" &&
           s.CurrentOperation == std::optional<std::string>("working_copy_missing");
  }

  // A fresh checkout put in place in one rename, as a user's copy comes back.
  void FreshCheckout() {
    // The checkout is made beside the working copy because a wait may be ticking every 20 ms and
    // could otherwise meet a half-written one. The sibling path keeps the rename within one
    // directory, and the old folder goes first because a rename cannot replace a directory that
    // has content.
    const std::string staged = wc_ + "-staged";
    ASSERT_THAT(repo_->Checkout(staged), IsOk());
    fs::remove_all(wc_);
    fs::rename(staged, wc_);
  }

  // The folder icons, the shell's notifications and the cloud-files service
  // are the test's own.
  tavrel::testing::TempDir env_dir_;
  // Members are initialised in declaration order, so env_dir_ has to stand above the variables
  // that build their paths from it.
  tavrel::testing::ScopedEnv data_{"XDG_DATA_HOME", (env_dir_ / "data").string()};
  tavrel::testing::ScopedEnv notify_{"TAVREL_SHELL_NOTIFY_LOG", (env_dir_ / "notify.log").string()};
  tavrel::testing::ScopedEnv run_{"XDG_RUNTIME_DIR", (env_dir_ / "run").string()};
  tavrel::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::optional<svntest::Repo> repo_;
  std::string wc_;
  std::string url_;
  const reposupervisor::Key key_{"s1", "r1"};
  // Has to stay above daemon_ and cancel_daemon_, whose initialisers copy the two halves of this
  // pair.
  std::pair<base::Context, base::CancelFunc> daemon_pair_ = base::Context::WithCancel(base::Context::Background());
  base::Context daemon_ = daemon_pair_.first;
  base::CancelFunc cancel_daemon_ = daemon_pair_.second;
  // The same object sits in repos_, so Status() reads exactly what the starter and its wait task
  // write.
  std::shared_ptr<ipcserver::RepoState> state_ = std::make_shared<ipcserver::RepoState>(nullptr, "r1", "s1");
  RepoRuntimes repos_;
  // Declared before starter_ and therefore destroyed after it; the starter's factory holds a
  // pointer to this object.
  FakeReadWrite rw_;
  DaemonRepoStarter starter_;
};

TEST_F(StarterTest, RefusedStartsRunNothingAndLeaveNoHandleOpen) {
  struct Case {
    std::string name;
    std::function<void(DaemonRepoStarter&, reposupervisor::Desired&, RepoRuntimes&)> change;
    std::string want;
  };
  // The cases stop at different depths. The two access cases and the missing factory fail inside
  // startConfigured, after the root guard was taken, so they exercise its explicit Close; the
  // others are refused before a guard exists.
  const std::vector<Case> cases = {
      {"unknown key", [](auto&, auto& d, auto&) { d.Key.RepoID = "r9"; },
       "repository attachment s1/r9 is not configured"},
      {"no daemon context", [](auto& s, auto&, auto&) { s.daemonCtx.reset(); }, "repository starter is incomplete"},
      {"no client factory", [](auto& s, auto&, auto&) { s.newSVN = nullptr; }, "repository starter is incomplete"},
      {"no repository state", [this](auto&, auto&, auto& r) { r[key_].state = nullptr; },
       "repository starter is incomplete"},
      {"access w", [](auto&, auto& d, auto&) { d.Access = "w"; }, "repository access is invalid"},
      {"access RW", [](auto&, auto& d, auto&) { d.Access = "RW"; }, "repository access is invalid"},
      {"no read-write factory", [](auto& s, auto&, auto&) { s.startReadWrite = nullptr; },
       "read-write pipeline factory is not connected yet"},
      {"publication location",
       [](auto& s, auto&, auto&) {
         s.preparePublicationLocation = [](const config::Repo&) { return base::Status(base::Fail("move unfinished")); };
       },
       "move unfinished"},
  };
  // Taken before the first case, so a handle leaked by one case also fails the cases after it.
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copies of the starter and the map. The copied starter still points
    // at the fixture's map until repos is redirected, and without that the case that clears the
    // state would change nothing the starter reads.
    DaemonRepoStarter starter = starter_;
    RepoRuntimes repos = repos_;
    starter.repos = &repos;
    reposupervisor::Desired desired = Wanted();
    c.change(starter, desired, repos);
    EXPECT_THAT(starter.Start(base::Context::Background(), desired), FailsWith(c.want));
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // A start context that has already ended.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  // Start looks at its context before anything else, so the cancellation is the reported error
  // although the repository is configured and valid.
  cancel();
  EXPECT_THAT(starter_.Start(ended, Wanted()), FailsWith("context canceled"));
  // One check covers all the refusals above, since the copied starters share this fake's factory.
  EXPECT_EQ(rw_.calls(), 0);
}

TEST_F(StarterTest, StartedInstanceRunsUnderTheDaemonContextAndHoldsTheRootUntilStopped) {
  const int before = OpenDescriptors();
  auto [start_ctx, end_start] = base::Context::WithCancel(base::Context::Background());
  auto instance = starter_.Start(start_ctx, Wanted());
  ASSERT_THAT(instance, IsOk());
  // Ends the start's context while the instance is running; an instance parented to it would show
  // a finished lifecycle below.
  end_start();
  ASSERT_EQ(rw_.calls(), 1);
  EXPECT_EQ(OpenDescriptors(), before + 1);  // the root guard
  // The projection's access and URL, not the configuration file's.
  EXPECT_EQ(rw_.configs[0].Access, "rw");
  EXPECT_EQ(rw_.configs[0].RepoURL, url_);
  // The start bound the copy to its attachment.
  EXPECT_THAT(ValidateWorkingCopyIdentity(wc_, ExpectedWorkingCopyIdentity("s1", "r1", url_)), IsOk());
  // Validation also accepts a copy that has no identity file, so the check above would pass even
  // if nothing had been written. This one proves that the start created the file.
  EXPECT_TRUE(fs::exists(fs::path(wc_) / ".tavrel" / "state" / "working-copy.json"));

  // The instance lives on the daemon context, not on the start's.
  const base::Context lifecycle = rw_.lifecycles[0];
  EXPECT_FALSE(lifecycle.IsDone());

  EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  EXPECT_EQ(rw_.made[0]->stops.load(), 1);
  EXPECT_EQ(OpenDescriptors(), before);
  // Shows the other half of the parentage: ending the daemon ends the instance's context. TearDown
  // cancels once more, so a repeated cancel has to be harmless.
  cancel_daemon_();
  EXPECT_TRUE(lifecycle.IsDone());
}

TEST_F(StarterTest, AStartedCopyCarriesTheFolderIconOfItsKind) {
  const fs::path icons = env_dir_ / "data" / "tavrel";
  for (const bool anchor : {false, true}) {
    SCOPED_TRACE(anchor ? "anchor" : "plain");
    // Both rounds use the same working copy, so the anchor round also checks that a desktop.ini
    // written by an earlier start is replaced when the kind changes.
    repos_[key_].config.Anchor = anchor;
    auto instance = starter_.Start(base::Context::Background(), Wanted());
    ASSERT_THAT(instance, IsOk());
    const fs::path icon = icons / (anchor ? "tavrel-anchor.ico" : "tavrel-folder.ico");
    EXPECT_EQ(tavrel::testing::ReadFile(fs::path(wc_) / "desktop.ini"), folderdecor::DesktopIniContent(icon.string()));
    EXPECT_TRUE(fs::is_regular_file(icon));
    EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  }
  // The user's own desktop.ini stays; the start goes ahead with a warning.
  const std::string mine = "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n";
  tavrel::testing::WriteFile(fs::path(wc_) / "desktop.ini", mine);
  tavrel::testing::LogToFile log(env_dir_ / "log");
  auto instance = starter_.Start(base::Context::Background(), Wanted());
  ASSERT_THAT(instance, IsOk());
  EXPECT_EQ(tavrel::testing::ReadFile(fs::path(wc_) / "desktop.ini"), mine);
  // The "mark managed folder" prefix shows that the icon itself was prepared and that the refusal
  // came from marking the folder.
  EXPECT_NE(log.Text().find("mark managed folder: " + std::string(folderdecor::kForeignDecoration)), std::string::npos)
      << log.Text();
  EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
}

TEST_F(StarterTest, StopReportsTheInstanceErrorAndStillLetsTheRootGo) {
  // Has to be set before Start, because the factory copies it into the instance it makes.
  rw_.stop_result = base::Fail("pipeline stop failed");
  const int before = OpenDescriptors();
  auto instance = starter_.Start(base::Context::Background(), Wanted());
  ASSERT_THAT(instance, IsOk());
  EXPECT_THAT((*instance)->Stop(base::Context::Background()), FailsWith("pipeline stop failed"));
  // Stop gathers the inner error and goes on to close the guard; returning at the first error
  // would leave the count one higher.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(StarterTest, EditPassportsFollowTheEditingPolicyAlone) {
  struct Case {
    std::string policy;
    bool configured;
    bool want;
  };
  // The policy must equal "lock_required" exactly: other case or a trailing space turns passports
  // off. Where possible the configured value is the opposite of the expected one, so a value
  // merely carried over from the configuration is caught.
  const std::vector<Case> cases = {
      {"lock_required", false, true}, {"", true, false},
      {"LOCK_REQUIRED", true, false}, {"lock_required ", false, false},
      {"lock_optional", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("policy \"" + c.policy + "\"");
    repos_[key_].config.EditPassports = c.configured;
    reposupervisor::Desired desired = Wanted();
    desired.EditingPolicy = c.policy;
    auto instance = starter_.Start(base::Context::Background(), desired);
    ASSERT_THAT(instance, IsOk());
    ASSERT_FALSE(rw_.configs.empty());
    // Reading configs without the mutex is fine here: Start has returned and, as the copy was
    // valid, no wait task is running.
    EXPECT_EQ(rw_.configs.back().EditPassports, c.want);
    EXPECT_EQ(rw_.configs.back().EditingPolicy, c.policy);
    EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  }
}

TEST_F(StarterTest, OnlyAnUnfinishedRebuildReceiptRunsTheRecovery) {
  // The recovery lock is held throughout: a recovery that runs fails at
  // once, one that is skipped never notices.
  const std::string root = base::CleanPath(wc_);
  struct Case {
    std::string stage;
    bool runs;
  };
  for (const Case& c : std::vector<Case>{{kStageDone, false}, {kStageFailed, false}, {kStageAccepted, true}}) {
    SCOPED_TRACE(c.stage);
    CanonicalRecoveryJob job;
    job.ID = base::Uuid::NewRandom().String();
    job.ServerID = "s1";
    job.RepoID = "r1";
    job.RepoURL = url_;
    job.Root = root;
    job.TransactionID = "tx-1";
    job.RepositoryUUID = "uuid-1";
    job.Snapshot = std::string(64, 'a');
    job.UserSnapshot = std::string(64, 'b');
    job.WriterHash = std::string(64, 'c');
    job.Head = 1;
    job.Expires = std::chrono::system_clock::now() + std::chrono::minutes(2);
    job.Stage = c.stage;
    ASSERT_THAT(WriteCanonicalJSON(CanonicalJobPath(root), job), IsOk());

    const int calls = rw_.calls();
    // Begins as a failure, so the cases that expect a start cannot pass unless the callback really
    // assigned a result.
    base::Result<std::shared_ptr<reposupervisor::Instance>> started = base::Fail("not run");
    // Start runs inside the callback, while the lock is held. The callback answers Ok whatever the
    // start gave, which keeps a failure to take the lock apart from a failure of the start.
    ASSERT_THAT(WithCanonicalRecoveryLock(CanonicalJobPath(root) + ".lock",
                                          [&] {
                                            started = starter_.Start(base::Context::Background(), Wanted());
                                            return base::Ok();
                                          }),
                IsOk());
    if (c.runs) {
      EXPECT_FALSE(started.has_value());
      // The recovery comes before validation and the factory, so its error ends the start with the
      // call count unchanged.
      EXPECT_EQ(rw_.calls(), calls);
    } else {
      ASSERT_THAT(started, IsOk());
      EXPECT_EQ(rw_.calls(), calls + 1);
      EXPECT_THAT((*started)->Stop(base::Context::Background()), IsOk());
    }
    fs::remove(CanonicalJobPath(root));
  }
}

TEST_F(StarterTest, ForeignOrMissingCopiesWaitAndTrailingSlashesDoNotCount) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> identity_server;  // an identity file of this server first
    bool waits;
  };
  // Trailing slashes are ignored but nothing else is: url_ with "x" appended still begins with the
  // attached URL, so a mere prefix comparison would wrongly accept it.
  const std::vector<Case> cases = {
      {"same URL", url_, std::nullopt, false},
      {"trailing slash on the projection", url_ + "/", std::nullopt, false},
      {"two trailing slashes", url_ + "//", std::nullopt, false},
      {"another URL", repo_->UrlOf("elsewhere"), std::nullopt, true},
      {"a longer URL", url_ + "x", std::nullopt, true},
      {"identity of another attachment", url_, "s2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that starts writes an identity for its own URL. Left in place, that file rather than
    // the case's own data could decide the next result.
    fs::remove_all(fs::path(wc_) / ".tavrel");
    if (c.identity_server) {
      ASSERT_THAT(EnsureWorkingCopyIdentity(wc_, ExpectedWorkingCopyIdentity(*c.identity_server, "r1", c.url)), IsOk());
    }
    // All cases share one state, and stopping a wait leaves it at "stopping"; the reset makes
    // Waiting() speak for the current case.
    state_->SetState("active");
    state_->SetCurrentOp(std::nullopt);
    reposupervisor::Desired desired = Wanted();
    desired.URL = c.url;
    const int calls = rw_.calls();
    auto instance = starter_.Start(base::Context::Background(), desired);
    ASSERT_THAT(instance, IsOk());
    EXPECT_EQ(rw_.calls(), c.waits ? calls : calls + 1);
    EXPECT_EQ(Waiting(), c.waits);
    // Stopping a wait also joins its task, so it cannot tick on the same folder and state while
    // the next case prepares them.
    EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  }
}

TEST_F(StarterTest, MissingCopyWaitsAndAFreshCheckoutStartsWithoutAnotherStart) {
  fs::remove_all(fs::path(wc_) / ".svn");
  // Set to the opposite first, so that "online" below must come from entering the wait.
  state_->SetConnectivity("offline");
  auto instance = starter_.Start(base::Context::Background(), Wanted());
  ASSERT_THAT(instance, IsOk());
  EXPECT_EQ(rw_.calls(), 0);
  EXPECT_TRUE(Waiting());
  EXPECT_EQ(Status().Connectivity, "online");

  // Ticks keep finding nothing...
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause spans several 20 ms ticks, so this covers the wait's own validation and not just the
  // one made by Start.
  EXPECT_EQ(rw_.calls(), 0);
  EXPECT_TRUE(Waiting());

  // ...until the copy is back.
  FreshCheckout();
  ASSERT_TRUE(EventuallyWithin10s([&] { return rw_.instances() == 1; }));
  // The wait clears the operation before it calls the factory, so it is already gone by the time
  // an instance can be counted.
  EXPECT_EQ(Status().CurrentOperation, std::nullopt);
  EXPECT_THAT(ValidateWorkingCopyIdentity(wc_, ExpectedWorkingCopyIdentity("s1", "r1", url_)), IsOk());
  EXPECT_TRUE(fs::exists(fs::path(wc_) / ".tavrel" / "state" / "working-copy.json"));
  const base::Context lifecycle = rw_.lifecycles[0];
  EXPECT_FALSE(lifecycle.IsDone());

  // Stopping the waiting instance ends and stops the one it started.
  EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  // The restarted instance lives under the waiting context, which Stop cancels first; the daemon's
  // context is still running here.
  EXPECT_TRUE(lifecycle.IsDone());
  // Holds even if Stop comes before the task has stored the new instance: Stop waits for the
  // task's done signal and only then reads inner_.
  EXPECT_EQ(rw_.made[0]->stops.load(), 1);
  EXPECT_EQ(rw_.calls(), 1);
}

TEST_F(StarterTest, FailedRestartDegradesAndIsRetried) {
  const fs::path svn = fs::path(wc_) / ".svn";
  const fs::path away = fs::path(wc_ + "-svn-away");
  // Moves the metadata outside the working copy instead of deleting it, so one rename brings back
  // the same valid copy later.
  fs::rename(svn, away);
  {
    std::lock_guard lock(rw_.mu);
    rw_.fail = "pipeline start failed here";
  }
  // Counted while nothing is held; a wait has no root guard, so the instance that finally starts
  // accounts for exactly one more handle.
  const int before = OpenDescriptors();
  auto instance = starter_.Start(base::Context::Background(), Wanted());
  ASSERT_THAT(instance, IsOk());
  fs::rename(away, svn);

  EXPECT_TRUE(EventuallyWithin10s([&] {
    auto s = Status();
    // Two calls prove that a failed restart did not end the wait. The state has to be polled
    // together with them, because each new attempt clears the operation for a moment.
    return rw_.calls() >= 2 && s.State == "degraded" &&
           s.CurrentOperation == std::optional<std::string>("working_copy_missing");
  }));
  {
    std::lock_guard lock(rw_.mu);
    rw_.fail.reset();
  }
  ASSERT_TRUE(EventuallyWithin10s([&] { return rw_.instances() == 1; }));
  EXPECT_EQ(OpenDescriptors(), before + 1);  // one guard, none left by the failed starts
  EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(StarterTest, StoppingAWaitWithNothingStartedLeavesStopping) {
  fs::remove_all(fs::path(wc_) / ".svn");
  auto instance = starter_.Start(base::Context::Background(), Wanted());
  ASSERT_THAT(instance, IsOk());
  EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  // With no inner instance to report its own shutdown, the waiting instance sets this state
  // itself.
  EXPECT_EQ(Status().State, "stopping");
  EXPECT_EQ(Status().CurrentOperation, std::nullopt);
  EXPECT_EQ(rw_.calls(), 0);
}

TEST_F(StarterTest, StopContextEndingBeforeTheWaitEndsIsItsError) {
  const fs::path svn = fs::path(wc_) / ".svn";
  const fs::path away = fs::path(wc_ + "-svn-away");
  fs::rename(svn, away);
  base::Signal release;
  {
    std::lock_guard lock(rw_.mu);
    // The test relies on copies of a Signal sharing one state: firing release below frees the
    // factory, which waits on its own copy.
    rw_.hold = release;
  }
  auto instance = starter_.Start(base::Context::Background(), Wanted());
  ASSERT_THAT(instance, IsOk());
  fs::rename(away, svn);
  ASSERT_TRUE(EventuallyWithin10s([&] { return rw_.calls() == 1; }));  // the restart is under way, held

  auto [stop_ctx, cancel_stop] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The held factory does not watch its cancelled lifecycle, so the task cannot finish within 50
  // ms. Stop gives up at its own deadline, before it looks for an inner instance.
  EXPECT_THAT((*instance)->Stop(stop_ctx), FailsWith("context deadline exceeded"));
  cancel_stop();

  release.Fire();
  // The held start finishes; a later stop stops what it made.
  EXPECT_THAT((*instance)->Stop(base::Context::Background()), IsOk());
  ASSERT_EQ(rw_.instances(), 1);
  // One stop, not two: the first call timed out before reaching the instance, and the second
  // waited for the task and then stopped what it had stored.
  EXPECT_EQ(rw_.made[0]->stops.load(), 1);
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
