// transaction_recovery.cpp: the automatic recovery of an unfinished commit and the HOLD it reports.

#include "internal/winlayer/process_liveness.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/errmap/errmap.hpp"

namespace tavrel::commit {

namespace {

base::Error RecoveryFailure(const base::Error& cause, const std::string& detail) {
  return base::Error::WithPayload(detail::recoveryFailure{detail}, detail, {cause});
}

constexpr const char* kAbsentMarker = "commit receipt marker is absent from repository log";

// True when the lookup itself answered that no revision carries the marker
// (not a failed or ambiguous lookup).
bool MarkerAbsent(const base::Error& err) {
  if (err.Message() == kAbsentMarker) return true;
  for (const base::Error& c : err.Causes()) {
    if (MarkerAbsent(c)) return true;
  }
  return false;
}

}  // namespace

base::Result<bool> CommitTransaction::RecoverCommit(const base::Context& ctx, const std::string& wc) {
  if (!host_) {
    if (HasUnresolvedCommit(wc)) return base::Fail("commit recovery requires transaction-aware SVN client");
    return false;
  }
  return recover(ctx, wc, /*absence_proof=*/true);
}

base::Result<bool> CommitTransaction::recover(const base::Context& ctx, const std::string& wc, bool absence_proof) {
  if (HasPendingLocalMutation(wc)) return base::Fail(LocalMutationPendingError(wc));
  std::optional<CommitIntent> intent;
  base::Result<bool> r = recoverSteps(ctx, wc, intent, absence_proof);
  std::optional<base::Error> err;
  if (!r) err = r.error();
  const base::Status ended = ctx.Err();
  if (err &&
      ((!ended && (base::Is(*err, ended.error()) || cancellationOnly(*err))) || client::IsShutdownInterruption(*err))) {
    return base::Fail(RecoveryFailure(*err, err->Message()));
  }
  if (auto st = ReportRecovery(wc, intent, err, now()); !st) return base::Fail(st.error());
  return r;
}

base::Result<bool> CommitTransaction::recoverSteps(const base::Context& ctx, const std::string& wc,
                                                   std::optional<CommitIntent>& intent, bool absence_proof) {
  auto read = ReadIntent(wc);
  if (!read) return base::Fail(read.error());
  intent = *read;
  if (!intent || intent->phase == kPhaseDone) {
    TAVREL_TRY(RequireIdleCommitWriter(ctx, wc));
    if (!intent) return false;
    if (auto st = RecordIntentPublishedActivity(*intent); !st) {
      host_->Logger().Warnf("repair completed commit activity: %v", st.error());
    }
    host_->RepairOrphanPendingActivity(ctx, wc);
    TAVREL_TRY(ReleaseIntentBusy(wc, *intent));
    return false;
  }
  auto endOperation = host_->SetOperation("commit");
  struct End {
    std::function<void()> fn;
    ~End() {
      if (fn) fn();
    }
  } end{endOperation};
  CommitIntent& in = *intent;
  if (in.phase == kPhaseAttempting) {
    auto* committer = client::Offering(host_->Client(), client::Operation::kCommitTransaction);
    if (!committer) return base::Fail("commit recovery requires transaction-aware SVN client");
    auto find = [&] {
      auto found = committer->FindCommit(ctx, in.repo_url, in.id, in.first_revision);
      if (found && *found < in.first_revision) found = base::Fail("no exact transaction receipt");
      return found;
    };
    auto found = find();
    if (!found && absence_proof && MarkerAbsent(found.error())) {
      // No revision carries the marker and the head is still below the
      // first revision the commit could have had. That proves nothing
      // while the helper that ran the commit may still be sending it; once
      // it is proven gone, a second read settles it: still absent, nothing
      // landed, the intent closes and the staged queue, never removed, is
      // published afresh under a new identifier.
      auto head = committer->CommitHead(ctx, in.repo_url);
      if (head && *head < in.first_revision) {
        if (base::Status gone = helperGone(in); !gone) {
          found = base::Fail(base::Errorf("%s: %w", gone.error().Message(), found.error()));
        } else {
          found = find();
          if (!found && MarkerAbsent(found.error())) {
            head = committer->CommitHead(ctx, in.repo_url);
            if (head && *head < in.first_revision) {
              TAVREL_TRY(closeUnlanded(ctx, wc, in, "commit never reached the repository"));
              return true;
            }
          }
        }
      }
    }
    if (!found) {
      return base::Fail(base::Errorf("commit result remains uncertain; intent %s retained: %w", in.id, found.error()));
    }
    in.phase = kPhaseConfirmed;
    in.revision = *found;
    TAVREL_TRY(WriteIntent(wc, in));
  }
  if (in.phase == kPhaseConfirmed) {
    if (auto* reconciler = client::Offering(host_->Client(), client::Operation::kReconcileCommit)) {
      if (auto st = reconciler->ReconcileCommit(ctx, wc, in.repo_url, in.paths, in.id, in.revision); !st) {
        return base::Fail(base::Errorf("commit confirmed; local reconciliation pending: %w", st.error()));
      }
    }
  }
  TAVREL_TRY(FinishIntent(ctx, wc, in));
  return true;
}

base::Status CommitTransaction::helperGone(const CommitIntent& in) {
  if (!in.helper_gate) return base::Fail("the commit's helper was never recorded");
  // The client hands the helper its targets only after the intent named it:
  // no name, no helper that could commit.
  if (in.helper_pid <= 0) return base::Ok();
  if (winlayer::ProcessGroupMayLive(static_cast<int>(in.helper_pid), static_cast<uint64_t>(in.helper_start))) {
    return base::Fail(base::Sprintf("the commit's helper (process group %d) may still be running", in.helper_pid));
  }
  return base::Ok();
}

base::Result<bool> CommitTransaction::closeRefused(const base::Context& ctx, const std::string& wc,
                                                   client::Client& committer, CommitIntent& in,
                                                   const base::Error& refusal) {
  // Only a refusal the normal road mends: the next attempt brings an
  // out-of-date folder of the targets to the head, and an out-of-date file
  // is brought there by the update that follows the other copy's commit,
  // whose conflict handling keeps the local version. Held instead, the only
  // way out offered was a rebuild that set all of this copy's unpublished
  // work aside, and when the other commit took the very revision this one
  // could have had, the head never stayed below it to prove the absence.
  // Any other refusal stays held, with its plans.
  if (!client::CommitRefusedByRepository(refusal) ||
      (detail::outdatedFolders(refusal.Message(), wc, in.paths).empty() &&
       detail::outdatedFiles(refusal.Message(), wc, in.paths).empty()))
    return false;
  // The repository answered with the refusal, so the helper is not waiting
  // on a commit that may still land: the one read below is the proof. Held
  // instead, the hold's recovery led back to the same refusal, and the
  // attempt that mends it never came.
  auto found = committer.FindCommit(ctx, in.repo_url, in.id, in.first_revision);
  if (found || !MarkerAbsent(found.error())) return false;
  TAVREL_TRY(closeUnlanded(ctx, wc, in, "commit refused by the repository"));
  return true;
}

base::Status CommitTransaction::closeUnlanded(const base::Context& ctx, const std::string& wc, CommitIntent& in,
                                              std::string_view why) {
  if (auto* inspector = client::Offering(host_->Client(), client::Operation::kInspectCommitWriter)) {
    auto id = inspector->InspectCommitWriter(ctx, wc);
    if (!id) return base::Fail(base::Errorf("inspect native commit record: %w", id.error()));
    if (!id->empty()) {
      if (*id != in.id)
        return base::Fail(base::Sprintf("native commit %s requires recovery before a new transaction", *id));
      auto* releaser = client::Offering(host_->Client(), client::Operation::kReleaseCommitWriter);
      if (!releaser)
        return base::Fail(base::Sprintf("native commit %s requires recovery before a new transaction", *id));
      TAVREL_TRY_WRAP(releaser->ReleaseCommitWriter(ctx, wc, in.id), "release native commit record");
    }
  }
  host_->Logger().Warnf("%s: transaction=%s first_revision=%d; queue kept for a new transaction", why, in.id,
                        in.first_revision);
  in.phase = kPhaseDone;
  in.revision = 0;
  TAVREL_TRY(WriteIntent(wc, in));
  host_->SetCommitWriterBlocked(false);
  return ReleaseIntentBusy(wc, in);
}

// ---- the HOLD ----

base::Status CommitTransaction::ReportRecovery(const std::string& wc, const std::optional<CommitIntent>& intent,
                                               const std::optional<base::Error>& err, base::WallTime at) {
  if (!err) {
    ConfirmRecoveryDiagnostic(wc, intent, at);
    if (!recoveryDiagnosticKey_.empty()) host_->Logger().Infof("commit recovery resumed; previous HOLD cleared");
    recoveryDiagnosticKey_.clear();
    recoveryDiagnosticAt_ = base::WallTime{};
    return base::Ok();
  }
  recoveryJournalChecked_.clear();
  std::string full;
  if (intent) {
    full =
        base::Sprintf("commit recovery HOLD: transaction=%s phase=%s revision=%d targets=%d; no commit retry; cause=%v",
                      intent->id, intent->phase, intent->revision, static_cast<int64_t>(intent->paths.size()), *err);
  } else {
    full =
        base::Sprintf("commit recovery HOLD: transaction=%s phase=%s revision=%d targets=%d; no commit retry; cause=%v",
                      "unavailable", "unreadable", int64_t{0}, int64_t{0}, *err);
  }
  const std::string key = base::Sha256Hex(full);
  std::string detail = full;
  if (detail.size() > kHoldDetailMax) {
    detail.resize(kHoldDetailMax);
    detail += " [diagnostic truncated]";
  }
  errcat::Fault fault = errcat::New("commit.recovery_held", {{"detail", detail}}, *err);
  if (key != recoveryDiagnosticKey_ || at - recoveryDiagnosticAt_ >= kHoldJournalRepeat) {
    if (errmap::Sink* sink = host_->ErrSink()) {
      errmap::Entry entry = errmap::Classify(fault.Err());
      entry.Details = detail;
      sink->EmitAt(at, entry);
    }
    host_->Logger().Warnf("%s", detail);
    recoveryDiagnosticKey_ = key;
    recoveryDiagnosticAt_ = at;
  }
  return base::Fail(RecoveryFailure(fault.Err(), detail));
}

void CommitTransaction::ConfirmRecoveryDiagnostic(const std::string& wc, const std::optional<CommitIntent>& intent,
                                                  base::WallTime at) {
  if (!intent || wc.empty() || recoveryJournalChecked_ == intent->id) return;
  errmap::PendingAnswer answer = errmap::RecoveryPending(errmap::LogPath(wc), intent->id);
  if (answer.error) host_->Logger().Warnf("inspect recovery diagnostic history: %v", *answer.error);
  if (answer.pending) {
    if (errmap::Sink* sink = host_->ErrSink()) {
      errmap::Entry entry = errmap::Classify(errcat::New("commit.recovery_resolved").Err());
      entry.Details =
          base::Sprintf("commit recovery confirmed: transaction=%s revision=%d", intent->id, intent->revision);
      sink->EmitAt(at, entry);
    }
    return;
  }
  recoveryJournalChecked_ = intent->id;
}

}  // namespace tavrel::commit
