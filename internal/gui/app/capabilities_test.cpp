/*
 * Checks the view's predicates by building small views in memory and comparing each answer with an
 * expected one. A shared table pairs the predicates that take no argument with the names they
 * need, and three tests walk it for missing names, for sessions that are not live and for a daemon
 * that announced nothing. The later tables start from a fixture that would pass, rebuild it for
 * each row so that no change carries over, and let the row alter one thing or a few. Folding and
 * shelf lookup are asked of the view and also of a ViewIndex built from it, and the two must
 * agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/gui/app/view_index.hpp"
#include "internal/gui/app/view_model.hpp"

namespace tavrel::app {
namespace {

// A connected, fresh view whose daemon announced the given names.
ViewModel liveView(const std::vector<std::string_view>& names) {
  // Stale is left at its default, which has to be false for the result to count as live.
  ViewModel vm;
  vm.Connected = true;
  // Each name is copied into a string of its own, so the view does not depend on the caller's list
  // staying alive.
  for (std::string_view n : names) vm.Capabilities.emplace(std::string(n), true);
  return vm;
}

using Predicate = bool (ViewModel::*)() const;

// One row of the shared table: a predicate, whether it depends on the session, and the full set of
// names it needs. A name left out of a row makes the positive check fail, because viewFor
// announces only what the row lists.
struct CapabilityCase {
  // Used only in failure messages. Without it, a failure inside a loop would not show which row it
  // came from.
  const char* predicate;
  Predicate ask;
  // True when the predicate must refuse on a stale or disconnected view. It is false for those
  // that look at the announcement alone.
  bool live;
  std::vector<std::string_view> names;
};

// A new predicate without arguments needs a row here to be covered by the three tests that loop
// over the table. One name may serve two rows: repo.lock appears for CanLock with live false and
// for CanMutateLock with live true.
const std::vector<CapabilityCase>& capabilityTable() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid for
  // every test.
  static const std::vector<CapabilityCase> table = {
      {"CanExplorerAnchor", &ViewModel::CanExplorerAnchor, false, {"repo.explorer_anchor"}},
      {"CanExplorerShortcut", &ViewModel::CanExplorerShortcut, false, {"repo.explorer_shortcut"}},
      {"CanLock", &ViewModel::CanLock, false, {"repo.lock"}},
      {"CanUnlock", &ViewModel::CanUnlock, false, {"repo.unlock"}},
      {"CanListErrors", &ViewModel::CanListErrors, false, {"error.list"}},
      {"CanListActivity", &ViewModel::CanListActivity, false, {"repo.activity"}},
      {"CanPublish", &ViewModel::CanPublish, false, {"repo.publish"}},
      {"CanResolveIntents", &ViewModel::CanResolveIntents, false, {"repo.intent.resolve.v1"}},
      {"CanResolveCommitRecovery", &ViewModel::CanResolveCommitRecovery, false, {"repo.commit_recovery.resolve.v1"}},
      {"CanAckNotices", &ViewModel::CanAckNotices, false, {"notice.ack"}},
      {"SupportsReservationListing", &ViewModel::SupportsReservationListing, false, {"repo.reservation_list"}},
      {"CanMutateLock", &ViewModel::CanMutateLock, true, {"repo.lock"}},
      {"CanMutateUnlock", &ViewModel::CanMutateUnlock, true, {"repo.unlock"}},
      {"CanPlanUpdate", &ViewModel::CanPlanUpdate, true, {"update.plan"}},
      {"CanApplyUpdate", &ViewModel::CanApplyUpdate, true, {"update.apply"}},
      {"CanConvertWorkingCopy", &ViewModel::CanConvertWorkingCopy, true, {"repo.wc_conversion"}},
      {"CanListReservations", &ViewModel::CanListReservations, true, {"repo.reservation_list"}},
      {"CanReleaseReservations",
       &ViewModel::CanReleaseReservations,
       true,
       {"repo.reservation_list", "repo.reservation_release"}},
      {"CanRequestLockRelease", &ViewModel::CanRequestLockRelease, true, {"lock.release-request"}},
      {"CanDismissLockRelease", &ViewModel::CanDismissLockRelease, true, {"lock.release-request-dismiss"}},
      {"CanAcceptLockRelease", &ViewModel::CanAcceptLockRelease, true, {"lock.release-request-accept"}},
      {"CanDetachRepository", &ViewModel::CanDetachRepository, true, {"repo.detach"}},
      {"CanDeleteRepository", &ViewModel::CanDeleteRepository, true, {"repo.delete"}},
      {"CanDismissRecovery", &ViewModel::CanDismissRecovery, true, {"repo.recovery_dismiss"}},
      {"CanAttachRepository", &ViewModel::CanAttachRepository, true, {"repo.attach_intent", "repo.attach_approve"}},
      {"CanRepairRepositoryLifecycle", &ViewModel::CanRepairRepositoryLifecycle, true, {"repo.lifecycle_repair"}},
      {"CanLocateRepository", &ViewModel::CanLocateRepository, true, {"repo.locate"}},
      {"CanRelocateRepository", &ViewModel::CanRelocateRepository, true, {"repo.relocate"}},
      {"CanClaimRealmAlias", &ViewModel::CanClaimRealmAlias, true, {"realm.alias_claim"}},
      {"CanManageRealmGrants",
       &ViewModel::CanManageRealmGrants,
       true,
       {"realm.grant_recipients", "repo.grant_access", "repo.revoke_access"}},
      {"CanSetEditingPolicy", &ViewModel::CanSetEditingPolicy, true, {"repo.set_editing_policy"}},
      {"CanManagePublicShares",
       &ViewModel::CanManagePublicShares,
       true,
       {"repo.public_share_list", "repo.public_share_create", "repo.public_share_update", "repo.public_share_revoke",
        "repo.public_share_delete"}},
      {"CanManageUploadChannels",
       &ViewModel::CanManageUploadChannels,
       true,
       {"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
        "repo.upload_channel_revoke", "repo.upload_channel_delete"}},
      {"CanReviewQuarantine",
       &ViewModel::CanReviewQuarantine,
       true,
       {"repo.quarantine_list", "repo.quarantine_hide", "repo.quarantine_fetch"}},
      {"CanBrowseHistory", &ViewModel::CanBrowseHistory, true, {"repo.history"}},
      {"CanSetRealmVisibility", &ViewModel::CanSetRealmVisibility, true, {"realm.set_visibility"}},
      {"CanSetRealmBranding",
       &ViewModel::CanSetRealmBranding,
       true,
       {"realm.public_branding_get", "realm.public_branding_set"}},
      {"CanSetSessionTimeout", &ViewModel::CanSetSessionTimeout, true, {"server.set_session_timeout"}},
      {"CanDetachServer", &ViewModel::CanDetachServer, true, {"server.detach"}},
      {"CanForceDropServer", &ViewModel::CanForceDropServer, true, {"server.force_drop"}},
      {"CanRestartTavrel", &ViewModel::CanRestartTavrel, true, {"system.restart"}},
      {"CanShutdownTavrel", &ViewModel::CanShutdownTavrel, true, {"system.shutdown"}},
  };
  return table;
}

// The view a predicate is asked on: its names announced (as given), an
// update on offer, and the session as given.
ViewModel viewFor(const CapabilityCase& c, bool connected, bool stale, std::string_view missing = {},
                  bool missing_as_false = false) {
  // Without the last two arguments no name is held back, because no row lists an empty name.
  ViewModel vm;
  vm.Connected = connected;
  vm.Stale = stale;
  // Set for every row, although only CanPlanUpdate and CanApplyUpdate need it. Otherwise those two
  // would fail for want of an update, and the tests would say nothing about their names.
  vm.Update = UpdateViewModel{.State = "available", .AvailableVersion = "2.0.0"};
  for (std::string_view n : c.names) {
    // A held-back name is either left out of the map or, with missing_as_false, stored as false.
    // HasCap must treat the two alike, though they take different paths through it.
    if (n != missing) {
      vm.Capabilities.emplace(std::string(n), true);
    } else if (missing_as_false) {
      vm.Capabilities.emplace(std::string(n), false);
    }
  }
  return vm;
}

// Takes away one name at a time, so a predicate that forgot one of its names is caught. For
// CanManagePublicShares with five names this makes one positive check and ten negative ones.
TEST(Capabilities, EachGestureNeedsEveryOneOfItsNames) {
  for (const CapabilityCase& c : capabilityTable()) {
    // The outer parentheses are required, because a call binds tighter than the .* operator.
    EXPECT_TRUE((viewFor(c, true, false).*c.ask)()) << c.predicate;
    for (std::string_view name : c.names) {
      EXPECT_FALSE((viewFor(c, true, false, name).*c.ask)()) << c.predicate << " without " << name;
      EXPECT_FALSE((viewFor(c, true, false, name, true).*c.ask)()) << c.predicate << " with " << name << " false";
    }
  }
}

TEST(Capabilities, GesturesThatChangeSomethingWaitForALiveView) {
  for (const CapabilityCase& c : capabilityTable()) {
    EXPECT_EQ((viewFor(c, true, true).*c.ask)(), !c.live) << c.predicate << " while stale";
    EXPECT_EQ((viewFor(c, false, false).*c.ask)(), !c.live) << c.predicate << " while disconnected";
    // Neither connected nor fresh: the rows with live false must still answer from the announced
    // names alone.
    EXPECT_EQ((viewFor(c, false, true).*c.ask)(), !c.live) << c.predicate << " from the mirrors at start";
  }
}

TEST(Capabilities, BeforeAnyGreetingNothingIsOffered) {
  // Connected and with an update on offer, so the empty capability map is the only reason left for
  // a refusal.
  ViewModel vm;
  vm.Connected = true;
  vm.Update = UpdateViewModel{.State = "available", .AvailableVersion = "2.0.0"};
  for (const CapabilityCase& c : capabilityTable()) EXPECT_FALSE((vm.*c.ask)()) << c.predicate;
  // The map holds nothing, so this lookup must come back false rather than match by accident.
  EXPECT_FALSE(vm.HasCap(""));
}

TEST(Capabilities, AnUpdateIsPlannedAndAppliedOnlyWhenOffered) {
  // Both names are announced and the session is live, which leaves the update record as the only
  // thing that can refuse.
  ViewModel vm = liveView({"update.plan", "update.apply"});
  // The three records are none at all, one marked available without a version, and one with a
  // version but marked current. The last two each carry half of an offer, and half is not enough.
  for (const std::optional<UpdateViewModel>& update :
       {std::optional<UpdateViewModel>(), std::optional(UpdateViewModel{.State = "available"}),
        std::optional(UpdateViewModel{.State = "current", .AvailableVersion = "2.0.0"})}) {
    vm.Update = update;
    // The message tests the optional first, since the first round has no record to read a State
    // from.
    EXPECT_FALSE(vm.CanPlanUpdate()) << (update ? update->State : "no record");
    EXPECT_FALSE(vm.CanApplyUpdate()) << (update ? update->State : "no record");
  }
}

// Only a server whose count is both known and above zero opens the browser, and it may stand
// anywhere in the list.
TEST(Capabilities, ReservationsAreBrowsedWhenSomeServerReportedOne) {
  struct Case {
    const char* name;
    bool stale;
    bool announced;
    std::vector<ServerViewModel> servers;
    bool want;
  };
  // The four servers cover the combinations of the two fields: neither set, known with no
  // reservations, a count of 4 that is not known, and a known count of 2.
  const ServerViewModel none{.ID = "a"};
  const ServerViewModel known_empty{.ID = "b", .ReservationsKnown = true};
  const ServerViewModel unknown_count{.ID = "c", .ReservationCount = 4};
  const ServerViewModel with_locks{.ID = "d", .ReservationCount = 2, .ReservationsKnown = true};
  // In the first row the only server that qualifies is the third, so a loop that stopped at the
  // first or second would fail. The last two rows use that same server and are refused for the
  // session or the missing name.
  const std::vector<Case> cases = {
      {"a later server has some", false, true, {none, known_empty, with_locks}, true},
      {"counted but not known", false, true, {unknown_count}, false},
      {"known and empty", false, true, {known_empty, none}, false},
      {"no servers", false, true, {}, false},
      {"stale", true, true, {with_locks}, false},
      {"not announced", false, false, {with_locks}, false},
  };
  for (const Case& c : cases) {
    // Both branches give a live view, so an unannounced row differs only in the missing name.
    // Stale is then set from the row.
    ViewModel vm = c.announced ? liveView({"repo.reservation_list"}) : liveView({});
    vm.Stale = c.stale;
    vm.Servers = c.servers;
    EXPECT_EQ(vm.CanBrowseReservations(), c.want) << c.name;
  }
}

TEST(Capabilities, PairingGoesToTheFirstServer) {
  ViewModel vm = liveView({"mobile_pairing.begin"});
  // The name is announced and the view is live, so the empty server list alone causes the refusal.
  // The pointer must be null in the same state.
  EXPECT_FALSE(vm.CanPairMobile());
  EXPECT_EQ(vm.PairableServer(), nullptr);

  vm.Servers = {ServerViewModel{.ID = "first"}, ServerViewModel{.ID = "second"}};
  EXPECT_TRUE(vm.CanPairMobile());
  // Stops the test here on failure, because the next line reads through the pointer.
  ASSERT_NE(vm.PairableServer(), nullptr);
  EXPECT_EQ(vm.PairableServer()->ID, "first");

  // Staleness and the missing name are tried one after the other. Stale is reset before the names
  // are cleared, so each refusal has a single cause.
  vm.Stale = true;
  EXPECT_FALSE(vm.CanPairMobile());
  vm.Stale = false;
  vm.Capabilities.clear();
  EXPECT_FALSE(vm.CanPairMobile());
}

// An attached, idle repository that every repository predicate would allow;
// each case takes away one condition.
RepoViewModel movableRepo() {
  // Purpose, LifecycleError, CurrentOp, Conversion and the deletion flags keep their defaults, and
  // the move and pause predicates rely on those being empty or false.
  RepoViewModel r;
  r.ID = "r1";
  r.ServerID = "srv";
  r.Attached = true;
  r.Access = "rw";
  r.AttachmentPolicy = "required";
  r.LocalPath = "/home/u/site";
  r.State = "active";
  r.Connectivity = "online";
  // A plain active repository moves without this record. It is needed once a row sets
  // CommitRecoveryRequired, because that branch asks for a Kind of "working_copy".
  r.LocalCopy = cv1::LocalCopySummary{.Path = "/home/u/site", .Kind = "working_copy", .Presence = "present"};
  return r;
}

// One row of a repository table: change edits a fresh movableRepo in place, and want is the answer
// expected afterwards.
struct RepoCase {
  const char* name;
  std::function<void(RepoViewModel&)> change;
  bool want;
};

// The predicate is passed as a member pointer, so pausing, detaching and moving share this loop.
// The view is const and common to all rows, while the repository is new for each.
void checkRepoCases(const ViewModel& vm, bool (ViewModel::*ask)(const RepoViewModel&) const,
                    const std::vector<RepoCase>& cases) {
  for (const RepoCase& c : cases) {
    RepoViewModel r = movableRepo();
    c.change(r);
    // The display state goes into the message because CanMoveRepository can decide by it, and it
    // may differ from the State a row set.
    EXPECT_EQ((vm.*ask)(r), c.want) << c.name << " (display " << r.DisplayState() << ")";
  }
}

// Two rows must stay allowed although they look like obstacles: a repository that is already
// paused, and one whose conversion record is present but no longer running.
TEST(Capabilities, PausingARepository) {
  const ViewModel vm = liveView({"repo.pause"});
  checkRepoCases(
      vm, &ViewModel::CanPauseRepository,
      {
          {"attached", [](RepoViewModel&) {}, true},
          {"paused already", [](RepoViewModel& r) { r.SyncPause.Paused = true; }, true},
          {"detached", [](RepoViewModel& r) { r.Attached = false; }, false},
          {"server-deleted", [](RepoViewModel& r) { r.ServerDeleted = true; }, false},
          {"no local folder", [](RepoViewModel& r) { r.LocalPath = ""; }, false},
          {"a shelf", [](RepoViewModel& r) { r.Purpose = "upload_shelf"; }, false},
          {"conversion running",
           [](RepoViewModel& r) { r.Conversion = cv1::WCConversionStatus{.OperationID = "c", .Running = true}; },
           false},
          {"conversion stopped",
           [](RepoViewModel& r) { r.Conversion = cv1::WCConversionStatus{.OperationID = "c", .Error = "x"}; }, true},
      });
  // Copies the view because vm is const. Together with the next check, which has a live view
  // without names, it shows that the repository's condition alone is not enough.
  ViewModel stale = vm;
  stale.Stale = true;
  EXPECT_FALSE(stale.CanPauseRepository(movableRepo()));
  EXPECT_FALSE(liveView({}).CanPauseRepository(movableRepo()));
}

TEST(Capabilities, DetachingAPreservedCopyOfADeletedRepository) {
  // Sets both flags the gesture needs. The two rows that set just one of them must be refused.
  const auto preserved = [](RepoViewModel& r) {
    r.ServerDeleted = true;
    r.LocalCopyPreserved = true;
  };
  const std::vector<RepoCase> cases = {
      {"preserved, cleanup done", preserved, true},
      {"cleanup pending",
       [&](RepoViewModel& r) {
         // Starts from the passing state and then adds the pending cleanup, so that flag alone
         // explains the refusal.
         preserved(r);
         r.LocalCleanupPending = true;
       },
       false},
      {"not preserved", [](RepoViewModel& r) { r.ServerDeleted = true; }, false},
      {"still on the server", [](RepoViewModel& r) { r.LocalCopyPreserved = true; }, false},
  };
  checkRepoCases(liveView({"repo.detach", "repo.detach_deleted_copy"}), &ViewModel::CanDetachDeletedCopy, cases);
  RepoViewModel r = movableRepo();
  preserved(r);
  // Each of the two names is tried alone on a repository that qualifies, and neither suffices.
  EXPECT_FALSE(liveView({"repo.detach_deleted_copy"}).CanDetachDeletedCopy(r));
  EXPECT_FALSE(liveView({"repo.detach"}).CanDetachDeletedCopy(r));
}

// The crossed rows matter most: a recovery with only the publication name, and the reverse, must
// both be refused. With nothing unfinished the answer is false even when both names are announced,
// since there is nothing to carry along.
TEST(Capabilities, AMoveKeepsAnUnfinishedRecoveryOrPublicationWhenTheDaemonCan) {
  struct Case {
    const char* name;
    bool recovery;
    bool commit_recovery;
    std::vector<std::string_view> names;
    bool want;
  };
  const std::vector<Case> cases = {
      {"recovery, announced", true, false, {"repo.relocate_recovery"}, true},
      {"recovery, only publication announced", true, false, {"repo.relocate_publication"}, false},
      {"publication, announced", false, true, {"repo.relocate_publication"}, true},
      {"publication, only recovery announced", false, true, {"repo.relocate_recovery"}, false},
      {"nothing unfinished", false, false, {"repo.relocate_recovery", "repo.relocate_publication"}, false},
  };
  for (const Case& c : cases) {
    RepoViewModel r = movableRepo();
    // The presence of the record decides, not its Phase. When the row has no recovery the optional
    // stays empty.
    if (c.recovery) r.WorkingCopyRecovery = cv1::WorkingCopyRecoveryStatus{.Phase = "waiting"};
    r.CommitRecoveryRequired = c.commit_recovery;
    ViewModel vm = liveView(c.names);
    EXPECT_EQ(vm.MovePreservesRecovery(r), c.want) << c.name;
    // The same repository is asked again with the session down, and the answer must not change.
    // This sets MovePreservesRecovery apart from CanMoveRepository, which refuses on such a view.
    vm.Connected = false;  // asked while the view is not live too
    EXPECT_EQ(vm.MovePreservesRecovery(r), c.want) << c.name << " while disconnected";
  }
}

TEST(Capabilities, MovingARepository) {
  // All three names are announced, so in the table below only the state of the repository can
  // change the answer. The names are taken away separately at the end.
  const ViewModel all = liveView({"repo.relocate", "repo.relocate_recovery", "repo.relocate_publication"});
  const auto commit_recovery = [](RepoViewModel& r) { r.CommitRecoveryRequired = true; };
  // Both parts are needed. The table also tries a degraded state without the record, and the
  // record without a degraded state, and each is refused.
  const auto under_recovery = [](RepoViewModel& r) {
    r.State = "degraded";
    r.WorkingCopyRecovery = cv1::WorkingCopyRecoveryStatus{.Phase = "blocked"};
  };
  // Runs two changes in order on one repository, so a row can add an obstacle to a state that
  // would pass. The inner lambda captures by value because first and then are parameters that end
  // when the outer call returns.
  const auto with = [](auto first, auto then) {
    return [=](RepoViewModel& r) {
      first(r);
      then(r);
    };
  };
  // The busy and conflicts rows keep State at "active" and are still refused, which shows that the
  // displayed state decides for them. With an unfinished publication the same conflict is allowed,
  // since that branch reads State itself.
  checkRepoCases(
      all, &ViewModel::CanMoveRepository,
      {
          {"active", [](RepoViewModel&) {}, true},
          {"a shelf", [](RepoViewModel& r) { r.Purpose = "upload_shelf"; }, false},
          {"detached", [](RepoViewModel& r) { r.Attached = false; }, false},
          {"server-deleted", [](RepoViewModel& r) { r.ServerDeleted = true; }, false},
          {"cleanup pending", [](RepoViewModel& r) { r.LocalCleanupPending = true; }, false},
          {"lifecycle error", [](RepoViewModel& r) { r.LifecycleError = "import failed"; }, false},
          {"no local folder", [](RepoViewModel& r) { r.LocalPath = ""; }, false},
          {"conversion running",
           [](RepoViewModel& r) { r.Conversion = cv1::WCConversionStatus{.OperationID = "c", .Running = true}; },
           false},
          {"busy", [](RepoViewModel& r) { r.CurrentOp = "update"; }, false},
          {"conflicts", [](RepoViewModel& r) { r.Conflicts = 1; }, false},
          // An unfinished publication decides by its own conditions, not by
          // the display state.
          {"publication with conflicts", with(commit_recovery, [](RepoViewModel& r) { r.Conflicts = 1; }), true},
          {"publication, degraded", with(commit_recovery, [](RepoViewModel& r) { r.State = "degraded"; }), true},
          {"publication, offline state", with(commit_recovery, [](RepoViewModel& r) { r.State = "offline"; }), false},
          {"publication, sparse", with(commit_recovery, [](RepoViewModel& r) { r.Sparse = true; }), false},
          {"publication, an anchor",
           with(commit_recovery,
                [](RepoViewModel& r) { r.AnchorRuntime = cv1::AnchorRuntimeStatus{.Phase = "ready"}; }),
           false},
          {"publication, no local copy record", with(commit_recovery, [](RepoViewModel& r) { r.LocalCopy.reset(); }),
           false},
          {"publication, not a working copy",
           with(commit_recovery, [](RepoViewModel& r) { r.LocalCopy->Kind = "anchor"; }), false},
          {"publication, at work", with(commit_recovery, [](RepoViewModel& r) { r.CurrentOp = "publish"; }), false},
          {"publication, read-only", with(commit_recovery, [](RepoViewModel& r) { r.Access = "r"; }), false},
          {"degraded under recovery", under_recovery, true},
          {"degraded under recovery, read-only", with(under_recovery, [](RepoViewModel& r) { r.Access = "r"; }), true},
          {"degraded under recovery, no access word", with(under_recovery, [](RepoViewModel& r) { r.Access = ""; }),
           false},
          {"degraded under recovery, at work", with(under_recovery, [](RepoViewModel& r) { r.CurrentOp = "recover"; }),
           false},
          {"degraded without recovery", [](RepoViewModel& r) { r.State = "degraded"; }, false},
          {"recovery without degradation",
           [](RepoViewModel& r) { r.WorkingCopyRecovery = cv1::WorkingCopyRecoveryStatus{.Phase = "blocked"}; }, false},
      });

  RepoViewModel publication = movableRepo();
  publication.CommitRecoveryRequired = true;
  // The repository is active and would move without the publication. It is refused because the
  // publication branch returns its own answer and does not fall through to the active check.
  EXPECT_FALSE(liveView({"repo.relocate", "repo.relocate_recovery"}).CanMoveRepository(publication));
  RepoViewModel recovering = movableRepo();
  under_recovery(recovering);
  // The publication name does not stand in for the recovery name, even though the repository meets
  // every other condition.
  EXPECT_FALSE(liveView({"repo.relocate", "repo.relocate_publication"}).CanMoveRepository(recovering));
  // Without repo.relocate even a plain active repository stays put. The two other names only widen
  // what may move.
  EXPECT_FALSE(liveView({"repo.relocate_recovery", "repo.relocate_publication"}).CanMoveRepository(movableRepo()));
  ViewModel stale = all;
  stale.Stale = true;
  EXPECT_FALSE(stale.CanMoveRepository(movableRepo()));
}

// A live view on which the idle repository may be folded away: its server
// synchronised and nothing pending or unread.
ViewModel quietView() {
  // No names are announced at all, so a predicate that passes on this view cannot depend on a
  // capability.
  ViewModel vm = liveView({});
  // The second server has no sync time and yet must not prevent folding. Only entries with the ID
  // of the repository's own server, "srv", count.
  vm.Servers = {ServerViewModel{.ID = "srv", .ViewSyncedAt = "2026-03-01T00:00:00Z"}, ServerViewModel{.ID = "other"}};
  vm.Repos = {movableRepo()};
  return vm;
}

// Folding is refused for anything still open, but only within the repository's own scope. A
// pending action without a RepoID covers its whole server, while one that names "r2" or belongs to
// "other" leaves "r1" free to fold.
TEST(Capabilities, FoldingAQuietRepository) {
  struct Case {
    const char* name;
    // Receives the view and the repository separately, because a row may have to alter either one.
    std::function<void(ViewModel&, RepoViewModel&)> change;
    bool want;
  };
  // Pending bytes without a counted file do not block folding, and neither does a server missing
  // from the list. If the server is listed twice, one unsynchronised entry is enough to refuse.
  const std::vector<Case> cases = {
      {"quiet", [](ViewModel&, RepoViewModel&) {}, true},
      {"stale", [](ViewModel& vm, RepoViewModel&) { vm.Stale = true; }, false},
      {"disconnected", [](ViewModel& vm, RepoViewModel&) { vm.Connected = false; }, false},
      {"detached", [](ViewModel&, RepoViewModel& r) { r.Attached = false; }, false},
      {"server-deleted", [](ViewModel&, RepoViewModel& r) { r.ServerDeleted = true; }, false},
      {"paused", [](ViewModel&, RepoViewModel& r) { r.SyncPause.Paused = true; }, false},
      {"a file added", [](ViewModel&, RepoViewModel& r) { r.Pending.Added = 1; }, false},
      {"a file modified", [](ViewModel&, RepoViewModel& r) { r.Pending.Modified = 1; }, false},
      {"a file deleted", [](ViewModel&, RepoViewModel& r) { r.Pending.Deleted = 1; }, false},
      {"a file renamed", [](ViewModel&, RepoViewModel& r) { r.Pending.Renamed = 1; }, false},
      {"pending bytes alone", [](ViewModel&, RepoViewModel& r) { r.Pending.TotalBytes = 10; }, true},
      {"at work", [](ViewModel&, RepoViewModel& r) { r.CurrentOp = "update"; }, false},
      {"an unportable name",
       [](ViewModel&, RepoViewModel& r) { r.UnportableNames = {cv1::UnportableName{.Path = "a:b"}}; }, false},
      {"a reservation", [](ViewModel&, RepoViewModel& r) { r.ReservationCount = 1; }, false},
      {"an action on the whole server",
       [](ViewModel& vm, RepoViewModel&) { vm.PendingActions = {PendingAction{.ID = "p", .ServerID = "srv"}}; }, false},
      {"an action on this repository",
       [](ViewModel& vm, RepoViewModel&) {
         vm.PendingActions = {PendingAction{.ID = "p", .RepoID = "r1", .ServerID = "srv"}};
       },
       false},
      {"an action on another repository",
       [](ViewModel& vm, RepoViewModel&) {
         vm.PendingActions = {PendingAction{.ID = "p", .RepoID = "r2", .ServerID = "srv"}};
       },
       true},
      {"an action on another server",
       [](ViewModel& vm, RepoViewModel&) {
         // The second action names "r1" but on another server, so matching by repository ID alone
         // would wrongly refuse.
         vm.PendingActions = {PendingAction{.ID = "p", .ServerID = "other"},
                              PendingAction{.ID = "q", .RepoID = "r1", .ServerID = "other"}};
       },
       true},
      {"server never synchronised", [](ViewModel& vm, RepoViewModel&) { vm.Servers[0].ViewSyncedAt = ""; }, false},
      {"server sync failing", [](ViewModel& vm, RepoViewModel&) { vm.Servers[0].ViewSyncFailures = 1; }, false},
      {"server sync error", [](ViewModel& vm, RepoViewModel&) { vm.Servers[0].ViewSyncError = "timeout"; }, false},
      {"server detached", [](ViewModel& vm, RepoViewModel&) { vm.Servers[0].Detached = true; }, false},
      {"a second entry of the server never synchronised",
       [](ViewModel& vm, RepoViewModel&) { vm.Servers.push_back(ServerViewModel{.ID = "srv"}); }, false},
      {"server not listed", [](ViewModel& vm, RepoViewModel&) { vm.Servers.erase(vm.Servers.begin()); }, true},
      {"an unread notice of the repository",
       [](ViewModel& vm, RepoViewModel&) { vm.Notices = {NoticeViewModel{.ID = "n", .RepoID = "r1"}}; }, false},
      {"a read notice of the repository",
       [](ViewModel& vm, RepoViewModel&) { vm.Notices = {NoticeViewModel{.ID = "n", .RepoID = "r1", .Acked = true}}; },
       true},
      {"an unread notice of another repository",
       [](ViewModel& vm, RepoViewModel&) { vm.Notices = {NoticeViewModel{.ID = "n", .RepoID = "r2"}}; }, true},
  };
  for (const Case& c : cases) {
    ViewModel vm = quietView();
    // This is a copy, so a row's change to r does not reach vm.Repos. The predicate has to judge
    // the repository it is handed, not look it up again in the view.
    RepoViewModel r = vm.Repos.front();
    c.change(vm, r);
    EXPECT_EQ(vm.CanFoldInactive(r), c.want) << c.name;
    // The index is built after the change, so it sees the same state as the direct call above.
    EXPECT_EQ(ViewIndex(vm).CanFoldInactive(r), c.want) << c.name;
  }
}

// A live view with a realm's server, a parent repository and its shelf.
ViewModel shelfView() {
  // The shelf lookup needs the five names for managing upload channels as well as repo.shelf_list.
  // The table removes one from each group to show that both are required.
  ViewModel vm = liveView({"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
                           "repo.upload_channel_revoke", "repo.upload_channel_delete", "repo.shelf_list"});
  // RealmID has to equal the parent's OwnerRealmID. The role and the permission to create
  // repositories are further conditions, and rows below take each away.
  vm.Servers = {ServerViewModel{.ID = "srv", .ClientRole = "rw", .RealmID = "realm-1", .CanCreateRepositories = true}};
  RepoViewModel parent{.ID = "site", .ServerID = "srv", .OwnerRealmID = "realm-1"};
  RepoViewModel shelf{.ID = "site-shelf", .ServerID = "srv", .Purpose = "upload_shelf", .ParentRepoID = "site"};
  // The shelf stands at index 0 and its parent at index 1. The shelf and parent helpers in the
  // test below rely on this order.
  vm.Repos = {shelf, parent};
  return vm;
}

// Starts from a shelf that resolves and breaks one link at a time: the names, the session, the
// shelf entry, the server or the parent. A shelf listed twice under the same server is ambiguous
// and finds nothing, while a copy under another server does no harm.
TEST(Capabilities, AShelfFindsTheRepositoryItServes) {
  struct Case {
    const char* name;
    std::function<void(ViewModel&)> change;
    // Rows that expect a match give the parent a display name first. A match without a name would
    // look the same as no match.
    std::string want;  // the parent's display name; empty when not found
  };
  // The return type is spelled out as a reference. With a deduced type the lambda would return a
  // copy, and the changes made by the rows would be lost.
  const auto shelf = [](ViewModel& vm) -> RepoViewModel& { return vm.Repos[0]; };
  const auto parent = [](ViewModel& vm) -> RepoViewModel& { return vm.Repos[1]; };
  const std::vector<Case> cases = {
      {"found", [&](ViewModel& vm) { parent(vm).DisplayName = "Site"; }, "Site"},
      {"shelf listing not announced", [](ViewModel& vm) { vm.Capabilities.erase("repo.shelf_list"); }, ""},
      {"upload channels not manageable", [](ViewModel& vm) { vm.Capabilities.erase("repo.upload_channel_revoke"); },
       ""},
      {"stale", [](ViewModel& vm) { vm.Stale = true; }, ""},
      {"shelf listed twice", [&](ViewModel& vm) { vm.Repos.push_back(shelf(vm)); }, ""},
      {"shelf of another server listed too",
       [&](ViewModel& vm) {
         parent(vm).DisplayName = "Site";
         // A separate copy is needed, because its ServerID is changed before it is added and the
         // original shelf must keep its own.
         RepoViewModel copy = shelf(vm);
         copy.ServerID = "srv2";
         vm.Repos.push_back(copy);
       },
       "Site"},
      {"not a shelf", [&](ViewModel& vm) { shelf(vm).Purpose = ""; }, ""},
      {"no parent named", [&](ViewModel& vm) { shelf(vm).ParentRepoID = ""; }, ""},
      {"shelf deleted on the server", [&](ViewModel& vm) { shelf(vm).ServerDeleted = true; }, ""},
      {"read-only role", [](ViewModel& vm) { vm.Servers[0].ClientRole = "ro"; }, ""},
      {"server lets no one create", [](ViewModel& vm) { vm.Servers[0].CanCreateRepositories = false; }, ""},
      {"server not listed", [](ViewModel& vm) { vm.Servers.clear(); }, ""},
      {"parent of another realm", [&](ViewModel& vm) { parent(vm).OwnerRealmID = "realm-2"; }, ""},
      {"parent deleted on the server", [&](ViewModel& vm) { parent(vm).ServerDeleted = true; }, ""},
      {"parent is itself a shelf", [&](ViewModel& vm) { parent(vm).Purpose = "upload_shelf"; }, ""},
      {"parent on another server", [&](ViewModel& vm) { parent(vm).ServerID = "srv2"; }, ""},
      {"the first owned candidate",
       [&](ViewModel& vm) {
         // Copies both extra candidates before touching the list. The insertion at the front
         // shifts the entries, after which parent(vm) would return the shelf, so the original has
         // to be named "First" before that.
         RepoViewModel foreign = parent(vm);
         foreign.OwnerRealmID = "realm-2";
         foreign.DisplayName = "Foreign";
         RepoViewModel second = parent(vm);
         second.DisplayName = "Second";
         parent(vm).DisplayName = "First";
         // The final order is Foreign, shelf, First, Second. Foreign is skipped because its realm
         // does not match, and First wins over Second by position.
         vm.Repos.insert(vm.Repos.begin(), foreign);
         vm.Repos.push_back(second);
       },
       "First"},
  };
  for (const Case& c : cases) {
    ViewModel vm = shelfView();
    c.change(vm);
    const RepoViewModel* found = vm.ShelfParent("srv", "site-shelf");
    EXPECT_EQ(found != nullptr ? found->DisplayName : "", c.want) << c.name;
    // Compares addresses, not contents. The index must return the very entry the view returned, or
    // null where the view did.
    EXPECT_EQ(ViewIndex(vm).ShelfParent("srv", "site-shelf"), found) << c.name;
    if (found != nullptr) {
      EXPECT_EQ(found->ID, "site") << c.name;
      // Checks that the address lies within the storage of vm.Repos. A pointer to a temporary copy
      // could pass the comparison of names above but would dangle.
      EXPECT_GE(found, vm.Repos.data()) << c.name << ": points into the view";
      EXPECT_LT(found, vm.Repos.data() + vm.Repos.size()) << c.name;
    }
  }
  const ViewModel vm = shelfView();
  // The shelf is listed under "srv" only, so the same ID asked for on another server must not
  // match.
  EXPECT_EQ(vm.ShelfParent("srv2", "site-shelf"), nullptr);
  EXPECT_EQ(vm.ShelfParent("srv", "site"), nullptr) << "the parent is no shelf";
}

}  // namespace
}  // namespace tavrel::app
