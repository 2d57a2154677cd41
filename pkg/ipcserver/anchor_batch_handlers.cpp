// The Explorer folder actions: the preview of a download or release of
// every file below a folder of an anchor, its confirmation against the
// preview's fingerprint, the queueing of a confirmed release, and the state
// of a queued release.
//
// The Explorer provider's batch service does the work; these handlers check
// the request against the server's view and map the service's refusals.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/anchorqueue/queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/anchor_batch.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

// Turns folder action requests into calls on the batch service and its errors into catalogue
// answers. A request is decoded and checked for form, matched to a repository by headRepo, and
// only then reaches the service under a time budget. Preview and execution failures pass through
// BatchRefused, which also asks commit about work pending in the local folder, and then through
// the error table in AnchorBatchFailure. The queue commands use BatchFailed, which reads the error
// alone. A client previews first, because execution and queueing both need a fingerprint.
const base::Error& ErrAnchorSelectionChanged() {
  static const base::Error e = base::Error::New("folder selection changed; preview and confirm again");
  return e;
}
const base::Error& ErrAnchorRecoveryRequired() {
  static const base::Error e = base::Error::New("folder publication requires verified recovery");
  return e;
}
const base::Error& ErrAnchorPathMissing() {
  static const base::Error e = base::Error::New("repository path is absent from the local folder");
  return e;
}

