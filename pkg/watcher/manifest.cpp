// manifest.cpp: the manifest file, the atomic JSON writer and the identity checkpoint.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher::detail {

namespace fs = std::filesystem;

namespace {

base::Status DecodeError(std::string_view key, std::string_view want) {
  return base::Fail(base::Sprintf("json: cannot unmarshal manifest member %q: want %s", key, want));
}

}  // namespace

std::vector<DiskEntry> ToDiskList(const Index& idx) {
  std::vector<DiskEntry> out;
  out.reserve(idx.size());
  for (const auto& [rel, m] : idx) {  // std::map: already in byte order
    DiskEntry d;
    d.IsDir = m.IsDir;
    d.Path = rel;
    d.Mtime = m.MtimeSec;
    if (!m.IsDir) {
      d.Size = m.Size;
      d.MD5 = m.MD5;
    }
    d.Identity = m.Identity;
    out.push_back(std::move(d));
  }
  return out;
}

base::json::Value DiskListJSON(const std::vector<DiskEntry>& list) {
  base::json::Value arr = base::json::Value::array();
  for (const DiskEntry& d : list) {
    base::json::Value o = base::json::Value::object();
    if (d.IsDir) o["is_dir"] = true;
    o["path"] = d.Path;
    o["mtime"] = d.Mtime;
    if (!d.IsDir && d.Size != 0) o["size"] = d.Size;
    if (!d.IsDir && !d.MD5.empty()) o["md5"] = d.MD5;
    if (!d.Identity.empty()) o["identity"] = d.Identity;
    arr.push_back(std::move(o));
  }
  return arr;
}

