// reservation_projection.cpp: registration, views, pauses and polling of the
// state lane, and the contract rows of one repository.
#include "pkg/statelane/reservation_projection.hpp"

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/passport/comment.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane {

using repoinstances::PassportManager;
using repoinstances::PassportView;

namespace {

// The reservation client under the fetcher interfaces.
class clientFetcher final : public ReservationFetcher,
                            public ReservationServerStateFetcher,
                            public ReservationStateFetcher,
                            public ReservationAutolockStorageFetcher,
                            public ReservationAutolockFetcher,
                            public ReservationBatchFetcher,
                            public ReservationPagedBatchFetcher {
 public:
  // Every override hands its arguments straight to the client and returns its result or error
  // unchanged, so no retry or fallback happens at this level.
  explicit clientFetcher(reservationclient::Client c) : c_(std::move(c)) {}
  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) override {
    return c_.Fetch(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchServerState(const base::Context& ctx) override { return c_.FetchServerState(ctx); }
  base::Result<resv1::Result> FetchState(const base::Context& ctx, const std::string& repo_id) override {
    return c_.FetchState(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchAutolockStorage(const base::Context& ctx, const std::string& repo_id) override {
    return c_.FetchAutolockStorage(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchAutolock(const base::Context& ctx, const std::string& repo_id) override {
    return c_.FetchAutolock(ctx, repo_id);
  }
  base::Result<resv1::BatchResponse> FetchBatch(const base::Context& ctx, const resv1::BatchRequest& r) override {
    return c_.FetchBatch(ctx, r);
  }
  base::Result<resv1::BatchResponse> FetchPagedBatch(const base::Context& ctx, const resv1::BatchRequest& r) override {
    return c_.FetchPagedBatch(ctx, r);
  }

 private:
  reservationclient::Client c_;
};

// Upper bound on one client's timeout, whatever session timeout the profile asks for.
constexpr base::Duration kMaxReservationTimeout = std::chrono::seconds(90);
constexpr base::Duration kDefaultReservationPollInterval = std::chrono::seconds(30);

talk::Logger reservationLaneLog(const std::string& server_id) {
  return talk::With("reservation-projection:" + server_id);
}

// What decides which server and identity a reservation client talks to: a
// change of any of these makes every earlier answer of the server suspect.
bool sameTransportIdentity(const clientprofile::Profile& a, const clientprofile::Profile& b) {
  // The poll interval, session timeout and cache path are left out: changing them alone keeps the
  // cached results. A new field that affects where or as whom the client connects has to join both
  // ties, or UpdateProfile keeps results fetched under the old identity.
  return std::tie(a.ClientID, a.Address, a.SSHPort, a.IdentityFile, a.KnownHosts) ==
         std::tie(b.ClientID, b.Address, b.SSHPort, b.IdentityFile, b.KnownHosts);
}

bool sameViewTime(const clientview::Time& a, const clientview::Time& b) {
  // Past this check both are set or both are absent, so testing a alone is enough before either is
  // dereferenced. Two absent times are equal.
  if (a.has_value() != b.has_value()) return false;
  // The offset and the UTC flag count too, so the same instant written with another offset is a
  // different value.
  return !a || std::tie(a->time, a->offset_seconds, a->utc_z) == std::tie(b->time, b->offset_seconds, b->utc_z);
}

bool sameViewRepository(const clientview::Repository& a, const clientview::Repository& b) {
  // A field missing from these ties changes without notice: UpdateView would take the view as
  // unchanged and leave the cached results valid.
  return std::tie(a.RepoID, a.DisplayName, a.URL, a.Access, a.State, a.OwnerRealmID, a.AttachmentPolicy,
                  a.MetadataDigest, a.EditingPolicy, a.Purpose, a.ParentRepoID) ==
         std::tie(b.RepoID, b.DisplayName, b.URL, b.Access, b.State, b.OwnerRealmID, b.AttachmentPolicy,
                  b.MetadataDigest, b.EditingPolicy, b.Purpose, b.ParentRepoID);
}

bool sameViewLockRequest(const clientview::LockReleaseRequest& a, const clientview::LockReleaseRequest& b) {
  return std::tie(a.RequestID, a.RepoID, a.Path, a.ObservedLockID, a.Role, a.CounterpartyRealmAlias, a.State) ==
             std::tie(b.RequestID, b.RepoID, b.Path, b.ObservedLockID, b.Role, b.CounterpartyRealmAlias, b.State) &&
         sameViewTime(a.CreatedAt, b.CreatedAt) && sameViewTime(a.UpdatedAt, b.UpdatedAt) &&
         sameViewTime(a.ExpiresAt, b.ExpiresAt);
}

template <typename T, typename Eq>
bool sameViewList(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  // Checked first because the loop indexes b by the length of a. The comparison is by position, so
  // the same elements in another order count as a change.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

// Whether the local status of a locked file shows a change of its own.
bool reservationStatusHasLocalChanges(const client::StatusEntry& e) {
  // An empty string counts as clean, so the default StatusEntry that overlayReservationRows passes
  // for a file without a status row reads as unchanged.
  auto clean = [](const std::string& s) { return s.empty() || s == "normal" || s == "none"; };
  return !clean(e.Item) || !clean(e.Props);
}

// A row's path as a path inside the working copy, or "" when it names the
// copy itself or lies outside it: the rows are the server's text, and nothing
// it says may send the status query outside the working copy.
std::string reservationRowInsideCopy(const std::string& clean_rel) {
  // Expects a path already run through CleanPath, since only then does an escape show at the
  // front: "src/../../x" becomes "../x" and is refused, while a file named "..x" passes.
  if (clean_rel == "." || clean_rel == ".." || clean_rel.starts_with("../") || base::IsAbsPath(clean_rel)) return "";
  return clean_rel;
}

}  // namespace

// Every field but the time the document was generated: a view that was only
// written again says nothing new about the repositories.
bool detail::sameReservationView(const clientview::View& a, const clientview::View& b) {
  // Keeps three cases apart: no capabilities at all, capabilities that deny creation, and
  // capabilities that allow it. A plain bool would make the first two equal.
  auto caps = [](const std::optional<clientview::Capabilities>& c) -> std::optional<bool> {
    if (!c) return std::nullopt;
    return c->CanCreateRepositories;
  };
  // Generation is part of the comparison, so a view with a new generation counts as changed even
  // when its repositories are identical.
  return std::tie(a.Schema, a.ServerDisplayName, a.ClientID, a.RealmID, a.RealmAlias, a.Generation,
                  a.MinimumClientVersion, a.ClientRole, a.ActiveOperations) ==
             std::tie(b.Schema, b.ServerDisplayName, b.ClientID, b.RealmID, b.RealmAlias, b.Generation,
                      b.MinimumClientVersion, b.ClientRole, b.ActiveOperations) &&
         caps(a.Capabilities) == caps(b.Capabilities) &&
         sameViewList(a.Repositories, b.Repositories, sameViewRepository) &&
         sameViewList(a.LockReleaseRequests, b.LockReleaseRequests, sameViewLockRequest);
}

std::shared_ptr<ReservationFetcher> detail::newReservationClientFetcher(reservationclient::Client client) {
  return std::make_shared<clientFetcher>(std::move(client));
}

base::Result<resv1::Result> detail::fetchReservationProjection(const base::Context& ctx, ReservationFetcher& fetcher,
                                                               const std::string& repo_id) {
  // The choice depends on the interfaces the fetcher implements, not on the outcome of a call: an
  // error from the richest read is returned as it is and does not lead to a simpler one. A
  // clientFetcher implements them all and so takes this first branch.
  if (auto* f = dynamic_cast<ReservationAutolockStorageFetcher*>(&fetcher))
    return f->FetchAutolockStorage(ctx, repo_id);
  if (auto* f = dynamic_cast<ReservationAutolockFetcher*>(&fetcher)) return f->FetchAutolock(ctx, repo_id);
  return fetcher.Fetch(ctx, repo_id);
}

// The Subversion layer's refused identity already covers the server's
// "proof does not match one live staged or active client".
bool IsDetachedClient(const base::Error& err) { return client::IsIdentityRefused(err); }

std::shared_ptr<ReservationProjectionCoordinator> ReservationProjectionCoordinator::newReservationProjectionCoordinator(
    const base::Context& work, ipcserver::Server* ipc) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr before weak_from_this yields a usable reference in UpdateProfile and wireView.
  std::shared_ptr<ReservationProjectionCoordinator> c(new ReservationProjectionCoordinator(work, ipc));
  c->newClient = [](const clientprofile::Profile& p) -> base::Result<std::shared_ptr<ReservationFetcher>> {
    // A missing or negative session timeout becomes 30 minutes and is then cut to the cap, so it
    // ends up as 90 seconds. A profile asking for 45 seconds keeps 45, and one asking for 10
    // minutes gets 90 seconds.
    base::Duration timeout = p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : std::chrono::minutes(30);
    if (timeout > kMaxReservationTimeout) timeout = kMaxReservationTimeout;
    reservationclient::Config cfg{.Address = p.Address,
                                  .IdentityFile = p.IdentityFile,
                                  .KnownHosts = p.KnownHosts,
                                  .Port = p.SSHPort,
                                  .Timeout = timeout};
    return detail::newReservationClientFetcher(TAVREL_TRY(reservationclient::Client::New(cfg)));
  };
  // The scheduler's refreshes reach the coordinator through a weak
  // reference: a refresh that starts while the last owner lets go does
  // nothing.
  std::weak_ptr<ReservationProjectionCoordinator> weak = c;
  // The scheduler is given a pointer to ctx_, so ctx_ must outlive it. The member order provides
  // this: scheduler_ is declared after ctx_ and is therefore destroyed before it.
  c->scheduler_ =
      std::make_unique<RefreshScheduler>(&c->ctx_, [weak](const base::Context& ctx, const std::string& server_id) {
        if (auto self = weak.lock()) self->refresh(ctx, server_id);
      });
  return c;
}

ReservationProjectionCoordinator::ReservationProjectionCoordinator(const base::Context& work, ipcserver::Server* ipc)
    : ctx_(work), ipc_(ipc) {}

// Runs even when the owner has already called Close, so closing the scheduler twice has to be
// harmless.
ReservationProjectionCoordinator::~ReservationProjectionCoordinator() { Close(); }

void ReservationProjectionCoordinator::Close() {
  if (scheduler_) scheduler_->Close();
}

base::WallTime ReservationProjectionCoordinator::now() const { return ctx_.GetClock()->WallNow(); }

void ReservationProjectionCoordinator::invalidateLocked(const reposupervisor::Key& key) {
  // The epoch lives apart from the record. UpdateProfile and UpdateView erase records but leave
  // this count standing, so it goes on from its old value and does not restart at a number that an
  // earlier reader may have noted.
  mutationEpochs_[key]++;
  detail::cachedReservationResult r = recordLocked(key);
  // The old rows stay in the record, and snapshot goes on showing them, marked stale. For a key
  // without a record this stores an empty one whose present flag is still false.
  r.invalidated = true;
  results_[key] = std::move(r);
}

detail::cachedReservationResult ReservationProjectionCoordinator::recordLocked(const reposupervisor::Key& key) const {
  // Looks up with find because operator[] would insert, and snapshot calls this with only the
  // shared lock. The returned copy can be changed freely and stored back by callers that hold the
  // lock for writing.
  auto it = results_.find(key);
  return it != results_.end() ? it->second : detail::cachedReservationResult{};
}

uint64_t ReservationProjectionCoordinator::profileEpochLocked(const std::string& server_id) const {
  auto it = profileEpochs_.find(server_id);
  // A server whose identity never changed has no entry and is at epoch 0, which is also the
  // default profileEpoch of a fresh record.
  return it != profileEpochs_.end() ? it->second : 0;
}

std::optional<clientprofile::Profile> ReservationProjectionCoordinator::Profile(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(server_id);
  if (it == profiles_.end()) return std::nullopt;
  // Returned by value, since the map entry may be replaced as soon as the lock is released.
  return it->second;
}

std::optional<std::string> ReservationProjectionCoordinator::CachePath(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(server_id);
  if (it == profiles_.end()) return std::nullopt;
  return it->second.CachePath;
}

bool ReservationProjectionCoordinator::Paused(const std::string& server_id) const {
  if (server_id.empty()) return false;
  std::shared_lock lock(mu_);
  auto it = paused_.find(server_id);
  return it != paused_.end() && it->second;
}

void ReservationProjectionCoordinator::UpdateProfile(const clientprofile::Profile& profile) {
  const std::string& id = profile.ServerID;
  if (id.empty()) return;
  bool start = false;
  {
    std::unique_lock lock(mu_);
    auto it = profiles_.find(id);
    // A first registration does not raise the epoch; only a changed identity on a known server
    // does. The view stays in views_, but its recorded epoch no longer matches, so the next
    // UpdateView treats even an identical view as changed.
    if (it != profiles_.end() && !sameTransportIdentity(it->second, profile)) {
      // Another server or identity: nothing fetched under the old one may
      // be written or shown, and its legacy windows say nothing about the
      // new endpoint.
      profileEpochs_[id]++;
      batchLegacyUntil_.erase(id);
      pagedLegacyUntil_.erase(id);
      std::erase_if(results_, [&](const auto& entry) { return entry.first.ServerID == id; });
    }
    profiles_[id] = profile;
    // Set under the lock and not reset here, so concurrent or repeated calls start one polling
    // task per server. Later profile changes reach that task because it reads the profile again on
    // each round.
    bool& started = started_[id];
    if (!started) started = start = true;
  }
  if (!start) return;
  // The task holds only a weak reference, so the coordinator's owners
  // decide its life; the task ends with the work context.
  std::weak_ptr<ReservationProjectionCoordinator> weak = weak_from_this();
  // A copy for the task, which then needs nothing from this object while it sleeps.
  base::Context ctx = ctx_;
  runtime::Go(ctx_, "the state poll of server " + id, [weak, ctx, id] { periodic(weak, ctx, id); });
}

void ReservationProjectionCoordinator::periodic(const std::weak_ptr<ReservationProjectionCoordinator>& weak,
                                                const base::Context& ctx, const std::string& server_id) {
  for (;;) {
    base::Duration interval{};
    {
      // The strong reference lasts only for this block, so the coordinator is not kept alive
      // during the sleep. It is declared before the lock and so released after it: if it is the
      // last one, the mutex is already unlocked when the coordinator is destroyed.
      auto self = weak.lock();
      if (!self) return;
      std::shared_lock lock(self->mu_);
      auto it = self->profiles_.find(server_id);
      if (it != self->profiles_.end()) interval = it->second.PollInterval;
    }
    // Covers a server without a profile as well as a zero or negative interval, either of which
    // would otherwise make the loop spin.
    if (interval <= base::Duration::zero()) interval = kDefaultReservationPollInterval;
    // False means the work context ended during the wait, and the task ends without another poll.
    if (!ctx.Sleep(interval)) return;
    auto self = weak.lock();
    if (!self) return;
    self->Poll(server_id);
  }
}

bool ReservationProjectionCoordinator::Resume(const std::string& server_id) {
  std::unique_lock lock(mu_);
  auto it = paused_.find(server_id);
  if (it == paused_.end()) return false;
  const bool was = it->second;
  // Only the pause goes; the detached flags of the server and its records are cleared by
  // forgetDetached.
  paused_.erase(it);
  return was;
}

void ReservationProjectionCoordinator::UpdateView(const std::string& server_id, const clientview::View& view) {
  if (server_id.empty()) return;
  bool changed = true;
  {
    std::unique_lock lock(mu_);
    const uint64_t epoch = profileEpochLocked(server_id);
    auto old = views_.find(server_id);
    auto old_epoch = viewEpochs_.find(server_id);
    // The epoch must match as well as the content. Say a view was stored at epoch 0 and a new
    // address then raised the epoch to 1: the same view arriving again counts as changed, because
    // it now speaks for another endpoint.
    if (old != views_.end() && old_epoch != viewEpochs_.end() && old_epoch->second == epoch &&
        detail::sameReservationView(old->second, view)) {
      changed = false;
    }
    // Stored even when nothing else changed, so that the kept view carries the latest generation
    // time.
    views_[server_id] = view;
    viewEpochs_[server_id] = epoch;
    std::set<std::string> listed;
    for (const clientview::Repository& r : view.Repositories) listed.insert(r.RepoID);
    // The keys are collected first because the second loop erases from results_, which would
    // invalidate the iterator of a loop running over it.
    std::vector<reposupervisor::Key> keys;
    for (const auto& [key, record] : results_) {
      if (key.ServerID == server_id) keys.push_back(key);
    }
    for (const reposupervisor::Key& key : keys) {
      // Comes before the erase so that a repository that dropped out of the view still has its
      // mutation epoch raised. The other way round, invalidateLocked would put an empty record
      // back.
      if (changed) invalidateLocked(key);
      if (!listed.contains(key.RepoID)) results_.erase(key);
    }
  }
  // Runs for unchanged views too, so a repository whose contract state has appeared since the last
  // view still gets its list function.
  wireView(server_id, view);
  if (changed) Schedule(server_id);
}

void ReservationProjectionCoordinator::wireView(const std::string& server_id, const clientview::View& view) {
  if (ipc_ == nullptr) return;
  // The list function lives in the contract server's record, which may
  // outlive the coordinator: it must neither keep it alive nor reach it
  // after it is gone (an unknown answer then, as for a record without one).
  std::weak_ptr<ReservationProjectionCoordinator> weak = weak_from_this();
  for (const clientview::Repository& r : view.Repositories) {
    std::shared_ptr<ipcserver::RepoState> state = ipc_->RepoState(server_id, r.RepoID);
    if (state == nullptr) continue;
    reposupervisor::Key key{server_id, r.RepoID};
    state->SetReservationListFunc(
        [weak, key](const base::Context& ctx) -> base::Result<ipcserver::ReservationSnapshot> {
          auto self = weak.lock();
          if (!self) return ipcserver::ReservationSnapshot{.Unknown = true};
          return self->snapshot(ctx, key);
        });
  }
}

void ReservationProjectionCoordinator::AttachLocal(const reposupervisor::Key& key,
                                                   std::shared_ptr<client::Client> client, const std::string& wc,
                                                   std::shared_ptr<PassportManager> passports) {
  // A call without a client or a path is ignored and leaves any earlier overlay of the key in
  // place. A valid one replaces it.
  if (client == nullptr || wc.empty()) return;
  std::unique_lock lock(mu_);
  overlays_[key] =
      detail::reservationLocalOverlay{.svn = std::move(client), .wc = wc, .passports = std::move(passports)};
}

void ReservationProjectionCoordinator::DetachLocal(const reposupervisor::Key& key) {
  std::unique_lock lock(mu_);
  overlays_.erase(key);
}

void ReservationProjectionCoordinator::Schedule(const std::string& server_id) { requestRefresh(server_id, true); }

void ReservationProjectionCoordinator::Poll(const std::string& server_id) { requestRefresh(server_id, false); }

void ReservationProjectionCoordinator::requestRefresh(const std::string& server_id, bool invalidate) {
  bool paused = false;
  {
    std::unique_lock lock(mu_);
    auto p = paused_.find(server_id);
    paused = p != paused_.end() && p->second;
    // Happens for a paused server as well: its rows turn stale at once, although no refresh is
    // requested below.
    if (invalidate) {
      std::vector<reposupervisor::Key> keys;
      for (const auto& [key, record] : results_) {
        if (key.ServerID == server_id) keys.push_back(key);
      }
      for (const reposupervisor::Key& key : keys) invalidateLocked(key);
    }
  }
  if (paused || scheduler_ == nullptr) return;
  if (invalidate) {
    scheduler_->Schedule(server_id);
  } else {
    scheduler_->Poll(server_id);
  }
}

void ReservationProjectionCoordinator::detectDetached(const std::string& server_id, const base::Error& cause) {
  // Other failures, such as a lost connection, must not end up here as a detachment, since that
  // stops polling until Resume.
  if (server_id.empty() || !IsDetachedClient(cause)) return;
  clientview::View view;
  {
    std::shared_lock lock(mu_);
    auto it = views_.find(server_id);
    // Without a stored view the empty one is passed on: the server is still paused, but no
    // repository record is marked detached.
    if (it != views_.end()) view = it->second;
  }
  pauseDetached(server_id, view, cause);
}

void ReservationProjectionCoordinator::pauseDetached(const std::string& server_id, const clientview::View& view,
                                                     const base::Error& cause) {
  bool was_detached = false;
  {
    std::unique_lock lock(mu_);
    bool& detached = detached_[server_id];
    // Remembers the state before this call, so the hook and the warning come once per detachment,
    // however many requests are refused. They can come again only after forgetDetached has erased
    // the entry.
    was_detached = detached;
    detached = true;
    paused_[server_id] = true;
    for (const clientview::Repository& r : view.Repositories) {
      reposupervisor::Key key{server_id, r.RepoID};
      // Starts from the stored record, so rows already fetched survive and can still be shown with
      // the detached mark. A repository never fetched gets a record that is not present, which
      // snapshot answers as Detached alone.
      detail::cachedReservationResult record = recordLocked(key);
      record.detached = true;
      // A server that refuses the identity has answered, so it is not offline.
      record.offline = false;
      results_[key] = std::move(record);
    }
  }
  if (!was_detached) {
    if (onDetached) onDetached(server_id, true);
    reservationLaneLog(server_id).Warnf(
        "ten klient został odłączony od serwera i nie ma tu już uprawnień; odpytywanie zatrzymano do czasu ponownej "
        "aktywacji (%v)",
        cause.Message());
  }
  emitChanged();
}

void ReservationProjectionCoordinator::pauseRemoved(const std::string& server_id) {
  if (server_id.empty()) return;
  {
    std::unique_lock lock(mu_);
    // With the flag already set, a refused request that arrives later finds the server detached
    // and does not fire onDetached again.
    detached_[server_id] = true;
    paused_[server_id] = true;
  }
  emitChanged();
}

void ReservationProjectionCoordinator::forgetDetached(const std::string& server_id) {
  std::unique_lock lock(mu_);
  detached_.erase(server_id);
  for (auto& [key, record] : results_) {
    // Records that were never fetched then answer Unknown again, while fetched ones show their
    // rows without the detached mark.
    if (key.ServerID == server_id) record.detached = false;
  }
}

void ReservationProjectionCoordinator::markServerOffline(const std::string& server_id, const clientview::View& view,
                                                         const base::Error& cause) {
  {
    std::unique_lock lock(mu_);
    for (const clientview::Repository& r : view.Repositories) {
      reposupervisor::Key key{server_id, r.RepoID};
      // Only the offline fields change. Rows fetched earlier stay visible with Offline set, and a
      // repository without a result still answers Unknown.
      detail::cachedReservationResult record = recordLocked(key);
      record.offline = true;
      record.offlineCause = cause;
      results_[key] = std::move(record);
    }
  }
  reservationLaneLog(server_id).Warnf("state lane unavailable: %v", cause);
  emitChanged();
}

base::Result<ipcserver::ReservationSnapshot> ReservationProjectionCoordinator::snapshot(
    const base::Context& ctx, const reposupervisor::Key& key) {
  detail::cachedReservationResult record;
  detail::reservationLocalOverlay overlay;
  bool attached = false;
  std::optional<std::string> listed_state;  // the view's state of the repository, when it lists it
  {
    // Everything needed is copied under the lock, because the overlay below asks Subversion for
    // status, and writers should not wait for that.
    std::shared_lock lock(mu_);
    record = recordLocked(key);
    if (auto it = overlays_.find(key); it != overlays_.end()) {
      overlay = it->second;
      attached = true;
    }
    if (auto it = views_.find(key.ServerID); it != views_.end()) {
      for (const clientview::Repository& r : it->second.Repositories) {
        if (r.RepoID == key.RepoID) {
          listed_state = r.State;
          break;
        }
      }
    }
  }
  // Applies only while nothing has been fetched. Once a result is present, its rows are shown
  // whatever state the view lists.
  if (!record.present && listed_state && *listed_state != "active") {
    return ipcserver::ReservationSnapshot{.NotActive = true};
  }
  // Comes before the row branch but only catches records without usable rows; a detached
  // repository with known rows falls through and reports both.
  if (record.detached && (!record.present || record.result.Unknown)) {
    return ipcserver::ReservationSnapshot{.Detached = true};
  }
  if (record.present && !record.result.Unknown) {
    // Static, so the reference below can bind to it when the result carries no list, without
    // copying the rows in the usual case.
    static const std::vector<resv1::Reservation> kNone;
    const auto& rows = record.result.Reservations ? *record.result.Reservations : kNone;
    auto contract_rows = overlayReservationRows(ctx, key.RepoID, rows, overlay, attached);
    if (!contract_rows) return base::Fail(contract_rows.error());
    return ipcserver::ReservationSnapshot{
        .Reservations = std::move(*contract_rows),
        .Stale = record.result.Stale || record.invalidated,
        .Offline = record.offline,
        .Detached = record.detached,
        .AsOf = record.result.AsOf ? record.result.AsOf->time : base::WallTime{},
        .Generation = record.result.Generation,
    };
  }
  return ipcserver::ReservationSnapshot{.Unknown = true};
}

base::Result<std::vector<contract::v1::Reservation>> detail::overlayReservationRows(
    const base::Context& ctx, const std::string& repo_id, const std::vector<resv1::Reservation>& rows,
    const reservationLocalOverlay& overlay, bool attached) {
  std::map<std::string, client::StatusEntry> status;
  std::map<std::string, PassportView> active;
  bool known = true;
  if (attached) {
    std::vector<std::string> paths;
    for (const resv1::Reservation& row : rows) {
      // A row that names the copy itself or lies outside it is only left out of the status query;
      // it still gets its place in the output.
      const std::string rel = reservationRowInsideCopy(base::CleanPath(row.Path));
      if (!rel.empty()) paths.push_back(base::JoinPath(overlay.wc, rel));
    }
    // With no usable path the query is skipped and known stays true, so it does not count as a
    // failed one.
    if (!paths.empty()) {
      base::Result<std::vector<client::StatusEntry>> entries =
          overlay.svn != nullptr ? overlay.svn->Status(ctx, overlay.wc, paths)
                                 : base::Result<std::vector<client::StatusEntry>>(base::Fail("no subversion client"));
      if (entries) {
        for (client::StatusEntry& e : *entries) {
          std::string path = base::CleanPath(e.Path);
          status[path] = std::move(e);
        }
      } else {
        // A failed query does not fail the list. Every row then reports local changes, so an
        // unknown state is not shown as an unmodified file.
        known = false;
      }
    }
    if (overlay.passports != nullptr) {
      for (PassportView& p : overlay.passports->Snapshot()) {
        // Keyed by the cleaned full path, which is why the lookup below joins the working copy
        // path to the row's relative one.
        if (p.State == "active") active[base::CleanPath(p.Path)] = std::move(p);
      }
    }
  }

  std::vector<contract::v1::Reservation> out;
  out.reserve(rows.size());
  for (const resv1::Reservation& row : rows) {
    contract::v1::Reservation r;
    r.RepoID = repo_id;
    r.Path = base::CleanPath(row.Path);
    r.Token = row.Token;
    r.OwnerID = row.OwnerID;
    r.CreatedAt = row.CreatedAt;
    if (attached) {
      r.WorkingCopy = overlay.wc;
      auto p = active.find(base::JoinPath(overlay.wc, r.Path));
      // The path alone is not enough: if the passport holds token 7 and the server's row shows
      // token 8, the lock is no longer the one this passport took, and the row is not marked
      // active.
      r.ActivePassport = p != active.end() && p->second.FencingToken == row.Token;
      const bool passport_lock = passport::ParseComment(row.Comment).has_value();
      // With a passport manager, a lock whose comment parses as a passport can be released only
      // through its own active passport, while a plain lock can be released regardless. Without a
      // manager, every row of an attached copy is releasable.
      r.CanRelease = overlay.passports == nullptr || r.ActivePassport || !passport_lock;
    }
    if (!known) {
      r.LocalChanges = true;
    } else {
      auto e = status.find(r.Path);
      r.LocalChanges = reservationStatusHasLocalChanges(e != status.end() ? e->second : client::StatusEntry{});
    }
    out.push_back(std::move(r));
  }
  return out;
}

void ReservationProjectionCoordinator::emitChanged() {
  if (ipc_ == nullptr) return;
  // Uses the work context's clock, the same one now() reads, so event times agree with receipt
  // times.
  ipc_->Emit(contract::v1::NewEvent("", 0, "projection.changed", "", std::nullopt, *ctx_.GetClock()));
}

}  // namespace tavrel::statelane
