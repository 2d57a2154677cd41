// storage_publication.cpp: the storage gate of the publication service.
//
// Publication waits while the server has reported the repository's storage
// as held, and also while that cannot be told: no profile, a latch that
// cannot be read or holds something else, or a latch update that failed.
// Local changes stay where they are until the gate opens.
#include <mutex>
#include <optional>

#include "pkg/errcat/errcat.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/statelane/reservation_projection.hpp"

namespace tavrel::statelane {

namespace {

base::Error serverStorageHeldFault(std::optional<base::Error> cause) {
  return errcat::New(errcat::Key{"commit.server_storage_held"}, {}, std::move(cause)).Err();
}

}  // namespace

base::Status ReservationProjectionCoordinator::CheckStorage(const base::Context& ctx, const reposupervisor::Key& key) {
  if (auto err = ctx.Err(); !err) return err;
  // The latch is read under the lock so that a profile change cannot move
  // the cache folder between the lookup and the read.
  std::shared_lock lock(mu_);
  auto profile = profiles_.find(key.ServerID);
  if (profile == profiles_.end()) return base::Fail(serverStorageHeldFault(std::nullopt));
  reservationclient::StorageHold hold =
      reservationclient::StorageBlocked(profile->second.CachePath, key.ServerID, key.RepoID);
  std::optional<base::Error> cause = hold.Err;
  if (!cause) cause = recordLocked(key).storageErr;
  if (hold.Held || cause) return base::Fail(serverStorageHeldFault(std::move(cause)));
  return base::Ok();
}

}  // namespace tavrel::statelane
