// capabilities.cpp: whether the daemon can carry out a gesture, from the
// names it announced and the state of the view.
#include <initializer_list>

#include "internal/gui/app/view_model.hpp"

namespace tavrel::app {

namespace {

// An absent name and a name announced as false fail alike, since HasCap folds both into false. An
// empty list would pass, so each caller has to name at least one capability.
bool announcedAll(const ViewModel& vm, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!vm.HasCap(name)) return false;
  }
  return true;
}

// A gesture that changes something waits for a view the current session has
// confirmed, so that it never acts on what the user no longer sees.
bool liveAndAnnounced(const ViewModel& vm, std::initializer_list<std::string_view> names) {
  // The session flags come before the names: with Connected and Stale both true the answer is
  // false, even if every name was announced.
  return vm.Connected && !vm.Stale && announcedAll(vm, names);
}

// Tests that the record exists before reading it. A stopped conversion that left an error behind
// does not count as running.
bool conversionRunning(const RepoViewModel& r) { return r.Conversion && r.Conversion->Running; }

}  // namespace

// Uses find because a const lookup must not insert. A name that was never announced therefore
// reads as false.
bool ViewModel::HasCap(std::string_view name) const {
  auto it = Capabilities.find(name);
  return it != Capabilities.end() && it->second;
}

// The capability table: each gesture and the names it needs.

bool ViewModel::CanExplorerAnchor() const { return HasCap("repo.explorer_anchor"); }
bool ViewModel::CanExplorerShortcut() const { return HasCap("repo.explorer_shortcut"); }
// Asks only about the announcement, so the answer stays true on a stale or disconnected view.
// CanMutateLock needs the same name but adds the session check.
bool ViewModel::CanLock() const { return HasCap("repo.lock"); }
bool ViewModel::CanUnlock() const { return HasCap("repo.unlock"); }
bool ViewModel::CanListErrors() const { return HasCap("error.list"); }
bool ViewModel::CanListActivity() const { return HasCap("repo.activity"); }
bool ViewModel::CanPublish() const { return HasCap("repo.publish"); }
bool ViewModel::CanResolveIntents() const { return HasCap("repo.intent.resolve.v1"); }
bool ViewModel::CanResolveCommitRecovery() const { return HasCap("repo.commit_recovery.resolve.v1"); }
bool ViewModel::CanAckNotices() const { return HasCap("notice.ack"); }
bool ViewModel::SupportsReservationListing() const { return HasCap("repo.reservation_list"); }

bool ViewModel::CanMutateLock() const { return liveAndAnnounced(*this, {"repo.lock"}); }
bool ViewModel::CanMutateUnlock() const { return liveAndAnnounced(*this, {"repo.unlock"}); }
// Planning and applying are announced separately, so one can be allowed without the other. Both
// also need an update on offer.
bool ViewModel::CanPlanUpdate() const { return liveAndAnnounced(*this, {"update.plan"}) && Available(Update); }
bool ViewModel::CanApplyUpdate() const { return liveAndAnnounced(*this, {"update.apply"}) && Available(Update); }
bool ViewModel::CanConvertWorkingCopy() const { return liveAndAnnounced(*this, {"repo.wc_conversion"}); }
bool ViewModel::CanListReservations() const { return liveAndAnnounced(*this, {"repo.reservation_list"}); }
bool ViewModel::CanReleaseReservations() const {
  // Requires the listing name too, so whenever this holds, CanListReservations holds on the same
  // view.
  return liveAndAnnounced(*this, {"repo.reservation_list", "repo.reservation_release"});
}
bool ViewModel::CanRequestLockRelease() const { return liveAndAnnounced(*this, {"lock.release-request"}); }
bool ViewModel::CanDismissLockRelease() const { return liveAndAnnounced(*this, {"lock.release-request-dismiss"}); }
bool ViewModel::CanAcceptLockRelease() const { return liveAndAnnounced(*this, {"lock.release-request-accept"}); }
bool ViewModel::CanDetachRepository() const { return liveAndAnnounced(*this, {"repo.detach"}); }
bool ViewModel::CanDeleteRepository() const { return liveAndAnnounced(*this, {"repo.delete"}); }
bool ViewModel::CanDismissRecovery() const { return liveAndAnnounced(*this, {"repo.recovery_dismiss"}); }
bool ViewModel::CanAttachRepository() const {
  return liveAndAnnounced(*this, {"repo.attach_intent", "repo.attach_approve"});
}
bool ViewModel::CanRepairRepositoryLifecycle() const { return liveAndAnnounced(*this, {"repo.lifecycle_repair"}); }
bool ViewModel::CanLocateRepository() const { return liveAndAnnounced(*this, {"repo.locate"}); }
bool ViewModel::CanRelocateRepository() const { return liveAndAnnounced(*this, {"repo.relocate"}); }
bool ViewModel::CanClaimRealmAlias() const { return liveAndAnnounced(*this, {"realm.alias_claim"}); }
bool ViewModel::CanManageRealmGrants() const {
  return liveAndAnnounced(*this, {"realm.grant_recipients", "repo.grant_access", "repo.revoke_access"});
}
bool ViewModel::CanSetEditingPolicy() const { return liveAndAnnounced(*this, {"repo.set_editing_policy"}); }
bool ViewModel::CanManagePublicShares() const {
  // The five names stand or fall together: a daemon that can list shares but not revoke them gets
  // false.
  return liveAndAnnounced(*this, {"repo.public_share_list", "repo.public_share_create", "repo.public_share_update",
                                  "repo.public_share_revoke", "repo.public_share_delete"});
}
bool ViewModel::CanManageUploadChannels() const {
  return liveAndAnnounced(*this,
                          {"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
                           "repo.upload_channel_revoke", "repo.upload_channel_delete"});
}
bool ViewModel::CanReviewQuarantine() const {
  return liveAndAnnounced(*this, {"repo.quarantine_list", "repo.quarantine_hide", "repo.quarantine_fetch"});
}
bool ViewModel::CanBrowseHistory() const { return liveAndAnnounced(*this, {"repo.history"}); }
bool ViewModel::CanSetRealmVisibility() const { return liveAndAnnounced(*this, {"realm.set_visibility"}); }
bool ViewModel::CanSetRealmBranding() const {
  return liveAndAnnounced(*this, {"realm.public_branding_get", "realm.public_branding_set"});
}
bool ViewModel::CanSetSessionTimeout() const { return liveAndAnnounced(*this, {"server.set_session_timeout"}); }
bool ViewModel::CanDetachServer() const { return liveAndAnnounced(*this, {"server.detach"}); }
bool ViewModel::CanForceDropServer() const { return liveAndAnnounced(*this, {"server.force_drop"}); }
bool ViewModel::CanRestartTavrel() const { return liveAndAnnounced(*this, {"system.restart"}); }
bool ViewModel::CanShutdownTavrel() const { return liveAndAnnounced(*this, {"system.shutdown"}); }

