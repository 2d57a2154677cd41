// explorer_anchors.cpp: building the anchors' parts and wiring them.
#include "pkg/anchors/explorer_anchors.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "internal/anchorrepair/linux_system.hpp"
#include "internal/winlayer/registry.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "pkg/anchorbridge/helper_version.hpp"
#include "pkg/anchorqueue/queue.hpp"
#include "pkg/anchors/batch.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/client.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/config/config.hpp"
#include "pkg/explorershortcut/explorer_shortcut.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/reads/head_service.hpp"
#include "pkg/registrationevidence/trace.hpp"
#include "pkg/virtualfolders/preference.hpp"
#include "pkg/virtualfolders/service.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;
namespace ab = anchorbridge;
namespace fs = std::filesystem;

// How often a connected anchor's provider is asked whether the platform
// still sees it.
constexpr auto kProviderWatch = 30s;

// Everything the anchors of one daemon are made of; it lives as long as the
// daemon keeps the task.
struct anchorsRoom {
  explorerAnchorsDeps deps;
  fs::path helper;
  // Shared with the virtual folders service, so enabled() and that service work on one and the
  // same preference object.
  std::shared_ptr<virtualfolders::anchorOptions> options;
  std::unique_ptr<registrationevidence::registrationEvidence> evidence;
  // Declared before the shell, which keeps a pointer to the manager's move waiters; members are
  // destroyed in reverse order, so the shell goes first.
  std::unique_ptr<anchorManager> manager;
  std::unique_ptr<anchorshell::anchorShell> shell;
  // The folder actions; with the queue once its file has opened.
  std::shared_ptr<anchorBatchAdapter> batch;
  // Null until the queue's file has opened; afterwards it and batch are the same object. The
  // release queue ports test it on each call.
  std::shared_ptr<anchorQueuedBatchAdapter> queued;
  // Filled near the end of WireAvailable, after the port that reads it has been made; the port
  // therefore refers to the room and takes no copy.
  anchorseed::Dependencies seed;
  winlayer::Registry registry;

  bool enabled(const std::string& server_id) const { return virtualfolders::virtualEnabled(options.get(), server_id); }
  // Finds the manager when the runner is called, not when it is made. The runner holds a plain
  // pointer to the room and must not be called after the room is gone.
  ab::verbRunner call() {
    return [this](const base::Context& ctx, const std::string& in, const std::vector<std::string>& args) {
      return manager->call(ctx, in, args);
    };
  }
};

// The registration evidence of one verb: the trace variables for the child
// and its standard error into the root's journal after the run.
std::function<void()> TraceVerb(registrationevidence::registrationEvidence& evidence,
                                const std::vector<std::string>& args, ab::verbOptions& options) {
  // Evidence decides whether these arguments are traced. If not, the options stay untouched and
  // the caller gets an empty function, which has to be tested before it is called.
  std::optional<registrationevidence::registrationTracedCommand> prepared = evidence.prepare(args);
  if (!prepared) return {};
  auto trace = std::make_shared<registrationevidence::registrationTracedCommand>(std::move(*prepared));
  // The options get only a plain pointer to this string, and the returned function is what keeps
  // it alive. The caller must hold that function until the verb has ended, then call it to write
  // what was collected.
  auto err = std::make_shared<std::string>();
  // Assigns the whole list, so entries set earlier in the options' environment are replaced.
  options.environment = {{"TAVREL_REGISTRATION_TRACE", trace->mode()},
                         {"TAVREL_REGISTRATION_OPERATION", trace->operation()}};
  options.standard_error = err.get();
  return [trace, err] { trace->Write(*err); };
}