namespace {

// Accepts null, so the result of errcat::Find can be passed in unchecked. A fault with another key
// gives false and is mapped like an ordinary error.
bool IntegrityFault(const errcat::Fault* fault) {
  return fault != nullptr && (fault->Spec.Key.str() == "sync.download_integrity_held" ||
                              fault->Spec.Key.str() == "sync.download_integrity_pending");
}

bool PermissionRefusal(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace

// The first match wins, so an error wrapping two known causes takes the earlier entry. The action
// matters only when nothing matches: "helper gone" becomes HEAD-2015 for a release and HEAD-2006
// for a download.
AnchorBatchCode AnchorBatchFailure(const base::Error& err, std::string_view action) {
  if (const errcat::Fault* fault = errcat::Find(err); IntegrityFault(fault)) {
    return {fault->Spec.Code.str(), fault->Spec.Key.str(), fault->Spec.Hint.str()};
  }
  if (base::Is(err, commit::ErrRemoteTreePending()) || base::Is(err, commit::ErrRemoteFileDeletePending())) {
    return {"HEAD-2019", "head.folder_recovery_required", "REQUIRE_ACTION"};
  }
  // BatchRefused has its own HEAD-2016 branch, with the hint RETRY, that runs before this table.
  // The hint here therefore serves callers that come straight to the table, such as the queue
  // command.
  if (base::Is(err, commit::ErrFileReleasePending())) return {"HEAD-2016", "head.release_pending", "REQUIRE_ACTION"};
  if (base::Is(err, ErrAnchorRecoveryRequired())) {
    return {"HEAD-2019", "head.folder_recovery_required", "REQUIRE_ACTION"};
  }
  if (base::Is(err, ErrAnchorPathMissing())) return {"HEAD-2023", "head.folder_path_missing", "REQUIRE_ACTION"};
  if (base::Is(err, commit::ErrLocalStatusBusy())) return {"HEAD-2018", "head.folder_busy", "RETRY_LOCAL"};
  if (base::Is(err, ErrAnchorSelectionChanged())) return {"HEAD-2017", "head.folder_changed", "REQUIRE_ACTION"};
  if (base::Is(err, ErrDepthUnavailable())) return {"HEAD-2020", "head.folder_unavailable", "NONE"};
  if (base::Is(err, base::ErrDeadlineExceeded())) return {"HEAD-2021", "head.folder_wait_timeout", "RETRY_LOCAL"};
  if (PermissionRefusal(err)) return {"HEAD-2022", "head.folder_permission", "REQUIRE_ACTION"};
  if (action == "release") return {"HEAD-2015", "head.release_refused", "RETRY"};
  return {"HEAD-2006", "head.materialize_failed", "RETRY"};
}

namespace detail {

namespace {

// A folder action waits for the files' downloads or releases one by one.
constexpr auto kAnchorBatchBudget = 1800s;
// The queue's budget covers only the durable enqueueing.
constexpr auto kAnchorQueueBudget = 10s;
// Inclusive: 20000 files are accepted and 20001 are an invalid payload.
constexpr int64_t kMaxQueuedFiles = 20000;

// The path must already equal its cleaned form. A spelling that cleaning would alter is refused,
// not rewritten, so the service acts on exactly the text the client sent. Actions are
// case-sensitive: "Download" fails.
bool validAnchorBatchSelection(const cv1::RepoAnchorPlanPayload& p) {
  if (p.ServerID.empty() || p.RepoID.empty()) return false;
  if (p.Action != "download" && p.Action != "release") return false;
  if (p.Path == ".") return true;
  const std::optional<std::string> clean = cleanHeadPath(p.Path);
  return clean && *clean == p.Path && !clean->empty() && fileReleaseSelection(*clean);
}

// Checks form only: 64 hexadecimal digits of either case decode to 32 bytes, while 63 or 65 digits
// fail. Whether the value still matches the folder is left to the service.
bool Fingerprint(std::string_view text) {
  const std::optional<std::string> bytes = base::DecodeHex(text);
  return bytes && bytes->size() == 32;
}

// The identifier in its one canonical form, so that the queue and a later
// status question meet on the same text whichever form the client wrote.
std::optional<std::string> IntentID(std::string_view text) {
  auto id = base::Uuid::Parse(text);
  if (!id) return std::nullopt;
  return id->String();
}

Response BatchFailed(const Request& req, const base::Error& err, std::string_view action) {
  const AnchorBatchCode c = AnchorBatchFailure(err, action);
  return ErrorAnswer(req, c.code, c.key, "ERROR", c.hint);
}

// The order matters. Unfinished remote work is reported before a pending local change, and both
// before the error's own meaning, so an error that mentions neither still leads the user to the
// work blocking the folder.
Response BatchRefused(const Request& req, const std::string& local_path, const base::Error& err,
                      std::string_view action) {
  if (base::Is(err, commit::ErrRemoteTreePending()) || base::Is(err, commit::ErrRemoteFileDeletePending()) ||
      commit::HasPendingRemoteTree(local_path) || commit::HasPendingRemoteFileDelete(local_path)) {
    return ErrorAnswer(req, "HEAD-2019", "head.folder_recovery_required", "ERROR", "REQUIRE_ACTION");
  }
  if (commit::IsLocalMutationPending(err) || commit::HasPendingLocalMutation(local_path)) {
    return ErrorAnswer(req, "HEAD-2016", "head.release_pending", "ERROR", "RETRY");
  }
  // Answers with the body built from the fault itself. BatchFailed would keep only its code, key
  // and hint and set the severity to ERROR.
  if (const errcat::Fault* fault = errcat::Find(err); IntegrityFault(fault)) {
    return cv1::ErrorResponse(req.request_id, cv1::BodyOf(*fault));
  }
  return BatchFailed(req, err, action);
}

Response BatchUnavailable(const Request& req) {
  return ErrorAnswer(req, "HEAD-2014", "head.release_unavailable", "ERROR", "NONE");
}

}  // namespace

// Previews (execute false) and executions share one payload type and the same checks. The
// fingerprint is examined only for an execution, since a preview is what hands it out.
Response handleAnchorBatch(Server& s, const Request& req, bool execute) {
  auto p = DecodePayload<cv1::RepoAnchorBatchPayload>(req);
  if (!p || !validAnchorBatchSelection(p->RepoAnchorPlanPayload)) return InvalidPayload(req);
  const cv1::RepoAnchorPlanPayload& plan = p->RepoAnchorPlanPayload;
  auto repo = headRepo(s, req, plan.ServerID, plan.RepoID);
  if (!repo) return std::move(repo.error());
  const std::shared_ptr<AnchorBatchService> batch = s.anchorBatchService();
  if (!batch) return BatchUnavailable(req);
  const cv1::RepoSummary& sum = repo->summary;
  if (!sum.Attached || !base::IsAbsPath(sum.LocalPath)) {
    return ErrorAnswer(req, "HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION");
  }
  // Stops previews as well as executions before the service is asked.
  if (commit::HasPendingRemoteTree(sum.LocalPath)) {
    return ErrorAnswer(req, "HEAD-2019", "head.folder_recovery_required", "ERROR", "REQUIRE_ACTION");
  }
  CallBudget budget(s, kAnchorBatchBudget);
  const talk::Logger log = talk::With("ipc");
  if (execute) {
    if (!Fingerprint(p->Fingerprint)) return InvalidPayload(req);
    auto done = batch->Execute(budget.ctx(), *p);
    if (done) return OkAnswer(req, *done);
    // A busy folder and a changed selection are ordinary outcomes that the client can answer by
    // asking again, so they stay out of the log. The preview below leaves out only the busy case.
    if (!base::Is(done.error(), commit::ErrLocalStatusBusy()) && !base::Is(done.error(), ErrAnchorSelectionChanged())) {
      log.Warnf("Explorer folder action refused: %v", done.error());
    }
    return BatchRefused(req, sum.LocalPath, done.error(), plan.Action);
  }
  auto preview = batch->Plan(budget.ctx(), plan);
  if (preview) return OkAnswer(req, *preview);
  if (!base::Is(preview.error(), commit::ErrLocalStatusBusy())) {
    log.Warnf("Explorer folder preview refused: %v", preview.error());
  }
  return BatchRefused(req, sum.LocalPath, preview.error(), plan.Action);
}

// With submit false this answers the state of an earlier release; otherwise it queues a new one.
Response handleAnchorQueue(Server& s, const Request& req, bool submit) {
  if (!submit) {
    auto p = DecodePayload<cv1::RepoAnchorQueueStatusPayload>(req);
    // A payload that fails to decode also leaves id empty, so the next check covers both cases and
    // p can be dereferenced after it.
    const std::optional<std::string> id = p ? IntentID(p->IntentID) : std::nullopt;
    if (!id) return InvalidPayload(req);
    auto repo = headRepo(s, req, p->ServerID, p->RepoID);
    if (!repo) return std::move(repo.error());
    const std::shared_ptr<AnchorBatchService> batch = s.anchorBatchService();
    // The cast gives null both for a missing service and for one without a queue. The raw pointer
    // refers into the object held by batch, which must stay in scope while queue is used.
    auto* queue = dynamic_cast<AnchorReleaseQueueService*>(batch.get());
    if (queue == nullptr) return BatchUnavailable(req);
    for (const cv1::RepoAnchorQueueResult& r : queue->QueuedReleases()) {
      // The intent alone is not enough: the same identifier listed under another server or
      // repository must not answer this question.
      if (r.IntentID == *id && r.ServerID == p->ServerID && r.RepoID == p->RepoID) return OkAnswer(req, r);
    }
    return ErrorAnswer(req, "HEAD-2020", "head.folder_unavailable", "ERROR", "NONE");
  }
  auto p = DecodePayload<cv1::RepoAnchorQueuePayload>(req);
  if (!p) return InvalidPayload(req);
  const cv1::RepoAnchorPlanPayload& plan = p->RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  const std::optional<std::string> id = IntentID(p->IntentID);
  if (plan.Action != "release" || !validAnchorBatchSelection(plan) || p->Files < 1 || p->Files > kMaxQueuedFiles ||
      !Fingerprint(p->RepoAnchorBatchPayload.Fingerprint) || !id) {
    return InvalidPayload(req);
  }
  // Must precede Queue, which would otherwise receive the client's spelling, and the status
  // comparison above would miss it.
  p->IntentID = *id;
  auto repo = headRepo(s, req, plan.ServerID, plan.RepoID);
  if (!repo) return std::move(repo.error());
  const std::shared_ptr<AnchorBatchService> batch = s.anchorBatchService();
  auto* queue = dynamic_cast<AnchorReleaseQueueService*>(batch.get());
  if (queue == nullptr) return BatchUnavailable(req);
  CallBudget budget(s, kAnchorQueueBudget);
  auto queued = queue->Queue(budget.ctx(), *p);
  if (queued) return OkAnswer(req, *queued);
  // AnchorBatchFailure has no entry for a full queue, so without this branch it would answer the
  // general HEAD-2015.
  if (base::Is(queued.error(), anchorqueue::ErrFull())) {
    return ErrorAnswer(req, "HEAD-2024", "head.release_queue_full", "ERROR", "REQUIRE_ACTION");
  }
  return BatchFailed(req, queued.error(), "release");
}

}  // namespace detail
}  // namespace tavrel::ipcserver
