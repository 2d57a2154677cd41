// service.cpp: what every lifecycle request shares: the two ways of
// taking the local-intent lock, the refusal while a local mutation awaits
// recovery, the taken roots and the folder preflight, the answer record and
// the status request.
#include "pkg/lifecycle/service.hpp"

#include "pkg/base/lexical_path.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::lifecycle {

using provisioner::LocalIntentRelease;

namespace cv1 = ::tavrel::contract::v1;

namespace {

// Names the ended states rather than the live ones, so a state added later, or an unexpected one,
// counts as live and keeps its folders taken until it is listed here.
bool active(const localrepo::Record& r) {
  return r.State != localrepo::kStateError && r.State != localrepo::kStateAbandoned &&
         r.State != localrepo::kStateDetached && r.State != localrepo::kStateDeleted;
}

}  // namespace

cv1::RepoLifecycleResult detail::lifecycleResult(const localrepo::Record& r) {
  cv1::RepoLifecycleResult out;
  out.FetchID = r.ShelfFetch.ID;
  out.FetchUploadID = r.ShelfFetch.UploadID;
  out.FetchState = r.ShelfFetch.State;
  out.FetchError = r.ShelfFetch.Error;
  const localrepo::ShelfPlacement& place = r.ShelfFetch.Placement;
  // The destination is joined only for a fetch that has a placement, which a non-empty
  // ParentRepoID marks; a plain download leaves FetchDestination at its default.
  if (!place.ParentRepoID.empty()) out.FetchDestination = base::JoinPath(place.ParentRoot, place.RelativePath);
  out.OperationID = r.OperationID;
  out.ServerID = r.ServerID;
  out.RepoID = r.RepoID;
  out.LocalPath = r.LocalPath;
  out.PendingLocalPath = r.PendingLocalPath;
  // A queued relocation has no stored state of its own: the flag shows through only while the
  // record is attached. With the flag set and the state kStateError, the answer still reports the
  // error.
  out.State = r.RelocationQueued && r.State == localrepo::kStateAttached ? std::string("relocation_queued") : r.State;
  out.LastError = r.LastError;
  out.LastErrorKey = r.LastErrorKey;
  out.ServerDeleteCompleted = r.ServerDeleteCompleted;
  out.RetainUntil = r.RetainUntil;
  out.RecoveryPrepared = r.RecoveryPrepared;
  out.RecoveryKitPath = r.RecoveryKitPath;
  out.LocalCleanupCompleted = r.LocalCleanupCompleted;
  return out;
}

// The pointer is borrowed: the service's shared_ptr keeps ownership, so callers must not delete
// it.
base::Result<localrepo::Store*> RepositoryLifecycleService::lifecycleStore() const {
  if (!store) return base::Fail("repository lifecycle store is unavailable");
  return store.get();
}

// Makes a single attempt and never waits, unlike waitForAnchorTurn. Without a lock it succeeds
// with an empty release, so callers need no separate case.
base::Result<LocalIntentRelease> RepositoryLifecycleService::enterLocalIntent() const {
  if (!localIntentMu) return LocalIntentRelease{};
  // A folder's background work yields to the request; other work refuses it.
  std::optional<LocalIntentRelease> held = localIntentMu->TryEnterAheadOfObservers(base::Context::Background());
  if (!held) return base::Fail(commit::ErrLocalStatusBusy());
  return std::move(*held);
}

base::Result<LocalIntentRelease> RepositoryLifecycleService::waitForAnchorTurn(const base::Context& ctx) const {
  if (!localIntentMu) {
    // Nothing to wait for, but a caller that has already given up does not go
    // on either.
    if (base::Status st = ctx.Err(); !st) {
      // An expired deadline is reported as busy, the same refusal enterLocalIntent gives for a
      // taken lock, while a cancellation keeps its own error.
      if (base::Is(st.error(), base::ErrDeadlineExceeded())) return base::Fail(commit::ErrLocalStatusBusy());
      return base::Fail(st.error());
    }
    return LocalIntentRelease{};
  }
  return localIntentMu->WaitForTurn(ctx);
}

