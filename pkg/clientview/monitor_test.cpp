// monitor_test.cpp: synchronising a real service working copy, and the
// monitor task that does it periodically.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::clientview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Runs Sync and Monitor against a real Subversion repository and working copy, with scripted
// answers where a test needs a failure on demand. The fixture commits a view at generation 1 and
// checks it out; tests commit further generations and look at the result, the cache file or the
// queue. For the monitor, a derived fixture adds a fake clock, an admission and a lifetime.
// Advancing the clock starts a cycle on the task's thread, the callbacks record its outcome under
// a mutex, and the test waits in real time until the task sleeps again before it advances once
// more.
constexpr const char* kClientID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";

// A document that passes View::Validate as it stands. Only the generation and the client id vary,
// so a refusal in a test comes from the one thing that test changed.
std::string ViewText(int64_t generation, const char* client_id = kClientID) {
  return base::Sprintf(R"({
  "schema": "tavrel.client-view/v2",
  "server_display_name": "Biuro",
  "client_id": "%s",
  "realm_id": "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b",
  "generation": %d,
  "generated_at": "2026-03-01T12:00:00Z",
  "client_role": "normal",
  "repositories": [
    {
      "repo_id": "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d",
      "display_name": "Projekty",
      "url": "svn+ssh://_tavrel-client@srv.example/repos/projekty",
      "access": "rw",
      "state": "active"
    }
  ],
  "active_operations": null
}
)",
                       client_id, generation);
}

// The real svn command line over the fixture's repository.
class SvnUpdater : public Updater {
 public:
  explicit SvnUpdater(const svntest::Repo& repo) : repo_(repo) {}
  base::Result<std::string> Update(const base::Context&, const std::string& wc) override {
    // Counted before the command runs, so that a refused update counts as well.
    ++updates;
    return Run({"update", wc});
  }
  std::atomic<int> updates{0};

 protected:
  // Fails in two ways: the command could not be run, or it ran and reported failure. The second
  // error carries the output description, because Sync searches the message for the codes that
  // call for a clean-up.
  base::Result<std::string> Run(const std::vector<std::string>& args) {
    auto r = repo_.Svn(args);
    if (!r) return base::Fail(r.error());
    if (!r->ok()) return base::Fail("svn " + args[0] + ": " + r->Describe());
    return r->out;
  }

 private:
  // Borrowed: the repository must outlive the updater, also when a monitor task shares ownership
  // of the updater.
  const svntest::Repo& repo_;
};

// Sync discovers the clean-up by a dynamic_cast to Cleaner, so this second base is all that sets
// it apart from SvnUpdater, which gets no clean-up and no second update.
class SvnCleaningUpdater : public SvnUpdater, public Cleaner {
 public:
  using SvnUpdater::SvnUpdater;
  base::Result<std::string> Cleanup(const base::Context&, const std::string& wc) override {
    ++cleanups;
    return Run({"cleanup", wc});
  }
  std::atomic<int> cleanups{0};
};

// Answers from a script, for the failures a real working copy cannot be
// made to give on demand.
class ScriptedUpdater : public Updater, public Cleaner {
 public:
  // Takes one entry of the script per call. With {"svn: E155004: locked", ""} the first call fails
  // and the second succeeds; once the script is used up, further calls succeed.
  base::Result<std::string> Update(const base::Context&, const std::string& wc) override {
    calls.push_back("update " + wc);
    if (updates.empty()) return std::string();
    std::string err = updates.front();
    updates.pop_front();
    if (err.empty()) return std::string();
    return base::Fail(err);
  }
  base::Result<std::string> Cleanup(const base::Context&, const std::string& wc) override {
    calls.push_back("cleanup " + wc);
    if (cleanup_error.empty()) return std::string();
    return base::Fail(cleanup_error);
  }
  std::deque<std::string> updates;  // per call: an error text, or "" for success
  std::string cleanup_error;
  // Both kinds of call in the order they came, so that a test can compare the whole sequence.
  // There is no lock: the tests that use this updater call Sync on their own thread.
  std::vector<std::string> calls;
};

