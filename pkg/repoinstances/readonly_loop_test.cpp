// readonly_loop_test.cpp: the read-only update loop over a real repository
// and working copy, driven by a fake clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/process.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/repoinstances/error_sink.hpp"
#include "pkg/repoinstances/readonly_instance.hpp"
#include "pkg/repoinstances/readonly_test_fixture.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/shout/shout.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {
namespace {

using namespace readonlytest;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;

// 2023-11-14T22:13:20.25Z: a start with a fraction, so the cycle texts show it.
const base::WallTime kStart = base::WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));

class ReadOnlyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig.SetUp();
    ASSERT_TRUE(why.empty()) << why;
    cfg = rig.Config();
    update = [this](const base::Context& c, const std::string& wc) -> base::Result<std::string> {
      return rig.client->Update(c, wc);
    };
  }
  void TearDown() override { Stop(); }

  // Runs the loop on its own thread; every update goes through the test's
  // update function and is counted.
  void Start(std::vector<runtime::SyncPause*> pauses = {}) {
    auto [c, cancel_fn] = base::Context::WithCancel(ctx);
    loop_ctx = c;
    cancel = cancel_fn;
    thread = std::thread([this, pauses] {
      svnUpdateFunc counted = [this](const base::Context& c2, const std::string& wc) {
        updates.fetch_add(1);
        return update(c2, wc);
      };
      receivedFunc got = [this](const base::Context&, const std::string& out) {
        std::lock_guard lock(mu);
        outputs.push_back(out);
      };
      runReadOnlyRepoWithUpdate(loop_ctx, cfg, state, scan_client ? rig.client.get() : nullptr, sink.get(),
                                talk::With("readonly:test"), got, counted, pauses);
      done.store(true);
    });
  }
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }

  contract::v1::CycleStatus Cycle() { return state.Snapshot().Cycle; }
  bool Waiting(uint64_t id) {
    auto c = Cycle();
    return c.CycleID == id && c.Phase == "waiting";
  }
  // Advances the fake clock by step until pred holds (a tick that comes
  // before the loop set up its tickers is simply given again).
  // Each step waits a few seconds: on a loaded machine one update cycle can
  // outlast several steps, and the steps that meet it running do nothing.
  bool AdvanceUntil(base::Clock::Duration step, const std::function<bool()>& pred, int max_steps = 20) {
    for (int i = 0; i < max_steps; ++i) {
      clock->Advance(step);
      if (WaitFor(pred, 3s)) return true;
    }
    return false;
  }
  // Once the loop's tickers run: one interval tick, then the wait for the
  // cycle it starts (a slow update under load must not get a second tick).
  bool TickTo(uint64_t id) {
    clock->Advance(cfg.PollInterval);
    return WaitFor([&] { return Waiting(id); }, 60s);
  }
  // Waits for the first cycle and for the loop to start its two tickers.
  void WaitForFirstCycle() {
    ASSERT_TRUE(WaitFor([&] { return Waiting(1); }));
    ASSERT_TRUE(WaitFor([&] { return clock->PendingTimers() >= 2; }));
  }

  // Ends the loop before the locals of one table row go, also when an
  // assertion leaves the row early.
  struct StopAtExit {
    explicit StopAtExit(ReadOnlyLoop* t) : t_(t) {}
    ~StopAtExit() { t_->Stop(); }
    ReadOnlyLoop* t_;
  };

  CheckedOut rig;
  config::Repo cfg;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kStart);
  base::Context ctx = base::Context::Background(clock);
  base::Context loop_ctx = ctx;
  base::CancelFunc cancel;
  EventTap tap;
  ipcserver::RepoState state{&tap.server, "repo1", "srv1"};
  std::shared_ptr<errmap::Sink> sink;
  svnUpdateFunc update;
  bool scan_client = true;
  std::thread thread;
  std::atomic<int> updates{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> outputs;
};

