/*
 * Starts and restarts the monitor of a server and turns the views it receives into supervisor
 * state, activation statuses and updates for the daemon loop. A start loads the cached view,
 * applies it to the supervisor and the attached runtimes, registers a status, and then sets up the
 * client, the alert task, the updater and the polling monitor. From then on the monitor's
 * callbacks record freshness and pass views to the alerts, while a separate task forwards the
 * queued views. The loop's maps are reached through pointers and are not locked here, whereas
 * MonitorRegistry guards its own maps. A running server must be stopped and unmarked before it can
 * start again, which StartProfileMonitor does for an activation.
 */
#include "pkg/statelane/server_monitor.hpp"

#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/statelane/projection.hpp"
#include "pkg/statelane/projection_log.hpp"
#include "pkg/statelane/service_working_copy.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane {

using repoinstances::RepoRuntimes;
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;

constexpr auto kDefaultSessionTimeout = std::chrono::minutes(30);

// Zero and negative durations both count as not set and become 30 minutes.
base::Clock::Duration orDefaultTimeout(base::Clock::Duration d) {
  return d > base::Clock::Duration::zero() ? d
                                           : std::chrono::duration_cast<base::Clock::Duration>(kDefaultSessionTimeout);
}

// The default is applied before the conversion, which cuts off part minutes: 0 gives 30, 90
// seconds give 1, and 45 seconds give 0.
int64_t wholeMinutes(base::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(orDefaultTimeout(d)).count();
}

// The required, active repositories of the view that are not attached here.
int64_t pendingRequired(const std::string& server_id, const clientview::View& view, const RepoRuntimes& runtimes) {
  // A repository counts as attached when a runtime exists under the pair of server and repository
  // identifiers. With three required active repositories and a runtime for one of them the answer
  // is 2; optional or inactive ones do not count.
  int64_t n = 0;
  for (const clientview::Repository& r : view.Repositories) {
    if (r.AttachmentPolicy != "required" || r.State != "active") continue;
    if (!runtimes.contains(reposupervisor::Key{server_id, r.RepoID})) ++n;
  }
  return n;
}

std::string projectedAlias(const RealmAliasProjector& project, const std::string& server_id,
                           const std::string& realm_id, const std::string& alias) {
  // Without a projector the view's alias is used unchanged.
  return project ? project(server_id, realm_id, alias) : alias;
}

// The fields every activation status takes from a view.
void fillFromView(cv1::ActivationStatus& s, const std::string& server_id, const clientview::View& view,
                  const RepoRuntimes& runtimes, const RealmAliasProjector& project) {
  // Fills just what depends on the view. RepositoriesReady stays with the callers, which derive it
  // from the pending count set here.
  s.ClientRole = view.ClientRole;
  s.RealmID = view.RealmID;
  s.RealmAlias = projectedAlias(project, server_id, view.RealmID, view.RealmAlias);
  s.CanCreateRepositories = view.CanCreateRepositories();
  s.PendingRequiredRepositories = static_cast<int>(pendingRequired(server_id, view, runtimes));
}

// The monitor's current display name: the parameter's until a view names
// the server.
class displayNameCell {
 public:
  explicit displayNameCell(std::string name) : name_(std::move(name)) {}
  void set(const std::string& name) {
    // An empty name is ignored, so a view that does not name the server leaves the last known name
    // in place.
    if (name.empty()) return;
    // The sync callback writes the name while the forwarding task may read it, hence the lock;
    // now() returns a copy for the same reason.
    std::unique_lock lock(mu_);
    name_ = name;
  }
  std::string now() const {
    std::shared_lock lock(mu_);
    return name_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string name_;
};

// The service client as its own updater, for a server without a service URL.
class clientUpdater : public clientview::Updater, public clientview::Cleaner {
 public:
  explicit clientUpdater(std::shared_ptr<client::Client> client) : client_(std::move(client)) {}
  base::Result<std::string> Update(const base::Context& ctx, const std::string& wc) override {
    return client_->Update(ctx, wc);
  }
  base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) override {
    return client_->Cleanup(ctx, wc);
  }

 private:
  std::shared_ptr<client::Client> client_;
};

std::optional<base::Clock::WallTime> generatedAt(const clientview::View& view) {
  // A view may carry no creation time; the caller then passes an empty value on to the freshness
  // record.
  if (!view.GeneratedAt) return std::nullopt;
  return view.GeneratedAt->time;
}

}  // namespace

