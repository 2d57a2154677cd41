// display_state.cpp: the display and tray icon states of a repository, the
// icon of a view and the causes behind it.
#include "internal/gui/app/display_state.hpp"

#include "pkg/base/unicode.hpp"

namespace tavrel::app {

namespace {

// The repository's own conditions that the rules below test again and again.
struct Facts {
  // The recovery and anchor pointers lead into r's own optionals, so a Facts must not outlive the
  // record or a reset of those fields; the functions here build one per call.
  explicit Facts(const RepoViewModel& r)
      : live(r.Attached && !r.ServerDeleted),
        recovery(r.WorkingCopyRecovery ? &*r.WorkingCopyRecovery : nullptr),
        anchor(r.AnchorRuntime ? &*r.AnchorRuntime : nullptr),
        offline(r.State == "offline" || r.Connectivity == "offline"),
        degraded_state(r.State == "degraded" || r.State == "interaction_required"),
        uncertain_renames(r.Pending.RenameUncertain > 0),
        preserved_clean(!r.LocalCleanupPending && r.LocalCopyStatus == "clean") {}

  bool live;  // attached and not deleted on the server
  // Null when the record carries no such status, as with the anchor below; the rules test for null
  // before they read a phase.
  const cv1::WorkingCopyRecoveryStatus* recovery;
  const cv1::AnchorRuntimeStatus* anchor;
  // Either field is enough: State "active" with Connectivity "offline" counts as offline.
  bool offline;
  bool degraded_state;
  bool uncertain_renames;
  bool preserved_clean;  // a preserved copy with nothing left to do or lose

