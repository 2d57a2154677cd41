// attempt.cpp: the order of checks, holds and locks of one publication attempt.
#include <unistd.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using detail::pendingEntry;

// Carries staged changes of one working copy through a single publication attempt, from settling
// leftovers to handing a reconciled batch to the commit. TryCommitLocked fixes the order: recover,
// collect candidates, cut a batch, check deliveries, reconcile, take the holds, check again and
// publish. The head read helpers start a repository read alongside the checks and give it to the
// recovery transaction, which keeps it until the commit takes it or the attempt ends. The staging
// lock is held just while candidates are collected, whereas the commit's holds live in a Deferred
// that lasts until the attempt returns.
std::unique_ptr<HeadRead> Service::newHeadRead(const base::Context& ctx) {
  // Only on the durable road, and only where the read need not wait for
  // Cli's commands.
  if (!dynamic_cast<CommitTransaction*>(recovery()) ||
      !client::Offering(Cli.get(), client::Operation::kCommitTransaction)) {
    return nullptr;
  }
  if (!client::Offering(HeadCli.get(), client::Operation::kCommitTransaction)) return nullptr;
  return std::make_unique<HeadRead>(ctx, HeadCli, RepoURL);
}

// Takes ownership in either case: when recovery() is no CommitTransaction, the read is destroyed
// on return instead of being kept.
void Service::adoptHeadReadLocked(std::unique_ptr<HeadRead> read) {
  if (auto* transaction = dynamic_cast<CommitTransaction*>(recovery()); transaction && read) {
    transaction->AdoptHeadRead(std::move(read));
  }
}

// A read already held is kept, so calling this twice does not start a second one. newHeadRead may
// give null, which adoptHeadReadLocked ignores.
void Service::beginHeadReadLocked(const base::Context& ctx) {
  auto* transaction = dynamic_cast<CommitTransaction*>(recovery());
  if (transaction && !transaction->HoldsHeadRead()) adoptHeadReadLocked(newHeadRead(ctx));
}

void Service::endHeadReadLocked() {
  if (auto* transaction = dynamic_cast<CommitTransaction*>(recovery())) transaction->EndHeadRead();
}

std::shared_ptr<commit::Attempter> NewPublicationAttempter(Service& svc) {
  return std::make_shared<PublicationAttempter>(svc);
}

