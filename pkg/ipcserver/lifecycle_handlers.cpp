// The repository lifecycle commands: create, attach, approve, locate,
// relocate, load a dump, follow and repair an operation, rename a file
// whose name the server cannot hold, and dismiss the recovery of a
// repository the server deleted.
//
// Each handler checks the request against the registries and hands it to one
// operation of the wired lifecycle service, which writes the durable record
// and queues the work for the provisioner; the answer is that operation's
// result. Only the repair waits for the work itself, under a budget of its
// own. The repository is always the payload's, never the envelope's.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

using LifecycleResult = base::Result<cv1::RepoLifecycleResult>;

constexpr auto kRepairBudget = std::chrono::seconds(120);
constexpr std::string_view kUploadShelf = "upload_shelf";
constexpr std::string_view kLocateCode = "REPO-2010";

Response Refused(const Request& req, std::string code, std::string key, std::string hint) {
  return ErrorAnswer(req, std::move(code), std::move(key), "ERROR", std::move(hint));
}

// The result as it came, or the command's failure entry.
Response Answer(const Request& req, const LifecycleResult& r, std::string code, std::string key, std::string hint) {
  if (r) return OkAnswer(req, *r);
  return CallFailed(req, std::move(code), std::move(key), std::move(hint), r.error());
}

// Creating a repository and replacing one's content both need a writing
// client that the server lets create repositories.
bool MayCreate(const Server& s, const std::string& server_id) {
  auto activation = s.activationOf(server_id);
  return activation && activation->ClientRole != "ro" && activation->CanCreateRepositories;
}

// A catalogue fault of the locate family anywhere in the chain.
const errcat::Fault* LocateFault(const base::Error& err) {
  if (const auto* f = err.Payload<errcat::Fault>(); f && f->Spec.Code.str() == kLocateCode) return f;
  for (const base::Error& cause : err.Causes()) {
    if (const auto* f = LocateFault(cause)) return f;
  }
  return nullptr;
}

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

Response handleRepoCreateRequest(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoCreateRequestPayload>(req);
  if (!p) return InvalidPayload(req);
  if (!MayCreate(s, p->ServerID)) return Refused(req, "REPO-2001", "repo.create_forbidden", "NONE");
  auto answer = [&](const LifecycleResult& r) {
    return Answer(req, r, "REPO-2002", "repo.invalid_local_intent", "REQUIRE_ACTION");
  };
  if (p->ArchivePath.empty()) return answer(svc->BeginCreate(p->ServerID, p->DisplayName, p->LocalPath));
  auto* archives = dynamic_cast<ArchiveCreator*>(svc.get());
  if (!archives) return InvalidPayload(req);
  return answer(archives->BeginCreateArchive(p->ServerID, p->DisplayName, p->LocalPath, p->ArchivePath));
}

Response handleRepoAttachIntent(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoAttachIntentPayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  const cv1::RepoStatus st = rec->Snapshot();
  if (st.Attached) return Refused(req, "REPO-2003", "repo.already_attached", "NONE");
  if (st.Purpose == kUploadShelf) return Refused(req, "REPO-2004", "repo.not_attachable", "NONE");
  const bool required = st.AttachmentPolicy == "required";
  return Answer(req, svc->BeginAttach(p->ServerID, p->RepoID, p->LocalPath, required), "REPO-2002",
                "repo.invalid_local_intent", "REQUIRE_ACTION");
}

Response handleRepoAttachApprove(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoAttachApprovePayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  const cv1::RepoSummary sum = rec->Summary();
  if (sum.Attached) return Refused(req, "REPO-2003", "repo.already_attached", "NONE");
  if (sum.Purpose == kUploadShelf) return Refused(req, "REPO-2004", "repo.not_attachable", "NONE");
  // Until the server's view settles the repository may still become
  // attachable: the client is told to try again.
  if (rec->ProjectedState() != "active" || (sum.Access != "r" && sum.Access != "rw")) {
    return Refused(req, "REPO-2004", "repo.not_attachable", "RETRY");
  }
  // URL and access are the server's, never the client's.
  return Answer(req, svc->ApproveAttach(p->OperationID, p->ServerID, p->RepoID, sum.URL, sum.Access), "REPO-2005",
                "repo.attachment_approval_failed", "REQUIRE_ACTION");
}

Response handleRepoLocate(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoLocatePayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  if (!rec->Snapshot().Attached) return Refused(req, "REPO-2006", "repo.not_attached", "NONE");
  auto r = svc->BeginLocate(p->ServerID, p->RepoID, p->ExistingLocalPath);
  if (r) return OkAnswer(req, *r);
  // The folder checks say what is wrong with the chosen folder; keep it.
  const auto* fault = LocateFault(r.error());
  return CallFailed(req, std::string(kLocateCode), fault ? fault->Spec.Key.str() : "repo.locate_failed",
                    "REQUIRE_ACTION", r.error());
}

Response handleRepoRelocate(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoRelocatePayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  if (!rec->Snapshot().Attached) return Refused(req, "REPO-2006", "repo.not_attached", "NONE");
  auto answer = [&](const LifecycleResult& r) {
    return Answer(req, r, "REPO-2007", "repo.relocation_failed", "REQUIRE_ACTION");
  };
  if (!p->PreserveRecovery) {
    return answer(svc->BeginRelocate(p->ServerID, p->RepoID, p->NewLocalPath, p->MoveExisting));
  }
  // Recovery material survives only a move of the working copy itself.
  auto* recovery = dynamic_cast<RecoveryRelocator*>(svc.get());
  if (!p->MoveExisting || !recovery) return InvalidPayload(req);
  return answer(recovery->BeginRecoveryRelocate(p->ServerID, p->RepoID, p->NewLocalPath));
}

