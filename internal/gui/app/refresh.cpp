// refresh.cpp: the full and the partial refresh of a session.
#include "internal/gui/app/refresh.hpp"

#include <utility>

#include "internal/gui/projectionmirror/reservations.hpp"

namespace tavrel::app::detail {

namespace {

// The reference points into the clock env holds, so it stays good only while env keeps that
// pointer; both tasks take env by reference and use the clock until they return.
base::Clock& clockOf(const refreshEnv& env) { return env.clock ? *env.clock : *base::Clock::Real(); }

// A read that fails loses the session, unless the session already ended:
// then its reads fail because of that and nothing is sent.
void sendLost(const base::Context& scope, int64_t gen, const refreshSend& send) {
  if (!scope.IsDone()) send(msgDisconnected{.gen = gen});
}

// The refusal of a status read, when the daemon answered one: a repository
// it no longer knows must not cost every other repository its session.
std::optional<statusRefusal> refusalOf(const base::Error& err, const std::string& repo_id, base::Clock& clock) {
  // Null means the error carries no answer of the daemon, as with a garbled line or a closed
  // connection. The nullopt then sends both tasks to sendLost.
  const auto* refused = base::As<ipcclient::ResponseError>(err);
  if (refused == nullptr) return std::nullopt;
  return statusRefusal{.repoID = repo_id, .body = refused->body, .at = clock.WallNow()};
}

// The reservation listings of every activation, in order; a listing that
// cannot be read leaves its server unknown.
void readReservations(const base::Context& scope, const refreshEnv& env, msgFullSnapshot& snap) {
  // Without a list of activations the reservation maps stay empty, which differs from a server
  // marked false.
  if (!snap.system.Activations) return;
  for (const auto& activation : *snap.system.Activations) {
    const std::string& server = activation.ServerID;
    auto listing = env.client->RepoReservationList(scope, cv1::RepoReservationListPayload{.ServerID = server});
    if (!listing) {
      // No count is written for this server, so "unknown" stays apart from "none". With A listing
      // one row and B refused, known is {A: true, B: false} and the counts are {A: 1}.
      snap.serverReservationsKnown[server] = false;
      continue;
    }
    snap.serverReservationsKnown[server] = true;
    snap.reservationSources[server] = listing->Sources.value_or(std::vector<cv1::ReservationSource>{});
    saveReservationMirror(env, server, *listing);
    // value_or gives back a copy, which the const reference keeps alive until the end of this turn
    // of the loop.
    const auto& rows = listing->Reservations.value_or(std::vector<cv1::Reservation>{});
    snap.reservationCounts[server] = static_cast<int64_t>(rows.size());
    for (const auto& r : rows) {
      ++snap.repoReservationCounts[reservationKey(server, r.RepoID)];
      snap.reservations.push_back(projectReservation(server, r));
    }
  }
}

// Unlike the notices or the errors, a share listing that fails does not cost the session: both
// early returns leave the values set first, unknown and stale.
void readPublicShares(const base::Context& scope, const refreshEnv& env, bool capable, msgFullSnapshot& snap) {
  snap.publicSharesKnown = false;
  snap.publicSharesStale = true;
  snap.publicSharesLoading = false;
  if (!capable) return;
  auto shares = env.client->PublicShareListAll(scope);
  if (!shares) return;
  snap.publicShares = shares->Shares.value_or(std::vector<cv1::PublicShareSummary>{});
  // An empty list counts as an answer when it has an as-of time or is not stale. Empty, stale and
  // without a time means the shares are still unknown.
  snap.publicSharesKnown = !snap.publicShares.empty() || !shares->AsOf.empty() || !shares->Stale;
  snap.publicSharesStale = shares->Stale;
  snap.publicSharesLoading = shares->Loading;
}

}  // namespace

refreshCaps refreshCapsOf(const std::set<std::string, std::less<>>& caps) {
  return refreshCaps{
      .errorList = caps.contains("error.list"),
      .activity = caps.contains("repo.activity"),
      .reservationList = caps.contains("repo.reservation_list"),
      .noticeList = caps.contains("notice.list"),
      .publicShareList = caps.contains("repo.public_share_list"),
      .lifecycleStatus = caps.contains("repo.lifecycle_status"),
  };
}

// A summary left empty has no LocalPath and so is no candidate: a dirty repository the loop has no
// summary for costs no lifecycle read. A missing LocalCopy passes; one that is there must have
// reached "repository_created".
bool importProgressCandidate(const cv1::RepoSummary& summary) {
  return !summary.Attached && !summary.ServerDeleted && !summary.LocalPath.empty() &&
         !summary.LifecycleOperationID.empty() &&
         (!summary.LocalCopy || summary.LocalCopy->Lifecycle == "repository_created");
}

// The extra read is made for candidates alone, and its failure is swallowed here, so it can cost
// neither the status nor the session.
cv1::RepoStatus withImportProgress(const base::Context& ctx, const refreshEnv& env, bool enabled,
                                   const cv1::RepoSummary& summary, cv1::RepoStatus status) {
  if (!enabled || !importProgressCandidate(summary)) return status;
  auto lifecycle = env.client->RepoLifecycleStatus(
      ctx, cv1::RepoLifecycleStatusPayload{.OperationID = summary.LifecycleOperationID});
  if (!lifecycle) return status;
  const cv1::RepoLifecycleResult& l = *lifecycle;
  // The answer must name the same operation, repository and server as the summary: "op2" for a
  // summary with "op" leaves the status as it was.
  if (l.OperationID != summary.LifecycleOperationID || l.RepoID != summary.ID || l.ServerID != summary.ServerID ||
      !l.LastError.empty() || l.State != "repository_created" || !l.ImportProgress) {
    return status;
  }
  status.PublishProgress = l.ImportProgress;
  return status;
}

void saveReservationMirror(const refreshEnv& env, const std::string& server_id,
                           const cv1::RepoReservationListResult& listing) {
  if (!env.mirror || server_id.empty()) return;
  base::IgnoreError(projectionmirror::SaveListing(*env.mirror, server_id, clockOf(env).WallNow(), listing),
                    "a failed save keeps the previous listing, which is still a listing of this server");
}

// A refusal is tolerated for a repository's status, a reservation listing and the public shares.
// The other reads do not ask refusalOf, so even a refusal there ends the refresh with sendLost.
void fullRefreshTask(const base::Context& scope, const refreshEnv& env, int64_t gen, refreshCaps caps,
                     std::vector<std::string> fences, const refreshSend& send) {
  base::Clock& clock = clockOf(env);
  msgFullSnapshot snap{.gen = gen};

  auto system = env.client->SystemStatus(scope);
  if (!system) return sendLost(scope, gen, send);
  snap.system = std::move(*system);
  auto summaries = env.client->RepoList(scope);
  if (!summaries) return sendLost(scope, gen, send);
  snap.summaries = std::move(*summaries);
  // Copies go out here, because the scan below still walks snap.summaries and the snapshot carries
  // both again.
  send(msgRefreshInventory{.gen = gen, .system = snap.system, .summaries = snap.summaries});

  // The page shows the scan as it goes; a thousand repositories must not
  // become a thousand messages.
  msgRefreshProgress batch{.gen = gen};
  auto last_sent = clock.Now();
  for (size_t i = 0; i < snap.summaries.size(); ++i) {
    const cv1::RepoSummary& summary = snap.summaries[i];
    auto status = env.client->RepoStatus(scope, summary.ID);
    if (status) {
      cv1::RepoStatus st = withImportProgress(scope, env, caps.lifecycleStatus, summary, std::move(*status));
      // The copy for the batch has to come before the move into the snapshot.
      batch.statuses.push_back(st);
      snap.statuses.push_back(std::move(st));
    } else if (auto refusal = refusalOf(status.error(), summary.ID, clock)) {
      // A refused repository adds nothing to the batch but still reaches the check below, so as
      // the last one it flushes the statuses waiting there.
      snap.refusals.push_back(std::move(*refusal));
    } else {
      return sendLost(scope, gen, send);
    }
    bool first = i == 0;
    bool final = i + 1 == snap.summaries.size();
    // With a clock that stands still, 1000 readable repositories give a batch of 1 and a batch of
    // 999. An empty batch is not sent, even for the first or last repository.
    if (!batch.statuses.empty() && (first || final || clock.Now() - last_sent >= kProgressInterval)) {
      // The exchange leaves an empty batch with the same generation, so no status goes out twice.
      send(std::exchange(batch, msgRefreshProgress{.gen = gen}));
      last_sent = clock.Now();
    }
  }

  if (caps.errorList) {
    auto errors = env.client->ErrorList(scope, "", kRecentEntries);
    if (!errors) return sendLost(scope, gen, send);
    snap.errors = std::move(*errors);
  }
  if (caps.activity) {
    auto activity = env.client->RepoActivity(scope, cv1::RepoActivityPayload{.Limit = kRecentEntries});
    if (!activity) return sendLost(scope, gen, send);
    snap.activity = activity->Entries.value_or(std::vector<cv1::ActivityRecord>{});
    snap.sessions = std::move(activity->Sessions);
  }
  if (caps.reservationList) readReservations(scope, env, snap);
  if (caps.noticeList) {
    auto notices = env.client->NoticeList(scope);
    if (!notices) return sendLost(scope, gen, send);
    snap.notices = notices->Notices.value_or(std::vector<cv1::Notice>{});
  }
  readPublicShares(scope, env, caps.publicShareList, snap);

  // Failed reservation and share reads do not stop the task, so a scope that ended during them is
  // noticed here, before a snapshot full of unknowns goes out.
  if (scope.IsDone()) return;
  snap.refreshed = clock.WallNow();
  snap.actionFences = std::move(fences);
  send(std::move(snap));
}

// Statuses are collected and sent once at the end. A read that loses the session drops those
// already collected, and an empty list still sends an empty message.
void dirtyRefreshTask(const base::Context& scope, const refreshEnv& env, int64_t gen, std::vector<dirtyRepo> repos,
                      bool lifecycle_status, const refreshSend& send) {
  base::Clock& clock = clockOf(env);
  msgPartialSnapshots out{.gen = gen};
  for (auto& repo : repos) {
    auto status = env.client->RepoStatus(scope, repo.id);
    if (status) {
      out.statuses.push_back(withImportProgress(scope, env, lifecycle_status, repo.summary, std::move(*status)));
    } else if (auto refusal = refusalOf(status.error(), repo.id, clock)) {
      out.refusals.push_back(std::move(*refusal));
    } else {
      return sendLost(scope, gen, send);
    }
  }
  if (scope.IsDone()) return;
  send(std::move(out));
}

}  // namespace tavrel::app::detail
