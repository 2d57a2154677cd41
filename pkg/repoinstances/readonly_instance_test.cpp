// readonly_instance_test.cpp: the read-only instance over a real repository,
// working copy and helper: its files, its hooks, its first update as the
// recovery, its stop, and the depth and adoption retries.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/repoinstances/readonly_instance.hpp"
#include "pkg/repoinstances/readonly_test_fixture.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::repoinstances::detail {
namespace {

using namespace readonlytest;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the result
// compares directly with 0644 or 0755. When stat fails, the zeroed struct gives 0 and the test
// goes on with the failure recorded under the path.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Records what the instance asks of the reservation projection.
class recordingCoordinator : public ReservationCoordinator {
 public:
  // The text says whether a client and a passport manager came along, so a test sees a null one as
  // a missing word. A read-only instance is expected to give "attach srv1/repo1 <wc> client",
  // without " passports".
  void AttachLocal(const reposupervisor::Key& key, std::shared_ptr<client::Client> client, const std::string& wc,
                   std::shared_ptr<PassportManager> passports) override {
    std::lock_guard lock(mu);
    calls.push_back("attach " + key.String() + " " + wc + (client ? " client" : "") + (passports ? " passports" : ""));
  }
  void DetachLocal(const reposupervisor::Key& key) override {
    std::lock_guard lock(mu);
    calls.push_back("detach " + key.String());
  }
  void RequestRefresh(const std::string&, bool) override {}
  // Answers an empty function: there is nothing to end here, and calling the result unchecked
  // would throw std::bad_function_call.
  std::function<void()> BeginMutation(const reposupervisor::Key&) override { return {}; }
  void ObserveRelease(const reposupervisor::Key&, const std::string&, const std::string&, const std::string&) override {
  }
  base::Status CheckStorage(const base::Context&, const reposupervisor::Key&) override { return base::Ok(); }

  // Hands out a copy made under the lock, so a test can compare it while the instance may still be
  // adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

// SetUp prepares the configuration, dependencies and desired record but starts nothing, so a test
// can still set a pause, a journal or a blocked folder before it calls StartOrFail. The poll
// interval of an hour leaves the first update as the one to wait for.
class ReadOnlyInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig.SetUp();
    ASSERT_TRUE(why.empty()) << why;
    // Only the first update runs on its own within a test.
    cfg = rig.Config(std::chrono::hours(1));
    cfg.Sparse = true;
    deps.reservations = coordinator;
    deps.ipc = &tap.server;
    desired.Key = reposupervisor::Key{"srv1", "repo1"};
    desired.Access = "r";
    desired.State = "active";
    desired.URL = rig.repo->url();
  }
  void TearDown() override {
    // Null when the start failed or the test stopped the instance itself; such tests reset the
    // pointer so that Stop is not called a second time here.
    if (instance) {
      EXPECT_THAT(instance->Stop(ctx), IsOk());
    }
  }

  // Gives back the error instead of failing the test, for the cases where the start is meant to
  // fail. Repeated calls share one state and one coordinator, so what a failed start leaves behind
  // stays visible.
  base::Result<std::shared_ptr<reposupervisor::ManagedInstance>> StartInstance() {
    return startReadOnly(ctx, deps, RepoRuntime{.config = cfg, .state = state}, rig.client, desired);
  }
  void StartOrFail() {
    auto started = StartInstance();
    ASSERT_TRUE(started) << started.error().Message();
    instance = *started;
  }
  fs::path PIDFile() const { return rig.wc / ".tavrel" / "state" / "daemon.pid"; }
  // A cycle has ended and nothing waits for recovery. Not "cycle 1" only: on
  // a loaded machine the poll can start a second cycle before the first
  // one's update is seen, and the predicate would never hold again.
  bool FirstUpdateDone() {
    // One snapshot serves all three conditions, so they describe the same moment.
    auto snap = state->Snapshot();
    // The loop sets "waiting" at the end of a cycle even when its update failed, so this proves a
    // finished cycle, not a successful one. Tests that need the update's result check the files or
    // the journal as well.
    return snap.Cycle.CycleID >= 1 && snap.Cycle.Phase == "waiting" && !snap.WorkingCopyRecovery;
  }

