// batch_queue.cpp: confirmed folder releases queued and run in the
// background, one job at a time from the anchor manager's loop.
#include <set>

#include "pkg/anchors/batch.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/ipcserver/anchor_batch.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

using namespace std::chrono_literals;
namespace aq = anchorqueue;

namespace {

// One queued release may take this long before its run ends.
constexpr auto kJobLimit = 30min;
// Shown by QueuedReleases() as the detail of each unfinished release once the store reports a
// fault.
constexpr std::string_view kPersistenceFailed =
    "release queue persistence failed; retained disk evidence must be inspected before replay";

// True only while the record is still the attached anchor the release was confirmed for. The URL
// and the local path are compared too, so an anchor moved to another folder no longer matches. An
// absent record gives false.
bool Belongs(const std::optional<localrepo::Record>& rec, const aq::Intent& in) {
  const cv1::RepoAnchorPlanPayload& plan = in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  return rec && rec->State == localrepo::kStateAttached && rec->Anchor && rec->ServerID == plan.ServerID &&
         rec->RepoID == plan.RepoID && rec->RepoURL == in.RepoURL && rec->LocalPath == in.Root;
}

}  // namespace

// Turns an error into a finished result in state failed. Completed is 0 and Total is the confirmed
// file count, so a release of 5 files that fails here reads 0 of 5.
cv1::RepoAnchorBatchResult queueFailure(const aq::Intent& intent, const base::Error& err) {
  const ipcserver::AnchorBatchCode code = ipcserver::AnchorBatchFailure(err, "release");
  return cv1::RepoAnchorBatchResult{.LocalPath = intent.Root,
                                    .Path = intent.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Path,
                                    .State = std::string(aq::kStateFailed),
                                    .Completed = 0,
                                    .Total = intent.Payload.Files,
                                    .FailureCode = code.code,
                                    .FailureKey = code.key,
                                    .FailureDetail = aq::Diagnostic(&err)};
}

anchorQueuedBatchAdapter::anchorQueuedBatchAdapter(anchorBatchDeps deps, std::unique_ptr<aq::Store> queue)
    : anchorBatchAdapter(std::move(deps)), queue_(std::move(queue)) {
  // Fired from the start, so that wait() returns at once when no job was ever started.
  jobDone_ = base::Signal();
  jobDone_.Fire();
}

// The background job uses this object through its pointer, so the members must outlive it.
anchorQueuedBatchAdapter::~anchorQueuedBatchAdapter() { wait(); }

// Takes a confirmed release into the queue. The order matters: a repeated confirmation is answered
// first, then the anchor must be attached and its record current, and only then is the file list
// taken from the remembered plan and stored with the intent.
base::Result<cv1::RepoAnchorQueueResult> anchorQueuedBatchAdapter::Queue(const base::Context& ctx,
                                                                         const cv1::RepoAnchorQueuePayload& p) {
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  // A confirmation already taken is answered even once its anchor or its
  // plan has gone.
  for (const aq::Intent& in : queue_->List()) {
    if (in.Payload.IntentID != p.IntentID) continue;
    // The same ID with an equal payload is a repeat and gets the stored result; the same ID with a
    // different payload is a conflict.
    if (cv1::Marshal(in.Payload) != cv1::Marshal(p)) return base::Fail(aq::ErrConflict());
    return in.Result;
  }
  const cv1::RepoAnchorPlanPayload& plan = p.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  std::optional<localrepo::Record> found;
  if (deps_.lifecycle) {
    for (localrepo::Record& rec : deps_.lifecycle->List()) {
      if (rec.ServerID == plan.ServerID && rec.RepoID == plan.RepoID && rec.Anchor &&
          rec.State == localrepo::kStateAttached) {
        found = std::move(rec);
        break;
      }
    }
  }
  // Also reached when there is no lifecycle store.
  if (!found) return base::Fail(ipcserver::ErrDepthUnavailable());
  TAVREL_TRY(deps_.manager->currentReleaseRecord(*found));
  const std::optional<aq::Snapshot> snapshot = plans().get(p, found->OperationID, found->RepoURL, found->LocalPath);
  if (!snapshot) return base::Fail(ipcserver::ErrAnchorSelectionChanged());
  const aq::Intent added =
      TAVREL_TRY(queue_->EnqueueSnapshot(p, found->OperationID, found->RepoURL, found->LocalPath, snapshot));
  // The loop's next turn need not wait for its period.
  deps_.manager->notifyLifecycle();
  return added.Result;
}

