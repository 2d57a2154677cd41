// supervisor_loop.cpp: the daemon's main loop over the repositories it runs.
#include "cmd/tavrel/supervisor_loop.hpp"

#include <map>
#include <random>
#include <set>
#include <string>

#include "cmd/tavrel/detach_run.hpp"
#include "cmd/tavrel/relocation.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/publicshares/refresh_service.hpp"
#include "pkg/repoinstances/deps.hpp"
#include "pkg/repoinstances/passport_backend.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/serverdetach/detach.hpp"
#include "pkg/serverdetach/detachments.hpp"
#include "pkg/serverdetach/remote_cleanup.hpp"
#include "pkg/serverdetach/remote_cleanup_store.hpp"
#include "pkg/serverdetach/store.hpp"
#include "pkg/statelane/projection.hpp"
#include "pkg/statelane/projection_log.hpp"
#include "pkg/statelane/reservation_projection.hpp"
#include "pkg/statelane/runtime_quiesce.hpp"
#include "pkg/statelane/view_freshness.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {

using canonicalrebuild::detail::canonicalRecoveryLifecycle;
using canonicalrebuild::detail::recoverCanonicalWorkingCopy;
using repoinstances::detail::daemonRepoStarter;
using repoinstances::detail::makeDaemonRepoStarter;
using repoinstances::detail::newPassportOpener;
using repoinstances::detail::passportOpenerDeps;
using repoinstances::detail::readOnlyDependencies;
using repoinstances::detail::readWriteDependencies;
using repoinstances::detail::repoRuntime;
using repoinstances::detail::repoRuntimes;
using repoinstances::detail::repoSVNFactory;
using statelane::detail::answerAttachment;
using statelane::detail::applyRealmOwnership;
using statelane::detail::attachedProjection;
using statelane::detail::attachmentQueue;
using statelane::detail::isDetachedClient;
using statelane::detail::monitorLoop;
using statelane::detail::monitorParams;
using statelane::detail::monitorRegistry;
using statelane::detail::newLoopInstanceControl;
using statelane::detail::projectionTransition;
using statelane::detail::projectionUpdate;
using statelane::detail::projectionUpdateActivation;
using statelane::detail::provisionedAttachment;
using statelane::detail::quiesceProjectedRuntime;
using statelane::detail::reapplyProjectedView;
using statelane::detail::reconcileProjectedView;
using statelane::detail::reservationProjectionCoordinator;
using statelane::detail::startMonitor;
using statelane::detail::startProfileMonitor;
using statelane::detail::syncProjectionKnowledge;
using statelane::detail::viewFreshness;
using statelane::kProjectionQueueCapacity;

namespace {

using statelane::detail::projectionLog;
using serverdetach::LifecycleRecord;
using serverdetach::RemoteCleanupKey;
using serverdetach::RemoteCleanupServices;
using serverdetach::RemoteCleanupStore;
using serverdetach::detail::cleanupRemoteDeletedCopies;
using serverdetach::detail::detachLifecycleRecord;
using serverdetach::detail::refusedProfileCause;
using serverdetach::detail::removalMailbox;
using serverdetach::detail::workingCopiesOf;

// A queue the loop may be given or not: an absent one never has anything.
template <typename Q>
struct optionalQueue {
  std::shared_ptr<Q> q;
  base::Signal Ready() const { return q ? q->Ready() : base::Signal::Never(); }
  bool Has() const { return q && q->Size() > 0; }
};

// A repository the server deleted or withdrew, and the queue its outcome is
// answered on.
struct repositoryDeletionUpdate {
  reposupervisor::Key key;
  std::shared_ptr<base::BoundedQueue<base::Status>> done;
};
constexpr size_t kRepositoryDeletionCapacity = 16;

// Closes the coordinator's scheduler on every return path of the loop.
struct coordinatorCloser {
  std::shared_ptr<reservationProjectionCoordinator> c;
  ~coordinatorCloser() { c->Close(); }
};

}  // namespace

