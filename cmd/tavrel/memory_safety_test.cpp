// memory_safety_test.cpp: the daemon's memory watchdog over a real contract
// server, a real task lifetime and real status files.
#include "cmd/tavrel/memory_safety.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cmd/tavrel/daemon_lifecycle.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

// The unsigned 64-bit type matters: 4 * kGiB is 4294967296, one more than a 32-bit integer can
// hold.
constexpr uint64_t kGiB = 1ull << 30;

// A daemon's pieces as the memory stop sees them: the root context, the work
// context with the lifetime under it, the contract server, the supervisor's
// result queue and the lifecycle.
struct Daemon {
  // Declared first and so destroyed last: the server's socket and the state folder both live under
  // it.
  TempDir tmp;
  std::shared_ptr<base::Clock> clock;
  // Members are initialised in declaration order, so each pair has to stand before the two members
  // that copy its halves.
  std::pair<base::Context, base::CancelFunc> rootc;
  base::Context root;
  base::CancelFunc cancel_root;
  ipcserver::Server server{tmp / "s.sock"};
  // Works with the server's operation admission through a pointer, so it has to be declared after
  // the server and destroyed before it.
  runtime::Lifetime lifetime{&server.OperationAdmission()};
  // A child of the root: cancelling the root ends the work too, while stop_work leaves the root
  // alive.
  std::pair<base::Context, base::CancelFunc> workc;
  base::Context work;
  base::CancelFunc stop_work;
  supervisorResult supervisor_done{1};
  daemonLifecycle lifecycle{nullptr};
  // Atomic because some tests run the stop on a std::async thread while the test thread reads the
  // count.
  std::atomic<int> stops{0};
  std::vector<std::string> stop_failures;  // written by the guard's task only

  // The clock goes into the root context and the work context is derived from that, so a FakeClock
  // passed here decides when the deadlines of the stop expire. Without one the tests run in real
  // time.
  explicit Daemon(std::shared_ptr<base::Clock> c = nullptr)
      : clock(std::move(c)),
        rootc(base::Context::WithCancel(base::Context::Background(clock))),
        root(rootc.first),
        cancel_root(rootc.second),
        workc(base::Context::WithCancel(root)),
        work(runtime::WithLifetime(workc.first, &lifetime)),
        stop_work(workc.second) {
    lifecycle.cancel = cancel_root;
  }
  // The cancel has to come first. Supervisor tasks wait for the work context, so in a test that
  // never stopped the work, such as the failed checkpoint, Wait would otherwise block forever.
  // Waiting here also keeps the members alive until the tasks that use them have ended.
  ~Daemon() {
    cancel_root();
    lifetime.Wait();
  }

  // The references and the captured this point into this Daemon, so it must outlive a guard built
  // from the result; the tests declare d before g for that reason.
  memorySafetyDeps Deps() {
    return memorySafetyDeps{.root = root,
                            .server = server,
                            .lifetime = lifetime,
                            .stopWork =
                                [this] {
                                  ++stops;
                                  stop_work();
                                },
                            .memorySupervisorDone = supervisor_done,
                            .markRestart = [this] { lifecycle.MarkRestart(); },
                            .stateDir = tmp / "state",
                            .stopFailed = [this](const base::Error& e) { stop_failures.push_back(e.Message()); }};
  }

  // A supervisor loop: a counted task that ends with the work and sends its
  // result; with a final-state error it records it as the stopping services do.
  void StartSupervisor(base::Status result, std::optional<base::Error> final_write = std::nullopt) {
    // Started on the context that carries the lifetime, so the task is counted. MemoryStop waits
    // for the lifetime before it reads the queue, and by then the result has been sent.
    runtime::Go(work, [this, result, final_write] {
      work.Done().WaitForever();
      // Recorded before the task ends, because MemoryStop reads the lifetime's error right after
      // its wait is over.
      if (final_write) runtime::FinalizationError(work, *final_write);
      static_cast<void>(supervisor_done.Send(result));
    });
  }

  // Tries both admissions and gives each back at once, so an open server is left open. The
  // requests are only tried when the operation admission let the probe in.
  bool AdmissionsOpen() {
    auto op = server.OperationAdmission().Enter();
    if (!op) return false;
    (*op)();
    auto req = server.QuiesceRequests(base::Context::Background());
    if (!req) return false;
    (*req)();
    return true;
  }
};

