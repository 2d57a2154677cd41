// state.hpp: the presentation state the runner's loop owns, the answers of
// its refresh tasks, and the reducer steps that fold those answers, the
// daemon's events and the user's pending actions into the state.
//
// Every step takes the state by value and gives the next one: the loop moves
// its state through them, a test keeps the one before to compare. A view
// model never points into the state (its lists are copies), so whatever a
// step changes no handed-out view model sees. Only the loop task calls them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/gui/app/pending_action.hpp"
#include "internal/gui/app/view_model.hpp"
#include "internal/gui/projectionmirror/store.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::app::detail {

namespace cv1 = contract::v1;

// A repository's key among the reservation counts: the server, one NUL byte,
// the repository.
std::string reservationKey(std::string_view server_id, std::string_view repo_id);

// The reservation row of one contract reservation; its ID is stable across
// refreshes and the mirror seed.
Reservation projectReservation(std::string_view server_id, const cv1::Reservation& r);

// A repository whose status read was refused by the daemon (the repository
// went away between the list and the status, for one): its last status is
// kept and the refusal is shown as one error entry.
struct statusRefusal {
  std::string repoID;
  cv1::ErrorBody body;
  base::WallTime at{};  // when the refusal arrived
  bool operator==(const statusRefusal&) const = default;
};
// The error entry of a refusal.
ErrorViewModel refusalError(const statusRefusal& r);

// The answers of the refresh tasks, each stamped with the generation of the
// session that read it; the loop drops those of an ended session.
struct msgRefreshInventory {
  int64_t gen = 0;
  cv1::SystemStatusResult system;
  std::vector<cv1::RepoSummary> summaries;
};
struct msgRefreshProgress {
  int64_t gen = 0;
  std::vector<cv1::RepoStatus> statuses;  // only those read since the last progress
};
struct msgFullSnapshot {
  int64_t gen = 0;
  cv1::SystemStatusResult system;
  std::vector<cv1::RepoSummary> summaries;
  std::vector<cv1::RepoStatus> statuses;
  std::vector<statusRefusal> refusals;
  std::vector<cv1::ErrorRecord> errors;
  std::vector<cv1::ActivityRecord> activity;
  std::vector<cv1::SessionRecord> sessions;
  std::map<std::string, int64_t> reservationCounts;
  std::map<std::string, int64_t> repoReservationCounts;
  std::vector<Reservation> reservations;
  std::map<std::string, bool> serverReservationsKnown;
  std::map<std::string, std::vector<cv1::ReservationSource>> reservationSources;
  std::vector<cv1::Notice> notices;
  std::vector<cv1::PublicShareSummary> publicShares;
  bool publicSharesKnown = false;
  bool publicSharesLoading = false;
  bool publicSharesStale = false;
  base::WallTime refreshed{};
  std::vector<std::string> actionFences;  // the awaited actions that rode with this refresh
};
struct msgPartialSnapshots {
  int64_t gen = 0;
  std::vector<cv1::RepoStatus> statuses;
  std::vector<statusRefusal> refusals;
};
// A read that counts as the session's loss failed.
struct msgDisconnected {
  int64_t gen = 0;
};

struct appState {
  bool connected = false;
  bool stale = false;
  std::set<std::string, std::less<>> capabilitySet;
  std::map<std::string, cv1::RepoSummary, std::less<>> summariesByRepo;
  std::map<std::string, cv1::RepoStatus, std::less<>> statusesByRepo;
  std::vector<std::string> repoSeenOrder;    // never shrinks
  std::vector<std::string> serverSeenOrder;  // never shrinks
  int64_t lastEventSequence = 0;
  cv1::SystemStatusResult system;
  std::vector<ErrorViewModel> errors;
  // The refusals of the last status reads, by repository; shown after errors.
  std::map<std::string, statusRefusal, std::less<>> statusRefusals;
  std::vector<ActivityViewModel> activity;
  std::vector<cv1::SessionRecord> sessions;
  std::map<std::string, int64_t, std::less<>> reservationCounts;
  std::map<std::string, int64_t, std::less<>> repoReservationCounts;
  std::vector<Reservation> reservations;
  std::vector<LockReleaseRequest> lockReleaseList;
  std::map<std::string, bool, std::less<>> serverReservationsKnown;
  std::map<std::string, std::vector<cv1::ReservationSource>, std::less<>> reservationSources;
  std::vector<NoticeViewModel> notices;
  std::vector<PublicShareViewModel> publicShares;
  bool publicSharesKnown = false;
  bool publicSharesLoading = false;
  bool publicSharesStale = false;
  std::map<std::string, PendingAction, std::less<>> pendingByID;
  std::vector<std::string> pendingOrder;
  bool scanInProgress = false;
  std::map<std::string, cv1::RepoStatus, std::less<>> scannedStatuses;
  base::WallTime refreshed{};
};

