// store.cpp: opening, writing and the mutation primitives of the store.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {

using detail::cleanPath;
using detail::pathsOverlap;
using detail::remoteCleanupOverlaps;
using detail::terminal;

// Keeps a map of records, keyed by operation ID, and mirrors the whole map in one file. Open fills
// the map; update and begin then take the mutex, check a candidate record against the others and
// pass it to storeLocked, which changes the map, rewrites the file through persist and puts the
// map back if that write fails. persist and the methods ending in Locked take no lock, so their
// caller must hold mu_. Callers get copies, so editing a returned Record does not change the
// store.
const base::Error& ErrNotExist() {
  static const base::Error err = base::Error::WithPayload(base::SystemError{ENOENT}, "file does not exist");
  return err;
}

// Without a clock in the options the real one is used. replace_ may stay empty; persist passes it
// to the atomic writer as it is.
Store::Store(std::filesystem::path path, Options options)
    : path_(std::move(path)),
      clock_(options.clock ? std::move(options.clock) : base::Clock::Real()),
      replace_(std::move(options.replace)) {}

base::Clock::WallTime Store::now() const { return clock_->WallNow(); }

// A missing file gives an empty store and is not created here; the first successful change writes
// it. Other read errors, and a single bad record, fail the whole call.
base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path, Options options) {
  if (!base::IsAbsPath(path.native())) return base::Fail("local repository lifecycle path must be absolute");
  std::shared_ptr<Store> store(new Store(base::CleanPath(path.native()), std::move(options)));
  // A document longer than the limit arrives cut off, so it fails to decode instead of loading in
  // part.
  auto bytes = base::ReadFilePrefix(store->path_, kLifecycleReadLimit);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return store;
    return base::Fail(bytes.error());
  }
  std::vector<Record> records = TAVREL_TRY(detail::decodeDocument(*bytes));
  for (Record& r : records) {
    // A deletion written before its durable steps were recorded separately
    // has them all by the time it reached "deleted".
    if (r.State == kStateDeleted) {
      // RetainUntil takes the record's own UpdatedAt, so the retention ends at the moment of its
      // last change. These values are filled in before Validate sees the record, and they reach
      // the file with the next successful change, as Open writes nothing.
      if (!r.ServerDeleteCompleted) {
        r.ServerDeleteCompleted = true;
        r.RetainUntil = base::FormatRFC3339Nano(r.UpdatedAt);
        r.RecoveryPrepared = true;
        r.RecoveryKitPath.clear();
      }
      r.LocalCleanupCompleted = true;
    }
    TAVREL_TRY(Validate(r));
    if (store->records_.contains(r.OperationID)) return base::Fail("duplicate local repository operation");
    // The key is copied out first because r is moved from in the same emplace call.
    std::string id = r.OperationID;
    store->records_.emplace(std::move(id), std::move(r));
  }
  return store;
}

base::Status Store::persist() const {
  std::vector<Record> all;
  all.reserve(records_.size());
  for (const auto& [id, r] : records_) all.push_back(r);
  std::string bytes = EncodeDocument(all);
  // Open reads no more than the limit, and a daemon that cannot open its
  // store does not start: a change that would outgrow the limit is refused
  // rather than written.
  if (bytes.size() > kLifecycleReadLimit) {
    // A document of exactly the limit is still written; one byte more is refused.
    return base::Fail(base::Sprintf("local repository lifecycle would exceed %d bytes", kLifecycleReadLimit));
  }
  base::AtomicWriteOptions opts = base::StateFileStyle(".lifecycle-");
  // The first write may come before the folder of path_ exists.
  opts.create_dir = true;
  opts.replace = replace_;
  return base::WriteFileAtomic(path_, bytes, opts);
}

std::vector<Record> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

