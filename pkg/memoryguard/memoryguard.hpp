// memoryguard.hpp: the daemon's watchdog over its own memory.
//
// Once an interval the Guard samples the process's private memory, compares
// it with levels derived from the machine's physical memory, asks its owner
// to release memory at the warning level and, when the memory stays
// critical, to drain and restart the process, at most once every six hours
// (remembered across the restart in a small status file). It knows nothing
// of the daemon: every effect goes through a function the owner installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::memoryguard {

// The phases a Guard publishes.
inline constexpr std::string_view kPhaseNormal = "normal";
inline constexpr std::string_view kPhaseWarning = "warning";
inline constexpr std::string_view kPhaseCooldown = "cooldown";
inline constexpr std::string_view kPhaseDeferred = "deferred";
inline constexpr std::string_view kPhaseDraining = "draining";
inline constexpr std::string_view kPhaseRestarting = "restarting";
inline constexpr std::string_view kPhaseRecoveryRequired = "recovery_required";
inline constexpr std::string_view kPhaseUnavailable = "unavailable";

// At most one release of memory per this period.
inline constexpr std::chrono::minutes kCleanupEvery{30};
// At most one memory restart per this period, across restarts.
inline constexpr std::chrono::hours kRestartEvery{6};
// Consecutive critical samples that make a restart due.
inline constexpr int kCriticalSamples = 3;
// Time between samples when Interval is not positive.
inline constexpr std::chrono::seconds kDefaultInterval{60};

// One measurement.
//
// On Linux PrivateBytes is the process's anonymous memory, resident or
// swapped out ("Anonymous" plus "Swap" of /proc/self/smaps_rollup): the
// memory only this process can use and that only swap can back, which is
// what the private usage of a process counts elsewhere. Mapped files
// (program text, libraries, file mappings written in place) are left out,
// as are pages the process reserved but never touched, which Linux does not
// charge until first use. TotalBytes and AvailableBytes are MemTotal and
// MemAvailable of /proc/meminfo; HeapBytes is what the C library's allocator
// has handed out (mallinfo2: uordblks plus hblkhd); TaskCount is the
// process's thread count ("Threads:" of /proc/self/status), at least 1.
struct Sample {
  uint64_t PrivateBytes = 0;
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  uint64_t HeapBytes = 0;
  int64_t TaskCount = 0;
  bool operator==(const Sample&) const = default;
};

// The watchdog's state as published and as stored. A time that is not known
// is absent, written as "0001-01-01T00:00:00Z"; times keep the zone offset
// of the clock that took them.
struct Status {
  std::string Phase;
  memoryguard::Sample Sample;
  std::optional<base::ZonedTime> At;
  std::optional<base::ZonedTime> LastRestart;
};

// JSON forms: keys in the order of the fields above ("private_bytes",
// "total_bytes", "available_bytes", "heap_bytes", "goroutines"; "phase",
// "sample", "at", "last_restart"); times as RFC 3339 with up to nine
// fractional digits and their offset.
base::json::Value ToJSON(const Sample& s);
base::json::Value ToJSON(const Status& s);
// The compact bytes of a Status (no blanks, no final line feed): the status
// file's content.
std::string EncodeStatus(const Status& s);
// Reads a status leniently: unknown members are ignored, absent or null
// members keep their zero value; a member of the wrong type, a time that is
// not RFC 3339 or bytes that are not one JSON value fail.
[[nodiscard]] base::Result<Status> DecodeStatus(std::string_view bytes);

// The warning and critical levels of private bytes for a machine with total
// bytes of physical memory: a tenth (between 256 MiB and 1 GiB) and a fifth
// (between 512 MiB and 2 GiB).
std::pair<uint64_t, uint64_t> Thresholds(uint64_t total_bytes);
// Private bytes below this count as normal: three quarters of the warning
// level.
uint64_t NormalBelow(uint64_t warning);

// Samples this process and this machine from /proc. Errors: "memory status:
// ..." (meminfo), "process memory: ..." (the process's own files).
[[nodiscard]] base::Result<Sample> ReadSample();
// The same from another proc folder (its "meminfo", "self/smaps_rollup" and
// "self/status"), with the heap bytes of this process.
[[nodiscard]] base::Result<Sample> ReadSampleFrom(const std::filesystem::path& proc_root);

// Returns the allocator's free memory to the operating system.
void ReleaseFreeHeap();

// Sets the allocator up for a process that runs all day: a few arenas
// instead of one per thread, and fixed thresholds, so that large blocks are
// mapped on their own and returned when freed, and an arena's free top is
// returned beyond a small size. Called once, before the process starts its
// threads.
void KeepHeapSmall();

// The watchdog. The owner sets the fields before Run; Run and Step are used
// by one task, which is also the one that calls the owner's functions.
class Guard {
 public:
  using CheckpointFunc = std::function<base::Status()>;

  // The status file, written only at the start of a memory restart.
  std::filesystem::path Path;
  // Takes one sample; ReadSample when empty.
  std::function<base::Result<memoryguard::Sample>()> Sample;
  // Receives a copy of the status at every publication; may be empty.
  std::function<void(memoryguard::Status)> Publish;
  // Receives the errors worth reporting; may be empty.
  std::function<void(const base::Error&)> Diagnostic;
  // True once the owner has begun a stop it cannot undo; may be empty.
  std::function<bool()> Stopped;
  // The owner's drain and restart; the checkpoint writes the status file
  // and must succeed before the owner passes its point of no return. May be
  // empty: a due restart is then deferred.
  std::function<base::Status(const base::Context&, const CheckpointFunc& checkpoint)> Restart;
  // Releases memory; Run sets ReleaseFreeHeap when empty.
  std::function<void()> Cleanup;
  // The clock; the system's wall clock with the local offset when empty.
  std::function<base::ZonedTime()> Now;
  // Time between samples; kDefaultInterval when not positive. The ticks run
  // on the clock of Run's context.
  std::chrono::nanoseconds Interval{0};

  // Loads the status file, then samples once per interval (the first one an
  // interval after the start) until ctx ends or a restart was carried out.
  void Run(const base::Context& ctx);
  // One sample and what follows from it; true when the restart function
  // succeeded (the guard has nothing left to do).
  bool Step(const base::Context& ctx);
  // Reads the status file. A missing file means nothing is known; one that
  // cannot be read or decoded blocks every restart for the life of the
  // guard, with one diagnostic.
  void Load();

 private:
  base::Status Checkpoint();
  void PublishPhase(std::string_view phase, const memoryguard::Sample& sample);
  base::ZonedTime CurrentTime() const;
  bool IsStopped() const { return Stopped && Stopped(); }
  void Report(const base::Error& err) const {
    if (Diagnostic) Diagnostic(err);
  }

  memoryguard::Status status_;
  int critical_ = 0;
  std::optional<base::ZonedTime> last_cleanup_;
  bool blocked_ = false;
};

}  // namespace tavrel::memoryguard