// Every member empty, no session, not connected, not stale.
appState newAppState();

// Session steps.
[[nodiscard]] appState applyConnected(appState s, const std::vector<std::string>& caps);
[[nodiscard]] appState applyDisconnected(appState s);
[[nodiscard]] appState applyStale(appState s);

// What one event asks of the runner, by the sequence and the event's type.
enum class eventAction {
  kResync,       // a sequence gap: the state was marked stale; a full refresh
  kFullRefresh,  // announcements, lock releases, shares, or no repository named
  kActivity,     // "activity.changed": a full refresh within the activity gate
  kDirty,        // the named repository's status must be re-read
};
struct eventOutcome {
  eventAction action = eventAction::kFullRefresh;
  std::string dirtyRepo;  // for kDirty
};
// The sequence bookkeeping: the first event of a session is never a gap; any
// other whose sequence is not one above the highest seen is one.
[[nodiscard]] std::pair<appState, eventOutcome> applyEvent(appState s, const cv1::Event& ev);

// Refresh steps.
[[nodiscard]] appState applyRepoList(appState s, const std::vector<cv1::RepoSummary>& summaries);
[[nodiscard]] appState rememberServerOrder(appState s, const std::vector<cv1::RepoSummary>& summaries,
                                           const std::vector<cv1::RepoStatus>& statuses);
[[nodiscard]] appState applyRefreshInventory(appState s, const msgRefreshInventory& m);
[[nodiscard]] appState applyRefreshProgress(appState s, const msgRefreshProgress& m);
[[nodiscard]] appState applySnapshots(appState s, const msgPartialSnapshots& m);
// The snapshot's content only; the loop confirms pending actions after it.
[[nodiscard]] appState applyFullSnapshot(appState s, const msgFullSnapshot& m);

// Seeds the state from each offline activation's mirrored reservation
// listing; nothing without a store or without activations.
[[nodiscard]] appState loadOfflineMirrors(appState s, projectionmirror::Store* mirror,
                                          const std::vector<cv1::ActivationStatus>& offline_activations);

// Pending actions.
[[nodiscard]] appState startPendingAction(appState s, PendingAction a);
// Whether the action is still pending afterwards (false also for an unknown
// ID; an expected reservation change without a known baseline finishes it).
[[nodiscard]] std::pair<appState, bool> awaitPendingAction(appState s, std::string_view id);
[[nodiscard]] appState finishPendingActions(appState s, const std::vector<std::string>& ids);
// Runs on the state after a full snapshot; gives the fences that still wait.
[[nodiscard]] std::pair<appState, std::vector<std::string>> confirmPendingActions(
    appState s, const std::vector<std::string>& fences);
std::vector<PendingAction> projectPendingActions(const appState& s);

// The whole view model of a state. The clock is read once (a recovery kit's
// download window).
ViewModel viewModel(const appState& s, base::Clock& clock);
// A server's reservation projection: "fresh", "stale", "offline" or
// "unknown", and the earliest as-of of the counted sources.
std::pair<std::string, std::string> aggregateReservationProjection(const std::vector<cv1::ReservationSource>& sources,
                                                                   bool known);

}  // namespace tavrel::app::detail
