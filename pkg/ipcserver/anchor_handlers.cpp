// The Explorer anchor commands: create an anchor for a repository in a
// folder the user picked, answer a held-back download of an anchor, and
// free the local bytes of one file of an anchor.
//
// The Explorer provider does the work through the functions it wires; these
// handlers check the request against the server's view first and map the
// provider's and the lifecycle service's refusals onto the contract.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/hex.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

constexpr auto kAnchorConsentBudget = 10s;
// A release waits for the file's publication to settle and for the
// provider's turn at the folder.
constexpr auto kAnchorReleaseBudget = 1800s;
constexpr size_t kAnchorBlockIDDigits = 32;

Response AnchorFault(const Request& req, const errcat::Fault& fault) {
  return cv1::ErrorResponse(req.request_id, cv1::BodyOf(fault));
}

Response FolderRecoveryRequired(const Request& req) {
  return ErrorAnswer(req, "HEAD-2019", "head.folder_recovery_required", "ERROR", "REQUIRE_ACTION");
}

bool AnchorBlockID(std::string_view id) { return id.size() == kAnchorBlockIDDigits && base::DecodeHex(id); }

// The lifecycle service gave up waiting for the local-intent lock before it
// began anything, so asking again later is safe.
bool AnchorTurnNotTaken(const base::Error& err) {
  if (!base::Is(err, commit::ErrLocalStatusBusy())) return false;
  const auto* begun = base::As<cv1::RepoLifecycleResult>(err);
  return begun == nullptr || (begun->OperationID.empty() && begun->State.empty() && begun->LocalPath.empty());
}

Response AnchorAttachRefused(const Request& req, const base::Error& err) {
  if (AnchorTurnNotTaken(err)) return ErrorAnswer(req, "HEAD-2026", "head.anchor_busy", "INFO", "RETRY_LOCAL");
  if (const errcat::Fault* fault = errcat::Find(err)) return AnchorFault(req, *fault);
  return CallFailed(req, "REPO-2002", "repo.invalid_local_intent", "REQUIRE_ACTION", err);
}

bool RemoteWorkUnfinished(const std::string& local_path) {
  return commit::HasPendingRemoteTree(local_path) || commit::HasPendingRemoteFileDelete(local_path);
}

Response AnchorReleaseRefused(const Request& req, const std::string& local_path, const base::Error& err) {
  talk::With("ipc").Warnf("local file release refused: %v", err);
  if (base::Is(err, commit::ErrRemoteTreePending()) || base::Is(err, commit::ErrRemoteFileDeletePending()) ||
      RemoteWorkUnfinished(local_path)) {
    return FolderRecoveryRequired(req);
  }
  if (base::Is(err, commit::ErrFileReleasePending()) || commit::HasPendingLocalMutation(local_path)) {
    return ErrorAnswer(req, "HEAD-2016", "head.release_pending", "ERROR", "RETRY");
  }
  return ErrorAnswer(req, "HEAD-2015", "head.release_refused", "ERROR", "RETRY");
}

}  // namespace

Response handleAnchorCreate(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoAnchorCreatePayload>(req);
  if (!p) return InvalidPayload(req);
  const AnchorPrecheck precheck = s.anchorPrecheck();
  if (!precheck) return ErrorAnswer(req, "HEAD-2009", "head.anchor_unavailable", "ERROR", "NONE");
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  const cv1::RepoSummary& sum = repo->summary;
  if (sum.Attached) return ErrorAnswer(req, "HEAD-2010", "head.anchor_attached", "ERROR", "NONE");
  const std::string local_path(base::TrimSpace(p->LocalPath));
  if (local_path.empty()) return ErrorAnswer(req, "HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION");

  if (base::Status checked = precheck(local_path); !checked) {
    if (const errcat::Fault* fault = errcat::Find(checked.error())) return AnchorFault(req, *fault);
    return CallFailed(req, "HEAD-2011", "head.anchor_refused", "REQUIRE_ACTION", checked.error());
  }
  const std::shared_ptr<RepositoryLifecycleService> lifecycle = s.lifecycleService();
  auto* attacher = dynamic_cast<AnchorAttacher*>(lifecycle.get());
  if (attacher == nullptr) return LifecycleUnavailable(req);
  if (repo->state->ProjectedState() != "active") {
    return ErrorAnswer(req, "REPO-2004", "repo.not_attachable", "ERROR", "RETRY");
  }
  // No budget here: the lifecycle service bounds its own wait for the
  // local-intent lock and admits the repository again once it holds it.
  auto begun = attacher->BeginAnchorAttach(p->ServerID, p->RepoID, local_path, sum.AttachmentPolicy == "required");
  if (!begun) return AnchorAttachRefused(req, begun.error());
  // URL and access are the server's, never the client's.
  auto approved = lifecycle->ApproveAttach(begun->OperationID, p->ServerID, p->RepoID, sum.URL, sum.Access);
  if (!approved) {
    return CallFailed(req, "REPO-2005", "repo.attachment_approval_failed", "REQUIRE_ACTION", approved.error());
  }
  return OkAnswer(req,
                  cv1::RepoHeadWriteResult{
                      .LocalPath = approved->LocalPath, .State = "attaching", .OperationID = approved->OperationID});
}

Response handleAnchorConsent(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoAnchorConsentPayload>(req);
  if (!p || !AnchorBlockID(p->BlockID)) return InvalidPayload(req);
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  const AnchorConsent consent = s.anchorConsent();
  if (!consent || !repo->summary.Attached || !base::IsAbsPath(repo->summary.LocalPath)) {
    return ErrorAnswer(req, "HEAD-2005", "head.anchor_required", "ERROR", "NONE");
  }
  CallBudget budget(s, kAnchorConsentBudget);
  // Whatever the cause (the attachment changed, the block expired or belongs
  // to an earlier provider session), the user can only look again.
  if (base::Status applied = consent(budget.ctx(), *p); !applied) {
    return ErrorAnswer(req, "HEAD-2006", "head.materialize_failed", "ERROR", "NONE");
  }
  return OkAnswer(req, cv1::RepoAnchorConsentResult{.Allowed = p->Allow});
}

Response handleAnchorRelease(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoAnchorReleasePayload>(req);
  if (!p) return InvalidPayload(req);
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  const AnchorRelease release = s.anchorRelease();
  if (!release) return ErrorAnswer(req, "HEAD-2014", "head.release_unavailable", "ERROR", "NONE");
  // Only a path that needs no cleaning names exactly the file the user saw.
  const std::optional<std::string> clean = cleanHeadPath(p->Path);
  if (!clean || *clean != p->Path || clean->empty() || !fileReleaseSelection(*clean)) {
    return ErrorAnswer(req, "HEAD-2002", "head.bad_path", "ERROR", "NONE");
  }
  const cv1::RepoSummary& sum = repo->summary;
  if (!sum.Attached || !base::IsAbsPath(sum.LocalPath)) {
    return ErrorAnswer(req, "HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION");
  }
  if (RemoteWorkUnfinished(sum.LocalPath)) return FolderRecoveryRequired(req);

  CallBudget budget(s, kAnchorReleaseBudget);
  if (base::Status released = release(budget.ctx(), p->ServerID, p->RepoID, *clean); !released) {
    return AnchorReleaseRefused(req, sum.LocalPath, released.error());
  }
  return OkAnswer(req, cv1::RepoHeadWriteResult{.LocalPath = sum.LocalPath, .Path = *clean, .State = "attached"});
}

}  // namespace tavrel::ipcserver::detail
