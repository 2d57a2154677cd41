/*
 * Checks viewModel and aggregateReservationProjection on small states with a fake clock. Most
 * cases build a state through the apply functions, some then set single fields by hand, and the
 * assertions read the resulting view model. They cover the order of servers and repositories, the
 * hiding of detached servers, the merge of summary and status, and the derived errors, flags, icon
 * and scan totals. Snapshots are applied one after another where the order of arrival matters,
 * because the seen orders carry over from one to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/gui/app/state.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::app::detail {
namespace assembly_cases {

using ::testing::ElementsAre;

// The display name differs from the ID on purpose, so a row made from an activation can be told
// from one made only from a repository, which shows the bare ID.
cv1::ActivationStatus activation(std::string id) {
  return cv1::ActivationStatus{.ServerID = id, .DisplayName = "name of " + id};
}
cv1::RepoSummary summary(std::string id, std::string server) {
  return cv1::RepoSummary{.ID = std::move(id), .ServerID = std::move(server), .Attached = true};
}

// A state after one full snapshot of these activations and summaries.
appState stateOf(std::vector<cv1::ActivationStatus> activations, std::vector<cv1::RepoSummary> summaries,
                 std::vector<cv1::RepoStatus> statuses = {}) {
  // Activations is always set here, even when the list is empty. Statuses default to none, which
  // leaves the repositories with their summaries alone.
  cv1::SystemStatusResult system{.Activations = std::move(activations)};
  appState s = applyConnected(newAppState(), {"repo.reservation_list"});
  return applyFullSnapshot(
      std::move(s),
      msgFullSnapshot{.system = std::move(system), .summaries = std::move(summaries), .statuses = std::move(statuses)});
}

std::vector<std::string> serverIDs(const ViewModel& vm) {
  std::vector<std::string> out;
  for (const auto& s : vm.Servers) out.push_back(s.ID);
  return out;
}
std::vector<std::string> repoIDs(const std::vector<RepoViewModel>& repos) {
  std::vector<std::string> out;
  for (const auto& r : repos) out.push_back(r.ID);
  return out;
}

// The second snapshot alone would build the rows as C, B, A, Z, Y. The expected A, B, Z, C, Y
// shows that the order of the first snapshot wins and that C and Y, both new, follow it.
TEST(ViewModelAssembly, ServersKeepTheirFirstSeenOrderAndNewOnesComeLast) {
  base::FakeClock clock;
  appState s = stateOf({activation("A"), activation("B")}, {summary("r1", "B"), summary("r2", "Z")});
  // The daemon now lists its activations the other way round, and one more.
  cv1::SystemStatusResult system{.Activations = std::vector{activation("C"), activation("B"), activation("A")}};
  s = applyFullSnapshot(
      std::move(s),
      msgFullSnapshot{.system = system, .summaries = {summary("r1", "B"), summary("r2", "Z"), summary("r3", "Y")}});
  ViewModel vm = viewModel(s, clock);
  // The indices used below rest on this order: 1 is B and 2 is Z.
  EXPECT_THAT(serverIDs(vm), ElementsAre("A", "B", "Z", "C", "Y"));
  // A server known only through its repository is named by its identifier.
  EXPECT_EQ(vm.Servers[2].DisplayName, "Z");
  EXPECT_THAT(repoIDs(vm.Servers[2].Repos), ElementsAre("r2"));
  EXPECT_EQ(vm.Servers[1].DisplayName, "name of B");
}

// "b" is missing from the second snapshot and returns in the third. It must come back between "a"
// and "c", while "d", listed second there, goes to the end as the only new ID.
TEST(ViewModelAssembly, ARepositoryThatLeavesAndReturnsKeepsItsPlace) {
  base::FakeClock clock;
  appState s = stateOf({}, {summary("a", "S"), summary("b", "S"), summary("c", "S")});
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summary("a", "S"), summary("c", "S")}});
  EXPECT_THAT(repoIDs(viewModel(s, clock).Repos), ElementsAre("a", "c"));
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summary("c", "S"), summary("d", "S"),
                                                                    summary("b", "S"), summary("a", "S")}});
  EXPECT_THAT(repoIDs(viewModel(s, clock).Repos), ElementsAre("a", "b", "c", "d"));
}

TEST(ViewModelAssembly, ACurrentDetachmentHidesItsServerAndRepositories) {
  base::FakeClock clock;
  for (bool reattached : {false, true}) {
    SCOPED_TRACE(reattached ? "reattached" : "detached");
    appState s = stateOf({activation("A"), activation("B")}, {summary("a1", "A"), summary("b1", "B")});
    // Set straight on the state, with B's activation still in place, so the detachment alone has
    // to hide the server. A filled ReattachedAt makes the same record a past one.
    s.system.Detachments = {
        cv1::Detachment{.ServerID = "B", .Cause = "self", .ReattachedAt = reattached ? "2026-01-01T00:00:00Z" : ""}};
    ViewModel vm = viewModel(s, clock);
    // The record itself is passed on in both runs; only the server and its repositories depend on
    // it.
    EXPECT_EQ(vm.Detachments.size(), 1u);
    if (reattached) {
      EXPECT_THAT(serverIDs(vm), ElementsAre("A", "B"));
      EXPECT_THAT(repoIDs(vm.Repos), ElementsAre("a1", "b1"));
    } else {
      EXPECT_THAT(serverIDs(vm), ElementsAre("A"));
      EXPECT_THAT(repoIDs(vm.Repos), ElementsAre("a1"));
    }
  }
}

TEST(ViewModelAssembly, ARepositoryWithoutStatusShowsItsSummaryOnly) {
  base::FakeClock clock;
  cv1::RepoSummary sum = summary("r", "S");
  sum.DisplayName = "Docs";
  // Access and State are filled in the summary so that the empty values expected below prove they
  // are not taken from it.
  sum.Access = "rw";
  sum.State = "active";
  sum.Purpose = "upload_shelf";
  appState s = stateOf({}, {sum});
  RepoViewModel row = viewModel(s, clock).Repos.at(0);
  EXPECT_EQ(row.DisplayName, "Docs");
  EXPECT_EQ(row.Purpose, "upload_shelf");
  EXPECT_EQ(row.ServerID, "S");
  EXPECT_EQ(row.Access, "");
  EXPECT_EQ(row.State, "");

  // The status names another server and leaves Purpose empty: ServerID must then come from the
  // status and Purpose still from the summary.
  cv1::RepoStatus st{.RepoID = "r", .ServerID = "S2", .Access = "r", .State = "busy", .Purpose = ""};
  s = applySnapshots(std::move(s), msgPartialSnapshots{.statuses = {st}});
  // Filed under "S" although the row will say "S2", to pin down which of the two servers the
  // lookup uses.
  s.repoReservationCounts = {{reservationKey("S", "r"), 4}};
  row = viewModel(s, clock).Repos.at(0);
  EXPECT_EQ(row.ServerID, "S2");
  EXPECT_EQ(row.Purpose, "upload_shelf");
  EXPECT_EQ(row.Access, "r");
  EXPECT_EQ(row.State, "busy");
  // The count is found under the summary's server.
  EXPECT_EQ(row.ReservationCount, 4);
}

TEST(AggregateReservationProjection, SourcesCombineIntoTheWorstStateAndTheEarliestTime) {
  // Builds a time from seconds and nanoseconds since the epoch, so at(10) is formatted as
  // 1970-01-01T00:00:10Z.
  auto at = [](int64_t sec, int64_t nanos = 0) {
    return cv1::Time{.at = base::WallTime(std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos))};
  };
  struct Case {
    std::string name;
    std::vector<cv1::ReservationSource> sources;
    bool known;
    std::string state;
    std::string as_of;
  } cases[] = {
      {"not known", {{.State = "fresh", .AsOf = at(10)}}, false, "unknown", ""},
      {"known without sources", {}, true, "fresh", ""},
      {"stale and offline",
       {{.State = "stale", .AsOf = at(20)}, {.State = "offline", .AsOf = at(10)}},
       true,
       "offline",
       "1970-01-01T00:00:10Z"},
      {"fresh and stale",
       {{.State = "fresh", .AsOf = at(20, 500'000'000)}, {.State = "stale"}},
       true,
       "stale",
       "1970-01-01T00:00:20.5Z"},
      {"only unknown", {{.State = "unknown", .AsOf = at(5)}}, true, "unknown", ""},
      {"unknown ones are not counted",
       {{.State = "unknown", .AsOf = at(5)}, {.State = "fresh", .AsOf = at(30)}},
       true,
       "fresh",
       "1970-01-01T00:00:30Z"},
      {"offline then stale stays offline", {{.State = "offline"}, {.State = "stale"}}, true, "offline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, as_of] = aggregateReservationProjection(c.sources, c.known);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(as_of, c.as_of);
  }
}

TEST(ViewModelAssembly, PassportIssuesUseTheCatalogueKeyOnlyWhenTheCatalogueHoldsThePair) {
  base::FakeClock clock;
  // Takes a real pair from the catalogue instead of spelling one out, so the test keeps working
  // when entries change.
  std::vector<errcat::Spec> all = errcat::All();
  // Stops the test here if the catalogue is empty, since all[0] would be out of range.
  ASSERT_FALSE(all.empty());
  const std::string code = all[0].Code.str(), key = all[0].Key.str();
  // The three issues cover the pair in the catalogue, a known code with a foreign message, and a
  // message without a path.
  cv1::RepoStatus st{.PassportIssues = {{.ID = "p1", .Path = "a.txt", .Since = "t1", .Code = code, .Message = key},
                                        {.ID = "p2", .Path = "b.txt", .Since = "t2", .Code = code, .Message = "nope"},
                                        {.ID = "p3", .Path = "", .Since = "t3", .Code = "X-1", .Message = "plain"}},
                     .RepoID = "r",
                     .ServerID = "S"};
  appState s = stateOf({}, {summary("r", "S")}, {st});
  ViewModel vm = viewModel(s, clock);
  // Comparing the whole list also fixes the order and shows that no other error is added. p1 has
  // only a key, p2 gets its path appended to the text, and p3 ends without a dash because its path
  // is empty.
  EXPECT_EQ(vm.Errors, (std::vector<ErrorViewModel>{
                           {.ID = "p1",
                            .RepoID = "r",
                            .Timestamp = "t1",
                            .Code = code,
                            .Severity = "ERROR",
                            .Hint = "REQUIRE_ACTION",
                            .MessageKey = key,
                            .MessageDetail = "a.txt"},
                           {.ID = "p2",
                            .RepoID = "r",
                            .Timestamp = "t2",
                            .Code = code,
                            .Severity = "ERROR",
                            .Hint = "REQUIRE_ACTION",
                            .MessageDetail = "b.txt",
                            .Message = "nope \u2014 b.txt"},
                           {.ID = "p3",
                            .RepoID = "r",
                            .Timestamp = "t3",
                            .Code = "X-1",
                            .Severity = "ERROR",
                            .Hint = "REQUIRE_ACTION",
                            .Message = "plain"},
                       }));
}

TEST(ViewModelAssembly, ARecoveryCanBeDownloadedOnlyBeforeAReadableDeadline) {
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1'800'000'000)));  // 2027-01-15T08:00:00Z
  appState s = stateOf({}, {});
  // The clock stands at 08:00:00, so "future" is ahead by half a second and "now" is exactly
  // equal. That pair pins the strict comparison and the use of fractions of a second.
  s.system.Recoveries = {{.OperationID = "future", .DownloadUntil = "2027-01-15T08:00:00.5Z"},
                         {.OperationID = "now", .DownloadUntil = "2027-01-15T08:00:00Z"},
                         {.OperationID = "past", .DownloadUntil = "2020-01-01T00:00:00Z"},
                         {.OperationID = "unreadable", .DownloadUntil = "soon"},
                         {.OperationID = "empty", .DownloadUntil = ""}};
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : viewModel(s, clock).Recoveries) got.emplace_back(r.OperationID, r.CanDownload);
  EXPECT_THAT(got, ElementsAre(std::pair{"future", true}, std::pair{"now", false}, std::pair{"past", false},
                               std::pair{"unreadable", false}, std::pair{"empty", false}));
}

TEST(ViewModelAssembly, ConnectionFlagsDecideIconAndShareFlags) {
  base::FakeClock clock;
  // A paused repository makes the icon busy by itself, without the stale flag.
  cv1::RepoStatus busy{.RepoID = "r", .ServerID = "S", .State = "paused"};
  appState fresh = stateOf({}, {summary("r", "S")}, {busy});
  // Loading is on and stale is off in the state, so the opposite values expected in the
  // disconnected case can come only from the lost connection.
  fresh.publicSharesLoading = true;
  fresh.publicSharesStale = false;
  struct Case {
    std::string name;
    appState state;
    IconState icon;
    bool loading;
    bool shares_stale;
  } cases[] = {
      {"connected and fresh", fresh, IconState::kBusy, true, false},
      {"connected and stale", applyStale(fresh), IconState::kBusy, true, false},
      {"disconnected", applyDisconnected(fresh), IconState::kDisconnected, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModel vm = viewModel(c.state, clock);
    EXPECT_EQ(vm.Icon, c.icon);
    EXPECT_EQ(vm.PublicSharesLoading, c.loading);
    EXPECT_EQ(vm.PublicSharesStale, c.shares_stale);
  }
  // Stale wins over the repositories while connected.
  appState quiet = stateOf({}, {summary("r", "S")}, {{.RepoID = "r", .ServerID = "S", .State = "active"}});
  // The active repository gives kActive on its own, so the kBusy on the next line has to come from
  // the stale flag.
  EXPECT_EQ(viewModel(quiet, clock).Icon, IconState::kActive);
  EXPECT_EQ(viewModel(applyStale(quiet), clock).Icon, IconState::kBusy);
}

TEST(ViewModelAssembly, TheFirstScanCountsTheObservedRepositoriesAndTheirPendingWork) {
  base::FakeClock clock;
  appState s = applyConnected(newAppState(), {});
  // The inventory brings the summaries before any status, which makes the total three while
  // nothing has been observed yet.
  s = applyRefreshInventory(
      std::move(s), msgRefreshInventory{.summaries = {summary("a", "S"), summary("b", "S"), summary("c", "S")}});
  cv1::RepoStatus a{.RepoID = "a", .ServerID = "S"};
  a.Pending = {.Added = 1, .Modified = 2, .Deleted = 3, .Renamed = 4, .RenameUncertain = 5, .TotalBytes = 100};
  cv1::RepoStatus b{.RepoID = "b", .ServerID = "S"};
  b.Pending = {.Added = 1, .TotalBytes = 7};
  // Only "a" and "b" report, so "c" counts in Total but not in Observed.
  s = applyRefreshProgress(std::move(s), msgRefreshProgress{.statuses = {a, b}});
  ViewModel vm = viewModel(s, clock);
  // Must hold before the value is dereferenced on the next line.
  ASSERT_TRUE(vm.QueueScan);
  // Files is 1 + 2 + 3 + 4 + 5 from "a" plus 1 from "b", which is 16; Bytes is 100 + 7.
  EXPECT_EQ(*vm.QueueScan, (QueueScan{.Observed = 2, .Total = 3, .Files = 16, .Bytes = 107}));
  // A full snapshot ends the scan, and the totals disappear with it.
  s = applyFullSnapshot(std::move(s), msgFullSnapshot{.summaries = {summary("a", "S")}});
  EXPECT_FALSE(viewModel(s, clock).QueueScan);
}

TEST(ViewModelAssembly, ServerRowsCarryTheirReservationFields) {
  base::FakeClock clock;
  appState s = stateOf({activation("A"), activation("B")}, {summary("c1", "C")});
  // The maps are replaced after the snapshot so that each server shows one case: A has a count and
  // a source, B has no entry at all, and C is explicitly not known.
  s.reservationCounts = {{"A", 2}};
  s.serverReservationsKnown = {{"A", true}, {"C", false}};
  s.reservationSources = {{"A", {{.State = "stale"}}}};
  ViewModel vm = viewModel(s, clock);
  // Stops the test if the rows differ, as the checks below go by index. C has no activation, so
  // its row is a placeholder that must have its reservation fields filled as well.
  ASSERT_THAT(serverIDs(vm), ElementsAre("A", "B", "C"));
  EXPECT_EQ(vm.Servers[0].ReservationCount, 2);
  EXPECT_TRUE(vm.Servers[0].ReservationsKnown);
  EXPECT_EQ(vm.Servers[0].ReservationProjection, "stale");
  EXPECT_EQ(vm.Servers[1].ReservationProjection, "unknown");
  EXPECT_FALSE(vm.Servers[2].ReservationsKnown);
  EXPECT_EQ(vm.Servers[2].ReservationProjection, "unknown");
}

}  // namespace assembly_cases
}  // namespace tavrel::app::detail
