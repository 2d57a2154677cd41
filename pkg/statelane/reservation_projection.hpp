// reservation_projection.hpp: the daemon's state lane over the servers'
// reservation commands.
//
// One coordinator serves every server the installation is enrolled with. Per
// server it holds the registered client profile and the latest client view;
// per attached repository it caches the last reservation result together
// with the epochs that decide whether a result may still be written or shown.
// It polls each server on a timer, refreshes through a coalescing scheduler,
// pauses a server that no longer recognises this client and marks one
// offline whose reservation client cannot be built.
//
// The coordinator's code lies in several files:
//   reservation_projection.cpp    registration, views, pauses, polling, the contract rows
//   reservation_refresh.cpp       the refresh of one server
//   reservation_batch.hpp/.cpp    the batch reader of one refresh
//   reservation_invalidation.cpp  local mutations and released locks
//   storage_publication.cpp       the storage gate of the publication service
//   path_ownership.cpp            the ownership answers of the edit passports
//
// One read-write lock (mu) guards every map. Hooks, scheduler calls, events
// and contract-server calls are made after it is released. The hooks are set
// once, right after creation and before the first profile is registered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/config/config.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/passport/backend.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/reservation/v1/reservation.hpp"
#include "pkg/reservationclient/reservationclient.hpp"
#include "pkg/statelane/refresh_scheduler.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::statelane {

namespace resv1 = reservation::v1;

// ---- the reservation reader of one refresh ----

// Reads one repository's reservation result. The optional capabilities
// below are asked for with dynamic_cast at the point of use.
class ReservationFetcher {
 public:
  virtual ~ReservationFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) = 0;
};
// The server-wide record (display name, storage capacity).
class ReservationServerStateFetcher {
 public:
  virtual ~ReservationServerStateFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::Result> FetchServerState(const base::Context& ctx) = 0;
};
// A repository's lifecycle state (v2).
class ReservationStateFetcher {
 public:
  virtual ~ReservationStateFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::Result> FetchState(const base::Context& ctx,
                                                               const std::string& repo_id) = 0;
};
// v3 with path ownership and the storage write state.
class ReservationAutolockStorageFetcher {
 public:
  virtual ~ReservationAutolockStorageFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::Result> FetchAutolockStorage(const base::Context& ctx,
                                                                         const std::string& repo_id) = 0;
};
// v3 with path ownership.
class ReservationAutolockFetcher {
 public:
  virtual ~ReservationAutolockFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::Result> FetchAutolock(const base::Context& ctx,
                                                                  const std::string& repo_id) = 0;
};
// One unpaged batch page ("tavrel.reservation-batch/v1").
class ReservationBatchFetcher {
 public:
  virtual ~ReservationBatchFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::BatchResponse> FetchBatch(const base::Context& ctx,
                                                                      const resv1::BatchRequest& request) = 0;
};
// One paged batch page or chunk ("tavrel.reservation-batch/v2").
class ReservationPagedBatchFetcher {
 public:
  virtual ~ReservationPagedBatchFetcher() = default;
  [[nodiscard]] virtual base::Result<resv1::BatchResponse> FetchPagedBatch(const base::Context& ctx,
                                                                           const resv1::BatchRequest& request) = 0;
};

namespace detail {

// The reservation client of a server, offering every capability.
std::shared_ptr<ReservationFetcher> newReservationClientFetcher(reservationclient::Client client);

// ---- the coordinator's records ----

// The last reservation result of one repository and what happened since.
struct cachedReservationResult {
  bool invalidated = false;
  std::optional<base::Error> storageErr;
  uint64_t profileEpoch = 0;
  base::WallTime receivedAt{};  // the zero time: never received
  resv1::Result result;
  bool offline = false;
  std::optional<base::Error> offlineCause;
  bool detached = false;
  bool present = false;
};

// What a running repository contributes to its contract rows.
struct reservationLocalOverlay {
  std::shared_ptr<client::Client> svn;
  std::string wc;
  std::shared_ptr<repoinstances::PassportManager> passports;  // absent for read-only copies
};

class reservationBatchReader;

}  // namespace detail

