// run_test.cpp: the run loop's wake-ups, cycle reports, failure journal, stop and drain.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "pkg/commit/commit_fixture.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// An attempt that publishes (removes) up to `limit` staged items per call and
// answers the outcomes the test queues.
class ScriptedAttempter : public Attempter {
 public:
  explicit ScriptedAttempter(Service& s) : svc_(s) {}
  std::mutex mu;
  std::vector<AttemptMode> modes;
  std::vector<AttemptOutcome> script;  // consumed front first; empty: success
  size_t limit = SIZE_MAX;
  std::function<void()> during;  // set before Start: runs inside every attempt
  int64_t shoutRevision = 0;     // set: a commit carrying the shout comment is confirmed

  AttemptOutcome TryCommitLocked(const base::Context&, const std::string&, AttemptMode mode) override {
    if (during) during();
    AttemptOutcome out;
    {
      std::lock_guard lock(mu);
      modes.push_back(mode);
      if (!script.empty()) {
        out = script.front();
        script.erase(script.begin());
      }
    }
    if (out.err && !out.recovered && shoutRevision > 0 && !ServiceTestPeer(svc_).shoutComment().empty())
      ServiceTestPeer(svc_).markShoutUsed(shoutRevision);
    if (out.err && !out.recovered) {
      std::vector<std::string> rels;
      for (const auto& [rel, item] : ServiceTestPeer(svc_).stagingSnapshot()) {
        if (rels.size() < limit) rels.push_back(rel);
      }
      auto batch = ServiceTestPeer(svc_).pendingEntries(rels);
      for (const auto& rel : rels) ServiceTestPeer(svc_).removePendingIfUnchanged(rel, batch);
    }
    return out;
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return modes.size();
  }

 private:
  Service& svc_;
};

struct RunFixture : ::testing::Test {
  TempDir tmp;
  fs::path wc = MakeWorkingCopy(tmp.path());
  fs::path cache = wc / ".tavrel" / "commit_cache" / "cache.json";
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Service svc;
  std::shared_ptr<ScriptedAttempter> attempter = std::make_shared<ScriptedAttempter>(svc);
  std::shared_ptr<watcher::EventQueue> queue = std::make_shared<watcher::EventQueue>(1024);
  std::pair<base::Context, base::CancelFunc> run = base::Context::WithCancel(base::Context::Background(clock));
  base::Context ctx = run.first;
  base::CancelFunc cancel = run.second;
  std::thread runner;
  std::atomic<bool> returned{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<CycleStatus> cycles;
  std::vector<bool> held;
  std::vector<std::string> sink;

  RunFixture() {
    svc.Clock = clock;
    svc.RequireSVNMetadata = true;
    svc.Attempter = attempter;
    ObserverOf(svc).OnCycle = [this](const CycleStatus& c) {
      std::lock_guard lock(mu);
      cycles.push_back(c);
      cv.notify_all();
    };
    ObserverOf(svc).OnPublicationHeld = [this](bool h) {
      std::lock_guard lock(mu);
      held.push_back(h);
    };
    svc.ErrSink = errmap::NewSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          sink.emplace_back(line);
          return base::Ok();
        },
        "commit:r", clock);
  }
  ~RunFixture() override { Stop(); }

  void Start() {
    runner = std::thread([this] {
      svc.Run(ctx, "r", wc.string(), queue);
      returned = true;
      cv.notify_all();
    });
  }
  void Stop() {
    if (!runner.joinable()) return;
    cancel();
    queue->Close();
    runner.join();
  }
  // Waits (in real time) until n cycle reports have arrived.
  bool WaitCycles(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return cycles.size() >= n; });
  }
  CycleStatus Cycle(size_t i) {
    std::lock_guard lock(mu);
    return cycles.at(i);
  }
  void Send(const std::string& rel, OpType op) { queue->Send(MakeEvent(wc, rel, op)); }
  // Waits until the loop has taken every queued event.
  void Drained() {
    for (int i = 0; i < 1000 && queue->Size() > 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
};

TEST_F(RunFixture, IdleTicksCountCycles) {
  svc.Rules.Window = 10s;
  Start();
  ASSERT_TRUE(WaitCycles(1));
  EXPECT_EQ(Cycle(0).phase, "waiting");
  EXPECT_EQ(Cycle(0).cycle_id, 0u);
  EXPECT_EQ(Cycle(0).last_tick_at, "");
  const base::WallTime t0 = clock->WallNow();
  EXPECT_EQ(Cycle(0).next_tick_at, base::FormatRFC3339Nano(t0 + 10s));
  for (int i = 1; i <= 3; ++i) {
    clock->Advance(10s);
    ASSERT_TRUE(WaitCycles(1 + 2 * i));
    EXPECT_EQ(Cycle(2 * i - 1).phase, "running");
    EXPECT_EQ(Cycle(2 * i - 1).cycle_id, static_cast<uint64_t>(i));
    EXPECT_EQ(Cycle(2 * i - 1).next_tick_at, "");
    EXPECT_EQ(Cycle(2 * i).phase, "waiting");
    EXPECT_EQ(Cycle(2 * i).last_tick_at, base::FormatRFC3339Nano(t0 + i * 10s));
    EXPECT_EQ(Cycle(2 * i).next_tick_at, base::FormatRFC3339Nano(t0 + (i + 1) * 10s));
  }
  Stop();
  EXPECT_EQ(cycles.back().phase, "stopped");
  EXPECT_EQ(cycles.back().cycle_id, 3u);
  EXPECT_EQ(attempter->Calls(), 3u);
}

TEST_F(RunFixture, PausedTicksDoNothingAndTheEndOfThePauseAttempts) {
  runtime::SyncPause pause(clock);
  svc.Pause = &pause;
  Start();
  ASSERT_TRUE(WaitCycles(1));
  pause.SetManual(true);
  std::this_thread::sleep_for(20ms);
  clock->Advance(30s);
  clock->Advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cycles.size(), 1u);
  EXPECT_EQ(attempter->Calls(), 0u);
  attempter->script.push_back({false, base::Fail("boom")});
  LogCapture log;
  pause.SetManual(false);
  ASSERT_TRUE(WaitCycles(3));
  EXPECT_EQ(attempter->Calls(), 1u);
  Stop();
  EXPECT_TRUE(log.Contains("resumed commit failed [")) << log.Text();
}

