// reducer.cpp: the steps that fold sessions, events, refresh answers and the
// mirror seed into the presentation state.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/gui/app/state.hpp"
#include "internal/gui/projectionmirror/reservations.hpp"
#include "pkg/base/digest.hpp"

namespace tavrel::app::detail {

namespace {

// Appends each id not in order yet; seen mirrors order for the lookups.
class seenAppender {
 public:
  // The set starts with what the vector already holds, so ids remembered from earlier calls keep
  // their places and are not added twice.
  explicit seenAppender(std::vector<std::string>& order) : order_(order), seen_(order.begin(), order.end()) {}
  void add(const std::string& id) {
    if (id.empty() || seen_.contains(id)) return;
    seen_.insert(id);
    order_.push_back(id);
  }

 private:
  // Borrowed from the caller: the vector must outlive this object, and nothing else may change it
  // meanwhile, or seen_ no longer matches it.
  std::vector<std::string>& order_;
  std::unordered_set<std::string> seen_;
};

ErrorViewModel errorOf(const cv1::ErrorRecord& r) {
  return ErrorViewModel{.ID = r.ID,
                        .RepoID = r.RepoID,
                        .Timestamp = r.Ts,
                        .Code = r.Code,
                        .Severity = r.Severity,
                        .Hint = r.Hint,
                        .MessageKey = r.MessageKey,
                        .MessageDetail = "",
                        .Message = r.Msg,
                        .Details = r.Details};
}

// A release of an anchor that failed for good shows as an error the user
// must act on.
ErrorViewModel releaseQueueError(const cv1::RepoAnchorQueueResult& q) {
  // The id is built from the intent, so the same failed release keeps the same id from one
  // snapshot to the next.
  return ErrorViewModel{.ID = "release-queue:" + q.IntentID,
                        .RepoID = q.RepoID,
                        .Timestamp = q.UpdatedAt,
                        .Code = q.RepoAnchorBatchResult.FailureCode,
                        .Severity = "ERROR",
                        .Hint = "REQUIRE_ACTION",
                        .MessageKey = q.RepoAnchorBatchResult.FailureKey,
                        .MessageDetail = q.RepoAnchorBatchResult.Path,
                        .Message = "",
                        .Details = q.RepoAnchorBatchResult.FailureDetail};
}

ActivityViewModel activityOf(const cv1::ActivityRecord& r) {
  return ActivityViewModel{.RepoID = r.RepoID,
                           .Path = r.Path,
                           .Kind = r.Kind,
                           .Stage = r.Stage,
                           .UpdatedAt = r.UpdatedAt,
                           .ErrorID = r.ErrorID,
                           .Revision = r.Revision,
                           .Size = r.Size};
}

NoticeViewModel noticeOf(const cv1::Notice& n) {
  return NoticeViewModel{.ServerID = n.ServerID,
                         .Source = n.Source,
                         .Status = n.Status,
                         .Severity = n.Severity,
                         .ObservedAt = n.ObservedAt,
                         .Stale = n.Stale,
                         .ID = n.ID,
                         .RepoID = n.RepoID,
                         .Title = n.Title,
                         .CreatedAt = n.CreatedAt,
                         .Revision = n.Revision,
                         .Acked = n.Acked};
}

// Reduces the recipients and the object map to their sizes, an absent map counting as 0.
// FollowHead is the reverse of the source field: it is true when DoNotFollow is absent.
PublicShareViewModel shareOf(const cv1::PublicShareSummary& p) {
  return PublicShareViewModel{.ObservedAt = p.ObservedAt,
                              .Stale = p.Stale,
                              .ChannelID = p.ChannelID,
                              .ServerID = p.ServerID,
                              .RepoID = p.RepoID,
                              .RepoDisplayName = p.RepoDisplayName,
                              .Alias = p.Alias,
                              .Slug = p.Slug,
                              .State = p.State,
                              .SourceRoot = p.SourceRoot,
                              .UpdatedAt = p.UpdatedAt,
                              .RecipientCount = static_cast<int64_t>(p.Recipients.size()),
                              .ObjectCount = static_cast<int64_t>(p.ObjectMap ? p.ObjectMap->size() : 0),
                              .PasswordProtected = p.PasswordProtected,
                              .FollowHead = !p.DoNotFollow.has_value()};
}

template <class To, class From, class F>
std::vector<To> mapped(const std::vector<From>& from, F f) {
  std::vector<To> out;
  out.reserve(from.size());
  for (const auto& x : from) out.push_back(f(x));
  return out;
}

template <class V, class M>
std::map<std::string, V, std::less<>> lessMap(const M& m) {
  return std::map<std::string, V, std::less<>>(m.begin(), m.end());
}

}  // namespace

// Joins the ids with a NUL byte so that, for ids without one, different pairs give different keys:
// otherwise "ab" with "c" and "a" with "bc" would both be "abc". Code that reads or writes
// repoReservationCounts must build the same key.
std::string reservationKey(std::string_view server_id, std::string_view repo_id) {
  std::string key;
  key.reserve(server_id.size() + 1 + repo_id.size());
  key.append(server_id).push_back('\0');
  key.append(repo_id);
  return key;
}

// Derives the row id from the server, repository, working copy, path and token, so the same
// reservation gets the same id each time. The other fields, such as OwnerLabel or CanRelease, may
// change without changing it.
Reservation projectReservation(std::string_view server_id, const cv1::Reservation& r) {
  std::string material;
  for (std::string_view part :
       {server_id, std::string_view(r.RepoID), std::string_view(r.WorkingCopy), std::string_view(r.Path)}) {
    material.append(part).push_back('\0');
  }
  material.append(r.Token);
  // 32 hex digits are the first 16 bytes of the 32-byte digest.
  return Reservation{.ID = base::Sha256Hex(material).substr(0, 32),
                     .ServerID = std::string(server_id),
                     .RepoID = r.RepoID,
                     .WorkingCopy = r.WorkingCopy,
                     .Path = r.Path,
                     .Token = r.Token,
                     .OwnerLabel = r.OwnerLabel,
                     .CreatedAt = r.CreatedAt,
                     .CanRelease = r.CanRelease,
                     .LocalChanges = r.LocalChanges,
                     .ActivePassport = r.ActivePassport};
}

// One refusal is kept per repository, so the id needs only the repository. The daemon's named
// details go to Params beside the message key, while Message and Details stay empty.
ErrorViewModel refusalError(const statusRefusal& r) {
  return ErrorViewModel{.ID = "repo-status:" + r.repoID,
                        .RepoID = r.repoID,
                        .Timestamp = base::FormatRFC3339Nano(r.at),
                        .Code = r.body.code,
                        .Severity = r.body.severity,
                        .Hint = r.body.hint,
                        .MessageKey = r.body.message_key,
                        .MessageDetail = "",
                        .Message = "",
                        .Details = "",
                        .Params = {r.body.details.begin(), r.body.details.end()}};
}

appState newAppState() { return appState{}; }

appState applyConnected(appState s, const std::vector<std::string>& caps) {
  s.connected = true;
  // A new session proves nothing about the data kept from the last one, so the state counts as
  // stale until a full snapshot arrives.
  s.stale = true;
  s.capabilitySet = std::set<std::string, std::less<>>(caps.begin(), caps.end());
  // A daemon that does not offer share listing must not leave an old list on show, so the rows and
  // their flags go. With the capability they survive a reconnect.
  if (!s.capabilitySet.contains("repo.public_share_list")) {
    s.publicShares = {};
    s.publicSharesKnown = false;
    s.publicSharesLoading = false;
    s.publicSharesStale = false;
  }
  if (!s.capabilitySet.contains("lock.release-request")) s.lockReleaseList = {};
  return s;
}

appState applyDisconnected(appState s) {
  s.connected = false;
  s.stale = true;
  s.capabilitySet = {};
  // Zero means that no event has been seen, so the first event of the next session sets the
  // baseline whatever its number is.
  s.lastEventSequence = 0;
  s.scanInProgress = false;
  s.scannedStatuses = {};
  return s;
}

appState applyStale(appState s) {
  s.stale = true;
  return s;
}

std::pair<appState, eventOutcome> applyEvent(appState s, const cv1::Event& ev) {
  // Any number but the next one is a gap: after 3, event 4 is in order, while 5, 3 and 2 are not.
  // With 0 no check is made.
  bool gap = s.lastEventSequence >= 1 && ev.sequence != s.lastEventSequence + 1;
  // max keeps a late event from moving the counter back: after 3, event 2 leaves it at 3. It runs
  // before the early return, so the event after a gap is compared with the new number.
  s.lastEventSequence = std::max(s.lastEventSequence, ev.sequence);
  if (gap) return {applyStale(std::move(s)), eventOutcome{.action = eventAction::kResync}};
  eventOutcome out;
  // These types are tested before repo_id, so one that also names a repository asks for a full
  // refresh and not just for that repository.
  if (ev.type == "notice.created" || ev.type == "lock_release.changed" || ev.type == "public_shares.changed") {
    out.action = eventAction::kFullRefresh;
  } else if (ev.type == "activity.changed") {
    out.action = eventAction::kActivity;
  } else if (!ev.repo_id.empty()) {
    out = eventOutcome{.action = eventAction::kDirty, .dirtyRepo = ev.repo_id};
  }
  return {std::move(s), std::move(out)};
}

// Replaces the summaries, so a repository missing from the list goes, but only adds to
// repoSeenOrder, so one that comes back takes its old place. If an id is listed twice, the last
// entry counts.
appState applyRepoList(appState s, const std::vector<cv1::RepoSummary>& summaries) {
  decltype(s.summariesByRepo) by_id;
  seenAppender order(s.repoSeenOrder);
  for (const auto& sum : summaries) {
    by_id.insert_or_assign(sum.ID, sum);
    order.add(sum.ID);
  }
  s.summariesByRepo = std::move(by_id);
  return s;
}

// Appends new servers by source: activations, then summaries, then statuses. The activations are
// read from the state, so callers must set s.system to the new answer first.
appState rememberServerOrder(appState s, const std::vector<cv1::RepoSummary>& summaries,
                             const std::vector<cv1::RepoStatus>& statuses) {
  seenAppender order(s.serverSeenOrder);
  if (s.system.Activations) {
    for (const auto& a : *s.system.Activations) order.add(a.ServerID);
  }
  for (const auto& sum : summaries) order.add(sum.ServerID);
  for (const auto& st : statuses) order.add(st.ServerID);
  return s;
}

appState applyRefreshInventory(appState s, const msgRefreshInventory& m) {
  s = applyRepoList(std::move(s), m.summaries);
  s.system = m.system;
  s = rememberServerOrder(std::move(s), m.summaries, {});
  // Only a list read while stale starts a scan; one read into a fresh state leaves the progress
  // alone. Each such list empties scannedStatuses, so the progress starts over.
  if (s.stale) {
    s.scanInProgress = true;
    s.scannedStatuses = {};
  }
  return s;
}

appState applyRefreshProgress(appState s, const msgRefreshProgress& m) {
  for (const auto& st : m.statuses) {
    s.statusesByRepo.insert_or_assign(st.RepoID, st);
    // During a scan statusesByRepo mixes old and new statuses; scannedStatuses holds just those
    // read since the scan began.
    if (s.scanInProgress) s.scannedStatuses.insert_or_assign(st.RepoID, st);
  }
  return s;
}

appState applySnapshots(appState s, const msgPartialSnapshots& m) {
  for (const auto& st : m.statuses) {
    s.statusesByRepo.insert_or_assign(st.RepoID, st);
    // A successful read settles an earlier refusal. The refusals are stored after this loop, so a
    // repository in both lists of one message ends with its refusal.
    s.statusRefusals.erase(st.RepoID);
  }
  for (const auto& r : m.refusals) s.statusRefusals.insert_or_assign(r.repoID, r);
  return s;
}

appState applyFullSnapshot(appState s, const msgFullSnapshot& m) {
  s.scanInProgress = false;
  s.scannedStatuses = {};
  s = applyRepoList(std::move(s), m.summaries);

  decltype(s.statusesByRepo) statuses;
  for (const auto& st : m.statuses) statuses.insert_or_assign(st.RepoID, st);
  // A refused read keeps the repository's last status rather than showing
  // it as never read.
  decltype(s.statusRefusals) refusals;
  for (const auto& r : m.refusals) {
    // Must look in the old map, before it is replaced below. The old status also wins over one in
    // m.statuses for the same repository.
    if (auto last = s.statusesByRepo.find(r.repoID); last != s.statusesByRepo.end()) {
      statuses.insert_or_assign(r.repoID, last->second);
    }
    refusals.insert_or_assign(r.repoID, r);
  }
  s.statusesByRepo = std::move(statuses);
  s.statusRefusals = std::move(refusals);

  s.system = m.system;
  s.lockReleaseList = m.system.LockReleaseRequests;
  s = rememberServerOrder(std::move(s), m.summaries, m.statuses);

  std::vector<ErrorViewModel> errors = mapped<ErrorViewModel>(m.errors, errorOf);
  for (const auto& q : m.system.AnchorReleaseQueue) {
    // A superseded or unfinished release is not shown. Queue errors follow the daemon's records
    // and are rebuilt each time, so they vanish once the entry no longer qualifies.
    if (q.RepoAnchorBatchResult.State == "failed" && !q.Superseded) errors.push_back(releaseQueueError(q));
  }
  s.errors = std::move(errors);
  s.activity = mapped<ActivityViewModel>(m.activity, activityOf);

  s.reservationCounts = lessMap<int64_t>(m.reservationCounts);
  s.repoReservationCounts = lessMap<int64_t>(m.repoReservationCounts);
  s.reservations = m.reservations;
  s.serverReservationsKnown = lessMap<bool>(m.serverReservationsKnown);
  s.reservationSources = lessMap<std::vector<cv1::ReservationSource>>(m.reservationSources);

  s.notices = mapped<NoticeViewModel>(m.notices, noticeOf);
  if (m.publicSharesKnown) {
    s.publicShares = mapped<PublicShareViewModel>(m.publicShares, shareOf);
    s.publicSharesKnown = true;
  } else {
    // The shares were not read, so the previous rows stay with their stale mark set.
    // publicSharesKnown is left as it was: true if an earlier snapshot had read them.
    std::vector<PublicShareViewModel> kept = s.publicShares;
    for (auto& p : kept) p.Stale = true;
    s.publicShares = std::move(kept);
  }
  s.refreshed = m.refreshed;
  // Of the steps here, only this one clears stale; a list or a partial answer leaves the mark as
  // it is.
  s.stale = false;
  s.sessions = m.sessions;
  s.publicSharesLoading = m.publicSharesLoading;
  s.publicSharesStale = m.publicSharesStale;
  return s;
}

appState loadOfflineMirrors(appState s, projectionmirror::Store* mirror,
                            const std::vector<cv1::ActivationStatus>& offline_activations) {
  if (mirror == nullptr || offline_activations.empty()) return s;
  s.system.Activations = offline_activations;
  seenAppender order(s.serverSeenOrder);
  std::vector<std::string> ids;
  for (const auto& a : offline_activations) {
    order.add(a.ServerID);
    ids.push_back(a.ServerID);
  }
  for (const auto& mirrored : projectionmirror::LoadListings(*mirror, ids)) {
    const std::string& server = mirrored.ServerID;
    if (!mirrored.Listing) {
      // With no usable listing the server is marked unknown rather than given a count of 0, and
      // skipping the rest keeps its ReceivedAt out of refreshed.
      s.serverReservationsKnown[server] = false;
      continue;
    }
    s.serverReservationsKnown[server] = true;
    s.reservationSources[server] = mirrored.Listing->Sources.value_or(std::vector<cv1::ReservationSource>{});
    const auto& rows = mirrored.Listing->Reservations.value_or(std::vector<cv1::Reservation>{});
    s.reservationCounts[server] = static_cast<int64_t>(rows.size());
    for (const auto& r : rows) {
      // Adds to the counts and rows already in the state, whereas reservationCounts is set
      // outright, so the state passed in should hold none for these servers.
      ++s.repoReservationCounts[reservationKey(server, r.RepoID)];
      s.reservations.push_back(projectReservation(server, r));
    }
    if (mirrored.ReceivedAt > s.refreshed) s.refreshed = mirrored.ReceivedAt;
  }
  s.connected = false;
  s.stale = true;
  return s;
}

}  // namespace tavrel::app::detail