  // Members are destroyed in reverse order: the instance goes first, and the state, which was
  // given the address of the tap's server, goes before the tap. Keep that order when adding
  // fields.
  CheckedOut rig;
  config::Repo cfg;
  base::Context ctx = base::Context::Background();
  EventTap tap;
  std::shared_ptr<ipcserver::RepoState> state = std::make_shared<ipcserver::RepoState>(&tap.server, "repo1", "srv1");
  std::shared_ptr<recordingCoordinator> coordinator = std::make_shared<recordingCoordinator>();
  // The instance reads the pause until TearDown stops it, after the test's
  // own locals are gone.
  runtime::SyncPause pause;
  ReadOnlyDependencies deps;
  reposupervisor::Desired desired;
  std::shared_ptr<reposupervisor::ManagedInstance> instance;
};

TEST_F(ReadOnlyInstance, StartsWithItsFilesAndRemovesThePIDFileAtStop) {
  StartOrFail();
  EXPECT_EQ(ReadFile(PIDFile()), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ModeOf(PIDFile()), 0644u);
  EXPECT_EQ(ModeOf(rig.wc / ".tavrel" / "state"), 0755u);
  EXPECT_EQ(ModeOf(rig.wc / ".tavrel" / "logs"), 0755u);
  EXPECT_TRUE(fs::exists(rig.wc / ".tavrel" / "logs" / "errors.jsonl"));
  EXPECT_TRUE(state->Snapshot().Sparse);
  ASSERT_TRUE(WaitFor([&] { return FirstUpdateDone(); }));
  // The whole list is compared, so a second attach or an early detach would fail too.
  EXPECT_EQ(coordinator->Calls(), std::vector<std::string>{"attach srv1/repo1 " + rig.wc.string() + " client"});

  ASSERT_THAT(instance->Stop(ctx), IsOk());
  // Without this, TearDown would stop the same instance again.
  instance.reset();
  EXPECT_FALSE(fs::exists(PIDFile()));
  EXPECT_EQ(coordinator->Calls().back(), "detach srv1/repo1");
  // The stop has to take the depth hook out of the shared state, which outlives the instance; the
  // refusal shows that no call can reach the stopped one.
  EXPECT_THAT(state->SetDepth(ctx, "docs", "empty"), FailsWith("working copy is not running"));
  // The loop writes this phase last, on its way out, so seeing it after Stop means the loop has
  // ended.
  EXPECT_EQ(state->Snapshot().Cycle.Phase, "stopped");
}

TEST_F(ReadOnlyInstance, AStopFindingThePIDFileGoneSucceeds) {
  StartOrFail();
  ASSERT_TRUE(WaitFor([&] { return FirstUpdateDone(); }));
  // Takes the file away behind the instance's back; the stop's own removal then finds nothing and
  // must not report that as an error.
  fs::remove(PIDFile());
  EXPECT_THAT(instance->Stop(ctx), IsOk());
  instance.reset();
}

