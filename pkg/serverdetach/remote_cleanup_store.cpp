// remote_cleanup_store.cpp: the remote clean-up over the lifecycle store.
#include "pkg/serverdetach/remote_cleanup_store.hpp"

#include <optional>

namespace tavrel::serverdetach {

namespace detail {

// Each field must be copied here by hand. A flag left out would keep its false default: without
// RemoteCleanupStarted, for example, CleanupRemoteDeletedCopies would inspect and begin a clean-up
// that is already under way.
RemoteCleanupRecord remoteCleanupRecord(const localrepo::Record& r) {
  RemoteCleanupRecord out;
  out.OperationID = r.OperationID;
  out.ServerID = r.ServerID;
  out.RepoID = r.RepoID;
  out.LocalPath = r.LocalPath;
  out.PreservedAlternatePath = r.PreservedAlternatePath;
  out.DetachOperationID = r.DetachOperationID;
  out.RemoteDeletionObserved = r.RemoteDeletionObserved;
  out.RemoteCleanupStarted = r.RemoteCleanupStarted;
  out.LocalCleanupCompleted = r.LocalCleanupCompleted;
  out.PreservedCopyStatus = r.PreservedCopyStatus;
  out.LastError = r.LastError;
  return out;
}

}  // namespace detail

std::vector<RemoteCleanupRecord> RemoteCleanupStore::List() {
  std::vector<RemoteCleanupRecord> out;
  // The result holds copies, so a caller walking it does not see its own later writes; the
  // clean-up calls Get to read the status it has just recorded.
  for (const localrepo::Record& r : store_->List()) out.push_back(detail::remoteCleanupRecord(r));
  return out;
}

base::Result<RemoteCleanupRecord> RemoteCleanupStore::Get(const std::string& operation_id) {
  std::optional<localrepo::Record> r = store_->Get(operation_id);
  // The store answers an empty optional for an unknown operation, which becomes an error here; in
  // the clean-up that ends the whole call.
  if (!r) return base::Fail(localrepo::ErrNotExist());
  return detail::remoteCleanupRecord(*r);
}

// The store decides and its answer passes unchanged. On a failure the clean-up records the error
// and goes on to the next record.
base::Status RemoteCleanupStore::CheckRemoteCleanupPaths(const std::string& operation_id) {
  return store_->CheckRemoteCleanupPaths(operation_id);
}

base::Status RemoteCleanupStore::RecordPreservedCopyStatus(const std::string& operation_id, const std::string& status) {
  return store_->RecordPreservedCopyStatus(operation_id, status);
}

base::Status RemoteCleanupStore::BeginRemoteCleanup(const std::string& operation_id, const std::string& status) {
  return store_->BeginRemoteCleanup(operation_id, status);
}

base::Status RemoteCleanupStore::RecordRemoteCleanupError(const std::string& operation_id, const base::Error& failure) {
  return store_->RecordRemoteCleanupError(operation_id, failure);
}

base::Status RemoteCleanupStore::CompleteRemoteCleanup(const std::string& operation_id) {
  return store_->CompleteRemoteCleanup(operation_id);
}

}  // namespace tavrel::serverdetach