// The folder actions: the plain service first, replaced by the one with
// the release queue once the queue's file has opened; without it the
// queue's commands answer that the service is unavailable.
void WireBatch(anchorsRoom& room) {
  explorerAnchorsDeps& d = room.deps;
  // The deps serve two adapters: copied into the plain one and moved into the queued one, after
  // which they are not used again.
  anchorBatchDeps deps{
      .manager = room.manager.get(),
      .lifecycle = d.lifecycle,
      .contract = d.contract,
      .svn =
          [profiles = d.profiles, native = d.nativeSVN](const std::string& server_id) {
            return reads::ProfileSVN(profiles, native, server_id, "svn:anchor:");
          },
      .helper = room.helper,
      .log = d.log,
  };
  room.batch = std::make_shared<anchorBatchAdapter>(deps);
  // Set before the store is touched, so either early return below leaves the contract server with
  // working folder actions.
  d.contract->SetAnchorBatch(room.batch);
  base::Result<std::string> store = room.manager->releaseStore();
  if (!store) {
    d.log.Warnf("Explorer release queue unavailable: %v", store.error());
    return;
  }
  base::Result<std::unique_ptr<anchorqueue::Store>> queue = anchorqueue::Store::Open(fs::path(*store) / "queue.json");
  if (!queue) {
    d.log.Warnf("Explorer release queue unavailable: %v", queue.error());
    return;
  }
  // A queue can open and still have given up some of its entries; each is logged and the rest of
  // the queue is used.
  for (const std::string& why : (*queue)->Dropped()) d.log.Warnf("Explorer release queue dropped %s", why);
  room.queued = std::make_shared<anchorQueuedBatchAdapter>(std::move(deps), std::move(*queue));
  // Lets go of the room's hold on the plain adapter; the next line replaces it in the contract
  // server too.
  room.batch = room.queued;
  d.contract->SetAnchorBatch(room.queued);
}