// Gives each test its own repository, a working copy at generation 1 and a cache path at which
// nothing has been stored yet.
class ClientViewSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    // The view must be committed before the checkout, which then already contains it, so even a
    // scripted updater that changes nothing leaves a file for Sync to load.
    ASSERT_THAT(repo_->Commit({{"client/view.json", ViewText(1)}}), IsOk());
    wc_ = repo_->dir() / "wc";
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    cfg_ = {.WorkingCopy = wc_.string(), .RelativeViewPath = "client/view.json", .CachePath = cache_.string()};
  }

  // Goes into the repository; the working copy gets the text with its next update, which is what
  // the tests want Sync to do.
  void CommitView(const std::string& text) { ASSERT_THAT(repo_->Commit({{"client/view.json", text}}), IsOk()); }

  // Leaves the working copy locked, as an interrupted svn run does.
  void LockWorkingCopy() {
    // The row is written straight into Subversion's own database, so no running svn process owns
    // the lock and it stays until a clean-up removes it.
    auto r = svntest::RunCommand({"sqlite3", (wc_ / ".svn" / "wc.db").string(),
                                  "insert into wc_lock (wc_id, local_dir_relpath, locked_levels) values (1, '', -1)"});
    // The first check is that the tool could be run at all, the second that it accepted the
    // statement.
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->ok()) << r->Describe();
  }

  // What an update killed half-way leaves: a work item that only a clean-up
  // runs, and until then every update refuses with E155037.
  void LeaveUnfinishedOperation() {
    // The work item names a file the fixture never creates, so running it does not disturb the
    // view that the test reads afterwards.
    auto r = svntest::RunCommand({"sqlite3", (wc_ / ".svn" / "wc.db").string(),
                                  "insert into work_queue (work) values ('(file-remove gone.txt)')"});
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->ok()) << r->Describe();
  }

  // The monitor fixture replaces this with a context that can be cancelled and runs on the fake
  // clock.
  base::Context ctx_ = base::Context::Background();
  testing::TempDir state_;
  // Initialised from state_, so it has to be declared after it. The directories in between do not
  // exist; the first store creates them.
  fs::path cache_ = state_ / "servers" / "cache" / "view.json";
  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  SyncConfig cfg_;
};

TEST_F(ClientViewSync, PathsAreCheckedBeforeAnyUpdate) {
  struct Case {
    std::string wc, rel, cache, want;
  };
  const std::string wc = wc_.string(), cache = cache_.string();
  // The path "a/../../view.json" starts harmlessly but cleans to "../view.json", which shows that
  // the check must come after the cleaning. The empty path is refused just like ".".
  const Case cases[] = {
      {"wc", "view.json", cache, "client view paths must be absolute"},
      {wc, "view.json", "cache/view.json", "client view paths must be absolute"},
      {wc, ".", cache, "client view relative path is invalid"},
      {wc, "", cache, "client view relative path is invalid"},
      {wc, "..", cache, "client view relative path is invalid"},
      {wc, "../other/view.json", cache, "client view relative path is invalid"},
      {wc, "a/../../view.json", cache, "client view relative path is invalid"},
      {wc, "/etc/view.json", cache, "client view relative path is invalid"},
  };
  for (const Case& c : cases) {
    ScriptedUpdater updater;
    EXPECT_THAT(Sync(ctx_, &updater, {.WorkingCopy = c.wc, .RelativeViewPath = c.rel, .CachePath = c.cache}),
                FailsWith(c.want))
        << c.rel;
    // No recorded call means that the refusal came before the working copy was touched.
    EXPECT_TRUE(updater.calls.empty()) << c.rel;
  }
  EXPECT_THAT(Sync(ctx_, nullptr, cfg_), FailsWith("client view updater is required"));

  // Blanks around the relative path and a working copy written untidily are
  // accepted; the update gets the clean path.
  SvnUpdater updater(*repo_);
  auto got =
      Sync(ctx_, &updater, {.WorkingCopy = wc + "/./", .RelativeViewPath = " client/view.json \n", .CachePath = cache});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->view.Generation, 1);
}

