/*
 * Keeps the in-memory record of one repository and answers status queries, working copy operations
 * and change events from it. Setters write fields under mu_, and Snapshot and Summary copy those
 * fields out. Operations on the working copy go to a WorkingCopyPort whose pointer is copied under
 * the lock and called after the lock is released. A non-null port has to be installed through
 * SetWorkingCopyPort before those operations can succeed, and detaching withdraws lock operations
 * by a flag while the pointer stays. Snapshot also reads small state files below .tavrel in the
 * local copy; a missing or malformed file yields zeros or an empty text, not an error.
 */
#include "pkg/ipcserver/repo_state.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/snapshotfile/snapshot_file.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;

// The function-local static gives one shared error object, built on first use, so it does not
// depend on the initialization order of other globals. AdoptPaths compares against it with
// base::Is to tell a missing working copy from a failure of a single path.
const base::Error& ErrDepthUnavailable() {
  static const base::Error e = base::Error::New("working copy is not running");
  return e;
}
// The port's default methods answer with this error, and the record's Lock, Unlock, Publish and
// ReleaseReservation recognise it and replace it with a message that names the repo.
const base::Error& ErrNotOffered() {
  static const base::Error e = base::Error::New("working copy port does not offer the operation");
  return e;
}
const base::Error& ErrRenameNameUnportable() {
  static const base::Error e = base::Error::New("rename: the proposed name is not representable");
  return e;
}
const base::Error& ErrRenameTargetExists() {
  static const base::Error e = base::Error::New("rename: something already occupies the new name");
  return e;
}
const base::Error& ErrRenameBlockedInUse() {
  static const base::Error e = base::Error::New("rename: the system refused, the object is held open");
  return e;
}