// The manager, the shell and the folder preparation call each other, so no order of building
// satisfies them all at once. The callbacks break the circle: they hold the room's address and
// look up the part when called. None of them may run before this function has finished, and the
// room must outlive the provisioner and contract server callbacks set here.
void WireAvailable(const base::Context& ctx, anchorsRoom& room) {
  explorerAnchorsDeps& d = room.deps;
  // Without a lifecycle store the preference is loaded against an empty list of records.
  std::vector<localrepo::Record> records = d.lifecycle ? d.lifecycle->List() : std::vector<localrepo::Record>{};
  room.options = virtualfolders::loadAnchorOptions(virtualfolders::anchorOptionsPath(d.profiles), records);
  // A preference that failed to load is only reported; the options object stays in use and the
  // wiring goes on.
  if (const auto& err = room.options->loadError()) d.log.Warnf("virtual folder preference: %v", *err);
  // The evidence gets a function and not the records read above, so it sees the store as it is at
  // each call.
  room.evidence =
      std::make_unique<registrationevidence::registrationEvidence>(registrationevidence::registrationEvidenceDeps{
          .profiles = d.profiles,
          .lifecycle = [store = d.lifecycle] { return store ? store->List() : std::vector<localrepo::Record>{}; },
          .helper = room.helper,
          .daemon_version = d.daemonVersion,
      });

  anchorPorts ports;
  // A plain pointer on purpose: the room owns the manager and the manager owns these ports, so a
  // shared pointer here would keep the room alive for ever.
  anchorsRoom* r = &room;
  ports.prepare = [r](const base::Context& c, const localrepo::Record& rec) {
    return anchorseed::prepare(r->seed, c, rec);
  };
  ports.startProvider = [r](const base::Context& c, const localrepo::Record& rec) -> base::Result<startedProvider> {
    // A failed start returns its error from here. On success the streams and the signal that the
    // provider has finished move on to the manager, which knows the latter as stopRequested.
    anchorshell::registeredHelper started = TAVREL_TRY(r->shell->startRegisteredAnchorHelper(c, rec));
    return startedProvider{.streams = std::move(started.streams), .stopRequested = std::move(started.providerFinished)};
  };
  ports.reconcileShellQueue = [r](const base::Context& c) {
    // Once the context is done a failure is expected and not logged; otherwise it is a debug line
    // and the caller is not told.
    if (auto st = r->shell->reconcileShellQueueFor(c, nullptr); !st && !c.IsDone()) {
      r->deps.log.Debugf("shell registration: %v", st.error());
    }
  };
  ports.reconcileShellRoots = [r](const base::Context& c) {
    r->shell->reconcileShellWith(
        c, [r](const std::string& sid) { return anchorshell::readAnchorShellRoots(r->registry, sid); });
  };
  ports.watchProvider = [r](const base::Context& c, providerStatus status, std::function<void()> lost) {
    anchorseed::watchAnchorProvider(
        c, kProviderWatch, [r] { return r->manager->providerSuspected(); }, status, lost);
  };
  ports.scanDamage = [](const std::string& folder) -> base::Result<std::vector<std::string>> {
    // Made anew for each scan, so scans share no connection or state through the room.
    anchorrepair::LinuxSystem system(winlayer::cloudfiles::DefaultSocketPath());
    // An error from the scan is passed on as such, which keeps "could not look" apart from an
    // empty list, "nothing damaged".
    std::vector<anchorrepair::Damaged> found = TAVREL_TRY(anchorrepair::Scan(system, folder));
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (anchorrepair::Damaged& d : found) paths.push_back(std::move(d.Path));
    return paths;
  };
  // The same function goes to the manager, the shell, the folder preparation, the provisioner's
  // hooks and the shortcut service, so they cannot disagree on whether a server's virtual folders
  // are on.
  const auto enabled = [r](const std::string& server_id) { return r->enabled(server_id); };
  ports.virtualEnabled = enabled;
  ports.traceVerb = [r](const std::vector<std::string>& args, ab::verbOptions& options) {
    return TraceVerb(*r->evidence, args, options);
  };
  ports.svn = [profiles = d.profiles, native = d.nativeSVN](const std::string& server_id) {
    return reads::ProfileSVN(profiles, native, server_id, "svn:anchor:");
  };
  ports.journal = d.journal;
  ports.tickReleaseQueue = [r](const base::Context& c) {
    // The queue is wired after the manager is built and not at all without a contract server, so
    // its presence is tested at each tick.
    if (r->queued) r->queued->tick(c);
  };
  ports.waitReleaseQueue = [r] {
    // Returns at once when there is no queue to wait for.
    if (r->queued) r->queued->wait();
  };
  // Without a contract server this port stays empty.
  if (d.contract != nullptr) {
    ports.activityChanged = [contract = d.contract](const std::string& repo_id) {
      contract->NewRepoEvent(repo_id, "activity.changed");
    };
  }
  // One lock for the manager, the shell, the shortcut and the virtual folders service, so their
  // local changes exclude each other and those of the provisioner. Null without a provisioner.
  const std::shared_ptr<provisioner::LocalIntentLock> lock = d.provisioner ? d.provisioner->LocalIntent() : nullptr;
  managerOptions options{.helper = room.helper,
                         .contract = d.contract,
                         .lifecycle = d.lifecycle,
                         .log = d.log,
                         .localIntent = lock,
                         .profiles = d.profiles,
                         .daemonVersion = d.daemonVersion};
  // The environment settings must be applied before the options are moved into the manager below;
  // later changes would not reach it. An unset variable arrives as null.
  applyAdoptPauseSetting(options, std::getenv(kAdoptPauseEnv));
  applyDamageWatchSetting(options, std::getenv(kDamageWatchEnv));
  applyTreeRefreshSetting(options, std::getenv(kTreeRefreshEnv));
  room.manager = std::make_unique<anchorManager>(std::move(options), std::move(ports));
  // The manager is not replaced after this point, so the callbacks below can hold its address
  // directly.
  anchorManager* m = room.manager.get();
  const auto wake = [m] { m->notifyLifecycle(); };
  anchorshell::shellDeps shell;
  shell.lifecycle = d.lifecycle;
  shell.localIntentMu = anchorshell::adaptLocalIntent(lock);
  // Left empty without a lock, as there is then nobody to wait for it.
  if (lock) shell.creationWaiters = [lock] { return lock->Waiters(); };
  // The first half of an exchange: the shell sees who waits in the manager, and setShellWaiters
  // below gives the manager the shell's waiters. The second half has to wait until the shell
  // exists.
  shell.moveWaiters = &m->moveWaiters();
  shell.virtualEnabled = enabled;
  shell.wake = wake;
  shell.helper = room.helper;
  shell.call = room.call();
  shell.fetchTrace = [m](const std::string& folder, const std::string& repo_id) {
    return m->openFetchTrace(folder, repo_id);
  };
  shell.publishPhase = [m](const localrepo::Record& rec, std::string_view phase) {
    m->phases().setRuntime(phase, "", {rec.ServerID, rec.RepoID});
  };
  // This is the context given to explorerAnchors at start-up, not the one later passed to the
  // task's run.
  shell.managerCtx = ctx;
  shell.log = d.log;
  room.shell = std::make_unique<anchorshell::anchorShell>(std::move(shell));
  m->setShellWaiters(&room.shell->shellWaiters());

  // Filled in place, because the prepare port made earlier already refers to this member.
  room.seed.call = room.call();
  room.seed.svn = [profiles = d.profiles, native = d.nativeSVN](const std::string& server_id) {
    return reads::ProfileSVN(profiles, native, server_id, "svn:anchor:");
  };
  room.seed.virtualEnabled = enabled;
  room.seed.queueShell = [r](const localrepo::Record& rec) { return r->shell->enqueue(rec); };
  room.seed.wake = wake;
  room.seed.log = d.log;
  room.seed.platform = &cloudfiles::DefaultPlatform();

  if (d.provisioner) {
    // Starts from the hooks the provisioner already has and hands the whole set back below, so
    // those not assigned here keep their value.
    provisioner::ProvisionerAnchorHooks hooks = d.provisioner->AnchorHooks();
    hooks.anchorEnabled = enabled;
    hooks.detachAnchor = [m](const base::Context& c, const localrepo::Record& rec) { return m->detach(c, rec); };
    hooks.quiesceAnchor = [m](const base::Context& c, const localrepo::Record& rec) {
      return m->quiesceRelocation(c, rec);
    };
    hooks.traceAnchorRelocation = [r](const base::Context& c, const localrepo::Record& rec, const std::string& phase) {
      r->evidence->traceRelocation(c, phase, rec, [r](const base::Context& cc, const std::vector<std::string>& args) {
        // A snapshot is evidence only: its answer changes nothing.
        auto answer = r->manager->call(cc, "", args);
        (void)answer;
      });
    };
    hooks.anchorChanged = wake;
    hooks.projectAnchorWorkItem = [m](const base::Context& c, const config::Repo& repo,
                                      const client::ProjectionRemoval& item) {
      return m->projectSVNWorkItem(c, repo, item);
    };
    hooks.completeAnchorWorkItems = [m](const base::Context& c, const config::Repo& repo) {
      return m->completeSVNWorkItems(c, repo);
    };
    hooks.anchorBoundRevision = [m](const localrepo::Record& rec) { return m->anchorMergeBoundRevision(rec); };
    hooks.conversionChanged = [store = d.lifecycle, contract = d.contract](const std::string& operation_id) {
      if (!store || !contract) return;
      // The hook names an operation while clients follow repositories, so the record is looked up
      // for its repository. An operation without a record sends no event.
      if (auto rec = store->Get(operation_id)) contract->NewRepoEvent(rec->RepoID, "repo.state_changed");
    };
    d.provisioner->SetAnchorHooks(std::move(hooks));
  }

  if (d.contract != nullptr) {
    d.contract->SetVirtualFoldersService(
        std::make_shared<virtualfolders::virtualFoldersService>(virtualfolders::virtualFoldersDeps{
            .options = room.options,
            .profiles = d.profiles,
            .lifecycle = d.lifecycle,
            .tryLocalIntent = [lock]() -> virtualfolders::localIntentTurn {
              // A null turn covers two cases: there is no lock at all, or it could not be entered
              // now.
              if (!lock) return nullptr;
              auto held = lock->TryEnterAheadOfObservers(base::Context::Background());
              if (!held) return nullptr;
              // The hold moves into a shared object, so it lasts until the last copy of the turn
              // is gone.
              return std::make_shared<provisioner::LocalIntentRelease>(std::move(*held));
            },
            .changed = [wake](const std::string&, bool) { wake(); },
        }));
    auto shortcut = std::make_shared<explorershortcut::Service>(explorershortcut::Deps{
        .localIntentMu = lock,
        .lifecycle = d.lifecycle,
        .call = room.call(),
        .virtualFoldersEnabled = enabled,
        .enqueueShellRegistration = [r](const localrepo::Record& rec) { return r->shell->enqueue(rec); },
        .wake = wake,
        .guardChanged = [contract = d.contract](
                            const std::string& repo_id) { contract->NewRepoEvent(repo_id, "repo.state_changed"); },
    });
    explorershortcut::wireExplorerShortcut(*d.contract, room.call(), std::move(shortcut));
    d.contract->SetAnchorPrecheck([m](const std::string& local_path) { return m->precheck(local_path); });
    d.contract->SetAnchorDownload([m](const base::Context& c, const std::string& server_id, const std::string& repo_id,
                                      const std::string& path) { return m->download(c, server_id, repo_id, path); });
    d.contract->SetAnchorRelease([m](const base::Context& c, const std::string& server_id, const std::string& repo_id,
                                     const std::string& path) { return m->release(c, server_id, repo_id, path); });
    // Needs the manager for its store and the contract server for its registration, so it comes
    // after the one and inside the test for the other.
    WireBatch(room);
    d.contract->SetAnchorConsent([m](const base::Context& c, const contract::v1::RepoAnchorConsentPayload& p) {
      return m->consent(c, p.ServerID, p.RepoID, p.BlockID, p.Allow);
    });
  }
}

}  // namespace

