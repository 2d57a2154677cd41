/*
 * Checks the steps that turn daemon answers and events into the presentation state, calling them
 * directly on appState values with no daemon behind them. The steps take the state by value, so a
 * test can move it along a chain or keep the earlier one for comparison. The order of calls
 * carries meaning: connecting marks the state stale, a list read while stale starts a scan, and a
 * full snapshot ends both. The offline test alone touches the disk, through a mirror store in a
 * temporary directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/gui/app/state.hpp"
#include "internal/gui/projectionmirror/reservations.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::app::detail {
namespace reducer_cases {

using ::tavrel::testing::IsOk;
using ::testing::ElementsAre;

cv1::RepoSummary summaryOf(std::string id, std::string server = "S") {
  return cv1::RepoSummary{.ID = std::move(id), .ServerID = std::move(server), .Attached = true};
}
cv1::RepoStatus statusOf(std::string id, std::string state = "active", std::string server = "S") {
  return cv1::RepoStatus{.RepoID = std::move(id), .ServerID = std::move(server), .State = std::move(state)};
}

TEST(ApplyEvent, SequenceGapsAndEventTypes) {
  struct Case {
    int64_t last;
    int64_t seq;
    std::string type;
    std::string repo;
    eventAction want;
    // Not simply seq: from 3, event 2 is a gap but the counter stays at max(3, 2) = 3.
    int64_t want_last;
  } cases[] = {
      {0, 5, "repo.state_changed", "R", eventAction::kDirty, 5},  // the first of a session is never a gap
      {3, 4, "repo.state_changed", "R", eventAction::kDirty, 4},
      {3, 5, "repo.state_changed", "R", eventAction::kResync, 5},
      {3, 3, "repo.state_changed", "R", eventAction::kResync, 3},  // a repeat is a gap too
      {3, 2, "repo.state_changed", "R", eventAction::kResync, 3},
      {1, 2, "notice.created", "R", eventAction::kFullRefresh, 2},
      {1, 2, "lock_release.changed", "", eventAction::kFullRefresh, 2},
      {1, 2, "public_shares.changed", "R", eventAction::kFullRefresh, 2},
      {1, 2, "activity.changed", "R", eventAction::kActivity, 2},
      {1, 2, "activation.changed", "", eventAction::kFullRefresh, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.last) + "->" + std::to_string(c.seq));
    appState s = newAppState();
    s.lastEventSequence = c.last;
    auto [next, out] = applyEvent(s, cv1::Event{.sequence = c.seq, .type = c.type, .repo_id = c.repo});
    EXPECT_EQ(out.action, c.want);
    EXPECT_EQ(next.lastEventSequence, c.want_last);
    // The new state starts out not stale, so the mark can come only from the gap.
    EXPECT_EQ(next.stale, c.want == eventAction::kResync);
    // A repository is named only with kDirty; notice.created for R must not pass R on, since the
    // full refresh covers it.
    EXPECT_EQ(out.dirtyRepo, c.want == eventAction::kDirty ? c.repo : "");
  }
}

TEST(ApplyConnected, CapabilitiesDecideWhetherSharesAndLockReleasesSurvive) {
  appState s = newAppState();
  s.publicShares = {PublicShareViewModel{.ChannelID = "c"}};
  // Sets all three flags so that the second half can show that each of them is cleared, not only
  // the list.
  s.publicSharesKnown = s.publicSharesLoading = s.publicSharesStale = true;
  s.lockReleaseList = {LockReleaseRequest{.RequestID = "q"}};

  appState with = applyConnected(s, {"repo.public_share_list", "lock.release-request"});
  EXPECT_TRUE(with.connected);
  EXPECT_TRUE(with.stale);
  EXPECT_EQ(with.publicShares.size(), 1u);
  EXPECT_EQ(with.lockReleaseList.size(), 1u);

  // error.list is neither of the two capabilities looked for, so both lists go. The capability set
  // is replaced, not added to.
  appState without = applyConnected(s, {"error.list"});
  EXPECT_TRUE(without.publicShares.empty());
  EXPECT_FALSE(without.publicSharesKnown || without.publicSharesLoading || without.publicSharesStale);
  EXPECT_TRUE(without.lockReleaseList.empty());
  EXPECT_THAT(without.capabilitySet, ElementsAre("error.list"));
}

TEST(ApplyDisconnected, KeepsTheLastPictureMarkedStaleWithoutCapabilities) {
  appState s = applyConnected(newAppState(), {"error.list"});
  // Connecting has marked the state stale, which is what makes this list start a scan. Without it
  // the scan fields would be empty from the start, and finding them empty after the disconnect
  // would prove nothing.
  s = applyRefreshInventory(std::move(s), msgRefreshInventory{.summaries = {summaryOf("r")}});
  s = applyRefreshProgress(std::move(s), msgRefreshProgress{.statuses = {statusOf("r")}});
  s.lastEventSequence = 9;
  s.errors = {ErrorViewModel{.ID = "e"}};
  ASSERT_TRUE(s.scanInProgress);

  appState d = applyDisconnected(s);
  EXPECT_FALSE(d.connected);
  EXPECT_TRUE(d.stale);
  EXPECT_TRUE(d.capabilitySet.empty());
  // A counter left at 9 would make the next session's first event look like a gap, unless its
  // number happened to be 10.
  EXPECT_EQ(d.lastEventSequence, 0);
  EXPECT_FALSE(d.scanInProgress);
  EXPECT_TRUE(d.scannedStatuses.empty());
  EXPECT_EQ(d.summariesByRepo, s.summariesByRepo);
  EXPECT_EQ(d.statusesByRepo, s.statusesByRepo);
  EXPECT_EQ(d.errors, s.errors);
}

TEST(ApplyRefresh, ScanProgressRunsFromAListReadWhileStaleUntilTheSnapshot) {
  appState s = applyConnected(newAppState(), {});
  s = applyRefreshInventory(std::move(s), msgRefreshInventory{.summaries = {summaryOf("a"), summaryOf("b")}});
  EXPECT_TRUE(s.scanInProgress);
  // Only a has been read so far, so the progress stands at one of the two listed repositories.
  s = applyRefreshProgress(std::move(s), msgRefreshProgress{.statuses = {statusOf("a")}});
  EXPECT_THAT(s.scannedStatuses, ::testing::SizeIs(1));
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summaryOf("a"), summaryOf("b")},
                                                      .statuses = {statusOf("a"), statusOf("b")}});
  EXPECT_FALSE(s.scanInProgress);
  EXPECT_FALSE(s.stale);

  // A fresh state does not start a scan on its next list.
  s = applyRefreshInventory(std::move(s), msgRefreshInventory{.summaries = {summaryOf("a")}});
  EXPECT_FALSE(s.scanInProgress);
  // A gap does.
  s = applyRefreshInventory(applyStale(std::move(s)), msgRefreshInventory{.summaries = {summaryOf("a")}});
  EXPECT_TRUE(s.scanInProgress);
}

TEST(ApplyFullSnapshot, ReplacesStatusesAndRebuildsErrors) {
  appState s = newAppState();
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summaryOf("a"), summaryOf("b")},
                                                      .statuses = {statusOf("a"), statusOf("b")}});
  cv1::SystemStatusResult system;
  // Builds queue entries that, apart from their id, differ only in the fields that decide whether
  // an error is shown: the state and the superseded flag.
  auto queued = [](std::string id, std::string state, bool superseded) {
    cv1::RepoAnchorQueueResult q{.IntentID = std::move(id), .RepoID = "a", .UpdatedAt = "t", .Superseded = superseded};
    q.RepoAnchorBatchResult = {.Path = "p",
                               .State = std::move(state),
                               .FailureCode = "ANC-1",
                               .FailureKey = "anchor.failed",
                               .FailureDetail = "d"};
    return q;
  };
  // Of the three, only i1 is both failed and not superseded; i2 fails the second condition and i3
  // the first.
  system.AnchorReleaseQueue = {queued("i1", "failed", false), queued("i2", "failed", true),
                               queued("i3", "running", false)};
  s = applyFullSnapshot(std::move(s),
                        msgFullSnapshot{.system = system,
                                        .summaries = {summaryOf("a")},
                                        .statuses = {statusOf("a", "busy")},
                                        .errors = {cv1::ErrorRecord{.ID = "e1", .Ts = "ts", .Code = "C", .Msg = "m"}}});
  // b was in the first snapshot and not in the second, so its status is gone, while the seen order
  // at the end of the test still lists it.
  EXPECT_THAT(s.statusesByRepo, ::testing::SizeIs(1));
  EXPECT_EQ(s.statusesByRepo.at("a").State, "busy");
  // Compares the whole vector, which also fixes the order: the daemon's records come first, then
  // the errors made from the queue.
  EXPECT_EQ(s.errors, (std::vector<ErrorViewModel>{
                          {.ID = "e1", .Timestamp = "ts", .Code = "C", .Message = "m"},
                          {.ID = "release-queue:i1",
                           .RepoID = "a",
                           .Timestamp = "t",
                           .Code = "ANC-1",
                           .Severity = "ERROR",
                           .Hint = "REQUIRE_ACTION",
                           .MessageKey = "anchor.failed",
                           .MessageDetail = "p",
                           .Details = "d"},
                      }));
  EXPECT_THAT(s.repoSeenOrder, ElementsAre("a", "b"));
}

TEST(ApplyFullSnapshot, PublicSharesNotKnownKeepThePreviousListMarkedStale) {
  appState s = newAppState();
  cv1::PublicShareSummary share{.ChannelID = "c1", .Recipients = {"x", "y"}, .DoNotFollow = std::nullopt};
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.publicShares = {share}, .publicSharesKnown = true});
  ASSERT_EQ(s.publicShares.size(), 1u);
  EXPECT_EQ(s.publicShares[0].RecipientCount, 2);
  EXPECT_TRUE(s.publicShares[0].FollowHead);
  EXPECT_FALSE(s.publicShares[0].Stale);

  // This snapshot says the shares were not read, so its empty list must not be taken to mean that
  // there are none. The row gets its own Stale mark, publicSharesStale is copied from the message,
  // and publicSharesKnown stays true from the first snapshot.
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.publicSharesKnown = false, .publicSharesStale = true});
  ASSERT_EQ(s.publicShares.size(), 1u);
  EXPECT_TRUE(s.publicShares[0].Stale);
  EXPECT_TRUE(s.publicSharesKnown);
  EXPECT_TRUE(s.publicSharesStale);
}

TEST(StatusRefusals, AreKeptPerRepositoryUntilItsNextRead) {
  appState s = applyFullSnapshot(newAppState(), msgFullSnapshot{.summaries = {summaryOf("a"), summaryOf("b")},
                                                                .statuses = {statusOf("a"), statusOf("b")}});
  statusRefusal refused{
      .repoID = "a", .body = {.code = "REPO-404", .severity = "WARN", .hint = "NONE", .message_key = "repo.not_found"}};
  // A refusal alone must not overwrite the status: a stays active with the refusal beside it.
  s = applySnapshots(std::move(s), msgPartialSnapshots{.refusals = {refused}});
  EXPECT_EQ(s.statusesByRepo.at("a").State, "active");
  ASSERT_TRUE(s.statusRefusals.contains("a"));
  s = applySnapshots(std::move(s), msgPartialSnapshots{.statuses = {statusOf("a", "busy")}});
  EXPECT_FALSE(s.statusRefusals.contains("a"));
  EXPECT_EQ(s.statusesByRepo.at("a").State, "busy");

  // A full snapshot rebuilds them: a refused repository with no earlier
  // status stays without one.
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summaryOf("a"), summaryOf("c")},
                                                      .statuses = {},
                                                      .refusals = {refused, {.repoID = "c"}}});
  // a has a last status, busy, which is carried over; b is in neither list and loses its own; c is
  // refused with nothing to carry over. Both refusals are kept, hence the count of 2.
  EXPECT_EQ(s.statusesByRepo.at("a").State, "busy");
  EXPECT_FALSE(s.statusesByRepo.contains("b"));
  EXPECT_FALSE(s.statusesByRepo.contains("c"));
  EXPECT_THAT(s.statusRefusals, ::testing::SizeIs(2));
  // A snapshot without refusals must drop the old ones, even that of c, which it does not mention.
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summaryOf("a")}, .statuses = {statusOf("a")}});
  EXPECT_TRUE(s.statusRefusals.empty());
}

TEST(StatusRefusals, KeepTheDaemonsNamedParametersBesideTheirKey) {
  statusRefusal refused{.repoID = "a",
                        .body = {.code = "LOCK-2001",
                                 .severity = "WARN",
                                 .hint = "NONE",
                                 .message_key = "lock.held_by_other",
                                 .details = {{"holder", "ala"}, {"path", "a.txt"}}}};
  ErrorViewModel e = refusalError(refused);
  EXPECT_EQ(e.MessageKey, "lock.held_by_other");
  EXPECT_EQ(e.Params, (std::map<std::string, std::string, std::less<>>{{"holder", "ala"}, {"path", "a.txt"}}));
  EXPECT_TRUE(refusalError({.repoID = "b"}).Params.empty());
}

TEST(RememberServerOrder, ActivationsThenSummariesThenStatusesEachOnce) {
  appState s = newAppState();
  s.serverSeenOrder = {"old"};
  // old is remembered already and keeps the first place although the activations name it last; the
  // empty id is skipped.
  s.system.Activations = std::vector<cv1::ActivationStatus>{{.ServerID = "B"}, {.ServerID = ""}, {.ServerID = "old"}};
  // From the summaries C is new and B already present, and D comes from the statuses alone, giving
  // old, B, C, D.
  s = rememberServerOrder(std::move(s), {summaryOf("r", "C"), summaryOf("q", "B")}, {statusOf("r", "x", "D")});
  EXPECT_THAT(s.serverSeenOrder, ElementsAre("old", "B", "C", "D"));
}

TEST(ProjectReservation, TheIdentifierIsTheDigestOfItsFiveParts) {
  cv1::Reservation r{.RepoID = "repo", .WorkingCopy = "/wc", .Path = "a.txt", .Token = "tok"};
  Reservation row = projectReservation("srv", r);
  // SHA-256 of "srv\0repo\0/wc\0a.txt\0tok", its first 16 bytes.
  EXPECT_EQ(row.ID, "e630e6678a57bc9fc09063fedf4a177a");
  cv1::Reservation other = r;
  // Token and server are varied one at a time, so each is shown to enter the digest by itself. The
  // same path under another token or server must be a different row.
  other.Token = "tok2";
  EXPECT_NE(projectReservation("srv", other).ID, row.ID);
  EXPECT_NE(projectReservation("srv2", r).ID, row.ID);
}

TEST(LoadOfflineMirrors, SeedsEachKnownServerAndLeavesTheOthersUnknown) {
  ::tavrel::testing::TempDir tmp;
  auto store = projectionmirror::Store::Open(tmp.path() / "m");
  ASSERT_THAT(store, IsOk());
  auto t1 = base::WallTime(std::chrono::seconds(1'800'000'000));
  // One hour later than t1, so refreshed would end as t2 if the listing saved for C were wrongly
  // used.
  auto t2 = t1 + std::chrono::hours(1);
  cv1::RepoReservationListResult a{
      .ServerID = "A",
      .Reservations = std::vector<cv1::Reservation>{{.RepoID = "r", .Path = "x"}, {.RepoID = "r", .Path = "y"}},
      .Sources = std::vector<cv1::ReservationSource>{{.RepoID = "r", .State = "stale"}}};
  ASSERT_THAT(projectionmirror::SaveListing(**store, "A", t1, a), IsOk());
  // Saved under C but naming elsewhere, so it must not serve as C's listing. B has nothing saved
  // at all, and both end as unknown.
  cv1::RepoReservationListResult c{.ServerID = "elsewhere"};
  ASSERT_THAT(projectionmirror::SaveListing(**store, "C", t2, c), IsOk());

  std::vector<cv1::ActivationStatus> offline{{.ServerID = "A"}, {.ServerID = "B"}, {.ServerID = "C"}};
  appState s = loadOfflineMirrors(newAppState(), store->get(), offline);
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.stale);
  EXPECT_THAT(s.serverSeenOrder, ElementsAre("A", "B", "C"));
  EXPECT_EQ(s.serverReservationsKnown,
            (std::map<std::string, bool, std::less<>>{{"A", true}, {"B", false}, {"C", false}}));
  EXPECT_EQ(s.reservationCounts.at("A"), 2);
  EXPECT_EQ(s.repoReservationCounts.at(reservationKey("A", "r")), 2);
  EXPECT_EQ(s.reservations.size(), 2u);
  EXPECT_EQ(s.reservationSources.at("A").size(), 1u);
  // The entry naming another server counts for nothing, its time included.
  EXPECT_EQ(s.refreshed, t1);

  // Without a store even the offline activations are not taken in, so no server is remembered.
  appState untouched = loadOfflineMirrors(newAppState(), nullptr, offline);
  EXPECT_FALSE(untouched.stale);
  EXPECT_TRUE(untouched.serverSeenOrder.empty());
}

}  // namespace reducer_cases
}  // namespace tavrel::app::detail