namespace {

constexpr std::string_view kStateChanged = "repo.state_changed";
// A format for Unavailable, which fills %s with the repo id; it must keep exactly one text
// placeholder.
constexpr std::string_view kReadOnly = "REPO_READ_ONLY: repo %s is read-only";

// The states that passport issues may override in effectiveState. Any other state, such as
// "initializing" or "unattached", is reported as it stands even when issues exist.
bool Interactive(const std::string& state) { return state == "active" || state == "offline" || state == "degraded"; }

fs::path TavrelDir(const std::string& local_path) { return fs::path(local_path) / ".tavrel"; }

base::Error Unavailable(std::string_view format, const std::string& id) {
  return base::Error::New(base::Sprintf(format, id));
}

// The date of last_commit.json when it belongs to the local revision.
std::string LastCommitAt(const fs::path& path, int64_t local_revision) {
  auto data = base::ReadFileLimited(path, commit::kMaxLastCommitBytes);
  if (!data) return "";
  base::json::DecodeOptions opts;
  // The text was already capped when it was read, so the decoder's own limit is set one byte above
  // its length and cannot reject it for size.
  opts.max_bytes = data->size() + 1;
  auto v = base::json::Decode(*data, opts);
  if (!v || !v->is_object()) return "";
  int64_t revision = 0;
  std::string date;
  if (auto it = v->find("revision"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return "";
    revision = it->get<int64_t>();
  }
  if (auto it = v->find("date"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return "";
    date = it->get<std::string>();
  }
  // The date describes one particular commit. If the file says revision 41 while the local copy
  // stands at 42, the date belongs to an older state and is withheld.
  if (revision != local_revision) return "";
  auto t = base::ParseRFC3339(date);
  // A date that parses to the default WallTime is treated as no date at all.
  if (!t || t->time == base::WallTime{}) return "";
  return base::FormatRFC3339Nano(t->time);
}

// Reads a text member that may be absent or null; false for another type.
bool TextMember(const base::json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The part of a cache entry that the pending statistics need. The defaults describe an entry that
// counts toward nothing: an empty op matches no counter and an empty abs is skipped when sizes are
// summed.
struct CacheEntry {
  std::string abs;
  bool is_dir = false;
  std::string op;
};

// The entries of a commit cache, or nullopt when the text is not one.
std::optional<std::vector<CacheEntry>> CacheEntries(const base::json::Value& doc) {
  const base::json::Value* list = &doc;
  if (!doc.is_array()) {
    if (!doc.is_object()) return std::nullopt;
    std::string schema;
    if (!TextMember(doc, "schema", schema) || schema != "tavrel.commit-cache/v2") return std::nullopt;
    auto it = doc.find("entries");
    // A v2 object without entries is a valid empty cache, which differs from nullopt, the answer
    // for a text that is no cache.
    if (it == doc.end() || it->is_null()) return std::vector<CacheEntry>{};
    if (!it->is_array()) return std::nullopt;
    list = &*it;
  }
  std::vector<CacheEntry> out;
  for (const auto& e : *list) {
    // A null element becomes a default entry instead of rejecting the list; it then adds nothing
    // to the statistics.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    CacheEntry ce;
    if (!TextMember(e, "abs", ce.abs) || !TextMember(e, "op", ce.op)) return std::nullopt;
    if (auto it = e.find("is_dir"); it != e.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::nullopt;
      ce.is_dir = it->get<bool>();
    }
    out.push_back(std::move(ce));
  }
  return out;
}

}  // namespace

// ---- package functions ----

int64_t readRevFile(const fs::path& path) {
  auto data = base::ReadFileLimited(path, commit::kMaxHeadRevisionBytes);
  if (!data) return 0;
  std::string_view s = *data;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // std::from_chars does not accept a leading plus, so it is removed by hand. The minus check that
  // follows is needed because "+-5" would otherwise be reduced to "-5" and parsed as a number.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The pointer test demands that the whole text was consumed; from_chars alone would accept the
  // 42 in "42x" and report success.
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return 0;
  return v;
}

// Counts the cached changes by kind, then sums the present sizes of the files they name. A cache
// that cannot be read or decoded gives the same zero statistics as an empty one.
cv1::PendingStats readPendingStats(const fs::path& path) {
  cv1::PendingStats stats;
  auto data = snapshotfile::ReadFile(path, commit::kMaxCommitCacheBytes);
  if (!data) return stats;
  base::json::DecodeOptions opts;
  opts.max_bytes = data->size() + 1;
  auto doc = base::json::Decode(*data, opts);
  if (!doc) return stats;
  auto entries = CacheEntries(*doc);
  if (!entries) return stats;
  // An op outside these five raises no counter, though its file can still add to TotalBytes in the
  // second loop.
  for (const auto& e : *entries) {
    if (e.op == "added") {
      ++stats.Added;
    } else if (e.op == "modified") {
      ++stats.Modified;
    } else if (e.op == "deleted") {
      ++stats.Deleted;
    } else if (e.op == "renamed") {
      ++stats.Renamed;
    } else if (e.op == "rename_uncertain") {
      ++stats.RenameUncertain;
    }
  }
  for (const auto& e : *entries) {
    // Deleted entries and directories have no content to count, and a relative path would be
    // resolved against the process's working directory, so only absolute paths reach stat.
    if (e.op == "deleted" || e.is_dir || e.abs.empty() || e.abs.front() != '/') continue;
    struct stat st {};
    // Sizes come from the disk at the time of the call, not from the cache. A file that has
    // vanished, or is no longer a regular file, is left out of the sum without failing the rest.
    if (::stat(e.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    stats.TotalBytes += static_cast<int64_t>(st.st_size);
  }
  return stats;
}

// Returns at most n of the newest non-empty lines in file order, after errmap has resolved them. A
// log that cannot be opened gives an empty list.
std::vector<std::string> readLastErrors(const fs::path& path, size_t n) {
  constexpr size_t kMaxLine = 64 << 10;
  // The log is never trimmed, so it is read a line at a time rather than
  // whole; opened as every state file is, so a pipe in its place cannot
  // hold the status.
  auto fd = base::OpenRegularFile(path, base::FileLinks::kRefuse);
  if (!fd) return {};
  // The deleter closes the stream on every return. unique_ptr does not call it for a null pointer,
  // so a failed fdopen needs no special care.
  const std::unique_ptr<FILE, int (*)(FILE*)> in(::fdopen(fd->get(), "rb"), &std::fclose);
  if (!in) return {};
  // After a successful fdopen the stream owns the descriptor, so fd must give it up here or it
  // would be closed twice. Before this point an early return still leaves fd to close it.
  fd->Release();
  std::vector<std::string> lines;
  char* buf = nullptr;
  size_t cap = 0;
  // getline may reallocate the buffer as lines grow, so the pointer is captured by reference and
  // the final one is freed.
  const base::ScopeExit free_buf([&] { std::free(buf); });
  for (ssize_t got; (got = ::getline(&buf, &cap, in.get())) >= 0;) {
    std::string_view line(buf, static_cast<size_t>(got));
    if (line.ends_with('\n')) line.remove_suffix(1);
    // The limit is 65536 bytes without the newline. The first longer line ends the reading, and
    // the lines gathered before it are still returned.
    if (line.size() > kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  // Resolution works on the full list and comes before the cut to n; cutting first would hide
  // earlier lines from it and make n count unresolved lines.
  lines = errmap::ResolveRecoveryLines(lines);
  // With 10 lines and n = 3 the first 7 are erased. The size test keeps the iterator arithmetic
  // inside the vector.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

// ---- record ----

std::string RepoState::ProjectedState() const {
  std::shared_lock lock(mu_);
  return projected_state_;
}

// Derives the state shown to clients without changing the stored one: "active" with issues becomes
// "interaction_required", and "active" shows again once the issues are gone.
std::string RepoState::effectiveState(const std::string& state, bool has_issues) {
  if (has_issues && Interactive(state)) return "interaction_required";
  return state;
}

namespace {

// An active working copy with a pending local mutation, or whose scanner
// cannot do its work, is degraded.
bool Degraded(const std::string& state, const std::string& local_path, const ScannerFaultFunc& scanner_fault) {
  // Returning early for other states also avoids the mutation check and the scanner callback when
  // their answer could not matter.
  if (state != "active") return false;
  return commit::HasPendingLocalMutation(local_path) || (scanner_fault && scanner_fault().has_value());
}

}  // namespace

// The caller must hold mu_, since three fields are read here without locking. The scanner fault
// callback then runs under that lock and must not call back into this record.
bool RepoState::degradedLocked(const std::string& state) const {
  return attached_ && !local_path_.empty() && Degraded(state, local_path_, scanner_fault_fn_);
}

// Takes no lock itself, so it can be used with mu_ held, as SetState does, or released, as
// SetCycle does. A record without a server drops its events.
void RepoState::emit(std::string type, std::optional<base::json::Value> payload) {
  if (server_ == nullptr) return;
  server_->NewRepoEvent(id_, std::move(type), std::move(payload));
}

// Generates setters that take the value by copy or move and store it under the exclusive lock.
// None of them emits an event, so a field whose change must be announced needs a written-out
// setter such as SetCycle.
#define TAVREL_SETTER(Method, Type, field) \
  void RepoState::Method(Type v) {         \
    std::unique_lock lock(mu_);            \
    field = std::move(v);                  \
  }
TAVREL_SETTER(SetEditingPolicy, std::string, editing_policy_)
TAVREL_SETTER(SetPurpose, std::string, purpose_)
TAVREL_SETTER(SetParentRepoID, std::string, parent_repo_id_)
TAVREL_SETTER(SetSparse, bool, sparse_)
TAVREL_SETTER(SetConnectivity, std::string, connectivity_)
TAVREL_SETTER(SetHeadRev, int64_t, head_rev_)
TAVREL_SETTER(SetConflicts, int64_t, conflicts_)
TAVREL_SETTER(SetLastSyncAt, base::WallTime, last_sync_at_)
TAVREL_SETTER(SetUnportableNames, std::vector<cv1::UnportableName>, unportable_)
TAVREL_SETTER(SetCurrentOp, std::optional<std::string>, current_op_)
TAVREL_SETTER(SetRenameUnportableFunc, RenameUnportableFunc, rename_unportable_fn_)
TAVREL_SETTER(SetAnchorBlocksSource, AnchorBlocksSource, anchor_blocks_fn_)
TAVREL_SETTER(SetAnchorDamageSource, AnchorDamageSource, anchor_damage_fn_)
TAVREL_SETTER(SetAnchorRuntimeSource, AnchorRuntimeSource, anchor_runtime_fn_)
TAVREL_SETTER(SetReservationListFunc, ReservationListFunc, reservation_list_fn_)
TAVREL_SETTER(SetRecoveryStatsFunc, RecoveryStatsFunc, recovery_stats_fn_)
TAVREL_SETTER(SetWorkingCopySizeFunc, WorkingCopySizeFunc, working_copy_size_fn_)
TAVREL_SETTER(SetChangeStormFunc, ChangeStormFunc, change_storm_fn_)
TAVREL_SETTER(SetScannerFaultFunc, ScannerFaultFunc, scanner_fault_fn_)
#undef TAVREL_SETTER

void RepoState::SetProjection(std::string url, std::string access) {
  std::unique_lock lock(mu_);
  url_ = std::move(url);
  access_ = std::move(access);
}

// Ignored once the record is attached, because the path then names the live working copy that
// Snapshot reads from.
void RepoState::SetPendingLocalPath(std::string path) {
  std::unique_lock lock(mu_);
  if (!attached_) local_path_ = std::move(path);
}

void RepoState::SetDeletionMetadata(bool server_deleted, bool cleanup_pending, std::string retain_until,
                                    std::string recovery_operation_id, bool recovery_available, bool recovery_pending,
                                    std::string cleanup_error) {
  std::unique_lock lock(mu_);
  server_deleted_ = server_deleted;
  local_cleanup_pending_ = cleanup_pending;
  retain_until_ = std::move(retain_until);
  recovery_operation_id_ = std::move(recovery_operation_id);
  recovery_available_ = recovery_available;
  recovery_pending_ = recovery_pending;
  cleanup_error_ = std::move(cleanup_error);
}

void RepoState::SetLocalCopyPreservation(bool preserved, std::string status) {
  std::unique_lock lock(mu_);
  local_copy_preserved_ = preserved;
  local_copy_status_ = std::move(status);
}

void RepoState::SetLifecycleRepairMetadata(std::string operation_id, std::string error, bool can_retry,
                                           bool can_abandon) {
  std::unique_lock lock(mu_);
  lifecycle_operation_id_ = std::move(operation_id);
  lifecycle_error_ = std::move(error);
  can_retry_lifecycle_ = can_retry;
  can_abandon_lifecycle_ = can_abandon;
  // Advancing the generation invalidates a repair in progress: finishLifecycleRepair with the
  // older number returns false and leaves the metadata written here in place.
  ++lifecycle_repair_generation_;
}

// Applies a projection and recomputes state_ from it directly, without emitting an event. An
// attached record whose projected state is "active" keeps the state it had, since that one is
// driven by SetState.
void RepoState::SetProjectedMetadata(std::string display_name, std::string url, std::string access,
                                     std::string projected_state, std::string owner_realm_id,
                                     std::string attachment_policy, bool attached) {
  std::unique_lock lock(mu_);
  display_name_ = std::move(display_name);
  url_ = std::move(url);
  access_ = std::move(access);
  attached_ = attached;
  owner_realm_id_ = std::move(owner_realm_id);
  // An empty policy is stored as "optional", so the test for "required" below sees a definite
  // value.
  attachment_policy_ = attachment_policy.empty() ? "optional" : std::move(attachment_policy);
  projected_state_ = std::move(projected_state);
  // Clears what belongs to a local copy. The port pointer stays, but locks_withdrawn_ makes
  // lockPort return null until SetWorkingCopyPort installs a port again.
  if (!attached_) {
    passport_issues_.clear();
    local_path_.clear();
    current_op_.reset();
    locks_withdrawn_ = true;
  }
  // A projected state other than "active" wins over attachment. Otherwise an unattached record
  // shows "policy_pending" when the policy is "required" and "unattached" when it is "optional".
  if (projected_state_ != "active") {
    state_ = projected_state_;
  } else if (!attached_) {
    state_ = attachment_policy_ == "required" ? "policy_pending" : "unattached";
  }
}

// Starts the attached life of the record in "initializing", with no event. Port operations still
// fail until SetWorkingCopyPort has been called with a port.
void RepoState::initAttached(std::string url, std::string local_path, std::string access, std::string display_name) {
  std::unique_lock lock(mu_);
  url_ = std::move(url);
  local_path_ = std::move(local_path);
  access_ = std::move(access);
  display_name_ = std::move(display_name);
  attached_ = true;
  state_ = "initializing";
  connectivity_ = "online";
}

void RepoState::initProjected() {
  std::unique_lock lock(mu_);
  connectivity_ = "online";
}

// Unlike SetProjectedMetadata this keeps the projection fields and uses the policy already stored.
// Publish is then refused through attached_, and Lock and Unlock through locks_withdrawn_.
void RepoState::markDetached() {
  std::unique_lock lock(mu_);
  attached_ = false;
  local_path_.clear();
  current_op_.reset();
  locks_withdrawn_ = true;
  state_ = attachment_policy_ == "required" ? "policy_pending" : "unattached";
}

// ---- events ----

void RepoState::SetState(std::string state) {
  std::unique_lock lock(mu_);
  // Setting the current state again is silent, so callers may repeat it without flooding clients
  // with events.
  if (state == state_) return;
  // The payload copies the old state before the next statement overwrites it.
  cv1::RepoStateChangedPayload p{.OldState = state_, .NewState = state};
  state_ = std::move(state);
  // Emitted under the lock so the state events of a record keep their order.
  emit(std::string(kStateChanged), cv1::ToJSON(p));
}

void RepoState::SetCycle(cv1::CycleStatus cycle) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    // The comparison has to precede the assignment, and its result is carried out of the block so
    // that the event is sent with mu_ released.
    changed = !(cycle == cycle_);
    cycle_ = cycle;
  }
  if (changed) emit("repo.cycle_changed", cv1::ToJSON(cycle));
}

void RepoState::SetPublishProgress(std::optional<cv1::PublishProgress> progress) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    changed = progress != publish_progress_;
    publish_progress_ = progress;
  }
  if (!changed) return;
  // An empty progress is sent as JSON null, which tells clients that the earlier progress no
  // longer applies.
  emit("sync.progress", progress ? cv1::ToJSON(*progress) : base::json::Value(nullptr));
}

// Shares the "sync.progress" event with SetPublishProgress but does not compare with the former
// value, so repeated equal values are each announced.
void RepoState::SetReconcileProgress(std::optional<cv1::ReconcileProgress> progress) {
  {
    std::unique_lock lock(mu_);
    reconcile_progress_ = progress;
  }
  emit("sync.progress", progress ? cv1::ToJSON(*progress) : base::json::Value(nullptr));
}

void RepoState::EmitEvent(std::string type, std::optional<base::json::Value> payload) {
  emit(std::move(type), std::move(payload));
}

// The event carries no payload because the state name itself does not change here; the new
// recovery status is available from Snapshot.
void RepoState::SetWorkingCopyRecovery(std::optional<cv1::WorkingCopyRecoveryStatus> status) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    changed = status != working_copy_recovery_;
    working_copy_recovery_ = std::move(status);
  }
  if (changed) emit(std::string(kStateChanged), std::nullopt);
}

// state_ stays untouched; the old and new names in the event are derived from it. Going from no
// issues to one while "active" reports "active" to "interaction_required". Replacing one issue by
// another still emits, with the same name on both sides.
void RepoState::SetPassportIssues(std::vector<cv1::PassportIssue> issues) {
  std::unique_lock lock(mu_);
  if (issues == passport_issues_) return;
  std::string old_state = effectiveState(state_, !passport_issues_.empty());
  passport_issues_ = std::move(issues);
  std::string new_state = effectiveState(state_, !passport_issues_.empty());
  // Emitted under the lock, like SetState, to keep the order of changes.
  emit(std::string(kStateChanged),
       cv1::ToJSON(cv1::RepoStateChangedPayload{.OldState = std::move(old_state), .NewState = std::move(new_state)}));
}

// ---- hooks ----

// ---- the port's defaults: nothing offered ----

base::Result<std::string> WorkingCopyPort::Lock(const base::Context&, const std::vector<std::string>&) {
  return base::Fail(ErrNotOffered());
}
base::Result<std::string> WorkingCopyPort::Unlock(const base::Context&, const std::vector<std::string>&) {
  return base::Fail(ErrNotOffered());
}
base::Status WorkingCopyPort::ReleaseReservation(const base::Context&, const std::string&, const std::string&, bool) {
  return base::Fail(ErrNotOffered());
}
base::Result<int64_t> WorkingCopyPort::Publish(const base::Context&, const std::string&) {
  return base::Fail(ErrNotOffered());
}
base::Status WorkingCopyPort::SetDepth(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::Adopt(const base::Context&, const std::string&, int64_t) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::AdoptWritten(const base::Context&, const std::string&, int64_t) {
  return base::Fail(ErrDepthUnavailable());
}
// Applies Adopt to the paths in order and returns one status per path, at the same index. An
// ordinary failure is stored and the loop goes on. ErrDepthUnavailable concerns the port as a
// whole, so it ends the loop and becomes the result of the call. An empty list succeeds with an
// empty vector.
base::Result<std::vector<base::Status>> WorkingCopyPort::AdoptPaths(const base::Context& ctx,
                                                                    const std::vector<std::string>& paths,
                                                                    int64_t revision) {
  std::vector<base::Status> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    base::Status st = Adopt(ctx, path, revision);
    if (!st && base::Is(st.error(), ErrDepthUnavailable())) return base::Fail(st.error());
    out.push_back(std::move(st));
  }
  return out;
}
base::Status WorkingCopyPort::WithLocalStatus(const base::Context&, const std::vector<std::string>&,
                                              const LocalStatusConfirm&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::WithLocalSubtreeStatus(const base::Context&, const std::string&,
                                                     const LocalStatusConfirm&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::WithLocalMetadataGuard(const base::Context&, const Operation&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::WithFileRelease(const base::Context&, const std::string&, bool, const Operation&,
                                              const Operation&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::WithFileDelete(const base::Context&, const std::string&,
                                             const watcher::FileDeleteSnapshot*, const FileDeleteOperation&,
                                             const Operation&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Status WorkingCopyPort::WithTreeMutation(const base::Context&, const std::string&, const std::string&,
                                               const watcher::TreeMoveSnapshot*, const TreeMoveOperation&,
                                               const Operation&) {
  return base::Fail(ErrDepthUnavailable());
}
base::Result<cv1::IntentPlan> WorkingCopyPort::PlanIntents(const base::Context&) { return base::Fail(ErrNotOffered()); }
base::Result<cv1::IntentApplyResult> WorkingCopyPort::ApplyIntents(const base::Context&, const std::string&,
                                                                   const std::string&) {
  return base::Fail(ErrNotOffered());
}
base::Result<cv1::CommitRecoveryPlan> WorkingCopyPort::PlanCommitRecovery(const base::Context&) {
  return base::Fail(ErrNotOffered());
}
base::Result<cv1::CommitRecoveryApplyResult> WorkingCopyPort::ApplyCommitRecovery(const base::Context&,
                                                                                  const std::string&,
                                                                                  const std::string&) {
  return base::Fail(ErrNotOffered());
}
// Having no notices is a normal answer, so this default and the acknowledgement below succeed
// where the other operations report an error.
base::Result<std::vector<cv1::Notice>> WorkingCopyPort::Notices() { return std::vector<cv1::Notice>{}; }
base::Status WorkingCopyPort::AckNotice(const std::string&) { return base::Ok(); }

// ---- hooks ----

void RepoState::SetWorkingCopyPort(std::shared_ptr<WorkingCopyPort> port) {
  std::unique_lock lock(mu_);
  port_ = std::move(port);
  if (port_) {
    working_copy_missing_ = false;
    locks_withdrawn_ = false;
  }
}

void RepoState::MarkWorkingCopyMissing() {
  {
    std::unique_lock lock(mu_);
    port_.reset();
    working_copy_missing_ = true;
    current_op_ = "working_copy_missing";
  }
  SetState("interaction_required");
}

base::Status RepoState::RenameUnportable(const base::Context& ctx, const std::string& path,
                                         const std::string& new_name) {
  RenameUnportableFunc fn;
  {
    std::shared_lock lock(mu_);
    if (!attached_) return base::Fail(Unavailable("rename not available for detached repo %s", id_));
    // The callback is copied under the lock and run after it, so it may use this record's setters
    // and a slow rename does not block readers.
    fn = rename_unportable_fn_;
  }
  if (!fn) return base::Fail(Unavailable("rename not available for repo %s", id_));
  return fn(ctx, path, new_name);
}

namespace {
// True when a port answered that it does not offer the operation.
template <class R>
bool NotOffered(const R& r) {
  return !r && base::Is(r.error(), ErrNotOffered());
}
}  // namespace

// Returns the port and the access right from the same moment, so a decision is not made from one
// old and one new value. A withdrawn port comes back as null even though port_ is still set.
std::shared_ptr<WorkingCopyPort> RepoState::lockPort(std::string& access) const {
  std::shared_lock lock(mu_);
  access = access_;
  return locks_withdrawn_ ? nullptr : port_;
}

base::Result<std::string> RepoState::Lock(const base::Context& ctx, const std::vector<std::string>& paths) {
  std::string access;
  auto port = lockPort(access);
  // Access is tested before the port, so a read-only repo without a port reports that it is
  // read-only. Anything other than "rw", including an empty text, counts as read-only.
  if (access != "rw") return base::Fail(Unavailable(kReadOnly, id_));
  if (!port) return base::Fail(Unavailable("lock not available for repo %s", id_));
  auto r = port->Lock(ctx, paths);
  // A port that lacks the operation gives the same message as no port at all, so callers have one
  // case to handle.
  if (NotOffered(r)) return base::Fail(Unavailable("lock not available for repo %s", id_));
  return r;
}

base::Result<std::string> RepoState::Unlock(const base::Context& ctx, const std::vector<std::string>& paths) {
  std::string access;
  auto port = lockPort(access);
  if (access != "rw") return base::Fail(Unavailable(kReadOnly, id_));
  if (!port) return base::Fail(Unavailable("unlock not available for repo %s", id_));
  auto r = port->Unlock(ctx, paths);
  if (NotOffered(r)) return base::Fail(Unavailable("unlock not available for repo %s", id_));
  return r;
}

base::Result<ReservationSnapshot> RepoState::ListReservations(const base::Context& ctx) {
  ReservationListFunc fn;
  {
    std::shared_lock lock(mu_);
    // Unknown is returned as a successful result, so callers can tell "cannot be determined" from
    // an empty list. An attached record with a missing working copy answers so even when a list
    // callback is set.
    if (attached_ && working_copy_missing_) return ReservationSnapshot{.Unknown = true};
    fn = reservation_list_fn_;
  }
  if (!fn) return ReservationSnapshot{.Unknown = true};
  return fn(ctx);
}

// Reads attachment, withdrawal and access under one lock, then refuses in a fixed order: detached,
// read-only, no port. The token and the risk confirmation are passed on unread; judging them is
// left to the port.
base::Status RepoState::ReleaseReservation(const base::Context& ctx, const std::string& path,
                                           const std::string& expected_token, bool confirm_risk) {
  std::shared_ptr<WorkingCopyPort> port;
  std::string access;
  {
    std::shared_lock lock(mu_);
    if (!attached_) {
      return base::Fail(Unavailable("reservation release not available for detached repo %s", id_));
    }
    port = locks_withdrawn_ ? nullptr : port_;
    access = access_;
  }
  if (access != "rw") return base::Fail(Unavailable(kReadOnly, id_));
  if (!port) return base::Fail(Unavailable("reservation release not available for repo %s", id_));
  auto st = port->ReleaseReservation(ctx, path, expected_token, confirm_risk);
  if (NotOffered(st)) return base::Fail(Unavailable("reservation release not available for repo %s", id_));
  return st;
}

base::Result<int64_t> RepoState::Publish(const base::Context& ctx, const std::string& comment) {
  std::shared_ptr<WorkingCopyPort> port;
  std::string access;
  {
    std::shared_lock lock(mu_);
    if (!attached_) return base::Fail(Unavailable("publish not available for detached repo %s", id_));
    // Takes port_ directly and does not consult locks_withdrawn_, since the attachment test above
    // already covers a detached record.
    port = port_;
    access = access_;
  }
  if (access != "rw") return base::Fail(Unavailable(kReadOnly, id_));
  if (!port) return base::Fail(Unavailable("publish not available for repo %s", id_));
  auto r = port->Publish(ctx, comment);
  if (NotOffered(r)) return base::Fail(Unavailable("publish not available for repo %s", id_));
  return r;
}

// The returned shared_ptr keeps the port alive for the whole call even if another thread replaces
// it meanwhile. The lock is already released, so the port may update this record while it works.
std::shared_ptr<WorkingCopyPort> RepoState::port() const {
  std::shared_lock lock(mu_);
  return port_;
}

base::Status RepoState::SetDepth(const base::Context& ctx, const std::string& path, const std::string& depth) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->SetDepth(ctx, path, depth);
}

base::Status RepoState::Adopt(const base::Context& ctx, const std::string& path, int64_t revision) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->Adopt(ctx, path, revision);
}

base::Status RepoState::AdoptWritten(const base::Context& ctx, const std::string& path, int64_t revision) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->AdoptWritten(ctx, path, revision);
}

base::Result<std::vector<base::Status>> RepoState::AdoptPaths(const base::Context& ctx,
                                                              const std::vector<std::string>& paths, int64_t revision) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->AdoptPaths(ctx, paths, revision);
}

base::Status RepoState::WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                                        const LocalStatusConfirm& confirm) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->WithLocalStatus(ctx, paths, confirm);
}

base::Status RepoState::WithLocalSubtreeStatus(const base::Context& ctx, const std::string& path,
                                               const LocalStatusConfirm& confirm) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->WithLocalSubtreeStatus(ctx, path, confirm);
}

