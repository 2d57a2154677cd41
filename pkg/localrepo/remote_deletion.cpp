// remote_deletion.cpp: a repository the server deleted. The local copy is
// kept: its record becomes a preserved, detached copy whose folders stay
// closed to other repositories until their version-control metadata has been
// removed, and which the user may then dismiss from the views.
//
// None of these steps goes through update, which refuses withdrawn records:
// each holds the lock for its whole run and writes the file itself.
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {

base::Status Store::replaceLocked(const std::vector<Record>& changed) {
  std::vector<Record> previous;
  previous.reserve(changed.size());
  for (const Record& r : changed) {
    Record& slot = records_.at(r.OperationID);
    previous.push_back(std::move(slot));
    slot = r;
  }
  if (auto st = persist(); !st) {
    for (Record& r : previous) {
      std::string id = r.OperationID;
      records_.at(id) = std::move(r);
    }
    return base::Fail(st.error());
  }
  return base::Ok();
}

base::Result<Record> Store::withdrawnLocked(const std::string& operation_id) const {
  auto it = records_.find(operation_id);
  if (it == records_.end() || !it->second.RemoteDeletionObserved) return base::Fail(ErrNotExist());
  return it->second;
}

base::Status Store::ObserveRemoteDeletion(const std::string& server_id, const std::string& repo_id) {
  std::lock_guard lock(mu_);
  bool found = false;
  std::vector<Record> changed;
  for (const auto& [id, r] : records_) {
    if (r.ServerID != server_id || r.RepoID != repo_id) continue;
    found = true;
    // The user's own deletion already removes the repository.
    if (r.RemoteDeletionObserved || r.State == kStateDeleting || r.State == kStateDeleted) continue;
    if (base::TrimSpace(r.LocalPath).empty()) return base::Fail("remote deletion has no known local attachment");
    Record next = r;
    next.State = kStateDetached;
    if (next.DetachOperationID.empty()) next.DetachOperationID = base::Uuid::NewRandom().String();
    next.RemoteDeletionObserved = true;
    // The target or recovery folder of an unfinished move or conversion may
    // hold the copy too: it stays closed with the record's own folder.
    next.PreservedAlternatePath = next.PendingLocalPath;
    next.PendingLocalPath.clear();
    next.RelocationQueued = false;
    next.RelocationAdoptExisting = false;
    next.RelocationMoveExisting = false;
    // The move will never run, so its consent and the publication bound to
    // it end here as they do when a move completes or fails; a detached
    // record holding them would not be valid and the withdrawal would be
    // lost.
    next.RelocationPreserveRecovery = false;
    next.PublicationRelocationSource.clear();
    next.PublicationRelocationProof.clear();
    next.ReconcileOperationID.clear();
    next.LoadDumpApplyIgnorePolicy = false;
    next.LoadDumpKeepLastRevisions.reset();
    next.LastError.clear();
    next.UpdatedAt = now();
    TAVREL_TRY(Validate(next));
    changed.push_back(std::move(next));
  }
  if (!found) return base::Fail(ErrNotExist());
  if (changed.empty()) return base::Ok();
  return replaceLocked(changed);
}

base::Status Store::RecordPreservedCopyStatus(const std::string& operation_id, const std::string& status) {
  std::lock_guard lock(mu_);
  Record next = TAVREL_TRY(withdrawnLocked(operation_id));
  if (next.RemoteCleanupStarted) return base::Fail("inspection is frozen before metadata cleanup");
  if (next.PreservedCopyStatus == status) return base::Ok();
  next.PreservedCopyStatus = status;
  TAVREL_TRY(Validate(next));
  return replaceLocked({next});
}

base::Status Store::CheckRemoteCleanupPaths(const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  Record withdrawn = TAVREL_TRY(withdrawnLocked(operation_id));
  for (const auto& [id, other] : records_) {
    if (id == operation_id || detail::terminal(other.State)) continue;
    if (detail::remoteCleanupOverlaps(other.LocalPath, withdrawn) ||
        detail::remoteCleanupOverlaps(other.PendingLocalPath, withdrawn)) {
      return base::Fail("metadata cleanup path is owned by another live attachment");
    }
  }
  return base::Ok();
}

base::Status Store::BeginRemoteCleanup(const std::string& operation_id, const std::string& status) {
  std::lock_guard lock(mu_);
  Record next = TAVREL_TRY(withdrawnLocked(operation_id));
  // The recovery folder of an interrupted conversion may hold the only good
  // copy; removing metadata under it would make it unrecoverable.
  if (!next.ConversionID.empty()) return base::Fail("interrupted conversion requires recovery before metadata cleanup");
  if (next.RemoteCleanupStarted) return base::Ok();
  next.PreservedCopyStatus = status;
  next.RemoteCleanupStarted = true;
  TAVREL_TRY(Validate(next));
  return replaceLocked({next});
}

base::Status Store::RecordRemoteCleanupError(const std::string& operation_id, const base::Error& cause) {
  std::lock_guard lock(mu_);
  auto it = records_.find(operation_id);
  if (it == records_.end() || !it->second.RemoteDeletionObserved || it->second.LocalCleanupCompleted) {
    return base::Fail("remote metadata cleanup is not pending");
  }
  Record next = it->second;
  next.LastError = cause.Message();
  if (next == it->second) return base::Ok();
  return replaceLocked({next});
}

base::Status Store::CompleteRemoteCleanup(const std::string& operation_id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(operation_id);
  if (it == records_.end() || !it->second.RemoteDeletionObserved || !it->second.RemoteCleanupStarted) {
    return base::Fail("remote metadata cleanup has not started");
  }
  if (it->second.LocalCleanupCompleted) return base::Ok();
  Record next = it->second;
  next.LocalCleanupCompleted = true;
  next.LastError.clear();
  TAVREL_TRY(Validate(next));
  return replaceLocked({next});
}

base::Result<Record> Store::DismissRemoteDeletedCopy(const std::string& server_id, const std::string& repo_id) {
  std::lock_guard lock(mu_);
  std::vector<Record> matching;
  for (const auto& [id, r] : records_) {
    if (r.ServerID != server_id || r.RepoID != repo_id) continue;
    if (!r.RemoteDeletionObserved || !r.LocalCleanupCompleted) {
      return base::Fail("local projection requires confirmed deletion and completed metadata cleanup");
    }
    matching.push_back(r);
  }
  if (matching.empty()) return base::Fail(ErrNotExist());
  std::vector<Record> changed;
  for (const Record& r : matching) {
    if (r.LocalProjectionDismissed) continue;
    Record next = r;
    next.LocalProjectionDismissed = true;
    next.UpdatedAt = now();
    TAVREL_TRY(Validate(next));
    changed.push_back(std::move(next));
  }
  if (!changed.empty()) TAVREL_TRY(replaceLocked(changed));
  return records_.at(matching.front().OperationID);
}

}  // namespace tavrel::localrepo
