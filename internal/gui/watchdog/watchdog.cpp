// watchdog.cpp: the walk of /proc for the web processes, the loss test and
// the watch loop.
#include "internal/gui/watchdog/watchdog.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/ticker.hpp"

namespace tavrel::watchdog {

namespace {

// The parent in /proc/<pid>/stat, or 0 once the process is gone (also when
// it goes between the open and the read).
pid_t ParentOf(const std::string& pid) {
  base::Result<std::string> text = base::ReadFileLimited("/proc/" + pid + "/stat", 4096);
  if (!text) return 0;
  // The name in parentheses may hold anything: the fields after it count.
  const size_t end = text->rfind(')');
  if (end == std::string::npos || end + 4 > text->size()) return 0;
  const char* p = text->c_str() + end + 4;  // ") S " then the parent
  char* stop = nullptr;
  const long parent = std::strtol(p, &stop, 10);
  return stop == p ? 0 : static_cast<pid_t>(parent);
}

std::string ExeNameOf(const std::string& pid) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string_view path(target, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

base::Result<std::vector<ProcessEntry>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return base::Fail(base::ErrnoError("open", "/proc", errno));
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t parent = ParentOf(name);
    if (parent == 0) continue;  // gone, or the kernel's own
    out.push_back({.pid = static_cast<pid_t>(std::stol(name)), .parent = parent, .exe_name = ExeNameOf(name)});
  }
  ::closedir(dir);
  return out;
}

void BrowserProcesses::Ended(std::string_view cause) {
  std::lock_guard lock(mu_);
  cause_ = cause;
}

base::Result<BrowserProcesses::Observation> BrowserProcesses::Observe(pid_t root) {
  const std::vector<ProcessEntry> all = TAVREL_TRY(list_());
  std::map<pid_t, std::vector<const ProcessEntry*>> children;
  for (const ProcessEntry& e : all) children[e.parent].push_back(&e);
  std::set<pid_t> listed;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (const ProcessEntry* c : children[p]) {
      if (c->exe_name == kBrowserName) listed.insert(c->pid);
      next.push_back(c->pid);
    }
  }
  Observation out;
  std::string cause;
  {
    std::lock_guard lock(mu_);
    cause = cause_;
  }
  // An ended process waits one observation for WebKit's cause, which comes
  // by its own road and may come later.
  std::vector<pid_t> waiting;
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (listed.contains(it->first) && !Readable(it->second.get())) {
      ++it;
      continue;
    }
    listed.erase(it->first);
    waiting.push_back(it->first);
    it = tracked_.erase(it);
  }
  out.present = !listed.empty();
  // Those that waited since the last observation are told now, with or
  // without their cause; the new ones only with it.
  std::vector<pid_t> told = std::exchange(ended_, {});
  if (cause.empty()) {
    ended_ = std::move(waiting);
  } else {
    told.insert(told.end(), waiting.begin(), waiting.end());
  }
  for (pid_t pid : told) {
    if (!out.exits.empty()) out.exits += "; ";
    out.exits += base::Sprintf("browser_pid=%d cause=%s", pid, cause.empty() ? "unknown" : cause);
  }
  if (!cause.empty() && !told.empty()) {
    std::lock_guard lock(mu_);
    if (cause_ == cause) cause_.clear();
  }
  for (pid_t pid : listed) {
    if (tracked_.contains(pid)) continue;
    base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd) tracked_.emplace(pid, std::move(fd));  // a failure is tried again next time
  }
  return out;
}

bool DisplayHealth::Lost(base::Clock::TimePoint now, bool present, bool probe_failed) {
  if (probe_failed || present) {
    missing_since_.reset();
    if (!probe_failed) seen_ = true;
    return false;
  }
  if (!seen_) return false;
  if (!missing_since_) missing_since_ = now;
  return now - *missing_since_ >= kMissingLimit;
}

namespace {

// Waits for the ticker or the context, whichever fires first; true for a tick.
bool NextTick(const base::Context& ctx, base::Ticker& ticker) {
  return base::Wait(ctx, {&ticker.Fired()}).has_value() && !ctx.IsDone();
}

class Watch {
 public:
  explicit Watch(const Deps& d) : d_(d) {}

  void Record(std::string_view event, std::string_view detail) {
    RecordDisplayHealth(d_.journal_dir, event, detail, *d_.clock);
  }

  void Stopped(const base::Error& e) {
    Record("recovery_stopped", e.Message());
    d_.notify(d_.text("display.recoveryStopped",
                      "Tavrel cannot restore its window automatically. Restart only the panel; the daemon is "
                      "still running."),
              true);
  }

  // One tick; false once the watch is over.
  bool Tick(const base::Context& ctx) {
    base::Result<BrowserProcesses::Observation> seen = d_.browsers->Observe(d_.root);
    if (ctx.IsDone()) return false;
    if (seen && !seen->exits.empty()) Record("browser_exit", seen->exits);
    if (!seen && !probe_reported_) Record("probe_failed", "process enumeration unavailable");
    probe_reported_ = !seen;
    const bool present = seen && seen->present;
    if (!health_.Lost(d_.clock->Now(), present, !seen)) {
      if (present) deferred_ = false;
      return true;
    }
    if (!deferred_) Record("browser_missing", "previously observed browser absent for 20 seconds; cause unknown");
    if (base::Result<Budget> budget = DisplayRecoveryAvailable(d_.budget_path, d_.clock->WallNow()); !budget) {
      Stopped(budget.error());
      return false;
    }
    if (!d_.admit()) {
      if (!deferred_) {
        Record("recovery_deferred", "active task or secondary window; no cancellation");
        d_.notify(d_.text("display.recoveryDeferred",
                          "The Tavrel window is unavailable. Automatic recovery is waiting for an operation or an "
                          "open dialog. The daemon continues working."),
                  true);
      }
      deferred_ = true;
      return true;
    }
    Recover(ctx);
    return false;
  }

  void Recover(const base::Context& ctx) {
    if (ctx.IsDone()) return;
    if (base::Status taken = TakeDisplayRecovery(d_.budget_path, d_.clock->WallNow()); !taken) {
      Stopped(taken.error());
      if (d_.resume) d_.resume();
      return;
    }
    Record("recovery_requested", "GUI-only restart; no intent replay; daemon unchanged");
    d_.notify(d_.text("display.recovering", "Tavrel is restoring its window. The daemon continues working."), false);
    d_.restart();
  }

 private:
  const Deps& d_;
  DisplayHealth health_;
  bool probe_reported_ = false;
  bool deferred_ = false;
};

}  // namespace

void WatchDisplayHealth(const base::Context& ctx, const Deps& deps) {
  Watch watch(deps);
  watch.Record("watch_started", "build=" + deps.version + "; browser-loss only");
  base::Ticker ticker(deps.clock, kTick);
  // The next tick is taken once this one's work is done.
  while (NextTick(ctx, ticker)) {
    if (!watch.Tick(ctx)) break;
    ticker.Take();
  }
  ticker.Stop();
}

}  // namespace tavrel::watchdog