base::Status RepoState::WithLocalMetadataGuard(const base::Context& ctx, const Operation& operation) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->WithLocalMetadataGuard(ctx, operation);
}

base::Status RepoState::WithFileRelease(const base::Context& ctx, const std::string& path, bool recovery,
                                        const Operation& operation, const std::vector<Operation>& completions) {
  auto p = port();
  // The port takes a single completion, so the list may hold none or one. None is passed on as an
  // empty Operation, and a longer list is refused with the same error as a missing port.
  if (!p || completions.size() > 1) return base::Fail(ErrDepthUnavailable());
  return p->WithFileRelease(ctx, path, recovery, operation, completions.empty() ? Operation{} : completions.front());
}

base::Status RepoState::WithFileDelete(const base::Context& ctx, const std::string& source,
                                       const watcher::FileDeleteSnapshot* recovery,
                                       const FileDeleteOperation& operation, const Operation& completion) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->WithFileDelete(ctx, source, recovery, operation, completion);
}

base::Status RepoState::WithTreeMutation(const base::Context& ctx, const std::string& source,
                                         const std::string& destination, const watcher::TreeMoveSnapshot* recovery,
                                         const TreeMoveOperation& operation, const Operation& completion) {
  auto p = port();
  if (!p) return base::Fail(ErrDepthUnavailable());
  return p->WithTreeMutation(ctx, source, destination, recovery, operation, completion);
}

