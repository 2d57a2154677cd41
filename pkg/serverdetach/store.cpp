// store.cpp: the server detach over the lifecycle store.
#include "pkg/serverdetach/store.hpp"

namespace tavrel::serverdetach {

LifecycleRecord DetachLifecycleRecord(const localrepo::Record& r) {
  LifecycleRecord out;
  out.OperationID = r.OperationID;
  out.ServerID = r.ServerID;
  out.RepoID = r.RepoID;
  out.LocalPath = r.LocalPath;
  out.State = r.State;
  out.RemoteDeletionObserved = r.RemoteDeletionObserved;
  out.LocalCleanupCompleted = r.LocalCleanupCompleted;
  return out;
}

std::vector<LifecycleRecord> DetachLifecycleStore::List() {
  std::vector<LifecycleRecord> out;
  for (const localrepo::Record& r : store_->List()) out.push_back(DetachLifecycleRecord(r));
  return out;
}

base::Result<LifecycleRecord> DetachLifecycleStore::BeginDetach(const std::string& server_id,
                                                                const std::string& repo_id, bool delete_repository) {
  localrepo::Record r = TAVREL_TRY(store_->BeginDetach(server_id, repo_id, delete_repository));
  return DetachLifecycleRecord(r);
}

base::Status DetachLifecycleStore::AbandonForDroppedServer(const std::string& operation_id) {
  TAVREL_TRY(store_->AbandonForDroppedServer(operation_id));
  return base::Ok();
}

}  // namespace tavrel::serverdetach