base::Status runDynamicSupervisedRepositories(const base::Context& ctx, const supervisorLoopInputs& in) {
  if (in.ipc == nullptr) return base::Fail("repository supervisor needs the contract server");

  auto freshness = std::make_shared<viewFreshness>();
  auto registry = std::make_shared<monitorRegistry>();
  const std::filesystem::path profile_root =
      in.profileRoot.empty() ? clientprofile::DefaultRoot() : std::filesystem::path(in.profileRoot);

  auto detached_events = std::make_shared<base::BoundedQueue<std::string>>(2 * in.profiles.size() + 2);
  auto deletions = std::make_shared<base::BoundedQueue<repositoryDeletionUpdate>>(kRepositoryDeletionCapacity);
  std::shared_ptr<reservationProjectionCoordinator> coordinator =
      reservationProjectionCoordinator::newReservationProjectionCoordinator(ctx, in.ipc);
  const coordinatorCloser close_coordinator{coordinator};
  // The callbacks hold the coordinator weakly: it owns them.
  const std::weak_ptr<reservationProjectionCoordinator> weak_coordinator = coordinator;
  in.ipc->SetServerCapacitySource(
      [weak_coordinator](const std::string& server_id) -> std::optional<contract::v1::StorageCapacityStatus> {
        contract::v1::StorageCapacityStatus unknown;
        unknown.State = "unknown";
        auto c = weak_coordinator.lock();
        if (!c) return unknown;
        auto profile = c->Profile(server_id);
        if (!profile) return unknown;
        return reservationclient::LoadServerCapacity(reservationclient::ServerStatePath(profile->CachePath), server_id,
                                                     base::Clock::Real()->WallNow());
      });
  coordinator->onServerDisplayName = [ipc = in.ipc](const std::string& server_id, const std::string& name) {
    ipc->SetBrokerServerDisplayName(server_id, name);
  };
  coordinator->lifecycle = in.lifecycle;
  coordinator->onRepositoryDeleted = [deletions](const base::Context& c, const reposupervisor::Key& key) {
    auto done = std::make_shared<base::BoundedQueue<base::Status>>(1);
    if (!deletions->Send(c, repositoryDeletionUpdate{key, done})) return c.Err();
    // The answer queue is never closed: Receive answers or fails.
    auto answer = done->Receive(c);
    if (!answer) return base::Status(base::Fail(answer.error()));
    return std::move(**answer);
  };
  coordinator->onDetached = [freshness, registry, detached_events, ctx, share_cache = in.shareCache,
                             detachments = in.detachments, lifecycle = in.lifecycle, profile_root,
                             forget = in.forgetProfile, weak_coordinator](const std::string& server_id, bool detached) {
    freshness->Detached(server_id, detached);
    if (detached) {
      registry->stopMonitor(server_id);
      detached_events->Send(ctx, server_id);
    }
    registry->publishFreshness(server_id);
    if (auto* setter = dynamic_cast<publicshares::detail::publicShareDetachedSetter*>(share_cache.get()))
      setter->SetDetached(server_id, detached);
    const base::Clock::WallTime now = base::Clock::Real()->WallNow();
    if (detachments != nullptr) {
      if (detached) {
        clientprofile::Profile profile;
        if (auto c = weak_coordinator.lock()) profile = c->Profile(server_id).value_or(clientprofile::Profile{});
        std::vector<LifecycleRecord> records;
        if (lifecycle) {
          for (const localrepo::Record& r : lifecycle->List()) records.push_back(detachLifecycleRecord(r));
        }
        detachment::Record record;
        record.ServerID = server_id;
        record.DisplayName = profile.DisplayName;
        record.Address = profile.Address;
        record.Cause = refusedProfileCause(profile_root, profile);
        record.WorkingCopies = workingCopiesOf(records, server_id);
        record.At = now;
        if (auto st = detachments->RecordFirstNoticed(record); !st) {
          projectionLog(server_id).Warnf("record detachment: %v", st.error());
        }
        if (forget) forget(server_id);
      } else if (auto st = detachments->Reattached(server_id, now); !st) {
        projectionLog(server_id).Warnf("mark server reattached: %v", st.error());
      }
    } else if (detached && forget) {
      forget(server_id);
    }
  };
  coordinator->onServerViewProduced = [freshness, registry](const std::string& server_id, int64_t generation,
                                                            base::WallTime produced_at) {
    freshness->Produced(server_id, generation, produced_at);
    registry->publishFreshness(server_id);
  };

  std::map<std::string, base::Duration> timeouts;
  for (const clientprofile::Profile& p : in.profiles) {
    timeouts[p.ServerID] =
        p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : clientprofile::kDefaultSessionTimeout;
  }

  // The runtimes live as long as the loop; the starter reads them inside the
  // supervisor's calls, which all run on this task.
  repoRuntimes runtimes;
  std::map<std::string, std::vector<reposupervisor::Desired>> initial;
  for (config::Repo r : in.repos) {
    if (r.Purpose == "upload_shelf") continue;
    if (r.SessionTimeout <= base::Duration::zero()) {
      auto t = timeouts.find(r.ServerID);
      r.SessionTimeout = t != timeouts.end() ? t->second : base::Duration::zero();
    }
    std::shared_ptr<ipcserver::RepoState> state =
        in.ipc->RegisterRepoAccess(r.ID, r.RepoURL, r.LocalPath, r.ServerID, r.Access);
    const reposupervisor::Key key{r.ServerID, r.ID};
    initial[r.ServerID].push_back(reposupervisor::Desired{.Key = key,
                                                          .Access = r.Access,
                                                          .State = "active",
                                                          .URL = r.RepoURL,
                                                          .DisplayName = r.ID,
                                                          .EditingPolicy = "",
                                                          .SessionTimeout = r.SessionTimeout});
    runtimes[key] = repoRuntime{std::move(r), std::move(state)};
  }

  readWriteDependencies rw;
  // The server rebuild that a held commit's recovery plan may hand over to:
  // the instance leaves this loop, the working copy is rebuilt with every
  // local file kept, and the instance comes back, all through the loop's own
  // attachment channel.
  if (in.attachmentEvents) {
    rw.canonicalRebuild = [rebuild = canonicalRecoveryLifecycle(
                               ctx, newLoopInstanceControl(in.attachmentEvents),
                               [](const base::Context& c, const config::Repo& repo, client::Client& svn) {
                                 return recoverCanonicalWorkingCopy(c, repo, svn);
                               })](const base::Context& c, const config::Repo& repo,
                                   std::shared_ptr<client::Client> svn) -> base::Status {
      if (!svn) return base::Fail("canonical recovery requires the repository's client");
      return rebuild(c, repo, *svn);
    };
  }
  rw.gate = in.gate;
  rw.mutex = in.mutex;
  rw.ipc = in.ipc;
  rw.activity = in.activityJournal;
  rw.reservations = coordinator;
  // Passport tickets always go with the profile the state lane holds now,
  // and ownership comes from the lane's cached observations.
  rw.openPassports = newPassportOpener(passportOpenerDeps{
      .profiles = [weak_coordinator](const std::string& server_id) -> std::optional<clientprofile::Profile> {
        auto c = weak_coordinator.lock();
        return c ? c->Profile(server_id) : std::nullopt;
      },
      .ownership = [weak_coordinator](const base::Context& c, const std::shared_ptr<client::Client>& svn,
                                      const config::Repo& repo) -> base::Result<passport::OwnershipView> {
        auto lane = weak_coordinator.lock();
        if (!lane || !svn) return base::Fail(errcat::New("passport.path_owner_unavailable").Err());
        return lane->Ownership(c, *svn, repo);
      },
      .heartbeatOwnership = [weak_coordinator](const base::Context& c, const std::shared_ptr<client::Client>& svn,
                                               const config::Repo& repo) -> base::Result<passport::OwnershipView> {
        auto lane = weak_coordinator.lock();
        if (!lane || !svn) return base::Fail(errcat::New("passport.path_owner_unavailable").Err());
        return lane->HeartbeatOwnership(c, *svn, repo);
      },
      .beginMutation = [weak_coordinator](const reposupervisor::Key& key) -> std::function<void()> {
        auto c = weak_coordinator.lock();
        if (!c) return [] {};
        return c->BeginMutation(key);
      },
      .observeRelease =
          [weak_coordinator](const reposupervisor::Key& key, const std::string& wc, const std::string& path,
                             const std::string& token) {
            if (auto c = weak_coordinator.lock()) c->ObserveRelease(key, wc, path, token);
          },
      .build = nullptr,
  });
  // A copy whose editing policy no longer asks for passports starts only
  // once nothing of its passports is unfinished.
  rw.checkSettledPassports = [](const std::filesystem::path& store) {
    return passport::CheckSettledStore(store.string());
  };
  readOnlyDependencies ro;
  ro.pause = &in.ipc->SyncPause();
  ro.activity = in.activityJournal;
  ro.ipc = in.ipc;
  ro.reservations = coordinator;
  std::shared_ptr<daemonRepoStarter> starter =
      makeDaemonRepoStarter(ctx, &runtimes,
                            repoSVNFactory({.projectWorkItem = in.projectWorkItem,
                                            .completeWorkItems = in.completeWorkItems,
                                            .reservations = coordinator}),
                            rw, ro, publicationRelocationPreparer(in.lifecycle));
  reposupervisor::Supervisor supervisor(starter);

  auto updates = std::make_shared<base::BoundedQueue<projectionUpdate>>(kProjectionQueueCapacity);
  auto syncs = std::make_shared<base::BoundedQueue<projectionUpdate>>(kProjectionQueueCapacity);
  std::map<std::string, clientview::View> current_views;
  std::map<std::string, bool> monitored;
  std::shared_ptr<publicshares::detail::publicShareRefreshCoordinator> share_refresh =
      publicshares::detail::publicShareRefreshCoordinator::Create(ctx, in.shareLister, in.shareCache, in.ipc);
  share_refresh->refreshLinksState = publicshares::detail::refreshPublicLinksState;
  auto* share_detached = dynamic_cast<publicshares::detail::publicShareDetachedSetter*>(in.shareCache.get());
  coordinator->onStatePoll = [share_refresh](const std::string& server_id, const clientview::View& view) {
    share_refresh->PollDue(server_id, view);
  };

  // Servers removed on this computer or found detached, and not activated
  // again: their views, polls, time-outs and share changes are ignored.
  const auto paused = [&coordinator](const std::string& server_id) { return coordinator->Paused(server_id); };

  monitorLoop loop;
  loop.daemonCtx = ctx;
  loop.ipc = in.ipc;
  loop.supervisor = &supervisor;
  loop.runtimes = &runtimes;
  loop.lifecycle = in.lifecycle.get();
  loop.currentViews = &current_views;
  loop.monitored = &monitored;
  loop.freshness = freshness;
  loop.registry = registry;
  loop.updates = updates;
  loop.syncs = syncs;
  loop.shareRefresh = share_refresh;
  loop.shareCache = in.shareCache;
  loop.startAlerts = in.startAlerts;
  loop.projectRealmAlias = in.projectRealmAlias;
  loop.resume = [coordinator](const std::string& server_id) { return coordinator->Resume(server_id); };
  loop.updateProfile = [coordinator](const clientprofile::Profile& p) { coordinator->UpdateProfile(p); };
  loop.updateView = [coordinator](const std::string& server_id, const clientview::View& view) {
    coordinator->UpdateView(server_id, view);
  };
  loop.isDetachedClient = [](const base::Error& err) { return isDetachedClient(err); };
  loop.detectDetached = [coordinator](const std::string& server_id, const base::Error& err) {
    coordinator->detectDetached(server_id, err);
  };
  loop.brokerDisplayName = [](const std::string& cache_path,
                              const std::string& server_id) -> base::Result<std::optional<std::string>> {
    auto mirrored =
        TAVREL_TRY(reservationclient::LoadServerState(reservationclient::ServerStatePath(cache_path), server_id));
    if (!mirrored || mirrored->ServerDisplayName.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{mirrored->ServerDisplayName};
  };

  const auto stop_all = [&]() -> base::Status {
    if (runtime::MemoryStopping(ctx)) return supervisor.Stop(base::Context::Background());
    auto [sctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kInstanceStopDeadline);
    base::Status st = supervisor.Stop(sctx);
    cancel();
    return st;
  };
  const auto suspend = [&](const std::string& server_id) {
    auto [sctx, cancel] = base::Context::WithTimeout(ctx, kInstanceStopDeadline);
    base::Status st = supervisor.SuspendServer(sctx, server_id);
    cancel();
    return st;
  };

  for (const clientprofile::Profile& p : in.profiles) {
    if (base::Status st = startProfileMonitor(loop, p, false); !st) {
      projectionLog(p.ServerID).Errorf("restore profile: %v", st.error());
    }
  }
  if (const auto& proj = in.activation.Projection; proj && !monitored.contains(in.activation.ServerID)) {
    monitorParams params;
    params.serverID = in.activation.ServerID;
    params.displayName = in.activation.DisplayName;
    params.identityFile = in.activation.IdentityFile;
    params.knownHosts = in.activation.KnownHosts;
    params.syncConfig = clientview::SyncConfig{
        .WorkingCopy = proj->WorkingCopy, .RelativeViewPath = proj->RelativeViewPath, .CachePath = proj->CachePath};
    params.interval = proj->Interval;
    if (base::Status st = startMonitor(loop, params); !st) {
      projectionLog(params.serverID).Errorf("start configured monitor: %v", st.error());
    }
  }

  // std::map keeps the servers in byte order of their identifiers.
  for (const auto& [server_id, desired] : initial) {
    if (detachment::Current(in.detachments, server_id)) continue;
    if (monitored.contains(server_id)) continue;
    if (base::Status st = supervisor.ApplyWithTransition(ctx, server_id, 1, desired); !st) {
      base::IgnoreError(stop_all(), "the failed application is the answer");
      return st;
    }
  }

  const optionalQueue<base::BoundedQueue<clientprofile::Profile>> profile_events{in.profileEvents};
  const optionalQueue<base::BoundedQueue<clientprofile::Profile>> timeout_events{in.timeoutEvents};
  const optionalQueue<removalMailbox> removed_events{in.removedEvents};
  const optionalQueue<base::BoundedQueue<std::string>> share_events{in.publicShareEvents};
  const optionalQueue<base::BoundedQueue<repositoryDeletionUpdate>> deletion_events{deletions};
  const optionalQueue<base::BoundedQueue<std::string>> detached_server_events{detached_events};
  const optionalQueue<base::BoundedQueue<projectionUpdate>> update_events{updates};
  const optionalQueue<base::BoundedQueue<projectionUpdate>> sync_events{syncs};
  const optionalQueue<attachmentQueue> attachment_events{in.attachmentEvents};

  const auto on_profile = [&](const clientprofile::Profile& p) {
    if (base::Status st = startProfileMonitor(loop, p, true); !st) {
      projectionLog(p.ServerID).Errorf("start activated profile: %v", st.error());
    }
  };
  const auto on_removed = [&](const std::string& server_id) {
    coordinator->pauseRemoved(server_id);
    registry->stopMonitor(server_id);
    freshness->Detached(server_id, true);
    if (share_detached != nullptr) share_detached->SetDetached(server_id, true);
    const talk::Logger log = projectionLog(server_id);
    if (base::Status st = suspend(server_id); !st) log.Warnf("suspend removed server: %v", st.error());
    log.Infof("server removed on this computer; polling stopped until it is activated again");
  };
  const auto on_detached = [&](const std::string& server_id) {
    if (!paused(server_id)) return;
    if (base::Status st = suspend(server_id); !st) {
      projectionLog(server_id).Warnf("suspend detached repositories: %v", st.error());
    }
  };
  const auto on_deletion = [&](const repositoryDeletionUpdate& d) {
    const reposupervisor::Key& key = d.key;
    base::Status st = in.lifecycle ? in.lifecycle->ObserveRemoteDeletion(key.ServerID, key.RepoID)
                                   : base::Status(base::Fail("repository lifecycle store is unavailable"));
    if (!st) {
      d.done->Send(ctx, std::move(st));
      return;
    }
    runtimes.erase(key);
    {
      auto [dctx, cancel] = base::Context::WithTimeout(ctx, kInstanceStopDeadline);
      st = supervisor.DetachLocal(dctx, key);
      if (st && in.stopProvisioning) st = in.stopProvisioning(dctx, key.ServerID, key.RepoID);
      cancel();
    }
    if (st) {
      RemoteCleanupStore store(in.lifecycle);
      RemoteCleanupServices services;
      services.lifecycle = &store;
      services.native_svn_path = [] { return nativesvn::NativeSVNPath(); };
      services.strip_metadata = [](const base::Context& c, const std::string& folder, const std::string& op) {
        return stripWorkingCopyMetadataWithRetry(c, folder, op);
      };
      st = cleanupRemoteDeletedCopies(ctx, services, RemoteCleanupKey{key.ServerID, key.RepoID});
    }
    auto view = current_views.find(key.ServerID);
    syncProjectionKnowledge(in.ipc, key.ServerID, view != current_views.end() ? view->second : clientview::View{},
                            runtimes, in.lifecycle.get());
    if (st) {
      talk::With("state:" + key.ServerID)
          .Infof("repository %s withdrawn by server; local files preserved, metadata removed", key.RepoID);
    }
    d.done->Send(ctx, std::move(st));
  };
  const auto on_timeout = [&](const clientprofile::Profile& p) {
    if (paused(p.ServerID)) return;
    coordinator->UpdateProfile(p);
    const base::Duration timeout =
        p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : clientprofile::kDefaultSessionTimeout;
    for (auto& [key, rt] : runtimes) {
      if (key.ServerID == p.ServerID) rt.config.SessionTimeout = timeout;
    }
    auto view = current_views.find(p.ServerID);
    if (view == current_views.end()) return;
    base::Status st =
        reapplyProjectedView(ctx, supervisor, in.ipc, p.ServerID, runtimes, in.lifecycle.get(), view->second);
    if (!st && !ctx.IsDone()) projectionLog(p.ServerID).Errorf("apply session timeout: %v", st.error());
    coordinator->requestRefresh(p.ServerID, true);
  };
  const auto on_update = [&](const projectionUpdate& u) {
    if (paused(u.serverID)) return;
    current_views[u.serverID] = u.view;
    freshness->Synced(
        u.serverID, u.view.Generation,
        u.view.GeneratedAt ? std::optional<base::Clock::WallTime>(u.view.GeneratedAt->time) : std::nullopt);
    in.ipc->RegisterActivation(freshness->Apply(projectionUpdateActivation(u, runtimes, in.projectRealmAlias)));
    base::Status st = reconcileProjectedView(ctx, supervisor, in.ipc, u.serverID, runtimes, in.lifecycle.get(), u.view);
    if (!st) {
      if (!ctx.IsDone()) {
        projectionLog(u.serverID).Errorf("reconcile generation %d: %v", u.view.Generation, st.error());
      }
      return;
    }
    coordinator->UpdateView(u.serverID, u.view);
    share_refresh->requestRefresh(u.serverID, u.view, true);
  };
  const auto on_sync = [&](const projectionUpdate& u) {
    if (paused(u.serverID)) return;
    auto view = current_views.find(u.serverID);
    if (view == current_views.end() || view->second.Generation != u.view.Generation) return;
    syncProjectionKnowledge(in.ipc, u.serverID, u.view, runtimes, in.lifecycle.get());
    share_refresh->requestRefresh(u.serverID, u.view, false);
  };
  const auto on_share = [&](const std::string& server_id) {
    if (paused(server_id)) return;
    auto view = current_views.find(server_id);
    if (view != current_views.end()) share_refresh->requestRefresh(server_id, view->second, true);
  };
  const auto on_attachment = [&](const provisionedAttachment& m) {
    const config::Repo& r = m.Repo;
    const std::string& server_id = r.ServerID;
    const reposupervisor::Key key{server_id, r.ID};
    const localrepo::Store* lifecycle = in.lifecycle.get();
    auto found = current_views.find(server_id);
    const clientview::View* view = found != current_views.end() ? &found->second : nullptr;
    const auto hand_over_view = [&] {
      syncProjectionKnowledge(in.ipc, server_id, *view, runtimes, lifecycle);
      if (loop.updateView) loop.updateView(server_id, *view);
    };

    if (!m.Quiesce && lifecycle != nullptr && lifecycle->RemoteDeleted(server_id, r.ID)) {
      answerAttachment(m, base::Fail("repository withdrawn during recovery"));
      return;
    }
    if (!m.Quiesce && r.Purpose == localrepo::kPurposeUploadShelf) {
      answerAttachment(m, base::Fail("canonical recovery is unavailable for upload shelves"));
      if (view != nullptr) syncProjectionKnowledge(in.ipc, server_id, *view, runtimes, lifecycle);
      return;
    }
    if (m.Quiesce && m.Detach) {
      std::optional<repoRuntime> removed;
      if (auto it = runtimes.find(key); it != runtimes.end()) {
        removed = std::move(it->second);
        runtimes.erase(it);
      }
      base::Status st = supervisor.DetachLocal(ctx, key);
      if (!st) {
        if (removed) runtimes[key] = std::move(*removed);
      } else if (view != nullptr) {
        hand_over_view();
      } else {
        in.ipc->MarkRepoDetached(server_id, r.ID);
      }
      answerAttachment(m, std::move(st));
      return;
    }
    if (m.Quiesce) {
      if (view == nullptr) {
        answerAttachment(m, base::Fail("attached runtime or authoritative projection is unavailable"));
        return;
      }
      answerAttachment(m, quiesceProjectedRuntime(ctx, supervisor, runtimes, lifecycle, m, *view));
      return;
    }

    if (paused(server_id)) {
      answerAttachment(m, base::Fail("server access suspended during recovery"));
      return;
    }
    if (runtimes.contains(key)) {
      answerAttachment(m, base::Fail("repository runtime already exists"));
      return;
    }
    std::shared_ptr<ipcserver::RepoState> state =
        in.ipc->RegisterRepoAccess(r.ID, r.RepoURL, r.LocalPath, server_id, r.Access);
    runtimes[key] = repoRuntime{r, std::move(state)};
    // Without a view the runtime waits: the server's next view includes it.
    if (view == nullptr) {
      answerAttachment(m, base::Fail("authoritative projection unavailable"));
      return;
    }
    applyRealmOwnership(server_id, *view, runtimes);
    const auto desired = attachedProjection(server_id, *view, runtimes);
    base::Status st =
        supervisor.ApplyLocalAttachment(ctx, server_id, view->Generation, desired, projectionTransition(runtimes));
    if (!st && !ctx.IsDone()) projectionLog(server_id).Errorf("attach repository %s: %v", r.ID, st.error());
    hand_over_view();
    answerAttachment(m, std::move(st));
  };

  std::mt19937 pick(std::random_device{}());
  while (!ctx.IsDone()) {
    const base::Signal s0 = profile_events.Ready(), s1 = timeout_events.Ready(), s2 = removed_events.Ready(),
                       s3 = share_events.Ready(), s4 = update_events.Ready(), s5 = sync_events.Ready(),
                       s6 = attachment_events.Ready(), s7 = deletion_events.Ready(),
                       s8 = detached_server_events.Ready();
    if (!base::Wait(ctx, {&s0, &s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8})) break;
    // Of several ready queues one is taken at random, so that none can
    // keep the others waiting.
    std::vector<int> ready;
    if (profile_events.Has()) ready.push_back(0);
    if (timeout_events.Has()) ready.push_back(1);
    if (removed_events.Has()) ready.push_back(2);
    if (share_events.Has()) ready.push_back(3);
    if (update_events.Has()) ready.push_back(4);
    if (sync_events.Has()) ready.push_back(5);
    if (attachment_events.Has()) ready.push_back(6);
    if (deletion_events.Has()) ready.push_back(7);
    if (detached_server_events.Has()) ready.push_back(8);
    if (ready.empty()) continue;
    switch (ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(pick)]) {
      case 0:
        if (auto p = in.profileEvents->TryReceive()) on_profile(*p);
        break;
      case 1:
        if (auto p = in.timeoutEvents->TryReceive()) on_timeout(*p);
        break;
      case 2:
        if (auto id = in.removedEvents->TryReceive()) on_removed(*id);
        break;
      case 3:
        if (auto id = in.publicShareEvents->TryReceive()) on_share(*id);
        break;
      case 4:
        if (auto u = updates->TryReceive()) on_update(*u);
        break;
      case 5:
        if (auto u = syncs->TryReceive()) on_sync(*u);
        break;
      case 6:
        if (auto m = in.attachmentEvents->TryReceive()) on_attachment(*m);
        break;
      case 7:
        if (auto d = deletions->TryReceive()) on_deletion(*d);
        break;
      case 8:
        if (auto id = detached_events->TryReceive()) on_detached(*id);
        break;
    }
  }
  return stop_all();
}

}  // namespace tavrel::cmd
