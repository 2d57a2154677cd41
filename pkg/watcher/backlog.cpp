// backlog.cpp: files whose digest a scan could not take, hashed one at a time by the worker.
#include <algorithm>
#include <sys/stat.h>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher::detail {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxBacklog = 1000;
// The worker takes at most one item per tick, so 1000 queued files need at least 5000 seconds,
// about 83 minutes.
constexpr std::chrono::seconds kBacklogTick{5};

int64_t UnixSeconds(base::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Examines the file following links, as the worker's checks do.
bool Examine(const fs::path& p, int64_t& size, int64_t& mtime) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  size = st.st_size;
  // Whole seconds only; this is compared for equality with an item's Mtime, which must be in the
  // same unit.
  mtime = st.st_mtim.tv_sec;
  return true;
}

}  // namespace

// Changes only the list in memory. A path already queued keeps its place, and its QueuedAt
// restarts only when the size or mtime differs, so queueing an unchanged file again has no effect.
void ScannerImpl::EnqueueBacklog(const std::string& rel, int64_t size, int64_t mtime) {
  std::lock_guard lock(mu);
  for (BacklogItem& it : backlog) {
    if (it.Rel != rel) continue;
    if (it.Size != size || it.Mtime != mtime) {
      it.Size = size;
      it.Mtime = mtime;
      it.QueuedAt = UnixSeconds(clock->WallNow());
    }
    return;
  }
  backlog.push_back({rel, size, mtime, UnixSeconds(clock->WallNow())});
  // The excess leaves from the front, so the entry just appended stays: at 1001 entries the first
  // one goes.
  if (backlog.size() > kMaxBacklog) backlog.erase(backlog.begin(), backlog.end() - kMaxBacklog);
}

// All or nothing: an unreadable file, a value that is not an array, or one member of the wrong
// type leaves the backlog as it was. Unknown keys are ignored, and a null counts as absent.
void ScannerImpl::LoadBacklog() {
  base::Result<std::string> bytes = base::ReadFileLimited(backlog_path, kMaxBacklogBytes);
  if (!bytes) return;
  base::json::DecodeOptions opts;
  opts.max_bytes = SIZE_MAX;
  opts.allow_trailing = true;
  base::Result<base::json::Value> v = base::json::Decode(*bytes, opts);
  if (!v || !v->is_array()) return;
  std::vector<BacklogItem> items;
  for (const base::json::Value& e : *v) {
    if (!e.is_object()) return;
    BacklogItem it;
    for (auto m = e.begin(); m != e.end(); ++m) {
      const base::json::Value& x = m.value();
      if (x.is_null()) continue;
      if (m.key() == "rel") {
        if (!x.is_string()) return;
        it.Rel = x.get<std::string>();
      } else if (m.key() == "size" || m.key() == "mtime" || m.key() == "queued_at") {
        if (!x.is_number_integer()) return;
        const int64_t n = x.get<int64_t>();
        (m.key() == "size" ? it.Size : m.key() == "mtime" ? it.Mtime : it.QueuedAt) = n;
      }
    }
    items.push_back(std::move(it));
  }
  // Newest mtime first, then larger size: (10, 1), (20, 5), (20, 9) as mtime and size become (20,
  // 9), (20, 5), (10, 1).
  std::stable_sort(items.begin(), items.end(), [](const BacklogItem& a, const BacklogItem& b) {
    if (a.Mtime != b.Mtime) return a.Mtime > b.Mtime;
    return a.Size > b.Size;
  });
  std::lock_guard lock(mu);
  // Replaces the list and does not merge, so entries queued before the load are lost.
  backlog = std::move(items);
}

base::Status ScannerImpl::SaveBacklog() {
  if (!WorkingCopyAvailable()) return base::Fail("watcher: working copy metadata is missing");
  // Held from the snapshot to the end of the write, so an older snapshot cannot overwrite a newer
  // one. mu is taken inside it, and only while the entries are copied, which keeps file writes out
  // of mu.
  std::lock_guard save(backlog_save_mu);
  base::json::Value arr = base::json::Value::array();
  {
    std::lock_guard lock(mu);
    for (const BacklogItem& it : backlog) {
      base::json::Value o = base::json::Value::object();
      o["rel"] = it.Rel;
      o["size"] = it.Size;
      o["mtime"] = it.Mtime;
      o["queued_at"] = it.QueuedAt;
      arr.push_back(std::move(o));
    }
  }
  const std::string bytes = EncodeStateJSON(arr);
  if (backlog_written.Holds(backlog_path, bytes)) return base::Ok();
  if (!require_svn) TAVREL_TRY(base::MakeDirs(backlog_path.parent_path(), 0755));
  TAVREL_TRY(AtomicWriteBytesInExistingDir(backlog_path, bytes));
  // Reached only after a successful write, so a failed one is not remembered as done.
  backlog_written.Remember(backlog_path, bytes);
  return base::Ok();
}

