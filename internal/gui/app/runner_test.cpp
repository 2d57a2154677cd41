#include "internal/gui/app/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/app/runner_loop.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/contract_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::app::detail {
namespace runner_cases {

using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::standin::ContractServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, TheDefaultSequenceGrowsToThirtySecondsAndStartsOverOnReset) {
  auto b = DefaultBackoff();
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 7; ++i) got.push_back(b->Next());
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(5), seconds(10), seconds(30),
                                                        seconds(30), seconds(30)}));
  b->Reset();
  EXPECT_EQ(b->Next(), seconds(1));
  ExponentialBackoff empty({});
  EXPECT_EQ(empty.Next(), seconds(1));
  EXPECT_EQ(empty.Next(), seconds(1));
}

TEST(Config, ZeroValuesTakeTheDefaultsAndANegativePeriodStays) {
  Config c = completeConfig({});
  EXPECT_EQ(c.Debounce, milliseconds(150));
  EXPECT_EQ(c.Periodic, seconds(30));
  EXPECT_EQ(c.Clock, base::Clock::Real());
  ASSERT_NE(c.Backoff, nullptr);
  EXPECT_EQ(c.Backoff->Next(), seconds(1));
  EXPECT_EQ(completeConfig({.Periodic = -seconds(1)}).Periodic, -seconds(1));
}

// A loop handled on the test thread, one message at a time, against the
// real contract server; its clock is a fake one, so no timer fires unless
// the test advances it.
class Driven {
 public:
  explicit Driven(const ipcclient::Client& client, Config extra = {}) {
    extra.Client = client;
    if (!extra.Clock) extra.Clock = clock_;
    extra.OnChange = [this](ViewModelRef vm) {
      ++notified;
      last = std::move(vm);
    };
    config_ = completeConfig(std::move(extra));
    loop = std::make_unique<runnerLoop>(config_, queue, base::Context::Background());
  }
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;

  base::FakeClock& clock() { return *clock_; }
  const Config& config() const { return config_; }

  // The next queued message, waiting at most the limit.
  std::optional<appMsg> next(std::chrono::seconds limit = seconds(10)) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto m = queue->Receive(ctx);
    if (!m || !*m) return std::nullopt;
    return std::move((*m)->msg);
  }
  // Handles queued messages until cond holds.
  ::testing::AssertionResult pumpUntil(const std::function<bool()>& cond, const std::string& what) {
    while (!cond()) {
      auto m = next();
      if (!m) return ::testing::AssertionFailure() << "no message while waiting for " << what;
      loop->handle(std::move(*m));
    }
    return ::testing::AssertionSuccess();
  }
  bool idle() const {
    return loop->hasSession() && loop->state().connected && !loop->state().stale && !loop->refreshRunning();
  }
  ::testing::AssertionResult connectIdle() {
    return pumpUntil([this] { return idle(); }, "a connected, fresh view");
  }

  // The loop reads the config and the clock to its end: they go after it.
 private:
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  Config config_;

 public:
  std::shared_ptr<appQueue> queue = std::make_shared<appQueue>(kQueueCapacity);
  std::unique_ptr<runnerLoop> loop;
  int notified = 0;
  ViewModelRef last;
};

cv1::Event event(int64_t seq, std::string type, std::string repo = "") {
  return cv1::Event{.protocol = "tavrel.v1",
                    .event_id = "ev-" + std::to_string(seq),
                    .sequence = seq,
                    .timestamp = "2026-01-01T00:00:00Z",
                    .type = std::move(type),
                    .repo_id = std::move(repo)};
}

// Everything a message may change, so that "changes nothing" is one
// comparison.
struct Footprint {
  int notified = 0;
  int64_t gen = 0;
  bool session = false;
  bool running = false;
  bool full = false;
  std::set<std::string> dirty;
  std::set<std::string> waiting;
  std::vector<std::string> sent;
  std::array<bool, 5> armed{};
  ViewModel view;
  bool operator==(const Footprint&) const = default;
};
Footprint footprint(Driven& d) {
  const auto& l = *d.loop;
  return Footprint{.notified = d.notified,
                   .gen = l.generation(),
                   .session = l.hasSession(),
                   .running = l.refreshRunning(),
                   .full = l.fullRequested(),
                   .dirty = l.dirty(),
                   .waiting = l.fencesWaiting(),
                   .sent = l.fencesSent(),
                   .armed = {l.armed(timerKind::kReconnect), l.armed(timerKind::kPeriodic), l.armed(timerKind::kImport),
                             l.armed(timerKind::kDebounce), l.armed(timerKind::kActivity)},
                   .view = viewModel(l.state(), d.clock())};
}