// ---- the loop's registries ----

void MonitorRegistry::setMonitorCancel(const std::string& server_id, base::CancelFunc cancel) {
  // Replaces an earlier cancel function without calling it. To end a running monitor, stopMonitor
  // has to come before the new one is registered.
  std::lock_guard lock(monitorMu);
  monitorCancels[server_id] = std::move(cancel);
}

// Copies the cancel function out under the lock and calls it after the lock is released, so that
// work set off by the cancel can use the registry without a deadlock. It does not wait for the
// monitor to end. The entry stays, so a second call cancels the same context again, which changes
// nothing; an unknown server is ignored.
void MonitorRegistry::stopMonitor(const std::string& server_id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(monitorMu);
    auto it = monitorCancels.find(server_id);
    if (it != monitorCancels.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

void MonitorRegistry::setFreshnessPublisher(const std::string& server_id, std::function<void()> publish) {
  std::lock_guard lock(freshnessMu);
  freshnessPublishers[server_id] = std::move(publish);
}

// Runs the publisher outside the lock, as stopMonitor does with the cancel, because it calls into
// the freshness record and the IPC server. A publisher replaced at that moment may therefore still
// run once.
void MonitorRegistry::publishFreshness(const std::string& server_id) {
  std::function<void()> publish;
  {
    std::lock_guard lock(freshnessMu);
    auto it = freshnessPublishers.find(server_id);
    if (it != freshnessPublishers.end()) publish = it->second;
  }
  if (publish) publish();
}

// ---- applications of a view ----

reposupervisor::TransitionHook ProjectionTransition(RepoRuntimes& runtimes) {
  // The hook keeps a reference to the map, so the map must outlive it. A desired repository
  // without a runtime, or whose runtime has no state, is passed over.
  return [&runtimes](const reposupervisor::Desired& d) {
    auto it = runtimes.find(d.Key);
    if (it != runtimes.end() && it->second.state) it->second.state->SetProjection(d.URL, d.Access);
  };
}

// Applies a view in three steps: realm ownership on the runtimes, the desired set to the
// supervisor under the view's generation, then the knowledge kept by the IPC server. The hook
// moves each runtime's projected URL and access along with the supervisor's transition.
base::Status ReconcileProjectedView(const base::Context& ctx, reposupervisor::Supervisor& supervisor,
                                    ipcserver::Server* ipc, const std::string& server_id, RepoRuntimes& runtimes,
                                    const localrepo::Store* lifecycle, const clientview::View& view) {
  // Ownership goes first because the desired set on the next line is computed from the same
  // runtimes.
  ApplyRealmOwnership(server_id, view, runtimes);
  const auto desired = AttachedProjection(server_id, view, runtimes);
  // A refusal returns here, so the IPC server is not told of a view that the supervisor did not
  // accept. The ownership step above is not undone.
  TAVREL_TRY(supervisor.ApplyWithTransition(ctx, server_id, view.Generation, desired, ProjectionTransition(runtimes)));
  SyncProjectionKnowledge(ipc, server_id, view, runtimes, lifecycle);
  return base::Ok();
}

// Differs from ReconcileProjectedView in one call: the desired set goes in as a local attachment
// change. StartMonitor takes this way when a monitored server is activated again, where the
// supervisor may already hold the cached view's generation.
base::Status ReapplyProjectedView(const base::Context& ctx, reposupervisor::Supervisor& supervisor,
                                  ipcserver::Server* ipc, const std::string& server_id, RepoRuntimes& runtimes,
                                  const localrepo::Store* lifecycle, const clientview::View& view) {
  ApplyRealmOwnership(server_id, view, runtimes);
  const auto desired = AttachedProjection(server_id, view, runtimes);
  TAVREL_TRY(supervisor.ApplyLocalAttachment(ctx, server_id, view.Generation, desired, ProjectionTransition(runtimes)));
  SyncProjectionKnowledge(ipc, server_id, view, runtimes, lifecycle);
  return base::Ok();
}

// ---- activation status ----

cv1::ActivationStatus detail::monitorStartActivation(const MonitorParams& params, const std::string& display_name,
                                                     const clientview::View* view, const RepoRuntimes& runtimes,
                                                     const RealmAliasProjector& project_alias) {
  cv1::ActivationStatus s;
  s.ServerID = params.serverID;
  s.DisplayName = display_name;
  s.Address = params.address;
  s.ClientID = params.clientID;
  s.SSHPort = static_cast<int>(params.sshPort);
  s.SessionTimeoutMin = static_cast<int>(wholeMinutes(params.timeout));
  // Without a view the required repositories are unknown. The pending count of 0 must then not be
  // taken for completeness, so RepositoriesReady is set to false explicitly instead of being
  // derived from it.
  if (view == nullptr) {
    s.ClientRole = "normal";
    s.RealmAlias = projectedAlias(project_alias, params.serverID, "", "");
    s.CanCreateRepositories = false;
    s.PendingRequiredRepositories = 0;
    s.RepositoriesReady = false;
    return s;
  }
  fillFromView(s, params.serverID, *view, runtimes, project_alias);
  // With a view, ready means that no required active repository lacks a runtime: one pending gives
  // false, none gives true.
  s.RepositoriesReady = s.PendingRequiredRepositories == 0;
  return s;
}

// Builds the status for a forwarded view. The address, client and display name come from the
// update itself, but an update carries no time-out, so that is taken from the server's runtimes.
cv1::ActivationStatus ProjectionUpdateActivation(const ProjectionUpdate& update, const RepoRuntimes& runtimes,
                                                 const RealmAliasProjector& project_alias) {
  cv1::ActivationStatus s;
  s.ServerID = update.serverID;
  s.DisplayName = update.displayName;
  s.Address = update.address;
  s.ClientID = update.clientID;
  s.SSHPort = static_cast<int>(update.sshPort);
  fillFromView(s, update.serverID, update.view, runtimes, project_alias);
  s.RepositoriesReady = s.PendingRequiredRepositories == 0;
  // Every runtime of a server carries its profile's time-out.
  s.SessionTimeoutMin = static_cast<int>(wholeMinutes(base::Clock::Duration::zero()));
  // The first runtime of the server settles the value and ends the search; one with a time-out of
  // two hours gives 120. A server with no runtime keeps the 30 minutes set above.
  for (const auto& [key, rt] : runtimes) {
    if (key.ServerID != update.serverID) continue;
    s.SessionTimeoutMin =
        static_cast<int>(wholeMinutes(std::chrono::duration_cast<base::Clock::Duration>(rt.config.SessionTimeout)));
    break;
  }
  return s;
}

// ---- the cached view ----

base::Result<detail::monitorCacheLoad> detail::loadMonitorCache(const std::string& path) {
  // There are three outcomes. No cached view gives exists false; an invalid cache is deleted and
  // its error handed back in rejected, so that the monitor can start without it; a cache that is
  // invalid and cannot be deleted is an error.
  auto cached = clientview::CachedOrNone(path);
  if (!cached.has_value()) {
    std::error_code ec;
    fs::remove(path, ec);
    // A file that is already gone is as good as deleted. Any other failure would leave the bad
    // cache in place for the next start, so it is reported together with the error that made the
    // cache invalid.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("discard invalid cached projection after %v: %w", cached.error(),
                                     base::Error::New("remove " + path + ": " + ec.message())));
    }
    monitorCacheLoad out;
    out.rejected = cached.error();
    return out;
  }
  monitorCacheLoad out;
  if (cached->has_value()) {
    // The first dereference opens the result and the second the optional inside it; the view is
    // moved out, as the local copy is not used again.
    out.view = std::move(**cached);
    out.exists = true;
  }
  return out;
}