// An outcome with no field set means there was nothing to do or the batch is still waiting; errors
// travel in err, not as a separate result.
AttemptOutcome PublicationAttempter::TryCommitLocked(const base::Context& ctx, const std::string& wc,
                                                     AttemptMode mode) {
  AttemptOutcome out;
  auto fail = [&](base::Error e) {
    out.err = base::Fail(std::move(e));
    return out;
  };
  // A HEAD read that this attempt's commit did not take is of no use to
  // the next one.
  const base::ScopeExit endHeadRead([this] { s_.endHeadReadLocked(); });
  auto recovered = settleBeforeAttempt(ctx, wc);
  if (!recovered) return fail(recovered.error());
  // A recovered earlier commit ends the attempt here; what is staged now is left for another
  // attempt.
  if (*recovered) {
    out.recovered = true;
    return out;
  }
  auto taken = takeCandidates(mode);
  if (!taken) return fail(taken.error());
  auto& [candidates, shout] = *taken;
  // An empty queue is normal for a background attempt, but a waiting shout comment means someone
  // asked for a publication and must get an error instead of silence.
  if (candidates.empty()) {
    if (!shout.empty()) return fail(shout::ErrNothingToPublish());
    return out;
  }
  if (!mode.force && !mode.continuation && sizeTierWaits(candidates, s_.now())) return out;
  if (s_.passports()) {
    if (auto st = s_.passports()->CheckPublication(ctx); !st) return fail(st.error());
  }
  // selectBatch takes a prefix, so the order decides what is cut off. A folder sorts before its
  // contents ("docs" before "docs/a.txt"), hence a cut cannot take a child and leave its staged
  // parent behind.
  std::sort(candidates.begin(), candidates.end(),
            [](const pendingEntry& a, const pendingEntry& b) { return a.item->Rel < b.item->Rel; });
  // Limits of zero or less fall back to the defaults. With a limit of 2 files and small candidates
  // a, b and c, the batch is a and b, and limited becomes true.
  const std::vector<pendingEntry> batch =
      detail::selectBatch(candidates, s_.Rules.MaxBatchFiles > 0 ? s_.Rules.MaxBatchFiles : kDefaultMaxBatchFiles,
                          s_.Rules.MaxBatchBytes > 0 ? s_.Rules.MaxBatchBytes : kDefaultMaxBatchBytes);
  const bool limited = batch.size() < candidates.size();
  // Compared again after publish to tell whether this attempt really added a commit.
  const int64_t commitsBefore = s_.commitBatches_.load();
  // The server's answer comes while the batch is checked and scheduled.
  s_.beginHeadReadLocked(ctx);
  if (auto st = checkDeliveries(ctx, wc, batch); !st) return fail(st.error());
  auto reconciled = reconcile(ctx, wc, batch);
  // Runs before the error check so that drops made by a reconciliation that then failed are still
  // cleaned up.
  forgetDropped();
  if (!reconciled) return fail(reconciled.error());
  ReconciledBatch& rb = *reconciled;
  if (rb.targets.empty()) {
    // A request must not hear that nothing is pending while its batch stays
    // queued (a changed file renamed before the scanner's next pass, an
    // entry whose folder is not on this disk yet): it is told what waits.
    if (!shout.empty()) {
      if (std::string waiting = stillQueued(batch); !waiting.empty()) {
        return fail(base::Error::New(base::Sprintf("pending changes not publishable yet: %s", waiting)));
      }
    }
    return out;
  }
  shoutNotice(wc, rb.targets);
  // Declared in this scope so the holds outlast publish. If holdForCommit fails halfway, those
  // already added are released on return as well.
  Deferred held;
  if (auto st = holdForCommit(ctx, wc, batch, rb, held); !st) return fail(st.error());
  // The first integrity check covered the batch's paths. This one covers the reconciled targets,
  // after the waits for slot and mutex during which files may have changed.
  if (auto st = s_.checkDownloadIntegrity(wc, rb.targets); !st) return fail(st.error());
  if (auto st = publish(ctx, wc, batch, rb, shout); !st) return fail(st.error());
  // Further work is announced only if the batch was cut, the commit counter rose and something is
  // still staged; an attempt that committed nothing must not call for a continuation.
  if (limited && ctx.Err() && s_.commitBatches_.load() > commitsBefore && s_.stagingLen() > 0) out.more = true;
  return out;
}

// True means recoverCommit settled an earlier commit, false means the attempt may go on. The
// refusals for pending recovery or mutation stand first, before the steps that repair the queue or
// the working copy.
base::Result<bool> PublicationAttempter::settleBeforeAttempt(const base::Context& ctx, const std::string& wc) {
  if (s_.guards().workingRecoveryRequired.load()) return base::Fail(ErrWorkingCopyRecoveryPending());
  if (HasPendingLocalMutation(wc)) return base::Fail(LocalMutationPendingError(wc));
  if (s_.RequireSVNMetadata) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(wc) / ".svn", ec)) return base::Fail("working copy metadata is missing");
  }
  if (TAVREL_TRY(s_.recoverCommit(ctx, wc))) return true;
  // Asked after recoverCommit, so a paused sync stops new publications but not the recovery of an
  // earlier one.
  if (s_.scanner() && s_.scanner()->SyncHeld()) return base::Fail(runtime::ErrSyncPaused());
  TAVREL_TRY(RemoveRestoredForDeletion(wc, s_.Logger));
  // Unlike the neighbouring steps, a failure here is just logged and the attempt continues with
  // what is already staged.
  if (auto st = s_.staging().stageDeferredMissingVersioned(ctx, wc); !st) {
    s_.Logger.Warnf("missing versioned paths not staged: %v", st.error());
  }
  TAVREL_TRY(s_.staging().repairOrphanedScheduledMoves(ctx, wc));
  if (svn::MetadataMovesEnabled(s_.Cli.get())) TAVREL_TRY(s_.staging().foldStaleRemovedRenames());
  return false;
}

