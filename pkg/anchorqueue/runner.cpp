// runner.cpp: one pass over the queue, starting at most one intent.
#include "pkg/anchorqueue/queue.hpp"

namespace tavrel::anchorqueue {

namespace {

cv1::RepoAnchorBatchResult Only(std::string_view state) {
  return cv1::RepoAnchorBatchResult{.State = std::string(state)};
}

// Each move starts from "running", the state Tick stored. Busy returns the intent to "queued" for
// a later pass.
base::Status Settle(Store& store, const Intent& intent, const base::Error& busy,
                    const base::Result<cv1::RepoAnchorBatchResult>& ran) {
  const std::string& id = intent.Payload.IntentID;
  if (!ran && base::Is(ran.error(), busy)) return store.Set(id, kStateRunning, Only(kStateQueued));
  if (!ran) {
    cv1::RepoAnchorBatchResult failed = Only(kStateFailed);
    failed.FailureCode = std::string(kInterruptedCode);
    failed.FailureKey = std::string(kInterruptedKey);
    failed.FailureDetail = Diagnostic(&ran.error());
    base::Status stored = store.Set(id, kStateRunning, failed);
    // The execution's error comes first and a failed save is joined to it, so neither hides the
    // other.
    std::vector<base::Error> errors{ran.error()};
    if (!stored) errors.push_back(stored.error());
    return base::Fail(base::Join(std::move(errors)));
  }
  cv1::RepoAnchorBatchResult outcome = *ran;
  // The queue stores a partial result as failed, keeping its count and code: 1 of 2 files with
  // HEAD-2015 stays exactly that.
  if (outcome.State == kStatePartial) outcome.State = std::string(kStateFailed);
  return store.Set(id, kStateRunning, outcome);
}

}  // namespace

base::Status Tick(Runner& runner, const base::Context& ctx, Store& store, const base::Error& busy,
                  const ReadyFunc& ready, const ExecuteFunc& execute) {
  // A second pass returns at once instead of waiting; the lock is held until Settle has stored the
  // outcome.
  std::unique_lock lock(runner.mu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::Ok();
  for (const Intent& intent : store.List()) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    if (intent.Result.RepoAnchorBatchResult.State != kStateQueued) continue;
    base::Result<bool> admitted = ready(intent);
    if (!admitted && !base::Is(admitted.error(), busy)) return base::Fail(admitted.error());
    if (!admitted || !*admitted) continue;
    // Saved before the execution, so a stop in between is found as interrupted at the next
    // opening. If this save fails, nothing is executed.
    TAVREL_TRY(store.Set(intent.Payload.IntentID, kStateQueued, Only(kStateRunning)));
    return Settle(store, intent, busy, execute(ctx, intent));
  }
  return base::Ok();
}

}  // namespace tavrel::anchorqueue