TEST_F(ReadOnlyInstance, OnlyTheHooksOfAReadOnlyCopyAreInstalled) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  // An attached record that claims write access, so that the lock, publish
  // and release commands get as far as looking for their hooks.
  state->initAttached(rig.repo->url(), rig.wc.string(), "rw", "Repo");
  StartOrFail();
  ASSERT_TRUE(WaitFor([&] { return FirstUpdateDone(); }));

  // The wording matters: "not available" means that the command passed the access check and found
  // no hook, where a refusal for lack of write access would prove nothing about the hooks.
  EXPECT_THAT(state->Lock(ctx, {"a.txt"}), FailsWith("lock not available for repo repo1"));
  EXPECT_THAT(state->Unlock(ctx, {"a.txt"}), FailsWith("unlock not available for repo repo1"));
  EXPECT_THAT(state->Publish(ctx, "hello"), FailsWith("publish not available for repo repo1"));
  EXPECT_THAT(state->ReleaseReservation(ctx, "a.txt", "tok", false),
              FailsWith("reservation release not available for repo repo1"));
  EXPECT_FALSE(state->intentHooks().plan);
  EXPECT_FALSE(state->intentHooks().apply);
  EXPECT_FALSE(state->commitRecoveryHooks().plan);
  EXPECT_FALSE(state->commitRecoveryHooks().apply);
  // The callbacks can be null because both calls are expected to be refused.
  EXPECT_FALSE(state->WithTreeMutation(ctx, "a.txt", "b.txt", nullptr, nullptr, nullptr));
  EXPECT_FALSE(state->WithFileDelete(ctx, "a.txt", nullptr, nullptr, nullptr));

  // Depth: the folder goes and comes back.
  ASSERT_THAT(state->SetDepth(ctx, "docs", "empty"), IsOk());
  EXPECT_FALSE(fs::exists(rig.wc / "docs" / "b.txt"));
  ASSERT_THAT(state->SetDepth(ctx, "docs", "infinity"), IsOk());
  EXPECT_EQ(ReadFile(rig.wc / "docs" / "b.txt"), "base\n");

  // Adoption: the file, fetched beside the working copy's records, becomes
  // a tracked file again.
  ASSERT_THAT(state->SetDepth(ctx, "docs", "empty"), IsOk());
  // With the folder emptied again, this is an untracked file that has the content of revision 1,
  // the revision adopted next.
  WriteFile(rig.wc / "docs" / "b.txt", "base\n");
  ASSERT_THAT(state->Adopt(ctx, "docs/b.txt", 1), IsOk());

  std::vector<client::StatusEntry> seen;
  auto confirm = [&](const std::vector<client::StatusEntry>& entries) {
    // Copied, because the entries are looked at after the callback has returned.
    seen = entries;
    return base::Ok();
  };
  ASSERT_THAT(state->WithLocalStatus(ctx, {"docs/b.txt"}, confirm), IsOk());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Item, "normal") << "the adopted file is tracked";
  // Otherwise the subtree check below could pass on the entry left from the first query.
  seen.clear();
  ASSERT_THAT(state->WithLocalSubtreeStatus(ctx, "docs", confirm), IsOk());
  EXPECT_FALSE(seen.empty());

  // Counts three callbacks: one under the metadata guard, then the release's own function and the
  // single entry of its list. A total of 3 shows that none was skipped or run twice.
  int ran = 0;
  ASSERT_THAT(state->WithLocalMetadataGuard(ctx,
                                            [&] {
                                              ++ran;
                                              return base::Ok();
                                            }),
              IsOk());
  ASSERT_THAT(state->WithFileRelease(ctx, "a.txt", false,
                                     [&] {
                                       ++ran;
                                       return base::Ok();
                                     },
                                     {[&] {
                                       ++ran;
                                       return base::Ok();
                                     }}),
              IsOk());
  EXPECT_EQ(ran, 3);

  auto notices = state->Notices();
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty());
  // The list was just seen to be empty, so this acknowledges a notice that does not exist, and
  // that must succeed.
  EXPECT_THAT(state->AckNotice("shout:repo1:9"), IsOk());
}

TEST_F(ReadOnlyInstance, TheFirstUpdateIsTheRecoveryAndWaitsForTheEndOfAPause) {
  // Set before the start, so that even the first cycle meets the pause.
  pause.SetManual(true);
  deps.pause = &pause;
  StartOrFail();
  // Nothing may write to the working copy before the recovery ran.
  ASSERT_TRUE(WaitFor([&] {
    auto r = state->Snapshot().WorkingCopyRecovery;
    // The record may not be there yet on an early look, hence the check before its phase is read.
    return r && r->Phase == "waiting";
  }));
  EXPECT_THAT(state->SetDepth(ctx, "docs", "empty"), FailsWith("unfinished local SVN operation is awaiting recovery"));
  // The loop raises its cycle number only after it has entered the pull, so a cycle held back by
  // the pause leaves the number at 0.
  EXPECT_EQ(state->Snapshot().Cycle.CycleID, 0u) << "a paused instance runs no cycle";

  // Committed while the pause holds, so the file can reach the working copy only through the
  // update that follows it.
  ASSERT_TRUE(rig.repo->Commit({{"new.txt", "fresh\n"}}, "from elsewhere"));
  // With a poll interval of an hour, the update has to come from the end of the pause and not from
  // a tick.
  pause.SetManual(false);
  ASSERT_TRUE(WaitFor([&] { return FirstUpdateDone(); }));
  EXPECT_EQ(ReadFile(rig.wc / "new.txt"), "fresh\n");
  EXPECT_EQ(state->Snapshot().State, "active");
  // The same call that was refused above now passes, since the first update has finished the
  // recovery.
  EXPECT_THAT(state->SetDepth(ctx, "docs", "empty"), IsOk());
}