// ---- the service working copy ----

ServiceProjectionUpdater::ServiceProjectionUpdater(std::shared_ptr<client::Client> client, std::string url,
                                                   detail::serviceWCPrepare prepare)
    : client_(std::move(client)), url_(std::move(url)), prepare_(std::move(prepare)) {}

base::Result<std::string> ServiceProjectionUpdater::Update(const base::Context& ctx, const std::string& wc) {
  // The preparation is handed over as a callback and runs on the folder that
  // UpdateServiceWorkingCopy names, which need not be wc. Without a preparation the callback
  // succeeds at once.
  return UpdateServiceWorkingCopy(ctx, *client_, url_, wc, [&](const fs::path& folder) -> base::Status {
    if (!prepare_) return base::Ok();
    return prepare_(ctx, folder.string());
  });
}

base::Result<std::string> ServiceProjectionUpdater::Cleanup(const base::Context& ctx, const std::string& wc) {
  // The working copy is prepared before the client touches it, and a failed preparation returns
  // without a cleanup.
  if (prepare_) TAVREL_TRY(prepare_(ctx, wc));
  return client_->Cleanup(ctx, wc);
}

detail::serviceWCPrepare ServiceWCPreparation(const std::string& server_id, const std::string& client_id,
                                              const std::string& service_url, std::shared_ptr<client::Client> client) {
  // The identifiers and the client are captured by value because the updater calls this long after
  // the monitor's start has returned.
  return [server_id, client_id, service_url, client](const base::Context& ctx, const std::string& wc) -> base::Status {
    // Incomplete identifiers are refused at each use, before the working copy is touched. For
    // client c1 the call below passes service/c1 as the name of the authority.
    if (server_id.empty() || client_id.empty() || service_url.empty()) {
      return base::Fail("service working-copy authority is incomplete");
    }
    return PrepareLifecycleWC(ctx, *client, wc, server_id, "service/" + client_id, service_url);
  };
}