// Walks one cache through six synchronisations: a first store, a repeat, a newer view and three
// refusals. Each step depends on what the earlier ones left in the cache.
TEST_F(ClientViewSync, StoresEachNewerViewOnceAndRefusesWhatTheCacheRefuses) {
  SvnUpdater updater(*repo_);
  auto first = Sync(ctx_, &updater, cfg_);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->view.Generation, 1);
  EXPECT_EQ(testing::ReadFile(cache_), *Encode(first->view, Layout::kIndented));

  // Same generation and same content: nothing is written, and changed is false although the call
  // succeeds.
  auto again = Sync(ctx_, &updater, cfg_);
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->view.Generation, 1);

  CommitView(ViewText(2));
  auto newer = Sync(ctx_, &updater, cfg_);
  ASSERT_THAT(newer, IsOk());
  EXPECT_TRUE(newer->changed);
  EXPECT_EQ(newer->view.Generation, 2);

  // Generation 1 after 2. The document itself is valid, so loading succeeds and the refusal comes
  // from the store, as the "publish" prefix shows.
  CommitView(ViewText(1));
  EXPECT_THAT(Sync(ctx_, &updater, cfg_), FailsWith("publish service projection: client view generation rollback"));
  // Generation 3 would be new enough, but the identity is compared before the generation.
  CommitView(ViewText(3, "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"));
  EXPECT_THAT(Sync(ctx_, &updater, cfg_), FailsWith("publish service projection: client view identity changed"));
  // The schema is the first rule checked, so the other missing members do not matter. The failure
  // comes while loading, before the cache is consulted.
  CommitView("{\"schema\": \"tavrel.client-view/v3\"}");
  EXPECT_THAT(Sync(ctx_, &updater, cfg_),
              FailsWith("load service projection: unsupported client view schema \"tavrel.client-view/v3\""));
  // None of the three refusals has touched the cache. All six calls did update, since the refusals
  // come after that step.
  EXPECT_EQ(Load(cache_)->Generation, 2);
  EXPECT_EQ(updater.updates.load(), 6);
}

TEST_F(ClientViewSync, ALockedOrUnfinishedWorkingCopyIsCleanedUpAndUpdatedAgain) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* code;
  } cases[] = {
      {"locked", [this] { LockWorkingCopy(); }, "E155004"},
      {"an update killed half-way", [this] { LeaveUnfinishedOperation(); }, "E155037"},
  };
  // Counts on across both cases, to 2 and then 3, because they share one cache: a repeated
  // generation would make changed false or be refused.
  int64_t generation = 1;
  for (const Case& c : cases) {
    CommitView(ViewText(++generation));
    // A failed ASSERT inside the helper returns only from the helper; without this wrapper the
    // test would go on with an undamaged working copy.
    ASSERT_NO_FATAL_FAILURE(c.damage()) << c.name;

    // An updater that cannot clean up fails the cycle with the update's error.
    SvnUpdater plain(*repo_);
    auto refused = Sync(ctx_, &plain, cfg_);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused.error().Message().starts_with("update service projection: svn update: "))
        << c.name << ": " << refused.error().Message();
    EXPECT_NE(refused.error().Message().find(c.code), std::string::npos) << c.name << ": " << refused.error().Message();

    SvnCleaningUpdater cleaning(*repo_);
    auto got = Sync(ctx_, &cleaning, cfg_);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(got->view.Generation, generation) << c.name;
    EXPECT_TRUE(got->changed) << c.name;
    EXPECT_EQ(cleaning.cleanups.load(), 1) << c.name;
    // One refused update and one after the clean-up.
    EXPECT_EQ(cleaning.updates.load(), 2) << c.name;
  }
}

