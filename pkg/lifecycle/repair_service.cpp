// repair_service.cpp: the repair of a lifecycle operation that
// stopped with an error, the dismissal of a deleted repository's recovery
// archive, the start-up reconciliation of the configured repositories and the
// default places of the daemon's lifecycle files.
#include <utility>

#include "pkg/activity/journal.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::lifecycle {

using provisioner::LocalIntentRelease;

namespace cv1 = ::tavrel::contract::v1;

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::Repair(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const std::string& repo_id,
                                                                          const std::string& operation_id,
                                                                          const std::string& strategy) {
  TAVREL_TRY(ctx.Err());
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  std::optional<localrepo::Record> before = s->Get(operation_id);
  if (!before) return base::Fail(localrepo::ErrNotExist());
  if (before->ServerID != server_id || before->RepoID != repo_id) {
    return base::Fail("repository lifecycle repair target does not match the durable operation");
  }
  if (strategy != kRepairRetry && strategy != kRepairAbandon) {
    return base::Fail("repository lifecycle repair strategy is invalid");
  }
  if (!onRepair) return base::Fail("repository lifecycle repair executor is unavailable");

  // A created repository retries its initial import on this task: the
  // provisioner re-checks the folder and queues the creation again, and that
  // creation takes its own turn at the lock.
  if (strategy == kRepairRetry && before->State == localrepo::kStateRepositoryCreated && onRetryCreate) {
    TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));
    localrepo::Record r = TAVREL_TRY(onRetryCreate(ctx, *before));
    return detail::lifecycleResult(r);
  }

  // The repair runs under the request's context, which the daemon's shutdown
  // also ends.
  auto [work, cancel_work] = base::Context::WithCancel(ctx);
  base::Subscription shutdown;
  if (anchorAdmissionCtx) {
    shutdown = anchorAdmissionCtx->Done().OnFire([cancel = cancel_work] { cancel(); });
  }
  struct cancelOnReturn {
    base::CancelFunc cancel;
    ~cancelOnReturn() { cancel(); }
  } release_work{cancel_work};

  base::Result<LocalIntentRelease> turn = [&] {
    auto [wait_ctx, cancel_wait] = base::Context::WithTimeout(work, kRepairWait);
    base::Result<LocalIntentRelease> got = waitForAnchorTurn(wait_ctx);
    cancel_wait();
    return got;
  }();
  if (!turn) return base::Fail(turn.error());
  TAVREL_TRY(work.Err());

  // Everything may have moved on while the request waited.
  std::optional<localrepo::Record> now = s->Get(operation_id);
  if (!now || *now != *before) return base::Fail("repository lifecycle changed while waiting for repair");
  base::Result<localrepo::Record> current = s->CurrentLifecycle(server_id, repo_id);
  if (current ? current->OperationID != operation_id : !base::Is(current.error(), localrepo::ErrNotExist())) {
    return base::Fail("repository attachment changed while waiting for repair");
  }
  TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));

  localrepo::Record r = TAVREL_TRY(onRepair(work, operation_id, strategy));
  return detail::lifecycleResult(r);
}

base::Result<cv1::RepoRecoveryDismissResult> RepositoryLifecycleService::DismissRecovery(
    const std::string& server_id, const std::string& repo_id, const std::string& detach_operation_id) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  localrepo::Record r = TAVREL_TRY(s->DismissRecovery(server_id, repo_id, detach_operation_id));
  cv1::RepoRecoveryDismissResult out;
  out.OperationID = detach_operation_id;
  out.ServerID = server_id;
  out.RepoID = repo_id;
  out.Dismissed = true;
  out.LocalCleanupPending = r.State == localrepo::kStateDeleting && !r.LocalCleanupCompleted;
  return out;
}

namespace {

// A failure of the store as a whole (its file could not be written), as
// against a refusal of one configured repository.
bool storeUnwritable(const base::Error& err) { return base::ErrnoOf(err) != 0; }

// A repository that is being detached, deleted or converted does not start.
bool staysStopped(const localrepo::Record& r) {
  if (r.State == localrepo::kStateDeleted || r.State == localrepo::kStateDetaching ||
      r.State == localrepo::kStateDeleting || r.State == localrepo::kStateDetached) {
    return true;
  }
  return !r.ConversionID.empty() && r.State == localrepo::kStateRelocating;
}

}  // namespace

base::Result<std::vector<config::Repo>> ReconcileConfiguredRepositoryLifecycle(
    const std::shared_ptr<localrepo::Store>& store, const std::vector<config::Repo>& repos) {
  if (!store) return repos;
  const talk::Logger log = talk::With("provisioning");
  std::vector<config::Repo> out;
  out.reserve(repos.size());
  for (const config::Repo& repo : repos) {
    base::Result<localrepo::EnsuredRecord> ensured =
        store->EnsureConfiguredAttached(repo.ServerID, repo.ID, repo.RepoURL, repo.Access, repo.LocalPath, repo.ID);
    if (!ensured) {
      if (storeUnwritable(ensured.error())) {
        return base::Fail(base::Errorf("record configured repository %s: %w", repo.ID, ensured.error()));
      }
      // One entry of config.json the store refuses (a folder that overlaps
      // another repository, a repository the server withdrew) keeps only
      // that repository stopped, never the others.
      log.Warnf("configured repository %s of server %s is not started: %v", repo.ID, repo.ServerID, ensured.error());
      continue;
    }
    const localrepo::Record& r = ensured->Record;
    if (staysStopped(r)) continue;
    config::Repo next = repo;
    if (!r.RepoURL.empty()) next.RepoURL = r.RepoURL;
    if (!r.Access.empty()) next.Access = r.Access;
    if (!r.LocalPath.empty()) next.LocalPath = r.LocalPath;
    next.Purpose = r.Purpose;
    next.Sparse = r.Sparse;
    next.Anchor = r.Anchor;
    out.push_back(std::move(next));
  }
  return out;
}

namespace {

std::filesystem::path lifecycleFolder() { return clientprofile::DefaultRoot().parent_path(); }

}  // namespace

std::filesystem::path DefaultRepositoryLifecyclePath() { return lifecycleFolder() / localrepo::kLifecycleFileName; }

std::filesystem::path DefaultRepositoryProvisioningPath() { return lifecycleFolder() / provisioning::kStoreFolderName; }

std::filesystem::path DefaultActivityJournalPath() { return lifecycleFolder() / std::string(activity::kFileName); }

}  // namespace tavrel::lifecycle
