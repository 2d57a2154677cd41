// path_ownership.cpp: which realm owns each file of a repository and which
// server-side locks exist, answered for the edit passports from the state
// lane's cache.
//
// An answer is given only from a cached result that is fresh, belongs to
// the current activation and view, matches the repository's head (for
// acquisitions) and the working copy's repository; and only when nothing
// moved while the Subversion checks ran. Every refusal names its reason.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "pkg/errcat/errcat.hpp"
#include "pkg/statelane/reservation_projection.hpp"
#include "pkg/statelane/svn_info.hpp"

namespace tavrel::statelane {

namespace {

constexpr std::chrono::milliseconds kOwnershipMaxAge{60000};

// What one ownership answer reads of the coordinator.
struct ownershipSnapshot {
  detail::cachedReservationResult record;
  std::optional<clientview::View> view;
  bool paused = false;
  uint64_t profileEpoch = 0;
};

base::Error ownershipRefusal(const std::string& reason, const std::optional<base::Error>& cause) {
  base::Error inner =
      cause ? base::Errorf("ownership %s: %w", reason, *cause) : base::Error::New("ownership " + reason);
  return errcat::New(errcat::Key{"passport.path_owner_unavailable"}, {}, std::move(inner)).Err();
}

passport::OwnershipView ownershipViewOf(const detail::cachedReservationResult& record) {
  passport::OwnershipView out;
  if (record.result.PathOwnership && record.result.PathOwnership->Entries) {
    for (const pathownership::Entry& e : *record.result.PathOwnership->Entries)
      if (e.Object.Kind == "file") out.Owners[e.Path] = e.OwnerRealmID;
  }
  if (record.result.Reservations) {
    for (const resv1::Reservation& r : *record.result.Reservations)
      out.Holds[r.Path] = passport::OwnershipHold{
          .Token = r.Token, .RealmID = r.OwnerRealmID, .Owner = r.OwnerID, .Comment = r.Comment};
  }
  out.ObservedAt = record.receivedAt;
  return out;
}

// Whether two observations say the same about who may write what: a refresh
// that brought exactly this again has moved nothing the answer rests on.
bool sameOwnershipContent(const resv1::Result& a, const resv1::Result& b) {
  return a.RepoID == b.RepoID && a.RepositoryState == b.RepositoryState && a.ViewGeneration == b.ViewGeneration &&
         a.PathOwnership == b.PathOwnership && a.Reservations == b.Reservations;
}

}  // namespace

std::string detail::ownershipCacheReason(const config::Repo& repo, const cachedReservationResult& record,
                                         const clientview::View* view, bool paused, uint64_t profile_epoch,
                                         base::WallTime now) {
  if (view == nullptr) return "view_missing";
  if (view->RealmID != repo.RealmID) return "realm_mismatch";
  if (paused) return "state_lane_paused";
  if (profile_epoch != record.profileEpoch) return "activation_mismatch";
  if (!record.present) return "observation_missing";
  if (record.invalidated) return "observation_invalidated";
  if (record.offline) return "state_lane_offline";
  if (record.detached) return "client_detached";
  if (record.receivedAt == base::WallTime{}) return "receipt_missing";
  if (now < record.receivedAt) return "receipt_in_future";
  const base::Duration age = now - record.receivedAt;
  if (age > kOwnershipMaxAge)
    return base::Sprintf("observation_expired age_ms=%d limit_ms=%d",
                         std::chrono::duration_cast<std::chrono::milliseconds>(age).count(), kOwnershipMaxAge.count());
  const resv1::Result& r = record.result;
  if (r.Schema != resv1::kSchemaV3) return "ownership_schema_unavailable";
  if (r.RepoID != repo.ID) return "repository_mismatch";
  if (r.RepositoryState != "active") return "repository_not_active";
  if (r.Unknown) return "server_state_unknown";
  if (r.Stale) return "server_state_stale";
  if (!r.PathOwnership) return "ownership_snapshot_missing";
  if (r.ViewGeneration < view->Generation)
    return base::Sprintf("view_generation_behind observed=%d required=%d", r.ViewGeneration, view->Generation);
  return "";
}

base::Result<passport::OwnershipView> ReservationProjectionCoordinator::Ownership(const base::Context& ctx,
                                                                                  client::Client& svn,
                                                                                  const config::Repo& repo) {
  return ownership(ctx, repo, svn, true);
}

base::Result<passport::OwnershipView> ReservationProjectionCoordinator::HeartbeatOwnership(const base::Context& ctx,
                                                                                           client::Client& svn,
                                                                                           const config::Repo& repo) {
  return ownership(ctx, repo, svn, false);
}

// How often one answer starts over after a refresh landed during its
// Subversion checks.
constexpr int kOwnershipAttempts = 3;

base::Result<passport::OwnershipView> ReservationProjectionCoordinator::ownership(const base::Context& ctx,
                                                                                  const config::Repo& repo,
                                                                                  client::Client& svn,
                                                                                  bool check_head) {
  const reposupervisor::Key key{repo.ServerID, repo.ID};
  auto take = [&] {
    ownershipSnapshot s;
    std::shared_lock lock(mu_);
    s.record = recordLocked(key);
    if (auto it = views_.find(repo.ServerID); it != views_.end()) s.view = it->second;
    auto it = paused_.find(repo.ServerID);
    s.paused = it != paused_.end() && it->second;
    s.profileEpoch = profileEpochLocked(repo.ServerID);
    return s;
  };
  auto reasonOf = [&](const ownershipSnapshot& s) {
    return ownershipCacheReason(repo, s.record, s.view ? &*s.view : nullptr, s.paused, s.profileEpoch, now());
  };

  for (int attempt = 0;; ++attempt) {
    const ownershipSnapshot first = take();
    if (std::string reason = reasonOf(first); !reason.empty()) {
      Poll(repo.ServerID);
      std::optional<base::Error> cause;
      if (reason == "state_lane_offline") cause = first.record.offlineCause;
      if (!first.record.result.OwnershipDetail.empty())
        reason += "; server_detail=" + first.record.result.OwnershipDetail;
      return base::Fail(ownershipRefusal(reason, cause));
    }
    const pathownership::Snapshot& owned = *first.record.result.PathOwnership;

    if (check_head) {
      auto head = svn.Revision(ctx, repo.RepoURL);
      if (!head) {
        Poll(repo.ServerID);
        return base::Fail(ownershipRefusal("head_read_failed", head.error()));
      }
      if (*head != owned.Revision) {
        // The cache is behind the repository: every result of the server is
        // suspect until a refresh replaces it.
        Schedule(repo.ServerID);
        return base::Fail(ownershipRefusal(
            base::Sprintf("revision_mismatch observed=%d head=%d", owned.Revision, *head), std::nullopt));
      }
    }
    auto canceled = [&] { return base::Fail(ownershipRefusal("canceled", ctx.Err().error())); };
    if (ctx.IsDone()) return canceled();
    auto info = svn.GetInfo(ctx, repo.LocalPath);
    if (!info) return base::Fail(ownershipRefusal("working_copy_info_failed", info.error()));
    if (ctx.IsDone()) return canceled();
    if (!InfoHasUUID(*info, owned.RepositoryUUID))
      return base::Fail(ownershipRefusal("working_copy_incarnation_mismatch", std::nullopt));

    const ownershipSnapshot second = take();
    std::string reason = reasonOf(second);
    if (first.profileEpoch != second.profileEpoch) {
      reason = "activation_changed";
    } else if (reason.empty() && second.record.receivedAt != first.record.receivedAt) {
      reason = "observation_changed";
    } else if (reason.empty() && first.record.result.ViewGeneration < second.view->Generation) {
      reason = "view_changed";
    }
    // A refresh that landed between the two snapshots and repeated what the
    // first said moved nothing: the answer stands, with the newer receipt.
    // On a loaded machine the checks can outlast the lane's poll interval
    // every time, so only a change of content may refuse.
    if (reason == "observation_changed" && sameOwnershipContent(first.record.result, second.record.result))
      return ownershipViewOf(second.record);
    // One that brought something new: the answer starts over with it.
    // Refusing instead can starve a publication for good, since its retries
    // and the lane's polls keep the same rhythm.
    if (reason == "observation_changed" && attempt + 1 < kOwnershipAttempts) continue;
    if (!reason.empty()) {
      std::optional<base::Error> cause;
      if (reason == "state_lane_offline") cause = second.record.offlineCause;
      return base::Fail(ownershipRefusal("after_svn_check: " + reason, cause));
    }
    return ownershipViewOf(first.record);
  }
}

}  // namespace tavrel::statelane
