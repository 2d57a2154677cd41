// server_monitor.hpp: the monitor the daemon runs for each enrolled server.
//
// A monitor keeps the server's service working copy up to date, reads the
// client view from it and feeds the dynamic supervisor loop: every
// successful poll goes on the loop's syncs queue, every changed view on its
// updates queue. Before its first poll it applies the view cached by earlier
// polls. Beside the monitor live the activation status the loop registers
// for each server and the service working-copy updater, which enrolment
// uses too. What the monitors share with the loop is gathered in
// MonitorLoop, which the loop owns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/publicshares/refresh.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/statelane/view_freshness.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::statelane {

inline constexpr size_t kProjectionQueueCapacity = 16;

// A changed view (on updates) or a successful poll (on syncs, where only
// serverID and view are set).
struct ProjectionUpdate {
  std::string serverID;
  std::string displayName;
  std::string address;
  std::string clientID;
  int64_t sshPort = 0;
  clientview::View view;
};

// The cancel functions of the monitors and the freshness publishers of the
// servers, each map under its own mutex; the functions are called after
// the mutex is released. Safe from every task. Entries are never removed.
class MonitorRegistry {
 public:
  void setMonitorCancel(const std::string& server_id, base::CancelFunc cancel);
  // Cancels the server's monitor context; nothing when it has none.
  void stopMonitor(const std::string& server_id);
  void setFreshnessPublisher(const std::string& server_id, std::function<void()> publish);
  // Calls the server's publisher when one is registered.
  void publishFreshness(const std::string& server_id);

 private:
  std::mutex monitorMu;
  std::map<std::string, base::CancelFunc> monitorCancels;
  std::mutex freshnessMu;
  std::map<std::string, std::function<void()>> freshnessPublishers;
};

// Shows the alias of a realm as the realm alias service projects it.
using RealmAliasProjector =
    std::function<std::string(const std::string& server_id, const std::string& realm_id, const std::string& alias)>;

// What the monitors share with the dynamic supervisor loop. The loop owns
// it and the state the pointers name; StartMonitor and StartProfileMonitor
// run on the loop's task only. Members marked optional may stay empty; the
// others must be set.
struct MonitorLoop {
  base::Context daemonCtx = base::Context::Background();  // carries the task lifetime
  ipcserver::Server* ipc = nullptr;
  reposupervisor::Supervisor* supervisor = nullptr;
  repoinstances::RepoRuntimes* runtimes = nullptr;
  const localrepo::Store* lifecycle = nullptr;  // optional
  std::map<std::string, clientview::View>* currentViews = nullptr;
  std::map<std::string, bool>* monitored = nullptr;
  std::shared_ptr<ViewFreshness> freshness;
  std::shared_ptr<MonitorRegistry> registry;
  std::shared_ptr<base::BoundedQueue<ProjectionUpdate>> updates;
  std::shared_ptr<base::BoundedQueue<ProjectionUpdate>> syncs;
  std::shared_ptr<publicshares::PublicShareRefreshCoordinator> shareRefresh;  // optional
  std::shared_ptr<publicshares::PublicShareCacheSetter> shareCache;           // optional
  RealmAliasProjector projectRealmAlias;                                      // optional

  // The reservation projection coordinator's side (each optional).
  std::function<bool(const std::string& server_id)> resume;
  std::function<void(const clientprofile::Profile&)> updateProfile;
  std::function<void(const std::string& server_id, const clientview::View&)> updateView;
  std::function<bool(const base::Error&)> isDetachedClient;
  std::function<void(const std::string& server_id, const base::Error&)> detectDetached;
  // The server-state mirror beside a cache path: the broker's own display
  // name when a snapshot exists (optional).
  std::function<base::Result<std::optional<std::string>>(const std::string& cache_path, const std::string& server_id)>
      brokerDisplayName;
  // Starts the server's alert task under ctx; the function returned offers
  // a view to it without waiting (optional).
  std::function<std::function<void(const clientview::View&)>(
      const base::Context& ctx, std::shared_ptr<client::Client> client, const std::string& server_id,
      const std::string& client_id, const std::string& service_url, const std::string& cache_path)>
      startAlerts;
  // Builds the service client; client::New when empty.
  std::function<std::shared_ptr<client::Client>(client::Options)> newClient;
};

// The monitor parameters.
struct MonitorParams {
  std::string serverID;
  std::string displayName;
  std::string address;
  std::string clientID;
  std::string identityFile;
  std::string knownHosts;
  int64_t sshPort = 0;
  std::string serviceURL;
  clientview::SyncConfig syncConfig;
  base::Clock::Duration interval{0};
  base::Clock::Duration timeout{0};  // not positive: 30 minutes
  bool resumeCached = false;
};