std::optional<Record> Store::Get(const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(operation_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

base::Result<Record> Store::CurrentLifecycle(const std::string& server_id, const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  return currentLifecycleLocked(server_id, repo_id);
}

// The scan goes on after the first match, so two active records give an error instead of whichever
// came first. found points into the map and is valid while the caller holds mu_; the return copies
// the record.
base::Result<Record> Store::currentLifecycleLocked(const std::string& server_id, const std::string& repo_id) const {
  const Record* found = nullptr;
  for (const auto& [id, r] : records_) {
    if (r.ServerID != server_id || r.RepoID != repo_id || terminal(r.State)) continue;
    if (found != nullptr) return base::Fail("repository has multiple active lifecycle records");
    found = &r;
  }
  if (found == nullptr) return base::Fail(ErrNotExist());
  return *found;
}

// The state is not looked at: a finished record that saw the withdrawal still counts.
bool Store::RemoteDeleted(const std::string& server_id, const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : records_) {
    if (r.ServerID == server_id && r.RepoID == repo_id && r.RemoteDeletionObserved) return true;
  }
  return false;
}

// mutate works on a copy, with mu_ held, so a failure in it or in the checks below leaves the map
// untouched. It must keep OperationID, because storeLocked finds the record to replace by that
// field.
base::Result<Record> Store::update(const std::string& operation_id, const Mutation& mutate) {
  std::lock_guard lock(mu_);
  auto it = records_.find(operation_id);
  if (it == records_.end()) return base::Fail(ErrNotExist());
  if (it->second.RemoteDeletionObserved) return base::Fail("repository was withdrawn by server authority");
  Record next = it->second;
  TAVREL_TRY(mutate(next));
  // A record that is ending no longer claims a folder, so it can finish even where another one
  // awaits clean-up.
  if (!terminal(next.State)) {
    for (const auto& [id, other] : records_) {
      if (id == operation_id) continue;
      if (remoteCleanupOverlaps(next.LocalPath, other) || remoteCleanupOverlaps(next.PendingLocalPath, other)) {
        return base::Fail("local folder still has pending metadata cleanup");
      }
    }
  }
  // The comparison must come before UpdatedAt is stamped; otherwise a repeated call would differ
  // by its time alone and rewrite the file.
  if (next == it->second) return it->second;
  next.UpdatedAt = now();
  return storeLocked(std::move(next));
}

// Inserts or replaces. The map changes before the write because persist encodes records_ itself.
base::Result<Record> Store::storeLocked(Record next) {
  TAVREL_TRY(Validate(next));
  auto it = records_.find(next.OperationID);
  std::optional<Record> previous;
  if (it != records_.end()) {
    previous = std::move(it->second);
    it->second = next;
  } else {
    it = records_.emplace(next.OperationID, next).first;
  }
  if (auto st = persist(); !st) {
    // An empty previous means that the record was new, so undoing the change is an erase. The
    // iterator is still valid, as persist does not alter the map.
    if (previous) {
      it->second = std::move(*previous);
    } else {
      records_.erase(it);
    }
    return base::Fail(st.error());
  }
  return next;
}

base::Result<Record> Store::begin(Record record) {
  std::lock_guard lock(mu_);
  return beginLocked(std::move(record));
}

base::Result<Record> Store::beginLocked(Record record) {
  if (record.Anchor && anchorsRetired_) {
    return base::Fail("Explorer points are disabled until the client restarts after its update");
  }
  for (const auto& [id, r] : records_) {
    if (r.ServerID == record.ServerID && r.RepoID == record.RepoID && r.RemoteDeletionObserved) {
      return base::Fail("repository was withdrawn by server authority");
    }
  }
  if (record.OperationID.empty()) record.OperationID = base::Uuid::NewRandom().String();
  if (!base::TrimSpace(record.LocalPath).empty()) record.LocalPath = cleanPath(record.LocalPath);
  record.CreatedAt = now();
  record.UpdatedAt = record.CreatedAt;
  TAVREL_TRY(Validate(record));
  // A caller-chosen identifier must not replace a record that is kept for
  // ever (a finished detach, say).
  if (records_.contains(record.OperationID)) return base::Fail("duplicate local repository operation");
  for (const auto& [id, r] : records_) {
    // This stands before the terminal test so that finished records are checked too: their folder
    // stays taken until the clean-up is over.
    if (remoteCleanupOverlaps(record.LocalPath, r) || remoteCleanupOverlaps(record.PendingLocalPath, r)) {
      return base::Fail("local folder still has pending metadata cleanup");
    }
    if (terminal(r.State)) continue;
    // Records without a repository ID yet do not count as the same repository, so several
    // creations may be pending on one server.
    if (r.ServerID == record.ServerID && !record.RepoID.empty() && r.RepoID == record.RepoID) {
      return base::Fail("repository already has a local lifecycle record");
    }
    // A record holds both its present folder and the one it is moving to. With /w/Repo held, /w
    // and /w/Repo/sub are refused, while /w/RepoB is accepted.
    if (pathsOverlap(r.LocalPath, record.LocalPath) ||
        (!r.PendingLocalPath.empty() && pathsOverlap(r.PendingLocalPath, record.LocalPath))) {
      return base::Fail("local path overlaps another Tavrel repository root");
    }
  }
  return storeLocked(std::move(record));
}

}  // namespace tavrel::localrepo