base::Result<std::vector<cv1::Notice>> RepoState::Notices() {
  auto p = port();
  // Without a port there is nothing to list, which counts as success; AckNotice below follows the
  // same rule.
  if (!p) return std::vector<cv1::Notice>{};
  return p->Notices();
}

base::Status RepoState::AckNotice(const std::string& notice_id) {
  auto p = port();
  if (!p) return base::Ok();
  return p->AckNotice(notice_id);
}

// A template because the two hook structs are separate types that share these three fields.
// Returning the port from the same locked section keeps it consistent with the presence values.
template <typename Hooks>
std::shared_ptr<WorkingCopyPort> RepoState::presenceInto(Hooks& h) const {
  std::shared_lock lock(mu_);
  h.attached = attached_;
  h.access = access_;
  h.server_deleted = server_deleted_;
  return port_;
}

IntentHooks RepoState::intentHooks() const {
  IntentHooks h;
  const std::shared_ptr<WorkingCopyPort> p = presenceInto(h);
  // The hooks stay unset when there is no port or it does not offer intents, so whoever receives
  // them has to test before calling.
  if (p && p->OffersIntents()) {
    // The lambdas capture the shared_ptr by value and so keep using this port, alive, even after
    // the record drops or replaces it.
    h.plan = [p](const base::Context& ctx) { return p->PlanIntents(ctx); };
    h.apply = [p](const base::Context& ctx, const std::string& plan_id, const std::string& choice) {
      return p->ApplyIntents(ctx, plan_id, choice);
    };
  }
  return h;
}