base::Result<std::pair<std::vector<pendingEntry>, std::string>> PublicationAttempter::takeCandidates(AttemptMode mode) {
  const bool native = svn::MetadataMovesEnabled(s_.Cli.get());
  std::vector<pendingEntry> candidates;
  std::string shout;
  {
    // The loop notes the reason and breaks instead of returning, because the lock must be released
    // before the refusal is reported.
    enum class Refusal { kNone, kNativeDisabled, kUncertain };
    Refusal refusal = Refusal::kNone;
    auto lock = s_.staging().lock();
    for (const auto& [rel, item] : s_.staging().itemsLocked()) {
      // One such item refuses the whole attempt, not merely its own path, while native moves are
      // disabled.
      if ((item->RenameVerified || item->MoveScheduled) && !native) {
        refusal = Refusal::kNativeDisabled;
        break;
      }
      if (item->Op == OpType::RenameUncertain) {
        refusal = Refusal::kUncertain;
        break;
      }
    }
    if (refusal == Refusal::kNativeDisabled) {
      lock.unlock();
      return base::Fail("native move intent is pending but native SVN is disabled; re-enable it before publication");
    }
    if (refusal == Refusal::kUncertain) {
      // Until the user decides an ambiguous rename nothing of this working
      // copy is published; the hold reads the queue itself.
      lock.unlock();
      return base::Fail(s_.reportIntentHold(s_.now()));
    }
    // Nothing is held any more: a later hold is journaled afresh.
    s_.clearIntentHold();
    candidates = candidatesLocked(s_.now(), mode.force);
    shout = s_.staging().shoutCommentLocked();
  }
  // Told outside the staging lock: the status hears of it.
  s_.setIntentHeld(false);
  forgetDropped();
  return std::pair{std::move(candidates), std::move(shout)};
}

// Integrity first, then the merge: an adoption must never rest on a
// delivery that was not proven.
base::Status PublicationAttempter::checkDeliveries(const base::Context& ctx, const std::string& wc,
                                                   const std::vector<pendingEntry>& batch) {
  std::vector<std::string> adds, mods, statusPaths;
  std::vector<std::string> dels, renamed;
  for (const pendingEntry& pe : batch) {
    switch (pe.item->Op) {
      case OpType::Added: adds.push_back(pe.item->Rel); break;
      case OpType::Modified: mods.push_back(pe.item->Rel); break;
      case OpType::Deleted: dels.push_back(pe.item->Rel); break;
      // A rename touches two paths, so both the old and the new one are checked.
      case OpType::Renamed:
        renamed.push_back(pe.item->OldRel);
        renamed.push_back(pe.item->Rel);
        break;
      default: break;
    }
  }
  for (const auto* list : {&adds, &dels, &mods, &renamed}) {
    statusPaths.insert(statusPaths.end(), list->begin(), list->end());
  }
  // A path can stand in two lists, for instance as the source of a rename and as a new addition,
  // so duplicates are removed first.
  TAVREL_TRY(s_.checkDownloadIntegrity(wc, internal::Unique(statusPaths)));
  // Deletions and renames get the integrity check but are not passed to the anchor merge.
  std::vector<std::string> merge = adds;
  merge.insert(merge.end(), mods.begin(), mods.end());
  return s_.prepareAnchorMerge(ctx, wc, merge);
}

