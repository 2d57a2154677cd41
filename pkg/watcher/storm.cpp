// storm.cpp: the change-storm hold and its marker file.
#include "pkg/watcher/storm.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher {

// Tracks whether a burst of changes has put the scanner on hold, and turns that state into JSON
// for reporting. A scan runs Start, Collected and Complete in that order; Collected, Restored and
// HoldNow can begin a hold, and Complete alone ends one. Accepted works off the pending count,
// which both Complete and CheckpointAllowed consult. Public methods that touch the state lock mu_,
// which is not recursive, so the helpers ending in Locked expect it held.
base::json::Value ToJSON(const ChangeStormStatus& s) {
  base::json::Value v = base::json::Value::object();
  v["phase"] = s.Phase;
  v["since"] = base::FormatRFC3339Nano(s.Since);
  v["changes"] = s.Changes;
  v["quiet_scans"] = s.QuietScans;
  v["pending_events"] = s.PendingEvents;
  if (!s.Detail.empty()) v["detail"] = s.Detail;
  return v;
}

}  // namespace tavrel::watcher

namespace tavrel::watcher::detail {

base::Result<std::unique_ptr<ChangeStorm>> ChangeStorm::New(std::filesystem::path marker,
                                                            std::shared_ptr<base::Clock> clock) {
  std::unique_ptr<ChangeStorm> s(new ChangeStorm(std::move(marker), std::move(clock)));
  struct stat st {};
  // lstat does not follow links, so a symlink at the marker's path fails the regular-file test
  // below.
  if (::lstat(s->path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return base::Fail(base::ErrnoError("lstat", s->path_.native(), errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("change storm marker is not a regular file");
  std::string bytes = TAVREL_TRY(base::ReadFileLimited(s->path_, kMaxStormMarkerBytes));
  base::json::DecodeOptions opts;
  opts.max_bytes = SIZE_MAX;
  base::Result<base::json::Value> v = base::json::Decode(bytes, opts);
  bool ok = false;
  if (v && v->is_object()) {
    auto it = v->find("version");
    ok = it != v->end() && it->is_number_integer() && it->get<int64_t>() == 1;
  }
  if (!ok) return base::Fail("invalid change storm marker; preserve state for diagnosis");
  s->held_ = true;
  // The marker holds no time, so a resumed hold dates from this load.
  s->since_ = s->clock_->WallNow();
  return s;
}

void ChangeStorm::ResetQuietLocked() {
  quiet_since_.reset();
  quiet_scans_ = 0;
}

void ChangeStorm::HoldLocked() {
  bool write = true;
  if (held_) {
    // An existing hold rewrites its marker only after a failed write or removal.
    write = persist_err_.has_value();
  } else {
    since_ = clock_->WallNow();
    held_ = true;
    changes_ = 0;
  }
  ResetQuietLocked();
  if (!write) return;
  base::json::Value v = base::json::Value::object();
  v["version"] = 1;
  base::Status st = AtomicWriteJSONInExistingDir(path_, v);
  if (st) {
    persist_err_.reset();
  } else {
    persist_err_ = st.error();
  }
}

void ChangeStorm::Start() {
  std::lock_guard lock(mu_);
  scanning_ = true;
}

void ChangeStorm::HoldNow() {
  std::lock_guard lock(mu_);
  HoldLocked();
}

void ChangeStorm::Collected(int n) {
  std::lock_guard lock(mu_);
  pending_ += n;
  // Must precede the addition: a new hold zeroes changes_, so 255 earlier changes and then 256
  // give 256, not 511.
  if (n >= kStormThreshold) HoldLocked();
  if (n > 0) {
    changes_ += n;
    ResetQuietLocked();
  }
}

void ChangeStorm::Restored(int n) {
  std::lock_guard lock(mu_);
  if (n >= kStormThreshold && !held_) HoldLocked();
}

void ChangeStorm::Accepted(int n) {
  std::lock_guard lock(mu_);
  pending_ -= n;
  if (pending_ < 0) pending_ = 0;
}

bool ChangeStorm::CheckpointAllowed() {
  std::lock_guard lock(mu_);
  return !held_ || (pending_ == 0 && !persist_err_);
}

void ChangeStorm::Complete(bool valid, int n) {
  std::lock_guard lock(mu_);
  scanning_ = false;
  if (!held_) return;
  // The retry also resets the quiet run, so this scan never counts as quiet.
  if (persist_err_) {
    HoldLocked();
    return;
  }
  if (!valid || n != 0 || pending_ != 0) {
    ResetQuietLocked();
    return;
  }
  const base::Clock::WallTime t = clock_->WallNow();
  if (!quiet_since_) quiet_since_ = t;
  ++quiet_scans_;
  // Quiet scans at 0, 15 and 30 seconds release on the third; one scan alone never does.
  if (quiet_scans_ < 2 || t < *quiet_since_ + kStormQuiet) return;
  // The marker goes before held_ is cleared: if removal fails, the hold stays and the next
  // Complete writes the marker again.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    persist_err_ = base::ErrnoError("remove", path_.native(), errno);
    return;
  }
  held_ = false;
  changes_ = 0;
  quiet_scans_ = 0;
}

std::optional<ChangeStormStatus> ChangeStorm::Status() {
  std::lock_guard lock(mu_);
  if (!held_) return std::nullopt;
  ChangeStormStatus s;
  s.Phase = (!quiet_since_ || scanning_ || pending_ != 0) ? "collecting" : "settling";
  s.Since = since_;
  s.Changes = changes_;
  s.QuietScans = quiet_scans_;
  s.PendingEvents = pending_;
  if (persist_err_) s.Detail = persist_err_->Message();
  return s;
}

}  // namespace tavrel::watcher::detail
