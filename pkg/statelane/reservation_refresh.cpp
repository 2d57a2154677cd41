// reservation_refresh.cpp: the refresh of one server's state lane.
//
// A refresh reads the server-wide record and the reservation result of
// every active repository of the server's client view, applies the
// server's repository deletions locally, and writes each result into the
// coordinator's cache unless a profile change, a new view or a local
// mutation made it stale meanwhile. No lock is held across a read; every
// write is checked against the epochs of the start snapshot instead.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/reservationclient/reservationclient.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/statelane/reservation_batch.hpp"
#include "pkg/statelane/reservation_projection.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane {

namespace {

// Lifecycle states whose repository may have been deleted on the server
// without this installation having seen it.
bool lifecycleMayBeDeleted(std::string_view state) {
  // A repository in any other state costs no FetchState call, because refresh asks the server just
  // for these.
  return state == localrepo::kStateError || state == localrepo::kStateAttached || state == localrepo::kStateAttaching ||
         state == localrepo::kStateRelocating || state == localrepo::kStateReconciling ||
         state == localrepo::kStateRepositoryCreated;
}

// Whether a storage write observation may move the repository's latch: a
// block always, an availability only while it is still valid.
bool storageObservable(const resv1::StorageWrite& sw, base::Duration elapsed) {
  if (sw.State == "blocked") return true;
  if (sw.State != "available") return false;
  if (!resv1::NonZero(sw.MeasuredAt)) return false;
  // With ValidForSeconds at 60, an observation 59 seconds old passes and one of 60 does not.
  // Values outside 1 to 180 are refused whatever the age.
  if (sw.ValidForSeconds < 1 || sw.ValidForSeconds > 180) return false;
  // A negative elapsed time, possible when the clock is set back, also fails.
  return elapsed >= base::Duration::zero() && elapsed < std::chrono::seconds(sw.ValidForSeconds);
}

// Filled under one shared lock so its parts belong together. The rest of refresh works on these
// copies and compares the epochs with the live ones before it writes.
struct refreshSnapshot {
  std::optional<clientprofile::Profile> profile;
  uint64_t profileEpoch = 0;
  std::map<reposupervisor::Key, uint64_t> mutationEpochs;
  std::optional<clientview::View> view;
  bool paused = false;
};

// A missing key counts as 0, so a repository whose first epoch appears after the snapshot, going
// from 0 to 1, is seen as changed.
uint64_t epochOf(const std::map<reposupervisor::Key, uint64_t>& m, const reposupervisor::Key& key) {
  auto it = m.find(key);
  return it != m.end() ? it->second : 0;
}

}  // namespace

// Takes mu_ itself, so the caller must not hold it.
void ReservationProjectionCoordinator::markTerminalApplied(const reposupervisor::Key& key) {
  std::unique_lock lock(mu_);
  terminalApplied_.insert(key);
}

