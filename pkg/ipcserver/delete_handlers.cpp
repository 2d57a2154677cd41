// The commands that end a repository's life on this computer: repo.detach
// (the repository stays on its server) and repo.delete (the server deletes
// it too), with the deletion's admission and failure mapping.
//
// Unlike the other lifecycle commands these run the whole operation within
// the request, so the service gets a long budget of its own; a client that
// goes away does not cancel a deletion the server may already be carrying
// out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

base::Status Server::ValidateRepositoryDeletion(const std::string& server_id, const std::string& repo_id) {
  auto rec = RepoState(server_id, repo_id);
  if (!rec) return base::Fail(errcat::New("proto.repo_not_found").Err());
  const base::Error forbidden = errcat::New("repo.delete_forbidden").Err();
  const cv1::RepoSummary sum = rec->Summary();
  if (sum.ServerDeleted || sum.AttachmentPolicy == "required") return base::Fail(forbidden);
  const std::optional<cv1::ActivationStatus> activation = activationOf(server_id);
  if (!activation || activation->ClientRole == "ro" || !activation->CanCreateRepositories) {
    return base::Fail(forbidden);
  }
  // Only the realm that owns a repository may delete it.
  if (activation->RealmID.empty() || OwnerRealmOf(sum, activation->RealmID) != activation->RealmID) {
    return base::Fail(forbidden);
  }
  return base::Ok();
}

namespace detail {

namespace {

constexpr auto kDetachBudget = std::chrono::seconds(2700);

bool HasUnpublishedChanges(const cv1::RepoStatus& st) {
  const cv1::PendingStats& p = st.Pending;
  return int64_t{p.Added} + p.Modified + p.Deleted + p.Renamed + p.RenameUncertain > 0 || p.TotalBytes > 0 ||
         st.CommitRecoveryRequired;
}

}  // namespace

Response repositoryDeleteError(const Request& req, const base::Error& err) {
  if (const errcat::Fault* fault = errcat::Find(err)) return cv1::ErrorResponse(req.request_id, cv1::BodyOf(*fault));
  const char* key = "repo.delete_failed";
  if (base::Is(err, commit::ErrLocalStatusBusy())) {
    key = "repo.delete_busy";
  } else if (base::Is(err, base::ErrCanceled())) {
    key = "repo.delete_canceled";
  }
  return cv1::ErrorResponse(req.request_id, cv1::BodyOf(errcat::New(key, {{"detail", err.Message()}}, err)));
}

Response handleRepoDetach(Server& s, const Request& req, bool deletion) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoDetachPayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  const cv1::RepoSummary sum = rec->Summary();

  const bool preserved = sum.ServerDeleted && sum.LocalCopyPreserved;
  if (preserved) {
    // The server has already deleted it; only the local copy is left.
    if (deletion) return ErrorAnswer(req, "REPO-2011", "repo.delete_forbidden", "ERROR", "NONE");
    if (sum.LocalCleanupPending) return ErrorAnswer(req, "REPO-2012", "repo.detach_failed", "ERROR", "REQUIRE_ACTION");
  } else if (!deletion && !sum.Attached) {
    return ErrorAnswer(req, "REPO-2006", "repo.not_attached", "ERROR", "NONE");
  }
  if (!deletion && sum.AttachmentPolicy == "required") {
    return ErrorAnswer(req, "REPO-2010", "repo.detach_required_forbidden", "ERROR", "NONE");
  }
  if (p->DeleteLocal) {
    if (deletion || preserved || !sum.Attached) return InvalidPayload(req);
    if (!p->DiscardUnpublished && HasUnpublishedChanges(rec->Snapshot())) {
      return ErrorAnswer(req, "REPO-2013", "repo.detach_unpublished_changes", "WARN", "REQUIRE_ACTION");
    }
  }
  if (deletion) {
    if (auto admitted = s.ValidateRepositoryDeletion(p->ServerID, p->RepoID); !admitted) {
      return repositoryDeleteError(req, admitted.error());
    }
  }

  CallBudget budget(s, kDetachBudget);
  if (deletion) {
    auto r = svc->BeginDelete(budget.ctx(), p->ServerID, p->RepoID, sum.DisplayName);
    if (r) return OkAnswer(req, *r);
    // Once the server has deleted the repository the deletion stands; what
    // failed afterwards is in the result's last error.
    if (const auto* reached = base::As<cv1::RepoLifecycleResult>(r.error());
        reached && reached->ServerDeleteCompleted) {
      return OkAnswer(req, *reached);
    }
    return repositoryDeleteError(req, r.error());
  }
  auto r = svc->BeginDetach(budget.ctx(), p->ServerID, p->RepoID, /*delete_repository=*/false, p->DeleteLocal);
  if (!r) return CallFailed(req, "REPO-2012", "repo.detach_failed", "REQUIRE_ACTION", r.error());
  if (preserved) s.dismissDeletedProjection(p->ServerID, p->RepoID, /*local_copy=*/true);
  return OkAnswer(req, *r);
}

}  // namespace detail

}  // namespace tavrel::ipcserver