TEST_F(RunFixture, ACutBatchContinuesAtOnce) {
  attempter->script.push_back({true, base::Ok()});
  attempter->limit = 1;
  Start();
  ASSERT_TRUE(WaitCycles(1));
  Send("a", OpType::Deleted);
  Send("b", OpType::Deleted);
  Drained();
  LogCapture log;
  clock->Advance(30s);
  ASSERT_TRUE(WaitCycles(5));
  // The first attempt answered "more": its waiting report asks for now.
  EXPECT_EQ(Cycle(2).next_tick_at, Cycle(2).last_tick_at);
  EXPECT_EQ(Cycle(3).phase, "running");
  EXPECT_EQ(Cycle(3).cycle_id, 2u);
  EXPECT_TRUE(attempter->modes.at(1).continuation);
  EXPECT_FALSE(attempter->modes.at(0).continuation);
  EXPECT_TRUE(log.Contains("commit batch confirmed; continuing immediately with 1 pending entries"));
}

// Attempts that take longer than the window find a tick due every time they
// end; the scanner's events must still get in between them.
TEST_F(RunFixture, AttemptsLongerThanTheWindowLeaveRoomForEvents) {
  svc.Rules.Window = 10s;
  // Shared with the attempts, which run on until the fixture stops the run.
  struct Flags {
    std::atomic<bool> slow{true};
    std::atomic<bool> staged{false};  // an attempt found the event staged
  };
  auto flags = std::make_shared<Flags>();
  attempter->during = [this, flags] {
    if (ServiceTestPeer(svc).stagingSnapshot().count("a") > 0) flags->staged = true;
    if (flags->slow) clock->Advance(11s);
  };
  Start();
  ASSERT_TRUE(WaitCycles(1));
  clock->Advance(10s);
  for (int i = 0; i < 1000 && attempter->Calls() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(attempter->Calls(), 3u) << "the slow attempts stopped finding a tick due";
  Send("a", OpType::Deleted);
  for (int i = 0; i < 1000 && !flags->staged; ++i) std::this_thread::sleep_for(10ms);
  flags->slow = false;
  EXPECT_TRUE(flags->staged) << "after " << attempter->Calls() << " attempts";
}

TEST_F(RunFixture, HighWaterAttemptsOnlyForDueItems) {
  svc.Rules.BacklogFlushBytes = 100;
  WriteFile(wc / "new.bin", std::string(200, 'n'));
  WriteFile(wc / "mod.bin", std::string(200, 'm'));
  attempter->script.push_back({false, base::Fail("boom")});
  Start();
  ASSERT_TRUE(WaitCycles(1));
  LogCapture log;
  Send("new.bin", OpType::Added);
  Drained();
  EXPECT_EQ(attempter->Calls(), 0u);
  Send("mod.bin", OpType::Modified);
  ASSERT_TRUE(WaitCycles(3));
  EXPECT_EQ(attempter->Calls(), 1u);
  Stop();
  EXPECT_TRUE(log.Contains("high-water commit failed [")) << log.Text();
}

TEST_F(RunFixture, OfflineBackoffSkipsAttemptsButCountsCycles) {
  Start();
  ASSERT_TRUE(WaitCycles(1));
  ServiceTestPeer(svc).goOffline(base::Error::New("svn: E170013: Unable to connect"));
  svc.Rules.BacklogFlushBytes = 1;
  LogCapture log;
  clock->Advance(3s);  // inside the 5 s window... the tick is 30 s away
  clock->Advance(27s);
  ASSERT_TRUE(WaitCycles(3));
  EXPECT_EQ(attempter->Calls(), 1u);  // the 5 s window had ended by the tick
  ServiceTestPeer(svc).goOffline(base::Error::New("svn: E170013: Unable to connect"));  // 10 s now
  ServiceTestPeer(svc).goOffline(base::Error::New("svn: E170013: Unable to connect"));  // 20 s
  ServiceTestPeer(svc).goOffline(base::Error::New("svn: E170013: Unable to connect"));  // 40 s
  clock->Advance(30s);
  ASSERT_TRUE(WaitCycles(5));
  EXPECT_EQ(attempter->Calls(), 1u);
  EXPECT_EQ(Cycle(3).cycle_id, 2u);
  EXPECT_TRUE(log.Contains("offline: skipping commit attempt (backoff active)"));
}

TEST_F(RunFixture, StoppingWhileOfflineDropsThePendingJournalEntry) {
  Start();
  ASSERT_TRUE(WaitCycles(1));
  ServiceTestPeer(svc).goOffline(base::Error::New("svn: E170013: Unable to connect"));
  Stop();
  clock->Advance(std::chrono::minutes(5));
  EXPECT_TRUE(sink.empty());
}

TEST_F(RunFixture, StopAcceptsQueuedEventsThenDrainsWithForce) {
  Start();
  ASSERT_TRUE(WaitCycles(1));
  cancel();
  for (int i = 0; i < 100; ++i) Send("f" + std::to_string(i), OpType::Deleted);
  queue->Close();
  runner.join();
  ASSERT_FALSE(attempter->modes.empty());
  EXPECT_TRUE(attempter->modes[0].force);
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);
  EXPECT_EQ(ReadFile(cache), "[]\n");
}

