// memory_safety.hpp: the daemon's wiring of the memory watchdog: what it
// publishes and logs, how it releases memory, and the memory stop that drains
// the contract server, ends the daemon's work and asks for a restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::detail {

// Test setting: a duration text ("1s") from 1 ms to the guard's default
// that replaces the minute between two memory samples, the first of them
// included.
inline constexpr char kMemorySampleIntervalEnv[] = "TAVREL_TEST_MEMORY_SAMPLE_INTERVAL";

// The supervisor loop's result for the memory stop: a queue of one, sent to
// once when the loop returns, so the sender never waits.
using supervisorResult = base::BoundedQueue<base::Status>;

// Everything the memory watchdog of the daemon works with. The references
// must outlive the guard built from them.
struct memorySafetyDeps {
  // The root context: the guard's life and the base of its deadlines.
  base::Context root;
  ipcserver::Server& server;
  runtime::Lifetime& lifetime;
  // Ends the daemon context (the work), not the root context.
  std::function<void()> stopWork;
  supervisorResult& memorySupervisorDone;
  // daemonLifecycle::MarkRestart.
  std::function<void()> markRestart;
  // The folder of "memory-restart.json" (the parent of the client-profile
  // root).
  std::filesystem::path stateDir;
  // Told when a memory stop fails past the point of no return (may be
  // empty).
  std::function<void(const base::Error&)> stopFailed;
};

// Quiesce deadlines of the memory release and of the memory stop.
inline constexpr std::chrono::milliseconds kCleanupQuiesce{100};
inline constexpr std::chrono::seconds kStopQuiesce{15};

// The guard with the daemon's functions: status file "memory-restart.json"
// in the state folder, the lifetime's memory-stop flag as Stopped, the
// publisher and diagnostic logger of scope "memory-safety", the memory
// release and the memory stop. Sample, Interval and Now keep the watchdog's
// defaults.
memoryguard::Guard newMemoryGuard(const memorySafetyDeps& deps);

// Builds the guard (newMemoryGuard) and runs it on the root context; returns
// when the root context ends or a memory restart was carried out (the action
// is then restart and the work has ended). Runs on a task the lifetime does
// not count, so that the stop can wait for every counted one.
void runMemorySafety(const base::Context& root, ipcserver::Server& server, runtime::Lifetime& lifetime,
                     std::function<void()> stopWork, supervisorResult& memorySupervisorDone,
                     std::function<void()> markRestart, std::filesystem::path stateDir,
                     std::function<void(const base::Error&)> stopFailed = {});

}  // namespace tavrel::cmd::detail