// ---- monitors ----

MonitorParams MonitorParamsOf(const clientprofile::Profile& profile, bool resume_cached) {
  MonitorParams p;
  p.serverID = profile.ServerID;
  p.displayName = profile.DisplayName;
  p.address = profile.Address;
  p.clientID = profile.ClientID;
  p.identityFile = profile.IdentityFile;
  p.knownHosts = profile.KnownHosts;
  p.sshPort = profile.SSHPort;
  p.serviceURL = profile.ServiceURL;
  p.syncConfig = {
      .WorkingCopy = profile.ServiceWC, .RelativeViewPath = profile.RelativeViewPath, .CachePath = profile.CachePath};
  p.interval = std::chrono::duration_cast<base::Clock::Duration>(profile.PollInterval);
  // A profile without a time-out gets the 30-minute default here, while the poll interval above is
  // passed on as the profile has it.
  p.timeout = orDefaultTimeout(std::chrono::duration_cast<base::Clock::Duration>(profile.SessionTimeout));
  p.resumeCached = resume_cached;
  return p;
}

// An activation of a monitored server restarts it: cancel the old monitor, clear its mark, start
// again from the cached view. Without activation a monitored server has its profile updated, but
// StartMonitor then returns at once and the running monitor keeps its earlier parameters.
base::Status StartProfileMonitor(MonitorLoop& loop, const clientprofile::Profile& profile, bool activation) {
  auto seen = loop.monitored->find(profile.ServerID);
  // Remembered before the mark is erased below, since the restart needs it to choose how the
  // cached view is applied.
  const bool was_monitored = seen != loop.monitored->end() && seen->second;
  if (activation && loop.resume) loop.resume(profile.ServerID);
  if (activation && was_monitored) {
    loop.registry->stopMonitor(profile.ServerID);
    // StartMonitor does nothing for a marked server, so the mark has to go first. Should the new
    // start fail, the server stays unmarked and a later call can try again.
    loop.monitored->erase(profile.ServerID);
  }
  if (loop.updateProfile) loop.updateProfile(profile);
  return StartMonitor(loop, MonitorParamsOf(profile, activation && was_monitored));
}