base::Result<std::vector<DiskEntry>> DecodeDiskList(const base::json::Value& v) {
  if (v.is_null()) return std::vector<DiskEntry>{};
  if (!v.is_array()) return base::Fail("json: cannot unmarshal manifest: value is not an array");
  std::vector<DiskEntry> out;
  out.reserve(v.size());
  for (const base::json::Value& e : v) {
    DiskEntry d;
    if (e.is_null()) {
      out.push_back(d);
      continue;
    }
    if (!e.is_object()) return base::Fail("json: cannot unmarshal manifest entry: value is not an object");
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      const base::json::Value& x = it.value();
      if (x.is_null()) continue;
      if (k == "is_dir") {
        if (!x.is_boolean()) TAVREL_TRY(DecodeError(k, "boolean"));
        d.IsDir = x.get<bool>();
      } else if (k == "path" || k == "md5" || k == "identity") {
        if (!x.is_string()) TAVREL_TRY(DecodeError(k, "string"));
        (k == "path" ? d.Path : k == "md5" ? d.MD5 : d.Identity) = x.get<std::string>();
      } else if (k == "mtime" || k == "size") {
        if (!x.is_number_integer()) TAVREL_TRY(DecodeError(k, "integer"));
        (k == "mtime" ? d.Mtime : d.Size) = x.get<int64_t>();
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

Meta MetaOf(const DiskEntry& d) {
  Meta m;
  m.MtimeSec = d.Mtime;
  m.Size = d.Size;
  m.MD5 = d.MD5;
  m.IsDir = d.IsDir || (!d.Path.empty() && d.Path.back() == '/');
  m.Identity = d.Identity;
  return m;
}

base::Status AtomicWriteJSONInExistingDir(const fs::path& path, const base::json::Value& v) {
  base::json::EncodeOptions eo;
  eo.indent = 2;
  eo.escape_html = true;
  eo.trailing_newline = true;
  const std::string bytes = base::json::Encode(v, eo);
  base::AtomicWriteOptions opts = base::StateFileStyle(".tavrel-state-");
  opts.mode = 0644;
  opts.rename_separator = " ";
  return base::WriteFileAtomic(path, bytes, opts);
}

base::Status AtomicWriteJSON(const fs::path& path, const base::json::Value& v) {
  TAVREL_TRY(base::MakeDirs(path.parent_path(), 0755));
  return AtomicWriteJSONInExistingDir(path, v);
}

base::Status ScannerImpl::WriteJSON(const fs::path& path, const base::json::Value& v) {
  return require_svn ? AtomicWriteJSONInExistingDir(path, v) : AtomicWriteJSON(path, v);
}

void ScannerImpl::RecomputeTotalLocked() {
  int64_t total = 0;
  for (const auto& [rel, m] : cur) {
    if (!m.IsDir && m.Size > 0) total += m.Size;
  }
  total_bytes = total;
  size_known = true;
}

base::Status ScannerImpl::LoadState(const fs::path& path) {
  std::lock_guard lock(mu);
  std::string bytes = TAVREL_TRY(base::ReadFileLimited(path, SIZE_MAX));
  base::json::DecodeOptions opts;
  opts.max_bytes = SIZE_MAX;
  opts.allow_trailing = true;
  base::json::Value v = TAVREL_TRY(base::json::Decode(bytes, opts));
  std::vector<DiskEntry> list = TAVREL_TRY(DecodeDiskList(v));
  Index idx;
  for (const DiskEntry& d : list) idx[d.Path] = MetaOf(d);
  cur = std::move(idx);
  RecomputeTotalLocked();
  return base::Ok();
}

base::Status ScannerImpl::SaveState(const fs::path& path) {
  TAVREL_TRY(SaveStateWritten(path));
  return base::Ok();
}

base::Result<bool> ScannerImpl::SaveStateWritten(const fs::path& path) {
  std::lock_guard scan(scan_mu);
  if (!storm->CheckpointAllowed() || (publication_pending && publication_pending())) return false;
  if (!WorkingCopyAvailable()) return base::Fail("watcher: working copy metadata is missing");
  std::lock_guard lock(mu);
  const uint64_t reported = reported_events, accepted = accepted_events;
  auto written = [&](base::Status st) -> base::Result<bool> {
    TAVREL_TRY(std::move(st));
    if (path == state_path) {
      saved_reported = reported;
      saved_accepted = accepted;
      checkpointed = true;
    }
    return true;
  };
  bool pending = false;
  for (const auto& [rel, u] : unaccepted) pending = pending || u.last > accepted_events;
  if (!pending) return written(WriteJSON(path, DiskListJSON(ToDiskList(cur))));
  // Changes the consumer has not saved yet keep their earlier entries, so the
  // next start reports them again.
  Index saved = cur;
  for (const auto& [rel, u] : unaccepted) {
    if (u.last <= accepted_events) continue;
    if (u.before) {
      saved[rel] = *u.before;
    } else {
      saved.erase(rel);
    }
  }
  return written(WriteJSON(path, DiskListJSON(ToDiskList(saved))));
}

void ScannerImpl::CheckpointManifest() {
  if (state_path.empty() || mode != Mode::kActive) return;
  {
    std::lock_guard lock(mu);
    if (checkpointed && saved_reported == reported_events && saved_accepted == accepted_events) return;
  }
  // The manifest is the baseline a restart compares the tree with. A path
  // learnt from a scan (a file an update brought, a publication settled from
  // its journal after a kill) and missing from the file would be unknown
  // after a kill: its later removal would never be reported, leaving it
  // versioned and missing, which holds every update.
  if (base::Result<bool> st = SaveStateWritten(state_path); !st) {
    lg.Warnf("manifest checkpoint not saved: %v", st.error());
  }
}

base::Status ScannerImpl::CheckpointIdentities(const Index& walked) {
  if (!require_identity || state_path.empty()) return base::Ok();
  // The manifest is rewritten by atomic rename, so an unchanged inode, size
  // and change time mean unchanged bytes: then only the entries that lacked
  // an identity need looking at, and the file is read only when one of them
  // can gain one now.
  struct statx sx {};
  const bool stat_ok = ::statx(AT_FDCWD, state_path.c_str(), 0, STATX_INO | STATX_SIZE | STATX_CTIME, &sx) == 0;
  if (stat_ok && checkpoint_cache && checkpoint_cache->ino == sx.stx_ino && checkpoint_cache->size == sx.stx_size &&
      checkpoint_cache->ctime_sec == sx.stx_ctime.tv_sec && checkpoint_cache->ctime_nsec == sx.stx_ctime.tv_nsec) {
    bool any = false;
    for (const auto& [path, d] : checkpoint_cache->candidates) {
      auto it = walked.find(path);
      if (it == walked.end()) continue;
      const Meta& m = it->second;
      if (!m.IsDir && !m.Identity.empty() && m.MD5 == d.MD5 && m.Size == d.Size && m.MtimeSec == d.Mtime) {
        any = true;
        break;
      }
    }
    if (!any) return base::Ok();
  }
  checkpoint_cache.reset();
  std::string bytes = TAVREL_TRY(base::ReadFileLimited(state_path, SIZE_MAX));
  base::json::DecodeOptions opts;
  opts.max_bytes = SIZE_MAX;
  opts.allow_trailing = true;
  base::json::Value v = TAVREL_TRY(base::json::Decode(bytes, opts));
  std::vector<DiskEntry> list = TAVREL_TRY(DecodeDiskList(v));
  bool changed = false;
  for (DiskEntry& d : list) {
    if (!d.Identity.empty() || d.IsDir || d.MD5.empty()) continue;
    auto it = walked.find(d.Path);
    if (it == walked.end()) continue;
    const Meta& m = it->second;
    if (m.IsDir || m.Identity.empty() || m.MD5 != d.MD5 || m.Size != d.Size || m.MtimeSec != d.Mtime) continue;
    d.Identity = m.Identity;
    changed = true;
  }
  if (changed) TAVREL_TRY(WriteJSON(state_path, DiskListJSON(list)));
  CheckpointCache cache;
  for (const DiskEntry& d : list) {
    if (d.Identity.empty() && !d.IsDir && !d.MD5.empty()) cache.candidates.emplace(d.Path, d);
  }
  sx = {};
  if (::statx(AT_FDCWD, state_path.c_str(), 0, STATX_INO | STATX_SIZE | STATX_CTIME, &sx) == 0) {
    cache.ino = sx.stx_ino;
    cache.size = sx.stx_size;
    cache.ctime_sec = sx.stx_ctime.tv_sec;
    cache.ctime_nsec = sx.stx_ctime.tv_nsec;
    checkpoint_cache = std::move(cache);
  }
  return base::Ok();
}

}  // namespace tavrel::watcher::detail
