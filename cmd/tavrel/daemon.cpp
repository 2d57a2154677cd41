// daemon.cpp: the daemon's start-up, composition and stop.
#include "cmd/tavrel/daemon.hpp"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel/activation_service.hpp"
#include "cmd/tavrel/daemon_activation.hpp"
#include "cmd/tavrel/daemon_lifecycle.hpp"
#include "cmd/tavrel/daemon_vozuv.hpp"
#include "cmd/tavrel/lifecycle_service.hpp"
#include "cmd/tavrel/lifecycle_svn.hpp"
#include "cmd/tavrel/local_copy_presentation.hpp"
#include "cmd/tavrel/memory_safety.hpp"
#include "cmd/tavrel/mobile_pairing_service.hpp"
#include "cmd/tavrel/provisioner.hpp"
#include "cmd/tavrel/realm_alias_service.hpp"
#include "cmd/tavrel/realm_removal_service.hpp"
#include "cmd/tavrel/recovery_kit_hooks.hpp"
#include "cmd/tavrel/relocation.hpp"
#include "cmd/tavrel/session_timeout_service.hpp"
#include "cmd/tavrel/shelf_fetch.hpp"
#include "cmd/tavrel/supervisor_loop.hpp"
#include "cmd/tavrel/version.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/config/config.hpp"
#include "pkg/detachment/detachment.hpp"
#include "pkg/historyexport/runner.hpp"
#include "pkg/ipcserver/history_export.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/socket_server.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/publicshares/cache.hpp"
#include "pkg/publicshares/refresh_service.hpp"
#include "pkg/reads/head_service.hpp"
#include "pkg/reads/history_density_service.hpp"
#include "pkg/reads/history_service.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/serverdetach/daemon_detach.hpp"
#include "pkg/serverdetach/detachments.hpp"
#include "pkg/statelane/server_alerts.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {

using statelane::detail::alertReadIntervalSetting;
using statelane::detail::alertReader;
using statelane::detail::attachmentQueue;
using statelane::detail::clientAlertReader;
using statelane::detail::serverAlertSources;
using statelane::kAlertReadInterval;
using statelane::kAlertReadIntervalEnv;
using statelane::kAttachmentQueueCapacity;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using serverdetach::RemainingProfiles;
using serverdetach::detail::daemonServerDetach;
using serverdetach::detail::daemonServerDetachOptions;
using serverdetach::detail::defaultDetachmentPath;
using serverdetach::detail::detachmentSource;
using serverdetach::detail::forgetDetachedProfiles;
using serverdetach::detail::removalMailbox;
using serverdetach::detail::serverDetachProvisionerHooks;
using serverdetach::detail::withoutDetachedClientView;

constexpr int kFatal = 1;

// The value after the last "--config" that has one, else "config.json".
fs::path configPath(const std::vector<std::string>& args) {
  fs::path path = "config.json";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") path = args[i + 1];
  }
  return path;
}