// Idempotent per server: a marked server is left alone and the call succeeds. The mark is set once
// the cached view has been applied; after that point this function has no failing return.
base::Status StartMonitor(MonitorLoop& loop, const MonitorParams& params) {
  const std::string& server_id = params.serverID;
  if (auto it = loop.monitored->find(server_id); it != loop.monitored->end() && it->second) return base::Ok();

  // The share cache is optional, and both casts give null when it is absent or does not offer the
  // interface. Where it can bind, it learns the server's connection and its own cache file, beside
  // the view's, before it starts tracking.
  if (auto* tracker = dynamic_cast<publicshares::PublicShareTracker*>(loop.shareCache.get())) {
    if (auto* binder = dynamic_cast<publicshares::PublicShareBinder*>(loop.shareCache.get())) {
      binder->Bind(server_id, params.clientID, params.address, params.sshPort,
                   params.syncConfig.CachePath + ".public-shares.json");
    }
    tracker->Track(server_id);
  }

  // The monitor's context is a child of the daemon's, so one server can be stopped alone. Its
  // cancel is registered before the steps that can fail, and each failing return below calls it.
  auto [monitor_ctx, cancel] = base::Context::WithCancel(loop.daemonCtx);
  loop.registry->setMonitorCancel(server_id, cancel);

  auto loaded = detail::loadMonitorCache(params.syncConfig.CachePath);
  if (!loaded.has_value()) {
    cancel();
    return base::Fail(base::Wrap(loaded.error(), "load cached projection"));
  }
  // A rejected cache is no reason to fail: its file is gone, and the monitor starts as if there
  // had never been one.
  if (loaded->rejected) {
    ProjectionLog(server_id).Warnf("discard invalid cached projection and fetch current view: %v", *loaded->rejected);
  }
  // Points into loaded, which lives until this function returns. The callbacks below outlive that,
  // so they must not capture this pointer.
  const clientview::View* cached = loaded->exists ? &loaded->view : nullptr;

  if (loop.brokerDisplayName) {
    auto broker = loop.brokerDisplayName(params.syncConfig.CachePath, server_id);
    // Broker metadata affects just a display name, so a failure is logged and the start goes on.
    if (!broker.has_value()) {
      talk::With("state:" + server_id).Warnf("cannot restore broker metadata: %v", broker.error());
    } else if (broker->has_value() && loop.ipc != nullptr) {
      loop.ipc->SetBrokerServerDisplayName(server_id, **broker);
    }
  }

  // Shared because the sync callback and the forwarding task both go on using it after this
  // function returns. A name in the cached view takes precedence over the profile's.
  auto display = std::make_shared<displayNameCell>(params.displayName);
  if (cached != nullptr) display->set(cached->ServerDisplayName);

  if (cached != nullptr) {
    (*loop.currentViews)[server_id] = *cached;
    if (params.resumeCached) {
      // The supervisor gets the daemon's context, not the monitor's, so stopping this monitor
      // later does not cancel the context under which the repositories were applied.
      auto st = ReapplyProjectedView(loop.daemonCtx, *loop.supervisor, loop.ipc, server_id, *loop.runtimes,
                                     loop.lifecycle, *cached);
      // Returning here leaves the server unmarked, so the next call starts from the beginning
      // instead of taking it for monitored.
      if (!st.has_value()) {
        cancel();
        return base::Fail(base::Wrap(st.error(), "resume cached projection"));
      }
    } else {
      auto st = ReconcileProjectedView(loop.daemonCtx, *loop.supervisor, loop.ipc, server_id, *loop.runtimes,
                                       loop.lifecycle, *cached);
      if (!st.has_value()) {
        cancel();
        return base::Fail(base::Wrap(st.error(), "apply cached projection"));
      }
    }
    if (loop.updateView) loop.updateView(server_id, *cached);
    if (loop.shareRefresh) loop.shareRefresh->requestRefresh(server_id, *cached, true);
  }

  (*loop.monitored)[server_id] = true;

  cv1::ActivationStatus status =
      detail::monitorStartActivation(params, display->now(), cached, *loop.runtimes, loop.projectRealmAlias);
  // Freshness is merged into the status before it is registered, so that clients do not first see
  // a status without it.
  if (loop.freshness) status = loop.freshness->Apply(std::move(status));
  if (loop.ipc != nullptr) loop.ipc->RegisterActivation(std::move(status));

  client::Options opts;
  opts.SvnPath = "svn";
  opts.NativeSVNPath = nativesvn::NativeSVNPath();
  opts.Timeout = orDefaultTimeout(params.timeout);
  opts.LogScope = "svn:projection:" + server_id;
  opts.SSHIdentityFile = params.identityFile;
  opts.SSHKnownHosts = params.knownHosts;
  opts.SSHPort = static_cast<int>(params.sshPort);
  opts.SSHHostName = params.address;
  std::shared_ptr<client::Client> svn = loop.newClient ? loop.newClient(std::move(opts)) : client::New(std::move(opts));

  // An empty sink stands in when there is no alert task, so the calls below need no test. The same
  // holds when startAlerts answers with an empty function.
  std::function<void(const clientview::View&)> alert_view = [](const clientview::View&) {};
  if (loop.startAlerts) {
    // The alert task gets the monitor's context and so ends with stopMonitor.
    if (auto offer = loop.startAlerts(monitor_ctx, svn, server_id, params.clientID, params.serviceURL,
                                      params.syncConfig.CachePath)) {
      alert_view = std::move(offer);
    }
  }
  // The cached view already names the realm, so alerts can be read before the first sync succeeds,
  // or while the server cannot be reached.
  if (cached != nullptr) alert_view(*cached);

  std::shared_ptr<clientview::Updater> updater;
  // With a service URL, updates go through the prepared service working copy; without one the
  // client updates the folder directly.
  if (!params.serviceURL.empty()) {
    updater = std::make_shared<ServiceProjectionUpdater>(
        svn, params.serviceURL, ServiceWCPreparation(server_id, params.clientID, params.serviceURL, svn));
  } else if (svn) {
    updater = std::make_shared<clientUpdater>(svn);
  }

  // Copied out of the loop because the callbacks outlive this call. The freshness record is
  // shared, but the IPC server is a plain pointer and must outlive the monitor.
  const std::shared_ptr<ViewFreshness> freshness = loop.freshness;
  ipcserver::Server* const ipc = loop.ipc;
  auto publish = [freshness, ipc, server_id] {
    // Carries the server identifier and what the freshness record adds, nothing else; it is meant
    // for SetActivationFreshness and not for a full registration.
    cv1::ActivationStatus observed;
    observed.ServerID = server_id;
    if (freshness) observed = freshness->Apply(std::move(observed));
    if (ipc != nullptr) ipc->SetActivationFreshness(observed);
  };
  loop.registry->setFreshnessPublisher(server_id, publish);

  clientview::MonitorConfig cfg;
  cfg.Sync = params.syncConfig;
  cfg.Interval = params.interval;
  cfg.OnError = [server_id, freshness, publish, is_detached = loop.isDetachedClient,
                 detect = loop.detectDetached](const base::Error& err) {
    // A detached client is not a failed sync: it goes to the detached handler and returns, without
    // marking the view as failed, publishing or logging a warning.
    if (is_detached && is_detached(err)) {
      if (detect) detect(server_id, err);
      return;
    }
    // The failure is recorded before publishing, because publish reads the freshness record; the
    // other way round would send the previous state.
    if (freshness) freshness->Failed(server_id, err);
    publish();
    ProjectionLog(server_id).Warnf("sync failed: %v", err);
  };
  cfg.OnSync = [server_id, freshness, publish, display, alert_view, syncs = loop.syncs,
                monitor_ctx](const clientview::View& view) {
    // The alert sink takes the view without waiting, so it does not hold up the sync. The display
    // name is stored next, before the notification at the end, so a reader woken by that finds the
    // new name.
    alert_view(view);
    display->set(view.ServerDisplayName);
    if (freshness) freshness->Synced(server_id, view.Generation, generatedAt(view));
    publish();
    // Sent under the monitor's context, so a send that has to wait can end when the monitor is
    // stopped. This message carries just the server and the view; the full update comes from the
    // forwarding task below.
    if (syncs) syncs->Send(monitor_ctx, ProjectionUpdate{.serverID = server_id, .view = view});
  };
  std::shared_ptr<clientview::ViewQueue> changed = clientview::Monitor(
      runtime::WithTaskName(monitor_ctx, "the view monitor of server " + server_id), updater, std::move(cfg));

  // Runs under the daemon's context and owns what it captures. After stopMonitor it is therefore
  // not cancelled directly, but ends when the monitor's queue yields no further view.
  runtime::Go(loop.daemonCtx, "the view forwarding of server " + server_id,
              [daemon = loop.daemonCtx, changed, updates = loop.updates, display, params] {
                for (;;) {
                  auto next = changed->Receive(daemon);
                  // The outer check covers a failed receive, such as the daemon's end, and the
                  // inner one a queue with nothing more to give. Both finish the task.
                  if (!next.has_value() || !next->has_value()) return;
                  ProjectionUpdate u{.serverID = params.serverID,
                                     .displayName = display->now(),
                                     .address = params.address,
                                     .clientID = params.clientID,
                                     .sshPort = params.sshPort,
                                     .view = std::move(**next)};
                  // A refused send means that the update cannot be delivered under the daemon's
                  // context, so the task stops. Without an updates channel the views are still
                  // taken off the queue and dropped.
                  if (updates && !updates->Send(daemon, std::move(u))) return;
                }
              });
  return base::Ok();
}

}  // namespace tavrel::statelane