// What the commit holds until the attempt ends (released by held): the
// host's publication slot, the repository's mutex, the edit passports of
// the paths it changes or removes, the operation shown and the busy
// marker.
base::Status PublicationAttempter::holdForCommit(const base::Context& ctx, const std::string& wc,
                                                 const std::vector<pendingEntry>& batch, const ReconciledBatch& rb,
                                                 Deferred& held) {
  // The host slot comes before the repository mutex; keep that order, since taking them the other
  // way round elsewhere could deadlock. Each hold is added as soon as it is obtained, so a later
  // failure releases it.
  if (s_.HostGate) held.Add(TAVREL_TRY(s_.HostGate->Acquire(ctx)));
  if (s_.RepoMtx) held.Add(TAVREL_TRY(s_.RepoMtx->Lock(ctx, s_.RepoURL)));
  std::vector<std::string> protectedPaths;
  auto itemOf = [&](const std::string& rel) -> std::shared_ptr<detail::stageItem> {
    for (const pendingEntry& pe : batch) {
      if (pe.item->Rel == rel) return pe.item;
    }
    return nullptr;
  };
  // Example: a modified m.txt, a deleted folder d and a kept file rename from a.txt to b.txt
  // protect m.txt and a.txt. The folder is skipped, and additions need no passport.
  for (const pendingEntry& pe : batch) {
    if (pe.item->Op == OpType::Modified) protectedPaths.push_back(pe.item->Abs);
  }
  for (const auto* list : {&rb.deletesToSchedule, &rb.deletesScheduled}) {
    for (const std::string& rel : *list) {
      if (auto item = itemOf(rel); item && !item->IsDir) protectedPaths.push_back(item->Abs);
    }
  }
  for (const auto& r : rb.keptRenames) {
    if (!r->IsDir && !r->OldRel.empty()) protectedPaths.push_back(internal::JoinRoot(wc, r->OldRel));
  }
  // Asked a second time because acquiring the slot and the mutex may have taken long enough for a
  // pause to begin.
  if (s_.scanner() && s_.scanner()->SyncHeld()) return base::Fail(runtime::ErrSyncPaused());
  if (s_.passports() && !protectedPaths.empty()) {
    auto end = s_.passports()->BeginPublish(ctx, internal::Unique(protectedPaths));
    if (!end) return base::Fail(base::Errorf("edit passport authorization: %w", end.error()));
    held.Add(*end);
  }
  held.Add(s_.setOperation("commit"));
  const fs::path busy = StateDir(wc) / "commit.busy";
  const std::string marker = base::Sprintf(
      "ts_start=%d\npid=%d\nrepo=%s\n",
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(s_.now().time_since_epoch()).count()),
      static_cast<int64_t>(::getpid()), s_.RepoURL);
  // Failing to write the marker does not stop the commit; removal is then not scheduled. The path
  // is captured by value because the release runs after this function has returned.
  if (s_.writeStateString(busy, marker)) {
    held.Add([busy] {
      std::error_code ec;
      fs::remove(busy, ec);
    });
  }
  return base::Ok();
}

std::string PublicationAttempter::stillQueued(const std::vector<pendingEntry>& batch) {
  std::vector<std::string> rels;
  for (const pendingEntry& pe : batch) rels.push_back(pe.item->Rel);
  std::string out;
  for (const pendingEntry& pe : s_.staging().pendingEntries(rels)) {
    // Compares the item pointers, not the paths: a path staged anew since the batch was chosen has
    // another item and is not reported as waiting.
    const bool same = std::any_of(batch.begin(), batch.end(), [&](const pendingEntry& b) { return b.item == pe.item; });
    if (!same) continue;
    if (!out.empty()) out += ", ";
    out += pe.item->Rel;
  }
  return out;
}

base::Status PublicationAttempter::makeNotice(const std::string& wc, const std::string& title,
                                              const std::string& body) {
  // Without a ticket store the notice counts as made, so callers need no check of their own.
  if (!s_.Tickets) return base::Ok();
  auto made = s_.Tickets->CreateNotice(wc, s_.UUID.empty() ? "unknown" : s_.UUID, title, body);
  if (!made) return base::Fail(made.error());
  return base::Ok();
}

void PublicationAttempter::shoutNotice(const std::string& wc, const std::vector<std::string>& targets) {
  const std::shared_ptr<const re2::RE2> patterns = s_.Rules.ShoutPatterns;
  if (!patterns) return;
  const WallTime now = s_.now();
  // The limit spans attempts: with a limit of ten minutes and a notice at 12:00, a match at 12:05
  // is passed over.
  if (now - lastShout < s_.Rules.RateLimitShout) return;
  for (const std::string& target : targets) {
    // The pattern may match anywhere in the path. The first match writes one notice that lists the
    // whole target set, then the search ends.
    if (!re2::RE2::PartialMatch(target, *patterns)) continue;
    std::string body;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (i) body.push_back('\n');
      body += targets[i];
    }
    // A notice that cannot be written must not hold the publication back.
    base::IgnoreError(makeNotice(wc, base::Sprintf("Pending commit: %d paths", targets.size()), body),
                      "the notice is advice; the commit goes on without it");
    // Set even when the notice could not be written, so a failing store is not tried again before
    // the limit has passed.
    lastShout = now;
    return;
  }
}

}  // namespace tavrel::commit