TEST_F(RunFixture, HeldStormKeepsTheQueueAtStop) {
  ScannerOf(svc).SyncHeld = [] { return true; };
  Start();
  ASSERT_TRUE(WaitCycles(1));
  Send("a", OpType::Deleted);
  Drained();
  Stop();
  EXPECT_EQ(attempter->Calls(), 0u);
  EXPECT_NE(ReadFile(cache).find("\"rel\": \"a\""), std::string::npos);
}

TEST_F(RunFixture, DrainWithoutProgressPreservesTheQueue) {
  attempter->limit = 0;
  Start();
  ASSERT_TRUE(WaitCycles(1));
  Send("a", OpType::Deleted);
  Drained();
  LogCapture log;
  Stop();
  EXPECT_TRUE(log.Contains("shutdown drain made no progress; preserving 1 pending entries"));
  EXPECT_NE(ReadFile(cache).find("\"rel\": \"a\""), std::string::npos);
}

TEST_F(RunFixture, RepeatedFailureIsJournaledOnceAndHeldFromTheSecond) {
  for (int i = 0; i < 3; ++i) attempter->script.push_back({false, base::Fail("server refused")});
  Start();
  ASSERT_TRUE(WaitCycles(1));
  for (int i = 0; i < 4; ++i) {
    clock->Advance(30s);
    ASSERT_TRUE(WaitCycles(3 + 2 * i));
  }
  Stop();
  EXPECT_EQ(sink.size(), 1u);
  EXPECT_EQ(held, (std::vector<bool>{true, false}));
}

