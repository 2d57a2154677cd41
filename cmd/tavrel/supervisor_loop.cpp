// supervisor_loop.cpp: the daemon's main loop over the repositories it runs.
#include "cmd/tavrel/supervisor_loop.hpp"

#include <map>
#include <random>
#include <set>
#include <string>

#include "pkg/clientprofile/folders.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/provisioner/detach_run.hpp"
#include "pkg/provisioner/relocation.hpp"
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

namespace tavrel::cmd::detail {

using provisioner::PublicationRelocationPreparer;
using provisioner::StripWorkingCopyMetadataWithRetry;
using canonicalrebuild::CanonicalRecoveryLifecycle;
using canonicalrebuild::RecoverCanonicalWorkingCopy;
using repoinstances::AnchorMergeRevisionFrom;
using repoinstances::DaemonRepoStarter;
using repoinstances::MakeDaemonRepoStarter;
using repoinstances::NewPassportOpener;
using repoinstances::PassportOpenerDeps;
using repoinstances::ReadOnlyDependencies;
using repoinstances::ReadWriteDependencies;
using repoinstances::RepoRuntime;
using repoinstances::RepoRuntimes;
using repoinstances::RepoSVNFactory;
using statelane::AnswerAttachment;
using statelane::ApplyRealmOwnership;
using statelane::AttachedProjection;
using statelane::AttachmentQueue;
using statelane::IsDetachedClient;
using statelane::MonitorLoop;
using statelane::MonitorParams;
using statelane::MonitorRegistry;
using statelane::NewLoopInstanceControl;
using statelane::ProjectionTransition;
using statelane::ProjectionUpdate;
using statelane::ProjectionUpdateActivation;
using statelane::ProvisionedAttachment;
using statelane::QuiesceProjectedRuntime;
using statelane::ReapplyProjectedView;
using statelane::ReconcileProjectedView;
using statelane::ReservationProjectionCoordinator;
using statelane::StartMonitor;
using statelane::StartProfileMonitor;
using statelane::SyncProjectionKnowledge;
using statelane::ViewFreshness;
using statelane::kProjectionQueueCapacity;

namespace {

using statelane::ProjectionLog;
using serverdetach::LifecycleRecord;
using serverdetach::RemoteCleanupKey;
using serverdetach::RemoteCleanupServices;
using serverdetach::RemoteCleanupStore;
using serverdetach::CleanupRemoteDeletedCopies;
using serverdetach::DetachLifecycleRecord;
using serverdetach::RefusedProfileCause;
using serverdetach::RemovalMailbox;
using serverdetach::WorkingCopiesOf;

// A queue the loop may be given or not: an absent one never has anything.
template <typename Q>
struct optionalQueue {
  // May be null: the queues taken from the loop's inputs are optional, and both methods below test
  // for that before using the pointer.
  std::shared_ptr<Q> q;
  // An absent queue yields a signal that does not fire, so the combined wait can list nine signals
  // without asking which queues exist.
  base::Signal Ready() const { return q ? q->Ready() : base::Signal::Never(); }
  bool Has() const { return q && q->Size() > 0; }
};

// A repository the server deleted or withdrew, and the queue its outcome is
// answered on.
struct repositoryDeletionUpdate {
  // Names the repository by server and repository identifier, the same key that runtimes_ and the
  // supervisor use.
  reposupervisor::Key key;
  // Shared by the asker and the loop, so it stays valid for the loop's answer even when the asker
  // has stopped waiting and let go of its own reference.
  std::shared_ptr<base::BoundedQueue<base::Status>> done;
};
constexpr size_t kRepositoryDeletionCapacity = 16;

// Closes the coordinator's scheduler on every return path of the loop.
struct coordinatorCloser {
  // Must not be null, because the destructor calls Close without a check.
  std::shared_ptr<ReservationProjectionCoordinator> c;
  ~coordinatorCloser() { c->Close(); }
};

// The loop's queues, each numbered by its place here.
struct loopQueues {
  // The place in this list is the queue's number. The signals in Wait, the numbers pushed in Ready
  // and the cases of serveOne follow the same order, so a queue added or moved here has to be
  // changed in those three places and in serveEvents too.
  optionalQueue<base::BoundedQueue<clientprofile::Profile>> profiles;
  optionalQueue<base::BoundedQueue<clientprofile::Profile>> timeouts;
  optionalQueue<RemovalMailbox> removed;
  optionalQueue<base::BoundedQueue<std::string>> shares;
  optionalQueue<base::BoundedQueue<ProjectionUpdate>> updates;
  optionalQueue<base::BoundedQueue<ProjectionUpdate>> syncs;
  optionalQueue<AttachmentQueue> attachments;
  optionalQueue<base::BoundedQueue<repositoryDeletionUpdate>> deletions;
  optionalQueue<base::BoundedQueue<std::string>> detached;

  // Waits until a queue is ready or ctx ends (false).
  bool Wait(const base::Context& ctx) const {
    // The signals are kept in locals because the wait takes their addresses, and they have to live
    // until it returns.
    const base::Signal s0 = profiles.Ready(), s1 = timeouts.Ready(), s2 = removed.Ready(), s3 = shares.Ready(),
                       s4 = updates.Ready(), s5 = syncs.Ready(), s6 = attachments.Ready(), s7 = deletions.Ready(),
                       s8 = detached.Ready();
    return base::Wait(ctx, {&s0, &s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8}).has_value();
  }
  // The numbers of the queues that hold something.
  std::vector<int> Ready() const {
    // Built afresh on each pass and in rising order. With a profile, an update and a deletion
    // pending it holds 0, 4 and 7.
    std::vector<int> ready;
    if (profiles.Has()) ready.push_back(0);
    if (timeouts.Has()) ready.push_back(1);
    if (removed.Has()) ready.push_back(2);
    if (shares.Has()) ready.push_back(3);
    if (updates.Has()) ready.push_back(4);
    if (syncs.Has()) ready.push_back(5);
    if (attachments.Has()) ready.push_back(6);
    if (deletions.Has()) ready.push_back(7);
    if (detached.Has()) ready.push_back(8);
    return ready;
  }
};

// One run of the loop over the repositories, in named steps. The members
// are declared in the order the steps make them, so that on every return
// they are destroyed in reverse: the monitor loop before the supervisor, the
// supervisor before the runtimes its starter reads, and the coordinator's
// scheduler closed after all of them.
class supervisorRun {
 public:
  // Keeps references to ctx and in rather than copies, so both must outlive the run.
  supervisorRun(const base::Context& ctx, const supervisorLoopInputs& in);
  // Not copyable: loop_ and starter_ hold addresses of members of this object, and a copy would go
  // on working with the original's maps and supervisor.
  supervisorRun(const supervisorRun&) = delete;
  supervisorRun& operator=(const supervisorRun&) = delete;

