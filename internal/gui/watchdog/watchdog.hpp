// watchdog.hpp: the display watchdog. The program's pages are drawn by
// WebKit's web process, started below the program (through bwrap's two
// processes when sandboxed); when it is gone the windows stay on screen and
// show nothing. The watchdog notices the loss and, within a budget of two
// automatic recoveries in 15 minutes, restarts the interface (never the
// daemon) once nothing would be cut short. What it sees goes to the display
// health journal "gui-display.jsonl".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::watchdog {

inline constexpr std::string_view kJournalName = "gui-display.jsonl";
inline constexpr std::string_view kBudgetName = "gui-display-recovery.json";
inline constexpr size_t kJournalRotateBytes = 1 << 20;
inline constexpr size_t kBudgetMaxBytes = 1024;
inline constexpr std::chrono::minutes kBudgetWindow{15};
inline constexpr int kBudgetAttempts = 2;
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kMissingLimit{20};
// The executable name of WebKit's web process.
inline constexpr std::string_view kBrowserName = "WebKitWebProcess";

// Appends one entry to dir/gui-display.jsonl (time in UTC, this process's id,
// the event and its detail), moving a journal of 1 MiB or more to the
// ".previous" name first. Best effort: a failure writes nothing.
void RecordDisplayHealth(const std::filesystem::path& dir, std::string_view event, std::string_view detail,
                         base::Clock& clock);
// The same in the operation journal's folder, on the real clock.
void RecordDisplayHealth(std::string_view event, std::string_view detail);

// The recovery budget's window start and attempts taken at now. Failures:
// the read's error, "invalid recovery budget", "recovery clock moved
// backwards", "automatic recovery limit reached".
struct Budget {
  base::Clock::WallTime started;
  int attempts = 0;
};
[[nodiscard]] base::Result<Budget> DisplayRecoveryAvailable(const std::filesystem::path& path,
                                                            base::Clock::WallTime now);
// Takes one recovery of the budget, written atomically (owner-only).
[[nodiscard]] base::Status TakeDisplayRecovery(const std::filesystem::path& path, base::Clock::WallTime now);

// One process of /proc as the walk reads it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string exe_name;  // the last element of /proc/<pid>/exe, "" when unreadable
};
// Every process of /proc; one that ends during the walk is left out.
// Failure: the folder cannot be read.
[[nodiscard]] base::Result<std::vector<ProcessEntry>> ListProcesses();

// The browser processes below one process, each held by a process
// descriptor (never reaped here: they are not ours to reap).
class BrowserProcesses {
 public:
  using Lister = std::function<base::Result<std::vector<ProcessEntry>>()>;
  explicit BrowserProcesses(Lister list = ListProcesses) : list_(std::move(list)) {}

  struct Observation {
    bool present = false;
    std::string exits;  // "browser_pid=%d cause=%s" per ended process, joined by "; "
  };
  // The web processes among root's descendants. An ended one's cause is
  // the one WebKit reported (Ended); one ended without it is told at the
  // next observation, with the cause reported meanwhile or "unknown".
  [[nodiscard]] base::Result<Observation> Observe(pid_t root);
  // WebKit's cause of the web process's end ("crashed", ...).
  void Ended(std::string_view cause);

 private:
  Lister list_;
  std::mutex mu_;
  std::string cause_;  // under mu_: the last reported cause not yet given out
  std::map<pid_t, base::UniqueFd> tracked_;
  std::vector<pid_t> ended_;  // ended, their cause awaited for one observation
};

// Whether a browser seen once has been absent long enough to be lost.
class DisplayHealth {
 public:
  bool Lost(base::Clock::TimePoint now, bool present, bool probe_failed);

 private:
  bool seen_ = false;
  std::optional<base::Clock::TimePoint> missing_since_;
};

// What the watchdog works with.
struct Deps {
  std::filesystem::path journal_dir;  // the display health journal's folder
  std::filesystem::path budget_path;  // gui-display-recovery.json
  std::string version;                // the program's version text
  std::shared_ptr<base::Clock> clock;
  pid_t root = 0;  // the program's process
  BrowserProcesses* browsers = nullptr;
  // The recovery admission: true when the restart may start now.
  std::function<bool()> admit;
  // The restart hook.
  std::function<void()> restart;
  // Opens the admission again after a recovery admitted and then stopped,
  // so that gestures (Quit among them) and display calls work again.
  std::function<void()> resume;
  // A notification: its body, critical or normal.
  std::function<void(const std::string& body, bool critical)> notify;
  // A native text by key with its fallback.
  std::function<std::string(std::string_view key, std::string_view fallback)> text;
};

// Watches until ctx ends, the recovery is requested, or it stops.
void WatchDisplayHealth(const base::Context& ctx, const Deps& deps);

}  // namespace tavrel::watchdog
