// assembly.cpp: the view model of one presentation state, built from scratch
// after every change. Each list is walked once and servers are found by
// lookup, so a view of a thousand repositories costs a thousand rows.
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/gui/app/display_state.hpp"
#include "internal/gui/app/state.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::app::detail {

namespace {

// The result refers to one of the two arguments and copies nothing, so both must outlive its use.
// When both are empty the caller gets b, which is empty too.
const std::string& firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// A missing key yields the fallback and adds nothing to the map. The value comes back as a copy.
// The key is a string_view, so the map must support lookup without building a std::string.
template <class M>
auto valueOr(const M& m, std::string_view key, typename M::mapped_type fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

// Merges what the summary and the status say about one repository. Fields read from st alone keep
// their default value when the caller has no status and passes an empty one, so a new field that
// must show before the first status has to come from sum.
RepoViewModel repoRow(const appState& s, const cv1::RepoSummary& sum, const cv1::RepoStatus& st) {
  RepoViewModel r;
  r.ID = sum.ID;
  r.DisplayName = sum.DisplayName;
  r.Attached = sum.Attached;
  r.URL = sum.URL;
  r.LocalPath = sum.LocalPath;
  r.LocalCopy = sum.LocalCopy;
  r.ExplorerShortcut = sum.ExplorerShortcut;
  r.ServerDeleted = sum.ServerDeleted;
  r.LocalCopyPreserved = sum.LocalCopyPreserved;
  r.LocalCopyStatus = sum.LocalCopyStatus;
  r.LocalCleanupPending = sum.LocalCleanupPending;
  r.RetainUntil = sum.RetainUntil;
  r.RecoveryOperationID = sum.RecoveryOperationID;
  r.RecoveryAvailable = sum.RecoveryAvailable;
  r.RecoveryPending = sum.RecoveryPending;
  r.CleanupError = sum.CleanupError;
  r.LifecycleOperationID = sum.LifecycleOperationID;
  r.LifecycleError = sum.LifecycleError;
  r.CanRetryLifecycle = sum.CanRetryLifecycle;
  r.CanAbandonLifecycle = sum.CanAbandonLifecycle;
  // A non-empty value in the status wins over the summary: a status naming "S2" moves a repository
  // whose summary says "S" to the row of "S2". An empty status value falls back to the summary.
  r.ServerID = firstNonEmpty(st.ServerID, sum.ServerID);
  r.Purpose = firstNonEmpty(st.Purpose, sum.Purpose);
  r.ParentRepoID = firstNonEmpty(st.ParentRepoID, sum.ParentRepoID);
  // Either source can set the flag, and a false in one does not clear a true in the other.
  r.Sparse = st.Sparse || sum.Sparse;
  // The summary has an Access and a State of its own, but the row ignores them: both stay empty
  // until a status arrives.
  r.Access = st.Access;
  r.OwnerRealmID = st.OwnerRealmID;
  r.AttachmentPolicy = st.AttachmentPolicy;
  r.EditingPolicy = st.EditingPolicy;
  r.State = st.State;
  r.Connectivity = st.Connectivity;
  r.LocalRev = st.LocalRevision;
  r.HeadRev = st.HeadRevision;
  r.WorkingCopyBytes = st.WorkingCopyBytes;
  r.WorkingCopySizeKnown = st.WorkingCopySizeKnown;
  r.Pending = st.Pending;
  r.Conflicts = st.Conflicts;
  r.UnportableNames = st.UnportableNames;
  r.LastSyncAt = st.LastSyncAt;
  r.LastCommitAt = st.LastCommitAt;
  r.CurrentOp = st.CurrentOperation;
  r.Cycle = st.Cycle;
  r.SyncPause = st.SyncPause;
  r.ChangeStorm = st.ChangeStorm;
  r.PublishProgress = st.PublishProgress;
  r.ReconcileProgress = st.ReconcileProgress;
  r.WorkingCopyRecovery = st.WorkingCopyRecovery;
  r.CommitRecoveryRequired = st.CommitRecoveryRequired;
  r.Conversion = st.Conversion;
  r.AnchorDownloadBlocks = st.AnchorDownloadBlocks;
  r.AnchorDamage = st.AnchorDamage;
  r.AnchorRuntime = st.AnchorRuntime;
  // The key uses the summary's server, not r.ServerID, which the status may have changed. With
  // summary "S" and status "S2" the count is looked up under "S".
  r.ReservationCount = valueOr(s.repoReservationCounts, reservationKey(sum.ServerID, sum.ID), int64_t{0});
  return r;
}

// Needs row.ID to be set already, because each lookup goes by it. ReservationsKnown is filled
// before the projection, which takes it as input; a server without an entry counts as not known
// and projects to "unknown".
void fillReservations(const appState& s, ServerViewModel& row) {
  row.ReservationCount = valueOr(s.reservationCounts, row.ID, int64_t{0});
  row.ReservationsKnown = valueOr(s.serverReservationsKnown, row.ID, false);
  auto sources = s.reservationSources.find(row.ID);
  // A named empty vector lets both arms of the conditional be references, so the found sources are
  // not copied.
  static const std::vector<cv1::ReservationSource> kNone;
  auto [projection, as_of] = aggregateReservationProjection(
      sources == s.reservationSources.end() ? kNone : sources->second, row.ReservationsKnown);
  row.ReservationProjection = std::move(projection);
  row.ReservationAsOf = std::move(as_of);
}

// The initializers must stay in the order in which ServerViewModel declares its fields. The
// reservation fields come from the state instead of the activation and are filled afterwards.
ServerViewModel serverRow(const appState& s, const cv1::ActivationStatus& a) {
  ServerViewModel row{.StorageCapacity = a.StorageCapacity,
                      .ID = a.ServerID,
                      .DisplayName = a.DisplayName,
                      .ClientRole = a.ClientRole,
                      .RealmID = a.RealmID,
                      .RealmAlias = a.RealmAlias,
                      .Address = a.Address,
                      .ClientID = a.ClientID,
                      .SSHPort = a.SSHPort,
                      .CanCreateRepositories = a.CanCreateRepositories,
                      .RepositoriesReady = a.RepositoriesReady,
                      .PendingRequiredRepos = a.PendingRequiredRepositories,
                      .SessionTimeoutMin = a.SessionTimeoutMin,
                      .ViewGeneration = a.ViewGeneration,
                      .ViewGeneratedAt = a.ViewGeneratedAt,
                      .ViewSyncedAt = a.ViewSyncedAt,
                      .ViewSyncError = a.ViewSyncError,
                      .Detached = a.Detached,
                      .ViewSyncFailures = a.ViewSyncFailures,
                      .ServerViewProducedAt = a.ServerViewProducedAt};
  fillReservations(s, row);
  return row;
}

// The servers in their first-seen order, then the other activations, then
// the servers known only through repositories; detached ones left out.
std::vector<ServerViewModel> serverRows(const appState& s, const std::vector<RepoViewModel>& repos) {
  // by_id maps a server ID to its index in rows. Indices stay valid when rows grows and
  // reallocates, where pointers would not; they also mean that rows must not be sorted or erased
  // from below.
  std::vector<ServerViewModel> rows;
  std::unordered_map<std::string, size_t> by_id;
  if (s.system.Activations) {
    for (const auto& a : *s.system.Activations) {
      // rows.size() is the index the new row is about to get. If the ID is already there, emplace
      // does nothing and the first activation's row stays.
      if (by_id.emplace(a.ServerID, rows.size()).second) rows.push_back(serverRow(s, a));
    }
  }
  for (const auto& repo : repos) {
    // An ID that is already present gives the index of its row; a new one gets the next index, and
    // the row is pushed right below to match it.
    auto [it, placeholder] = by_id.emplace(repo.ServerID, rows.size());
    if (placeholder) {
      ServerViewModel row{.ID = repo.ServerID, .DisplayName = repo.ServerID};
      fillReservations(s, row);
      rows.push_back(std::move(row));
    }
    // This is a copy, since viewModel still needs its own rows for the flat repository list.
    rows[it->second].Repos.push_back(repo);
  }
  for (const auto& d : s.system.Detachments) {
    // A detachment counts only while ReattachedAt is empty. This loop can only set Detached, so a
    // flag that came with the activation stays, and a detachment whose server has no row adds
    // none.
    if (d.ServerID.empty() || !d.ReattachedAt.empty()) continue;
    if (auto it = by_id.find(d.ServerID); it != by_id.end()) rows[it->second].Detached = true;
  }

  std::vector<ServerViewModel> ordered;
  ordered.reserve(rows.size());
  std::vector<bool> taken(rows.size(), false);
  // Moves a row out at most once. The taken check must come first, because a row that was moved
  // from must not be read again. Detached rows are marked as taken too but never reach the result.
  auto take = [&](size_t i) {
    if (taken[i]) return;
    taken[i] = true;
    if (!rows[i].Detached) ordered.push_back(std::move(rows[i]));
  };
  for (const auto& id : s.serverSeenOrder) {
    if (auto it = by_id.find(id); it != by_id.end()) take(it->second);
  }
  // Picks up the rows that serverSeenOrder did not name, in the order they were built.
  for (size_t i = 0; i < rows.size(); ++i) take(i);
  return ordered;
}

// A passport issue's message is a catalogue key when the catalogue holds it
// under the issue's code; otherwise it is plain text worded by the daemon.
ErrorViewModel passportIssue(const RepoViewModel& repo, const cv1::PassportIssue& issue) {
  ErrorViewModel e{.ID = issue.ID,
                   .RepoID = repo.ID,
                   .Timestamp = issue.Since,
                   .Code = issue.Code,
                   .Severity = "ERROR",
                   .Hint = "REQUIRE_ACTION",
                   .MessageDetail = issue.Path};
  // The code and the message must match as a pair; a known code with another message is treated as
  // plain text. The path goes into MessageDetail either way.
  if (errcat::ByPair(errcat::Code(issue.Code), errcat::Key(issue.Message)) != nullptr) {
    e.MessageKey = issue.Message;
  } else {
    e.Message = issue.Message;
    if (!issue.Path.empty()) e.Message += " \u2014 " + issue.Path;
  }
  return e;
}

bool canDownload(const std::string& until, base::WallTime now) {
  if (until.empty()) return false;
  auto t = base::ParseRFC3339(until);
  // An unreadable deadline gives false, and so does one equal to now, as the comparison is strict.
  return t && now < t->time;
}

}  // namespace

std::pair<std::string, std::string> aggregateReservationProjection(const std::vector<cv1::ReservationSource>& sources,
                                                                   bool known) {
  // Without knowledge of the server's reservations its sources are not even looked at.
  if (!known) return {"unknown", ""};
  if (sources.empty()) return {"fresh", ""};
  std::string state = "fresh";
  bool counted = false;
  std::optional<base::WallTime> earliest;
  for (const auto& src : sources) {
    if (src.State == "unknown") continue;
    counted = true;
    // The state only moves from fresh to stale to offline. Stale replaces nothing but fresh, so
    // the order of the sources does not matter.
    if (src.State == "stale" && state == "fresh") state = "stale";
    if (src.State == "offline") state = "offline";
    // Sources without a time still affect the state but not the earliest time. Times of 20 s and
    // 10 s give 10 s.
    if (src.AsOf.at && (!earliest || *src.AsOf.at < *earliest)) earliest = src.AsOf.at;
  }
  // All sources were "unknown", so the result is too, although known is true.
  if (!counted) return {"unknown", ""};
  return {state, earliest ? base::FormatRFC3339Nano(*earliest) : ""};
}

// The order of the steps matters: the repository rows feed the server rows, the listed servers
// decide which repositories stay, and the passport errors, scan totals and icon read the filtered
// vm.Repos.
ViewModel viewModel(const appState& s, base::Clock& clock) {
  ViewModel vm;
  vm.Connected = s.connected;
  vm.Stale = s.stale;
  vm.DaemonState = s.system.State;
  vm.UptimeSec = s.system.UptimeSec;
  vm.SyncPause = s.system.SyncPause;
  vm.VirtualFolders = s.system.VirtualFolders;
  vm.MemorySafety = s.system.MemorySafety;
  vm.LastRefresh = s.refreshed;
  for (const auto& cap : s.capabilitySet) vm.Capabilities.emplace(cap, true);

  // Stands in for the status of a repository that has a summary but no status yet.
  static const cv1::RepoStatus kUnread;
  std::vector<RepoViewModel> rows;
  rows.reserve(s.repoSeenOrder.size());
  for (const auto& id : s.repoSeenOrder) {
    auto sum = s.summariesByRepo.find(id);
    // An ID may stay in the seen order after its summary is gone; it is skipped here and keeps its
    // place for a return.
    if (sum == s.summariesByRepo.end()) continue;
    auto st = s.statusesByRepo.find(id);
    rows.push_back(repoRow(s, sum->second, st == s.statusesByRepo.end() ? kUnread : st->second));
  }
  vm.Servers = serverRows(s, rows);
  // The views point into the IDs held by vm.Servers, so that vector must not change while this set
  // is in use.
  std::unordered_set<std::string_view> listed;
  for (const auto& server : vm.Servers) listed.insert(server.ID);
  vm.Repos.reserve(rows.size());
  for (auto& r : rows) {
    // serverRows left detached servers out, so their repositories drop out here. A repository
    // without a server ID is kept.
    if (r.ServerID.empty() || listed.contains(r.ServerID)) vm.Repos.push_back(std::move(r));
  }

  vm.Reservations = s.reservations;
  vm.LockReleaseRequests = s.lockReleaseList;
  vm.Activity = s.activity;
  vm.Sessions = s.sessions;
  vm.Notices = s.notices;
  vm.PublicShares = s.publicShares;
  vm.AnchorReleaseQueue = s.system.AnchorReleaseQueue;

  vm.Errors = s.errors;
  // Walking the seen order gives the refusals a stable order, after the recorded errors and before
  // the passport issues.
  for (const auto& id : s.repoSeenOrder) {
    if (auto r = s.statusRefusals.find(id); r != s.statusRefusals.end()) vm.Errors.push_back(refusalError(r->second));
  }
  for (const auto& repo : vm.Repos) {
    auto st = s.statusesByRepo.find(repo.ID);
    if (st == s.statusesByRepo.end()) continue;
    for (const auto& issue : st->second.PassportIssues) vm.Errors.push_back(passportIssue(repo, issue));
  }

  vm.PublicSharesKnown = s.publicSharesKnown;
  // While disconnected, shares are shown as stale and not loading, whatever the state's own flags
  // say.
  vm.PublicSharesLoading = s.publicSharesLoading && s.connected;
  vm.PublicSharesStale = s.publicSharesStale || !s.connected;
  vm.PendingActions = projectPendingActions(s);
  vm.Detachments = s.system.Detachments;

  // Read once, so that every recovery is judged against the same instant.
  base::WallTime now = clock.WallNow();
  for (const auto& r : s.system.Recoveries) {
    vm.Recoveries.push_back(RecoveryViewModel{.OperationID = r.OperationID,
                                              .ServerID = r.ServerID,
                                              .ServerName = r.ServerName,
                                              .KitPath = r.KitPath,
                                              .AdminContact = r.AdminContact,
                                              .ArchiveCount = r.ArchiveCount,
                                              .DownloadUntil = r.DownloadUntil,
                                              .AdminGraceUntil = r.AdminGraceUntil,
                                              .CanDownload = canDownload(r.DownloadUntil, now)});
  }
  if (const auto& u = s.system.Update) {
    vm.Update = UpdateViewModel{.State = u->State,
                                .Channel = u->Channel,
                                .CurrentVersion = u->CurrentVersion,
                                .AvailableVersion = u->AvailableVersion,
                                .ReleaseID = u->ReleaseID,
                                .Summary = u->Summary,
                                .RestartRequired = u->RestartRequired,
                                .Download = u->Download,
                                .DownloadedBytes = u->DownloadedBytes,
                                .DownloadTotal = u->DownloadTotal};
  }
  if (s.scanInProgress) {
    // Total counts the repositories shown, Observed those of them already scanned. Pending counts
    // of 1, 2, 3, 4 and 5 in one repository add 15 to Files.
    QueueScan q{.Total = static_cast<int64_t>(vm.Repos.size())};
    for (const auto& repo : vm.Repos) {
      auto st = s.scannedStatuses.find(repo.ID);
      if (st == s.scannedStatuses.end()) continue;
      const cv1::PendingStats& p = st->second.Pending;
      ++q.Observed;
      q.Files += p.Added + p.Modified + p.Deleted + p.Renamed + p.RenameUncertain;
      q.Bytes += p.TotalBytes;
    }
    vm.QueueScan = q;
  }

  int64_t unread = 0;
  for (const auto& n : s.notices) unread += n.Acked ? 0 : 1;
  // Stale means busy only while connected; a disconnected state goes to aggregateIcon even when it
  // is stale.
  vm.Icon = s.connected && s.stale ? IconState::kBusy : aggregateIcon(s.connected, vm.Repos, unread);
  return vm;
}

}  // namespace tavrel::app::detail