  // The public steps are called once each, in the order they are declared here. makeSupervisor
  // needs the runtimes and wireMonitorLoop needs the supervisor, while applyConfiguredRepositories
  // looks at what startMonitors left in monitored_.
  void wireCoordinator();
  void collectConfiguredRepositories();
  void makeSupervisor();
  void wireMonitorLoop();
  void startMonitors();
  base::Status applyConfiguredRepositories();
  void serveEvents();
  base::Status stopAll();

 private:
  std::function<void(const std::string&, bool)> detachedHandler() const;
  ReadWriteDependencies readWriteDeps() const;
  PassportOpenerDeps passportDeps() const;
  bool paused(const std::string& server_id) const { return coordinator_->Paused(server_id); }
  // Stops the server's instances within kInstanceStopDeadline. Callers log a failure and carry on.
  base::Status suspend(const std::string& server_id);
  // Takes at most one item from the queue of that number and hands it to the matching handler.
  void serveOne(int queue);
  void onProfile(const clientprofile::Profile& p);
  void onRemoved(const std::string& server_id);
  void onDetached(const std::string& server_id);
  void onDeletion(const repositoryDeletionUpdate& d);
  void onTimeout(const clientprofile::Profile& p);
  void onUpdate(const ProjectionUpdate& u);
  void onSync(const ProjectionUpdate& u);
  void onShare(const std::string& server_id);
  void onAttachment(const ProvisionedAttachment& m);
  // The view is null when the loop holds none for the repository's server. The same goes for
  // onNewAttachment.
  void onQuiesceAttachment(const ProvisionedAttachment& m, const clientview::View* view);
  void onNewAttachment(const ProvisionedAttachment& m, const clientview::View* view);
  void retryUnstarted(const std::string& server_id, const clientview::View& view);
  void handOverView(const std::string& server_id, const clientview::View& view);