// The guards a message meets.
enum class Cond {
  kCurrent,    // its generation is the current session's
  kOld,        // it comes from a session that has ended since
  kNoSession,  // its generation is current, but the session was lost
};
const char* name(Cond c) {
  switch (c) {
    case Cond::kCurrent: return "current session";
    case Cond::kOld: return "ended session";
    case Cond::kNoSession: break;
  }
  return "no session";
}

struct GuardCase {
  std::string message;
  std::function<appMsg(int64_t gen)> make;
  // Whether the message changes anything under current, old, no session.
  std::array<bool, 3> changes;
  // Brings the loop, connected and idle, to where the message has work.
  std::function<void(Driven&)> prep = nullptr;
};

PendingAction action(std::string id) {
  return PendingAction{.ID = std::move(id),
                       .Kind = "lock",
                       .RepoID = "repo-0001",
                       .ServerID = "home",
                       .Label = "Lock",
                       .Phase = "running",
                       .ExpectedRepoDetached = true};
}

TEST(RunnerGuards, EachMessageIsAppliedExactlyUnderItsGuard) {
  ContractServer server;
  server.AddRepositories(2);
  ASSERT_THAT(server.Start(), IsOk());
  const ipcclient::Client client = server.Client(std::string(ipcclient::kGUIClientID));

  const auto dirty = [](Driven& d) {
    d.loop->handle(msgEvent{.gen = d.loop->generation(), .ev = event(1, "repo.state_changed", "repo-0001")});
  };
  const auto activityTimerArmed = [](Driven& d) {
    d.loop->handle(msgEvent{.gen = d.loop->generation(), .ev = event(1, "activity.changed")});
    ASSERT_TRUE(d.connectIdle());
    d.loop->handle(msgEvent{.gen = d.loop->generation(), .ev = event(2, "activity.changed")});
    ASSERT_TRUE(d.loop->armed(timerKind::kActivity));
  };
  const auto pending = [](Driven& d) { d.loop->handle(msgActionStart{action("a1")}); };

  const std::vector<GuardCase> cases = {
      {"msgConnected",
       [](int64_t g) { return appMsg(msgConnected{.gen = g, .caps = {"repo.status"}}); },
       {true, false, false}},
      {"msgDisconnected", [](int64_t g) { return appMsg(msgDisconnected{.gen = g}); }, {true, false, false}},
      {"msgEvent",
       [](int64_t g) { return appMsg(msgEvent{.gen = g, .ev = event(1, "activation.changed")}); },
       {true, false, false}},
      {"msgReconnect", [](int64_t g) { return appMsg(msgReconnect{.gen = g}); }, {false, false, true}},
      {"msgManualReconnect", [](int64_t) { return appMsg(msgManualReconnect{}); }, {true, true, true}},
      // Without a session there is nothing to refresh.
      {"msgRefreshNow", [](int64_t) { return appMsg(msgRefreshNow{}); }, {true, true, false}},
      {"msgPeriodic", [](int64_t) { return appMsg(msgPeriodic{}); }, {true, true, false}},
      {"msgFlushDirty", [](int64_t g) { return appMsg(msgFlushDirty{.gen = g}); }, {true, false, false}, dirty},
      {"msgActivityRefresh",
       [](int64_t g) { return appMsg(msgActivityRefresh{.gen = g}); },
       {true, false, false},
       activityTimerArmed},
      // The activity timer is not armed: a late expiry does nothing.
      {"msgActivityRefresh unarmed",
       [](int64_t g) { return appMsg(msgActivityRefresh{.gen = g}); },
       {false, false, false}},
      {"msgRefreshInventory", [](int64_t g) { return appMsg(msgRefreshInventory{.gen = g}); }, {true, false, false}},
      {"msgRefreshProgress", [](int64_t g) { return appMsg(msgRefreshProgress{.gen = g}); }, {true, false, false}},
      {"msgFullSnapshot", [](int64_t g) { return appMsg(msgFullSnapshot{.gen = g}); }, {true, false, false}},
      {"msgPartialSnapshots", [](int64_t g) { return appMsg(msgPartialSnapshots{.gen = g}); }, {true, false, false}},
      {"msgActionStart", [](int64_t) { return appMsg(msgActionStart{action("a2")}); }, {true, true, true}},
      {"msgActionAwait", [](int64_t) { return appMsg(msgActionAwait{"a1"}); }, {true, true, true}, pending},
      {"msgActionAwait unknown", [](int64_t) { return appMsg(msgActionAwait{"nobody"}); }, {false, false, false}},
      {"msgActionFinish", [](int64_t) { return appMsg(msgActionFinish{"a1"}); }, {true, true, true}, pending},
  };

  for (const auto& c : cases) {
    for (Cond cond : {Cond::kCurrent, Cond::kOld, Cond::kNoSession}) {
      SCOPED_TRACE(c.message + " from " + name(cond));
      Driven d(client);
      d.loop->start();
      ASSERT_TRUE(d.connectIdle());
      int64_t gen = d.loop->generation();
      if (cond == Cond::kOld) {
        d.loop->handle(msgManualReconnect{});
        ASSERT_TRUE(d.connectIdle());
        ASSERT_EQ(d.loop->generation(), gen + 1);
      }
      if (c.prep) c.prep(d);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      if (cond == Cond::kNoSession) {
        d.loop->handle(msgDisconnected{.gen = gen});
        ASSERT_FALSE(d.loop->hasSession());
      }
      Footprint before = footprint(d);
      d.loop->handle(c.make(gen));
      Footprint after = footprint(d);
      EXPECT_EQ(after != before, c.changes[static_cast<size_t>(cond)]);
      d.loop->end();
    }
  }
}

