// pending.cpp: the user's pending actions, from registration to the full
// refresh that shows their outcome.
#include <algorithm>
#include <utility>

#include "internal/gui/app/state.hpp"

namespace tavrel::app::detail {

namespace {

// A summary from another server counts as missing, so an equal repository ID there cannot confirm
// the action.
const cv1::RepoSummary* matchingSummary(const appState& s, const PendingAction& a) {
  auto it = s.summariesByRepo.find(a.RepoID);
  if (it == s.summariesByRepo.end() || it->second.ServerID != a.ServerID) return nullptr;
  return &it->second;
}

// The first rule that applies to the action decides; an action without
// expectations is confirmed by any snapshot read after its await.
bool confirmed(const appState& s, const PendingAction& a) {
  const cv1::RepoSummary* sum = matchingSummary(s, a);
  // The rules below test gone before they touch sum, which is null in that case.
  bool gone = sum == nullptr;
  if (a.ExpectedSessionTimeoutMin >= 1) {
    // Activations that have not been read prove nothing, so the action keeps waiting.
    if (!s.system.Activations) return false;
    return std::ranges::any_of(*s.system.Activations, [&](const cv1::ActivationStatus& act) {
      return act.ServerID == a.ServerID && act.SessionTimeoutMin == a.ExpectedSessionTimeoutMin;
    });
  }
  if (a.ExpectedRepoDeleted) return gone || sum->ServerDeleted;
  if (a.ExpectedRecoveryDismissed) return gone || (!sum->RecoveryAvailable && !sum->RecoveryPending);
  if (a.ExpectedLocalProjectionDismissed) return gone;
  if (!a.ExpectedLifecycleOperationID.empty()) {
    // The operation is over once the summary names another one, or none, or reports an error; a
    // failure ends the wait as well.
    return gone || sum->LifecycleOperationID != a.ExpectedLifecycleOperationID || !sum->LifecycleError.empty();
  }
  if (a.ExpectedRepoAttached) return !gone && sum->Attached;
  if (a.ExpectedRepoDetached) return !gone && !sum->Attached;
  if (a.ExpectedIntentsResolved) {
    auto st = s.statusesByRepo.find(a.RepoID);
    return st != s.statusesByRepo.end() && st->second.ServerID == a.ServerID && st->second.Pending.RenameUncertain == 0;
  }
  // Needs the server's reservations to be known, or a count of 0 could mean "not read yet". With a
  // baseline of 2, a positive delta is confirmed from 3 upwards and a negative one from 1
  // downwards; the size of the delta does not matter.
  if (a.ReservationDelta != 0) {
    auto known = s.serverReservationsKnown.find(a.ServerID);
    if (known == s.serverReservationsKnown.end() || !known->second) return false;
    if (!a.BaselineReservationsKnown) return true;
    auto c = s.repoReservationCounts.find(reservationKey(a.ServerID, a.RepoID));
    int64_t count = c == s.repoReservationCounts.end() ? 0 : c->second;
    return a.ReservationDelta > 0 ? count > a.BaselineReservations : count < a.BaselineReservations;
  }
  return true;
}

}  // namespace

appState startPendingAction(appState s, PendingAction a) {
  if (a.ID.empty()) return s;
  // Registering an ID again replaces the action but keeps its place in the order.
  if (!s.pendingByID.contains(a.ID)) s.pendingOrder.push_back(a.ID);
  a.Phase = "running";
  // The key is a copy of its own, so the stored action keeps its ID when a is moved in.
  std::string id = a.ID;
  s.pendingByID.insert_or_assign(std::move(id), std::move(a));
  return s;
}

// The flag tells whether the action now waits for a snapshot; it is false for an unknown ID and
// for an action finished on the spot.
std::pair<appState, bool> awaitPendingAction(appState s, std::string_view id) {
  auto it = s.pendingByID.find(id);
  if (it == s.pendingByID.end()) return {std::move(s), false};
  if (it->second.ReservationDelta != 0 && !it->second.BaselineReservationsKnown) {
    // No baseline to compare a later count with: nothing could confirm it.
    return {finishPendingActions(std::move(s), {std::string(id)}), false};
  }
  it->second.Phase = "awaiting_projection";
  return {std::move(s), true};
}

appState finishPendingActions(appState s, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (s.pendingByID.erase(id) == 0) continue;
    // Map and order list must lose the ID together; unknown IDs were skipped above.
    std::erase(s.pendingOrder, id);
  }
  return s;
}

// Looks only at the IDs in fences and returns those still unconfirmed. All are judged against the
// same state, before any is removed; IDs no longer pending drop out silently.
std::pair<appState, std::vector<std::string>> confirmPendingActions(appState s,
                                                                    const std::vector<std::string>& fences) {
  std::vector<std::string> done;
  std::vector<std::string> waiting;
  for (const auto& id : fences) {
    auto it = s.pendingByID.find(id);
    if (it == s.pendingByID.end()) continue;
    (confirmed(s, it->second) ? done : waiting).push_back(id);
  }
  return {finishPendingActions(std::move(s), done), std::move(waiting)};
}

std::vector<PendingAction> projectPendingActions(const appState& s) {
  std::vector<PendingAction> out;
  out.reserve(s.pendingOrder.size());
  // Walks the order list and not the map, so the actions come out in the order they were
  // registered.
  for (const auto& id : s.pendingOrder) {
    if (auto it = s.pendingByID.find(id); it != s.pendingByID.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace tavrel::app::detail