TEST_F(RunFixture, OwnCancellationIsNotRecorded) {
  EXPECT_TRUE(ownCancellation(
      [] {
        auto [c, f] = base::Context::WithCancel(base::Context::Background());
        f();
        return c;
      }(),
      base::Wrap(base::ErrCanceled(), "svn commit")));
  auto [c2, f2] = base::Context::WithCancel(base::Context::Background());
  f2();
  EXPECT_FALSE(ownCancellation(c2, base::Join({base::ErrCanceled(), base::Error::New("disk full")})));
  EXPECT_FALSE(ownCancellation(base::Context::Background(), base::ErrCanceled()));
  ServiceTestPeer(svc).recordCommitFailureContext(c2, "x", base::ErrCanceled());
  EXPECT_TRUE(sink.empty());
}

TEST_F(RunFixture, LocalMutationRefusalsAreNotJournaled) {
  ServiceTestPeer(svc).recordCommitFailure("commit attempt failed", base::Wrap(ErrRemoteTreePending(), "attempt"));
  EXPECT_TRUE(sink.empty());
  EXPECT_TRUE(held.empty());
}

TEST_F(RunFixture, RequestPublish) {
  svc.BindWorkingCopy("r", wc.string());
  EXPECT_EQ(svc.RequestPublish(ctx, wc.string(), "  \t").error().Message(), "shout comment must not be empty");
  EXPECT_EQ(svc.RequestPublish(ctx, wc.string(), "a\nb").error().Message(),
            "shout comment must not contain control characters");
  EXPECT_EQ(svc.RequestPublish(ctx, wc.string(), std::string(501, 'x')).error().Message(), "shout comment is too long");
  auto nothing = svc.RequestPublish(ctx, wc.string(), "hello");
  EXPECT_EQ(nothing.error().Message(), "no pending changes to publish");
  EXPECT_TRUE(base::Is(nothing.error(), shout::ErrNothingToPublish())) << "the sentinel the contract answers for";
  EXPECT_TRUE(attempter->modes.back().force);
  attempter->shoutRevision = 42;
  auto rev = svc.RequestPublish(ctx, wc.string(), "  release notes  ");
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(*rev, 42);
  EXPECT_EQ(ServiceTestPeer(svc).shoutComment(), "");  // cleared after the request
  // An attempt that only settled an interrupted publication is followed by
  // one that publishes what is pending; one that keeps settling ends.
  attempter->script.push_back({false, base::Ok(), true});
  attempter->shoutRevision = 43;
  const size_t before = attempter->modes.size();
  auto after_recovery = svc.RequestPublish(ctx, wc.string(), "after the crash");
  ASSERT_TRUE(after_recovery) << after_recovery.error().Message();
  EXPECT_EQ(*after_recovery, 43);
  EXPECT_EQ(attempter->modes.size(), before + 2);
  attempter->shoutRevision = 0;
  for (int i = 0; i < kPublishRecoveryRounds; ++i) attempter->script.push_back({false, base::Ok(), true});
  attempter->script.push_back({false, base::Fail("never reached")});
  auto settling = svc.RequestPublish(ctx, wc.string(), "settling");
  EXPECT_TRUE(base::Is(settling.error(), shout::ErrNothingToPublish())) << settling.error().Message();
  attempter->script.clear();
  attempter->script.push_back({false, base::Fail("commit refused")});
  EXPECT_EQ(svc.RequestPublish(ctx, wc.string(), "again").error().Message(), "commit refused");
  svc.Attempter = nullptr;
  EXPECT_TRUE(base::Is(svc.RequestPublish(ctx, wc.string(), "hello").error(), ErrNoAttempter()));
}

// A publication request is for all the scanner has seen: events still in
// its queue join the batch. The loop takes what is queued when it wakes, in
// groups of 64, and a request between two groups published the first alone
// while the rest waited for the next window; nor may the loop take a group
// out of the queue and accept it after the request's later ones.
TEST_F(RunFixture, APublicationRequestTakesInEveryQueuedEvent) {
  std::vector<int> staged;  // what each attempt found staged
  attempter->during = [&] { staged.push_back(ServiceTestPeer(svc).stagingLen()); };
  attempter->shoutRevision = 7;
  Start();
  ASSERT_TRUE(WaitCycles(1));
  {
    // The loop wakes to the events while an operation holds the working
    // copy, as an attempt or a poll does.
    auto busy = ServiceTestPeer(svc).lockOperation();
    for (int i = 0; i < 100; ++i) Send(base::Sprintf("f%03d", i), OpType::Deleted);
  }
  auto published = svc.RequestPublish(ctx, wc.string(), "all of them");
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(*published, 7);
  EXPECT_EQ(staged, std::vector<int>{100});
  EXPECT_EQ(queue->Size(), 0u);
}