// A ready-made connected loop for the cases below.
class RunnerRules : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddRepositories(2);
    ASSERT_THAT(server_.Start(), IsOk());
    client_ = server_.Client(std::string(ipcclient::kGUIClientID));
  }
  ContractServer server_;
  ipcclient::Client client_;
};

TEST_F(RunnerRules, SequenceGapsMarkTheViewStaleAndTheFirstEventNeverDoes) {
  struct Case {
    std::vector<int64_t> seqs;
    bool stale;
  };
  const std::vector<Case> cases = {
      {{9}, false}, {{3, 4}, false}, {{3, 5}, true}, {{3, 3}, true}, {{3, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seqs));
    Driven d(client_);
    d.loop->start();
    ASSERT_TRUE(d.connectIdle());
    int before = d.notified;
    for (int64_t s : c.seqs) {
      // A type that only marks its repository dirty: a full refresh comes only from a gap.
      d.loop->handle(msgEvent{.gen = d.loop->generation(), .ev = event(s, "repo.state_changed", "repo-0001")});
    }
    EXPECT_EQ(d.loop->state().stale, c.stale);
    EXPECT_EQ(d.loop->refreshRunning(), c.stale);
    EXPECT_EQ(d.notified > before, c.stale);
    if (c.stale) {
      EXPECT_TRUE(d.last->Stale);
      EXPECT_TRUE(d.loop->dirty().empty()) << "the full refresh re-reads everything";
    }
    d.loop->end();
  }
}