// Predicates that also look at the view's records.

bool ViewModel::CanBrowseReservations() const {
  if (!liveAndAnnounced(*this, {"repo.reservation_list"})) return false;
  for (const ServerViewModel& s : Servers) {
    // A count matters only once it is known. A server with ReservationCount 4 but
    // ReservationsKnown false is passed over, and the loop goes on to the next one.
    if (s.ReservationsKnown && s.ReservationCount > 0) return true;
  }
  return false;
}

// The check for an empty list guarantees that PairableServer is not null whenever this is true.
bool ViewModel::CanPairMobile() const { return liveAndAnnounced(*this, {"mobile_pairing.begin"}) && !Servers.empty(); }

// Calling front on an empty vector is undefined, hence the null. The pointer aims into Servers, so
// it must not be kept across a change to that vector.
const ServerViewModel* ViewModel::PairableServer() const& { return Servers.empty() ? nullptr : &Servers.front(); }

// The pause state itself is not consulted, so a repository that is already paused still qualifies.
bool ViewModel::CanPauseRepository(const RepoViewModel& repo) const {
  return liveAndAnnounced(*this, {"repo.pause"}) && repo.Attached && !repo.ServerDeleted && !repo.LocalPath.empty() &&
         repo.Purpose.empty() && !conversionRunning(repo);
}

bool ViewModel::CanDetachDeletedCopy(const RepoViewModel& repo) const {
  return liveAndAnnounced(*this, {"repo.detach", "repo.detach_deleted_copy"}) && repo.ServerDeleted &&
         repo.LocalCopyPreserved && !repo.LocalCleanupPending;
}

// Each unfinished state is paired with its own name: a working copy recovery is not covered by
// repo.relocate_publication. The session is not checked, so the answer is the same while
// disconnected.
bool ViewModel::MovePreservesRecovery(const RepoViewModel& repo) const {
  return (repo.WorkingCopyRecovery && HasCap("repo.relocate_recovery")) ||
         (repo.CommitRecoveryRequired && HasCap("repo.relocate_publication"));
}

bool ViewModel::CanMoveRepository(const RepoViewModel& repo) const {
  // These exclusions hold for every kind of move, so the branches below need not repeat them.
  if (!liveAndAnnounced(*this, {"repo.relocate"}) || !repo.Purpose.empty() || !repo.Attached || repo.ServerDeleted ||
      repo.LocalCleanupPending || !repo.LifecycleError.empty() || repo.LocalPath.empty() || conversionRunning(repo)) {
    return false;
  }
  // An unfinished publication moves only with a plain, writable working copy
  // whose daemon can carry the publication along.
  if (repo.CommitRecoveryRequired) {
    // Returns either way, so a repository with an unfinished publication never reaches the tests
    // below. It reads State rather than DisplayState, and checks that LocalCopy is present before
    // reading its Kind.
    return HasCap("repo.relocate_publication") && !repo.Sparse && !repo.AnchorRuntime && repo.LocalCopy &&
           repo.LocalCopy->Kind == "working_copy" && !repo.CurrentOp && repo.Access == "rw" &&
           (repo.State == "active" || repo.State == "degraded");
  }
  // The displayed state is stricter than State: a repository whose State is active but which has
  // conflicts or a current operation does not pass here.
  if (repo.DisplayState() == "active") return true;
  // A degraded repository under recovery moves when the daemon can carry the
  // recovery along.
  return HasCap("repo.relocate_recovery") && repo.State == "degraded" && repo.WorkingCopyRecovery && !repo.CurrentOp &&
         (repo.Access == "r" || repo.Access == "rw");
}

}  // namespace tavrel::app