// The parameters of a client profile's monitor.
MonitorParams MonitorParamsOf(const clientprofile::Profile& profile, bool resume_cached);

// Starts the server's monitor; nothing (and no error) when the server is
// already monitored. Errors: "load cached projection: %w", "resume cached
// projection: %w", "apply cached projection: %w"; the monitor context is
// cancelled and the server is not marked monitored.
[[nodiscard]] base::Status StartMonitor(MonitorLoop& loop, const MonitorParams& params);

// The start of a profile's monitor at start-up (activation off) and for a
// profile activated while the daemon runs (on): an activation resumes the
// server in the coordinator and replaces a running monitor by one that
// resumes the cached view.
[[nodiscard]] base::Status StartProfileMonitor(MonitorLoop& loop, const clientprofile::Profile& profile,
                                               bool activation);

namespace detail {

// The result of reading the cached view.
struct monitorCacheLoad {
  clientview::View view;
  bool exists = false;
  // Why an invalid cached file was discarded.
  std::optional<base::Error> rejected;
};

// Reads the cached view at path; a file that fails to read or validate is
// removed. Error: "discard invalid cached projection after %v: %w" when it
// cannot be removed.
[[nodiscard]] base::Result<monitorCacheLoad> loadMonitorCache(const std::string& path);

}  // namespace detail

// The authoritative application of a server's view: realm fields of the
// runtimes, the desired set applied at the view's generation (which must be
// newer than the last one), then the projection knowledge.
[[nodiscard]] base::Status ReconcileProjectedView(const base::Context& ctx, reposupervisor::Supervisor& supervisor,
                                                  ipcserver::Server* ipc, const std::string& server_id,
                                                  repoinstances::RepoRuntimes& runtimes,
                                                  const localrepo::Store* lifecycle, const clientview::View& view);
// The same view re-applied locally at its own generation (which must be the
// last one applied), as a resumed monitor and a changed session time-out do.
[[nodiscard]] base::Status ReapplyProjectedView(const base::Context& ctx, reposupervisor::Supervisor& supervisor,
                                                ipcserver::Server* ipc, const std::string& server_id,
                                                repoinstances::RepoRuntimes& runtimes,
                                                const localrepo::Store* lifecycle, const clientview::View& view);
// Before a desired repository starts, its live record takes the desired URL
// and access as its projection.
reposupervisor::TransitionHook ProjectionTransition(repoinstances::RepoRuntimes& runtimes);

namespace detail {

// The activation status of a server from its view, as the loop registers it
// (freshness fields not filled): at monitor start view is the cached view
// (none without one) and session_timeout the monitor's.
contract::v1::ActivationStatus monitorStartActivation(const MonitorParams& params, const std::string& display_name,
                                                      const clientview::View* view,
                                                      const repoinstances::RepoRuntimes& runtimes,
                                                      const RealmAliasProjector& project_alias);

}  // namespace detail

// On a projection update: the update's fields, and the session time-out of
// the server's runtimes.
contract::v1::ActivationStatus ProjectionUpdateActivation(const ProjectionUpdate& update,
                                                          const repoinstances::RepoRuntimes& runtimes,
                                                          const RealmAliasProjector& project_alias);

namespace detail {

// Prepares a service working copy before it is updated or cleaned up.
using serviceWCPrepare = std::function<base::Status(const base::Context&, const std::string& wc)>;

}  // namespace detail

// Checks out the service working copy when it is not one yet and updates it
// otherwise, preparing it each time.
class ServiceProjectionUpdater : public clientview::Updater, public clientview::Cleaner {
 public:
  ServiceProjectionUpdater(std::shared_ptr<client::Client> client, std::string url,
                           detail::serviceWCPrepare prepare = {});
  [[nodiscard]] base::Result<std::string> Update(const base::Context& ctx, const std::string& wc) override;
  [[nodiscard]] base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) override;

 private:
  std::shared_ptr<client::Client> client_;
  std::string url_;
  detail::serviceWCPrepare prepare_;
};

// The preparation of a server's service working copy: its URL must be the
// service URL and its identity file names the server and "service/" +
// client. Error: "service working-copy authority is incomplete" when a text
// is empty.
detail::serviceWCPrepare ServiceWCPreparation(const std::string& server_id, const std::string& client_id,
                                              const std::string& service_url, std::shared_ptr<client::Client> client);

}  // namespace tavrel::statelane