TEST_F(RunnerRules, ABurstOfRepositoryEventsIsReReadOnceAtTheDebounceOfItsFirstEvent) {
  Driven d(client_);
  d.loop->start();
  ASSERT_TRUE(d.connectIdle());
  const int64_t gen = d.loop->generation();
  d.loop->handle(msgEvent{.gen = gen, .ev = event(1, "repo.state_changed", "repo-0001")});
  d.clock().Advance(milliseconds(100));
  d.loop->handle(msgEvent{.gen = gen, .ev = event(2, "repo.state_changed", "repo-0001")});
  d.loop->handle(msgEvent{.gen = gen, .ev = event(3, "repo.state_changed", "repo-0002")});
  EXPECT_FALSE(d.loop->refreshRunning());
  EXPECT_EQ(d.loop->dirty(), (std::set<std::string>{"repo-0001", "repo-0002"}));
  d.clock().Advance(milliseconds(49));
  EXPECT_EQ(d.queue->Size(), 0u) << "the debounce is not restarted by later events";
  d.clock().Advance(milliseconds(1));
  auto flush = d.next();
  ASSERT_TRUE(flush);
  ASSERT_TRUE(std::holds_alternative<msgFlushDirty>(*flush));
  d.loop->handle(std::move(*flush));
  EXPECT_TRUE(d.loop->refreshRunning());
  auto partial = d.next();
  ASSERT_TRUE(partial);
  ASSERT_TRUE(std::holds_alternative<msgPartialSnapshots>(*partial));
  EXPECT_EQ(std::get<msgPartialSnapshots>(*partial).statuses.size(), 2u);
  d.loop->handle(std::move(*partial));
  EXPECT_FALSE(d.loop->refreshRunning());
  d.loop->end();
}

TEST_F(RunnerRules, ActivityEventsRefreshAtOnceThenAtMostOncePerSecond) {
  Driven d(client_);
  d.loop->start();
  ASSERT_TRUE(d.connectIdle());
  const int64_t gen = d.loop->generation();
  d.loop->handle(msgEvent{.gen = gen, .ev = event(1, "activity.changed")});
  EXPECT_TRUE(d.loop->refreshRunning()) << "the first comes through at once";
  ASSERT_TRUE(d.connectIdle());
  d.clock().Advance(milliseconds(200));
  d.loop->handle(msgEvent{.gen = gen, .ev = event(2, "activity.changed")});
  EXPECT_FALSE(d.loop->refreshRunning());
  EXPECT_TRUE(d.loop->armed(timerKind::kActivity));
  d.clock().Advance(milliseconds(100));
  d.loop->handle(msgEvent{.gen = gen, .ev = event(3, "activity.changed")});
  EXPECT_EQ(d.clock().PendingTimers(), 3u) << "periodic, import, activity; nothing new for the third";
  d.clock().Advance(milliseconds(699));
  EXPECT_EQ(d.queue->Size(), 0u);
  d.clock().Advance(milliseconds(1));
  auto m = d.next();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<msgActivityRefresh>(*m));
  d.loop->handle(std::move(*m));
  EXPECT_TRUE(d.loop->refreshRunning());
  EXPECT_FALSE(d.loop->armed(timerKind::kActivity));
  d.loop->end();
}

TEST_F(RunnerRules, RefreshRequestsDuringARefreshGiveExactlyOneMoreFullRefresh) {
  for (bool partial_first : {true, false}) {
    SCOPED_TRACE(partial_first ? "during a partial refresh" : "during a full refresh");
    Driven d(client_);
    d.loop->start();
    ASSERT_TRUE(d.connectIdle());
    const int64_t gen = d.loop->generation();
    if (partial_first) {
      d.loop->handle(msgEvent{.gen = gen, .ev = event(1, "repo.state_changed", "repo-0001")});
      d.loop->handle(msgFlushDirty{.gen = gen});
    } else {
      d.loop->handle(msgRefreshNow{});
    }
    ASSERT_TRUE(d.loop->refreshRunning());
    for (int i = 0; i < 3; ++i) d.loop->handle(msgRefreshNow{});
    EXPECT_TRUE(d.loop->fullRequested());
    int fulls = 0;
    bool partials = false;
    // Answers until the loop is idle again with nothing requested.
    while (d.loop->refreshRunning()) {
      auto m = d.next();
      ASSERT_TRUE(m);
      fulls += std::holds_alternative<msgFullSnapshot>(*m) ? 1 : 0;
      partials |= std::holds_alternative<msgPartialSnapshots>(*m);
      d.loop->handle(std::move(*m));
    }
    EXPECT_EQ(fulls, partial_first ? 1 : 2);
    EXPECT_EQ(partials, partial_first);
    EXPECT_FALSE(d.loop->fullRequested());
    d.loop->end();
  }
}

