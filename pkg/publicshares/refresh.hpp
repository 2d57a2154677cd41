// refresh.hpp: when the daemon's per-server cache of public
// shares is refreshed.
//
// The cache holds, per server, the public shares of the repositories this
// client's realm owns. Requests come from the supervisor loop, the server
// monitors and the reservation lane's state refreshes; the coordinator runs
// at most one refresh per server at a time and folds whatever arrives during
// one into a single follow-up. Refreshes run as tasks of the daemon context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/publicstate/publicstate.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::publicshares {

// The contract event that tells clients the share listing may have changed.
inline constexpr char kPublicSharesChangedEvent[] = "public_shares.changed";

// Lists the public shares of one repository of a server.
class PublicShareLister {
 public:
  virtual ~PublicShareLister() = default;
  [[nodiscard]] virtual base::Result<std::vector<contract::v1::PublicShareSummary>> ListPublicShares(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id) = 0;
};

// Offered by a lister that can ask a server for the differential
// public-links state (over the reservation command).
class PublicLinksStateFetcher {
 public:
  virtual ~PublicLinksStateFetcher() = default;
  [[nodiscard]] virtual base::Result<publicstate::Response> FetchPublicLinks(const base::Context& ctx,
                                                                             const std::string& server_id,
                                                                             const publicstate::Request& request) = 0;
};

// The listing cache: Set replaces a server's shares. Further interfaces
// below are optional; each is found with dynamic_cast.
class PublicShareCacheSetter {
 public:
  virtual ~PublicShareCacheSetter() = default;
  virtual void Set(const std::string& server_id, std::vector<contract::v1::PublicShareSummary> shares) = 0;
};

namespace detail {

// Whether a server's cached listing has aged enough for a poll to refresh it.
class publicShareRefreshDue {
 public:
  virtual ~publicShareRefreshDue() = default;
  virtual bool RefreshDue(const std::string& server_id) = 0;
};

// A refresh scoped by an epoch: begun, completed with its result, ended on
// every path.
class publicShareScopedRefresh {
 public:
  virtual ~publicShareScopedRefresh() = default;
  virtual uint64_t BeginRefresh(const std::string& server_id) = 0;
  virtual void CompleteRefresh(const std::string& server_id, uint64_t epoch,
                               std::vector<contract::v1::PublicShareSummary> shares,
                               std::vector<std::string> failed_repo_ids) = 0;
  virtual void EndRefresh(const std::string& server_id, uint64_t epoch) = 0;
};

// Marks a server's listing unverified after a refresh that failed, unless
// the epoch has moved on.
class publicShareRefreshFailer {
 public:
  virtual ~publicShareRefreshFailer() = default;
  virtual void FailRefresh(const std::string& server_id, uint64_t epoch) = 0;
};

// Stores a listing together with the repositories that failed to list.
class publicSharePartialSetter {
 public:
  virtual ~publicSharePartialSetter() = default;
  virtual void SetPartial(const std::string& server_id, std::vector<contract::v1::PublicShareSummary> shares,
                          std::vector<std::string> failed_repo_ids) = 0;
};

}  // namespace detail

// Marks a server's shares as those of a server that detached this client.
class PublicShareDetachedSetter {
 public:
  virtual ~PublicShareDetachedSetter() = default;
  virtual void SetDetached(const std::string& server_id, bool detached) = 0;
};

// Starts keeping a server's shares; Bind tells the cache where the server is
// and where its listing is kept on disk.
class PublicShareTracker {
 public:
  virtual ~PublicShareTracker() = default;
  virtual void Track(const std::string& server_id) = 0;
};
class PublicShareBinder {
 public:
  virtual ~PublicShareBinder() = default;
  virtual void Bind(const std::string& server_id, const std::string& client_id, const std::string& address,
                    int64_t ssh_port, const std::string& cache_file) = 0;
};

namespace detail {

// What the differential refresh of a server's public links remembers
// between refreshes.
struct publicLinksMirror {
  uint64_t epoch = 0;
  std::optional<base::Clock::TimePoint> unsupportedUntil;
};

// The differential refresh: true when it dealt with the refresh (completing
// or failing the scoped refresh itself), false when the full listing must
// run.
using publicLinksStateRefresh = std::function<bool(
    const base::Context& ctx, PublicShareLister& lister, PublicShareCacheSetter& cache, const std::string& server_id,
    uint64_t epoch, const clientview::View& view, publicLinksMirror& mirror)>;

// One refresh of a server's public shares as seen in view (see the file
// comment); mirror may be null. links is the differential refresh, tried
// only for a scoped cache with a mirror; empty means it is not available.
void refreshPublicShares(const base::Context& ctx, PublicShareLister* lister, PublicShareCacheSetter* cache,
                         ipcserver::Server* ipc, const std::string& server_id, const clientview::View& view,
                         publicLinksMirror* mirror, const publicLinksStateRefresh& links = {});

}  // namespace detail

// Refresh tasks hold the coordinator, so it lives until the last one ends.
class PublicShareRefreshCoordinator : public std::enable_shared_from_this<PublicShareRefreshCoordinator> {
 public:
  // ctx is the daemon context (it should carry the task lifetime that counts
  // the refresh tasks); lister and cache may be null (then nothing is ever
  // refreshed), ipc may be null and must outlive the refresh tasks.
  static std::shared_ptr<PublicShareRefreshCoordinator> Create(base::Context ctx,
                                                               std::shared_ptr<PublicShareLister> lister,
                                                               std::shared_ptr<PublicShareCacheSetter> cache,
                                                               ipcserver::Server* ipc);
  PublicShareRefreshCoordinator(const PublicShareRefreshCoordinator&) = delete;
  PublicShareRefreshCoordinator& operator=(const PublicShareRefreshCoordinator&) = delete;

  // Asks for a refresh of the server's shares as seen in view; never waits
  // for it. Without invalidate a request during a running refresh is
  // dropped when a follow-up is pending or when its view differs from the
  // running one in GeneratedAt alone.
  void requestRefresh(const std::string& server_id, const clientview::View& view, bool invalidate);
  // A refresh without invalidation, when the cache says one is due (or
  // cannot say).
  void PollDue(const std::string& server_id, const clientview::View& view);

  // The differential refresh, when the realm subsystem provides one. Set
  // before the first request.
  detail::publicLinksStateRefresh refreshLinksState;

 private:
  PublicShareRefreshCoordinator(base::Context ctx, std::shared_ptr<PublicShareLister> lister,
                                std::shared_ptr<PublicShareCacheSetter> cache, ipcserver::Server* ipc);
  void run(const std::string& server_id, clientview::View view);

  const base::Context ctx_;
  const std::shared_ptr<PublicShareLister> lister_;
  const std::shared_ptr<PublicShareCacheSetter> cache_;
  ipcserver::Server* const ipc_;

  std::mutex mu_;
  std::map<std::string, bool> running_;
  std::map<std::string, clientview::View> observing_;
  std::map<std::string, clientview::View> pending_;
  // Kept for the daemon's life, so references stay valid.
  std::map<std::string, std::shared_ptr<detail::publicLinksMirror>> mirrors_;
};

}  // namespace tavrel::publicshares
