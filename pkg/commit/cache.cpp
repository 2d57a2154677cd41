// cache.cpp: the durable commit cache and the atomic writers of state files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/snapshotfile/snapshot_file.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/staging_queue.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using base::json::Value;

const base::Error& ErrCacheUnavailable() {
  static const base::Error e = base::Error::New("commit cache is unavailable");
  return e;
}

namespace detail {

namespace {

constexpr std::string_view kCacheSchema = "tavrel.commit-cache/v2";
// Go's zero time, which a time that was never set is written as.
constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

// An unset time becomes kZeroInstant, which TimeMember reads back as unset, so the flag survives
// the round trip.
std::string TimeText(const base::ZonedTime& t, bool set) {
  return set ? base::FormatRFC3339Nano(t) : std::string(kZeroInstant);
}

// Optional members are written only when non-empty or true; rel, abs, op and both times are
// present in each entry. DecodeEntries looks the members up by the same names, so a name must
// change in both places.
Value EntryJSON(const cacheEntry& e) {
  Value v = Value::object();
  if (!e.ResolutionID.empty()) v["resolution_id"] = e.ResolutionID;
  v["rel"] = e.Rel;
  v["abs"] = e.Abs;
  if (!e.OldRel.empty()) v["old_rel"] = e.OldRel;
  if (e.RenameVerified) v["rename_verified"] = true;
  if (e.MoveScheduled) v["move_scheduled"] = true;
  if (e.IsDir) v["is_dir"] = true;
  v["op"] = e.Op;
  v["first_seen"] = TimeText(e.FirstSeen, true);
  v["last_seen"] = TimeText(e.LastSeen, e.LastSeenSet);
  return v;
}

// An absent or null member succeeds and leaves out untouched, so the caller's initial value is the
// default. A member of another type is an error.
base::Status StringMember(const Value& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(base::Sprintf("commit cache: member %q must be a string", name));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status BoolMember(const Value& obj, const char* name, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(base::Sprintf("commit cache: member %q must be a boolean", name));
  out = it->get<bool>();
  return base::Ok();
}

// A time member; absent, null or the zero instant leave set false.
base::Status TimeMember(const Value& obj, const char* name, base::ZonedTime& out, bool& set) {
  std::string text;
  TAVREL_TRY(StringMember(obj, name, text));
  set = false;
  if (text.empty() || text == kZeroInstant) return base::Ok();
  // Any other text must parse; a malformed time fails the whole decode, not just its own entry.
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  out = *t;
  set = true;
  return base::Ok();
}

// Null counts as an empty array and null elements are skipped, but the first malformed entry ends
// the decode with an error. The vector may then hold the entries before it, so a caller must drop
// it on failure, as loadCache does.
base::Status DecodeEntries(const Value& arr, std::vector<cacheEntry>& entries) {
  if (arr.is_null()) return base::Ok();
  if (!arr.is_array()) return base::Fail("commit cache: entries must be an array");
  entries.reserve(arr.size());
  for (const Value& v : arr) {
    if (v.is_null()) continue;
    if (!v.is_object()) return base::Fail("commit cache: entry must be an object");
    cacheEntry e;
    TAVREL_TRY(StringMember(v, "resolution_id", e.ResolutionID));
    TAVREL_TRY(StringMember(v, "rel", e.Rel));
    TAVREL_TRY(StringMember(v, "abs", e.Abs));
    TAVREL_TRY(StringMember(v, "old_rel", e.OldRel));
    TAVREL_TRY(BoolMember(v, "rename_verified", e.RenameVerified));
    TAVREL_TRY(BoolMember(v, "move_scheduled", e.MoveScheduled));
    TAVREL_TRY(BoolMember(v, "is_dir", e.IsDir));
    TAVREL_TRY(StringMember(v, "op", e.Op));
    bool first_set = false;
    TAVREL_TRY(TimeMember(v, "first_seen", e.FirstSeen, first_set));
    TAVREL_TRY(TimeMember(v, "last_seen", e.LastSeen, e.LastSeenSet));
    entries.push_back(std::move(e));
  }
  return base::Ok();
}

}  // namespace

std::string OpName(OpType op) {
  switch (op) {
    case OpType::Added: return "added";
    case OpType::Modified: return "modified";
    case OpType::Deleted: return "deleted";
    case OpType::Renamed: return "renamed";
    case OpType::RenameUncertain: return "rename_uncertain";
  }
  // Reached only for a value outside the enumerators; it gives the same default that OpFromName
  // uses for unknown text.
  return "modified";
}

OpType OpFromName(const std::string& name) {
  if (name == "added") return OpType::Added;
  if (name == "deleted") return OpType::Deleted;
  if (name == "renamed") return OpType::Renamed;
  if (name == "rename_uncertain") return OpType::RenameUncertain;
  // Takes "modified" itself and also unknown or empty text, so an odd op does not cost the rest of
  // the cache.
  return OpType::Modified;
}

std::string EncodeCache(std::vector<cacheEntry> entries, const std::vector<Value>& receipts) {
  // The fixed order makes equal state give equal bytes, which saveCacheChecked needs to notice
  // that nothing changed.
  std::sort(entries.begin(), entries.end(), [](const cacheEntry& a, const cacheEntry& b) { return a.Rel < b.Rel; });
  Value arr = Value::array();
  for (const cacheEntry& e : entries) arr.push_back(EntryJSON(e));
  Value doc;
  // The layout depends on the receipts: with none the text is a bare array of entries, with one or
  // more it is an object holding schema, entries and intent_receipts. DecodeCache accepts both.
  if (receipts.empty()) {
    doc = std::move(arr);
  } else {
    doc = Value::object();
    doc["schema"] = kCacheSchema;
    doc["entries"] = std::move(arr);
    doc["intent_receipts"] = Value(receipts);
  }
  base::json::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::json::Encode(doc, opts);
}

base::Status DecodeCache(std::string_view bytes, std::vector<cacheEntry>& entries, std::vector<Value>& receipts) {
  size_t first = bytes.find_first_not_of(" \t\r\n");
  base::json::DecodeOptions dopts;
  // No limit is set here because loadCache already bounds the text with kMaxCommitCacheBytes when
  // it reads the file.
  dopts.max_bytes = SIZE_MAX;
  auto v = base::json::Decode(bytes, dopts);
  if (!v) return base::Fail(v.error());
  // Anything that does not start with '{' is taken as the bare list: [] and null give no entries,
  // while 5 fails in DecodeEntries because it is not an array.
  if (first == std::string_view::npos || bytes[first] != '{') return DecodeEntries(*v, entries);
  std::string schema;
  TAVREL_TRY(StringMember(*v, "schema", schema));
  // A missing schema member leaves the string empty and fails here like a different version does,
  // before any entry is read.
  if (schema != kCacheSchema) return base::Fail("unsupported commit cache schema");
  auto it = v->find("entries");
  if (it != v->end()) TAVREL_TRY(DecodeEntries(*it, entries));
  auto rit = v->find("intent_receipts");
  if (rit != v->end() && !rit->is_null()) {
    if (!rit->is_array()) return base::Fail("commit cache: intent_receipts must be an array");
    for (const Value& r : *rit) receipts.push_back(r);
  }
  return base::Ok();
}

}  // namespace detail

// ---- atomic writers ----

namespace {

// The folders of a working copy's state are 0755, as the daemon core makes
// them.
base::Status MakeStateDirs(const fs::path& dir) { return base::MakeDirs(dir, 0755); }

// The commit cache and the JSON state files: a temporary file of exactly
// 0644 in the target's folder, replaced under the per-path lock of
// snapshotfile so that readers of the same path never see a half-swapped
// file.
base::Status ReplaceLocked(const fs::path& path, std::string_view bytes) {
  base::AtomicWriteOptions opts = base::StateFileStyle(".tavrel-cache-");
  opts.mode = 0644;
  opts.replace = [](const fs::path& temp, const fs::path& target) { return snapshotfile::Replace(temp, target); };
  return base::WriteFileAtomic(path, bytes, opts);
}

std::string EncodeJSON(const Value& v) {
  base::json::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::json::Encode(v, opts);
}

}  // namespace

base::Status atomicWriteBytesInExistingDir(const fs::path& path, std::string_view bytes) {
  return ReplaceLocked(path, bytes);
}

base::Status atomicWriteJSONSliceInExistingDir(const fs::path& path, const Value& value) {
  return atomicWriteBytesInExistingDir(path, EncodeJSON(value));
}

base::Status atomicWriteJSONSlice(const fs::path& path, const Value& value) {
  TAVREL_TRY(MakeStateDirs(path.parent_path()));
  return atomicWriteJSONSliceInExistingDir(path, value);
}

// No replace hook is set, so unlike ReplaceLocked this does not go through the per-path lock of
// snapshotfile.
base::Status atomicWriteStringInExistingDir(const fs::path& path, std::string_view text) {
  base::AtomicWriteOptions opts = base::StateFileStyle(".tavrel-state-");
  opts.mode = 0644;
  return base::WriteFileAtomic(path, text, opts);
}

base::Status atomicWriteString(const fs::path& path, std::string_view text) {
  TAVREL_TRY(MakeStateDirs(path.parent_path()));
  return atomicWriteStringInExistingDir(path, text);
}

// ---- the service's cache ----

bool Service::workingCopyAvailable(const std::string& wc) {
  // Without RequireSVNMetadata any path counts as available, even a missing one. Otherwise .svn
  // must be a directory, and a failing stat counts as unavailable.
  if (!RequireSVNMetadata) return true;
  struct stat st;
  return ::stat((fs::path(wc) / ".svn").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void StagingQueue::setCachePath(std::string path) {
  std::lock_guard lock(cachePathMu_);
  cachePath_ = std::move(path);
}

std::string StagingQueue::cachePath() {
  std::lock_guard lock(cachePathMu_);
  return cachePath_;
}

// The caller holds mu_. Nothing is cleared first: an entry replaces a staged item with the same
// Rel, and of two entries with one Rel the later wins.
void StagingQueue::stageItemsLocked(const std::vector<detail::cacheEntry>& entries) {
  // Abs is rebuilt from the root bound now, so a working copy that moved since the save still gets
  // matching paths: rel a/b.txt under /new gives /new/a/b.txt, whatever abs was stored.
  const std::string root = s_.boundRoot();
  for (const detail::cacheEntry& e : entries) {
    auto item = std::make_shared<detail::stageItem>();
    item->ResolutionID = e.ResolutionID;
    item->Rel = e.Rel;
    // A stored abs is kept whenever rel cannot be trusted to rebuild it, so
    // an entry with an unsafe rel is never lost.
    item->Abs = (!root.empty() && SafeIntentPath(e.Rel)) ? (fs::path(root) / e.Rel).string() : e.Abs;
    item->OldRel = e.OldRel;
    item->RenameVerified = e.RenameVerified;
    item->MoveScheduled = e.MoveScheduled;
    item->IsDir = e.IsDir;
    item->Op = detail::OpFromName(e.Op);
    // A scheduled move an earlier intake made uncertain is the move the
    // working copy holds: no plan may reinterpret it, and kept so it held
    // the copy for good.
    if (item->MoveScheduled && item->Op == OpType::RenameUncertain && !item->OldRel.empty()) item->Op = OpType::Renamed;
    item->FirstSeen = e.FirstSeen;
    // An entry without a stored last_seen counts as last seen when it was first seen.
    item->LastSeen = e.LastSeenSet ? e.LastSeen : e.FirstSeen;
    staging_[e.Rel] = std::move(item);
  }
}

void StagingQueue::loadCache() {
  const std::string path = cachePath();
  if (path.empty()) return;
  auto bytes = snapshotfile::ReadFile(path, kMaxCommitCacheBytes);
  // A failed read leaves the queue as it is and logs nothing, unlike a parse error below.
  if (!bytes) return;
  std::vector<detail::cacheEntry> entries;
  std::vector<Value> receipts;
  if (auto st = detail::DecodeCache(*bytes, entries, receipts); !st) {
    s_.Logger.Warnf("commit cache: parse error: %v — starting fresh", st.error());
    return;
  }
  {
    // Only a fully decoded text gets here. Receipts and items go in under one lock, so no other
    // holder of mu_ sees one without the other.
    std::lock_guard lock(mu_);
    intentReceipts_ = std::move(receipts);
    stageItemsLocked(entries);
  }
  cacheResumed_.fetch_add(static_cast<int64_t>(entries.size()));
  if (!entries.empty())
    s_.Logger.Infof("commit cache: resumed %d pending entries", static_cast<int64_t>(entries.size()));
}

// The caller holds mu_. The fields are copied out of the shared items, so the result can be
// encoded after the lock is released while the items go on changing.
std::vector<detail::cacheEntry> StagingQueue::cacheEntriesLocked() {
  std::vector<detail::cacheEntry> out;
  out.reserve(staging_.size());
  for (const auto& [rel, item] : staging_) {
    detail::cacheEntry e;
    e.ResolutionID = item->ResolutionID;
    e.Rel = item->Rel;
    e.Abs = item->Abs;
    e.OldRel = item->OldRel;
    e.RenameVerified = item->RenameVerified;
    e.MoveScheduled = item->MoveScheduled;
    e.IsDir = item->IsDir;
    e.Op = detail::OpName(item->Op);
    e.FirstSeen = item->FirstSeen;
    e.LastSeen = item->LastSeen;
    e.LastSeenSet = true;
    out.push_back(std::move(e));
  }
  // staging_ is keyed by Rel, so the entries come out in order.
  return out;
}

base::Status StagingQueue::saveCacheChecked() {
  // Held for the whole save. Without it two savers could write in the opposite order to their
  // snapshots and leave the older queue on disk. mu_ is taken inside it, so a caller must not
  // already hold mu_.
  std::lock_guard save_lock(cacheSaveMu_);
  const std::string path = cachePath();
  if (path.empty() || !s_.workingCopyAvailable(s_.boundRoot())) return base::Fail(ErrCacheUnavailable());
  std::vector<detail::cacheEntry> entries;
  std::vector<Value> receipts;
  {
    std::lock_guard lock(mu_);
    entries = cacheEntriesLocked();
    receipts = intentReceipts_;
  }
  std::string bytes = detail::EncodeCache(std::move(entries), receipts);
  // Counts saves that get as far as encoding, including those that find nothing to write just
  // below.
  cacheSaves_.fetch_add(1);
  if (cacheWritten_.Holds(path, bytes)) return base::Ok();
  // With RequireSVNMetadata the folders must already exist: creating them could bring back part of
  // a working copy that was removed after the check above.
  if (!s_.RequireSVNMetadata) TAVREL_TRY(MakeStateDirs(fs::path(path).parent_path()));
  TAVREL_TRY(atomicWriteBytesInExistingDir(path, bytes));
  // Remembered only after a successful write, so after a failure the next save tries again even if
  // the queue has not changed.
  cacheWritten_.Remember(path, bytes);
  return base::Ok();
}

void StagingQueue::saveCache() {
  // Without a path there is nothing to save, so this returns quietly where saveCacheChecked would
  // report ErrCacheUnavailable. Other failures are logged and not passed on, so a caller that
  // depends on the file must use the checked form.
  if (cachePath().empty()) return;
  if (auto st = saveCacheChecked(); !st) s_.Logger.Warnf("commit cache: save failed: %v", st.error());
}

base::Status Service::writeStateString(const fs::path& path, std::string_view text) {
  if (!workingCopyAvailable(boundRoot())) return base::Fail("working copy metadata is missing");
  // The same rule as for the cache: folders are created only when no SVN metadata is required.
  if (RequireSVNMetadata) return atomicWriteStringInExistingDir(path, text);
  return atomicWriteString(path, text);
}

}  // namespace tavrel::commit
