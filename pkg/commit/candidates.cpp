// candidates.cpp: which staged items are ready, the size-adaptive interval, batch selection and path helpers.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/filepolicy/filepolicy.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using detail::pendingEntry;
using detail::stageItem;

namespace {

int64_t SizeOf(const std::string& abs) {
  struct stat st;
  return ::stat(abs.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool GoneOnDisk(const std::string& abs) {
  struct stat st;
  return ::stat(abs.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

namespace detail {

std::vector<std::string> existingPaths(const std::string& wc, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    struct stat st;
    if (::lstat(internal::JoinRoot(wc, p).c_str(), &st) == 0) out.push_back(p);
  }
  return out;
}

std::vector<std::string> publishable(const std::string& wc, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : existingPaths(wc, paths)) {
    if (!filepolicy::IsBuiltinIgnored(p)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> parentPaths(const std::string& rel) {
  std::string r = internal::TrimSet(internal::TrimSet(rel), "/");
  std::vector<std::string> out;
  for (size_t slash = r.rfind('/'); slash != std::string::npos && slash > 0; slash = r.rfind('/', slash - 1)) {
    out.push_back(r.substr(0, slash));
  }
  return out;
}

std::vector<std::string> withoutDescendants(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& removed) {
  const std::set<std::string> gone(removed.begin(), removed.end());
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    const std::vector<std::string> above = parentPaths(p);
    if (std::none_of(above.begin(), above.end(), [&](const std::string& a) { return gone.contains(a); })) {
      out.push_back(p);
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> publishableAddsAndParents(
    const std::string& wc, const std::vector<std::string>& paths) {
  std::vector<std::string> kept = publishable(wc, paths);
  std::vector<std::string> parents;
  for (const std::string& p : kept) {
    for (std::string& a : parentPaths(p)) parents.push_back(std::move(a));
  }
  return {kept, internal::Unique(parents)};
}

std::vector<std::string> regularPaths(const std::string& wc, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(internal::JoinRoot(wc, p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
  }
  return out;
}

bool hasUnversionedAncestor(const std::string& rel, const std::map<std::string, std::string>& status) {
  for (const std::string& a : parentPaths(internal::TrimSet(rel, "/"))) {
    auto it = status.find(a);
    if (it != status.end() && it->second == "unversioned") return true;
  }
  return false;
}

std::vector<pendingEntry> selectBatch(const std::vector<pendingEntry>& sorted, int maxFiles, int64_t maxBytes) {
  std::vector<pendingEntry> out;
  int files = 0;
  int64_t bytes = 0;
  for (const pendingEntry& pe : sorted) {
    const stageItem& it = *pe.item;
    bool file = !it.IsDir;
    int64_t size = (it.IsDir || it.Op == OpType::Deleted) ? 0 : SizeOf(it.Abs);
    if (file && files >= maxFiles) break;
    if (size > 0 && bytes > 0 && bytes + size > maxBytes) break;
    if (file) ++files;
    bytes += size;
    out.push_back(pe);
  }
  return out;
}

}  // namespace detail

bool BlocksUpdate(const std::string& wc, const std::vector<svn::StatusEntry>& status) {
  for (const svn::StatusEntry& e : status) {
    if (e.Item != "missing") continue;
    std::string p = e.Path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.front() == '/') {
      std::error_code ec;
      fs::path rel = fs::path(p).lexically_relative(fs::path(wc).lexically_normal());
      if (rel.empty()) return true;
      p = rel.generic_string();
    }
    if (p == ".." || p.rfind("../", 0) == 0) return true;
    if (!filepolicy::IsBuiltinIgnored(p)) return true;
  }
  return false;
}

std::vector<pendingEntry> PublicationAttempter::candidatesLocked(WallTime now, bool force) {
  const Rules& r = s_.Rules;
  int64_t staged = 0;
  for (const auto& [rel, item] : s_.staging().itemsLocked()) {
    if (!item->IsDir && item->Op != OpType::Deleted) staged += SizeOf(item->Abs);
  }
  const bool backlog = r.BacklogFlushBytes > 0 && staged >= r.BacklogFlushBytes;
  const bool native = svn::MetadataMovesEnabled(s_.Cli.get());
  std::vector<pendingEntry> out;
  for (auto it = s_.staging().itemsLocked().begin(); it != s_.staging().itemsLocked().end();) {
    const std::shared_ptr<stageItem> item = it->second;
    const Duration sinceFirst = now - item->FirstSeen.time;
    const Duration sinceLast = now - item->LastSeen.time;
    bool waits = false;
    switch (item->Op) {
      case OpType::Deleted:
        if (native) {
          for (const auto& [orel, other] : s_.staging().itemsLocked()) {
            if (other->Op != OpType::Renamed || other->OldRel.empty()) continue;
            if (other->OldRel == item->Rel || other->OldRel.rfind(item->Rel + "/", 0) == 0) {
              waits = true;
              break;
            }
          }
        }
        break;
      case OpType::Added:
        if (GoneOnDisk(item->Abs)) {
          const std::string rel = item->Rel;
          it = s_.staging().itemsLocked().erase(it);
          dropped_.push_back(rel);
          continue;
        }
        waits = !force && sinceFirst < r.NewLatency;
        break;
      case OpType::Renamed:
        if (!item->MoveScheduled && !force && !backlog && r.RenamedQuiet > Duration::zero()) {
          waits = sinceLast < r.RenamedQuiet && sinceFirst < r.ModifiedMaxWait;
        }
        break;
      default:
        if (!force && !backlog) waits = sinceLast < r.ModifiedQuiet && sinceFirst < r.ModifiedMaxWait;
        break;
    }
    if (!waits) out.push_back({item, item->ver});
    ++it;
  }
  return out;
}

bool PublicationAttempter::sizeTierWaits(const std::vector<pendingEntry>& candidates, WallTime now) {
  const auto& tiers = s_.Rules.SizeTiers;
  if (tiers.empty() || !lastCommit) return false;
  int64_t total = 0;
  for (const pendingEntry& pe : candidates) {
    if (pe.item->Op != OpType::Deleted) total += SizeOf(pe.item->Abs);
  }
  Duration required = tiers.back().Interval;
  for (const SizeTier& t : tiers) {
    if (t.MaxBytes < 1 || t.MaxBytes >= total) {
      required = t.Interval;
      break;
    }
  }
  if (required <= Duration::zero() || now - *lastCommit >= required) return false;
  const auto left = std::chrono::round<std::chrono::seconds>(*lastCommit + required - now);
  s_.Logger.Debugf("size-adaptive: %.1f MiB — czekam jeszcze %s (wymagany interwał %s)",
                   static_cast<double>(total) / 1048576.0, base::FormatDuration(left), base::FormatDuration(required));
  return true;
}

}  // namespace tavrel::commit