// A checkpoint that succeeds and counts its calls, which shows whether the stop got past its
// drain.
base::Status Checkpointed(std::atomic<int>& count) {
  ++count;
  return base::Ok();
}

TEST(MemoryStop, CriticalSamplesEndTheWorkWriteTheStatusFileAndMarkTheRestart) {
  Daemon d;
  d.StartSupervisor(base::Ok());
  memoryguard::Guard g = newMemoryGuard(d.Deps());
  EXPECT_EQ(g.Path, d.tmp / "state" / "memory-restart.json");
  // 4 GiB private of 16 GiB is critical; the first sample only releases.
  g.Sample = [] { return memoryguard::Sample{.PrivateBytes = 4 * kGiB, .TotalBytes = 16 * kGiB}; };
  g.Load();
  bool restarted = false;
  // Since the first sample only releases, a restart needs at least a second step. The limit of
  // four makes a guard that never restarts fail the assertion below instead of looping forever.
  for (int i = 0; i < 4 && !restarted; ++i) restarted = g.Step(d.root);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(fs::exists(d.tmp / "state" / "memory-restart.json"));
  EXPECT_TRUE(d.lifetime.MemoryStopping());
  EXPECT_TRUE(d.work.IsDone());
  // Only the work context was cancelled. The root stays alive, as it is the context that the stop
  // itself runs on.
  EXPECT_FALSE(d.root.IsDone());
  EXPECT_EQ(d.lifecycle.action.load(), kActionRestart);
  EXPECT_FALSE(d.AdmissionsOpen());
  auto published = d.server.MemorySafety();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->Phase, "restarting");
}

// Both cases fail after the checkpoint, when the work has already been told to end, so nothing can
// be resumed and the error has to reach the daemon.
TEST(MemoryStop, EndingsAfterThePointOfNoReturn) {
  struct Case {
    const char* name;
    base::Status supervisor;
    std::optional<base::Error> final_write;
    std::string error;
  };
  // The expected text is the cause behind the name of the step that failed. In the second case the
  // supervisor's result is fine but is never read, because the lifetime's error is looked at
  // first.
  const std::vector<Case> cases = {
      {"supervisor failed", base::Fail("apply repositories: boom"), std::nullopt,
       "supervisor finalization: apply repositories: boom"},
      {"final state write failed", base::Ok(), base::Error::New("write cache: disk full"),
       "final state write: write cache: disk full"},
  };
  for (const Case& c : cases) {
    Daemon d;
    d.StartSupervisor(c.supervisor, c.final_write);
    memoryguard::Guard g = newMemoryGuard(d.Deps());
    std::atomic<int> checkpoints{0};
    // Calls the stop directly, without samples or phases, so the guard's own decisions play no
    // part here.
    auto st = g.Restart(d.root, [&] { return Checkpointed(checkpoints); });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_EQ(checkpoints.load(), 1) << c.name;
    // No restart; the flag stays set and the admissions closed.
    EXPECT_EQ(d.lifecycle.action.load(), kActionRunning) << c.name;
    EXPECT_TRUE(d.lifetime.MemoryStopping()) << c.name;
    EXPECT_TRUE(g.Stopped()) << c.name;
    EXPECT_FALSE(d.AdmissionsOpen()) << c.name;
    // This is also a condition for the next check: MemoryStop calls stopFailed only while its
    // context has not ended.
    EXPECT_FALSE(d.root.IsDone()) << c.name;
    // The daemon is told, so that it ends with a failure.
    EXPECT_EQ(d.stop_failures, std::vector<std::string>{c.error}) << c.name;
  }
}