// The daemon's socket has no listener: every hello fails.
TEST(RunnerBackoff, LossesWaitOneTwoFiveSecondsAndAManualReconnectStartsOver) {
  TempDir tmp;
  ipcclient::Client gone{.socket_path = tmp.path() / "none.sock"};
  Driven d(gone);
  d.loop->start();
  auto waitLoss = [&] { return d.pumpUntil([&] { return !d.loop->hasSession(); }, "the lost session"); };
  // How long the reconnect timer waits: it has not fired 1 ms before. The
  // import tick fires meanwhile and is handled.
  auto delay = [&](std::chrono::milliseconds expected) {
    EXPECT_TRUE(d.loop->armed(timerKind::kReconnect));
    d.clock().Advance(expected - milliseconds(1));
    while (auto m = d.queue->TryReceive()) {
      ASSERT_FALSE(std::holds_alternative<msgReconnect>(m->msg)) << "early by " << expected.count();
      d.loop->handle(std::move(m->msg));
    }
    d.clock().Advance(milliseconds(1));
    int64_t before = d.loop->generation();
    ASSERT_TRUE(d.pumpUntil([&] { return d.loop->generation() == before + 1; }, "the reconnection"));
  };
  for (auto expected : {milliseconds(1000), milliseconds(2000), milliseconds(5000)}) {
    ASSERT_TRUE(waitLoss());
    EXPECT_FALSE(d.last->Connected);
    EXPECT_TRUE(d.last->Stale);
    delay(expected);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ASSERT_TRUE(waitLoss());
  d.loop->handle(msgManualReconnect{});
  EXPECT_FALSE(d.loop->armed(timerKind::kReconnect));
  EXPECT_TRUE(d.loop->hasSession()) << "a manual reconnect connects at once";
  ASSERT_TRUE(waitLoss());
  delay(milliseconds(1000));
  d.loop->end();
}

TEST(RunnerTimers, ThePeriodicRefreshFollowsItsSetting) {
  TempDir tmp;
  ipcclient::Client gone{.socket_path = tmp.path() / "none.sock"};
  struct Case {
    std::chrono::nanoseconds periodic;
    std::optional<std::chrono::nanoseconds> fires;
  };
  for (const auto& c : std::vector<Case>{{-seconds(1), std::nullopt}, {{}, seconds(30)}, {seconds(5), seconds(5)}}) {
    SCOPED_TRACE(c.periodic.count());
    Driven d(gone, Config{.Periodic = c.periodic});
    d.loop->start();
    EXPECT_EQ(d.loop->armed(timerKind::kPeriodic), c.fires.has_value());
    if (!c.fires) continue;
    ASSERT_TRUE(d.pumpUntil([&] { return !d.loop->hasSession(); }, "the lost session"));
    d.clock().Advance(*c.fires - milliseconds(1));
    // Only the import tick (2 s) and the reconnect (1 s) fire before.
    bool periodic = false;
    while (auto m = d.queue->TryReceive()) periodic |= std::holds_alternative<msgPeriodic>(m->msg);
    EXPECT_FALSE(periodic);
    d.clock().Advance(milliseconds(1));
    while (auto m = d.queue->TryReceive()) periodic |= std::holds_alternative<msgPeriodic>(m->msg);
    EXPECT_TRUE(periodic);
    d.loop->end();
  }
}

// Repositories being created are re-read every 2 s, without the debounce,
// while the daemon offers their lifecycle status.
TEST_F(RunnerRules, TheImportTickReReadsRepositoriesBeingCreatedEveryTwoSeconds) {
  Driven d(client_);
  d.loop->start();
  ASSERT_TRUE(d.connectIdle());
  ASSERT_TRUE(d.loop->state().capabilitySet.contains("repo.lifecycle_status"));
  const int64_t gen = d.loop->generation();
  // The inventory as a refresh reads it, with one import under way.
  msgRefreshInventory inventory{.gen = gen};
  for (const auto& [id, summary] : d.loop->state().summariesByRepo) inventory.summaries.push_back(summary);
  inventory.summaries.push_back(cv1::RepoSummary{
      .ID = "import-1", .ServerID = "home", .LocalPath = "/tmp/import-1", .LifecycleOperationID = "op-1"});
  d.loop->handle(std::move(inventory));

  d.clock().Advance(milliseconds(1999));
  EXPECT_EQ(d.queue->Size(), 0u);
  d.clock().Advance(milliseconds(1));
  auto tick = d.next();
  ASSERT_TRUE(tick);
  ASSERT_TRUE(std::holds_alternative<msgImportProgress>(*tick));
  d.loop->handle(std::move(*tick));
  EXPECT_TRUE(d.loop->refreshRunning()) << "at once, without the debounce";
  EXPECT_FALSE(d.loop->armed(timerKind::kDebounce));
  EXPECT_TRUE(d.loop->armed(timerKind::kImport));
  auto partial = d.next();
  ASSERT_TRUE(partial);
  ASSERT_TRUE(std::holds_alternative<msgPartialSnapshots>(*partial));
  const auto& p = std::get<msgPartialSnapshots>(*partial);
  ASSERT_EQ(p.statuses.size() + p.refusals.size(), 1u);
  EXPECT_EQ(p.statuses.empty() ? p.refusals.front().repoID : p.statuses.front().RepoID, "import-1");

  // Without a session the tick reads nothing and keeps ticking.
  d.loop->handle(std::move(*partial));
  d.loop->handle(msgDisconnected{.gen = gen});
  d.loop->handle(msgImportProgress{});
  EXPECT_FALSE(d.loop->refreshRunning());
  EXPECT_TRUE(d.loop->armed(timerKind::kImport));
  d.loop->end();
}

// The fence of an awaited action rides with the next full refresh started
// after the await; a session lost meanwhile gives it back to wait again.
TEST_F(RunnerRules, AnAwaitedActionsFenceRidesWithTheNextFullRefreshAndSurvivesALoss) {
  Driven d(client_);
  d.loop->start();
  ASSERT_TRUE(d.connectIdle());
  const int64_t gen = d.loop->generation();
  d.loop->handle(msgActionStart{action("a1")});
  d.loop->handle(msgActionAwait{"a1"});
  ASSERT_TRUE(d.loop->refreshRunning());
  EXPECT_EQ(d.loop->fencesSent(), std::vector<std::string>{"a1"});
  EXPECT_TRUE(d.loop->fencesWaiting().empty());
  d.loop->handle(msgDisconnected{.gen = gen});
  EXPECT_EQ(d.loop->fencesWaiting(), std::set<std::string>{"a1"});
  EXPECT_TRUE(d.loop->fencesSent().empty());
  d.loop->handle(msgManualReconnect{});
  ASSERT_TRUE(d.pumpUntil([&] { return d.loop->refreshRunning(); }, "the full refresh of the new session"));
  EXPECT_EQ(d.loop->fencesSent(), std::vector<std::string>{"a1"});
  ASSERT_TRUE(d.connectIdle());
  // The repository is still attached: the action waits on, for the next await.
  EXPECT_EQ(d.loop->state().pendingByID.count("a1"), 1u);
  EXPECT_EQ(d.loop->fencesWaiting(), std::set<std::string>{"a1"});
  d.loop->handle(msgActionFinish{"a1"});
  EXPECT_TRUE(d.loop->fencesWaiting().empty());
  EXPECT_TRUE(d.loop->state().pendingByID.empty());
  d.loop->end();
}

// App as the program runs it: its loop on a thread of its own.
class Observed {
 public:
  void operator()(ViewModelRef vm) {
    std::lock_guard lock(mu_);
    views_.push_back(std::move(vm));
    cv_.notify_all();
  }
  // The first view model from the index on that passes pred.
  ViewModelRef waitFor(size_t from, const std::function<bool(const ViewModel&)>& pred) {
    std::unique_lock lock(mu_);
    ViewModelRef found;
    // The limit only tells a runner that never gets there: a thousand
    // repositories under ThreadSanitizer take far longer than at home.
    cv_.wait_for(lock, seconds(300), [&] {
      for (size_t i = from; i < views_.size(); ++i) {
        if (pred(*views_[i])) {
          found = views_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return views_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ViewModelRef> views_;
};

TEST_F(RunnerRules, AppRunsOnceFollowsEventsAndEndsWithItsContextWithoutAnotherNotification) {
  auto observed = std::make_shared<Observed>();
  auto clock = std::make_shared<base::FakeClock>();
  auto app = App::New(
      {.Client = client_, .OnChange = [observed](ViewModelRef vm) { (*observed)(std::move(vm)); }, .Clock = clock});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { app->Run(ctx); });
  // A failed assertion returns early: the runner is ended and joined then too.
  base::ScopeExit stop([&] {
    cancel();
    if (runner.joinable()) runner.join();
  });
  ASSERT_TRUE(
      observed->waitFor(0, [](const ViewModel& vm) { return vm.Connected && !vm.Stale && vm.Repos.size() == 2; }));

  // An event of a repository, once the debounce is over, re-reads it.
  size_t mark = observed->size();
  server_.server().NewRepoEvent("repo-0001", "repo.state_changed");
  // The event reaches the loop and arms the debounce (beside the periodic and import timers).
  // Paced by 5 ms; the limit only tells a loop that never arms it.
  const auto limit = std::chrono::steady_clock::now() + seconds(120);
  while (clock->PendingTimers() < 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(clock->PendingTimers(), 3u);
  clock->Advance(milliseconds(150));
  EXPECT_TRUE(observed->waitFor(mark, [](const ViewModel& vm) { return vm.Connected; }));

  // A second Run returns at once, after the first.
  cancel();
  runner.join();
  size_t at_end = observed->size();
  app->Run(base::Context::Background());
  clock->Advance(seconds(60));
  EXPECT_EQ(observed->size(), at_end);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// The figures of a thousand repositories through the whole runner: from Run
// to the first fresh view (hello, subscription, one full refresh), then one
// requested full refresh, beside repo.status sent a thousand times by a
// plain loop over one client. Printed, not checked.
TEST(RunnerFigures, AThousandRepositories) {
  // Under the sanitizers every view model of the thousand costs tens of
  // milliseconds or more, the loop falls behind the refresh's progress, and
  // the figure says nothing (on two loaded cores it ran past five minutes);
  // it is read in the optimised tree.
  if (::tavrel::testing::SanitizedBuild()) GTEST_SKIP() << "a figure of the optimised tree only";
  ContractServer server;
  auto ids = server.AddRepositories(1000);
  ASSERT_THAT(server.Start(), IsOk());
  const ipcclient::Client client = server.Client(std::string(ipcclient::kGUIClientID));
  auto observed = std::make_shared<Observed>();
  auto app = App::New({.Client = client, .OnChange = [observed](ViewModelRef vm) { (*observed)(std::move(vm)); }});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  const auto t0 = std::chrono::steady_clock::now();
  std::thread runner([&, ctx = ctx] { app->Run(ctx); });
  base::ScopeExit stop([&] {
    cancel();
    if (runner.joinable()) runner.join();
  });
  auto fresh = [](const ViewModel& vm) { return vm.Connected && !vm.Stale && vm.Repos.size() == 1000; };
  ViewModelRef first = observed->waitFor(0, fresh);
  ASSERT_TRUE(first);
  const auto t1 = std::chrono::steady_clock::now();
  size_t mark = observed->size();
  app->Refresh();
  // The requested refresh's snapshot is the first view refreshed later.
  ASSERT_TRUE(observed->waitFor(mark, [&](const ViewModel& vm) { return vm.LastRefresh > first->LastRefresh; }));
  const auto t2 = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  const auto t3 = std::chrono::steady_clock::now();
  for (const auto& id : ids) ASSERT_THAT(client.RepoStatus(base::Context::Background(), id), IsOk());
  const auto t4 = std::chrono::steady_clock::now();
  using ms = std::chrono::milliseconds;
  auto msOf = [](auto d) { return std::chrono::duration_cast<ms>(d).count(); };
  std::cout << "runner, 1000 repositories: first fresh view " << msOf(t1 - t0) << " ms; a requested full refresh about "
            << msOf(t2 - t1) << " ms; repo.status x 1000 over one client " << msOf(t4 - t3) << " ms\n";
}

TEST(RunnerQueue, StartActionOnAFullQueueAnswersFalseAndTheOthersDropQuietly) {
  auto app = App::New({});
  for (size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(app->StartAction(action("a" + std::to_string(i))));
  EXPECT_FALSE(app->StartAction(action("over")));
  app->Refresh();
  app->Reconnect();
  app->AwaitActionProjection("a1");
  app->FinishAction("a1");
}

}  // namespace runner_cases
}  // namespace tavrel::app::detail