TEST_F(ReadOnlyInstance, IncomingChangesReachTheActivityJournal) {
  auto journal = activity::Open(rig.repo->dir() / "activity.json", 20);
  ASSERT_TRUE(journal);
  deps.activity = *journal;
  // Made before the start: the working copy is still at revision 1, and the first update brings
  // revision 2 with this file.
  ASSERT_TRUE(rig.repo->Commit({{"new.txt", "fresh\n"}}, "from elsewhere"));
  tap.Events();
  StartOrFail();
  ASSERT_TRUE(WaitFor([&] { return FirstUpdateDone(); }));
  bool found = false;
  for (const activity::Entry& e : (*journal)->List()) {
    if (e.RepoID == "repo1" && e.Path == "new.txt") {
      found = true;
      EXPECT_EQ(e.Stage, "received");
      EXPECT_EQ(e.Revision, 2);
    }
  }
  EXPECT_TRUE(found);
  // One received file gives exactly one event, with nothing in its last field.
  const std::vector<Seen> want = {{"activity.changed", "repo1", ""}};
  EXPECT_EQ(tap.Events({"activity.changed"}), want);
}

TEST_F(ReadOnlyInstance, AFailedStartLeavesNoHookOverlayOrPIDFile) {
  struct Case {
    std::string name;
    // Puts a regular file where the start needs a folder, which makes mkdir fail whatever rights
    // the test runs with.
    std::function<void(const fs::path& wc)> block;
    std::string error;
  };
  // The two cases fail at different depths: the first before daemon.pid can exist, the second
  // after it was written, so only the second shows that the file is removed again.
  const std::vector<Case> cases = {
      {"the state folder cannot be made", [](const fs::path& wc) { WriteFile(wc / ".tavrel", "not a folder"); },
       "mkdir"},
      {"the logs folder cannot be made, after daemon.pid was written",
       [](const fs::path& wc) {
         fs::create_directories(wc / ".tavrel");
         WriteFile(wc / ".tavrel" / "logs", "not a folder");
       },
       "mkdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so each start meets only its own obstacle.
    fs::remove_all(rig.wc / ".tavrel");
    c.block(rig.wc);
    auto started = StartInstance();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().Message().find(c.error), std::string::npos) << started.error().Message();
    // In the first case the path leads through a regular file, which exists() reports as absent
    // and not as an error.
    EXPECT_FALSE(fs::exists(PIDFile()));
    // The newest call must be the detach, so an attach made by the failed start has been undone.
    EXPECT_EQ(coordinator->Calls().back(), "detach srv1/repo1");
    EXPECT_THAT(state->SetDepth(ctx, "docs", "empty"), FailsWith("working copy is not running"));
    EXPECT_THAT(state->WithLocalStatus(ctx, {"a.txt"}, nullptr), FailsWith("working copy is not running"));
    EXPECT_FALSE(state->WithFileRelease(ctx, "a.txt", false, [] { return base::Ok(); }, {}));
    // Notices need no running instance: they answer an empty list where the working-copy calls
    // answer an error.
    auto notices = state->Notices();
    ASSERT_TRUE(notices);
    EXPECT_TRUE(notices->empty());
  }
  fs::remove_all(rig.wc / ".tavrel");
}

// A client whose depth change and adoption answer a script of errors
// before they succeed.
class scriptedClient : public client::ExecClient {
 public:
  explicit scriptedClient(std::vector<std::string> failures) : ExecClient(client::Options{}), failures_(failures) {}
  base::Result<std::string> UpdateSetDepth(const base::Context&, const std::string&, const std::string&,
                                           const std::string&) override {
    return next();
  }
  base::Result<std::string> UpdateAdoptPath(const base::Context&, const std::string&, const std::string&,
                                            int64_t) override {
    return next();
  }
  int attempts() const { return attempts_.load(); }

