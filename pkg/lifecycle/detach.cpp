// detach.cpp: the requests that end a repository's life on this
// computer: detach (optionally recycling the local copy, or dismissing the
// preserved copy of a repository the server deleted) and delete. Both hold
// the local-intent lock while the provisioner's detach runs inside the
// request, so the answer tells how far the operation got.
#include <utility>

#include "pkg/base/signal.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/lifecycle/service.hpp"

namespace tavrel::lifecycle {

using provisioner::LocalIntentRelease;

namespace cv1 = ::tavrel::contract::v1;

// Collects the fields of a repository's records that a waiting delete must find unchanged. One
// repository can have several records, or none, which gives an empty list. Other fields, such as
// the last error, are left out and so don't count as a change.
std::vector<detail::deleteBinding> detail::deleteBindings(const localrepo::Store& store, const std::string& server_id,
                                                          const std::string& repo_id) {
  std::vector<deleteBinding> out;
  for (const localrepo::Record& r : store.List()) {
    if (r.ServerID != server_id || r.RepoID != repo_id) continue;
    out.push_back(deleteBinding{r.OperationID, r.LocalPath, r.PendingLocalPath, r.State, r.Anchor});
  }
  return out;
}

// Second half of both requests. The caller must still hold the local-intent lock, since onDetach
// runs right here. A failed begin is passed on before anything runs; without an executor the begun
// record stays in the store as it is.
base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::finishDetach(
    const base::Context& ctx, const base::Result<localrepo::Record>& begun) const {
  if (!begun) return base::Fail(begun.error());
  if (!onDetach) return base::Fail("repository detach executor is unavailable");
  base::Result<localrepo::Record> ran = onDetach(ctx, begun->OperationID);
  if (ran) return detail::lifecycleResult(*ran);

  const base::Error& cause = ran.error();
  // Picks the newest record known: the begun one, then the one carried inside the error, then the
  // one the store returns after noting the error. If the store can't note it, the earlier choice
  // stands and the original cause is still what gets reported.
  localrepo::Record latest = *begun;
  if (const localrepo::Record* reported = base::As<localrepo::Record>(cause)) latest = *reported;
  if (base::Result<localrepo::Record> recorded = store->RecordDetachError(begun->OperationID, cause)) {
    latest = *recorded;
  }
  // The failed request still answers how far the operation got: a deletion
  // that the server completed is done as far as the user is concerned.
  return base::Fail(base::Error::WithPayload(detail::lifecycleResult(latest), cause.Message(), {cause}));
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginDetach(const base::Context& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& repo_id,
                                                                               bool delete_repository,
                                                                               bool delete_local) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  LocalIntentRelease held = TAVREL_TRY(enterLocalIntent());
  TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));
  // Only a plain detach takes the dismissal path. It returns without calling onDetach, so the
  // provisioner has no part in it.
  if (!delete_repository && s->RemoteDeleted(server_id, repo_id)) {
    localrepo::Record dismissed = TAVREL_TRY(s->DismissRemoteDeletedCopy(server_id, repo_id));
    return detail::lifecycleResult(dismissed);
  }
  // delete_local counts only when delete_repository is false; otherwise the plain begin is used
  // and the flag has no effect.
  base::Result<localrepo::Record> begun = delete_local && !delete_repository
                                              ? s->BeginDetachDeletingLocal(server_id, repo_id)
                                              : s->BeginDetach(server_id, repo_id, delete_repository);
  return finishDetach(ctx, begun);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginDelete(const base::Context& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& repo_id,
                                                                               const std::string& display_name) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  // Unlike BeginDetach, which fails at once when the lock is busy, a delete waits for its turn.
  // The lock stays in held until the function returns, so it covers the whole of finishDetach.
  LocalIntentRelease held = TAVREL_TRY(waitForDeleteTurn(ctx, server_id, repo_id));
  TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));
  return finishDetach(ctx, s->BeginDelete(server_id, repo_id, display_name));
}

// Returns the lock only if nothing relevant changed while waiting. On each later failure held goes
// out of scope, which frees the lock.
base::Result<LocalIntentRelease> RepositoryLifecycleService::waitForDeleteTurn(const base::Context& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& repo_id) const {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  // Must be taken before the wait, as the state the user's request was based on.
  const std::vector<detail::deleteBinding> before = detail::deleteBindings(*s, server_id, repo_id);

  auto [wait_ctx, cancel_wait] = base::Context::WithTimeout(ctx, kDeleteWait);
  struct cancelOnReturn {
    base::CancelFunc cancel;
    ~cancelOnReturn() { cancel(); }
  } release_wait{cancel_wait};
  base::Subscription shutdown;
  // Shutdown ends the wait too, not just the caller's context or the kDeleteWait limit. The check
  // after subscribing covers a shutdown that had already happened.
  if (anchorAdmissionCtx) {
    shutdown = anchorAdmissionCtx->Done().OnFire([cancel = cancel_wait] { cancel(); });
    if (anchorAdmissionCtx->IsDone()) cancel_wait();
  }

  LocalIntentRelease held = TAVREL_TRY(waitForAnchorTurn(wait_ctx));
  // Example: a record is attached when the delete starts waiting, and another request sets it to
  // detaching meanwhile. The State differs, so the delete is refused and not applied to a
  // situation the user never saw.
  if (detail::deleteBindings(*s, server_id, repo_id) != before) {
    return base::Fail(errcat::New("repo.delete_state_changed").Err());
  }
  if (deleteAdmissionCheck) TAVREL_TRY(deleteAdmissionCheck(server_id, repo_id));
  // Looks again at shutdown and at the time limit, because either may have struck after the lock
  // was obtained, for instance during the admission check.
  if (anchorAdmissionCtx) TAVREL_TRY(anchorAdmissionCtx->Err());
  TAVREL_TRY(wait_ctx.Err());
  return held;
}

}  // namespace tavrel::lifecycle
