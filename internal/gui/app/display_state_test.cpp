/*
 * Checks how a repository's fields become a display word, an icon and a cause, how a view picks
 * its icon and causes, and what the folder problem card reports. Most tests are tables: each case
 * starts from the same idle repository, changes a few fields and compares the results. Because the
 * rules return at the first match, many cases set two conditions at once to pin which one wins.
 * The card tests build their views from small factories and ask each question in two ways that
 * must agree.
 */
#include "internal/gui/app/display_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/gui/app/view_index.hpp"

namespace tavrel::app {
namespace {

// An attached, idle repository that nothing troubles; each case changes what
// it is about.
RepoViewModel idleRepo(std::string id = "r1") {
  // Each value keeps a rule from firing: "required" avoids the branch for optional repositories,
  // "online" the offline one, and a non-blank LocalPath lets the detached cases count as
  // provisioning unless they clear it.
  RepoViewModel r;
  r.ID = std::move(id);
  r.ServerID = "srv";
  r.Attached = true;
  r.Access = "rw";
  r.AttachmentPolicy = "required";
  r.LocalPath = "/home/u/site";
  r.State = "active";
  r.Connectivity = "online";
  return r;
}

// Only the phase is set, since the rules under test read no other field of a recovery.
cv1::WorkingCopyRecoveryStatus recoveryIn(std::string phase) { return {.Phase = std::move(phase)}; }
cv1::AnchorRuntimeStatus anchorIn(std::string phase) {
  return {.Phase = std::move(phase), .Since = "2026-01-01T00:00:00Z"};
}

// The view a tray shows for one repository: connected, fresh, its icon that
// repository's state.
ViewModel viewOf(const RepoViewModel& r) {
  // The icon comes from aggregateIcon() over the same single repository, so IconCauses() finds a
  // match whenever that icon is not active.
  ViewModel vm;
  vm.Connected = true;
  vm.Repos = {r};
  vm.Icon = detail::aggregateIcon(true, vm.Repos, 0);
  return vm;
}

// One row of the table: a change to the idle repository and the three results expected of it,
// which may disagree on purpose, such as display "active" with an error icon.
struct StateCase {
  const char* name;
  std::function<void(RepoViewModel&)> change;
  std::string_view display;
  IconState icon;
  std::string reason;  // the tray's cause; empty when the repository is listed among none
};

// The rows are independent of each other, but neighbours often differ in one field to show which
// rule that field switches.
TEST(DisplayState, EachRepositoryConditionGivesItsDisplayIconAndCause) {
  const std::vector<StateCase> cases = {
      {"idle", [](RepoViewModel&) {}, "active", IconState::kActive, ""},
      {"own pause holding", [](RepoViewModel& r) { r.SyncPause.Paused = true; }, "paused", IconState::kActive, ""},
      {"own pause draining", [](RepoViewModel& r) { r.SyncPause = {.Paused = true, .Draining = true}; }, "active",
       IconState::kActive, ""},
      {"daemon says paused, own pause not set", [](RepoViewModel& r) { r.State = "paused"; }, "paused",
       IconState::kBusy, "paused"},
      {"own pause does not hide conflicts",
       [](RepoViewModel& r) {
         // The pause rule demands zero conflicts, so it steps aside here and the conflict rule
         // answers for display, icon and cause alike.
         r.SyncPause.Paused = true;
         r.Conflicts = 2;
       },
       "attention", IconState::kError, "conflicts"},
      {"own pause while the anchor connects",
       [](RepoViewModel& r) {
         // A pause is shown only with a ready anchor or none. "connecting" makes the anchor rule
         // answer busy, and with State "active" and no CurrentOp the cause search runs through to
         // "state_unknown".
         r.SyncPause.Paused = true;
         r.AnchorRuntime = anchorIn("connecting");
       },
       "busy", IconState::kBusy, "state_unknown"},
      {"own pause with a waiting recovery",
       [](RepoViewModel& r) {
         // "waiting" is the one recovery phase a pause may cover; the next row shows that the same
         // recovery without the pause is busy.
         r.SyncPause.Paused = true;
         r.WorkingCopyRecovery = recoveryIn("waiting");
       },
       "paused", IconState::kActive, ""},
      {"recovery waiting", [](RepoViewModel& r) { r.WorkingCopyRecovery = recoveryIn("waiting"); }, "busy",
       IconState::kBusy, "working"},
      {"recovery blocked", [](RepoViewModel& r) { r.WorkingCopyRecovery = recoveryIn("blocked"); }, "attention",
       IconState::kError, "degraded"},
      {"recovery awaiting a decision",
       [](RepoViewModel& r) { r.WorkingCopyRecovery = recoveryIn("decision_required"); }, "attention",
       IconState::kError, "degraded"},
      {"recovery while offline",
       [](RepoViewModel& r) {
         // Inside a recovery, offline is tested before the stuck phases and the busy fallback, so
         // the waiting phase does not matter here.
         r.WorkingCopyRecovery = recoveryIn("waiting");
         r.Connectivity = "offline";
       },
       "offline", IconState::kOffline, "repository_offline"},
      {"recovery with uncertain renames",
       [](RepoViewModel& r) {
         // One uncertain rename is enough to lift a waiting recovery from busy to error. The cause
         // is "degraded" because, with a recovery present, the reason follows from the icon alone.
         r.WorkingCopyRecovery = recoveryIn("waiting");
         r.Pending.RenameUncertain = 1;
       },
       "attention", IconState::kError, "degraded"},
      {"failed anchor with a recovery",
       [](RepoViewModel& r) {
         // The rule for a failed anchor with a recovery comes before the recovery block; without
         // it this waiting recovery would show as busy.
         r.AnchorRuntime = anchorIn("failed");
         r.WorkingCopyRecovery = recoveryIn("waiting");
       },
       "attention", IconState::kError, "degraded"},
      {"failed anchor", [](RepoViewModel& r) { r.AnchorRuntime = anchorIn("failed"); }, "attention", IconState::kError,
       "state_unknown"},
      {"anchor preparing", [](RepoViewModel& r) { r.AnchorRuntime = anchorIn("preparing"); }, "busy", IconState::kBusy,
       "state_unknown"},
      {"anchor in an unknown phase", [](RepoViewModel& r) { r.AnchorRuntime = anchorIn("stalled"); }, "attention",
       IconState::kError, "state_unknown"},
      {"ready anchor at work",
       [](RepoViewModel& r) {
         // A ready anchor lets the later rules decide, so CurrentOp gives the result here.
         r.AnchorRuntime = anchorIn("ready");
         r.CurrentOp = "publish";
       },
       "busy", IconState::kBusy, "working"},
      {"anchor needing commit recovery",
       [](RepoViewModel& r) {
         // With an anchor, commit recovery changes both display and icon. The two rows that follow
         // have no anchor, and there the icon is an error while the display word stays "active".
         r.AnchorRuntime = anchorIn("ready");
         r.CommitRecoveryRequired = true;
       },
       "attention", IconState::kError, "state_unknown"},
      {"commit recovery without an anchor", [](RepoViewModel& r) { r.CommitRecoveryRequired = true; }, "active",
       IconState::kError, "state_unknown"},
      {"uncertain renames", [](RepoViewModel& r) { r.Pending.RenameUncertain = 3; }, "active", IconState::kError,
       "state_unknown"},
      {"server-deleted, preserved clean copy",
       [](RepoViewModel& r) {
         // Attached stays true, but ServerDeleted alone ends the live rules. The word "deleted"
         // comes from the rule for preserved copies, which returns before State is compared.
         r.ServerDeleted = true;
         r.LocalCopyPreserved = true;
         r.LocalCopyStatus = "clean";
         r.State = "deleted";
       },
       "deleted", IconState::kActive, ""},
      {"server-deleted, preserved changed copy",
       [](RepoViewModel& r) {
         // State is still "active" here, which shows that a preserved copy is judged by its own
         // status and not by the state word.
         r.ServerDeleted = true;
         r.LocalCopyPreserved = true;
         r.LocalCopyStatus = "changed";
       },
       "attention", IconState::kError, "preserved_copy_changed"},
      {"preserved clean copy with cleanup pending",
       [](RepoViewModel& r) {
         // Pending cleanup cancels the clean verdict although the status says "clean", and it is
         // the first reason tried for a preserved copy.
         r.ServerDeleted = true;
         r.LocalCopyPreserved = true;
         r.LocalCopyStatus = "clean";
         r.LocalCleanupPending = true;
       },
       "attention", IconState::kError, "metadata_cleanup_pending"},
      {"preserved copy of unknown state",
       [](RepoViewModel& r) {
         // LocalCopyStatus is left unset, so it matches neither "clean" nor "changed" and the last
         // of the three reasons applies.
         r.ServerDeleted = true;
         r.LocalCopyPreserved = true;
       },
       "attention", IconState::kError, "preserved_copy_unknown"},
      {"failed conversion of a detached repository",
       [](RepoViewModel& r) {
         // "failed" is not a finished phase, so the conversion rule still applies and the Error
         // text makes it "attention". The icon rules do not look at the conversion: State is
         // "active" without an operation, hence the active icon and no cause.
         r.Attached = false;
         r.Conversion = cv1::WCConversionStatus{.OperationID = "op-1", .Phase = "failed", .Error = "disk full"};
       },
       "attention", IconState::kActive, ""},
      {"rolled-back conversion is over",
       [](RepoViewModel& r) {
         // A finished phase switches the conversion rule off even with an Error present, so the
         // display falls through to the state word.
         r.Attached = false;
         r.State = "unattached";
         r.Conversion = cv1::WCConversionStatus{.OperationID = "op-1", .Phase = "rolled_back", .Error = "x"};
       },
       "unattached", IconState::kActive, ""},
      {"conversion under way leaves the icon alone",
       [](RepoViewModel& r) {
         // The same rule as for the failed conversion, but with an empty Error, gives "busy"; the
         // icon again follows State and stays active.
         r.Conversion = cv1::WCConversionStatus{.OperationID = "op-1", .Phase = "copying", .Running = true};
       },
       "busy", IconState::kActive, ""},
      {"conversion record without an operation",
       [](RepoViewModel& r) { r.Conversion = cv1::WCConversionStatus{.Phase = "copying"}; }, "active",
       IconState::kActive, ""},
      {"conflicts", [](RepoViewModel& r) { r.Conflicts = 1; }, "attention", IconState::kError, "conflicts"},
      {"degraded", [](RepoViewModel& r) { r.State = "degraded"; }, "attention", IconState::kError, "degraded"},
      {"interaction required", [](RepoViewModel& r) { r.State = "interaction_required"; }, "attention",
       IconState::kError, "interaction_required"},
      {"server unreachable", [](RepoViewModel& r) { r.Connectivity = "offline"; }, "offline", IconState::kOffline,
       "repository_offline"},
      {"daemon says offline", [](RepoViewModel& r) { r.State = "offline"; }, "offline", IconState::kOffline,
       "repository_offline"},
      {"folder gone", [](RepoViewModel& r) { r.CurrentOp = "working_copy_missing"; }, "busy", IconState::kBusy,
       "working_copy_missing"},
      {"at work", [](RepoViewModel& r) { r.CurrentOp = "update"; }, "busy", IconState::kBusy, "working"},
      {"revoked", [](RepoViewModel& r) { r.State = "revoked"; }, "revoked", IconState::kError, "access_revoked"},
      {"disabled", [](RepoViewModel& r) { r.State = "disabled"; }, "disabled", IconState::kActive, ""},
      {"stopping", [](RepoViewModel& r) { r.State = "stopping"; }, "stopping", IconState::kBusy, "stopping"},
      {"baselining", [](RepoViewModel& r) { r.State = "baselining"; }, "baselining", IconState::kBusy, "baselining"},
      {"initializing", [](RepoViewModel& r) { r.State = "initializing"; }, "initializing", IconState::kBusy,
       "initializing"},
      {"deleted state word", [](RepoViewModel& r) { r.State = "deleted"; }, "deleted", IconState::kBusy,
       "state_unknown"},
      {"a state word outside the vocabulary", [](RepoViewModel& r) { r.State = "rebalancing"; }, "unknown",
       IconState::kBusy, "state_unknown"},
      {"optional, not attached, nothing being prepared",
       [](RepoViewModel& r) {
         // The blank LocalPath decides this row. Display "attention" would count as provisioning,
         // but without a folder LocallyProvisioning() is false, so the optional rule returns the
         // active icon before the degraded one is reached.
         r.Attached = false;
         r.AttachmentPolicy = "optional";
         r.LocalPath = "";
         r.State = "degraded";
       },
       "attention", IconState::kActive, ""},
      {"optional, not attached, folder being prepared",
       [](RepoViewModel& r) {
         // LocalPath keeps its value from idleRepo(), so the repository counts as provisioning,
         // passes the optional rule and ends at the busy fallback.
         r.Attached = false;
         r.AttachmentPolicy = "optional";
         r.State = "initializing";
       },
       "initializing", IconState::kBusy, "initializing"},
  };
  for (const StateCase& c : cases) {
    // A fresh repository for every row, so that no change leaks into the next one.
    RepoViewModel r = idleRepo();
    c.change(r);
    EXPECT_EQ(r.DisplayState(), c.display) << c.name;
    EXPECT_EQ(detail::repoIconState(r), c.icon) << c.name << ": " << IconStateName(detail::repoIconState(r));
    // Ties ShowsBusy() to the icon and not to the display word, which differ in rows such as the
    // conversion under way.
    EXPECT_EQ(r.ShowsBusy(), c.icon == IconState::kBusy) << c.name;
    // Goes through a whole view, because the reasons can be reached only by way of IconCauses().
    const std::vector<IconCause> causes = viewOf(r).IconCauses();
    if (c.reason.empty()) {
      EXPECT_TRUE(causes.empty()) << c.name << ": " << (causes.empty() ? "" : causes[0].Reason);
    } else {
      // The extra parentheses keep the braced list a single macro argument, as the preprocessor
      // would split it at its commas. Comparing whole vectors also proves that there is exactly
      // one cause.
      EXPECT_EQ(causes, (std::vector<IconCause>{{.ServerID = "srv", .RepoID = "r1", .Reason = c.reason}})) << c.name;
    }
  }
}

// Covers both halves of the rule: the conditions that exclude a repository outright, and the
// display words that count as provisioning.
TEST(DisplayState, AFolderIsProvisionedLocallyOnlyBeforeItIsAttached) {
  struct Case {
    const char* name;
    std::function<void(RepoViewModel&)> change;
    bool want;
  };
  // The common start of the rows below, which call it first and then change one thing more; taken
  // alone it is the plain positive case.
  const auto detached = [](RepoViewModel& r) {
    r.Attached = false;
    r.State = "initializing";
  };
  const std::vector<Case> cases = {
      {"detached, initializing", detached, true},
      {"detached, creation under way",
       [&](RepoViewModel& r) {
         // "repository_created" is the only lifecycle that does not rule provisioning out; the
         // next row swaps in another value and nothing else.
         detached(r);
         r.LocalCopy = cv1::LocalCopySummary{.Path = r.LocalPath, .Lifecycle = "repository_created"};
       },
       true},
      {"detached, a local copy past creation",
       [&](RepoViewModel& r) {
         detached(r);
         r.LocalCopy = cv1::LocalCopySummary{.Path = r.LocalPath, .Lifecycle = "attached"};
       },
       false},
      {"detached, blank folder",
       [&](RepoViewModel& r) {
         // Two spaces and not an empty string, to show that the path is trimmed before the test.
         detached(r);
         r.LocalPath = "  ";
       },
       false},
      {"attached, initializing", [](RepoViewModel& r) { r.State = "initializing"; }, false},
      {"server-deleted",
       [&](RepoViewModel& r) {
         // Excluded before the display word is even computed, although the state word alone would
         // qualify.
         detached(r);
         r.ServerDeleted = true;
       },
       false},
      {"detached, active",
       [&](RepoViewModel& r) {
         // "active" is not among the provisioning words; the two rows after this keep the same
         // State and add an operation or a lost connection.
         detached(r);
         r.State = "active";
       },
       false},
      {"detached, at work",
       [&](RepoViewModel& r) {
         // CurrentOp turns the display from "active" to "busy", which is enough to count.
         detached(r);
         r.State = "active";
         r.CurrentOp = "checkout";
       },
       true},
      {"detached, offline",
       [&](RepoViewModel& r) {
         // Offline counts too: a lost connection does not end the provisioning of a folder.
         detached(r);
         r.State = "active";
         r.Connectivity = "offline";
       },
       true},
      {"detached, degraded",
       [&](RepoViewModel& r) {
         // Displayed as "attention", so a troubled start still counts as provisioning.
         detached(r);
         r.State = "degraded";
       },
       true},
      {"detached, baselining",
       [&](RepoViewModel& r) {
         detached(r);
         r.State = "baselining";
       },
       true},
      {"detached, stopping",
       [&](RepoViewModel& r) {
         // "stopping" is displayed as such and is not in the list, so a non-active word alone is
         // not enough.
         detached(r);
         r.State = "stopping";
       },
       false},
  };
  for (const Case& c : cases) {
    RepoViewModel r = idleRepo();
    c.change(r);
    EXPECT_EQ(r.LocallyProvisioning(), c.want) << c.name << " (display " << r.DisplayState() << ")";
  }
}

TEST(DisplayState, TheViewsIconIsItsWorstRepository) {
  // One repository for each rank, named after the icon it should produce, so the rows below read
  // as lists of icons.
  RepoViewModel busy = idleRepo("busy");
  busy.CurrentOp = "update";
  RepoViewModel offline = idleRepo("offline");
  offline.Connectivity = "offline";
  RepoViewModel error = idleRepo("error");
  error.Conflicts = 1;
  const RepoViewModel active = idleRepo("active");

  struct Case {
    const char* name;
    bool connected;
    std::vector<RepoViewModel> repos;
    int64_t unread;
    IconState want;
  };
  // The first two rows change the order of busy and offline to show that position does not matter.
  // The last row also has an unread announcement, which proves that a lost session outranks it.
  const std::vector<Case> cases = {
      {"busy, offline, active", true, {busy, offline, active}, 0, IconState::kOffline},
      {"offline before busy", true, {offline, busy}, 0, IconState::kOffline},
      {"error anywhere", true, {busy, offline, error, active}, 0, IconState::kError},
      {"busy only", true, {active, busy}, 0, IconState::kBusy},
      {"all active", true, {active, active}, 0, IconState::kActive},
      {"no repositories", true, {}, 0, IconState::kActive},
      {"an unread announcement", true, {busy, offline, active}, 1, IconState::kShout},
      {"session lost", false, {busy, offline, active}, 1, IconState::kDisconnected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::aggregateIcon(c.connected, c.repos, c.unread), c.want) << c.name;
  }
}

// Here the icon is set by hand, since IconCauses() takes it as given and only lists the
// repositories that share it.
TEST(DisplayState, TheViewsCausesFollowItsIcon) {
  RepoViewModel busy_a = idleRepo("a");
  busy_a.CurrentOp = "update";
  RepoViewModel offline_b = idleRepo("b");
  // A second server, so that the expected cause shows the ID was taken from the repository itself.
  offline_b.ServerID = "srv2";
  offline_b.Connectivity = "offline";
  RepoViewModel busy_c = idleRepo("c");
  busy_c.State = "baselining";
  const RepoViewModel active_d = idleRepo("d");

  ViewModel vm;
  vm.Connected = true;
  vm.Repos = {busy_a, offline_b, busy_c, active_d};

  // The offline repository is worse, yet it is left out because it does not match the chosen icon.
  // The two busy ones appear in the order of Repos: a, then c.
  vm.Icon = IconState::kBusy;
  EXPECT_EQ(vm.IconCauses(), (std::vector<IconCause>{{.ServerID = "srv", .RepoID = "a", .Reason = "working"},
                                                     {.ServerID = "srv", .RepoID = "c", .Reason = "baselining"}}));
  // The same repositories under another icon give a different list, with the two busy ones now
  // left out.
  vm.Icon = IconState::kOffline;
  EXPECT_EQ(vm.IconCauses(),
            (std::vector<IconCause>{{.ServerID = "srv2", .RepoID = "b", .Reason = "repository_offline"}}));

  // The whole view's reasons come before any repository's, without names.
  struct Case {
    const char* name;
    bool connected;
    bool stale;
    IconState icon;
    std::vector<IconCause> want;
  };
  // The order under test is connection, staleness, then icon. In the second row the view is stale
  // as well and its icon is busy, but the lost session still gives the only reason.
  const std::vector<Case> cases = {
      {"session lost", false, false, IconState::kDisconnected, {{.Reason = "daemon_offline"}}},
      {"session lost while stale", false, true, IconState::kBusy, {{.Reason = "daemon_offline"}}},
      {"connected but stale", true, true, IconState::kBusy, {{.Reason = "refreshing"}}},
      {"unread announcements", true, false, IconState::kShout, {{.Reason = "announcements"}}},
      {"all well", true, false, IconState::kActive, {}},
  };
  for (const Case& c : cases) {
    // The view is reused with its repositories, so each round sets all three fields and nothing
    // carries over from the row before.
    vm.Connected = c.connected;
    vm.Stale = c.stale;
    vm.Icon = c.icon;
    EXPECT_EQ(vm.IconCauses(), c.want) << c.name;
  }
}

// The folder problem card reads the view's errors and reservations.
class FolderProblemTest : public ::testing::Test {
 protected:
  // Makes an error that stands for a waiting file: the "passport:" prefix of the ID marks it,
  // MessageDetail carries the path and Timestamp the moment the wait began.
  static ErrorViewModel waiting(std::string id, std::string repo, std::string path, std::string at) {
    return {.ID = "passport:" + id,
            .RepoID = std::move(repo),
            .Timestamp = std::move(at),
            .MessageDetail = std::move(path)};
  }
  // Makes an error that explains a refusal and names no file. Its ID lacks the "passport:" prefix,
  // so what ties it to the card is the message key.
  static ErrorViewModel passportError(std::string repo, std::string at, std::string code, std::string key,
                                      std::string message) {
    return {.ID = "e-" + at,
            .RepoID = std::move(repo),
            .Timestamp = std::move(at),
            .Code = std::move(code),
            .MessageKey = std::move(key),
            .Message = std::move(message)};
  }
  // The path is stored as given, with its slashes, so that the matching is left to the code under
  // test. own becomes CanRelease, which marks the user's own reservation.
  static Reservation held(std::string repo, std::string path, bool own, std::string owner) {
    return {.RepoID = std::move(repo),
            .Path = std::move(path),
            .OwnerLabel = std::move(owner),
            .CreatedAt = "2026-03-01T08:00:00Z",
            .CanRelease = own};
  }

