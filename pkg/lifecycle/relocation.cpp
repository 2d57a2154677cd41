// relocation.cpp: the requests that give an attached repository's
// working copy a new folder: relocate with a fresh copy, move the existing
// copy (queued for the provisioner), and locate a copy the user has already
// moved. Each only writes the record and hands the operation over.
#include "pkg/base/lexical_path.hpp"
#include "pkg/lifecycle/service.hpp"

namespace tavrel::lifecycle {

using provisioner::LocalIntentRelease;

namespace cv1 = ::tavrel::contract::v1;

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginRelocate(const std::string& server_id,
                                                                                 const std::string& repo_id,
                                                                                 const std::string& local_path,
                                                                                 bool move_contents) {
  return beginRelocate(server_id, repo_id, local_path, move_contents, false);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginRecoveryRelocate(
    const std::string& server_id, const std::string& repo_id, const std::string& local_path) {
  return beginRelocate(server_id, repo_id, local_path, true, true);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::beginRelocate(const std::string& server_id,
                                                                                 const std::string& repo_id,
                                                                                 const std::string& local_path,
                                                                                 bool move, bool preserve_recovery) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  if (!move) {
    LocalIntentRelease held = TAVREL_TRY(enterLocalIntent());
    TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));
    // The repository's own folder counts as taken: a fresh copy never lands
    // on or inside the one it replaces.
    const provisioning::LocalPathCheck checked = TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttach, ""));
    const localrepo::Record rec = TAVREL_TRY(s->BeginRelocation(server_id, repo_id, checked.CanonicalPath, false));
    if (onRelocate) onRelocate(rec.OperationID);
    return detail::lifecycleResult(rec);
  }

  // A move only queues: the provisioner takes the lock and checks for
  // pending local work when it carries the move out.
  const localrepo::Record cur = TAVREL_TRY(s->CurrentLifecycle(server_id, repo_id));
  if (!cur.ConversionID.empty()) return base::Fail("working copy has a pending conversion");
  const bool moving = cur.RelocationQueued || cur.State == localrepo::kStateRelocating;
  if (moving && cur.RelocationMoveExisting && cur.PendingLocalPath == base::CleanPath(local_path)) {
    if (cur.RelocationPreserveRecovery != preserve_recovery) {
      return base::Fail("queued relocation recovery consent differs");
    }
    if (onRelocate) onRelocate(cur.OperationID);
    return detail::lifecycleResult(cur);
  }
  const provisioning::LocalPathCheck checked =
      TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttach, cur.OperationID));
  if (checked.Exists) return base::Fail("move destination must not exist");
  const localrepo::Record rec =
      TAVREL_TRY(preserve_recovery ? s->QueueRecoveryRelocation(server_id, repo_id, checked.CanonicalPath)
                                   : s->QueueRelocation(server_id, repo_id, checked.CanonicalPath));
  if (onRelocate) onRelocate(rec.OperationID);
  return detail::lifecycleResult(rec);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginLocate(const std::string& server_id,
                                                                               const std::string& repo_id,
                                                                               const std::string& local_path) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  LocalIntentRelease held = TAVREL_TRY(enterLocalIntent());
  TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));
  const localrepo::Record cur = TAVREL_TRY(s->CurrentLifecycle(server_id, repo_id));
  const provisioning::LocalPathCheck checked =
      TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttachResume, cur.OperationID));
  const localrepo::Record rec = TAVREL_TRY(s->BeginLocate(server_id, repo_id, checked.CanonicalPath));
  if (onRelocate) onRelocate(rec.OperationID);
  return detail::lifecycleResult(rec);
}

}  // namespace tavrel::lifecycle
