// memory_safety.cpp: the memory watchdog's publisher, release and stop.
#include "cmd/tavrel/memory_safety.hpp"

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "cmd/tavrel/daemon_lifecycle.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/time.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd::detail {

namespace {

// What the allocator has handed out in small blocks, for the log line.
uint64_t HeapInUse() { return static_cast<uint64_t>(::mallinfo2().uordblks); }

// The process's threads ("Threads:" of /proc/self/status); 0 when unknown.
int64_t ThreadCount() {
  auto text = base::ReadFileLimited("/proc/self/status", 1 << 20);
  if (!text) return 0;
  const size_t at = text->find("\nThreads:");
  if (at == std::string::npos) return 0;
  size_t i = at + 9;
  while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t')) ++i;
  int64_t n = 0;
  while (i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9') n = n * 10 + ((*text)[i++] - '0');
  return n;
}

std::string TimeText(const std::optional<base::ZonedTime>& t) { return t ? base::FormatRFC3339Nano(*t) : ""; }

// The memory stop: drain, checkpoint, then past the point of no return end
// the work and wait for it.
base::Status MemoryStop(const memorySafetyDeps& deps, const base::Context& ctx,
                        const memoryguard::Guard::CheckpointFunc& checkpoint) {
  auto [quiesce_ctx, cancel] = base::Context::WithTimeout(ctx, kStopQuiesce);
  auto resume = quiesceMemory(quiesce_ctx, deps.server);
  cancel();
  if (!resume) return base::Fail(resume.error());
  if (auto st = checkpoint(); !st) {
    (*resume)();
    return st;
  }

  // From here on the admissions stay closed.
  deps.lifetime.BeginMemoryStop();
  deps.stopWork();

  base::Status past = [&]() -> base::Status {
    // Lifetime::Wait cannot watch a context, so it runs on a helper task. That
    // task holds the lifetime, which the daemon destroys once the stop has
    // returned; so the stop returns only after the helper's wait is over, even
    // when the context ended first. The work is ending with the daemon context
    // either way.
    base::Signal tasks_ended;
    runtime::Go(base::Context::Background(), [&lifetime = deps.lifetime, tasks_ended] {
      lifetime.Wait();
      tasks_ended.Fire();
    });
    auto first = base::Wait(ctx, {&tasks_ended});
    if (!first) {
      tasks_ended.WaitForever();
      return base::Fail(first.error());
    }
    if (auto err = deps.lifetime.Err(); !err) return base::Fail(base::Errorf("final state write: %w", err.error()));
    auto result = deps.memorySupervisorDone.Receive(ctx);
    if (!result) return base::Fail(result.error());
    if (!*result) return base::Fail("supervisor finalization: the supervisor loop gave no result");
    if (const base::Status& loop = **result; !loop) {
      return base::Fail(base::Errorf("supervisor finalization: %w", loop.error()));
    }
    return base::Ok();
  }();
  if (!past) {
    // The repositories have stopped and the admissions stay closed: the
    // daemon cannot serve on, so it is told to end with a failure.
    if (deps.stopFailed && !ctx.IsDone()) deps.stopFailed(past.error());
    return past;
  }
  deps.markRestart();
  return base::Ok();
}

}  // namespace

memoryguard::Guard newMemoryGuard(const memorySafetyDeps& deps) {
  memoryguard::Guard g;
  g.Path = deps.stateDir / "memory-restart.json";
  g.Interval = config::TestDurationSetting(kMemorySampleIntervalEnv, std::getenv(kMemorySampleIntervalEnv),
                                           std::chrono::milliseconds(1), memoryguard::kDefaultInterval,
                                           talk::With("memory-safety"))
                   .value_or(std::chrono::nanoseconds::zero());
  g.Stopped = [&lifetime = deps.lifetime] { return lifetime.MemoryStopping(); };

  const talk::Logger log = talk::With("memory-safety");
  auto last_diagnostic = std::make_shared<std::string>();
  g.Diagnostic = [log, last_diagnostic](const base::Error& err) {
    if (err.Message() == *last_diagnostic) return;
    log.Infof("recovery diagnostic: %s", err.Message());
    *last_diagnostic = err.Message();
  };

  auto last_phase = std::make_shared<std::string>();
  g.Publish = [log, last_phase, &server = deps.server](memoryguard::Status status) {
    server.SetMemorySafety(status.Phase, status.Sample.PrivateBytes, status.Sample.TotalBytes, TimeText(status.At),
                           TimeText(status.LastRestart));
    if (status.Phase == *last_phase) return;
    log.Infof("phase=%s private=%d physical=%d heap=%d goroutines=%d", status.Phase, status.Sample.PrivateBytes,
              status.Sample.TotalBytes, HeapInUse(), ThreadCount());
    *last_phase = status.Phase;
  };

  g.Cleanup = [root = deps.root, &server = deps.server] {
    auto [ctx, cancel] = base::Context::WithTimeout(root, kCleanupQuiesce);
    auto resume = quiesceMemory(ctx, server);
    cancel();
    if (!resume) return;
    memoryguard::ReleaseFreeHeap();
    (*resume)();
  };

  // The guard keeps a copy of the dependencies: the caller's struct may be a
  // temporary.
  g.Restart = [deps](const base::Context& ctx, const memoryguard::Guard::CheckpointFunc& checkpoint) {
    return MemoryStop(deps, ctx, checkpoint);
  };
  return g;
}

void runMemorySafety(const base::Context& root, ipcserver::Server& server, runtime::Lifetime& lifetime,
                     std::function<void()> stopWork, supervisorResult& memorySupervisorDone,
                     std::function<void()> markRestart, std::filesystem::path stateDir,
                     std::function<void(const base::Error&)> stopFailed) {
  const memorySafetyDeps deps{.root = root,
                              .server = server,
                              .lifetime = lifetime,
                              .stopWork = std::move(stopWork),
                              .memorySupervisorDone = memorySupervisorDone,
                              .markRestart = std::move(markRestart),
                              .stateDir = std::move(stateDir),
                              .stopFailed = std::move(stopFailed)};
  memoryguard::Guard guard = newMemoryGuard(deps);
  guard.Run(root);
}

}  // namespace tavrel::cmd::detail