 private:
  // Both operations draw on one counter. Call i answers failures_[i], and calls past the end
  // succeed: with two failures, calls 0 and 1 fail, call 2 succeeds and attempts() is 3.
  base::Result<std::string> next() {
    const size_t i = static_cast<size_t>(attempts_.fetch_add(1));
    if (i < failures_.size()) return base::Fail(failures_[i]);
    return std::string("ok");
  }
  std::vector<std::string> failures_;
  std::atomic<int> attempts_{0};
};

TEST(ReadOnlyDepthAndAdopt, ALockedWorkingCopyIsTriedAgainTwoSecondsLater) {
  const std::string locked = "svn: E155004: Working copy '/w' locked";
  struct Case {
    std::string name;
    std::vector<std::string> failures;
    bool cancel_in_wait;
    std::string error;  // "" for success
    int attempts;
    std::chrono::seconds waited;
  };
  // Two failures mean two waits of 2 seconds, so 3 attempts and 4 seconds. Five failures give 10
  // seconds, not 8: the fifth attempt is followed by a wait too, and its error is the one
  // returned. That message has only the code E155004 and the earlier "Locked" has no code and a
  // capital letter, so either sign must count as a lock, in any case. When the context ends during
  // a wait, its error replaces the lock's.
  const std::vector<Case> cases = {
      {"locked twice, then done", {locked, "working copy is Locked by another operation"}, false, "", 3, 4s},
      {"locked five times",
       {locked, locked, locked, locked, "svn: E155004: fifth"},
       false,
       "svn: E155004: fifth",
       5,
       10s},
      {"another failure ends at once", {"svn: E170000: no such path"}, false, "svn: E170000: no such path", 1, 0s},
      {"the context ends during the wait", {locked, locked}, true, "context canceled", 1, 0s},
  };
  for (const Case& c : cases) {
    for (const bool adopt : {false, true}) {
      SCOPED_TRACE(c.name + (adopt ? " (adopt)" : " (depth)"));
      auto clock = std::make_shared<base::FakeClock>();
      // The context carries the fake clock, so the waits of the operation run on it and take no
      // real seconds.
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
      auto cli = std::make_shared<scriptedClient>(c.failures);
      const auto start = clock->Now();
      std::atomic<bool> finished{false};
      base::Status result = base::Ok();
      // The operation blocks in its waits, so it needs a thread of its own while this one moves
      // the clock.
      std::thread op([&, adopt] {
        result = adopt ? readOnlyAdoptFunc(cli, "/w")(ctx, "docs/b.txt", 3)
                       : readOnlyDepthFunc(cli, "/w")(ctx, "docs", "empty");
        finished = true;
      });
      // Every wait is a timer on the context's clock: let it pass (or end
      // the context in the first one).
      while (!finished.load()) {
        // Time moves only while a wait is pending; advancing without one would add seconds that
        // the operation never waited for and spoil the total below.
        if (clock->PendingTimers() > 0) {
          if (c.cancel_in_wait) {
            cancel();
          } else {
            // Exactly one wait's length, so the clock's total is the number of waits times 2
            // seconds.
            clock->Advance(2s);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      // The result is a plain variable written by the other thread; it is read only after the
      // join.
      op.join();
      if (c.error.empty()) {
        EXPECT_THAT(result, IsOk());
      } else {
        EXPECT_THAT(result, FailsWith(c.error));
      }
      EXPECT_EQ(cli->attempts(), c.attempts);
      EXPECT_EQ(clock->Now() - start, std::chrono::nanoseconds(c.waited));
    }
  }
}

// A null client still yields a callable function; the refusal comes when it is called, and its
// text names the operation that is lacking.
TEST(ReadOnlyDepthAndAdopt, AClientWithoutTheCapabilityIsRefused) {
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(readOnlyDepthFunc(nullptr, "/w")(ctx, "docs", "empty"),
              FailsWith("SVN client cannot change working copy depth"));
  EXPECT_THAT(readOnlyAdoptFunc(nullptr, "/w")(ctx, "docs/b.txt", 1),
              FailsWith("SVN client cannot adopt a path into the working copy"));
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