// The tests' door into the coordinator's maps (test-only).
struct ReservationProjectionTestAccess;

// The one coordinator of every server (see the file comment).
class ReservationProjectionCoordinator final : public repoinstances::ReservationCoordinator,
                                               public std::enable_shared_from_this<ReservationProjectionCoordinator> {
 public:
  // The daemon's work context (its end stops the polling tasks; its clock
  // drives polls, receipt times and ages) and the contract server (may be
  // null: then no events and no list functions).
  static std::shared_ptr<ReservationProjectionCoordinator> newReservationProjectionCoordinator(
      const base::Context& work, ipcserver::Server* ipc);
  ~ReservationProjectionCoordinator() override;

  // Closes the scheduler and waits for running refreshes. The owner calls
  // it before it lets the coordinator go: a running refresh holds the
  // coordinator, and the last reference must not end on a refresh's own
  // thread, whose scheduler would then wait for itself.
  void Close();

  // ---- hooks (each optional; set before the first UpdateProfile) ----
  std::function<base::Result<std::shared_ptr<ReservationFetcher>>(const clientprofile::Profile&)> newClient;
  std::function<void(const std::string& server_id, int64_t generation, base::WallTime generated_at)>
      onServerViewProduced;
  std::function<void(const std::string& server_id, const std::string& display_name)> onServerDisplayName;
  std::function<void(const std::string& server_id, const clientview::View& view)> onStatePoll;
  std::function<void(const std::string& server_id, bool detached)> onDetached;
  std::shared_ptr<const localrepo::Store> lifecycle;
  std::function<base::Status(const base::Context& ctx, const reposupervisor::Key& key)> onRepositoryDeleted;

  // ---- servers ----
  void UpdateProfile(const clientprofile::Profile& profile);
  std::optional<clientprofile::Profile> Profile(const std::string& server_id) const;
  // The profile's cache path alone, for a caller that asks on every status
  // answer and would otherwise copy the whole profile.
  std::optional<std::string> CachePath(const std::string& server_id) const;
  bool Paused(const std::string& server_id) const;
  // Clears the pause; true when the server was paused.
  bool Resume(const std::string& server_id);
  void UpdateView(const std::string& server_id, const clientview::View& view);
  void Schedule(const std::string& server_id);
  void Poll(const std::string& server_id);
  void requestRefresh(const std::string& server_id, bool invalidate);
  void detectDetached(const std::string& server_id, const base::Error& cause);
  void pauseRemoved(const std::string& server_id);
  void markServerOffline(const std::string& server_id, const clientview::View& view, const base::Error& cause);

  // ---- ReservationCoordinator ----
  void AttachLocal(const reposupervisor::Key& key, std::shared_ptr<client::Client> client, const std::string& wc,
                   std::shared_ptr<repoinstances::PassportManager> passports) override;
  void DetachLocal(const reposupervisor::Key& key) override;
  void RequestRefresh(const std::string& server_id, bool invalidate) override { requestRefresh(server_id, invalidate); }
  std::function<void()> BeginMutation(const reposupervisor::Key& key) override;
  void ObserveRelease(const reposupervisor::Key& key, const std::string& wc, const std::string& path,
                      const std::string& token) override;
  [[nodiscard]] base::Status CheckStorage(const base::Context& ctx, const reposupervisor::Key& key) override;

  // ---- path ownership of the edit passports ----
  [[nodiscard]] base::Result<passport::OwnershipView> Ownership(const base::Context& ctx, client::Client& svn,
                                                                const config::Repo& repo);
  [[nodiscard]] base::Result<passport::OwnershipView> HeartbeatOwnership(const base::Context& ctx, client::Client& svn,
                                                                         const config::Repo& repo);

  // ---- the contract's reservation list of one repository ----
  [[nodiscard]] base::Result<ipcserver::ReservationSnapshot> snapshot(const base::Context& ctx,
                                                                      const reposupervisor::Key& key);

  // The refresh of one server (the scheduler's function).
  void refresh(const base::Context& ctx, const std::string& server_id);

 private:
  friend class detail::reservationBatchReader;
  friend struct ReservationProjectionTestAccess;  // tests only

  ReservationProjectionCoordinator(const base::Context& work, ipcserver::Server* ipc);

  base::WallTime now() const;
  // Needs mu held for writing: one more mutation epoch for key, and its
  // cached record marked invalidated.
  void invalidateLocked(const reposupervisor::Key& key);
  // The stored record of key, or an all-empty one; needs mu held.
  detail::cachedReservationResult recordLocked(const reposupervisor::Key& key) const;
  uint64_t profileEpochLocked(const std::string& server_id) const;
  void pauseDetached(const std::string& server_id, const clientview::View& view, const base::Error& cause);
  void forgetDetached(const std::string& server_id);
  void markTerminalApplied(const reposupervisor::Key& key);
  // The polling task of one server: waits the profile's poll interval
  // (read afresh before each wait) on the work context's clock, then polls.
  // It reaches the coordinator only through weak, so it never keeps it
  // alive; it ends with ctx or with the coordinator.
  static void periodic(const std::weak_ptr<ReservationProjectionCoordinator>& weak, const base::Context& ctx,
                       const std::string& server_id);
  void wireView(const std::string& server_id, const clientview::View& view);
  // "projection.changed" to the contract server, when one is set.
  void emitChanged();
  // The batch reader of one refresh, or null.
  std::unique_ptr<detail::reservationBatchReader> batchReader(const std::shared_ptr<ReservationFetcher>& fetcher,
                                                              const clientprofile::Profile& profile,
                                                              const clientview::View& view);
  [[nodiscard]] base::Result<passport::OwnershipView> ownership(const base::Context& ctx, const config::Repo& repo,
                                                                client::Client& svn, bool check_head);

  base::Context ctx_;
  ipcserver::Server* const ipc_;
  std::unique_ptr<RefreshScheduler> scheduler_;

  mutable std::shared_mutex mu_;
  std::set<reposupervisor::Key> terminalApplied_;
  std::map<std::string, clientprofile::Profile> profiles_;
  std::map<std::string, uint64_t> profileEpochs_;
  std::map<reposupervisor::Key, uint64_t> mutationEpochs_;
  std::map<reposupervisor::Key, int64_t> mutating_;
  std::map<std::string, clientview::View> views_;
  std::map<std::string, uint64_t> viewEpochs_;
  std::map<std::string, base::WallTime> batchLegacyUntil_;
  std::map<std::string, base::WallTime> pagedLegacyUntil_;
  std::map<reposupervisor::Key, detail::cachedReservationResult> results_;
  std::map<std::string, bool> detached_;
  std::map<std::string, bool> paused_;
  std::map<reposupervisor::Key, detail::reservationLocalOverlay> overlays_;
  std::map<std::string, bool> started_;
};

// Whether err means the server detached this client.
bool IsDetachedClient(const base::Error& err);

namespace detail {

// The single read of one repository: FetchAutolockStorage when the fetcher
// offers it, else FetchAutolock, else Fetch.
[[nodiscard]] base::Result<resv1::Result> fetchReservationProjection(const base::Context& ctx,
                                                                     ReservationFetcher& fetcher,
                                                                     const std::string& repo_id);

// Whether two client views agree in everything but generated_at.
bool sameReservationView(const clientview::View& a, const clientview::View& b);

// The rows of one repository with the local state laid over them.
[[nodiscard]] base::Result<std::vector<contract::v1::Reservation>> overlayReservationRows(
    const base::Context& ctx, const std::string& repo_id, const std::vector<resv1::Reservation>& rows,
    const reservationLocalOverlay& overlay, bool attached);

// Why a cached record may not answer an ownership question ("" when it may).
std::string ownershipCacheReason(const config::Repo& repo, const cachedReservationResult& record,
                                 const clientview::View* view, bool paused, uint64_t profile_epoch, base::WallTime now);

}  // namespace detail
}  // namespace tavrel::statelane