  bool anchorFailed() const { return anchor != nullptr && anchor->Phase == "failed"; }
  bool anchorStarting() const {
    return anchor != nullptr && (anchor->Phase == "preparing" || anchor->Phase == "connecting");
  }
  bool recoveryStuck() const {
    return recovery != nullptr && (recovery->Phase == "blocked" || recovery->Phase == "decision_required");
  }
};

// A conversion still under way (finished ones no longer shape the state).
bool conversionUnderWay(const RepoViewModel& r) {
  // A record without an operation ID counts as no conversion. Phase "failed" is not among the
  // finished ones, so a failed conversion still shapes the display, and its Error turns that to
  // "attention".
  if (!r.Conversion || r.Conversion->OperationID.empty()) return false;
  const std::string& phase = r.Conversion->Phase;
  return phase != "complete" && phase != "canceled" && phase != "rolled_back";
}

// The repository's own pause holds and is not draining.
bool pausedHere(const RepoViewModel& r) { return r.SyncPause.Paused && !r.SyncPause.Draining; }

// kActive falls to the default 0, the rank aggregateIcon() starts from, so an active repository
// does not replace a worse result.
int rank(IconState s) {
  switch (s) {
    case IconState::kError: return 3;
    case IconState::kOffline: return 2;
    case IconState::kBusy: return 1;
    default: return 0;
  }
}

}  // namespace

// The first rule that matches decides, so moving one changes the answer for records that match
// several. repoIconState() calls this function, directly and through LocallyProvisioning(), so a
// change here can move the icon too.
std::string_view RepoViewModel::DisplayState() const {
  const Facts f(*this);
  if (f.live && f.recovery != nullptr && f.anchorFailed()) return "attention";
  // The pause shows only when nothing more pressing holds: one conflict, or an anchor still
  // connecting, leaves the answer to the rules below. Connectivity is not tested, so a paused
  // repository with State "active" shows "paused" even when the server is out of reach.
  if (f.live && !LocalCopyPreserved && !Conversion && pausedHere(*this) && Conflicts == 0 && !CommitRecoveryRequired &&
      !f.uncertain_renames && State == "active" && !CurrentOp && (f.anchor == nullptr || f.anchor->Phase == "ready") &&
      (f.recovery == nullptr || f.recovery->Phase == "waiting")) {
    return "paused";
  }
  // A live repository with a recovery gets its answer in this block, so its conversion, anchor
  // phase and CurrentOp no longer count below.
  if (f.live && f.recovery != nullptr) {
    if (f.offline) return "offline";
    if (f.recoveryStuck() || Conflicts > 0 || CommitRecoveryRequired || f.uncertain_renames || f.degraded_state) {
      return "attention";
    }
    return "busy";
  }
  if (!ServerDeleted && !LocalCopyPreserved && conversionUnderWay(*this)) {
    return Conversion->Error.empty() ? "busy" : "attention";
  }
  if (LocalCopyPreserved) return f.preserved_clean ? "deleted" : "attention";
  if (Conflicts > 0 || f.degraded_state) return "attention";
  if (f.live && f.anchor != nullptr) {
    if (CommitRecoveryRequired || f.uncertain_renames) return "attention";
    if (f.anchorStarting()) return "busy";
    if (f.anchor->Phase != "ready") return "attention";
  }
  // A live repository gets this far only with a ready anchor or none. Offline comes before
  // CurrentOp: an update begun without a server shows "offline", not "busy".
  if (f.offline) return "offline";
  if (CurrentOp) return "busy";
  // Returns the literal and not a view of State, so the result stays valid after the record
  // changes or is destroyed.
  for (std::string_view word :
       {"active", "paused", "deleted", "revoked", "disabled", "stopping", "baselining", "unattached", "initializing"}) {
    if (State == word) return word;
  }
  return "unknown";
}

bool RepoViewModel::LocallyProvisioning() const {
  if (LocalCopy && LocalCopy->Lifecycle != "repository_created") return false;
  if (Attached || ServerDeleted || base::TrimSpace(LocalPath).empty()) return false;
  // The shown state takes in more than State: a detached repository with State "active" and a
  // CurrentOp displays "busy" and so counts as provisioning.
  const std::string_view shown = DisplayState();
  return shown == "busy" || shown == "offline" || shown == "attention" || shown == "baselining" ||
         shown == "initializing";
}

bool RepoViewModel::ShowsBusy() const { return detail::repoIconState(*this) == IconState::kBusy; }

namespace detail {

// Follows the order of DisplayState() but not always its result: uncertain renames on a live
// repository without an anchor give an error icon while the display stays "active". The pause rule
// also asks pausedHere(), because State "paused" alone displays the same word yet must end as
// busy.
IconState repoIconState(const RepoViewModel& r) {
  const Facts f(r);
  if (f.live && f.recovery != nullptr && f.anchorFailed()) return IconState::kError;
  // The user's own pause is a state the user chose, not work to wait for.
  if (r.DisplayState() == "paused" && pausedHere(r)) return IconState::kActive;
  if (f.live && f.recovery != nullptr) {
    if (f.offline) return IconState::kOffline;
    if (f.recoveryStuck() || r.Conflicts > 0 || r.CommitRecoveryRequired || f.uncertain_renames || f.degraded_state) {
      return IconState::kError;
    }
    return IconState::kBusy;
  }
  if (f.live && (r.CommitRecoveryRequired || f.uncertain_renames)) return IconState::kError;
  if (r.LocalCopyPreserved) return f.preserved_clean ? IconState::kActive : IconState::kError;
  // An optional repository the user left alone needs nothing of the user.
  if (!r.Attached && r.AttachmentPolicy == "optional" && !r.LocallyProvisioning()) return IconState::kActive;
  if (r.Conflicts > 0 || f.degraded_state) return IconState::kError;
  if (f.live && f.anchor != nullptr) {
    if (f.anchorStarting()) return IconState::kBusy;
    if (f.anchor->Phase != "ready") return IconState::kError;
  }
  if (f.offline) return IconState::kOffline;
  // CurrentOp counts only under State "active": a disabled repository with an operation displays
  // "busy" but keeps the active icon.
  if (r.State == "active") return r.CurrentOp ? IconState::kBusy : IconState::kActive;
  if (r.State == "disabled" || r.State == "unattached") return IconState::kActive;
  if (r.State == "revoked") return IconState::kError;
  // "paused", "stopping", "baselining", "initializing" and any other word.
  return IconState::kBusy;
}

IconState aggregateIcon(bool connected, std::span<const RepoViewModel> repos, int64_t unread_notices) {
  if (!connected) return IconState::kDisconnected;
  if (unread_notices > 0) return IconState::kShout;
  IconState result = IconState::kActive;
  for (const RepoViewModel& r : repos) {
    const IconState s = repoIconState(r);
    // Only a strictly higher rank replaces the result: offline (2) followed by busy (1) stays
    // offline.
    if (rank(s) > rank(result)) result = s;
    if (result == IconState::kError) break;  // nothing ranks higher
  }
  return result;
}

}  // namespace detail

namespace {

// Expects the icon that repoIconState() gave for r. With a recovery that icon alone picks the
// reason; otherwise the fields are tested in an order of their own, and an error that comes only
// from commit recovery ends as "state_unknown".
std::string_view causeReason(const RepoViewModel& r, IconState icon) {
  const Facts f(r);
  if (f.recovery != nullptr) {
    if (icon == IconState::kOffline) return "repository_offline";
    if (icon == IconState::kError) return "degraded";
    return "working";
  }
  if (r.LocalCopyPreserved) {
    if (r.LocalCleanupPending) return "metadata_cleanup_pending";
    if (r.LocalCopyStatus == "changed") return "preserved_copy_changed";
    return "preserved_copy_unknown";
  }
  if (r.Conflicts > 0) return "conflicts";
  // Tested ahead of CurrentOp, or a missing folder could be reported as plain "working".
  if (r.NeedsLocate()) return "working_copy_missing";
  if (r.State == "interaction_required") return "interaction_required";
  if (r.State == "degraded") return "degraded";
  if (f.offline) return "repository_offline";
  if (r.State == "revoked") return "access_revoked";
  if (r.State == "initializing") return "initializing";
  if (r.State == "baselining") return "baselining";
  if (r.State == "paused") return "paused";
  if (r.State == "stopping") return "stopping";
  if (r.CurrentOp) return "working";
  return "state_unknown";
}

}  // namespace

// Icon is read as it stands, not computed here, so it must have been derived from the same Repos;
// otherwise no repository may match it and the list comes back empty.
std::vector<IconCause> ViewModel::IconCauses() const {
  if (!Connected) return {IconCause{.Reason = "daemon_offline"}};
  if (Stale) return {IconCause{.Reason = "refreshing"}};
  if (Icon == IconState::kShout) return {IconCause{.Reason = "announcements"}};
  if (Icon == IconState::kActive) return {};
  std::vector<IconCause> causes;
  for (const RepoViewModel& r : Repos) {
    const IconState state = detail::repoIconState(r);
    // Lesser troubles are left out: under an error icon an offline repository is not listed.
    if (state != Icon) continue;
    causes.push_back(IconCause{.ServerID = r.ServerID, .RepoID = r.ID, .Reason = std::string(causeReason(r, state))});
  }
  return causes;
}

IconState RepoViewModel::Icon() const { return detail::repoIconState(*this); }

}  // namespace tavrel::app