CommitRecoveryHooks RepoState::commitRecoveryHooks() const {
  CommitRecoveryHooks h;
  const std::shared_ptr<WorkingCopyPort> p = presenceInto(h);
  if (p && p->OffersCommitRecovery()) {
    h.plan = [p](const base::Context& ctx) { return p->PlanCommitRecovery(ctx); };
    h.apply = [p](const base::Context& ctx, const std::string& plan_id, const std::string& choice) {
      return p->ApplyCommitRecovery(ctx, plan_id, choice);
    };
  }
  return h;
}

// ---- lifecycle repair presentation ----

std::pair<uint64_t, bool> RepoState::beginLifecycleRepair(const cv1::RepoSummary& before) {
  std::unique_lock lock(mu_);
  if (lifecycle_operation_id_ != before.LifecycleOperationID || lifecycle_error_ != before.LifecycleError ||
      can_retry_lifecycle_ != before.CanRetryLifecycle || can_abandon_lifecycle_ != before.CanAbandonLifecycle) {
    return {0, false};
  }
  // The new number identifies this claim. If it was 4, the caller receives 5 and must hand 5 to
  // finishLifecycleRepair.
  ++lifecycle_repair_generation_;
  lifecycle_error_.clear();
  can_retry_lifecycle_ = false;
  can_abandon_lifecycle_ = false;
  return {lifecycle_repair_generation_, true};
}