TEST_F(ClientViewSync, CleanUpOnlyForLockedWorkingCopiesAndOnlyOnce) {
  const std::string wc = wc_.string();
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::string cleanup_error;
    std::vector<std::string> calls;
    std::string want;  // error text; empty: success
  };
  // The unfinished-operation text has no "svn cleanup" in it, so only its code can match; the
  // advice text has no code, so only the phrase can. Each way of recognising the state is thus
  // tested by itself.
  const Case cases[] = {
      {"lock code in any case",
       {"svn: e155004: Working copy locked", ""},
       "",
       {"update " + wc, "cleanup " + wc, "update " + wc},
       ""},
      {"unfinished operation",
       {"svn: E155037: Previous operation has not finished; run 'cleanup' if it was interrupted", ""},
       "",
       {"update " + wc, "cleanup " + wc, "update " + wc},
       ""},
      {"advice to clean up",
       {"Run 'SVN CLEANUP' to remove locks", ""},
       "",
       {"update " + wc, "cleanup " + wc, "update " + wc},
       ""},
      {"other failure",
       {"svn: E170013: Unable to connect"},
       "",
       {"update " + wc},
       "update service projection: svn: E170013: Unable to connect"},
      {"clean-up fails",
       {"svn: E155004: locked"},
       "svn: E155016: corrupt",
       {"update " + wc, "cleanup " + wc},
       "release locked service projection: svn: E155016: corrupt"},
      {"still locked after clean-up",
       {"svn: E155004: locked", "svn: E155004: locked"},
       "",
       {"update " + wc, "cleanup " + wc, "update " + wc},
       "update service projection after cleanup: svn: E155004: locked"},
  };
  for (const Case& c : cases) {
    ScriptedUpdater updater;
    updater.updates.assign(c.updates.begin(), c.updates.end());
    updater.cleanup_error = c.cleanup_error;
    // After a scripted success Sync loads the real file at generation 1. The first such case
    // stores it and later ones find it unchanged; both count as success here.
    auto got = Sync(ctx_, &updater, cfg_);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else if (got) {
      ADD_FAILURE() << c.name << ": succeeded";
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    EXPECT_EQ(updater.calls, c.calls) << c.name;
  }
}

TEST_F(ClientViewSync, CachedOrNoneReadsWhatSyncStored) {
  auto none = CachedOrNone(cache_);
  ASSERT_THAT(none, IsOk());
  // Nothing cached is a success without a value, not an error: the outer result is good and the
  // inner optional is empty.
  EXPECT_FALSE(none->has_value());
  SvnUpdater updater(*repo_);
  ASSERT_THAT(Sync(ctx_, &updater, cfg_), IsOk());
  auto cached = CachedOrNone(cache_);
  ASSERT_THAT(cached, IsOk());
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ((*cached)->Generation, 1);
}

// ---- the monitor ----

