// pending_action.hpp: a user action started and not yet seen in the daemon's
// state, as the view model lists it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/time.hpp"

namespace tavrel::app {

// One pending action. The caller builds it and chooses the expectations; the
// presentation runner keeps it until a full refresh shows them met or the
// caller finishes it.
struct PendingAction {
  std::string ID;        // the caller's unique key; an empty one registers nothing
  std::string Kind;      // the caller's action kind, not interpreted here
  std::string RepoID;    // the repository concerned (empty: the whole server)
  std::string ServerID;  // the server concerned
  std::string Label;     // the caller's text for the action
  std::string Phase;     // "running", then "awaiting_projection" once awaited
  base::WallTime StartedAt{};
  // At least 1: the server's activation must report these minutes.
  int64_t ExpectedSessionTimeoutMin = 0;
  bool ExpectedRepoAttached = false;
  bool ExpectedRepoDetached = false;
  bool ExpectedRepoDeleted = false;
  bool ExpectedIntentsResolved = false;
  bool ExpectedRecoveryDismissed = false;
  bool ExpectedLocalProjectionDismissed = false;
  // The repository must have left this lifecycle operation (empty: no such
  // expectation).
  std::string ExpectedLifecycleOperationID;
  // The sign of the expected change of the repository's reservation count.
  int64_t ReservationDelta = 0;
  int64_t BaselineReservations = 0;
  bool BaselineReservationsKnown = false;

  bool operator==(const PendingAction&) const = default;
};

}  // namespace tavrel::app