// Ends the claim made by beginLifecycleRepair. Passing the previous summary puts the old
// presentation back, and passing nullopt clears all four fields.
bool RepoState::finishLifecycleRepair(uint64_t generation, const std::optional<cv1::RepoSummary>& previous) {
  std::unique_lock lock(mu_);
  // If SetLifecycleRepairMetadata ran meanwhile, the number moved from 5 to 6, and finishing with
  // 5 must not overwrite the newer metadata.
  if (generation != lifecycle_repair_generation_) return false;
  // Advancing once more uses the claim up, so finishing twice with the same number returns false
  // the second time.
  ++lifecycle_repair_generation_;
  if (previous) {
    lifecycle_operation_id_ = previous->LifecycleOperationID;
    lifecycle_error_ = previous->LifecycleError;
    can_retry_lifecycle_ = previous->CanRetryLifecycle;
    can_abandon_lifecycle_ = previous->CanAbandonLifecycle;
  } else {
    lifecycle_operation_id_.clear();
    lifecycle_error_.clear();
    can_retry_lifecycle_ = false;
    can_abandon_lifecycle_ = false;
  }
  return true;
}

// ---- records ----

cv1::RepoStatus RepoState::Snapshot() {
  cv1::RepoStatus st;
  std::string state;
  std::string local_path;
  RecoveryStatsFunc recovery_stats;
  std::shared_ptr<WorkingCopyPort> port;
  WorkingCopySizeFunc working_copy_size;
  ChangeStormFunc change_storm;
  ScannerFaultFunc scanner_fault;
  AnchorBlocksSource anchor_blocks;
  AnchorDamageSource anchor_damage;
  AnchorRuntimeSource anchor_runtime;
  base::WallTime last_sync_at{};
  {
    std::shared_lock lock(mu_);
    state = state_;
    st.PassportIssues = passport_issues_;
    st.Connectivity = connectivity_;
    st.Access = access_;
    st.DisplayName = display_name_;
    st.Attached = attached_;
    st.OwnerRealmID = owner_realm_id_;
    st.AttachmentPolicy = attachment_policy_;
    st.EditingPolicy = editing_policy_;
    st.Purpose = purpose_;
    st.Sparse = sparse_;
    st.ParentRepoID = parent_repo_id_;
    st.HeadRevision = head_rev_;
    st.Conflicts = conflicts_;
    st.UnportableNames = unportable_;
    last_sync_at = last_sync_at_;
    st.Cycle = cycle_;
    st.WorkingCopyRecovery = working_copy_recovery_;
    st.ReconcileProgress = reconcile_progress_;
    st.PublishProgress = publish_progress_;
    st.CurrentOperation = current_op_;
    local_path = local_path_;
    recovery_stats = recovery_stats_fn_;
    port = port_;
    working_copy_size = working_copy_size_fn_;
    change_storm = change_storm_fn_;
    scanner_fault = scanner_fault_fn_;
    anchor_blocks = anchor_blocks_fn_;
    anchor_damage = anchor_damage_fn_;
    anchor_runtime = anchor_runtime_fn_;
  }
  const bool attached = st.Attached;
  // Passport issues are applied before the degraded test. An active repo with issues is already
  // "interaction_required" here, so Degraded returns false and the issues take precedence.
  state = effectiveState(state, !st.PassportIssues.empty());

  // Anchor data is asked for only while attached, whereas recovery statistics and the working copy
  // size below are requested whenever their callbacks are set.
  if (attached) {
    if (anchor_blocks) st.AnchorDownloadBlocks = anchor_blocks();
    if (anchor_damage) st.AnchorDamage = anchor_damage();
    if (anchor_runtime) st.AnchorRuntime = anchor_runtime();
  }
  if (recovery_stats) st.Recovery = recovery_stats();
  if (port) st.CommitRecoveryRequired = port->CommitRecoveryRequired();
  if (attached && change_storm) st.ChangeStorm = change_storm();
  if (working_copy_size) {
    auto [bytes, known] = working_copy_size();
    st.WorkingCopyBytes = bytes;
    st.WorkingCopySizeKnown = known;
  }

  // An unattached record may still hold a path from SetPendingLocalPath, so both conditions are
  // needed before state files are read.
  const bool has_wc = attached && !local_path.empty();
  int64_t local_revision = 0;
  if (has_wc) {
    const fs::path dot = TavrelDir(local_path);
    // Must be read before LastCommitAt below, which compares the commit file against this
    // revision.
    local_revision = readRevFile(dot / "state" / "head.rev");
    st.Pending = readPendingStats(dot / "commit_cache" / "cache.json");
    if (Degraded(state, local_path, scanner_fault)) state = "degraded";
    st.LastCommitAt = LastCommitAt(dot / "state" / "last_commit.json", local_revision);
  }

  st.RepoID = id_;
  st.ServerID = server_id_;
  st.State = state;
  st.LocalRevision = local_revision;
  // With no head revision recorded, the local one stands in: a head of 0 and a local revision of
  // 17 are reported as 17 and 17.
  if (st.HeadRevision == 0) st.HeadRevision = local_revision;
  if (server_ != nullptr) {
    auto p = server_->SyncPause().RepoStatus(id_);
    st.SyncPause = cv1::RepoPauseStatus{.Paused = p.paused, .Draining = p.draining};
  }
  // A default WallTime means no sync time has been recorded, and LastSyncAt is then left unset.
  if (last_sync_at != base::WallTime{}) st.LastSyncAt = base::FormatRFC3339(last_sync_at);
  return st;
}

