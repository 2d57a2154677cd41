/*
 * Checks the life of a pending action through the functions that start, await, confirm and finish
 * it. Each test threads its own appState from call to call, so a result depends on the order of
 * the calls and nothing is shared between tests. The confirmation tests first fold a full snapshot
 * into the state, then pass a list of fences, the action ids that this refresh may settle. They
 * look both at the actions left and at the ids returned as still waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/gui/app/state.hpp"

namespace tavrel::app::detail {
namespace pending_cases {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Goes through the projection instead of the state's own storage, so the tests see what the view
// model would list. Its order is kept, so ElementsAre checks order as well as membership.
std::vector<std::string> ids(const appState& s) {
  std::vector<std::string> out;
  for (const auto& a : projectPendingActions(s)) out.push_back(a.ID);
  return out;
}

TEST(PendingActions, RegisteringAnIDAgainKeepsItsPlaceWithTheNewContent) {
  appState s = startPendingAction(newAppState(), {.ID = "a", .Label = "first"});
  s = startPendingAction(std::move(s), {.ID = "b"});
  // Moves a out of its first phase, so that the check for "running" below can pass only if
  // registering a again starts the phase over.
  s = std::get<0>(awaitPendingAction(std::move(s), "a"));
  s = startPendingAction(std::move(s), {.ID = "a", .Label = "second"});
  // The empty id must leave no entry, which is why the list still holds two actions and not three.
  s = startPendingAction(std::move(s), {.ID = ""});
  auto listed = projectPendingActions(s);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, "a");
  EXPECT_EQ(listed[0].Label, "second");
  EXPECT_EQ(listed[0].Phase, "running");
  EXPECT_EQ(listed[1].ID, "b");
}

TEST(PendingActions, AwaitingMarksTheActionOrDropsOneThatCannotBeConfirmed) {
  appState s = startPendingAction(
      newAppState(),
      {.ID = "lock", .ReservationDelta = 1, .BaselineReservations = 2, .BaselineReservationsKnown = true});
  // This action has a delta but no known baseline, so no later count could tell that the change
  // has happened. Awaiting it must return false and remove it, while lock, with its baseline of 2,
  // stays listed.
  s = startPendingAction(std::move(s), {.ID = "unlock", .ReservationDelta = -1});
  auto [after, pending] = awaitPendingAction(std::move(s), "lock");
  EXPECT_TRUE(pending);
  EXPECT_EQ(projectPendingActions(after)[0].Phase, "awaiting_projection");
  auto [dropped, still] = awaitPendingAction(std::move(after), "unlock");
  EXPECT_FALSE(still);
  EXPECT_THAT(ids(dropped), ElementsAre("lock"));
  // Passes dropped as a copy because the last check compares it with the result: awaiting an id
  // that is not pending returns false and leaves the list as it was.
  auto [same, unknown] = awaitPendingAction(dropped, "nobody");
  EXPECT_FALSE(unknown);
  EXPECT_EQ(ids(same), ids(dropped));
}

// The state a full snapshot left: server S with repository r.
appState snapshotState(bool attached, int64_t reservations, bool reservations_known) {
  appState s = newAppState();
  // The summary always carries op-1, so an expectation to leave op-1 is unmet and one to leave
  // op-0 is met.
  cv1::RepoSummary sum{.ID = "r", .ServerID = "S", .Attached = attached, .LifecycleOperationID = "op-1"};
  cv1::RepoStatus st{.RepoID = "r", .ServerID = "S"};
  // Ties the uncertain rename to the attached flag: a snapshot with attached false serves both the
  // "not attached yet" and the "intents uncertain" cases.
  st.Pending.RenameUncertain = attached ? 0 : 1;
  cv1::SystemStatusResult system{.Activations =
                                     std::vector<cv1::ActivationStatus>{{.ServerID = "S", .SessionTimeoutMin = 30}}};
  // The count is stored under the joined server and repository key, apart from the flag that says
  // whether the server's counts are known. A case can thus hold a fitting count that must still
  // not be believed.
  return applyFullSnapshot(std::move(s), msgFullSnapshot{
                                             .system = system,
                                             .summaries = {sum},
                                             .statuses = {st},
                                             .repoReservationCounts = {{reservationKey("S", "r"), reservations}},
                                             .serverReservationsKnown = {{"S", reservations_known}},
                                         });
}

TEST(ConfirmPendingActions, TheFirstRuleThatAppliesDecides) {
  struct Case {
    std::string name;
    PendingAction action;
    appState state;
    bool confirmed;
  } cases[] = {
      {"timeout reached", {.ServerID = "S", .ExpectedSessionTimeoutMin = 30}, snapshotState(true, 0, true), true},
      // The time-out rule decides whatever the other expectations say.
      {"timeout not yet",
       {.RepoID = "r", .ServerID = "S", .ExpectedSessionTimeoutMin = 45, .ExpectedRepoAttached = true},
       snapshotState(true, 0, true),
       false},
      {"timeout of another server",
       {.ServerID = "T", .ExpectedSessionTimeoutMin = 30},
       snapshotState(true, 0, true),
       false},
      {"deleted: gone",
       {.RepoID = "x", .ServerID = "S", .ExpectedRepoDeleted = true},
       snapshotState(true, 0, true),
       true},
      {"deleted: still listed",
       {.RepoID = "r", .ServerID = "S", .ExpectedRepoDeleted = true},
       snapshotState(true, 0, true),
       false},
      // A summary of another server does not match: the repository is gone.
      {"deleted: listed for another server",
       {.RepoID = "r", .ServerID = "T", .ExpectedRepoDeleted = true},
       snapshotState(true, 0, true),
       true},
      {"recovery dismissed",
       {.RepoID = "r", .ServerID = "S", .ExpectedRecoveryDismissed = true},
       snapshotState(true, 0, true),
       true},
      {"local projection still there",
       {.RepoID = "r", .ServerID = "S", .ExpectedLocalProjectionDismissed = true},
       snapshotState(true, 0, true),
       false},
      {"lifecycle still in the operation",
       {.RepoID = "r", .ServerID = "S", .ExpectedLifecycleOperationID = "op-1"},
       snapshotState(true, 0, true),
       false},
      {"lifecycle left the operation",
       {.RepoID = "r", .ServerID = "S", .ExpectedLifecycleOperationID = "op-0"},
       snapshotState(true, 0, true),
       true},
      {"attached", {.RepoID = "r", .ServerID = "S", .ExpectedRepoAttached = true}, snapshotState(true, 0, true), true},
      {"not attached yet",
       {.RepoID = "r", .ServerID = "S", .ExpectedRepoAttached = true},
       snapshotState(false, 0, true),
       false},
      {"attached under another server",
       {.RepoID = "r", .ServerID = "T", .ExpectedRepoAttached = true},
       snapshotState(true, 0, true),
       false},
      {"detached", {.RepoID = "r", .ServerID = "S", .ExpectedRepoDetached = true}, snapshotState(false, 0, true), true},
      {"detached but gone",
       {.RepoID = "x", .ServerID = "S", .ExpectedRepoDetached = true},
       snapshotState(false, 0, true),
       false},
      {"intents resolved",
       {.RepoID = "r", .ServerID = "S", .ExpectedIntentsResolved = true},
       snapshotState(true, 0, true),
       true},
      {"intents uncertain",
       {.RepoID = "r", .ServerID = "S", .ExpectedIntentsResolved = true},
       snapshotState(false, 0, true),
       false},
      {"lock counted",
       {.RepoID = "r",
        .ServerID = "S",
        .ReservationDelta = 1,
        .BaselineReservations = 2,
        .BaselineReservationsKnown = true},
       snapshotState(true, 3, true),
       true},
      {"lock not counted yet",
       {.RepoID = "r",
        .ServerID = "S",
        .ReservationDelta = 1,
        .BaselineReservations = 2,
        .BaselineReservationsKnown = true},
       snapshotState(true, 2, true),
       false},
      {"lock while reservations unknown",
       {.RepoID = "r",
        .ServerID = "S",
        .ReservationDelta = 1,
        .BaselineReservations = 2,
        .BaselineReservationsKnown = true},
       snapshotState(true, 3, false),
       false},
      {"unlock counted",
       {.RepoID = "r",
        .ServerID = "S",
        .ReservationDelta = -1,
        .BaselineReservations = 2,
        .BaselineReservationsKnown = true},
       snapshotState(true, 1, true),
       true},
      {"no expectation", {.RepoID = "r", .ServerID = "S"}, snapshotState(false, 0, false), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.action.ID = "act";
    appState s = startPendingAction(std::move(c.state), c.action);
    s = std::get<0>(awaitPendingAction(std::move(s), "act"));
    // Fences an id that was never started next to the real one. It must not come back as waiting,
    // or the exact match on act below would fail.
    auto [after, waiting] = confirmPendingActions(std::move(s), {"act", "not-pending"});
    if (c.confirmed) {
      EXPECT_THAT(waiting, IsEmpty());
      EXPECT_THAT(ids(after), IsEmpty());
    } else {
      EXPECT_THAT(waiting, ElementsAre("act"));
      EXPECT_THAT(ids(after), ElementsAre("act"));
    }
  }
}

// The loop's fences: a refresh that was already running when the lock was
// awaited carries no fence for it, so even a snapshot that shows the new
// count does not confirm it; the next refresh, started after the await, does.
TEST(ConfirmPendingActions, APendingLockStaysUntilARefreshStartedAfterItsAwaitShowsIt) {
  // With a baseline of 2 and a delta of 1, a count of 3 meets the expectation and a count of 2
  // does not.
  PendingAction lock{.ID = "lock",
                     .RepoID = "r",
                     .ServerID = "S",
                     .ReservationDelta = 1,
                     .BaselineReservations = 2,
                     .BaselineReservationsKnown = true};
  appState s = startPendingAction(snapshotState(true, 2, true), lock);
  s = std::get<0>(awaitPendingAction(std::move(s), "lock"));
  // Plays one whole refresh: fold the snapshot, then confirm with the same fences. The order
  // matters, since confirmation reads the counts the snapshot has just stored.
  auto shows = [](appState st, int64_t count, std::vector<std::string> fences) {
    st = applyFullSnapshot(std::move(st), msgFullSnapshot{
                                              .summaries = {{.ID = "r", .ServerID = "S", .Attached = true}},
                                              .repoReservationCounts = {{reservationKey("S", "r"), count}},
                                              .serverReservationsKnown = {{"S", true}},
                                              .actionFences = fences,
                                          });
    return confirmPendingActions(std::move(st), fences);
  };
  auto [early, early_waiting] = shows(std::move(s), 3, {});
  EXPECT_THAT(ids(early), ElementsAre("lock"));
  // Now the fence is there but the count is back at the baseline of 2, so the lock stays and its
  // id is returned.
  auto [unchanged, waiting] = shows(std::move(early), 2, {"lock"});
  EXPECT_THAT(ids(unchanged), ElementsAre("lock"));
  EXPECT_THAT(waiting, ElementsAre("lock"));
  // The ids returned as waiting become the fences of the next refresh, and the count of 3 now
  // settles the lock.
  auto [confirmed, none] = shows(std::move(unchanged), 3, waiting);
  EXPECT_THAT(ids(confirmed), IsEmpty());
  EXPECT_THAT(none, IsEmpty());
}

TEST(ConfirmPendingActions, AnActionWithoutAFenceIsNotChecked) {
  // Neither action has an expectation, so either would be confirmed at once if checked. The fence
  // alone makes the difference: b goes and a stays.
  appState s = startPendingAction(snapshotState(true, 0, true), {.ID = "a"});
  s = startPendingAction(std::move(s), {.ID = "b"});
  auto [after, waiting] = confirmPendingActions(std::move(s), {"b"});
  EXPECT_THAT(ids(after), ElementsAre("a"));
  EXPECT_THAT(waiting, IsEmpty());
}

TEST(FinishPendingActions, RemovesAndLeavesTheLaterFenceWithoutEffect) {
  appState s = startPendingAction(newAppState(), {.ID = "a"});
  s = startPendingAction(std::move(s), {.ID = "b"});
  s = finishPendingActions(std::move(s), {"a", "unknown"});
  EXPECT_THAT(ids(s), ElementsAre("b"));
  // A refresh may still carry the fence of an action finished meanwhile. It finds nothing to
  // confirm, does not report a as waiting, and leaves b, which has no fence, in place.
  auto [after, waiting] = confirmPendingActions(std::move(s), {"a"});
  EXPECT_THAT(ids(after), ElementsAre("b"));
  EXPECT_THAT(waiting, IsEmpty());
}

}  // namespace pending_cases
}  // namespace tavrel::app::detail