// Looks at every record of the repository that has a folder, whatever its state, so an ended
// record whose folder still has a pending mutation also counts.
bool RepositoryLifecycleService::fileReleasePending(const std::string& server_id, const std::string& repo_id) const {
  if (!store) return false;
  for (const localrepo::Record& r : store->List()) {
    if (r.ServerID != server_id || r.RepoID != repo_id || r.LocalPath.empty()) continue;
    if (commit::HasPendingLocalMutation(r.LocalPath)) return true;
  }
  return false;
}

// Every path returns a failure, so call this only once a pending mutation has been seen. It scans
// again to name the folder, and the first match in listing order wins.
base::Status RepositoryLifecycleService::localMutationPendingError(const std::string& server_id,
                                                                   const std::string& repo_id) const {
  if (store) {
    for (const localrepo::Record& r : store->List()) {
      if (r.ServerID != server_id || r.RepoID != repo_id || r.LocalPath.empty()) continue;
      if (commit::HasPendingLocalMutation(r.LocalPath))
        return base::Fail(commit::LocalMutationPendingError(r.LocalPath));
    }
  }
  // The journal went away between the two looks: refuse for the moment
  // without claiming a recovery that is not there.
  return base::Fail(commit::ErrLocalStatusBusy());
}

// Takes no lock itself and scans twice when something is pending. If the first scan finds a
// mutation and the second does not, the request is still refused, as busy.
base::Status RepositoryLifecycleService::refusePendingLocalMutation(const std::string& server_id,
                                                                    const std::string& repo_id) const {
  if (!fileReleasePending(server_id, repo_id)) return base::Ok();
  return localMutationPendingError(server_id, repo_id);
}

std::vector<std::string> LiveRepositoryRoots(const localrepo::Store& store, const std::string& excluded_operation_id) {
  std::vector<std::string> roots;
  for (const localrepo::Record& r : store.List()) {
    // The empty check matters: without it, the default "" would leave out any record whose
    // OperationID is empty and make its folder look free.
    if (!excluded_operation_id.empty() && r.OperationID == excluded_operation_id) continue;
    if (!active(r) || r.LocalPath.empty()) continue;
    roots.push_back(r.LocalPath);
    // A record moving from /work/a to /work/b contributes both folders, so neither end of the move
    // can be claimed meanwhile.
    if (!r.PendingLocalPath.empty()) roots.push_back(r.PendingLocalPath);
  }
  return roots;
}

// The exclusion applies to store records only; existingRoots are always included, even when no
// store is set.
std::vector<std::string> RepositoryLifecycleService::allRootsExcept(const std::string& excluded_operation_id) const {
  std::vector<std::string> roots = existingRoots;
  if (!store) return roots;
  std::vector<std::string> live = LiveRepositoryRoots(*store, excluded_operation_id);
  roots.insert(roots.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  return roots;
}

// Passing an operation's own id keeps the folders in its record from counting against the path
// being checked.
base::Result<provisioning::LocalPathCheck> RepositoryLifecycleService::preflight(
    const std::string& local_path, std::string_view mode, const std::string& excluded_operation_id) const {
  return provisioning::PreflightLocalPath(local_path, mode, allRootsExcept(excluded_operation_id));
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::Status(const std::string& operation_id) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  std::optional<localrepo::Record> r = s->Get(operation_id);
  if (!r) return base::Fail(localrepo::ErrNotExist());
  cv1::RepoLifecycleResult out = detail::lifecycleResult(*r);
  // The stored record carries no live progress, so it is added here from the hook; without the
  // hook the field keeps its default.
  if (importProgress) out.ImportProgress = importProgress(operation_id);
  return out;
}

}  // namespace tavrel::lifecycle