void ScannerImpl::RunBacklogWorker(const base::Context& ctx) {
  base::Clock::TimePoint next = clock->Now() + kBacklogTick;
  while (WaitUntil(ctx, next)) {
    // Ticks missed during a long hash are skipped, not made up in a burst: with next at 10 and a
    // wake-up at 17, next moves to 20.
    const base::Clock::TimePoint now = clock->Now();
    while (next <= now) next += kBacklogTick;
    ProcessOneBacklogItem(ctx);
  }
}

// Matches size and mtime as well as the path, because the file may have been queued again with new
// values since item was copied; that newer entry must stay. SaveBacklog takes mu itself, so it
// runs after the block releases it.
void ScannerImpl::RemoveBacklogEntry(const BacklogItem& item) {
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(backlog.begin(), backlog.end(), [&](const BacklogItem& b) {
      return b.Rel == item.Rel && b.Mtime == item.Mtime && b.Size == item.Size;
    });
    if (it != backlog.end()) backlog.erase(it);
  }
  base::IgnoreError(SaveBacklog(), "a backlog not saved now is saved with its next change");
}

void ScannerImpl::ProcessOneBacklogItem(const base::Context& ctx) {
  // Held through the whole item, hashing included, so whatever else takes scan_mu waits for it.
  std::lock_guard scan(scan_mu);
  ApplyWaitingRemovalsLocked();
  if (ctx.IsDone()) return;
  // An empty backlog is the common case, and asking whether a publication
  // is pending reads its files: that is asked only with work to hold back.
  {
    std::lock_guard lock(mu);
    if (backlog.empty()) return;
  }
  if (publication_pending && publication_pending()) return;
  BacklogItem item;
  {
    std::lock_guard lock(mu);
    // Asked again because mu was free during the publication check and the list may have changed.
    if (backlog.empty()) return;
    auto best = backlog.begin();
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
      // Smallest file first; the strict comparison gives ties to the earlier entry, so sizes 9, 4,
      // 4 pick the second.
      if (it->Size < best->Size) best = it;
    }
    // A copy, since other threads may change the vector once mu is released for hashing.
    item = *best;
  }
  const fs::path p = wc / item.Rel;
  int64_t size = 0, mtime = 0;
  const bool exists = Examine(p, size, mtime);
  // Decided before the content is read; the item stays queued.
  if (exists && winlayer::RecallsOnRead(p)) return;
  if (!exists || size != item.Size || mtime != item.Mtime) {
    RemoveBacklogEntry(item);
    return;
  }
  // The extra byte helps expose growth: for a 100-byte item, a limit of 100 could stop a longer
  // file at a count that looks unchanged.
  base::Result<Digest> d = MD5FileBudgetedContext(ctx, p, item.Size + 1);
  if (!d) {
    // Both ways out keep the item queued; cancellation is just not logged as a failure.
    if (ctx.IsDone()) return;
    lg.Warnf("backlog: MD5 failed for %s: %v", item.Rel, d.error());
    return;
  }
  // Examined again after hashing, so a digest is kept only when size and mtime match before and
  // after and the byte count agrees.
  if (!Examine(p, size, mtime) || size != item.Size || mtime != item.Mtime || d->bytes != item.Size) {
    RemoveBacklogEntry(item);
    return;
  }
  {
    std::lock_guard lock(mu);
    // Stored under the same lock that removes the entry, so no holder of mu finds the file missing
    // from both.
    pending_md5[item.Rel] = {d->md5, item.Mtime, item.Size};
    auto it = std::find_if(backlog.begin(), backlog.end(), [&](const BacklogItem& b) {
      return b.Rel == item.Rel && b.Mtime == item.Mtime && b.Size == item.Size;
    });
    if (it != backlog.end()) backlog.erase(it);
  }
  base::IgnoreError(SaveBacklog(), "a backlog not saved now is saved with its next change");
  lg.Debugf("backlog: MD5 done %s (%.1f MiB)", item.Rel, static_cast<double>(item.Size) / (1 << 20));
}

}  // namespace tavrel::watcher::detail