// What the callbacks saw, for waits bounded in real time.
class Observed {
 public:
  // Called on the monitor's task while the test reads from its own thread, hence the lock.
  void Sync(const View& v) {
    std::lock_guard lock(mu_);
    synced_.push_back(v.Generation);
    cv_.notify_all();
  }
  void Error(const base::Error& e) {
    std::lock_guard lock(mu_);
    errors_.push_back(e.Message());
    cv_.notify_all();
  }
  // Waits until the callbacks together ran n times.
  bool WaitCycles(size_t n) {
    // A cycle reports through OnSync or OnError, never both, so the sum counts reported cycles.
    // Comparing with >= keeps a test that asks late from missing its number.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return synced_.size() + errors_.size() >= n; });
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<int64_t> synced() {
    std::lock_guard lock(mu_);
    return synced_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> synced_;
  std::vector<std::string> errors_;
};

// Waits (in real time) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The condition is tried before the time limit, so one that already holds returns at once. The
  // limit uses the steady clock, since a fake clock would stand still here.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs the monitor on a fake clock, under a lifetime and an admission that the test controls.
class ClientViewMonitor : public ClientViewSync {
 protected:
  void SetUp() override {
    ClientViewSync::SetUp();
    lifetime_ = std::make_unique<runtime::Lifetime>(&admission_);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
    // The context carries the lifetime, which is how Monitor's task comes to be waited for in
    // TearDown and admitted through admission_.
    ctx_ = runtime::WithLifetime(ctx, lifetime_.get());
    cancel_ = cancel;
  }
  // Cancelling must come first: the task may be asleep on a clock that nobody advances any more,
  // and the wait would not end. Waiting then keeps the task from using the callbacks, the
  // repository and the clock after the fixture is gone.
  void TearDown() override {
    if (cancel_) cancel_();
    if (lifetime_) lifetime_->Wait();
  }

  std::shared_ptr<ViewQueue> Start(base::Clock::Duration interval, std::shared_ptr<Updater> updater = nullptr) {
    if (!updater) updater = std::make_shared<SvnCleaningUpdater>(*repo_);
    MonitorConfig cfg{.Sync = cfg_,
                      .Interval = interval,
                      .OnError = [this](const base::Error& e) { seen_.Error(e); },
                      .OnSync = [this](const View& v) { seen_.Sync(v); }};
    return Monitor(ctx_, std::move(updater), std::move(cfg));
  }

  // The next view on the queue (nullopt once it is closed), waiting at most
  // 30 seconds of real time.
  std::optional<View> Next(ViewQueue& queue) {
    // Built on a plain background context, so the limit neither depends on the fake clock nor adds
    // a timer to it.
    auto [wait, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto got = queue.Receive(wait);
    cancel();
    // A timeout also returns nullopt below, like a closed queue; this check is what marks the test
    // as failed in that case.
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::nullopt;
  }

  // Cycle n has ended and the task sleeps until the next tick.
  bool Asleep(size_t cycles) {
    // The callback count alone is not enough, as the callbacks run before the view is queued and
    // before the task sleeps. The pending timer shows that it has reached its sleep; advancing
    // earlier could move the clock before the timer exists.
    return seen_.WaitCycles(cycles) && Eventually([&] { return clock_->PendingTimers() == 1; });
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Declared before lifetime_, which keeps a pointer to it, so it is destroyed after it.
  runtime::Admission admission_;
  Observed seen_;  // outlives the task, which reports to it
  std::unique_ptr<runtime::Lifetime> lifetime_;
  base::CancelFunc cancel_;
};

TEST_F(ClientViewMonitor, PollsAtOnceThenEveryIntervalAndQueuesOnlyNewerViews) {
  auto queue = Start(10s);
  // The first cycle does not wait for a tick: the fake clock has not moved.
  auto first = Next(*queue);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Generation, 1);
  ASSERT_TRUE(Asleep(1));

  // The same generation again: reported as a successful cycle, not queued.
  clock_->Advance(10s);
  ASSERT_TRUE(Asleep(2));
  EXPECT_EQ(queue->Size(), 0u);

  CommitView(ViewText(2));
  clock_->Advance(10s);
  auto second = Next(*queue);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Generation, 2);
  ASSERT_TRUE(Asleep(3));

  // A refusal of the cache is a failed cycle; nothing is queued.
  CommitView(ViewText(1));
  clock_->Advance(10s);
  ASSERT_TRUE(Asleep(4));
  EXPECT_EQ(queue->Size(), 0u);
  // Three successful cycles, of which only the first and third queued a view. The fourth, refused
  // one appears among the errors alone.
  EXPECT_EQ(seen_.synced(), (std::vector<int64_t>{1, 1, 2}));
  EXPECT_EQ(seen_.errors(), std::vector<std::string>{"publish service projection: client view generation rollback"});

  // A locked working copy is released within the cycle.
  CommitView(ViewText(3));
  LockWorkingCopy();
  clock_->Advance(10s);
  auto third = Next(*queue);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Generation, 3);
  // Still only the earlier rollback: the lock never reached OnError.
  EXPECT_EQ(seen_.errors().size(), 1u);
}

TEST_F(ClientViewMonitor, ANonPositiveIntervalMeansAMinute) {
  auto queue = Start(0s);
  ASSERT_TRUE(Next(*queue).has_value());
  ASSERT_TRUE(Asleep(1));
  // At 59 s the timer is still pending and no second cycle has run; the last second reaches the
  // default interval.
  clock_->Advance(59s);
  EXPECT_EQ(clock_->PendingTimers(), 1u);
  EXPECT_EQ(seen_.synced().size(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(Asleep(2));
  EXPECT_EQ(seen_.synced(), (std::vector<int64_t>{1, 1}));
}

TEST_F(ClientViewMonitor, ACycleOverrunningTicksIsFollowedByOneCycleNotByOneForEachTick) {
  // The second cycle's update moves the clock past three ticks, once the
  // test's own advance that started the cycle has returned.
  struct SlowUpdater : SvnUpdater {
    SlowUpdater(const svntest::Repo& repo, base::FakeClock& clock) : SvnUpdater(repo), clock(clock) {}
    base::Result<std::string> Update(const base::Context& ctx, const std::string& wc) override {
      // The base class raises the count only further down, so 1 here means that the second call is
      // just beginning.
      if (updates.load() == 1) {
        EXPECT_TRUE(Eventually([&] { return go.load(); }));
        clock.Advance(35s);
      }
      return SvnUpdater::Update(ctx, wc);
    }
    base::FakeClock& clock;
    // Set by the test and read on the monitor's thread.
    std::atomic<bool> go{false};
  };
  auto slow = std::make_shared<SlowUpdater>(*repo_, *clock_);
  auto queue = Start(10s, slow);
  ASSERT_TRUE(Asleep(1));
  clock_->Advance(10s);
  slow->go = true;
  // The second cycle ends at 45 s: one cycle follows at once, the next tick
  // is at 50 s.
  ASSERT_TRUE(Asleep(3));
  // At 49 s nothing more may have run; the next second reaches the tick.
  clock_->Advance(4s);
  EXPECT_EQ(seen_.synced().size(), 3u);
  clock_->Advance(1s);
  ASSERT_TRUE(Asleep(4));
  EXPECT_TRUE(seen_.errors().empty());
}

TEST_F(ClientViewMonitor, EachCycleIsAdmittedAndADrainWaitsForTheConsumer) {
  // A drain in force holds the first cycle back.
  auto resume = admission_.Quiesce(base::Context::Background());
  ASSERT_THAT(resume, IsOk());
  auto queue = Start(10s);
  // That nothing happens can only be watched for a while; a fixed real pause is enough time for a
  // cycle that wrongly ran to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(seen_.synced().empty());
  (*resume)();
  ASSERT_TRUE(Asleep(1));
  EXPECT_EQ(queue->Size(), 1u);

  // The second view waits for room while the first is not taken, and the
  // cycle keeps its admission meanwhile: a drain cannot complete.
  CommitView(ViewText(2));
  clock_->Advance(10s);
  // Asleep would not do here: the task reports the cycle and then blocks on the full queue,
  // without setting a timer.
  ASSERT_TRUE(seen_.WaitCycles(2));
  {
    auto [short_wait, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
    EXPECT_THAT(admission_.Quiesce(short_wait), FailsWith("context deadline exceeded"));
    cancel();
  }
  // Taking the first view makes room for the second, which ends the cycle and gives its admission
  // back, so the drain below can complete.
  EXPECT_EQ(Next(*queue)->Generation, 1);
  EXPECT_EQ(Next(*queue)->Generation, 2);
  auto [wait, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  resume = admission_.Quiesce(wait);
  cancel();
  ASSERT_THAT(resume, IsOk());

  // While drained, a due cycle waits for the admission to open again.
  ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() == 1; }));
  clock_->Advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen_.synced().size(), 2u);
  (*resume)();
  ASSERT_TRUE(Asleep(3));
  // The third cycle finds generation 2 again and reports it without queueing it.
  EXPECT_EQ(seen_.synced(), (std::vector<int64_t>{1, 2, 2}));
}

TEST_F(ClientViewMonitor, EndingTheContextReleasesAWaitingViewEndsTheTaskAndClosesTheQueue) {
  auto queue = Start(10s);
  ASSERT_TRUE(Asleep(1));
  CommitView(ViewText(2));
  clock_->Advance(10s);
  ASSERT_TRUE(seen_.WaitCycles(2));  // the second view now waits for room

  cancel_();
  // The wait runs on another thread so that the test can put a limit on it through the future.
  auto ended = std::async(std::launch::async, [this] { lifetime_->Wait(); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the monitor task did not end";
  // What was queued is still delivered; then the queue is closed.
  auto first = Next(*queue);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Generation, 1);
  // Generation 2 was still waiting for room when the queue closed, so it is not delivered.
  EXPECT_FALSE(Next(*queue).has_value());
}

TEST_F(ClientViewMonitor, ACycleWaitingForTheAdmissionDoesNothingWhenTheContextEnds) {
  auto resume = admission_.Quiesce(base::Context::Background());
  ASSERT_THAT(resume, IsOk());
  auto queue = Start(10s);
  // Gives the task time to reach the admission, where the drain holds it.
  std::this_thread::sleep_for(100ms);
  cancel_();
  EXPECT_FALSE(Next(*queue).has_value());
  // The task ends while the drain is still in force, so it was the cancelled context that released
  // it. The cycle returned before Sync, which is why neither callback ran.
  lifetime_->Wait();
  (*resume)();
  EXPECT_TRUE(seen_.synced().empty());
  EXPECT_TRUE(seen_.errors().empty());
}

}  // namespace
}  // namespace tavrel::clientview