fs::path anchorHelperPath(const fs::path& executable) {
  if (const char* env = std::getenv("TAVREL_CFAPI")) {
    // Blanks alone count as not set: " /opt/x " gives "/opt/x", while "  " goes on to the search
    // beside the program. The path is not checked here; the compatibility check in explorerAnchors
    // is what meets a wrong one.
    const std::string_view value = base::TrimSpace(env);
    if (!value.empty()) return fs::path(std::string(value));
  }
  // Without this return the parent folder would be empty too, and the helper would be looked for
  // in the working directory.
  if (executable.empty()) return {};
  const fs::path beside = executable.parent_path() / "tavrel-cfapi";
  struct stat st {};
  // stat follows symbolic links, so a link to the helper is accepted and a link to a folder is
  // not. Whether the file can be executed is not tested here.
  if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  return {};
}

std::optional<explorerAnchorsTask> explorerAnchors(const base::Context& ctx, explorerAnchorsDeps deps) {
  // Done before the deps are moved into the room and before either early way out, so the mode is
  // set whatever becomes of the helper.
  if (deps.contract != nullptr) deps.contract->SetPartialAnchorMode(true);
  auto room = std::make_shared<anchorsRoom>();
  room->deps = std::move(deps);
  room->helper = anchorHelperPath(room->deps.executable);
  std::string unavailable;
  if (room->helper.empty()) {
    unavailable = std::string(kHelperMissing);
  } else if (auto st = ab::anchorHelperCompatible(ctx, room->helper, room->deps.daemonVersion); !st) {
    room->deps.log.Warnf("Explorer anchor helper unavailable: %v", st.error());
    unavailable = st.error().Message();
  }
  // Both failures meet here: no helper found, or one that did not pass the check. The text is kept
  // because the task shows it as the reason.
  if (!unavailable.empty()) {
    if (!room->deps.lifecycle) return std::nullopt;
    // This manager gets empty ports and no shell, so only runUnavailable may be started on it, not
    // run.
    room->manager = std::make_unique<anchorManager>(
        managerOptions{.contract = room->deps.contract, .lifecycle = room->deps.lifecycle, .log = room->deps.log},
        anchorPorts{});
    anchorManager* m = room->manager.get();
    // The function holds a plain pointer to the manager; owner is what keeps the manager alive.
    // Whoever starts run must keep owner until it has returned.
    return explorerAnchorsTask{.owner = room,
                               .run = [m, unavailable](const base::Context& c) { m->runUnavailable(c, unavailable); }};
  }
  // Must be complete before the task is handed out, since run reaches the shell and the folder
  // preparation through the ports wired here.
  WireAvailable(ctx, *room);
  anchorManager* m = room->manager.get();
  return explorerAnchorsTask{.owner = room, .run = [m](const base::Context& c) { m->run(c); }};
}

}  // namespace tavrel::anchors
