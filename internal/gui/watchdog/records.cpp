// records.cpp: the display health journal and the recovery budget.
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "internal/gui/watchdog/watchdog.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/opjournal/opjournal.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::watchdog {

namespace fs = std::filesystem;
using base::json::Value;

// Best effort: a failure at any step drops the entry without a word to the caller, so a full or
// unwritable disk does not stop the watch.
void RecordDisplayHealth(const fs::path& dir, std::string_view event, std::string_view detail, base::Clock& clock) {
  if (!privatefile::EnsureDir(dir)) return;
  const fs::path journal = dir / kJournalName;
  std::error_code ec;
  // A missing journal sets ec, which skips the rotation and lets the open below create the file.
  const uintmax_t size = fs::file_size(journal, ec);
  if (!ec && size >= kJournalRotateBytes) {
    // The rename replaces an older ".previous", so at most two journals exist. If it fails, the
    // entry is dropped rather than letting the full journal grow on.
    fs::rename(journal, fs::path(journal.string() + ".previous"), ec);
    if (ec) return;
  }
  // One JSON object to a line. JSON escapes line breaks within strings, so a detail that holds one
  // cannot split its entry.
  const std::string line = base::json::Encode(Value{{"time", base::FormatRFC3339Nano(clock.WallNow())},
                                                    {"pid", ::getpid()},
                                                    {"event", event},
                                                    {"detail", detail}}) +
                           "\n";
  // O_APPEND puts each write at the current end even when another process writes too, and
  // O_NOFOLLOW refuses a journal that is a symbolic link.
  base::UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  static_cast<void>(::write(fd.get(), line.data(), line.size()));
}

void RecordDisplayHealth(std::string_view event, std::string_view detail) {
  base::Result<fs::path> dir = opjournal::Dir();
  if (dir) RecordDisplayHealth(*dir, event, detail, *base::Clock::Real());
}

namespace {

// The stored budget, or none for a missing file.
base::Result<std::optional<Budget>> ReadBudget(const fs::path& path) {
  // One byte more than allowed is asked for, so that an oversized file can be told from one of
  // exactly the permitted size.
  base::Result<std::string> text = base::ReadFilePrefix(path, kBudgetMaxBytes + 1);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<Budget>();
    return base::Fail(text.error());
  }
  if (text->size() > kBudgetMaxBytes) return base::Fail("invalid recovery budget");
  base::Result<Value> v = base::json::Decode(*text, {.max_bytes = kBudgetMaxBytes, .reject_duplicate_keys = true});
  if (!v || !v->is_object() || !v->contains("started") || !v->contains("attempts") || !(*v)["started"].is_string() ||
      !(*v)["attempts"].is_number_integer()) {
    return base::Fail("invalid recovery budget");
  }
  base::Result<base::ZonedTime> started = base::ParseRFC3339((*v)["started"].get<std::string>());
  const int64_t attempts = (*v)["attempts"].get<int64_t>();
  // The range is checked on the 64-bit value, before it is narrowed to int. Zero is invalid
  // because TakeDisplayRecovery counts up before it writes.
  if (!started || started->time.time_since_epoch().count() == 0 || attempts < 1 || attempts > kBudgetAttempts) {
    return base::Fail("invalid recovery budget");
  }
  return std::optional<Budget>(Budget{.started = started->time, .attempts = static_cast<int>(attempts)});
}

}  // namespace

// Only asks and writes nothing, so the watch may call it on every tick without using up an
// attempt.
base::Result<Budget> DisplayRecoveryAvailable(const fs::path& path, base::Clock::WallTime now) {
  std::optional<Budget> stored = TAVREL_TRY(ReadBudget(path));
  if (stored && stored->started > now) return base::Fail("recovery clock moved backwards");
  // The window is fixed from its first attempt and does not slide: once its full length has
  // passed, the count restarts at 0.
  if (!stored || now - stored->started >= kBudgetWindow) return Budget{.started = now, .attempts = 0};
  if (stored->attempts < kBudgetAttempts) return *stored;
  return base::Fail("automatic recovery limit reached");
}

// Recover calls this before the restart and gives up if it fails, so no restart goes uncounted. In
// a new window the stored count becomes 1; later ones raise it and keep the start time.
base::Status TakeDisplayRecovery(const fs::path& path, base::Clock::WallTime now) {
  Budget budget = TAVREL_TRY(DisplayRecoveryAvailable(path, now));
  ++budget.attempts;
  const std::string text = base::json::Encode(
      Value{{"started", base::FormatRFC3339Nano(base::LocalZoned(budget.started))}, {"attempts", budget.attempts}});
  if (base::Status st = privatefile::EnsureDir(path.parent_path()); !st) return st;
  // The file is replaced as a whole, so a reader does not meet a half-written budget, which
  // ReadBudget would reject.
  return base::WriteFileAtomic(path, text, base::StateFileStyle(".display-recovery-"));
}

}  // namespace tavrel::watchdog