// The process's time zone for one test ("XYZ-2": two hours east of UTC,
// so the cycle texts must carry the local offset rather than "Z").
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ReadOnlyLoop, FollowsCommitsMadeElsewhereAndReportsItsCycle) {
  TimeZone zone("XYZ-2");
  Start();
  WaitForFirstCycle();
  auto first = state.Snapshot();
  EXPECT_EQ(first.State, "active");
  EXPECT_EQ(first.Connectivity, "online");
  EXPECT_FALSE(first.LastSyncAt.empty());
  EXPECT_EQ(first.CurrentOperation, std::nullopt);
  EXPECT_EQ(first.Cycle, (contract::v1::CycleStatus{.CycleID = 1,
                                                    .Phase = "waiting",
                                                    .LastTickAt = "2023-11-15T00:13:20.25+02:00",
                                                    .NextTickAt = "2023-11-15T00:13:25.25+02:00"}));

  ASSERT_TRUE(rig.repo->Commit({{"a.txt", "two\n"}, {"new.txt", "fresh\n"}}, "from elsewhere"));
  ASSERT_TRUE(AdvanceUntil(5s, [&] { return fs::exists(rig.wc / "new.txt"); }));
  EXPECT_EQ(ReadFile(rig.wc / "a.txt"), "two\n");
  ASSERT_TRUE(WaitFor([&] { return Cycle().CycleID >= 2 && Cycle().Phase == "waiting"; }));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(outputs.size(), 2u) << "received is told of every successful update";
  }

  Stop();
  auto last = state.Snapshot();
  EXPECT_EQ(last.State, "stopping");
  EXPECT_EQ(last.Cycle.Phase, "stopped");
  EXPECT_EQ(last.Cycle.NextTickAt, "");
  EXPECT_TRUE(last.Cycle.LastTickAt.ends_with("+02:00")) << last.Cycle.LastTickAt;
}

TEST_F(ReadOnlyLoop, TheIntervalFallsBackToThirtySeconds) {
  struct Case {
    std::chrono::nanoseconds poll;
    std::string next;
  };
  const std::vector<Case> cases = {
      {0s, "2023-11-14T22:13:50.25Z"},
      {-3s, "2023-11-14T22:13:50.25Z"},
      {2s, "2023-11-14T22:13:22.25Z"},
  };
  update = [](const base::Context&, const std::string&) -> base::Result<std::string> { return std::string(); };
  scan_client = false;
  TimeZone zone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll.count());
    cfg.PollInterval = c.poll;
    Start();
    ASSERT_TRUE(WaitFor([&] { return Waiting(1); }));
    EXPECT_EQ(Cycle().LastTickAt, "2023-11-14T22:13:20.25Z");
    EXPECT_EQ(Cycle().NextTickAt, c.next);
    Stop();
  }
}

TEST_F(ReadOnlyLoop, WithoutMetadataAtStartNoCycleRuns) {
  fs::remove_all(rig.wc / ".svn");
  tap.Events();
  runReadOnlyRepoWithUpdate(ctx, cfg, state, rig.client.get(), nullptr, talk::With("readonly:test"), nullptr,
                            [&](const base::Context&, const std::string&) -> base::Result<std::string> {
                              ++updates;
                              return std::string();
                            },
                            {});
  EXPECT_EQ(updates.load(), 0);
  auto snap = state.Snapshot();
  EXPECT_EQ(snap.State, "interaction_required");
  EXPECT_EQ(snap.CurrentOperation, std::optional<std::string>("working_copy_missing"));
  EXPECT_EQ(snap.Cycle, contract::v1::CycleStatus{}) << "no stopped cycle without a first cycle";
  EXPECT_TRUE(tap.Events({"repo.cycle_changed"}).empty());
}

TEST_F(ReadOnlyLoop, AStopBeforeTheFirstUpdateLeavesItStopping) {
  auto [stopped, cancel_now] = base::Context::WithCancel(ctx);
  cancel_now();
  runReadOnlyRepoWithUpdate(stopped, cfg, state, nullptr, nullptr, talk::With("readonly:test"), nullptr,
                            [&](const base::Context&, const std::string&) -> base::Result<std::string> {
                              ++updates;
                              return std::string();
                            },
                            {});
  EXPECT_EQ(updates.load(), 0);
  EXPECT_EQ(state.Snapshot().State, "stopping");
}

// The instance is stopped while a later cycle's update runs: the loop ends
// with that cycle, and the instance shows stopping, not active.
TEST_F(ReadOnlyLoop, AStopDuringALaterUpdateLeavesItStopping) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  update = [this, calls](const base::Context& c, const std::string& wc) -> base::Result<std::string> {
    if (calls->fetch_add(1) == 1) cancel();
    return rig.client->Update(c, wc);
  };
  Start();
  WaitForFirstCycle();
  ASSERT_TRUE(AdvanceUntil(5s, [&] { return done.load(); }));
  EXPECT_EQ(calls->load(), 2);
  auto snap = state.Snapshot();
  EXPECT_EQ(snap.State, "stopping");
  EXPECT_EQ(snap.Cycle.Phase, "stopped");
}