// Reports the queue as it should be shown. With a store fault, queued and running releases appear
// as failed, finished ones keep their result. Only copies are changed, never the stored intents.
std::vector<cv1::RepoAnchorQueueResult> anchorQueuedBatchAdapter::QueuedReleases() {
  const std::string fault = queue_->Fault();
  std::vector<cv1::RepoAnchorQueueResult> out;
  for (const aq::Intent& in : queue_->List()) {
    cv1::RepoAnchorQueueResult r = in.Result;
    // A reference into the copy: it must be tested before State is overwritten below.
    const std::string& state = r.RepoAnchorBatchResult.State;
    if (!fault.empty() && (state == aq::kStateQueued || state == aq::kStateRunning)) {
      r.RepoAnchorBatchResult.State = std::string(aq::kStateFailed);
      r.RepoAnchorBatchResult.FailureCode = std::string(aq::kInterruptedCode);
      r.RepoAnchorBatchResult.FailureKey = std::string(aq::kInterruptedKey);
      r.RepoAnchorBatchResult.FailureDetail = std::string(kPersistenceFailed);
      r.UpdatedAt = fault;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Tells whether the intent can run now. False without a change to the queue means the connection
// is not up yet and the intent stays queued; an intent whose anchor no longer belongs to it is set
// to failed first. An error means that this could not be stored.
base::Result<bool> anchorQueuedBatchAdapter::ready(const aq::Intent& intent) {
  const std::optional<localrepo::Record> rec =
      deps_.lifecycle ? deps_.lifecycle->Get(intent.OperationID) : std::nullopt;
  if (Belongs(rec, intent)) {
    const std::optional<anchorConnection> live = deps_.manager->connection(rec->ServerID, rec->RepoID);
    return live && live->bridge && live->root == rec->LocalPath && !live->ctx.IsDone();
  }
  // The anchor went or moved: this intent can never run.
  TAVREL_TRY(queue_->Set(intent.Payload.IntentID, aq::kStateQueued,
                         queueFailure(intent, ipcserver::ErrAnchorSelectionChanged())));
  return false;
}

base::Result<cv1::RepoAnchorBatchResult> anchorQueuedBatchAdapter::run(const base::Context& ctx,
                                                                       const aq::Intent& intent) {
  const std::optional<localrepo::Record> rec =
      deps_.lifecycle ? deps_.lifecycle->Get(intent.OperationID) : std::nullopt;
  // Checked again because the anchor may have changed since ready(). The snapshot must be present,
  // as it is dereferenced below.
  if (!Belongs(rec, intent) || !intent.Snap) return queueFailure(intent, ipcserver::ErrAnchorSelectionChanged());
  runtime::KillPoint(runtime::kKillQueueRunning);
  base::Result<cv1::RepoAnchorBatchResult> ran =
      executeSnapshot(ctx, intent.Payload.RepoAnchorBatchPayload, intent.Payload.Files, &*intent.Snap);
  // A busy status stays an error, the same one job() hands to aq::Tick, while other failures
  // become a failed result.
  if (!ran && base::Is(ran.error(), commit::ErrLocalStatusBusy())) return base::Fail(ran.error());
  if (!ran) return queueFailure(intent, ran.error());
  return ran;
}

// Starts one job in the background and returns. A turn that finds a job still running does
// nothing.
void anchorQueuedBatchAdapter::tick(const base::Context& ctx) {
  if (ctx.IsDone()) return;
  if (active_.exchange(true)) return;
  const base::Signal done;
  {
    std::lock_guard lock(jobMu_);
    // Stored before the job starts, so a wait() that follows this call waits for this job and not
    // for the one before.
    jobDone_ = done;
  }
  runtime::Go(ctx, "Explorer release queue", [this, ctx, done] {
    job(ctx);
    // Cleared before the signal fires: whoever returns from wait() can start the next job, and the
    // job touches no member after the destructor may go on.
    active_.store(false);
    done.Fire();
  });
}

void anchorQueuedBatchAdapter::wait() {
  base::Signal done;
  {
    std::lock_guard lock(jobMu_);
    // Copied under the lock and awaited outside it, so that a long job does not block tick().
    done = jobDone_;
  }
  done.WaitForever();
}

void anchorQueuedBatchAdapter::job(const base::Context& loop) {
  std::map<std::string, std::string> before;
  // The results before the pass, by intent, to find afterwards which ones changed.
  for (const aq::Intent& in : queue_->List()) before[in.Payload.IntentID] = cv1::Marshal(in.Result);
  auto [ctx, cancel] = base::Context::WithTimeout(loop, kJobLimit);
  base::Status pass = aq::Tick(
      runner_, ctx, *queue_, commit::ErrLocalStatusBusy(), [this](const aq::Intent& in) { return ready(in); },
      [this](const base::Context& c, const aq::Intent& in) { return run(c, in); });
  cancel();
  if (!pass && !loop.IsDone()) {
    // The same message is logged once, not on every turn; a pass that succeeds clears it, so a
    // later return is logged again. An error caused by the loop's own end is not logged.
    if (pass.error().Message() != lastError_) deps_.log.Warnf("Explorer release queue stopped: %v", pass.error());
    lastError_ = pass.error().Message();
  } else if (pass) {
    lastError_.clear();
  }
  if (deps_.contract == nullptr) return;
  std::set<std::string> changed;
  for (const aq::Intent& in : queue_->List()) {
    auto it = before.find(in.Payload.IntentID);
    // An intent queued during the pass has no earlier result and counts as changed. The set gives
    // one event per repository, even if two of its releases changed.
    if (it == before.end() || it->second != cv1::Marshal(in.Result)) {
      changed.insert(in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload.RepoID);
    }
  }
  for (const std::string& repo_id : changed) deps_.contract->NewRepoEvent(repo_id, "repo.state_changed");
}

}  // namespace tavrel::anchors