// Acceptance asks the working copy about the files it takes in; taking the
// whole queue asks once for what it takes together, not once a group.
TEST_F(RunFixture, TakingTheWholeQueueAsksAboutItsFilesTogether) {
  auto cli = std::make_shared<FakeClient>();
  std::vector<size_t> asked;
  cli->status = [&](const std::vector<std::string>& paths) {
    asked.push_back(paths.size());
    return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
  };
  svc.Cli = cli;
  svc.BindWorkingCopy("r", wc.string());
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string rel = base::Sprintf("f%04d", i);
      WriteFile(wc / rel, "x");
      Send(rel, OpType::Added);
    }
  };
  ServiceTestPeer peer(svc);
  send(0, 100);
  {
    auto op = peer.lockOperation();
    EXPECT_EQ(peer.takeQueuedLocked(ctx, *queue, 0), std::make_pair(size_t{100}, false));
  }
  EXPECT_EQ(asked, std::vector<size_t>{100});
  EXPECT_EQ(peer.stagingLen(), 100);
  // One group asked for stays one; a long queue is taken in questions of
  // at most 512 files; a closed queue is reported once empty.
  send(100, 200);
  {
    auto op = peer.lockOperation();
    EXPECT_EQ(peer.takeQueuedLocked(ctx, *queue, 1), std::make_pair(size_t{64}, false));
  }
  send(200, 800);
  queue->Close();
  {
    auto op = peer.lockOperation();
    EXPECT_EQ(peer.takeQueuedLocked(ctx, *queue, 0), std::make_pair(size_t{636}, true));
  }
  EXPECT_EQ(asked, (std::vector<size_t>{100, 64, 512, 124}));
  EXPECT_EQ(peer.stagingLen(), 800);
}

// The loop that wakes to a scan's events finds them all queued already: it
// asks the working copy about them in one status, where it asked once a
// group of 64, and the second status held a publication request behind it.
TEST_F(RunFixture, TheLoopAsksAboutTheGroupsQueuedWhenItWakesTogether) {
  auto cli = std::make_shared<FakeClient>();
  std::mutex asked_mu;
  std::condition_variable asked_cv;
  std::vector<size_t> asked;
  size_t asked_paths = 0;
  cli->status = [&](const std::vector<std::string>& paths) {
    // The portable-name sweep asks about the whole copy.
    if (!paths.empty()) {
      std::lock_guard lock(asked_mu);
      asked.push_back(paths.size());
      asked_paths += paths.size();
      asked_cv.notify_all();
    }
    return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
  };
  svc.Cli = cli;
  Start();
  ASSERT_TRUE(WaitCycles(1));
  {
    // The loop wakes to the first event and waits for the working copy
    // until the last is queued.
    auto busy = ServiceTestPeer(svc).lockOperation();
    for (int i = 0; i < 100; ++i) {
      const std::string rel = base::Sprintf("f%03d", i);
      WriteFile(wc / rel, "x");
      Send(rel, OpType::Added);
    }
  }
  std::unique_lock lock(asked_mu);
  ASSERT_TRUE(asked_cv.wait_for(lock, 10s, [&] { return asked_paths >= 100; }));
  EXPECT_EQ(asked, std::vector<size_t>{100});
}

TEST_F(RunFixture, MissingMetadataAtStartReturnsAtOnce) {
  fs::remove_all(wc / ".svn");
  LogCapture log;
  Start();
  queue->Close();
  runner.join();
  EXPECT_TRUE(log.Contains("working copy metadata disappeared at " + wc.string()));
  EXPECT_TRUE(cycles.empty());
}

TEST_F(RunFixture, DrainedAdmissionCollectsIntoTheCache) {
  runtime::Admission admission;
  auto resume = admission.Quiesce(base::Context::Background());
  ASSERT_TRUE(resume);
  svc.Admission = &admission;
  Start();
  Send("a", OpType::Deleted);
  std::this_thread::sleep_for(20ms);
  cancel();  // the run context ends before the drain is lifted
  Send("b", OpType::Deleted);
  queue->Close();
  runner.join();
  EXPECT_TRUE(cycles.empty());
  EXPECT_EQ(attempter->Calls(), 0u);
  const std::string text = ReadFile(cache);
  EXPECT_NE(text.find("\"rel\": \"a\""), std::string::npos);
  EXPECT_NE(text.find("\"rel\": \"b\""), std::string::npos);
  (*resume)();
}

}  // namespace
}  // namespace tavrel::commit