// Ends the root context on an interrupt or a terminate signal. The signals
// are blocked in every thread (the mask is set before any starts), so only
// this waiter sees them.
class signalWatch {
 public:
  explicit signalWatch(base::CancelFunc cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      const struct timespec tick { 0, 200'000'000 };
      while (!stop_.load()) {
        const int sig = sigtimedwait(&set_, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) cancel();
      }
    });
  }
  ~signalWatch() {
    stop_.store(true);
    thread_.join();
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Names the step of a stop that is still running after half a minute, and
// again every half minute, together with the daemon's tasks that have not
// returned yet, so that a stop that hangs says in the daemon's log where it
// hangs.
class stopWatch {
 public:
  stopWatch(const base::Context& root, const talk::Logger& log) {
    thread_ = std::thread([this, root, log] {
      base::IgnoreError(base::Wait(base::Context::Background(), {&root.Done(), &finished_}),
                        "a background wait ends only by a signal");
      for (int waited = 30; !finished_.Fired(); waited += 30) {
        auto [tick, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
        const bool ended = base::Wait(tick, {&finished_}).has_value();
        cancel();
        if (ended) break;
        log.Warnf("stop still waiting after %ds for %s%s", waited, step_.load(), runningTasks());
      }
    });
  }
  ~stopWatch() {
    finished_.Fire();
    thread_.join();
  }
  stopWatch(const stopWatch&) = delete;
  stopWatch& operator=(const stopWatch&) = delete;

  void Step(const char* what) { step_.store(what); }
  // The lifetime whose running tasks are named; null once it is gone.
  void Tasks(const runtime::Lifetime* lifetime) {
    std::lock_guard lock(mu_);
    lifetime_ = lifetime;
  }

 private:
  std::string runningTasks() {
    std::lock_guard lock(mu_);
    if (lifetime_ == nullptr) return "";
    const std::vector<std::string> names = lifetime_->Running();
    if (names.empty()) return "";
    std::string out = "; still running: ";
    for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
    return out;
  }

  base::Signal finished_;
  std::atomic<const char*> step_{"the repository supervisor"};
  std::mutex mu_;
  const runtime::Lifetime* lifetime_ = nullptr;  // guarded by mu_
  std::thread thread_;
};

// Lets the stop watch name the lifetime's tasks while the lifetime lives.
struct watchedTasks {
  stopWatch& watch;
  watchedTasks(stopWatch& w, const runtime::Lifetime& lifetime) : watch(w) { watch.Tasks(&lifetime); }
  ~watchedTasks() { watch.Tasks(nullptr); }
  watchedTasks(const watchedTasks&) = delete;
  watchedTasks& operator=(const watchedTasks&) = delete;
};

// A damaged file that only holds recent state would keep the daemon from
// starting for good: it is moved aside (kept for inspection) and the start
// goes on with none.
template <typename Open>
auto openOrMoveAside(const fs::path& path, const char* what, const talk::Logger& log, Open open) -> decltype(open()) {
  auto first = open();
  if (first) return first;
  std::error_code ec;
  if (!fs::exists(path, ec)) return first;
  const fs::path aside = path.string() + ".damaged-" + base::Uuid::NewRandom().String();
  fs::rename(path, aside, ec);
  if (ec) return first;
  log.Warnf("%s: %v — moved aside to %s", what, first.error(), aside.string());
  return open();
}

}  // namespace

int runDaemon(const std::vector<std::string>& args) {
  const talk::Logger log = talk::With("tavrel");

  const fs::path config_path = configPath(args);
  auto repos = config::Load(config_path);
  if (!repos) {
    log.Errorf("config: %v", repos.error());
    return kFatal;
  }
  if (repos->empty()) log.Warnf("no repositories configured in %s", config_path.string());
  auto view = config::LoadClientView(config_path);
  if (!view) {
    log.Errorf("config client view: %v", view.error());
    return kFatal;
  }

  auto [root, cancel_root] = base::Context::WithCancel(base::Context::Background());
  signalWatch signals(cancel_root);
  stopWatch stop_watch(root, log);

  const fs::path profile_root = clientprofile::DefaultRoot();
  const fs::path state_dir = profile_root.parent_path();
  auto profiles = clientprofile::List(profile_root);
  if (!profiles) {
    log.Errorf("client profiles: %v", profiles.error());
    return kFatal;
  }

  std::unique_ptr<detachment::Store> detachments;
  if (auto opened = detachment::Store::Open(defaultDetachmentPath()); opened) {
    detachments = std::move(*opened);
  } else {
    log.Warnf("server detachments: %v — recently detached servers will not be listed", opened.error());
  }
  RemainingProfiles kept = forgetDetachedProfiles(profile_root, std::move(*profiles), detachments.get());
  for (const base::Error& e : kept.errors) log.Warnf("server detachments: %v", e);
  const config::ClientView client_view = withoutDetachedClientView(detachments.get(), *view);

  // The loop's inputs from the services that report to it.
  auto profile_events = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  auto timeout_events = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  auto removed_events = std::make_shared<removalMailbox>();
  auto public_share_events = std::make_shared<base::BoundedQueue<std::string>>(kPublicShareEventCapacity);
  // The provisioner's hand-over channel to the loop; the provisioner is
  // given this same queue when the daemon creates it.
  auto provisioned_attachments = std::make_shared<attachmentQueue>(kAttachmentQueueCapacity);

  std::shared_ptr<runtime::Gate> gate = runtime::NewHostGate(3);
  std::shared_ptr<runtime::RepoMutex> mutex = runtime::NewRepoMutex();

  ipcserver::Server ipc(ipcserver::DefaultSocketPath());
  ipc.SetVersion(buildVersion());
  // The store outlives the contract server, declared before it.
  ipc.SetDetachmentSource(std::make_shared<detachmentSource>(detachments.get()));
  const fs::path pauses = profile_root / "repo-pauses.json";
  if (auto st = openOrMoveAside(pauses, "working-copy pauses", log,
                                [&]() -> base::Status { return ipc.SyncPause().LoadRepoPauses(pauses); });
      !st) {
    log.Errorf("working-copy pauses: %v", st.error());
    return kFatal;
  }

  runtime::Lifetime lifetime(&ipc.OperationAdmission());
  const watchedTasks watched_tasks(stop_watch, lifetime);
  auto [work_parent, stop_work] = base::Context::WithCancel(root);
  const base::Context work = runtime::WithLifetime(work_parent, &lifetime);

  // Large-file transfers run as tasks of the daemon context; declared after
  // the contract server and the lifetime, the manager is destroyed (its
  // tasks cancelled and waited for) before either on every return.
  auto opened_vozuv = daemonVozuv::Open(ipc, kept.profiles, work, log);
  if (!opened_vozuv) {
    log.Errorf("Vozuv actor: %v", opened_vozuv.error());
    return kFatal;
  }
  const std::unique_ptr<daemonVozuv> vozuv = std::move(*opened_vozuv);
  if (auto st = vozuv->Resume(work); !st) {
    log.Errorf("Vozuv actor recovery: %v", st.error());
    return kFatal;
  }
  const std::weak_ptr<whaleclient::Manager> transfers = vozuv->manager();

  auto lifecycle = std::make_shared<daemonLifecycle>(cancel_root);
  ipc.SetSystemLifecycleService(lifecycle);

  auto store = localrepo::Store::Open(defaultRepositoryLifecyclePath());
  if (!store) {
    log.Errorf("repository lifecycle: %v", store.error());
    return kFatal;
  }
  // Every configured repository gets its lifecycle record; the records
  // decide which of them run and where.
  auto active_repos = reconcileConfiguredRepositoryLifecycle(*store, *repos);
  if (!active_repos) {
    log.Errorf("repository lifecycle migration: %v", active_repos.error());
    return kFatal;
  }
  auto provisioning_store = provisioning::Store::New(defaultRepositoryProvisioningPath());
  if (!provisioning_store) {
    log.Errorf("repository provisioning: %v", provisioning_store.error());
    return kFatal;
  }

  const fs::path journal_path = defaultActivityJournalPath();
  auto journal = openOrMoveAside(journal_path, "recent activity", log,
                                 [&] { return activity::Open(journal_path, activity::kDefaultGroupLimit); });
  if (!journal) {
    log.Errorf("recent activity: %v", journal.error());
    return kFatal;
  }
  ipc.SetActivitySource(*journal);

  const std::string session_id = base::Uuid::NewRandom().String();
  const auto record_phase = [journal = *journal, session_id, log](std::string_view phase) {
    activity::SessionEvent e;
    e.ID = session_id;
    e.Phase = std::string(phase);
    e.Version = buildVersion();
    if (auto st = journal->RecordSession(e); !st) log.Warnf("session journal: %v", st.error());
  };
  // Only the first end phase of a process is recorded.
  auto end_once = std::make_shared<std::once_flag>();
  const auto record = [record_phase, end_once](std::string_view phase) {
    if (phase == "started") {
      record_phase(phase);
      return;
    }
    std::call_once(*end_once, [&] { record_phase(phase); });
  };
  lifecycle->record = record;
  record("started");

  // The provisioner carries every lifecycle operation out on its one task
  // and hands the repositories it leaves attached to the loop.
  auto provisioner = std::make_shared<daemonProvisioner>(*store, *provisioning_store, kept.profiles);
  ipc.SetLocalRepositorySource(std::make_shared<localCopyPresentation>(
      *store, localCopyPresentation::Options{
                  .active = [provisioner](const std::string& id) { return !provisioner->ClientID(id).empty(); }}));
  provisioner->SetAdmission(&ipc.OperationAdmission());
  provisioner->SetRecoveryRegistryRoot((state_dir / "recovery").string());
  provisioner->SetAttachments(provisioned_attachments);
  if (std::optional<base::Clock::Duration> first = deletionResendSetting(std::getenv(kDeletionResendEnv))) {
    provisioner->SetDeletionResendFirst(*first);
  }
  provisionerOperationHooks operation_hooks;
  operation_hooks.recoveryKit = newRecoveryKitHooks();
  installRelocationHooks(*provisioner, operation_hooks);
  installShelfFetchHooks(*provisioner, operation_hooks);
  provisioner->SetOperationHooks(std::move(operation_hooks));
  provisionerAnchorHooks anchor_hooks;
  anchor_hooks.relocationCheck = [&ipc](const localrepo::Record& r) {
    return ipc.ValidateRelocationAdmission(r.ServerID, r.RepoID, r.RepoURL);
  };
  anchor_hooks.conversionReady = [&ipc](const localrepo::Record& r) {
    return ipc.ConversionAuthorityReady(r.ServerID, r.RepoID);
  };
  provisioner->SetAnchorHooks(std::move(anchor_hooks));
  const auto forget_profile = [profile_root, provisioner, transfers, log](const std::string& server_id) {
    if (auto st = clientprofile::Remove(profile_root, server_id); !st) {
      log.Warnf("forget revoked server %s: %v", server_id, st.error());
    }
    provisioner->RemoveProfile(server_id);
    if (auto m = transfers.lock()) m->RemoveProfile(server_id);
  };

  auto lifecycle_service = std::make_shared<repositoryLifecycleService>();
  lifecycle_service->localIntentMu = provisioner->LocalIntent();
  lifecycle_service->anchorAdmissionCtx = work;
  // Asked at call time: the Explorer side installs its test later.
  lifecycle_service->anchorEnabled = [provisioner](const std::string& server_id) {
    const auto& enabled = provisioner->AnchorHooks().anchorEnabled;
    return enabled && enabled(server_id);
  };
  lifecycle_service->store = *store;
  lifecycle_service->provisioning = *provisioning_store;
  lifecycle_service->clientID = [provisioner](const std::string& id) { return provisioner->ClientID(id); };
  const auto enqueue = [provisioner](const std::string& operation_id) { provisioner->Enqueue(operation_id); };
  lifecycle_service->onCreate = enqueue;
  lifecycle_service->onRelocate = enqueue;
  lifecycle_service->onLoadDump = enqueue;
  lifecycle_service->onAttach = [provisioner](const attachmentRequest& r) { provisioner->Enqueue(r.OperationID); };
  lifecycle_service->onRepair = [provisioner](const base::Context& ctx, const std::string& operation_id,
                                              const std::string& strategy) {
    return provisioner->RepairLifecycle(ctx, operation_id, strategy);
  };
  lifecycle_service->onDetach = [provisioner](const base::Context& ctx, const std::string& operation_id) {
    return provisioner->Detach(ctx, operation_id);
  };
  lifecycle_service->onRetryCreate = [provisioner](const base::Context& ctx, const localrepo::Record& record) {
    return provisioner->queueInitialImportRetry(ctx, record);
  };
  lifecycle_service->importProgress = [provisioner](const std::string& operation_id) {
    return provisioner->ImportProgress(operation_id);
  };
  // Shelf copies made for imports lie beside the lifecycle file.
  lifecycle_service->shelfCacheRoot = (defaultRepositoryLifecyclePath().parent_path() / kShelfCacheDir).string();
  // A deletion that waited for its turn is admitted again on what the
  // registries say then.
  lifecycle_service->deleteAdmissionCheck = [&ipc](const std::string& server_id, const std::string& repo_id) {
    return ipc.ValidateRepositoryDeletion(server_id, repo_id);
  };
  ipc.SetRepositoryLifecycleService(lifecycle_service);

  // HEAD browsing: previews older than their lifetime go once at start-up,
  // later ones with each new preview.
  const fs::path head_previews = reads::detail::headPreviewRoot();
  reads::detail::prunePreviews(head_previews, reads::kHeadPreviewLifetime, base::Clock::Real()->WallNow());
  auto head = std::make_shared<reads::detail::headService>();
  head->root = profile_root;
  head->helper = [] { return nativesvn::NativeSVNPath(); };
  head->previews = head_previews;
  ipc.SetHeadService(head);

  // Enrolment: an activated server's profile goes to the loop, which starts
  // its monitor.
  auto activation = std::make_shared<ActivationService>();
  activation->onActive = [&ipc](const ActivationStatus& s) { ipc.RegisterActivation(contractActivation(s)); };
  activation->onProfile = [detachments = detachments.get(), profile_events, work, log, provisioner,
                           transfers](const clientprofile::Profile& p) {
    if (detachments != nullptr) {
      if (auto st = detachments->Reattached(p.ServerID, base::Clock::Real()->WallNow()); !st) {
        log.Warnf("mark server %s reattached: %v", p.ServerID, st.error());
      }
    }
    provisioner->AddProfile(p);
    if (auto m = transfers.lock()) m->AddProfile(p);
    profile_events->Send(work, p);
  };
  ipc.SetActivationService(std::make_shared<daemonActivationService>(activation));

  // The provisioner's part in a server's removal: each working copy of the
  // server is detached (its files kept) before the profile goes.
  serverDetachProvisionerHooks detach_provisioner;
  detach_provisioner.profile = [provisioner](const std::string& id) { return provisioner->Profile(id); };
  detach_provisioner.detach = [provisioner](const base::Context& ctx, const std::string& operation_id) {
    return provisioner->Detach(ctx, operation_id);
  };
  detach_provisioner.removeProfile = [provisioner](const std::string& id) { provisioner->RemoveProfile(id); };
  ipc.SetServerDetachService(std::make_shared<daemonServerDetach>(daemonServerDetachOptions{
      .lifecycle = *store,
      .profileRoot = profile_root,
      .detachments = detachments.get(),
      .provisioner = std::move(detach_provisioner),
      .removals = removed_events,
      .exchange = {},
  }));
  // A realm's removal detaches the server's working copies through the
  // provisioner and, once the server confirmed, forgets the server there
  // and in the loop, which stops its monitor and instances. Its recovery
  // kits go into the registry the deletions use.
  serverDetachProvisionerHooks removal_provisioner;
  removal_provisioner.profile = [provisioner](const std::string& id) { return provisioner->Profile(id); };
  removal_provisioner.detach = [provisioner](const base::Context& ctx, const std::string& operation_id) {
    return provisioner->Detach(ctx, operation_id);
  };
  removal_provisioner.removeProfile = [provisioner, removed_events](const std::string& id) {
    provisioner->RemoveProfile(id);
    removed_events->Post(id);
  };
  ipc.SetRealmRemovalService(std::make_shared<realmRemovalClientService>(realmRemovalOptions{
      .local = newRealmLocalStore(*store),
      .provisioner = std::move(removal_provisioner),
      .profileRoot = profile_root,
      .registryRoot = state_dir / "recovery",
      .transport = {},
  }));
  // A changed session time-out is stored first, then reaches the
  // provisioner's copy of the profile and the loop, which applies it to the
  // server's repositories.
  ipc.SetSessionTimeoutService(std::make_shared<sessionTimeoutService>(
      profile_root, provisioner, queueSessionTimeoutChange(work, timeout_events)));
  // A pairing asks the server of the activated profile for a fresh token
  // each time; nothing of it is kept here.
  ipc.SetMobilePairingService(std::make_shared<mobilePairingService>(provisioner));
  // A repository counts as created here when its lifecycle record is one of
  // this installation's creations that the server answered with that
  // repository: every owner judgement of the contract server takes it as
  // the activated realm's until the server's next client view names its
  // owner.
  ipc.SetRepositoryCreatedHere([lifecycle_store = *store, creations = *provisioning_store](const std::string& server_id,
                                                                                           const std::string& repo_id) {
    for (const localrepo::Record& r : lifecycle_store->List()) {
      if (r.ServerID != server_id || r.RepoID != repo_id) continue;
      if (auto op = creations->Get(r.OperationID); op && op->RepoID == repo_id) return true;
    }
    return false;
  });
  // History reads open a client for the server's current profile on every
  // call; the helper is asked for anew each time.
  auto history =
      std::make_shared<reads::detail::historyService>(profile_root, [] { return nativesvn::NativeSVNPath(); });
  ipc.SetHistoryService(history);
  // The density of a repository's history comes from a local index that
  // background runs extend through the same reads; a stop ends the runs.
  const auto wall_now = [] { return base::Clock::Real()->WallNow(); };
  ipc.SetHistoryDensityService(std::make_shared<reads::detail::historyDensityService>(
      std::make_shared<historyindex::Index>(reads::detail::defaultHistoryIndexPath(),
                                            reads::detail::historyDensityService::kPageRevisions),
      [history, wall_now](const std::string& server_id,
                          const std::string& url) -> base::Result<std::shared_ptr<historyindex::Source>> {
        std::shared_ptr<client::HistoryReader> reader = TAVREL_TRY(history->reader(server_id));
        return std::make_shared<reads::detail::historyIndexSource>(std::move(reader), url, wall_now);
      },
      wall_now, work));
  if (client_view.Configured) {
    contract::v1::ActivationStatus configured;
    configured.ServerID = client_view.ServerID;
    configured.DisplayName = client_view.DisplayName;
    configured.ClientRole = client_view.ClientRole;
    ipc.RegisterActivation(std::move(configured));
  }

  // The realm's services. One realm service carries every realm, grant,
  // policy, share, channel and lock-release command to the server of the
  // activated profile, one ticket per call; the share listing cache is what
  // the listing of all shares answers from, and it takes the state receipts
  // of share changes. A change the cache took is only announced; any other
  // puts the server on the loop's refresh queue. Without an enrolled server
  // nothing is sent and the listing stays empty.
  auto share_cache =
      std::make_shared<publicshares::detail::publicShareCache>([] { return base::Clock::Real()->WallNow(); });
  auto realm = std::make_shared<realmAliasService>(realmAliasServiceOptions{
      .profiles = [provisioner](const std::string& id) { return provisioner->Profile(id); },
      .shareCache = share_cache,
      .control = {},
      .fetchLinks = {},
  });
  auto shares = std::make_shared<publicshares::detail::refreshingPublicShareService>(
      realm,
      [public_share_events](const base::Context& ctx, const std::string& server_id) {
        public_share_events->Send(ctx, server_id);
      },
      [&ipc](const base::Context&, const std::string&) {
        ipc.NewRepoEvent("", publicshares::kPublicSharesChangedEvent);
      });
  ipc.SetRealmAliasService(realm);
  ipc.SetRealmGrantService(realm);
  ipc.SetRealmPublicBrandingService(realm);
  ipc.SetGUIBlobService(realm);
  ipc.SetEditingPolicyService(realm);
  ipc.SetUploadChannelService(realm);
  ipc.SetOwnerLabelResolver(realm);
  ipc.SetLockReleaseService(realm);
  ipc.SetPublicShareService(shares);
  ipc.SetPublicShareSource(share_cache);
  // The servers' alerts: one task per monitored server whose client offers
  // history reads, its inbox listed among the notices.
  auto alerts = std::make_shared<serverAlertSources>(
      alertReadIntervalSetting(std::getenv(kAlertReadIntervalEnv), talk::With("alerts")).value_or(kAlertReadInterval));
  ipc.SetServerNoticeSource(alerts);

  bool listening = true;
  if (auto st = ipc.Start(root); !st) {
    // A second daemon would run scanners and publishers on the working
    // copies the first one serves.
    if (base::Is(st.error(), ipcserver::ErrDaemonListening())) {
      log.Errorf("ipc: cannot start contract server: %v", st.error());
      return kFatal;
    }
    log.Warnf("ipc: cannot start contract server: %v — CLI commands will use file fallback", st.error());
    listening = false;
  }

  supervisorResult supervisor_done(1);
  supervisorResult memory_supervisor_done(1);
  supervisorLoopInputs loop;
  loop.repos = std::move(*active_repos);
  loop.activation = client_view;
  loop.profiles = std::move(kept.profiles);
  loop.profileEvents = profile_events;
  loop.timeoutEvents = timeout_events;
  loop.removedEvents = removed_events;
  loop.publicShareEvents = public_share_events;
  loop.projectRealmAlias = [realm](const std::string& server_id, const std::string& realm_id,
                                   const std::string& alias) {
    return realm->ProjectAlias(server_id, realm_id, alias);
  };
  loop.shareLister = realm;
  loop.shareCache = share_cache;
  loop.startAlerts = [alerts](const base::Context& ctx, std::shared_ptr<client::Client> svn,
                              const std::string& server_id, const std::string& client_id,
                              const std::string& service_url,
                              const std::string& cache_path) -> std::function<void(const clientview::View&)> {
    std::shared_ptr<alertReader> reader = clientAlertReader(std::move(svn));
    if (!reader) return {};
    return alerts->start(ctx, std::move(reader), server_id, client_id, service_url, cache_path);
  };
  loop.attachmentEvents = provisioned_attachments;
  loop.lifecycle = *store;
  loop.ipc = &ipc;
  loop.detachments = detachments.get();
  loop.gate = gate;
  loop.mutex = mutex;
  loop.activityJournal = *journal;
  loop.forgetProfile = forget_profile;
  loop.profileRoot = profile_root.string();
  loop.stopProvisioning = [provisioner](const base::Context& ctx, const std::string& server_id,
                                        const std::string& repo_id) {
    return provisioner->StopRepository(ctx, server_id, repo_id);
  };
  runtime::Go(work, "the provisioner", [provisioner, work] { provisioner->Run(work); });

  // History exports: unfinished ones are closed or finished before the
  // runner is reachable. Declared after the contract server, the runner is
  // unwired and its tasks stopped before the server goes, on every return.
  historyexport::Config export_cfg;
  export_cfg.Journal = historyexport::DefaultHistoryExportPath();
  // The trees come through the same reads as the history commands.
  export_cfg.Reader =
      [history](const std::string& server_id) -> base::Result<std::shared_ptr<client::HistoryTreeReader>> {
    std::shared_ptr<client::HistoryReader> reader = TAVREL_TRY(history->reader(server_id));
    auto trees = std::dynamic_pointer_cast<client::HistoryTreeReader>(reader);
    if (!trees) return base::Fail("history: SVN client cannot export trees");
    return trees;
  };
  // An export's destination must stay clear of every repository's folder.
  export_cfg.Roots = [lifecycle_store = *store] { return liveRepositoryRoots(*lifecycle_store); };
  export_cfg.FoldCase = true;
  export_cfg.Admission = &ipc.OperationAdmission();
  export_cfg.Log = log;
  const auto exports = std::make_shared<historyexport::Runner>(std::move(export_cfg));
  if (auto st = exports->Recover(); !st) log.Warnf("history exports recovery: %v", st.error());
  ipc.SetHistoryExportService(ipcserver::NewHistoryExportService(exports));
  const struct unwireExports {
    ipcserver::Server& ipc;
    ~unwireExports() { ipc.SetHistoryExportService(nullptr); }
  } unwire_exports{ipc};
  runtime::Go(work, "the repository supervisor", [&, work] {
    base::Status st = runDynamicSupervisedRepositories(work, loop);
    supervisor_done.Send(st);
    memory_supervisor_done.Send(st);
  });

  base::Signal memory_done;
  // A memory stop that fails past its point of no return leaves no
  // repository running and no request admitted: the daemon ends with a
  // failure, so that the launcher starts it again.
  std::atomic<bool> memory_stop_failed{false};
  std::thread memory_guard([&] {
    runMemorySafety(
        root, ipc, lifetime, stop_work, memory_supervisor_done, [lifecycle] { lifecycle->MarkRestart(); }, state_dir,
        [&](const base::Error& err) {
          log.Errorf("memory stop: %v", err);
          memory_stop_failed = true;
          cancel_root();
        });
    memory_done.Fire();
  });

  int code = 0;
  base::Status result = base::Ok();
  if (auto got = supervisor_done.Receive(base::Context::Background()); got && *got) result = **got;
  if (!result) {
    log.Errorf("repository supervisor: %v", result.error());
    // The launcher restarts only a daemon that ends with a failure. A stop
    // that was asked for is none even when an instance outlasted its
    // deadline: its stop still runs to the end before the process does.
    if (!root.IsDone()) code = 1;
  }
  stop_watch.Step("the memory-safety stop");
  if (runtime::MemoryStopping(work)) memory_done.WaitForever();
  if (memory_stop_failed) code = 1;
  const int32_t action = lifecycle->action.load();
  if (action == kActionRestart) {
    record("restarting");
  } else if (work.IsDone()) {
    record("stopping");
  }
  stop_work();
  cancel_root();
  stop_watch.Step("the memory guard");
  memory_guard.join();
  stop_watch.Step("the daemon's tasks");
  lifetime.Wait();
  stop_watch.Step("the contract server");
  if (listening) ipc.Stop();
  stop_watch.Step("the daemon's services");
  if (action == kActionRestart) {
    if (auto st = restartCurrentProcess(); !st) {
      log.Errorf("restart daemon: %v", st.error());
      code = 1;
    }
  }
  return code;
}

}  // namespace tavrel::cmd