Response handleRepoLoadDump(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoLoadDumpPayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  if (!rec->Snapshot().Attached) return Refused(req, "REPO-2006", "repo.not_attached", "NONE");
  if (!MayCreate(s, p->ServerID)) return Refused(req, "REPO-2013", "repo.load_dump_forbidden", "NONE");
  // An absent count stays absent: it is not a count of zero.
  return Answer(req, svc->BeginLoadDump(p->ServerID, p->RepoID, p->ApplyCurrentIgnorePolicy, p->KeepLastRevisions),
                "REPO-2014", "repo.load_dump_failed", "REQUIRE_ACTION");
}

Response handleRepoLifecycleStatus(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoLifecycleStatusPayload>(req);
  if (!p) return InvalidPayload(req);
  auto r = svc->Status(p->OperationID);
  if (!r) return Refused(req, "REPO-2008", "repo.lifecycle_operation_not_found", "NONE");
  return OkAnswer(req, *r);
}

Response handleRepoLifecycleRepair(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoLifecycleRepairPayload>(req);
  if (!p) return InvalidPayload(req);
  const std::string operation_id = Trimmed(p->OperationID);
  const std::string server_id = Trimmed(p->ServerID);
  const std::string repo_id = Trimmed(p->RepoID);
  const std::string strategy = Trimmed(p->Strategy);
  auto rec = s.RepoState(server_id, repo_id);
  if (!rec) return RepoNotFound(req);
  const cv1::RepoSummary before = rec->Summary();
  if (operation_id.empty() || operation_id != before.LifecycleOperationID) {
    return Refused(req, "REPO-2008", "repo.lifecycle_operation_not_found", "NONE");
  }
  const bool offered =
      (strategy == "retry" && before.CanRetryLifecycle) || (strategy == "abandon" && before.CanAbandonLifecycle);
  if (!offered) return Refused(req, "REPO-2015", "repo.lifecycle_repair_forbidden", "NONE");
  // The claim hides the offers while the repair runs, so a second request
  // for the same failure is refused instead of repairing twice.
  const auto [generation, claimed] = rec->beginLifecycleRepair(before);
  if (!claimed) return Refused(req, "REPO-2015", "repo.lifecycle_repair_forbidden", "NONE");
  CallBudget budget(s, kRepairBudget);
  auto r = svc->Repair(budget.ctx(), server_id, repo_id, operation_id, strategy);
  // A release that finds the generation moved on does nothing: the
  // projection (or another repair) has already replaced what was claimed.
  if (!r) {
    rec->finishLifecycleRepair(generation, before);
    return CallFailed(req, "REPO-2016", "repo.lifecycle_repair_failed", "REQUIRE_ACTION", r.error());
  }
  // An abandoned operation is gone; a retried one stays claimed until the
  // projection reports it again.
  if (strategy == "abandon") rec->finishLifecycleRepair(generation, std::nullopt);
  return OkAnswer(req, *r);
}

Response handleRepoRenameUnportable(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoRenameUnportablePayload>(req);
  if (!p) return InvalidPayload(req);
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  if (!rec->Snapshot().Attached) return Refused(req, "REPO-2006", "repo.not_attached", "NONE");
  // No budget: a rename is one local file operation, and the client going
  // away must not interrupt it.
  auto st = rec->RenameUnportable(s.background(), p->Path, p->NewName);
  if (st) return cv1::OkResponse(req.request_id, "null");
  const base::Error& err = st.error();
  if (base::Is(err, ErrRenameNameUnportable())) {
    return Refused(req, "REPO-2019", "repo.rename_name_unportable", "REQUIRE_ACTION");
  }
  if (base::Is(err, ErrRenameTargetExists())) {
    return Refused(req, "REPO-2020", "repo.rename_target_exists", "REQUIRE_ACTION");
  }
  if (base::Is(err, ErrRenameBlockedInUse())) return Refused(req, "REPO-2021", "repo.rename_blocked_in_use", "RETRY");
  return CallFailed(req, "REPO-2019", "repo.rename_name_unportable", "REQUIRE_ACTION", err);
}

Response handleRepoRecoveryDismiss(Server& s, const Request& req) {
  auto svc = s.lifecycleService();
  if (!svc) return LifecycleUnavailable(req);
  auto p = DecodePayload<cv1::RepoRecoveryDismissPayload>(req);
  // Blanks name nothing; the values themselves are used as sent.
  if (!p || Trimmed(p->OperationID).empty() || Trimmed(p->ServerID).empty() || Trimmed(p->RepoID).empty()) {
    return InvalidPayload(req);
  }
  auto rec = s.RepoState(p->ServerID, p->RepoID);
  if (!rec) return RepoNotFound(req);
  // Only the recovery the server still offers for this very deletion.
  const cv1::RepoSummary sum = rec->Summary();
  if (!sum.ServerDeleted || !sum.RecoveryAvailable || sum.RecoveryOperationID != p->OperationID) {
    return Refused(req, "REPO-2017", "repo.recovery_dismiss_unavailable", "NONE");
  }
  auto r = svc->DismissRecovery(p->ServerID, p->RepoID, p->OperationID);
  if (!r) return CallFailed(req, "REPO-2018", "repo.recovery_dismiss_failed", "REQUIRE_ACTION", r.error());
  // The dismissal is recorded; the offer leaves the registry with it. A
  // local copy still waiting for its clean-up stays listed without it.
  s.dismissDeletedProjection(p->ServerID, p->RepoID, /*local_copy=*/false);
  cv1::RepoRecoveryDismissResult out = std::move(*r);
  out.Dismissed = true;
  return OkAnswer(req, out);
}

}  // namespace tavrel::ipcserver::detail
