// snapshot_test.cpp: the Snapshot's JSON form (key order, omitted members,
// null against empty) and the projection's rules where a view's details
// change what the page may offer.
#include "cmd/tavrel-gui/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/tavrel-gui/fixtures/fixture_views.hpp"
#include "cmd/tavrel-gui/snapshot_keys_test_support.hpp"

namespace tavrel::gui {
namespace {

using base::json::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSubsetOf;
using namespace testkeys;

// Fixes what the page gets from a Snapshot that no view has filled yet.
TEST(SnapshotJSON, TheInitialSnapshotHasEveryListEmptyAndNoPendingActions) {
  Value v = InitialSnapshot().ToJson();
  // ElementsAre demands exactly these 26 keys, which also proves the five omitted ones absent:
  // queue_scan, memory_safety, last_refresh, next_cycle_at and update. It has to run before the
  // lookups below, because [] on a non-const Value adds a null member for a key that is missing.
  EXPECT_THAT(keysOf(v),
              ElementsAre("sync_pause", "revision", "connected", "stale", "daemon_state", "uptime_sec", "icon_state",
                          "capabilities", "servers", "repositories", "reservations", "lock_release_requests", "errors",
                          "activity", "journal", "pending_actions", "cycle_running", "notices", "detachments",
                          "public_shares", "public_shares_known", "public_shares_loading", "public_shares_stale",
                          "client_version", "projection", "reservation_status"));
  EXPECT_EQ(v["revision"], 0);
  EXPECT_EQ(v["connected"], false);
  EXPECT_EQ(v["stale"], true);
  EXPECT_EQ(v["icon_state"], "disconnected");
  // Null and not []; that the key was really written is proved by the key list above.
  EXPECT_TRUE(v["pending_actions"].is_null());
  // public_shares is in this list because the initial Snapshot holds an engaged empty list; a
  // projected view without shares gives null instead.
  for (const char* list : {"capabilities", "servers", "repositories", "reservations", "lock_release_requests", "errors",
                           "activity", "journal", "notices", "detachments", "public_shares"}) {
    EXPECT_EQ(v[list], Value::array()) << list;
  }
  EXPECT_EQ(v["client_version"], "0.2.0");
  // Comparing the encoded text checks the order and the omissions together: no server_name, since,
  // reason or additional_servers.
  EXPECT_EQ(base::json::Encode(v["projection"]), R"({"state":""})");
  EXPECT_EQ(base::json::Encode(v["reservation_status"]), R"({"state":"","unavailable":[],"offline":[],"stale":[]})");
}

TEST(SnapshotJSON, AConnectedViewWritesItsRecordsInThePagesOrderAndLeavesOutWhatIsEmpty) {
  auto views = fixtures::FixtureViews();
  // A reference into views, which therefore has to stay alive for the whole test.
  const app::ViewModel& connected = views[0].view;
  Value v = ProjectViewModelAt(fixtures::FixtureNow(), {}, connected).ToJson();
  // Checks order and unknown names but not completeness, so the members that matter are looked at
  // one by one below.
  EXPECT_TRUE(inOrder(keysOf(v), kSnapshotKeys)) << ::testing::PrintToString(keysOf(v));
  // No public share: null, while every other empty list is an array.
  EXPECT_TRUE(v["public_shares"].is_null());
  EXPECT_EQ(v["notices"], Value::array());
  // After a projection the list is engaged, so it is [] here where the initial Snapshot has null.
  EXPECT_EQ(v["pending_actions"], Value::array());
  EXPECT_FALSE(v.contains("queue_scan"));
  EXPECT_FALSE(v.contains("update"));
  EXPECT_EQ(v["last_refresh"], "2026-03-05T11:59:50Z");
  EXPECT_EQ(v["next_cycle_at"], "2026-03-05T12:00:30Z");
  // Only true capabilities, sorted.
  std::vector<std::string> caps = v["capabilities"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(caps.begin(), caps.end()));
  EXPECT_THAT(caps, ::testing::Not(::testing::Contains("repo.delete")));

  // An ASSERT, because indexing the first server below needs it to exist.
  ASSERT_EQ(v["servers"].size(), 1u);
  // Through a const reference [] cannot add a member and must not be used for a missing key, so
  // absence is asked with contains.
  const Value& server = v["servers"][0];
  EXPECT_TRUE(inOrder(keysOf(server), kServerKeys)) << ::testing::PrintToString(keysOf(server));
  EXPECT_EQ(server["health"], "current");
  EXPECT_EQ(server["repository_count"], 2);
  EXPECT_EQ(base::json::Encode(server["virtual_folders"]), R"({"server_id":"srv-1","enabled":true})");
  EXPECT_EQ(server["gui_scope"].get<std::string>().size(), 36u);
  EXPECT_FALSE(server.contains("accent_color"));
  EXPECT_FALSE(server.contains("local_allocation"));

  ASSERT_EQ(v["repositories"].size(), 2u);
  for (const Value& row : v["repositories"]) {
    EXPECT_TRUE(inOrder(keysOf(row), kRepoKeys)) << ::testing::PrintToString(keysOf(row));
  }
  const Value& desk = v["repositories"][0];
  EXPECT_EQ(desk["last_commit_at"], "2026-03-05T11:40:12Z");
  EXPECT_EQ(desk["display_state"], "active");
  EXPECT_EQ(desk["ownership"], "owned");
  EXPECT_EQ(desk["can_lock"], true);
  EXPECT_EQ(desk["can_publish"], true);
  EXPECT_EQ(
      base::json::Encode(desk["cycle"]),
      R"({"cycle_id":12,"phase":"idle","last_tick_at":"2026-03-05T11:59:00Z","next_tick_at":"2026-03-05T12:00:30Z"})");
  const Value& shelf = v["repositories"][1];
  EXPECT_EQ(shelf["purpose"], "upload_shelf");
  EXPECT_EQ(shelf["can_browse_shelf"], true);
  // Strings, a flag, a number, an optional record and a time: each kind of omission is covered on
  // one row.
  for (const char* absent : {"local_path", "own_name", "problem", "sparse", "working_copy_bytes", "conversion",
                             "last_commit_at", "server_deleted"}) {
    EXPECT_FALSE(shelf.contains(absent)) << absent;
  }
  ASSERT_EQ(v["activity"].size(), 1u);
  // The whole text is compared, so revision has to come before size, and the empty error_id must
  // not appear.
  EXPECT_EQ(base::json::Encode(v["activity"][0]),
            R"({"repo_id":"repo-desk","path":"plan.txt","kind":"modified","stage":"published",)"
            R"("updated_at":"2026-03-05T11:40:12Z","revision":42,"size":6})");
}

// A live view whose one server has a realm with its alias and whose one
// repository is attached and writable; each case changes it.
app::ViewModel liveView() {
  auto views = fixtures::FixtureViews();
  // A copy, so the result does not depend on views, which ends with this function.
  app::ViewModel v = views[0].view;
  // The view's rows and the server's own list are cut together, so that both name one repository.
  v.Repos.resize(1);
  v.Servers[0].Repos.resize(1);
  return v;
}

// change edits a fresh live view and check reads the Snapshot projected from it. name becomes part
// of the test's name, so it must be unique and made of letters, digits or underscores.
struct ProjectionCase {
  std::string name;
  std::function<void(app::ViewModel&)> change;
  std::function<void(const Snapshot&)> check;
};

class Projection : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(Projection, FollowsTheViewsDetails) {
  // Built anew for each case, so no change carries over to the next.
  app::ViewModel v = liveView();
  GetParam().change(v);
  // The Snapshot is a temporary that lives until check returns; a check must not keep references
  // to it.
  GetParam().check(ProjectViewModelAt(fixtures::FixtureNow(), {}, v));
}

const ProjectionCase kProjectionCases[] = {
    {"ADisconnectedViewIsOfflineEverywhere", [](app::ViewModel& v) { v.Connected = false; },
     [](const Snapshot& n) {
       EXPECT_EQ(n.Servers[0].Health, "daemon_offline");
       // The comparison covers the whole record, so the members not named here must have their
       // defaults.
       EXPECT_EQ(n.Projection, (FreshnessProjection{.State = "daemon_offline"}));
       EXPECT_EQ(n.ReservationStatus, (ReservationAvailabilityProjection{.State = "daemon_offline"}));
       EXPECT_FALSE(n.Repositories[0].CanLock);
     }},
    {"TheFirstUnverifiedServerNamesTheFreshnessAndCountsTheOthers",
     [](app::ViewModel& v) {
       // Three servers result: one never synced, one whose sync failed and one in order. The first
       // names the state; its blank DisplayName gives way to its ID, and Since comes from
       // ViewGeneratedAt because ViewSyncedAt is empty.
       app::ServerViewModel never = v.Servers[0];
       never.ID = "srv-never";
       never.DisplayName = " ";
       never.ViewSyncedAt = "";
       never.ViewGeneratedAt = "2026-03-05T10:00:00Z";
       app::ServerViewModel failed = v.Servers[0];
       failed.ID = "srv-failed";
       failed.ViewSyncError = "refused";
       // The braces copy all three servers, the old first one included, before the assignment
       // replaces the vector.
       v.Servers = {never, failed, v.Servers[0]};
     },
     [](const Snapshot& n) {
       // Two servers are unverified and one of them is named, which leaves 1 as additional.
       EXPECT_EQ(n.Projection, (FreshnessProjection{.State = "server_unverified",
                                                    .ServerName = "srv-never",
                                                    .Since = "2026-03-05T10:00:00Z",
                                                    .AdditionalServers = 1}));
       EXPECT_EQ(n.Servers[1].Health, "server_unavailable");
       EXPECT_EQ(n.Servers[2].Health, "current");
     }},
    {"AnOfflineReservationListingKeepsTheStateComplete",
     [](app::ViewModel& v) {
       // Two changes with separate effects: the offline listing puts the server among Offline
       // without making the state partial, and the stale view shows in the server's health alone.
       v.Servers[0].ReservationProjection = "offline";
       v.Stale = true;
     },
     [](const Snapshot& n) {
       EXPECT_EQ(n.ReservationStatus.State, "complete");
       ASSERT_EQ(n.ReservationStatus.Offline.size(), 1u);
       EXPECT_EQ(n.ReservationStatus.Offline[0].DisplayName, "Studio");
       EXPECT_EQ(n.Servers[0].Health, "refreshing");
     }},
    {"AnUnknownReservationListingMakesItPartial", [](app::ViewModel& v) { v.Servers[0].ReservationsKnown = false; },
     [](const Snapshot& n) {
       EXPECT_EQ(n.ReservationStatus.State, "partial");
       EXPECT_EQ(n.ReservationStatus.Unavailable.size(), 1u);
     }},
    {"AShareOfADeletedRepositoryCannotBeOpenedAndAnActiveOneInCapitalsCanBeRevoked",
     [](app::ViewModel& v) {
       // A second row, deleted on the server, gives share "b" a repository that exists in the view
       // but cannot be opened.
       app::RepoViewModel gone = v.Repos[0];
       gone.ID = "repo-gone";
       gone.ServerDeleted = true;
       v.Repos.push_back(gone);
       v.PublicShares = {{.ChannelID = "b", .ServerID = "srv-1", .RepoID = "repo-gone", .State = "active"},
                         {.ChannelID = "a",
                          .ServerID = "srv-1",
                          .RepoID = "repo-desk",
                          .Alias = " studio ",
                          .Slug = "/plans/",
                          .State = " ACTIVE "}};
     },
     [](const Snapshot& n) {
       // An ASSERT, since the optional is dereferenced in the next lines.
       ASSERT_TRUE(n.PublicShares);
       ASSERT_EQ(n.PublicShares->size(), 2u);
       // The sort compares the state as written: " ACTIVE " with its
       // blanks is not "active", so the other share comes first.
       EXPECT_EQ((*n.PublicShares)[0].ChannelID, "b");
       EXPECT_FALSE((*n.PublicShares)[0].CanOpen);
       // Its state is "active", yet the deleted repository rules out revoking too.
       EXPECT_FALSE((*n.PublicShares)[0].CanRevoke);
       // The blanks around the alias and the slashes around the slug are trimmed before the two
       // are joined by one slash.
       EXPECT_EQ((*n.PublicShares)[1].Address, "studio/plans");
       EXPECT_TRUE((*n.PublicShares)[1].CanOpen);
       // For this decision " ACTIVE " counts as active, in spite of its capitals and blanks.
       EXPECT_TRUE((*n.PublicShares)[1].CanRevoke);
     }},
    {"AReleasableReservationNeverOffersARequestAndAnExpiredOwnRequestOffersItAgain",
     [](app::ViewModel& v) {
       v.Reservations = {
           {.ID = "mine", .ServerID = "srv-1", .RepoID = "repo-desk", .Path = "a", .Token = "t1", .CanRelease = true},
           {.ID = "theirs", .ServerID = "srv-1", .RepoID = "repo-desk", .Path = "b", .Token = "t2"}};
       // The request belongs to the second reservation: path "b" and ObservedLockID "t2" agree
       // with its path and token, while "mine" has neither.
       v.LockReleaseRequests = {{.RequestID = "q1",
                                 .ServerID = "srv-1",
                                 .RepoID = "repo-desk",
                                 .Path = "b",
                                 .ObservedLockID = "t2",
                                 .Role = "requester",
                                 .State = "expired"}};
     },
     [](const Snapshot& n) {
       EXPECT_TRUE(n.Reservations[0].CanRelease);
       EXPECT_FALSE(n.Reservations[0].CanRequestRelease);
       EXPECT_EQ(n.Reservations[1].LockReleaseRequestID, "q1");
       EXPECT_EQ(n.Reservations[1].LockReleaseState, "expired");
       // The expired request is still shown with its id and state, but it does not block a new
       // one.
       EXPECT_TRUE(n.Reservations[1].CanRequestRelease);
       // The inputs carry just a RepoID; the name is taken from the matching row of the view.
       EXPECT_EQ(n.Reservations[1].Repository, "Desk");
       EXPECT_EQ(n.LockReleaseRequests[0].Repository, "Desk");
     }},
    {"AReattachedDetachmentIsNotShown",
     [](app::ViewModel& v) {
       // The second entry has a ReattachedAt and is dropped; its unreadable At plays no part in
       // the expected result.
       v.Detachments = {{.ServerID = "a", .Cause = "self", .At = "2026-03-05T11:00:00Z"},
                        {.ServerID = "b", .Cause = "forced", .At = "x", .ReattachedAt = "2026-03-05T11:30:00Z"}};
     },
     [](const Snapshot& n) {
       ASSERT_EQ(n.Detachments.size(), 1u);
       // No display name is given, so the ID "a" stands in the sentence.
       EXPECT_EQ(n.Detachments[0].Summary, "Odłączono od „a”");
       EXPECT_FALSE(n.Detachments[0].NeedsReactivation);
     }},
    {"AnInvalidTickTimeLeavesTheNextCycleToTheOthers",
     [](app::ViewModel& v) {
       // Copied before the first row's time is set below. "soon" cannot be parsed and is passed
       // over, while the same row's running phase still counts.
       app::RepoViewModel other = v.Repos[0];
       other.ID = "repo-2";
       other.Cycle.NextTickAt = "soon";
       other.Cycle.Phase = "running";
       v.Repos[0].Cycle.NextTickAt = "2026-03-05T12:00:30.500+01:00";
       v.Repos.push_back(other);
     },
     [](const Snapshot& n) {
       // 12:00:30.500 at +01:00 is 11:00:30.5 in UTC, and the fraction loses its trailing zeros.
       EXPECT_EQ(n.NextCycleAt, "2026-03-05T11:00:30.5Z");
       EXPECT_TRUE(n.CycleRunning);
     }},
    {"ARealmWithoutItsAliasCannotLockAndAServerWithoutARealmCan",
     [](app::ViewModel& v) {
       // Cleared before the copy, so neither server has an alias. What sets them apart is the
       // RealmID, which the plain server lacks, and that alone decides about the lock.
       v.Servers[0].RealmAlias = "";
       app::ServerViewModel plain = v.Servers[0];
       plain.ID = "srv-plain";
       plain.RealmID = "";
       v.Servers.push_back(plain);
       app::RepoViewModel there = v.Repos[0];
       there.ID = "repo-plain";
       there.ServerID = "srv-plain";
       v.Repos.push_back(there);
     },
     [](const Snapshot& n) {
       EXPECT_FALSE(n.Repositories[0].CanLock);
       EXPECT_TRUE(n.Repositories[1].CanLock);
       EXPECT_EQ(n.Repositories[1].Ownership, "unclassified");
       EXPECT_TRUE(n.Servers[1].GUIScope.empty());
     }},
    {"APausedOrStormingRepositoryIsNotPublishedAndUnlockNeedsAReservation",
     [](app::ViewModel& v) {
       v.Repos[0].SyncPause.Paused = true;
       v.Repos[0].ReservationCount = 0;
     },
     [](const Snapshot& n) {
       // The pause stops publishing and the count of 0 stops unlocking; locking needs neither and
       // remains.
       EXPECT_FALSE(n.Repositories[0].CanPublish);
       EXPECT_FALSE(n.Repositories[0].CanUnlock);
       EXPECT_TRUE(n.Repositories[0].CanLock);
     }},
    {"AReconcileProgressBeyondItsTotalOrOfAnotherPhaseIsNotWritten",
     [](app::ViewModel& v) {
       // Three rows: planning with 5 of 4 exceeds its total, adopting with 4 of 4 is exactly full
       // and is kept, and scanning with 1 of 4 has valid numbers but a phase that is not shown.
       v.Repos[0].ReconcileProgress = cv1::ReconcileProgress{.Phase = "planning", .Done = 5, .Total = 4};
       app::RepoViewModel other = v.Repos[0];
       other.ID = "repo-2";
       other.ReconcileProgress = cv1::ReconcileProgress{.Phase = "adopting", .Done = 4, .Total = 4};
       app::RepoViewModel third = v.Repos[0];
       third.ID = "repo-3";
       third.ReconcileProgress = cv1::ReconcileProgress{.Phase = "scanning", .Done = 1, .Total = 4};
       v.Repos.push_back(other);
       v.Repos.push_back(third);
     },
     [](const Snapshot& n) {
       EXPECT_FALSE(n.Repositories[0].ReconcileProgress);
       EXPECT_TRUE(n.Repositories[1].ReconcileProgress);
       EXPECT_FALSE(n.Repositories[2].ReconcileProgress);
     }},
    {"AStaleViewOffersNoLiveGestureAndWaitsWithItsRecovery",
     [](app::ViewModel& v) {
       v.Stale = true;
       v.Repos[0].WorkingCopyRecovery = cv1::WorkingCopyRecoveryStatus{.Phase = "blocked"};
     },
     [](const Snapshot& n) {
       // A reference into n, which outlives it within this check.
       const RepoProjection& r = n.Repositories[0];
       EXPECT_FALSE(r.CanLock);
       EXPECT_FALSE(r.CanPublish);
       EXPECT_FALSE(r.CanPause);
       // Opening is the one gesture checked here that does not need a current view.
       EXPECT_TRUE(r.CanOpen);
       ASSERT_TRUE(r.WorkingCopyRecovery);
       // The view said "blocked"; while it is stale the projection reports "waiting" instead.
       EXPECT_EQ(r.WorkingCopyRecovery->Phase, "waiting");
     }},
    {"ADeletedRepositoryWithAPreservedCopyOffersItsRecoveryGestures",
     [](app::ViewModel& v) {
       // The recovery and the retry each get their flag together with an operation id.
       auto& r = v.Repos[0];
       r.ServerDeleted = true;
       r.LocalCopyPreserved = true;
       r.RecoveryAvailable = true;
       r.RecoveryOperationID = "op-1";
       r.CanRetryLifecycle = true;
       r.LifecycleOperationID = "life-1";
       r.Pending.RenameUncertain = 2;
     },
     [](const Snapshot& n) {
       const RepoProjection& r = n.Repositories[0];
       EXPECT_TRUE(r.CanDetachLocalCopy);
       EXPECT_TRUE(r.CanDismissRecovery);
       EXPECT_TRUE(r.CanRetryLifecycle);
       EXPECT_FALSE(r.IntentResolutionRequired);
       // The two uncertain renames count as pending files, although no resolution is asked for on
       // this deleted repository.
       EXPECT_EQ(r.PendingFiles, 2);
     }},
    {"AnUnattachedRepositoryGetsAnAnchorOnlyWhereVirtualFoldersAreOn",
     [](app::ViewModel& v) {
       // The capability is on for both rows, so the server is what separates them.
       v.Capabilities["repo.explorer_anchor"] = true;
       app::RepoViewModel free = v.Repos[0];
       free.Attached = false;
       free.LocalPath = "";
       free.State = "unattached";
       free.ID = "repo-free";
       // Copied after free was detached, so it differs in its ID and its server alone; "srv-off"
       // is not among the view's servers.
       app::RepoViewModel elsewhere = free;
       elsewhere.ID = "repo-elsewhere";
       elsewhere.ServerID = "srv-off";
       v.Repos = {free, elsewhere};
     },
     [](const Snapshot& n) {
       EXPECT_TRUE(n.Repositories[0].CanAttach);
       EXPECT_TRUE(n.Repositories[0].CanCreateAnchor);
       EXPECT_TRUE(n.Repositories[0].CanBrowseHead);
       EXPECT_FALSE(n.Repositories[1].CanCreateAnchor);
     }},
};

// The name generator makes each case a test of its own, for instance
// Cases/Projection.FollowsTheViewsDetails/AReattachedDetachmentIsNotShown, which can be selected
// with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, Projection, ::testing::ValuesIn(kProjectionCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::gui