// Builds the list record entirely under one shared lock, so its fields agree with each other. Its
// lifecycle fields are the ones beginLifecycleRepair later compares, so a field added to that
// comparison has to be filled here as well.
cv1::RepoSummary RepoState::Summary() {
  std::shared_lock lock(mu_);
  cv1::RepoSummary s;
  // Reports the stored state, replaced by "degraded" where that applies, and does not take
  // passport issues into account as Snapshot does. The Locked variant is used because mu_ is
  // already held.
  s.State = degradedLocked(state_) ? "degraded" : state_;
  s.ID = id_;
  s.ServerID = server_id_;
  s.DisplayName = display_name_;
  s.Attached = attached_;
  s.Access = access_;
  s.URL = url_;
  s.LocalPath = local_path_;
  s.OwnerRealmID = owner_realm_id_;
  s.AttachmentPolicy = attachment_policy_;
  s.ServerDeleted = server_deleted_;
  s.LocalCopyPreserved = local_copy_preserved_;
  s.LocalCopyStatus = local_copy_status_;
  s.LocalCleanupPending = local_cleanup_pending_;
  s.RetainUntil = retain_until_;
  s.RecoveryOperationID = recovery_operation_id_;
  s.RecoveryAvailable = recovery_available_;
  s.RecoveryPending = recovery_pending_;
  s.CleanupError = cleanup_error_;
  s.Purpose = purpose_;
  s.ParentRepoID = parent_repo_id_;
  s.Sparse = sparse_;
  s.LifecycleOperationID = lifecycle_operation_id_;
  s.LifecycleError = lifecycle_error_;
  s.CanRetryLifecycle = can_retry_lifecycle_;
  s.CanAbandonLifecycle = can_abandon_lifecycle_;
  return s;
}

}  // namespace tavrel::ipcserver