TEST_F(ReadOnlyLoop, RemovingTheMetadataWhileWaitingEndsTheLoopAtThePresenceCheck) {
  Start();
  WaitForFirstCycle();
  fs::remove_all(rig.wc / ".svn");
  // One presence period, well inside the five-second interval.
  clock->Advance(250ms);
  ASSERT_TRUE(WaitFor([&] { return done.load(); }, 60s));
  EXPECT_EQ(updates.load(), 1);
  auto snap = state.Snapshot();
  EXPECT_EQ(snap.State, "interaction_required");
  EXPECT_EQ(snap.CurrentOperation, std::optional<std::string>("working_copy_missing"));
  EXPECT_EQ(snap.Cycle.Phase, "stopped");
  EXPECT_EQ(snap.Cycle.CycleID, 1u);
}

TEST_F(ReadOnlyLoop, APauseSkipsTicksAndItsEndUpdatesAtOnce) {
  struct Case {
    std::string name;
    std::function<void(runtime::SyncPause&, bool)> set;
  };
  const std::vector<Case> cases = {
      {"manual pause", [](runtime::SyncPause& p, bool on) { p.SetManual(on); }},
      {"pause of the working copy",
       [](runtime::SyncPause& p, bool on) { ASSERT_THAT(p.SetRepo("repo1", on), IsOk()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::SyncPause pause(clock);
    StopAtExit stop_first(this);  // the loop uses the pause
    updates = 0;
    Start({&pause});
    WaitForFirstCycle();
    const auto before = Cycle();

    c.set(pause, true);
    for (int i = 0; i < 3; ++i) {
      clock->Advance(5s);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(updates.load(), 1) << "ticks during the pause are skipped";
    EXPECT_EQ(Cycle(), before) << "a skipped tick leaves the cycle status alone";

    // No clock movement: the resume itself runs the update.
    c.set(pause, false);
    // (A tick taken just before the resume may run a cycle of its own.)
    ASSERT_TRUE(WaitFor([&] { return Cycle().CycleID >= 2 && Cycle().Phase == "waiting"; }, 60s));
    EXPECT_GE(updates.load(), 2);
    EXPECT_EQ(state.Snapshot().State, "active");
    Stop();
  }
}

TEST_F(ReadOnlyLoop, FailedUpdatesShowOfflineAndReachTheErrorLogUnlessTheNetworkIsDown) {
  struct Case {
    std::string name;
    // Makes the second update fail; answers its error or none for a real one.
    std::function<std::optional<base::Error>(CheckedOut&)> fail;
    bool offline;
    std::string logged;  // "" when the failure must not be logged
    bool in_error_log;
    std::string output_logged = "";  // the update's own output line, when it has one
  };
  // The helper's answer to an update whose tunnel found the port closed:
  // Subversion's wrapper, the tunnel's end, and what the tunnel said.
  const std::string refused_tunnel =
      "ssh: connect to host 127.0.0.1 port 2222: dial tcp 127.0.0.1:2222: connect: connection refused";
  const base::Error refused = client::NativeFault(
      "update", base::Error::WithPayload(base::ExitStatus{true, 1, 0}, "exit status 1"), false,
      R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
      R"({"code":170013,"message":"Unable to connect to a repository at URL 'svn+ssh://127.0.0.1:2222/r'"},)"
      R"({"code":210002,"message":"Network connection closed unexpectedly"}]})",
      refused_tunnel + "\n");
  const std::vector<Case> cases = {
      // A file:// repository that is gone reads as an unreachable server.
      {"repository moved away",
       [](CheckedOut& r) -> std::optional<base::Error> {
         fs::rename(r.repo->path(), r.repo->path().string() + ".moved");
         return std::nullopt;
       },
       true, "svn update failed [NET-4007]", false},
      {"repository replaced by another one",
       [](CheckedOut& r) -> std::optional<base::Error> {
         auto other = svntest::Repo::Create();
         EXPECT_TRUE(other);
         if (!other) return base::Error::New("no second repository");
         fs::rename(r.repo->path(), r.repo->path().string() + ".moved");
         fs::copy(other->path(), r.repo->path(), fs::copy_options::recursive);
         return std::nullopt;
       },
       true, "svn update failed [", true},
      {"network unreachable",
       [](CheckedOut&) -> std::optional<base::Error> {
         return base::Error::New("dial tcp 10.0.0.1:22: no route to host");
       },
       true, "svn update failed [NET-4007]: dial tcp 10.0.0.1:22: no route to host", false},
      {"connection refused", [&](CheckedOut&) -> std::optional<base::Error> { return refused; }, true,
       "svn update failed [NET-4007]", false, "svn update output: {\"schema\""},
      {"pause during the update", [](CheckedOut&) -> std::optional<base::Error> { return client::ErrPullPaused(); },
       false, "", false},
      {"recovery waits",
       [](CheckedOut&) -> std::optional<base::Error> { return commit::ErrWorkingCopyRecoveryPending(); }, false, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedOut r;
    const std::string why = r.SetUp();
    ASSERT_TRUE(why.empty()) << why;
    const fs::path log_path = r.wc / ".tavrel" / "logs" / "errors.jsonl";
    ASSERT_THAT(base::MakeDirs(log_path.parent_path(), 0755), IsOk());
    auto opened = openRepoErrorSink(log_path, "sync:repo1", clock);
    ASSERT_TRUE(opened);
    sink = *opened;
    cfg = r.Config();
    std::optional<base::Error> injected;
    std::atomic<int> calls{0};
    update = [&](const base::Context& uc, const std::string& wc) -> base::Result<std::string> {
      if (calls.fetch_add(1) == 1 && injected) return base::Fail(*injected);
      return r.client->Update(uc, wc);
    };
    scan_client = false;
    tavrel::testing::LogToFile logs(rig.repo->dir() / (std::to_string(&c - cases.data()) + ".log"));

    StopAtExit stop_first(this);  // the loop uses r and the locals above
    Start();
    WaitForFirstCycle();
    injected = c.fail(r);
    ASSERT_TRUE(TickTo(2));
    auto snap = state.Snapshot();
    EXPECT_EQ(snap.State, c.offline ? "offline" : "active");
    EXPECT_EQ(snap.Connectivity, c.offline ? "offline" : "online");
    EXPECT_EQ(snap.CurrentOperation, std::nullopt);
    const std::string text = logs.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(text.find("svn update failed"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    if (!c.output_logged.empty()) {
      EXPECT_NE(text.find(c.output_logged), std::string::npos) << text;
      EXPECT_NE(text.find(refused_tunnel), std::string::npos) << text;
    }
    const std::string lines = ReadFile(log_path);
    if (c.in_error_log) {
      EXPECT_NE(lines.find(R"("scope":"sync:repo1")"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines, "");
    }

    if (const fs::path moved = r.repo->path().string() + ".moved"; fs::exists(moved)) {
      fs::remove_all(r.repo->path());
      fs::rename(moved, r.repo->path());
    }
    ASSERT_TRUE(TickTo(3));
    snap = state.Snapshot();
    EXPECT_EQ(snap.State, "active") << "the next successful update recovers";
    EXPECT_EQ(snap.Connectivity, "online");
    Stop();
  }
}

TEST_F(ReadOnlyLoop, TheFirstUpdateRecordsTheShoutBaselineAndLaterShoutsBecomeNotices) {
  tap.Events();
  Start();
  WaitForFirstCycle();
  auto seen = shout::LoadLastSeen(rig.wc.string());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, std::optional<int64_t>(1));
  EXPECT_TRUE(tap.Events({"notice.created"}).empty()) << "the baseline brings no notice";

  ASSERT_TRUE(rig.repo->Commit({{"a.txt", "two\n"}}, "plain change"));
  ASSERT_TRUE(rig.repo->Commit({{"a.txt", "three\n"}}, std::string(shout::kMarker) + " Server maintenance tonight"));
  // The notices leave before the cycle shows "waiting" again.
  ASSERT_TRUE(AdvanceUntil(5s, [&] {
    auto s = shout::LoadLastSeen(rig.wc.string());
    return s && *s == std::optional<int64_t>(3) && Cycle().Phase == "waiting";
  }));
  const std::vector<Seen> want = {
      {"notice.created", "repo1", R"({"notice_id":"shout:repo1:3","title":"Server maintenance tonight"})"}};
  EXPECT_EQ(tap.Events({"notice.created"}), want);
  auto inbox = shout::RecentNotices(rig.wc.string(), 20);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].ID, "shout:repo1:3");
  EXPECT_EQ((*inbox)[0].Title, "Server maintenance tonight");
  EXPECT_FALSE((*inbox)[0].Acked);
}

TEST_F(ReadOnlyLoop, AShoutTheVeryFirstUpdateBringsIsAnnounced) {
  tap.Events();
  // The working copy stands at r1 and has never been looked at; the shout
  // arrives before the loop's first update.
  ASSERT_FALSE(fs::exists(rig.wc / ".tavrel" / "state" / "shout.last_seen"));
  ASSERT_TRUE(rig.repo->Commit({{"a.txt", "two\n"}}, std::string(shout::kMarker) + " Read the release notes"));
  Start();
  ASSERT_TRUE(AdvanceUntil(5s, [&] {
    auto s = shout::LoadLastSeen(rig.wc.string());
    return s && *s == std::optional<int64_t>(2) && Cycle().Phase == "waiting";
  }));
  const std::vector<Seen> want = {
      {"notice.created", "repo1", R"({"notice_id":"shout:repo1:2","title":"Read the release notes"})"}};
  EXPECT_EQ(tap.Events({"notice.created"}), want);
  Stop();
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