// The checkpoint is the last step that can still be undone: it runs after the drain but before
// BeginMemoryStop and stopWork. Its error comes back without a prefix.
TEST(MemoryStop, AFailedCheckpointLeavesTheDaemonRunning) {
  Daemon d;
  d.StartSupervisor(base::Ok());
  memoryguard::Guard g = newMemoryGuard(d.Deps());
  auto st = g.Restart(d.root, [] { return base::Status(base::Fail("write status: read-only")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write status: read-only");
  EXPECT_FALSE(d.lifetime.MemoryStopping());
  EXPECT_FALSE(d.work.IsDone());
  EXPECT_EQ(d.stops.load(), 0);
  // True only if the stop called the resume function of its drain after the checkpoint failed.
  EXPECT_TRUE(d.AdmissionsOpen());
}

// An operation that runs on past the 15 seconds of the drain: nothing stops
// and both admissions are open again.
TEST(MemoryStop, AQuiesceThatTimesOutAfterFifteenSecondsStopsNothing) {
  auto fake = std::make_shared<base::FakeClock>();
  Daemon d(fake);
  d.StartSupervisor(base::Ok());
  // An operation held open keeps the drain from finishing, so only the deadline can end it.
  auto held = d.server.OperationAdmission().Enter();
  ASSERT_THAT(held, IsOk());
  memoryguard::Guard g = newMemoryGuard(d.Deps());
  std::atomic<int> checkpoints{0};
  auto done =
      std::async(std::launch::async, [&] { return g.Restart(d.root, [&] { return Checkpointed(checkpoints); }); });
  while (fake->PendingTimers() == 0) std::this_thread::sleep_for(1ms);
  // The loop above has waited until a timer was pending. Advancing earlier would start the 15
  // seconds from the later time, and the deadline would not be reached. This step stops at 14999
  // ms, and the next one reaches 15000 ms.
  fake->Advance(kStopQuiesce - 1ms);
  // These 100 ms are real time, in which a stop that gave up too early would show.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  fake->Advance(1ms);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_EQ(checkpoints.load(), 0);
  EXPECT_FALSE(d.lifetime.MemoryStopping());
  EXPECT_EQ(d.stops.load(), 0);
  (*held)();
  // A failed drain hands MemoryStop no resume function, so quiesceMemory itself must have reopened
  // what it closed.
  EXPECT_TRUE(d.AdmissionsOpen());
}

TEST(MemoryStop, TheRootContextEndingWhileTasksFinishIsTheAnswer) {
  Daemon d;
  // A task that takes its time to finish after the work ended.
  std::promise<void> release;
  // A shared future can be copied, and so can the closure that holds it; a plain future can only
  // be moved.
  auto released = release.get_future().share();
  runtime::Go(d.work, [&d, released] {
    d.work.Done().WaitForever();
    released.wait();
    static_cast<void>(d.supervisor_done.Send(base::Ok()));
  });
  memoryguard::Guard g = newMemoryGuard(d.Deps());
  std::atomic<int> checkpoints{0};
  auto done =
      std::async(std::launch::async, [&] { return g.Restart(d.root, [&] { return Checkpointed(checkpoints); }); });
  while (!d.work.IsDone()) std::this_thread::sleep_for(1ms);
  // The order matters. The root ends while the task is still held, so the stop's wait can be cut
  // short by the context. The task must then be let go, since the stop returns only once the
  // lifetime's wait is over, and done.get() would hang otherwise.
  d.cancel_root();
  release.set_value();
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
  EXPECT_EQ(d.lifecycle.action.load(), kActionRunning);
}

TEST(MemoryRelease, DrainsReleasesAndReopensOrGivesUpAfterAHundredMilliseconds) {
  Daemon d;
  memoryguard::Guard g = newMemoryGuard(d.Deps());
  g.Cleanup();
  EXPECT_TRUE(d.AdmissionsOpen());

  auto held = d.server.OperationAdmission().Enter();
  ASSERT_THAT(held, IsOk());
  const auto start = std::chrono::steady_clock::now();
  // Cleanup returns nothing, so giving up shows only in the time it took and in the admissions
  // afterwards.
  g.Cleanup();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kCleanupQuiesce);
  // A loose upper bound that leaves room for a slow machine; the exact limit is the lower one.
  EXPECT_LT(took, 5s);
  (*held)();
  EXPECT_TRUE(d.AdmissionsOpen());
}

TEST(MemoryPublish, StoresEveryStatusAndLogsPhaseChangesAndNewDiagnosticsOnce) {
  Daemon d;
  TempDir logs;
  tavrel::testing::LogToFile log(logs / "log");
  memoryguard::Guard g = newMemoryGuard(d.Deps());
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The offset of 3600 seconds makes it
  // 23:13:20+01:00, and the 250 ms are written as .25 without the trailing zero.
  const base::ZonedTime at{
      .time = base::WallTime(std::chrono::seconds(1'700'000'000) + 250ms), .offset_seconds = 3600, .utc_z = false};
  memoryguard::Status s{.Phase = "warning",
                        .Sample = {.PrivateBytes = 2 * kGiB, .TotalBytes = 16 * kGiB},
                        .At = at,
                        .LastRestart = std::nullopt};
  g.Publish(s);
  auto stored = d.server.MemorySafety();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Phase, "warning");
  EXPECT_EQ(stored->PrivateBytes, 2 * kGiB);
  EXPECT_EQ(stored->PhysicalBytes, 16 * kGiB);
  EXPECT_EQ(stored->MeasuredAt, "2023-11-14T23:13:20.25+01:00");
  EXPECT_EQ(stored->LastRestartAt, "");

  // Same phase with new numbers: the server must store them, but no line is logged.
  s.Sample.PrivateBytes = 3 * kGiB;
  s.LastRestart = at;
  g.Publish(s);
  stored = d.server.MemorySafety();
  EXPECT_EQ(stored->PrivateBytes, 3 * kGiB);
  EXPECT_EQ(stored->LastRestartAt, "2023-11-14T23:13:20.25+01:00");
  s.Phase = "normal";
  g.Publish(s);

  // Diagnostics are compared with the last logged message only, so the repeat is dropped and the
  // third, different text is logged.
  g.Diagnostic(base::Error::New("quiesce requests: context deadline exceeded"));
  g.Diagnostic(base::Error::New("quiesce requests: context deadline exceeded"));
  g.Diagnostic(base::Error::New("write status: read-only"));

  const std::string text = log.Text();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("phase=warning private=2147483648 physical=17179869184 heap="), 1u) << text;
  EXPECT_EQ(count("phase=warning"), 1u) << text;
  EXPECT_EQ(count("phase=normal private=3221225472 physical=17179869184 heap="), 1u) << text;
  EXPECT_EQ(count("goroutines="), 2u) << text;
  // ThreadCount gives 0 when it cannot read the count, so this checks that a real number was
  // found.
  EXPECT_EQ(count("goroutines=0"), 0u) << text;
  // Two phase lines and two diagnostics, each naming the scope once.
  EXPECT_EQ(count("memory-safety"), 4u) << text;
  EXPECT_EQ(count("recovery diagnostic: quiesce requests: context deadline exceeded"), 1u) << text;
  EXPECT_EQ(count("recovery diagnostic: write status: read-only"), 1u) << text;
}

// runMemorySafety with the watchdog's own sampling and its one-minute
// interval, on a fake clock; with the stop flag set every tick publishes
// "recovery_required" through the contract server.
TEST(RunMemorySafety, SamplesOnceAMinuteUntilTheRootContextEnds) {
  auto fake = std::make_shared<base::FakeClock>();
  Daemon d(fake);
  // Sets the flag behind Stopped before the guard starts, so that it reports the phase without
  // carrying out a stop.
  d.lifetime.BeginMemoryStop();
  memorySafetyDeps deps = d.Deps();
  auto done = std::async(std::launch::async, [&] {
    runMemorySafety(deps.root, deps.server, deps.lifetime, deps.stopWork, deps.memorySupervisorDone, deps.markRestart,
                    deps.stateDir);
  });
  while (fake->PendingTimers() == 0) std::this_thread::sleep_for(1ms);
  fake->Advance(59s);
  // A real pause that gives the guard's thread time to publish, if it were to sample before the
  // full minute.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(d.server.MemorySafety().has_value());
  fake->Advance(1s);
  // The guard publishes on its own thread, so the result is polled for, at least five seconds of
  // real time before giving up.
  for (int i = 0; i < 5000 && !d.server.MemorySafety(); ++i) std::this_thread::sleep_for(1ms);
  auto published = d.server.MemorySafety();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->Phase, "recovery_required");
  EXPECT_GT(published->PhysicalBytes, 0u);
  EXPECT_EQ(d.lifecycle.action.load(), kActionRunning);
  d.cancel_root();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tavrel::cmd::detail
