// relocation_queue.cpp: moves of the existing working copy wait in the
// queue, still attached and running, until no unfinished local work blocks
// them; then they run under the local-intent lock, and a failure that only
// means "not now" puts them back to waiting.
#include <algorithm>
#include <string>
#include <vector>

#include "pkg/commit/errors.hpp"
#include "pkg/provisioner/relocation.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {
namespace {

namespace lr = localrepo;

// A queued relocation that has not ended: waiting ("attached") or started
// ("relocating"); the flag stays set until completion or rollback.
bool queuedEligible(const lr::Record& r) {
  return r.RelocationQueued && !r.RemoteDeletionObserved &&
         (r.State == lr::kStateAttached || r.State == lr::kStateRelocating);
}

}  // namespace

bool detail::relocationMutationBlocked(const lr::Record& record) {
  const std::string& root = record.LocalPath;
  if (record.RelocationPreserveRecovery) {
    // A pending working-copy recovery travels with the copy; a publication
    // only under its proof.
    if (commit::HasPendingLocalTransaction(root)) return true;
    if (commit::HasUnresolvedCommit(root) && !publicationRelocationAllowed(root, record)) return true;
    if (!record.RelocationCopyJournal.empty()) {
      const std::string& pending = record.PendingLocalPath;
      if (commit::HasUnresolvedCommit(pending) && !publicationRelocationAllowed(pending, record)) return true;
      if (commit::HasPendingLocalTransaction(pending)) return true;
    }
    return false;
  }
  return commit::HasUnresolvedCommit(root) || commit::HasPendingLocalMutation(root);
}

void DaemonProvisioner::requeuePendingRelocations() {
  std::vector<lr::Record> records = local_->List();
  std::stable_sort(records.begin(), records.end(),
                   [](const lr::Record& a, const lr::Record& b) { return a.UpdatedAt < b.UpdatedAt; });
  for (const lr::Record& r : records) {
    if (!queuedEligible(r)) continue;
    // A failed conversion waits for the user, not for the timer.
    if (!r.ConversionID.empty() && !r.LastError.empty()) continue;
    Enqueue(r.OperationID);
  }
}

void DaemonProvisioner::runQueuedRelocation(const base::Context& ctx, const std::string& operation_id) {
  base::Result<LocalIntentRelease> held = waitForCreationTurn(ctx);
  if (!held) return;
  std::optional<lr::Record> rec = local_->Get(operation_id);
  if (!rec || !rec->ConversionID.empty() || !queuedEligible(*rec)) return;
  std::optional<clientprofile::Profile> profile = Profile(rec->ServerID);
  if (!profile) return;
  if (anchorHooks_.relocationCheck) {
    if (base::Status st = anchorHooks_.relocationCheck(*rec); !st) {
      // Only a move that has not started ends here; a started one has
      // already left its runtime and finishes or rolls back on its own.
      if (rec->State == lr::kStateAttached) {
        base::IgnoreError(local_->FailRelocation(operation_id, st.error()), "the record keeps waiting otherwise");
        talk::With("relocation:" + operation_id).Warnf("queued relocation refused: %v", st.error());
      }
      return;
    }
  }
  if (detail::relocationMutationBlocked(*rec)) return;
  if (rec->State == lr::kStateAttached) {
    base::Result<lr::Record> started = local_->StartQueuedRelocation(*rec);
    if (!started) return;
    rec = *started;
    if (relocationCut(kRelocationStepStarted)) return;
  }
  if (!ctx.IsDone()) runRelocate(ctx, *rec, *profile);
}

bool DaemonProvisioner::deferQueuedRelocation(const base::Context& ctx, const base::Error& cause,
                                              const lr::Record& record) {
  if (!record.RelocationQueued) return false;
  // The daemon is stopping or the operation was cancelled: the record stays
  // as it is and the next run resumes it.
  if (ctx.IsDone()) return true;
  if (!base::Is(cause, commit::ErrLocalStatusBusy()) && !commit::HasPendingLocalMutation(record.LocalPath)) {
    return false;
  }
  base::Result<lr::Record> deferred = local_->DeferQueuedRelocation(record);
  if (!deferred) {
    talk::With("relocation:" + record.OperationID).Warnf("retain queued move: %v", deferred.error());
    return true;
  }
  if (std::optional<clientprofile::Profile> profile = Profile(record.ServerID)) {
    publishLocalRecord(ctx, *deferred, *profile);
  }
  if (anchorHooks_.anchorChanged) anchorHooks_.anchorChanged();
  return true;
}

}  // namespace tavrel::provisioner