void ReservationProjectionCoordinator::refresh(const base::Context& ctx, const std::string& server_id) {
  auto admitted = runtime::EnterOperation(ctx);
  if (!admitted) return;
  // Gives the admission back on every way out of refresh, of which there are many below.
  struct leave {
    runtime::Release release;
    ~leave() { release(); }
  } const left{*admitted};

  refreshSnapshot snap;
  {
    std::shared_lock lock(mu_);
    if (auto it = profiles_.find(server_id); it != profiles_.end()) snap.profile = it->second;
    snap.profileEpoch = profileEpochLocked(server_id);
    snap.mutationEpochs = mutationEpochs_;
    if (auto it = views_.find(server_id); it != views_.end()) snap.view = it->second;
    auto it = paused_.find(server_id);
    snap.paused = it != paused_.end() && it->second;
  }
  if (!snap.profile || !snap.view || snap.paused) return;
  const clientprofile::Profile& profile = *snap.profile;
  const clientview::View& view = *snap.view;
  const talk::Logger stateLog = talk::With("state:" + server_id);
  const talk::Logger laneLog = talk::With("reservation-projection:" + server_id);

  if (onStatePoll) onStatePoll(server_id, view);

  std::shared_ptr<ReservationFetcher> fetcher;
  {
    base::Result<std::shared_ptr<ReservationFetcher>> made =
        newClient ? newClient(profile) : base::Fail("reservation client is unavailable");
    // A factory that succeeds with a null pointer is treated as a failure, because the fetcher is
    // dereferenced further down.
    if (made && *made == nullptr) made = base::Fail("reservation client is unavailable");
    if (!made) {
      markServerOffline(server_id, view, made.error());
      return;
    }
    fetcher = std::move(*made);
  }

  // The server-wide record: display name and storage capacity.
  if (auto* state_fetcher = dynamic_cast<ReservationServerStateFetcher*>(fetcher.get())) {
    // Taken before the request, so the age handed to StoreServerState includes the whole round
    // trip and is never too small.
    const base::WallTime start = now();
    auto whole = state_fetcher->FetchServerState(ctx);
    if (!whole && IsDetachedClient(whole.error())) {
      pauseDetached(server_id, view, whole.error());
      return;
    }
    base::Status stored = whole ? base::Ok() : base::Status(base::Fail(whole.error()));
    if (whole) {
      // Held during the store as well: a profile change needs the exclusive lock, so it cannot
      // come between the epoch check and the write.
      std::shared_lock lock(mu_);
      if (profileEpochLocked(server_id) != snap.profileEpoch) return;
      stored = reservationclient::StoreServerState(reservationclient::ServerStatePath(profile.CachePath), server_id,
                                                   *whole, now() - start);
    }
    // stored can be ok only when whole holds a value, so the dereference is valid. A failed read
    // is logged and the repositories are still read.
    if (stored && onServerDisplayName) onServerDisplayName(server_id, whole->ServerDisplayName);
    if (!stored) stateLog.Warnf("server metadata remains unverified: %v", stored.error());
  }

  std::vector<std::string> active;
  for (const clientview::Repository& repo : view.Repositories) {
    if (repo.State != "active") continue;
    if (lifecycle && lifecycle->RemoteDeleted(server_id, repo.RepoID)) continue;
    active.push_back(repo.RepoID);
  }

  // Deletions the server made: applied once per process.
  if (lifecycle && onRepositoryDeleted) {
    auto* state_reader = dynamic_cast<ReservationStateFetcher*>(fetcher.get());
    for (const localrepo::Record& rec : lifecycle->List()) {
      if (rec.ServerID != server_id || rec.RepoID.empty()) continue;
      // A repository that is still to be read as active needs no deletion check. The list is not
      // sorted yet, hence the linear search.
      if (std::find(active.begin(), active.end(), rec.RepoID) != active.end()) continue;
      const reposupervisor::Key key{server_id, rec.RepoID};
      {
        std::shared_lock lock(mu_);
        if (terminalApplied_.contains(key)) continue;
      }
      // The local record already knows of the deletion, so the server is not asked. If the
      // callback fails the key stays unmarked and the next refresh tries again.
      if (rec.RemoteDeletionObserved) {
        if (onRepositoryDeleted(ctx, key)) markTerminalApplied(key);
        continue;
      }
      if (!lifecycleMayBeDeleted(rec.State) || state_reader == nullptr) continue;
      auto st = state_reader->FetchState(ctx, rec.RepoID);
      if (!st) {
        if (IsDetachedClient(st.error())) {
          pauseDetached(server_id, view, st.error());
          return;
        }
        stateLog.Warnf("repository %s lifecycle is unverified: %v", rec.RepoID, st.error());
        continue;
      }
      // A deletion is applied locally only on an exact and current answer; anything stale, unknown
      // or about another repository leaves the local copy alone.
      if (st->Schema != resv1::kSchemaV2 || st->RepoID != rec.RepoID || st->RepositoryState != "deleted" || st->Stale ||
          st->Unknown)
        continue;
      if (auto applied = onRepositoryDeleted(ctx, key); !applied)
        stateLog.Warnf("apply repository %s deletion: %v", rec.RepoID, applied.error());
      else markTerminalApplied(key);
    }
  }

  // Gives the reads, and with them the first reported failure, an order that does not depend on
  // the view.
  std::sort(active.begin(), active.end());
  std::unique_ptr<detail::reservationBatchReader> reader = batchReader(fetcher, profile, view);

  int fetched = 0;
  int failed = 0;
  std::optional<base::Error> first_failure;
  std::string first_failure_repo;
  for (const std::string& repo_id : active) {
    const reposupervisor::Key key{server_id, repo_id};
    // For a single read this also stands as the time of receipt. If the read takes 4 seconds,
    // elapsed below is at least 4, so the validity of a storage observation is not overstated.
    const base::WallTime requested = now();
    base::Result<resv1::Result> read;
    base::WallTime received = requested;
    if (reader) {
      detail::reservationBatchRead r = reader->fetch(ctx, repo_id);
      if (!r.result && base::Is(r.result.error(), reservationclient::ErrBatchUnsupported())) {
        {
          std::unique_lock lock(mu_);
          // The legacy window applies to the profile that was asked; after a profile change it
          // must not be put on the new one.
          if (profileEpochLocked(server_id) == snap.profileEpoch)
            batchLegacyUntil_[server_id] = now() + kReservationLegacyWindow;
        }
        // Without the reader the remaining repositories of this refresh are read singly too. The
        // time is taken anew so that the failed batch attempt does not count towards the age.
        reader.reset();
        received = now();
        read = detail::fetchReservationProjection(ctx, *fetcher, repo_id);
      } else {
        read = std::move(r.result);
        received = r.receivedAt;
      }
    } else {
      read = detail::fetchReservationProjection(ctx, *fetcher, repo_id);
    }
    // Overwrites an earlier failure on purpose: the test after the loop looks at first_failure to
    // decide whether to pause the server.
    if (!read && IsDetachedClient(read.error())) {
      failed++;
      first_failure = read.error();
      first_failure_repo = repo_id;
      break;
    }

    std::optional<std::pair<int64_t, base::WallTime>> produced;
    {
      std::unique_lock lock(mu_);
      auto stored_view = views_.find(server_id);
      // A new profile or view makes the whole snapshot stale, so the refresh ends here, while the
      // mutation test below skips just one repository.
      if (profileEpochLocked(server_id) != snap.profileEpoch || stored_view == views_.end() ||
          !detail::sameReservationView(stored_view->second, view))
        return;
      auto busy = mutating_.find(key);
      // The count catches a mutation that is still running, the epoch one that came and went since
      // the snapshot. The repository then counts as neither fetched nor failed.
      if ((busy != mutating_.end() && busy->second >= 1) ||
          epochOf(mutationEpochs_, key) != epochOf(snap.mutationEpochs, key))
        continue;
      detail::cachedReservationResult rec = recordLocked(key);
      // A failed read keeps the last result and just marks it offline with its cause.
      if (!read) {
        rec.offline = true;
        rec.offlineCause = read.error();
        results_[key] = std::move(rec);
      } else {
        // The earlier storage error stays unless a usable observation replaces it; a successful
        // one clears it.
        std::optional<base::Error> storage_err = rec.storageErr;
        if (read->StorageWrite) {
          const base::Duration elapsed = now() - received;
          if (storageObservable(*read->StorageWrite, elapsed)) {
            base::Status observed =
                reservationclient::ObserveStorage(profile.CachePath, server_id, repo_id, *read, elapsed);
            storage_err = observed ? std::nullopt : std::optional<base::Error>(observed.error());
          }
        }
        auto det = detached_.find(server_id);
        detail::cachedReservationResult next{.invalidated = false,
                                             .storageErr = std::move(storage_err),
                                             .profileEpoch = snap.profileEpoch,
                                             .receivedAt = received,
                                             .result = *read,
                                             .offline = false,
                                             .offlineCause = std::nullopt,
                                             .detached = det != detached_.end() && det->second,
                                             .present = true};
        results_[key] = std::move(next);
        if (resv1::NonZero(read->ViewGeneratedAt))
          produced.emplace(read->ViewGeneration, (**read->ViewGeneratedAt).time);
      }
    }
    // Reported after mu_ is released, so the callback can call back into the coordinator.
    if (produced && onServerViewProduced) onServerViewProduced(server_id, produced->first, produced->second);
    if (ctx.IsDone()) return;
    if (!read) {
      failed++;
      if (!first_failure) {
        first_failure = read.error();
        first_failure_repo = repo_id;
      }
    } else {
      fetched++;
    }
  }

  // Includes repositories left out because of RemoteDeleted. With 5 in the view, one not active
  // and one deleted remotely, 3 are read and this is 2.
  const int not_active = static_cast<int>(view.Repositories.size()) - static_cast<int>(active.size());
  if (failed > 0 && first_failure && IsDetachedClient(*first_failure)) {
    pauseDetached(server_id, view, *first_failure);
    return;
  }
  if (failed > 0) {
    laneLog.Warnf("state refresh: %d ok, %d failed, %d not active; first failure repo %s: %v", fetched, failed,
                  not_active, first_failure_repo, *first_failure);
  } else if (fetched > 0) {
    // The server may have been paused during the reads; its detached state must then stay. That
    // state is cleared only when at least one read succeeded and none failed.
    if (Paused(server_id)) return;
    if (onDetached) onDetached(server_id, false);
    forgetDetached(server_id);
    laneLog.Infof("state refreshed: %d ok, %d not active", fetched, not_active);
  }
  // Also reached after failures, since the offline marks have changed what is shown.
  emitChanged();
}

}  // namespace tavrel::statelane