  const base::Context& ctx_;
  const supervisorLoopInputs& in_;
  const std::shared_ptr<ViewFreshness> freshness_;
  const std::shared_ptr<MonitorRegistry> registry_;
  const std::filesystem::path profile_root_;
  // Sized from the profiles known at the start: three profiles give room for eight events.
  const std::shared_ptr<base::BoundedQueue<std::string>> detached_events_;
  const std::shared_ptr<base::BoundedQueue<repositoryDeletionUpdate>> deletions_;
  const std::shared_ptr<ReservationProjectionCoordinator> coordinator_;
  const coordinatorCloser close_coordinator_;
  // The callbacks hold the coordinator weakly: it owns them.
  const std::weak_ptr<ReservationProjectionCoordinator> weak_coordinator_;
  // The runtimes live as long as the loop; the starter reads them inside the
  // supervisor's calls, which all run on this task.
  RepoRuntimes runtimes_;
  // The configured repositories grouped by server, filled by collectConfiguredRepositories and
  // read once by applyConfiguredRepositories.
  std::map<std::string, std::vector<reposupervisor::Desired>> initial_;
  ReadWriteDependencies rw_;
  ReadOnlyDependencies ro_;
  std::shared_ptr<DaemonRepoStarter> starter_;
  // Empty until makeSupervisor fills it, because the starter it needs does not exist when the run
  // is constructed. The steps after that one dereference it without a check.
  std::optional<reposupervisor::Supervisor> supervisor_;
  std::shared_ptr<base::BoundedQueue<ProjectionUpdate>> updates_;
  std::shared_ptr<base::BoundedQueue<ProjectionUpdate>> syncs_;
  // The view the loop works with for each server. The handlers take a missing entry to mean that
  // no view has arrived yet, and onSync compares generations against it.
  std::map<std::string, clientview::View> current_views_;
  // Attached repositories whose instance did not start (a full disk, a
  // folder out of reach for a moment): each sync of their server's view
  // tries them again until they run.
  std::set<reposupervisor::Key> unstarted_;
  // Servers that have a monitor. It is filled through the pointer in loop_, and startMonitors and
  // applyConfiguredRepositories read it to avoid serving a server twice.
  std::map<std::string, bool> monitored_;
  std::shared_ptr<publicshares::PublicShareRefreshCoordinator> share_refresh_;
  // Points into in_.shareCache, which owns it. Null when there is no cache or when the cache does
  // not offer this interface, so each use tests it.
  publicshares::PublicShareDetachedSetter* share_detached_ = nullptr;
  MonitorLoop loop_;
};

// The members are initialised in the order of their declaration, not of this list: the closer and
// the weak pointer both read coordinator_, so it has to stay declared before them.
supervisorRun::supervisorRun(const base::Context& ctx, const supervisorLoopInputs& in)
    : ctx_(ctx),
      in_(in),
      freshness_(std::make_shared<ViewFreshness>()),
      registry_(std::make_shared<MonitorRegistry>()),
      profile_root_(in.profileRoot.empty() ? clientprofile::DefaultRoot() : std::filesystem::path(in.profileRoot)),
      detached_events_(std::make_shared<base::BoundedQueue<std::string>>(2 * in.profiles.size() + 2)),
      deletions_(std::make_shared<base::BoundedQueue<repositoryDeletionUpdate>>(kRepositoryDeletionCapacity)),
      coordinator_(ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx, in.ipc)),
      close_coordinator_{coordinator_},
      weak_coordinator_(coordinator_) {}

// Sets the callbacks through which the coordinator reports to the loop. They capture shared or
// weak pointers and copies instead of this, so none of them reaches into the run's members.
void supervisorRun::wireCoordinator() {
  // The capacity is read from the server state stored beside the coordinator's cache file. When
  // the coordinator is gone or knows no cache path for the server, the answer is a status with
  // State "unknown" rather than no status. The one reader is shared by all calls of the source.
  in_.ipc->SetServerCapacitySource(
      [weak_coordinator = weak_coordinator_, reader = std::make_shared<reservationclient::ServerCapacityReader>()](
          const std::string& server_id) -> std::optional<contract::v1::StorageCapacityStatus> {
        contract::v1::StorageCapacityStatus unknown;
        unknown.State = "unknown";
        auto c = weak_coordinator.lock();
        if (!c) return unknown;
        auto cache_path = c->CachePath(server_id);
        if (!cache_path) return unknown;
        return reader->LoadBeside(*cache_path, server_id, base::Clock::Real()->WallNow());
      });
  coordinator_->onServerDisplayName = [ipc = in_.ipc](const std::string& server_id, const std::string& name) {
    ipc->SetBrokerServerDisplayName(server_id, name);
  };
  coordinator_->lifecycle = in_.lifecycle;
  // Runs on the caller's task: it queues the deletion and waits until onDeletion has answered. It
  // must not be called from the loop's own task, which would then wait for an answer that only it
  // can give.
  coordinator_->onRepositoryDeleted = [deletions = deletions_](const base::Context& c, const reposupervisor::Key& key) {
    // One slot is enough, since onDeletion sends one answer on each of its paths, and it lets that
    // answer be stored even if the caller's context ended first.
    auto done = std::make_shared<base::BoundedQueue<base::Status>>(1);
    if (!deletions->Send(c, repositoryDeletionUpdate{key, done})) return c.Err();
    // The answer queue is never closed: Receive answers or fails.
    auto answer = done->Receive(c);
    if (!answer) return base::Status(base::Fail(answer.error()));
    return std::move(**answer);
  };
  coordinator_->onDetached = detachedHandler();
  // The generation and its time are recorded before the registry publishes, so that the published
  // freshness can take them in.
  coordinator_->onServerViewProduced = [freshness = freshness_, registry = registry_](const std::string& server_id,
                                                                                      int64_t generation,
                                                                                      base::WallTime produced_at) {
    freshness->Produced(server_id, generation, produced_at);
    registry->publishFreshness(server_id);
  };
}

// A server found detached stops its monitor and is recorded as detached (and
// forgotten); one found attached again is marked reattached.
std::function<void(const std::string&, bool)> supervisorRun::detachedHandler() const {
  // The coordinator is captured weakly because the coordinator itself stores this function; a
  // strong pointer would make the two keep each other alive.
  return [freshness = freshness_, registry = registry_, detached_events = detached_events_, ctx = ctx_,
          share_cache = in_.shareCache, detachments = in_.detachments, lifecycle = in_.lifecycle,
          profile_root = profile_root_, forget = in_.forgetProfile,
          weak_coordinator = weak_coordinator_](const std::string& server_id, bool detached) {
    freshness->Detached(server_id, detached);
    if (detached) {
      // Polling ends here at once, while the instances are stopped later: the supervisor may be
      // called only on the loop's task, so the event sent next leads to onDetached, which suspends
      // them there.
      registry->stopMonitor(server_id);
      detached_events->Send(ctx, server_id);
    }
    registry->publishFreshness(server_id);
    // The share cache is told in both directions, detached and attached again. A cache without
    // this interface, or no cache at all, is passed over.
    if (auto* setter = dynamic_cast<publicshares::PublicShareDetachedSetter*>(share_cache.get()))
      setter->SetDetached(server_id, detached);
    const base::Clock::WallTime now = base::Clock::Real()->WallNow();
    // With a detachment store the change is recorded there. Without one, a detached server is
    // still forgotten, and a reattached one needs nothing more here.
    if (detachments != nullptr) {
      if (detached) {
        clientprofile::Profile profile;
        // If the coordinator is gone or holds no profile for the server, the record is still made,
        // with the display name and address of an empty profile.
        if (auto c = weak_coordinator.lock()) profile = c->Profile(server_id).value_or(clientprofile::Profile{});
        std::vector<LifecycleRecord> records;
        // The records of all servers are converted, and the server's own working copies are picked
        // from them further down by its identifier. Without a lifecycle store the list stays
        // empty.
        if (lifecycle) {
          for (const localrepo::Record& r : lifecycle->List()) records.push_back(DetachLifecycleRecord(r));
        }
        detachment::Record record;
        record.ServerID = server_id;
        record.DisplayName = profile.DisplayName;
        record.Address = profile.Address;
        record.Cause = RefusedProfileCause(profile_root, profile);
        record.WorkingCopies = WorkingCopiesOf(records, server_id);
        record.At = now;
        // A failed write is logged and does not stop the rest: the server is forgotten all the
        // same.
        if (auto st = detachments->RecordFirstNoticed(record); !st) {
          ProjectionLog(server_id).Warnf("record detachment: %v", st.error());
        }
        // Called after the record is made, because the record's name, address and cause are taken
        // from the profile that is about to be forgotten.
        if (forget) forget(server_id);
      } else if (auto st = detachments->Reattached(server_id, now); !st) {
        ProjectionLog(server_id).Warnf("mark server reattached: %v", st.error());
      }
    } else if (detached && forget) {
      forget(server_id);
    }
  };
}

// Fills two maps from the configuration: initial_ with what should run for each server, and
// runtimes_ with what the starter needs to run it. Nothing is started yet.
void supervisorRun::collectConfiguredRepositories() {
  std::map<std::string, base::Duration> timeouts;
  for (const clientprofile::Profile& p : in_.profiles) {
    // A zero or negative timeout in a profile counts as unset and is replaced by the default, so
    // the values in this map are positive as long as that default is.
    timeouts[p.ServerID] =
        p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : clientprofile::kDefaultSessionTimeout;
  }
  // Taken by value, since the timeout is filled in below and the copy is then moved into
  // runtimes_.
  for (config::Repo r : in_.repos) {
    // Upload shelves get neither a runtime nor a desired entry here; onNewAttachment turns them
    // away as well.
    if (r.Purpose == "upload_shelf") continue;
    // The repository's own timeout wins, then its server's. A repository with 0 whose profile says
    // 30 seconds gets 30 seconds; if the profile says 0 it gets the default; if no profile names
    // the server it stays at zero.
    if (r.SessionTimeout <= base::Duration::zero()) {
      auto t = timeouts.find(r.ServerID);
      r.SessionTimeout = t != timeouts.end() ? t->second : base::Duration::zero();
    }
    std::shared_ptr<ipcserver::RepoState> state =
        in_.ipc->RegisterRepoAccess(r.ID, r.RepoURL, r.LocalPath, r.ServerID, r.Access);
    const reposupervisor::Key key{r.ServerID, r.ID};
    // Without a server's view to go by, each configured repository is wanted as active and is
    // shown under its identifier.
    initial_[r.ServerID].push_back(reposupervisor::Desired{.Key = key,
                                                           .Access = r.Access,
                                                           .State = "active",
                                                           .URL = r.RepoURL,
                                                           .DisplayName = r.ID,
                                                           .EditingPolicy = "",
                                                           .SessionTimeout = r.SessionTimeout});
    // Has to come last in the loop body, because r is moved from here and the registration and the
    // desired entry above still read its fields.
    runtimes_[key] = RepoRuntime{std::move(r), std::move(state)};
  }
}

void supervisorRun::makeSupervisor() {
  // Both dependency sets are complete before the starter is made, since they are handed to it in
  // that call.
  rw_ = readWriteDeps();
  ro_.pause = &in_.ipc->SyncPause();
  ro_.activity = in_.activityJournal;
  ro_.ipc = in_.ipc;
  ro_.reservations = coordinator_;
  // The starter keeps the address of runtimes_, so later additions and removals in that map reach
  // it without being passed on.
  starter_ = MakeDaemonRepoStarter(ctx_, &runtimes_,
                                   RepoSVNFactory({.projectWorkItem = in_.projectWorkItem,
                                                   .completeWorkItems = in_.completeWorkItems,
                                                   .reservations = coordinator_}),
                                   rw_, ro_, PublicationRelocationPreparer(in_.lifecycle));
  // Built in place and not replaced afterwards, which keeps the address that wireMonitorLoop takes
  // from it valid for the rest of the run.
  supervisor_.emplace(starter_);
}

ReadWriteDependencies supervisorRun::readWriteDeps() const {
  ReadWriteDependencies rw;
  // The server rebuild that a held commit's recovery plan may hand over to:
  // the instance leaves this loop, the working copy is rebuilt with every
  // local file kept, and the instance comes back, all through the loop's own
  // attachment channel.
  if (in_.attachmentEvents) {
    // Set only when there is an attachment queue, because the rebuild takes the instance out of
    // the loop and brings it back through that queue. Otherwise the member stays unset.
    rw.canonicalRebuild = [rebuild = CanonicalRecoveryLifecycle(
                               ctx_, NewLoopInstanceControl(in_.attachmentEvents),
                               [](const base::Context& c, const config::Repo& repo, client::Client& svn) {
                                 return RecoverCanonicalWorkingCopy(c, repo, svn);
                               })](const base::Context& c, const config::Repo& repo,
                                   std::shared_ptr<client::Client> svn) -> base::Status {
      // Checked first because the rebuild takes the client by reference.
      if (!svn) return base::Fail("canonical recovery requires the repository's client");
      return rebuild(c, repo, *svn);
    };
  }
  // Given the lifecycle store as it is, which may be null: other steps of this loop allow for a
  // daemon without one.
  rw.anchorMergeRevision = AnchorMergeRevisionFrom(in_.lifecycle, in_.anchorBoundRevision);
  rw.hideMetadataFolder = [](const std::filesystem::path& folder) {
    return cloudfiles::HideFolder(cloudfiles::DefaultPlatform(), folder.string());
  };
  rw.gate = in_.gate;
  rw.mutex = in_.mutex;
  rw.ipc = in_.ipc;
  rw.activity = in_.activityJournal;
  rw.reservations = coordinator_;
  // Passport tickets always go with the profile the state lane holds now,
  // and ownership comes from the lane's cached observations.
  rw.openPassports = NewPassportOpener(passportDeps());
  // A copy whose editing policy no longer asks for passports starts only
  // once nothing of its passports is unfinished.
  rw.checkSettledPassports = [](const std::filesystem::path& store) {
    return passport::CheckSettledStore(store.string());
  };
  return rw;
}

// Each of these functions asks the coordinator at the moment of the call and has an answer for the
// case that it is already gone, so an opener that outlives the loop gets a refusal or nothing at
// all.
PassportOpenerDeps supervisorRun::passportDeps() const {
  // A local copy, so that the lambdas capture the pointer's value and not this.
  const std::weak_ptr<ReservationProjectionCoordinator> weak_coordinator = weak_coordinator_;
  return PassportOpenerDeps{
      .profiles = [weak_coordinator](const std::string& server_id) -> std::optional<clientprofile::Profile> {
        auto c = weak_coordinator.lock();
        return c ? c->Profile(server_id) : std::nullopt;
      },
      .ownership = [weak_coordinator](const base::Context& c, const std::shared_ptr<client::Client>& svn,
                                      const config::Repo& repo) -> base::Result<passport::OwnershipView> {
        auto lane = weak_coordinator.lock();
        // Without the coordinator or the client ownership cannot be established, and the caller
        // gets an error instead of an empty view that could be read as nobody owning the path.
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
        // A function that does nothing, not an empty one: calling an empty std::function throws,
        // and this way the caller can end its mutation without testing the result.
        if (!c) return [] {};
        return c->BeginMutation(key);
      },
      .observeRelease =
          [weak_coordinator](const reposupervisor::Key& key, const std::string& wc, const std::string& path,
                             const std::string& token) {
            // With the coordinator gone there is nobody left to tell, and the release goes
            // unreported.
            if (auto c = weak_coordinator.lock()) c->ObserveRelease(key, wc, path, token);
          },
      .build = nullptr,
  };
}

// Fills loop_, the set of pointers and callbacks the monitors work with. It must run after
// makeSupervisor, whose supervisor it dereferences, and before startMonitors.
void supervisorRun::wireMonitorLoop() {
  // Updates and syncs have separate queues because they are served differently: onUpdate takes
  // over a new view, while onSync deals with a view whose generation is already in current_views_.
  updates_ = std::make_shared<base::BoundedQueue<ProjectionUpdate>>(kProjectionQueueCapacity);
  syncs_ = std::make_shared<base::BoundedQueue<ProjectionUpdate>>(kProjectionQueueCapacity);
  share_refresh_ = publicshares::PublicShareRefreshCoordinator::Create(ctx_, in_.shareLister, in_.shareCache, in_.ipc);
  share_refresh_->refreshLinksState = publicshares::RefreshPublicLinksState;
  share_detached_ = dynamic_cast<publicshares::PublicShareDetachedSetter*>(in_.shareCache.get());
  // The refresh coordinator is captured by shared pointer, so it lives at least as long as this
  // callback can be called.
  coordinator_->onStatePoll = [share_refresh = share_refresh_](const std::string& server_id,
                                                               const clientview::View& view) {
    share_refresh->PollDue(server_id, view);
  };

  loop_.daemonCtx = ctx_;
  loop_.ipc = in_.ipc;
  // A plain pointer into the optional member. Like the addresses of the maps below it is good only
  // while this run exists.
  loop_.supervisor = &*supervisor_;
  loop_.runtimes = &runtimes_;
  // May be null. The pointer is borrowed; in_.lifecycle keeps the store alive.
  loop_.lifecycle = in_.lifecycle.get();
  loop_.currentViews = &current_views_;
  loop_.monitored = &monitored_;
  loop_.freshness = freshness_;
  loop_.registry = registry_;
  loop_.updates = updates_;
  loop_.syncs = syncs_;
  loop_.shareRefresh = share_refresh_;
  loop_.shareCache = in_.shareCache;
  loop_.startAlerts = in_.startAlerts;
  loop_.projectRealmAlias = in_.projectRealmAlias;
  // Held strongly here, unlike in the coordinator's own callbacks: these functions are stored in
  // loop_, which the coordinator does not own, so no cycle arises.
  const std::shared_ptr<ReservationProjectionCoordinator> coordinator = coordinator_;
  loop_.resume = [coordinator](const std::string& server_id) { return coordinator->Resume(server_id); };
  loop_.updateProfile = [coordinator](const clientprofile::Profile& p) { coordinator->UpdateProfile(p); };
  loop_.updateView = [coordinator](const std::string& server_id, const clientview::View& view) {
    coordinator->UpdateView(server_id, view);
  };
  loop_.isDetachedClient = [](const base::Error& err) { return IsDetachedClient(err); };
  loop_.detectDetached = [coordinator](const std::string& server_id, const base::Error& err) {
    coordinator->detectDetached(server_id, err);
  };
  loop_.brokerDisplayName = [](const std::string& cache_path,
                               const std::string& server_id) -> base::Result<std::optional<std::string>> {
    // A failure to load the stored state is returned as an error, while a missing state or an
    // empty name is a success without a value, so the caller can tell a broken file from a name
    // not yet known.
    auto mirrored =
        TAVREL_TRY(reservationclient::LoadServerState(reservationclient::ServerStatePath(cache_path), server_id));
    if (!mirrored || mirrored->ServerDisplayName.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{mirrored->ServerDisplayName};
  };
}

// The monitors of the servers with a profile, then the one the
// configuration names when no profile covers it.
void supervisorRun::startMonitors() {
  // A profile that cannot be restored is logged and skipped, so that one bad profile does not keep
  // the other servers from being monitored.
  for (const clientprofile::Profile& p : in_.profiles) {
    if (base::Status st = StartProfileMonitor(loop_, p, false); !st) {
      ProjectionLog(p.ServerID).Errorf("restore profile: %v", st.error());
    }
  }
  // Has to follow the loop over the profiles, because that is what enters the covered servers in
  // monitored_. Checked earlier, a server with a profile could get a second monitor from the
  // configuration.
  if (const auto& proj = in_.activation.Projection; proj && !monitored_.contains(in_.activation.ServerID)) {
    MonitorParams params;
    params.serverID = in_.activation.ServerID;
    params.displayName = in_.activation.DisplayName;
    params.identityFile = in_.activation.IdentityFile;
    params.knownHosts = in_.activation.KnownHosts;
    params.syncConfig = clientview::SyncConfig{
        .WorkingCopy = proj->WorkingCopy, .RelativeViewPath = proj->RelativeViewPath, .CachePath = proj->CachePath};
    params.interval = proj->Interval;
    // Like a failed profile, this is logged only. The server then has no monitor from here, and
    // unless it is in monitored_ its configured repositories are applied in the next step.
    if (base::Status st = StartMonitor(loop_, params); !st) {
      ProjectionLog(params.serverID).Errorf("start configured monitor: %v", st.error());
    }
  }
}

// The configured repositories of servers that no monitor serves; a failure
// stops every instance and is the loop's answer.
base::Status supervisorRun::applyConfiguredRepositories() {
  // std::map keeps the servers in byte order of their identifiers.
  for (const auto& [server_id, desired] : initial_) {
    // A server recorded as detached keeps its configured repositories stopped across a restart of
    // the daemon.
    if (detachment::Current(in_.detachments, server_id)) continue;
    // For a monitored server the instances come from its view through onUpdate, so the
    // configuration must not be applied on top of it.
    if (monitored_.contains(server_id)) continue;
    // The configuration carries no generation of its own, so its repositories are applied as
    // generation 1.
    if (base::Status st = supervisor_->ApplyWithTransition(ctx_, server_id, 1, desired); !st) {
      // Servers earlier in the map may already be running, so they are stopped before returning.
      // The caller is told why the application failed, not how the stopping went.
      base::IgnoreError(stopAll(), "the failed application is the answer");
      return st;
    }
  }
  return base::Ok();
}

// Runs until ctx ends and handles one item at a time on this task. The handlers can therefore
// share the maps and the supervisor without locks, but a slow handler delays all the other queues.
void supervisorRun::serveEvents() {
  const loopQueues queues{.profiles = {in_.profileEvents},
                          .timeouts = {in_.timeoutEvents},
                          .removed = {in_.removedEvents},
                          .shares = {in_.publicShareEvents},
                          .updates = {updates_},
                          .syncs = {syncs_},
                          .attachments = {in_.attachmentEvents},
                          .deletions = {deletions_},
                          .detached = {detached_events_}};
  std::mt19937 pick(std::random_device{}());
  while (!ctx_.IsDone()) {
    // False means that ctx ended during the wait.
    if (!queues.Wait(ctx_)) break;
    // Of several ready queues one is taken at random, so that none can
    // keep the others waiting.
    const std::vector<int> ready = queues.Ready();
    // A signal may have fired with nothing left to take. The loop then waits again, and the draw
    // below is spared an empty list, for which size minus one would wrap around.
    if (ready.empty()) continue;
    // Both bounds of the distribution are included, hence the minus one. With queues 0, 4 and 7
    // ready the index is 0, 1 or 2, and index 1 serves queue 4. What stays behind is still counted
    // as ready on the next pass.
    serveOne(ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(pick)]);
  }
}

void supervisorRun::serveOne(int queue) {
  // The input queues are dereferenced without a null check: a number gets here only if Has found
  // that queue present and not empty. TryReceive still tests for an item, so an empty queue does
  // not block the loop.
  switch (queue) {
    case 0:
      if (auto p = in_.profileEvents->TryReceive()) onProfile(*p);
      break;
    case 1:
      if (auto p = in_.timeoutEvents->TryReceive()) onTimeout(*p);
      break;
    case 2:
      if (auto id = in_.removedEvents->TryReceive()) onRemoved(*id);
      break;
    case 3:
      if (auto id = in_.publicShareEvents->TryReceive()) onShare(*id);
      break;
    case 4:
      if (auto u = updates_->TryReceive()) onUpdate(*u);
      break;
    case 5:
      if (auto u = syncs_->TryReceive()) onSync(*u);
      break;
    case 6:
      if (auto m = in_.attachmentEvents->TryReceive()) onAttachment(*m);
      break;
    case 7:
      if (auto d = deletions_->TryReceive()) onDeletion(*d);
      break;
    case 8:
      if (auto id = detached_events_->TryReceive()) onDetached(*id);
      break;
  }
}

base::Status supervisorRun::stopAll() {
  // With the process stopping for memory, the instances are given as long as they need. This and
  // the stop below start from a background context because ctx_ has usually ended by now, and a
  // stop bound to it would be cut off at once.
  if (runtime::MemoryStopping(ctx_)) return supervisor_->Stop(base::Context::Background());
  auto [sctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kInstanceStopDeadline);
  base::Status st = supervisor_->Stop(sctx);
  cancel();
  return st;
}

base::Status supervisorRun::suspend(const std::string& server_id) {
  // Derived from ctx_, unlike in stopAll: if the daemon ends meanwhile, the suspension gives way
  // and stopAll does the stopping.
  auto [sctx, cancel] = base::Context::WithTimeout(ctx_, kInstanceStopDeadline);
  base::Status st = supervisor_->SuspendServer(sctx, server_id);
  cancel();
  return st;
}

void supervisorRun::onProfile(const clientprofile::Profile& p) {
  // An activation is a new enrolment: a server removed on this computer
  // before is no longer shown as detached.
  freshness_->Detached(p.ServerID, false);
  // The detached marks are cleared before the monitor starts, so that its first reports do not
  // meet a server still shown as detached.
  if (share_detached_ != nullptr) share_detached_->SetDetached(p.ServerID, false);
  if (base::Status st = StartProfileMonitor(loop_, p, true); !st) {
    ProjectionLog(p.ServerID).Errorf("start activated profile: %v", st.error());
  }
}

void supervisorRun::onRemoved(const std::string& server_id) {
  // The pause comes first. Updates, syncs, timeouts and share requests of this server may still be
  // queued, and their handlers drop them as long as paused() is true.
  coordinator_->pauseRemoved(server_id);
  registry_->stopMonitor(server_id);
  freshness_->Detached(server_id, true);
  if (share_detached_ != nullptr) share_detached_->SetDetached(server_id, true);
  const talk::Logger log = ProjectionLog(server_id);
  // A failed suspension is logged and the removal goes on, since the generation below has to be
  // forgotten in either case.
  if (base::Status st = suspend(server_id); !st) log.Warnf("suspend removed server: %v", st.error());
  // Activated again, the server keeps a client view for the new enrolment,
  // whose generations start over; the old enrolment's would refuse them all.
  supervisor_->ForgetGeneration(server_id);
  log.Infof("server removed on this computer; polling stopped until it is activated again");
}

void supervisorRun::onDetached(const std::string& server_id) {
  // The event was queued earlier, and the server may have been resumed before its turn came. Only
  // a server that is still paused is suspended.
  if (!paused(server_id)) return;
  if (base::Status st = suspend(server_id); !st) {
    ProjectionLog(server_id).Warnf("suspend detached repositories: %v", st.error());
  }
}

// Withdraws a repository in steps: record the deletion, drop the runtime, stop the instance and
// its provisioning, then clean the working copies. A failed step skips the later ones of these,
// but each path answers d.done, because the coordinator's callback is waiting on it.
void supervisorRun::onDeletion(const repositoryDeletionUpdate& d) {
  const reposupervisor::Key& key = d.key;
  // Recorded before anything is taken apart. If it cannot be recorded, the instance keeps running
  // and the caller gets the error.
  base::Status st = in_.lifecycle ? in_.lifecycle->ObserveRemoteDeletion(key.ServerID, key.RepoID)
                                  : base::Status(base::Fail("repository lifecycle store is unavailable"));
  if (!st) {
    d.done->Send(ctx_, std::move(st));
    return;
  }
  // Not put back when a later step fails: the deletion is on record by now, and onNewAttachment
  // refuses a repository so marked.
  runtimes_.erase(key);
  {
    // One deadline covers both the instance and the provisioning, so the second gets only the time
    // the first has left.
    auto [dctx, cancel] = base::Context::WithTimeout(ctx_, kInstanceStopDeadline);
    st = supervisor_->DetachLocal(dctx, key);
    if (st && in_.stopProvisioning) st = in_.stopProvisioning(dctx, key.ServerID, key.RepoID);
    cancel();
  }
  // The copies are touched only after the instance and any provisioning have stopped, so that
  // nothing of this daemon is at work in the folder while its metadata is removed.
  if (st) {
    RemoteCleanupStore store(in_.lifecycle);
    RemoteCleanupServices services;
    // Points to a local object, which is enough because the cleanup below returns its result
    // before this block ends.
    services.lifecycle = &store;
    services.native_svn_path = [] { return nativesvn::NativeSVNPath(); };
    services.strip_metadata = [](const base::Context& c, const std::string& folder, const std::string& op) {
      return StripWorkingCopyMetadataWithRetry(c, folder, op);
    };
    // Runs under ctx_ and not under the stop deadline above, which is meant for stopping instances
    // and not for work on the disk.
    st = CleanupRemoteDeletedCopies(ctx_, services, RemoteCleanupKey{key.ServerID, key.RepoID});
  }
  auto view = current_views_.find(key.ServerID);
  // Done after a failure too, because the runtime is already gone from runtimes_ and the contract
  // server has to show that. A server without a view is synced with an empty one.
  SyncProjectionKnowledge(in_.ipc, key.ServerID, view != current_views_.end() ? view->second : clientview::View{},
                          runtimes_, in_.lifecycle.get());
  if (st) {
    talk::With("state:" + key.ServerID)
        .Infof("repository %s withdrawn by server; local files preserved, metadata removed", key.RepoID);
  }
  // Sent last, so that whoever waits for the answer finds the contract server already up to date.
  d.done->Send(ctx_, std::move(st));
}

void supervisorRun::onTimeout(const clientprofile::Profile& p) {
  if (paused(p.ServerID)) return;
  // The coordinator gets the new profile even when no view is held yet and the handler returns
  // early below.
  coordinator_->UpdateProfile(p);
  const base::Duration timeout =
      p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : clientprofile::kDefaultSessionTimeout;
  for (auto& [key, rt] : runtimes_) {
    // The stored configuration is changed before the view is applied again, because the
    // reapplication takes the timeouts from these runtimes.
    if (key.ServerID == p.ServerID) rt.config.SessionTimeout = timeout;
  }
  auto view = current_views_.find(p.ServerID);
  // Without a view there is nothing to apply again; the new timeout waits in runtimes_.
  if (view == current_views_.end()) return;
  base::Status st =
      ReapplyProjectedView(ctx_, *supervisor_, in_.ipc, p.ServerID, runtimes_, in_.lifecycle.get(), view->second);
  // Once the loop is ending, a failure is expected from the cancelled context and is not logged.
  // onUpdate and onNewAttachment do the same.
  if (!st && !ctx_.IsDone()) ProjectionLog(p.ServerID).Errorf("apply session timeout: %v", st.error());
  coordinator_->requestRefresh(p.ServerID, true);
}

void supervisorRun::onUpdate(const ProjectionUpdate& u) {
  if (paused(u.serverID)) return;
  // Stored before the reconciliation and kept if that fails, so a later sync of the same
  // generation is accepted and can retry the instances that did not start.
  current_views_[u.serverID] = u.view;
  // The view's own creation time is passed on when it has one. Without it the freshness gets no
  // time rather than the current one.
  freshness_->Synced(
      u.serverID, u.view.Generation,
      u.view.GeneratedAt ? std::optional<base::Clock::WallTime>(u.view.GeneratedAt->time) : std::nullopt);
  // Comes after Synced, so that the activation registered with the contract server carries the
  // freshness of this view and not of the one before.
  in_.ipc->RegisterActivation(freshness_->Apply(ProjectionUpdateActivation(u, runtimes_, in_.projectRealmAlias)));
  base::Status st =
      ReconcileProjectedView(ctx_, *supervisor_, in_.ipc, u.serverID, runtimes_, in_.lifecycle.get(), u.view);
  // The coordinator and the share refresh get the view from this handler only after it was
  // reconciled, so they do not work from a view the supervisor refused.
  if (!st) {
    if (!ctx_.IsDone()) {
      ProjectionLog(u.serverID).Errorf("reconcile generation %d: %v", u.view.Generation, st.error());
    }
    return;
  }
  coordinator_->UpdateView(u.serverID, u.view);
  share_refresh_->requestRefresh(u.serverID, u.view, true);
}

void supervisorRun::onSync(const ProjectionUpdate& u) {
  if (paused(u.serverID)) return;
  auto view = current_views_.find(u.serverID);
  // A sync counts only for the generation the loop already holds. If it holds 7 and a sync for 8
  // arrives before its update, the sync is dropped, and onUpdate does the work for 8.
  if (view == current_views_.end() || view->second.Generation != u.view.Generation) return;
  // Retried before the knowledge is synced, so that an instance started now is already part of
  // what the contract server is told.
  retryUnstarted(u.serverID, u.view);
  SyncProjectionKnowledge(in_.ipc, u.serverID, u.view, runtimes_, in_.lifecycle.get());
  share_refresh_->requestRefresh(u.serverID, u.view, false);
}

// Tries again to start the server's attached repositories that failed before. They are applied
// together, so they leave unstarted_ together or stay for the next sync.
void supervisorRun::retryUnstarted(const std::string& server_id, const clientview::View& view) {
  std::vector<reposupervisor::Key> waiting;
  for (auto it = unstarted_.begin(); it != unstarted_.end();) {
    // A repository detached or withdrawn in the meantime has lost its runtime and must not be
    // tried again. Such keys are removed for all servers, not just this one.
    if (!runtimes_.contains(*it)) {
      it = unstarted_.erase(it);
      continue;
    }
    // Copied into a separate list, so the keys can be erased from the set further down without
    // disturbing a walk over it.
    if (it->ServerID == server_id) waiting.push_back(*it);
    ++it;
  }
  if (waiting.empty()) return;
  // Ownership goes into the runtimes first, because the desired state on the next line is computed
  // from them. onNewAttachment keeps the same order.
  ApplyRealmOwnership(server_id, view, runtimes_);
  // Describes the server's attached repositories as a whole and not just the waiting ones.
  const auto desired = AttachedProjection(server_id, view, runtimes_);
  // The first failure was logged; the same one again each sync would only
  // repeat it.
  if (!supervisor_->ApplyLocalAttachment(ctx_, server_id, view.Generation, desired, ProjectionTransition(runtimes_))) {
    return;
  }
  for (const reposupervisor::Key& key : waiting) {
    unstarted_.erase(key);
    ProjectionLog(server_id).Infof("attach repository %s: started on a later try", key.RepoID);
  }
}

void supervisorRun::onShare(const std::string& server_id) {
  if (paused(server_id)) return;
  auto view = current_views_.find(server_id);
  // Without a view the request is dropped, since a refresh needs one to work from.
  if (view != current_views_.end()) share_refresh_->requestRefresh(server_id, view->second, true);
}

void supervisorRun::handOverView(const std::string& server_id, const clientview::View& view) {
  // The contract server learns of the change before the coordinator does.
  SyncProjectionKnowledge(in_.ipc, server_id, view, runtimes_, in_.lifecycle.get());
  if (loop_.updateView) loop_.updateView(server_id, view);
}

void supervisorRun::onAttachment(const ProvisionedAttachment& m) {
  auto found = current_views_.find(m.Repo.ServerID);
  // Points into current_views_. Elements of a std::map keep their address when others are added or
  // removed, and the handlers run on this task, so the pointer holds for the whole call.
  const clientview::View* view = found != current_views_.end() ? &found->second : nullptr;
  if (m.Quiesce) {
    onQuiesceAttachment(m, view);
  } else {
    onNewAttachment(m, view);
  }
}

// An instance that leaves the loop for a while (quiesced) or for good
// (detached).
void supervisorRun::onQuiesceAttachment(const ProvisionedAttachment& m, const clientview::View* view) {
  const config::Repo& r = m.Repo;
  const std::string& server_id = r.ServerID;
  const reposupervisor::Key key{server_id, r.ID};
  // A detach needs no view, while a quiesce does, which is why the test for a missing view comes
  // only after this block.
  if (m.Detach) {
    std::optional<RepoRuntime> removed;
    if (auto it = runtimes_.find(key); it != runtimes_.end()) {
      // Taken out of the map before the supervisor is called but kept aside, so that a failed
      // detach can put it back as it was.
      removed = std::move(it->second);
      runtimes_.erase(it);
    }
    base::Status st = supervisor_->DetachLocal(ctx_, key);
    if (!st) {
      // The instance could not be detached, so the loop goes on treating the repository as its
      // own.
      if (removed) runtimes_[key] = std::move(*removed);
    } else if (view != nullptr) {
      handOverView(server_id, *view);
    } else {
      // Without a view there is nothing to sync the contract server with, so it is told of this
      // one repository directly.
      in_.ipc->MarkRepoDetached(server_id, r.ID);
    }
    AnswerAttachment(m, std::move(st));
    return;
  }
  if (view == nullptr) {
    AnswerAttachment(m, base::Fail("attached runtime or authoritative projection is unavailable"));
    return;
  }
  AnswerAttachment(m, QuiesceProjectedRuntime(ctx_, *supervisor_, runtimes_, in_.lifecycle.get(), m, *view));
}

// A repository the provisioner left attached, new to the loop or back in it.
void supervisorRun::onNewAttachment(const ProvisionedAttachment& m, const clientview::View* view) {
  const config::Repo& r = m.Repo;
  const std::string& server_id = r.ServerID;
  const reposupervisor::Key key{server_id, r.ID};
  const localrepo::Store* lifecycle = in_.lifecycle.get();
  // The server may have withdrawn the repository while it was out of the loop. Starting it again
  // would bring back a copy that onDeletion has dealt with.
  if (lifecycle != nullptr && lifecycle->RemoteDeleted(server_id, r.ID)) {
    AnswerAttachment(m, base::Fail("repository withdrawn during recovery"));
    return;
  }
  // Refused before anything is registered. The contract server is still synced when a view is
  // held, so that it can take note of the shelf.
  if (r.Purpose == localrepo::kPurposeUploadShelf) {
    AnswerAttachment(m, base::Fail("canonical recovery is unavailable for upload shelves"));
    if (view != nullptr) SyncProjectionKnowledge(in_.ipc, server_id, *view, runtimes_, lifecycle);
    return;
  }
  // Covers a server that was removed or detached while the repository was being worked on; its
  // instances are to stay stopped.
  if (paused(server_id)) {
    AnswerAttachment(m, base::Fail("server access suspended during recovery"));
    return;
  }
  // Replacing the entry would pull the configuration and state away from an instance that may be
  // running, so the second attachment is refused and the first left as it is.
  if (runtimes_.contains(key)) {
    AnswerAttachment(m, base::Fail("repository runtime already exists"));
    return;
  }
  std::shared_ptr<ipcserver::RepoState> state =
      in_.ipc->RegisterRepoAccess(r.ID, r.RepoURL, r.LocalPath, server_id, r.Access);
  // Copied and not moved, because r refers into m, which is still needed to send the answer.
  runtimes_[key] = RepoRuntime{r, std::move(state)};
  // Without a view the runtime waits: the server's next view includes it.
  if (view == nullptr) {
    // The requester gets a failure although the runtime stays registered. Attaching the same
    // repository again before it is detached is then refused as already existing.
    AnswerAttachment(m, base::Fail("authoritative projection unavailable"));
    return;
  }
  ApplyRealmOwnership(server_id, *view, runtimes_);
  const auto desired = AttachedProjection(server_id, *view, runtimes_);
  base::Status st =
      supervisor_->ApplyLocalAttachment(ctx_, server_id, view->Generation, desired, ProjectionTransition(runtimes_));
  // A failure while the loop runs is logged and noted for retryUnstarted, and a success clears an
  // older note. A failure during shutdown does neither, since no further sync will be served.
  if (!st && !ctx_.IsDone()) {
    ProjectionLog(server_id).Errorf("attach repository %s: %v", r.ID, st.error());
    unstarted_.insert(key);
  } else if (st) {
    unstarted_.erase(key);
  }
  // Handed over after a failed start as well, because the repository is attached even though its
  // instance is not running yet.
  handOverView(server_id, *view);
  // Last, because st is moved into the answer and is read above.
  AnswerAttachment(m, std::move(st));
}

}  // namespace

base::Status runDynamicSupervisedRepositories(const base::Context& ctx, const supervisorLoopInputs& in) {
  // Checked before the run is built, because its steps use the contract server without testing it
  // again.
  if (in.ipc == nullptr) return base::Fail("repository supervisor needs the contract server");
  supervisorRun run(ctx, in);
  run.wireCoordinator();
  run.collectConfiguredRepositories();
  run.makeSupervisor();
  run.wireMonitorLoop();
  run.startMonitors();
  // Nothing is left to stop on this path: the failed step has already called stopAll.
  if (base::Status st = run.applyConfiguredRepositories(); !st) return st;
  run.serveEvents();
  // Reached when ctx has ended, so a normal shutdown returns the result of stopping the instances
  // and not the cancellation.
  return run.stopAll();
}

}  // namespace tavrel::cmd::detail
