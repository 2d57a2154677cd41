// daemon.cpp: the daemon's start-up, composition and stop.
#include "cmd/tavrel/daemon.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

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
#include "cmd/tavrel/client_update_service.hpp"
#include "cmd/tavrel/daemon_activation.hpp"
#include "cmd/tavrel/daemon_lifecycle.hpp"
#include "cmd/tavrel/daemon_vozuv.hpp"
#include "cmd/tavrel/local_copy_presentation.hpp"
#include "cmd/tavrel/memory_safety.hpp"
#include "cmd/tavrel/supervisor_loop.hpp"
#include "cmd/tavrel/version.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/anchors/explorer_anchors.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/clientupdate/installer.hpp"
#include "pkg/config/config.hpp"
#include "pkg/detachment/detachment.hpp"
#include "pkg/historyexport/runner.hpp"
#include "pkg/ipcserver/history_export.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/socket_server.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/provisioner/lifecycle_svn.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioner/recovery_kit_hooks.hpp"
#include "pkg/provisioner/relocation.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/publicshares/cache.hpp"
#include "pkg/publicshares/refresh_service.hpp"
#include "pkg/reads/head_service.hpp"
#include "pkg/reads/history_density_service.hpp"
#include "pkg/reads/history_service.hpp"
#include "pkg/realms/alias_service.hpp"
#include "pkg/realms/mobile_pairing_service.hpp"
#include "pkg/realms/removal_service.hpp"
#include "pkg/realms/session_timeout_service.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/serverdetach/daemon_detach.hpp"
#include "pkg/serverdetach/detachments.hpp"
#include "pkg/statelane/server_alerts.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {

using detail::contractActivation;
using detail::daemonActivationService;
using detail::daemonLifecycle;
using detail::daemonVozuv;
using detail::kActionRestart;
using detail::kProfileEventCapacity;
using detail::kPublicShareEventCapacity;
using detail::localCopyPresentation;
using detail::restartCurrentProcess;
using detail::runDynamicSupervisedRepositories;
using detail::runMemorySafety;
using detail::supervisorLoopInputs;
using detail::supervisorResult;