  // Both ways of asking must give one answer.
  static std::optional<FolderProblem> ask(const ViewModel& vm, std::string_view repo) {
    // The view's own method and an index built from the same view are compared on every call, so
    // each test below covers both.
    std::optional<FolderProblem> direct = vm.FolderProblem(repo);
    EXPECT_EQ(direct, ViewIndex(vm).FolderProblem(repo));
    return direct;
  }
};

TEST_F(FolderProblemTest, TheLongestWaitingFileAndTheOtherPartysReservation) {
  ViewModel vm;
  // Repository r1 has three files waiting. Two share the earliest time, and the one listed first,
  // docs\a.txt, wins; the other two make More = 2.
  vm.Errors = {
      waiting("1", "r1", "docs/b.txt", "2026-03-02T10:00:00Z"),
      waiting("9", "r2", "docs/other.txt", "2026-01-01T00:00:00Z"),  // another repository
      waiting("2", "r1", "docs\\a.txt", "2026-03-01T10:00:00Z"),
      waiting("3", "r1", "docs/c.txt", "2026-03-01T10:00:00Z"),  // as early, listed later
  };
  vm.Reservations = {
      held("r1", "docs/a.txt", true, "me"),            // the user's own never blocks
      held("r2", "/docs/a.txt", false, "other repo"),  // another repository's file
      held("r1", "//docs/a.txt", false, "Double"),     // only one leading slash goes
      held("r1", "\\docs\\a.txt", false, "Anna"),     held("r1", "docs/a.txt", false, "Later holder"),
  };
  // The path keeps its backslashes as reported; they are evened out only for the comparison with
  // the reservations. "Anna" is the first match that is not the user's own, so the later holder of
  // the same path is ignored.
  EXPECT_EQ(ask(vm, "r1"), (FolderProblem{.Kind = "borrow_pending",
                                          .Path = "docs\\a.txt",
                                          .More = 2,
                                          .Since = "2026-03-01T10:00:00Z",
                                          .Holder = "Anna",
                                          .HolderSince = "2026-03-01T08:00:00Z"}));
  // The file waiting in r2 is docs/other.txt, while the reservation in r2 is for docs/a.txt, so
  // nobody is named.
  EXPECT_EQ(ask(vm, "r2")->Holder, "") << "only someone else's reservation names a holder";
  EXPECT_EQ(ask(vm, "r2")->More, 0);
  // No error names r3, and without a waiting file there is no card at all.
  EXPECT_EQ(ask(vm, "r3"), std::nullopt);
}

TEST_F(FolderProblemTest, TheLatestPassportErrorGivesTheCodeAndReason) {
  struct Case {
    const char* name;
    std::vector<ErrorViewModel> errors;
    std::string code;
    std::string reason;
  };
  // A card needs a waiting file, so every row includes this one; only the passport errors around
  // it vary.
  const ErrorViewModel file = waiting("1", "r1", "a.txt", "2026-03-01T10:00:00Z");
  // In the second row the later error is listed first, so time and not position decides; position
  // counts only between equal times. A message that merely repeats its key gives an empty reason,
  // but the code is still reported.
  const std::vector<Case> cases = {
      {"none", {file}, "", ""},
      {"later wins",
       {passportError("r1", "2026-03-02T00:00:00Z", "PASS-2", "passport.denied", "Denied by owner"), file,
        passportError("r1", "2026-03-01T00:00:00Z", "PASS-1", "passport.busy", "Busy")},
       "PASS-2",
       "Denied by owner"},
      {"of equal times the last",
       {passportError("r1", "2026-03-02T00:00:00Z", "PASS-1", "passport.busy", "Busy"), file,
        passportError("r1", "2026-03-02T00:00:00Z", "PASS-2", "passport.denied", "Denied")},
       "PASS-2",
       "Denied"},
      {"a message that is only its key",
       {passportError("r1", "2026-03-01T00:00:00Z", "PASS-1", "passport.busy", "Busy"), file,
        passportError("r1", "2026-03-02T00:00:00Z", "PASS-2", "passport.denied", "passport.denied")},
       "PASS-2",
       ""},
      {"no message", {file, passportError("r1", "2026-03-02T00:00:00Z", "PASS-3", "passport.gone", "")}, "PASS-3", ""},
      {"other keys and other repositories are no passport errors",
       {file, passportError("r1", "2026-03-02T00:00:00Z", "SYNC-1", "sync.failed", "Sync failed"),
        passportError("r2", "2026-03-03T00:00:00Z", "PASS-9", "passport.denied", "Elsewhere")},
       "",
       ""},
  };
  for (const Case& c : cases) {
    ViewModel vm;
    vm.Errors = c.errors;
    std::optional<FolderProblem> p = ask(vm, "r1");
    // Ends the test before p is dereferenced, should there be no card.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Code, c.code) << c.name;
    EXPECT_EQ(p->Reason, c.reason) << c.name;
    // The path comes from the waiting file in every row, whatever the passport errors say.
    EXPECT_EQ(p->Path, "a.txt") << c.name;
  }
}

// A passport error and someone else's reservation are both present, but neither opens a card; they
// only add detail to one that a waiting file has opened.
TEST_F(FolderProblemTest, PassportErrorsWithoutAWaitingFileMakeNoCard) {
  ViewModel vm;
  vm.Errors = {passportError("r1", "2026-03-02T00:00:00Z", "PASS-2", "passport.denied", "Denied")};
  vm.Reservations = {held("r1", "a.txt", false, "Anna")};
  EXPECT_EQ(ask(vm, "r1"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::app