using lifecycle::AttachmentRequest;
using lifecycle::DefaultActivityJournalPath;
using lifecycle::DefaultRepositoryLifecyclePath;
using lifecycle::DefaultRepositoryProvisioningPath;
using lifecycle::LiveRepositoryRoots;
using lifecycle::ReconcileConfiguredRepositoryLifecycle;
using lifecycle::RepositoryLifecycleService;
using provisioner::DaemonProvisioner;
using provisioner::DeletionResendSetting;
using provisioner::InstallRelocationHooks;
using provisioner::InstallShelfFetchHooks;
using provisioner::NewRecoveryKitHooks;
using provisioner::ProvisionerAnchorHooks;
using provisioner::ProvisionerOperationHooks;
using provisioner::kDeletionResendEnv;
using provisioner::kShelfCacheDir;
using realms::MobilePairingService;
using realms::NewRealmLocalStore;
using realms::QueueSessionTimeoutChange;
using realms::RealmAliasService;
using realms::RealmAliasServiceOptions;
using realms::RealmRemovalClientService;
using realms::RealmRemovalOptions;
using realms::SessionTimeoutService;
using statelane::AlertReadIntervalSetting;
using statelane::AlertReader;
using statelane::AttachmentQueue;
using statelane::ClientAlertReader;
using statelane::ServerAlertSources;
using statelane::kAlertReadInterval;
using statelane::kAlertReadIntervalEnv;
using statelane::kAttachmentQueueCapacity;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using serverdetach::RemainingProfiles;
using serverdetach::DaemonServerDetach;
using serverdetach::DaemonServerDetachOptions;
using serverdetach::DefaultDetachmentPath;
using serverdetach::DetachmentSource;
using serverdetach::ForgetDetachedProfiles;
using serverdetach::RemovalMailbox;
using serverdetach::ServerDetachProvisionerHooks;
using serverdetach::WithoutDetachedClientView;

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
    // The waiter sleeps on the signals and on its own stop: a timed wait woke
    // it five times a second for the whole life of the daemon.
    signals_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC));
    stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      if (signals_.get() < 0 || stop_fd_.get() < 0) {
        const struct timespec tick { 0, 200'000'000 };
        while (!stop_.load()) {
          const int sig = sigtimedwait(&set_, nullptr, &tick);
          if (sig == SIGINT || sig == SIGTERM) cancel();
        }
        return;
      }
      for (;;) {
        struct pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
        struct signalfd_siginfo info {};
        if ((fds[0].revents & POLLIN) != 0 && ::read(signals_.get(), &info, sizeof info) == sizeof info &&
            (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM)) {
          cancel();
        }
      }
    });
  }
  ~signalWatch() {
    stop_.store(true);
    const uint64_t one = 1;
    if (stop_fd_.get() >= 0 && ::write(stop_fd_.get(), &one, sizeof one) < 0) {
      // The counter cannot overflow with one write; nothing else can fail here.
    }
    thread_.join();
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  sigset_t set_;
  base::UniqueFd signals_;
  base::UniqueFd stop_fd_;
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

// Takes the history export service off the contract server when the run
// ends, before the runner's tasks are stopped and the server goes.
struct unwireExports {
  explicit unwireExports(ipcserver::Server& server) : ipc(server) {}
  ipcserver::Server& ipc;
  ~unwireExports() { ipc.SetHistoryExportService(nullptr); }
  unwireExports(const unwireExports&) = delete;
  unwireExports& operator=(const unwireExports&) = delete;
};

// One run of the daemon, from its command line to its stop, in named steps.
// The members are declared in start order: on every return they are
// destroyed in reverse start order, so that what a later step started goes
// before what it depends on (the transfers and the history exports before
// the lifetime and the contract server, the watchers last). What a step has
// not started yet stays empty (null, disengaged or not joinable).
class daemonRun {
 public:
  daemonRun() = default;
  daemonRun(const daemonRun&) = delete;
  daemonRun& operator=(const daemonRun&) = delete;

  bool loadConfiguration(const std::vector<std::string>& args);
  void rollBackUnfinishedUpdate();
  void watchSignalsAndStop();
  bool openProfiles();
  void makeLoopChannels();
  bool openContractServer();
  void startLifetime();
  bool startTransfers();
  bool openRepositoryLifecycle();
  bool configureClientUpdate();
  bool openActivityJournal();
  void wireProvisioner();
  void wireLifecycleService();
  void wireHeadBrowsing();
  void wireEnrolment();
  void wireServerRemoval();
  void wireServerSettings();
  void wireHistoryReads();
  void wireRealmServices();
  void wireExplorerAnchors();
  bool startContractServer();
  void fillLoopInputs();
  void startProvisioner();
  void startExplorerAnchors();
  void openHistoryExports();
  void startSupervisor();
  void startMemoryGuard();
  int waitForSupervisor();
  int stop(int code);

 private:
  ipcserver::Server& ipc() { return *contract_server_; }

  const talk::Logger log_ = talk::With("tavrel");
  // The configuration.
  std::vector<config::Repo> repos_;
  config::ClientView view_;
  // The root context and what watches it: the signals end it, the stop
  // watch names a stop that hangs.
  base::Context root_ = base::Context::Background();
  base::CancelFunc cancel_root_;
  std::optional<signalWatch> signals_;
  std::optional<stopWatch> stop_watch_;
  // The servers' profiles, without the detached ones.
  fs::path profile_root_;
  fs::path state_dir_;
  std::unique_ptr<detachment::Store> detachments_;
  RemainingProfiles kept_;
  config::ClientView client_view_;
  // The loop's inputs from the services that report to it, and the
  // provisioner's hand-over channel to the loop.
  std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> profile_events_;
  std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> timeout_events_;
  std::shared_ptr<RemovalMailbox> removed_events_;
  std::shared_ptr<base::BoundedQueue<std::string>> public_share_events_;
  std::shared_ptr<AttachmentQueue> provisioned_attachments_;
  std::shared_ptr<runtime::Gate> gate_;
  std::shared_ptr<runtime::RepoMutex> mutex_;
  // The contract server, then the lifetime of the daemon's tasks, which
  // admits through it.
  std::optional<ipcserver::Server> contract_server_;
  std::optional<runtime::Lifetime> lifetime_;
  std::optional<watchedTasks> watched_tasks_;
  base::Context work_parent_ = base::Context::Background();
  base::CancelFunc stop_work_;
  base::Context work_ = base::Context::Background();
  // Large-file transfers run as tasks of the daemon context: the manager is
  // destroyed (its tasks cancelled and waited for) before the lifetime and
  // the contract server.
  std::unique_ptr<daemonVozuv> vozuv_;
  std::weak_ptr<whaleclient::Manager> transfers_;
  std::shared_ptr<daemonLifecycle> lifecycle_;
  std::shared_ptr<localrepo::Store> store_;
  std::vector<config::Repo> active_repos_;
  std::shared_ptr<provisioning::Store> provisioning_store_;
  std::shared_ptr<activity::Journal> journal_;
  std::function<void(std::string_view)> record_;
  std::shared_ptr<DaemonProvisioner> provisioner_;
  std::function<void(const std::string&)> forget_profile_;
  std::shared_ptr<RepositoryLifecycleService> lifecycle_service_;
  std::shared_ptr<reads::HeadService> head_;
  std::shared_ptr<ActivationService> activation_;
  std::shared_ptr<reads::HistoryService> history_;
  std::shared_ptr<publicshares::PublicShareCache> share_cache_;
  std::shared_ptr<RealmAliasService> realm_;
  std::shared_ptr<publicshares::RefreshingPublicShareService> shares_;
  std::shared_ptr<ServerAlertSources> alerts_;
  // The Explorer anchors' parts; their task holds them too.
  std::optional<anchors::explorerAnchorsTask> anchors_;
  bool listening_ = true;
  supervisorResult supervisor_done_{1};
  supervisorResult memory_supervisor_done_{1};
  supervisorLoopInputs loop_;
  // History exports: the runner is unwired and its tasks stopped before the
  // contract server goes.
  std::shared_ptr<historyexport::Runner> exports_;
  std::optional<unwireExports> unwire_exports_;
  base::Signal memory_done_;
  // A memory stop that fails past its point of no return leaves no
  // repository running and no request admitted: the daemon ends with a
  // failure, so that the launcher starts it again.
  std::atomic<bool> memory_stop_failed_{false};
  std::thread memory_guard_;
  int32_t action_ = 0;
};

bool daemonRun::loadConfiguration(const std::vector<std::string>& args) {
  const fs::path config_path = configPath(args);
  auto repos = config::Load(config_path);
  if (!repos) {
    log_.Errorf("config: %v", repos.error());
    return false;
  }
  repos_ = std::move(*repos);
  if (repos_.empty()) log_.Warnf("no repositories configured in %s", config_path.string());
  auto view = config::LoadClientView(config_path);
  if (!view) {
    log_.Errorf("config client view: %v", view.error());
    return false;
  }
  view_ = std::move(*view);
  return true;
}

// A self-update killed in the middle of its swap left some program files
// of the new release beside the old ones; its journal says how to put the
// old set back, before anything starts a program of the folder. A rollback
// that fails is reported and the start goes on: the helpers' version checks
// refuse a mixed set on their own.
void daemonRun::rollBackUnfinishedUpdate() {
  auto exe = detail::executablePath();
  if (!exe) return;
  auto rolled = clientupdate::RecoverUnfinishedApply({exe->parent_path().string(), ""});
  if (!rolled) {
    log_.Errorf("client update: roll back an unfinished installation: %v", rolled.error());
  } else if (*rolled) {
    log_.Warnf("client update: an unfinished installation in %s was rolled back", exe->parent_path().string());
  }
}

void daemonRun::watchSignalsAndStop() {
  std::tie(root_, cancel_root_) = base::Context::WithCancel(base::Context::Background());
  signals_.emplace(cancel_root_);
  stop_watch_.emplace(root_, log_);
}

bool daemonRun::openProfiles() {
  profile_root_ = clientprofile::DefaultRoot();
  state_dir_ = profile_root_.parent_path();
  auto profiles = clientprofile::List(profile_root_);
  if (!profiles) {
    log_.Errorf("client profiles: %v", profiles.error());
    return false;
  }
  if (auto opened = detachment::Store::Open(DefaultDetachmentPath()); opened) {
    detachments_ = std::move(*opened);
  } else {
    log_.Warnf("server detachments: %v — recently detached servers will not be listed", opened.error());
  }
  kept_ = ForgetDetachedProfiles(profile_root_, std::move(*profiles), detachments_.get());
  for (const base::Error& e : kept_.errors) log_.Warnf("server detachments: %v", e);
  client_view_ = WithoutDetachedClientView(detachments_.get(), view_);
  return true;
}

void daemonRun::makeLoopChannels() {
  profile_events_ = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  timeout_events_ = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  removed_events_ = std::make_shared<RemovalMailbox>();
  public_share_events_ = std::make_shared<base::BoundedQueue<std::string>>(kPublicShareEventCapacity);
  // The provisioner is given this same queue when the daemon creates it.
  provisioned_attachments_ = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  gate_ = runtime::NewHostGate(3);
  mutex_ = runtime::NewRepoMutex();
}

bool daemonRun::openContractServer() {
  contract_server_.emplace(ipcserver::DefaultSocketPath());
  ipc().SetVersion(buildVersion());
  // The store outlives the contract server, declared before it.
  ipc().SetDetachmentSource(std::make_shared<DetachmentSource>(detachments_.get()));
  const fs::path pauses = profile_root_ / "repo-pauses.json";
  if (auto st = openOrMoveAside(pauses, "working-copy pauses", log_,
                                [&]() -> base::Status { return ipc().SyncPause().LoadRepoPauses(pauses); });
      !st) {
    log_.Errorf("working-copy pauses: %v", st.error());
    return false;
  }
  return true;
}

void daemonRun::startLifetime() {
  lifetime_.emplace(&ipc().OperationAdmission());
  watched_tasks_.emplace(*stop_watch_, *lifetime_);
  std::tie(work_parent_, stop_work_) = base::Context::WithCancel(root_);
  work_ = runtime::WithLifetime(work_parent_, &*lifetime_);
}

bool daemonRun::startTransfers() {
  auto opened_vozuv = daemonVozuv::Open(ipc(), kept_.profiles, work_, log_);
  if (!opened_vozuv) {
    log_.Errorf("Vozuv actor: %v", opened_vozuv.error());
    return false;
  }
  vozuv_ = std::move(*opened_vozuv);
  if (auto st = vozuv_->Resume(work_); !st) {
    log_.Errorf("Vozuv actor recovery: %v", st.error());
    return false;
  }
  transfers_ = vozuv_->manager();
  return true;
}

bool daemonRun::openRepositoryLifecycle() {
  lifecycle_ = std::make_shared<daemonLifecycle>(cancel_root_);
  ipc().SetSystemLifecycleService(lifecycle_);

  auto store = localrepo::Store::Open(DefaultRepositoryLifecyclePath());
  if (!store) {
    log_.Errorf("repository lifecycle: %v", store.error());
    return false;
  }
  store_ = *store;
  // Every configured repository gets its lifecycle record; the records
  // decide which of them run and where.
  auto active_repos = ReconcileConfiguredRepositoryLifecycle(store_, repos_);
  if (!active_repos) {
    log_.Errorf("repository lifecycle migration: %v", active_repos.error());
    return false;
  }
  active_repos_ = std::move(*active_repos);
  auto provisioning_store = provisioning::Store::New(DefaultRepositoryProvisioningPath());
  if (!provisioning_store) {
    log_.Errorf("repository provisioning: %v", provisioning_store.error());
    return false;
  }
  provisioning_store_ = *provisioning_store;
  return true;
}

// Self-update, the store's status or nothing, as the build and the
// configuration decide; a configuration that asks for self-update this
// build cannot give ends the start.
bool daemonRun::configureClientUpdate() {
  if (base::Status st = ConfigureClientUpdate(ipc(), view_, buildVersion(), store_); !st) {
    log_.Errorf("client update: %v", st.error());
    return false;
  }
  return true;
}

bool daemonRun::openActivityJournal() {
  const fs::path journal_path = DefaultActivityJournalPath();
  auto journal = openOrMoveAside(journal_path, "recent activity", log_,
                                 [&] { return activity::Open(journal_path, activity::kDefaultGroupLimit); });
  if (!journal) {
    log_.Errorf("recent activity: %v", journal.error());
    return false;
  }
  journal_ = *journal;
  ipc().SetActivitySource(journal_);

  const std::string session_id = base::Uuid::NewRandom().String();
  const auto record_phase = [journal = journal_, session_id, log = log_](std::string_view phase) {
    activity::SessionEvent e;
    e.ID = session_id;
    e.Phase = std::string(phase);
    e.Version = buildVersion();
    if (auto st = journal->RecordSession(e); !st) log.Warnf("session journal: %v", st.error());
  };
  // Only the first end phase of a process is recorded.
  auto end_once = std::make_shared<std::once_flag>();
  record_ = [record_phase, end_once](std::string_view phase) {
    if (phase == "started") {
      record_phase(phase);
      return;
    }
    std::call_once(*end_once, [&] { record_phase(phase); });
  };
  lifecycle_->record = record_;
  record_("started");
  return true;
}

// The provisioner carries every lifecycle operation out on its one task and
// hands the repositories it leaves attached to the loop.
void daemonRun::wireProvisioner() {
  auto provisioner = std::make_shared<DaemonProvisioner>(store_, provisioning_store_, kept_.profiles);
  provisioner_ = provisioner;
  ipc().SetLocalRepositorySource(std::make_shared<localCopyPresentation>(
      store_, localCopyPresentation::Options{
                  .active = [provisioner](const std::string& id) { return !provisioner->ClientID(id).empty(); }}));
  provisioner->SetAdmission(&ipc().OperationAdmission());
  provisioner->SetRecoveryRegistryRoot((state_dir_ / "recovery").string());
  provisioner->SetAttachments(provisioned_attachments_);
  if (std::optional<base::Clock::Duration> first = DeletionResendSetting(std::getenv(kDeletionResendEnv))) {
    provisioner->SetDeletionResendFirst(*first);
  }
  ProvisionerOperationHooks operation_hooks;
  operation_hooks.recoveryKit = NewRecoveryKitHooks();
  InstallRelocationHooks(*provisioner, operation_hooks);
  InstallShelfFetchHooks(*provisioner, operation_hooks);
  provisioner->SetOperationHooks(std::move(operation_hooks));
  ProvisionerAnchorHooks anchor_hooks;
  anchor_hooks.relocationCheck = [&ipc = ipc()](const localrepo::Record& r) {
    return ipc.ValidateRelocationAdmission(r.ServerID, r.RepoID, r.RepoURL);
  };
  anchor_hooks.conversionReady = [&ipc = ipc()](const localrepo::Record& r) {
    return ipc.ConversionAuthorityReady(r.ServerID, r.RepoID);
  };
  provisioner->SetAnchorHooks(std::move(anchor_hooks));
  forget_profile_ = [profile_root = profile_root_, provisioner, transfers = transfers_,
                     log = log_](const std::string& server_id) {
    if (auto st = clientprofile::Remove(profile_root, server_id); !st) {
      log.Warnf("forget revoked server %s: %v", server_id, st.error());
    }
    provisioner->RemoveProfile(server_id);
    if (auto m = transfers.lock()) m->RemoveProfile(server_id);
  };
}

void daemonRun::wireLifecycleService() {
  const std::shared_ptr<DaemonProvisioner> provisioner = provisioner_;
  auto service = std::make_shared<RepositoryLifecycleService>();
  lifecycle_service_ = service;
  service->localIntentMu = provisioner->LocalIntent();
  service->anchorAdmissionCtx = work_;
  // Checked again once the local-intent turn is held: the repository may
  // have been attached, lost its access or stopped while the request waited.
  service->anchorAdmissionCheck = [&ipc = ipc()](const std::string& server_id, const std::string& repo_id) {
    return ipc.ValidateAnchorAdmission(server_id, repo_id);
  };
  // Asked at call time: the Explorer side installs its test later.
  service->anchorEnabled = [provisioner](const std::string& server_id) {
    const auto& enabled = provisioner->AnchorHooks().anchorEnabled;
    return enabled && enabled(server_id);
  };
  service->store = store_;
  service->provisioning = provisioning_store_;
  service->clientID = [provisioner](const std::string& id) { return provisioner->ClientID(id); };
  const auto enqueue = [provisioner](const std::string& operation_id) { provisioner->Enqueue(operation_id); };
  service->onCreate = enqueue;
  service->onRelocate = enqueue;
  service->onLoadDump = enqueue;
  service->onAttach = [provisioner](const AttachmentRequest& r) { provisioner->Enqueue(r.OperationID); };
  service->onRepair = [provisioner](const base::Context& ctx, const std::string& operation_id,
                                    const std::string& strategy) {
    return provisioner->RepairLifecycle(ctx, operation_id, strategy);
  };
  service->onDetach = [provisioner](const base::Context& ctx, const std::string& operation_id) {
    return provisioner->Detach(ctx, operation_id);
  };
  service->onRetryCreate = [provisioner](const base::Context& ctx, const localrepo::Record& record) {
    return provisioner->queueInitialImportRetry(ctx, record);
  };
  service->importProgress = [provisioner](const std::string& operation_id) {
    return provisioner->ImportProgress(operation_id);
  };
  // Shelf copies made for imports lie beside the lifecycle file.
  service->shelfCacheRoot = (DefaultRepositoryLifecyclePath().parent_path() / kShelfCacheDir).string();
  // A deletion that waited for its turn is admitted again on what the
  // registries say then.
  service->deleteAdmissionCheck = [&ipc = ipc()](const std::string& server_id, const std::string& repo_id) {
    return ipc.ValidateRepositoryDeletion(server_id, repo_id);
  };
  ipc().SetRepositoryLifecycleService(service);
}

// HEAD browsing: previews older than their lifetime go once at start-up,
// later ones with each new preview.
void daemonRun::wireHeadBrowsing() {
  const fs::path head_previews = reads::HeadPreviewRoot();
  reads::PrunePreviews(head_previews, reads::kHeadPreviewLifetime, base::Clock::Real()->WallNow());
  head_ = std::make_shared<reads::HeadService>();
  head_->root = profile_root_;
  head_->helper = [] { return nativesvn::NativeSVNPath(); };
  head_->previews = head_previews;
  ipc().SetHeadService(head_);
}

// Enrolment: an activated server's profile goes to the loop, which starts
// its monitor.
void daemonRun::wireEnrolment() {
  const std::shared_ptr<DaemonProvisioner> provisioner = provisioner_;
  activation_ = std::make_shared<ActivationService>();
  activation_->onActive = [&ipc = ipc()](const ActivationStatus& s) { ipc.RegisterActivation(contractActivation(s)); };
  activation_->onProfile = [detachments = detachments_.get(), profile_events = profile_events_, work = work_,
                            log = log_, provisioner, transfers = transfers_](const clientprofile::Profile& p) {
    if (detachments != nullptr) {
      if (auto st = detachments->Reattached(p.ServerID, base::Clock::Real()->WallNow()); !st) {
        log.Warnf("mark server %s reattached: %v", p.ServerID, st.error());
      }
    }
    provisioner->AddProfile(p);
    if (auto m = transfers.lock()) m->AddProfile(p);
    profile_events->Send(work, p);
  };
  ipc().SetActivationService(std::make_shared<daemonActivationService>(activation_));
}

// A server's removal, from the contract's detach or from a realm's removal.
void daemonRun::wireServerRemoval() {
  const std::shared_ptr<DaemonProvisioner> provisioner = provisioner_;
  // The provisioner's part in a server's removal: each working copy of the
  // server is detached (its files kept) before the profile goes.
  ServerDetachProvisionerHooks detach_provisioner;
  detach_provisioner.profile = [provisioner](const std::string& id) { return provisioner->Profile(id); };
  detach_provisioner.detach = [provisioner](const base::Context& ctx, const std::string& operation_id) {
    return provisioner->Detach(ctx, operation_id);
  };
  detach_provisioner.removeProfile = [provisioner](const std::string& id) { provisioner->RemoveProfile(id); };
  ipc().SetServerDetachService(std::make_shared<DaemonServerDetach>(DaemonServerDetachOptions{
      .lifecycle = store_,
      .profileRoot = profile_root_,
      .detachments = detachments_.get(),
      .provisioner = std::move(detach_provisioner),
      .removals = removed_events_,
      .exchange = {},
  }));
  // A realm's removal detaches the server's working copies through the
  // provisioner and, once the server confirmed, forgets the server there
  // and in the loop, which stops its monitor and instances. Its recovery
  // kits go into the registry the deletions use.
  ServerDetachProvisionerHooks removal_provisioner;
  removal_provisioner.profile = [provisioner](const std::string& id) { return provisioner->Profile(id); };
  removal_provisioner.detach = [provisioner](const base::Context& ctx, const std::string& operation_id) {
    return provisioner->Detach(ctx, operation_id);
  };
  removal_provisioner.removeProfile = [provisioner, removed_events = removed_events_](const std::string& id) {
    provisioner->RemoveProfile(id);
    removed_events->Post(id);
  };
  ipc().SetRealmRemovalService(std::make_shared<RealmRemovalClientService>(RealmRemovalOptions{
      .local = NewRealmLocalStore(store_),
      .provisioner = std::move(removal_provisioner),
      .profileRoot = profile_root_,
      .registryRoot = state_dir_ / "recovery",
      .transport = {},
  }));
}

// A server's session time-out and pairing, and which repositories count as
// created here.
void daemonRun::wireServerSettings() {
  const std::shared_ptr<DaemonProvisioner> provisioner = provisioner_;
  // A changed session time-out is stored first, then reaches the
  // provisioner's copy of the profile and the loop, which applies it to the
  // server's repositories.
  ipc().SetSessionTimeoutService(std::make_shared<SessionTimeoutService>(
      profile_root_, provisioner, QueueSessionTimeoutChange(work_, timeout_events_)));
  // A pairing asks the server of the activated profile for a fresh token
  // each time; nothing of it is kept here.
  ipc().SetMobilePairingService(std::make_shared<MobilePairingService>(provisioner));
  // A repository counts as created here when its lifecycle record is one of
  // this installation's creations that the server answered with that
  // repository: every owner judgement of the contract server takes it as
  // the activated realm's until the server's next client view names its
  // owner.
  ipc().SetRepositoryCreatedHere([lifecycle_store = store_, creations = provisioning_store_](
                                     const std::string& server_id, const std::string& repo_id) {
    for (const localrepo::Record& r : lifecycle_store->List()) {
      if (r.ServerID != server_id || r.RepoID != repo_id) continue;
      if (auto op = creations->Get(r.OperationID); op && op->RepoID == repo_id) return true;
    }
    return false;
  });
}

// History reads open a client for the server's current profile on every
// call; the helper is asked for anew each time. The density of a
// repository's history comes from a local index that background runs extend
// through the same reads; a stop ends the runs.
void daemonRun::wireHistoryReads() {
  history_ = std::make_shared<reads::HistoryService>(profile_root_, [] { return nativesvn::NativeSVNPath(); });
  ipc().SetHistoryService(history_);
  const auto wall_now = [] { return base::Clock::Real()->WallNow(); };
  ipc().SetHistoryDensityService(std::make_shared<reads::HistoryDensityService>(
      std::make_shared<historyindex::Index>(reads::DefaultHistoryIndexPath(),
                                            reads::HistoryDensityService::kPageRevisions),
      [history = history_, wall_now](const std::string& server_id,
                                     const std::string& url) -> base::Result<std::shared_ptr<historyindex::Source>> {
        std::shared_ptr<client::Client> reader = TAVREL_TRY(history->reader(server_id));
        return std::make_shared<reads::HistoryIndexSource>(std::move(reader), url, wall_now);
      },
      wall_now, work_));
  if (client_view_.Configured) {
    contract::v1::ActivationStatus configured;
    configured.ServerID = client_view_.ServerID;
    configured.DisplayName = client_view_.DisplayName;
    configured.ClientRole = client_view_.ClientRole;
    ipc().RegisterActivation(std::move(configured));
  }
}

// The realm's services. One realm service carries every realm, grant,
// policy, share, channel and lock-release command to the server of the
// activated profile, one ticket per call; the share listing cache is what
// the listing of all shares answers from, and it takes the state receipts of
// share changes. A change the cache took is only announced; any other puts
// the server on the loop's refresh queue. Without an enrolled server nothing
// is sent and the listing stays empty.
void daemonRun::wireRealmServices() {
  share_cache_ = std::make_shared<publicshares::PublicShareCache>([] { return base::Clock::Real()->WallNow(); });
  realm_ = std::make_shared<RealmAliasService>(RealmAliasServiceOptions{
      .profiles = [provisioner = provisioner_](const std::string& id) { return provisioner->Profile(id); },
      .shareCache = share_cache_,
      .control = {},
      .fetchLinks = {},
  });
  shares_ = std::make_shared<publicshares::RefreshingPublicShareService>(
      realm_,
      [public_share_events = public_share_events_](const base::Context& ctx, const std::string& server_id) {
        public_share_events->Send(ctx, server_id);
      },
      [&ipc = ipc()](const base::Context&, const std::string&) {
        ipc.NewRepoEvent("", publicshares::kPublicSharesChangedEvent);
      });
  ipc().SetRealmAliasService(realm_);
  ipc().SetRealmGrantService(realm_);
  ipc().SetRealmPublicBrandingService(realm_);
  ipc().SetGUIBlobService(realm_);
  ipc().SetEditingPolicyService(realm_);
  ipc().SetUploadChannelService(realm_);
  ipc().SetOwnerLabelResolver(realm_);
  ipc().SetLockReleaseService(realm_);
  ipc().SetPublicShareService(shares_);
  ipc().SetPublicShareSource(share_cache_);
  // The servers' alerts: one task per monitored server whose client offers
  // history reads, its inbox listed among the notices.
  alerts_ = std::make_shared<ServerAlertSources>(
      AlertReadIntervalSetting(std::getenv(kAlertReadIntervalEnv), talk::With("alerts")).value_or(kAlertReadInterval));
  ipc().SetServerNoticeSource(alerts_);
}

bool daemonRun::startContractServer() {
  if (auto st = ipc().Start(root_); !st) {
    // A second daemon would run scanners and publishers on the working
    // copies the first one serves.
    if (base::Is(st.error(), ipcserver::ErrDaemonListening())) {
      log_.Errorf("ipc: cannot start contract server: %v", st.error());
      return false;
    }
    log_.Warnf("ipc: cannot start contract server: %v — CLI commands will use file fallback", st.error());
    listening_ = false;
  }
  return true;
}

void daemonRun::fillLoopInputs() {
  loop_.repos = std::move(active_repos_);
  // The Subversion clients of anchors reach the Explorer side through the
  // provisioner's hooks, installed by now when the helper is usable.
  loop_.projectWorkItem = provisioner_->AnchorHooks().projectAnchorWorkItem;
  loop_.completeWorkItems = provisioner_->AnchorHooks().completeAnchorWorkItems;
  loop_.anchorBoundRevision = provisioner_->AnchorHooks().anchorBoundRevision;
  loop_.activation = client_view_;
  loop_.profiles = std::move(kept_.profiles);
  loop_.profileEvents = profile_events_;
  loop_.timeoutEvents = timeout_events_;
  loop_.removedEvents = removed_events_;
  loop_.publicShareEvents = public_share_events_;
  loop_.projectRealmAlias = [realm = realm_](const std::string& server_id, const std::string& realm_id,
                                             const std::string& alias) {
    return realm->ProjectAlias(server_id, realm_id, alias);
  };
  loop_.shareLister = realm_;
  loop_.shareCache = share_cache_;
  loop_.startAlerts = [alerts = alerts_](
                          const base::Context& ctx, std::shared_ptr<client::Client> svn, const std::string& server_id,
                          const std::string& client_id, const std::string& service_url,
                          const std::string& cache_path) -> std::function<void(const clientview::View&)> {
    std::shared_ptr<AlertReader> reader = ClientAlertReader(std::move(svn));
    if (!reader) return {};
    return alerts->start(ctx, std::move(reader), server_id, client_id, service_url, cache_path);
  };
  loop_.attachmentEvents = provisioned_attachments_;
  loop_.lifecycle = store_;
  loop_.ipc = &ipc();
  loop_.detachments = detachments_.get();
  loop_.gate = gate_;
  loop_.mutex = mutex_;
  loop_.activityJournal = journal_;
  loop_.forgetProfile = forget_profile_;
  loop_.profileRoot = profile_root_.string();
  loop_.stopProvisioning = [provisioner = provisioner_](const base::Context& ctx, const std::string& server_id,
                                                        const std::string& repo_id) {
    return provisioner->StopRepository(ctx, server_id, repo_id);
  };
}

void daemonRun::startProvisioner() {
  runtime::Go(work_, "the provisioner", [provisioner = provisioner_, work = work_] { provisioner->Run(work); });
}

// The Explorer anchors are built after the contract server, the lifecycle
// store and the provisioner and before the provisioner's task: their hooks
// and services are in place before the first request and the first
// lifecycle operation.
void daemonRun::wireExplorerAnchors() {
  auto exe = detail::executablePath();
  anchors_ = anchors::explorerAnchors(work_, anchors::explorerAnchorsDeps{
                                                 .contract = &ipc(),
                                                 .lifecycle = store_,
                                                 .provisioner = provisioner_,
                                                 .profiles = profile_root_,
                                                 .nativeSVN = nativesvn::NativeSVNPath(),
                                                 .daemonVersion = buildVersion(),
                                                 .executable = exe ? *exe : fs::path(),
                                                 .journal = journal_,
                                             });
}

void daemonRun::startExplorerAnchors() {
  if (!anchors_ || !anchors_->run) return;
  runtime::Go(work_, "the Explorer anchors",
              [run = anchors_->run, owner = anchors_->owner, work = work_] { run(work); });
}

// Unfinished history exports are closed or finished before the runner is
// reachable.
void daemonRun::openHistoryExports() {
  historyexport::Config export_cfg;
  export_cfg.Journal = historyexport::DefaultHistoryExportPath();
  // The trees come through the same reads as the history commands.
  export_cfg.Reader = [history =
                           history_](const std::string& server_id) -> base::Result<std::shared_ptr<client::Client>> {
    std::shared_ptr<client::Client> reader = TAVREL_TRY(history->reader(server_id));
    if (!client::Offering(reader.get(), client::Operation::kHistoryTree)) {
      return base::Fail("history: SVN client cannot export trees");
    }
    return reader;
  };
  // An export's destination must stay clear of every repository's folder.
  export_cfg.Roots = [lifecycle_store = store_] { return LiveRepositoryRoots(*lifecycle_store); };
  export_cfg.FoldCase = true;
  export_cfg.Admission = &ipc().OperationAdmission();
  export_cfg.Log = log_;
  exports_ = std::make_shared<historyexport::Runner>(std::move(export_cfg));
  if (auto st = exports_->Recover(); !st) log_.Warnf("history exports recovery: %v", st.error());
  ipc().SetHistoryExportService(ipcserver::NewHistoryExportService(exports_));
  unwire_exports_.emplace(ipc());
}

// The loop's task answers both waiters: the daemon's stop and the memory
// guard.
void daemonRun::startSupervisor() {
  runtime::Go(work_, "the repository supervisor", [this, work = work_] {
    base::Status st = runDynamicSupervisedRepositories(work, loop_);
    supervisor_done_.Send(st);
    memory_supervisor_done_.Send(st);
  });
}

void daemonRun::startMemoryGuard() {
  memory_guard_ = std::thread([this] {
    runMemorySafety(
        root_, ipc(), *lifetime_, stop_work_, memory_supervisor_done_,
        [lifecycle = lifecycle_] { lifecycle->MarkRestart(); }, state_dir_,
        [this](const base::Error& err) {
          log_.Errorf("memory stop: %v", err);
          memory_stop_failed_ = true;
          cancel_root_();
        });
    memory_done_.Fire();
  });
}

// Waits for the loop to end and for a memory stop it started; the exit code
// so far.
int daemonRun::waitForSupervisor() {
  int code = 0;
  base::Status result = base::Ok();
  if (auto got = supervisor_done_.Receive(base::Context::Background()); got && *got) result = **got;
  if (!result) {
    log_.Errorf("repository supervisor: %v", result.error());
    // The launcher restarts only a daemon that ends with a failure. A stop
    // that was asked for is none even when an instance outlasted its
    // deadline: its stop still runs to the end before the process does.
    if (!root_.IsDone()) code = 1;
  }
  stop_watch_->Step("the memory-safety stop");
  if (runtime::MemoryStopping(work_)) memory_done_.WaitForever();
  if (memory_stop_failed_) code = 1;
  return code;
}

// Stops what the start-up started, in reverse, then restarts the process
// when that was asked for; what is left goes with the members.
int daemonRun::stop(int code) {
  action_ = lifecycle_->action.load();
  if (action_ == kActionRestart) {
    record_("restarting");
  } else if (work_.IsDone()) {
    record_("stopping");
  }
  stop_work_();
  cancel_root_();
  stop_watch_->Step("the memory guard");
  memory_guard_.join();
  stop_watch_->Step("the daemon's tasks");
  lifetime_->Wait();
  stop_watch_->Step("the contract server");
  if (listening_) ipc().Stop();
  stop_watch_->Step("the daemon's services");
  if (action_ == kActionRestart) {
    if (auto st = restartCurrentProcess(); !st) {
      log_.Errorf("restart daemon: %v", st.error());
      code = 1;
    }
  }
  return code;
}

}  // namespace

int runDaemon(const std::vector<std::string>& args) {
  memoryguard::KeepHeapSmall();
  daemonRun run;
  if (!run.loadConfiguration(args)) return kFatal;
  run.rollBackUnfinishedUpdate();
  run.watchSignalsAndStop();
  if (!run.openProfiles()) return kFatal;
  run.makeLoopChannels();
  if (!run.openContractServer()) return kFatal;
  run.startLifetime();
  if (!run.startTransfers()) return kFatal;
  if (!run.openRepositoryLifecycle() || !run.configureClientUpdate() || !run.openActivityJournal()) return kFatal;
  run.wireProvisioner();
  run.wireLifecycleService();
  run.wireHeadBrowsing();
  run.wireEnrolment();
  run.wireServerRemoval();
  run.wireServerSettings();
  run.wireHistoryReads();
  run.wireRealmServices();
  run.wireExplorerAnchors();
  if (!run.startContractServer()) return kFatal;
  run.fillLoopInputs();
  run.startProvisioner();
  run.startExplorerAnchors();
  run.openHistoryExports();
  run.startSupervisor();
  run.startMemoryGuard();
  return run.stop(run.waitForSupervisor());
}

}  // namespace tavrel::cmd
