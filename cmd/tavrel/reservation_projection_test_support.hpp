// reservation_projection_test_support.hpp: what the state lane's tests reach
// inside the coordinator (test-only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tavrel/reservation_batch.hpp"
#include "cmd/tavrel/reservation_projection.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/time.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd {

// The helpers that touch the coordinator's maps take mu_ themselves, shared to read and exclusive
// to write. A test must therefore not hold mu_ when it calls them.
struct reservationProjectionTestAccess {
  using Coordinator = reservationProjectionCoordinator;
  using Key = reposupervisor::Key;

  // Puts a scheduler with fn as its refresh in place of the coordinator's
  // own (closing the old one first), so a test sees every refresh the
  // coordinator asks for. Call before the coordinator is used.
  static void useRefresh(Coordinator& c, projectionrefresh::RefreshFunc fn) {
    // A separate reset matters: a bare assignment would build the new scheduler while the old one
    // was still there.
    c.scheduler_.reset();
    c.scheduler_ = std::make_unique<projectionrefresh::Scheduler>(&c.ctx_, std::move(fn));
  }

  // Tells a missing record from a default one, which record() cannot, since it returns a default
  // record for an unknown key.
  static bool hasRecord(Coordinator& c, const Key& key) {
    std::shared_lock lock(c.mu_);
    return c.results_.contains(key);
  }
  static cachedReservationResult record(Coordinator& c, const Key& key) {
    std::shared_lock lock(c.mu_);
    return c.recordLocked(key);
  }
  // Replaces the whole record and leaves the mutation epoch alone; invalidate() is the helper that
  // raises it.
  static void setRecord(Coordinator& c, const Key& key, cachedReservationResult record) {
    std::unique_lock lock(c.mu_);
    c.results_[key] = std::move(record);
  }
  // Reads 0 for a key that was never invalidated. Lookups under the shared lock use find, because
  // operator[] could insert and so write to the map.
  static uint64_t mutationEpoch(Coordinator& c, const Key& key) {
    std::shared_lock lock(c.mu_);
    auto it = c.mutationEpochs_.find(key);
    return it != c.mutationEpochs_.end() ? it->second : 0;
  }
  static int64_t mutating(Coordinator& c, const Key& key) {
    std::shared_lock lock(c.mu_);
    auto it = c.mutating_.find(key);
    return it != c.mutating_.end() ? it->second : 0;
  }
  static uint64_t profileEpoch(Coordinator& c, const std::string& server_id) {
    std::shared_lock lock(c.mu_);
    return c.profileEpochLocked(server_id);
  }
  // Sets both deadlines together and overwrites earlier ones, so a test that wants just one in
  // force has to give the other a time already past.
  static void setLegacyUntil(Coordinator& c, const std::string& server_id, base::WallTime batch, base::WallTime paged) {
    std::unique_lock lock(c.mu_);
    c.batchLegacyUntil_[server_id] = batch;
    c.pagedLegacyUntil_[server_id] = paged;
  }
  // Whether the batch and the paged legacy deadlines are set.
  static std::pair<bool, bool> hasLegacyUntil(Coordinator& c, const std::string& server_id) {
    std::shared_lock lock(c.mu_);
    return {c.batchLegacyUntil_.contains(server_id), c.pagedLegacyUntil_.contains(server_id)};
  }
  // False covers both a server without an entry and one whose entry was set to false.
  static bool detached(Coordinator& c, const std::string& server_id) {
    std::shared_lock lock(c.mu_);
    auto it = c.detached_.find(server_id);
    return it != c.detached_.end() && it->second;
  }
  static std::optional<clientview::View> view(Coordinator& c, const std::string& server_id) {
    std::shared_lock lock(c.mu_);
    auto it = c.views_.find(server_id);
    if (it == c.views_.end()) return std::nullopt;
    return it->second;
  }
  // Forwards without taking mu_ here, unlike the helpers that read or write the maps directly.
  static void pauseDetached(Coordinator& c, const std::string& server_id, const clientview::View& view,
                            const base::Error& cause) {
    c.pauseDetached(server_id, view, cause);
  }
  static void forgetDetached(Coordinator& c, const std::string& server_id) { c.forgetDetached(server_id); }

  // The refresh, batch and ownership tests.
  using C = Coordinator;
  // Writes the map entry and nothing else: the profile epoch is not raised.
  static void setProfile(C& c, const clientprofile::Profile& p) {
    std::unique_lock lock(c.mu_);
    c.profiles_[p.ServerID] = p;
  }
  // Stamps the view with the profile epoch of this moment, so the order against bumpProfileEpoch
  // matters. A view set at epoch 0 keeps the stamp 0 when a later bump raises the profile to 1;
  // set after the bump, it is stamped 1.
  static void setView(C& c, const std::string& server, const clientview::View& v) {
    std::unique_lock lock(c.mu_);
    c.views_[server] = v;
    c.viewEpochs_[server] = c.profileEpochLocked(server);
  }
  static void bumpProfileEpoch(C& c, const std::string& server) {
    std::unique_lock lock(c.mu_);
    c.profileEpochs_[server]++;
  }
  // Passing false stores an entry holding false and does not erase it; Paused() reads both the
  // same way.
  static void setPaused(C& c, const std::string& server, bool paused) {
    std::unique_lock lock(c.mu_);
    c.paused_[server] = paused;
  }
  static void setDetached(C& c, const std::string& server, bool detached) {
    std::unique_lock lock(c.mu_);
    c.detached_[server] = detached;
  }
  // Sets the count outright, whatever it was before, and does not add to it.
  static void setMutating(C& c, const reposupervisor::Key& key, int64_t n) {
    std::unique_lock lock(c.mu_);
    c.mutating_[key] = n;
  }
  // Takes the exclusive lock that invalidateLocked expects its caller to hold.
  static void invalidate(C& c, const reposupervisor::Key& key) {
    std::unique_lock lock(c.mu_);
    c.invalidateLocked(key);
  }
  static std::optional<base::WallTime> batchLegacyUntil(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    auto it = c.batchLegacyUntil_.find(server);
    // The explicit std::optional gives both arms of the conditional a common type. An empty result
    // means that no deadline was ever set, which differs from one that has passed.
    return it == c.batchLegacyUntil_.end() ? std::nullopt : std::optional(it->second);
  }
  static std::optional<base::WallTime> pagedLegacyUntil(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    auto it = c.pagedLegacyUntil_.find(server);
    return it == c.pagedLegacyUntil_.end() ? std::nullopt : std::optional(it->second);
  }
  static bool terminalApplied(C& c, const reposupervisor::Key& key) {
    std::shared_lock lock(c.mu_);
    return c.terminalApplied_.contains(key);
  }
  static std::unique_ptr<reservationBatchReader> batchReader(C& c, const std::shared_ptr<reservationFetcher>& f,
                                                             const clientprofile::Profile& p,
                                                             const clientview::View& v) {
    return c.batchReader(f, p, v);
  }
  // The reference points into the reader, so it is valid only while the reader lives, and it shows
  // later changes such as those of setAfter.
  static const resv1::BatchRequest& request(const reservationBatchReader& r) { return r.req; }
  static bool pagedMode(const reservationBatchReader& r) { return r.paged != nullptr; }
  static void setAfter(reservationBatchReader& r, const std::string& after) { r.req.After = after; }
};

// A coordinator on a fake clock whose refreshes are only recorded: the
// work context carries a lifetime of its own, so a test can wait until every
// refresh asked for has run.
class reservationLaneRig {
 public:
  using Access = reservationProjectionTestAccess;

  // With real_refresh the coordinator keeps its own refresh and nothing is
  // recorded.
  explicit reservationLaneRig(ipcserver::Server* ipc = nullptr, bool real_refresh = false) {
    // Built in the constructor body, when the clock, the lifetime and the context are already
    // initialised.
    lane = reservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, ipc);
    if (real_refresh) return;
    // The callback keeps a pointer to this rig, so the rig must stay in place until the last
    // refresh has ended. The destructor sees to that, and copying is deleted.
    Access::useRefresh(*lane, [this](const base::Context&, const std::string& server_id) { record(server_id); });
  }
  // The order matters. Cancelling comes first so that work under the context can end. Hold(false)
  // then wakes a refresh parked in record(), which would otherwise keep Wait from returning. The
  // lane is closed and released next, and the final wait comes before the mutex, condition
  // variable and list that record() uses are destroyed.
  ~reservationLaneRig() {
    cancel_();
    Hold(false);
    if (lane) lane->Close();
    lane.reset();
    lifetime_.Wait();
  }
  reservationLaneRig(const reservationLaneRig&) = delete;
  reservationLaneRig& operator=(const reservationLaneRig&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // The servers refreshed so far, once every refresh asked for has run.
  // Only without polling tasks (no profile registered): they run until the
  // rig ends.
  std::vector<std::string> SettledRefreshes() {
    // Waits before taking mu_, because a running refresh needs mu_ in record() to finish. Do not
    // call this while Hold(true) is in force: a parked refresh would never end.
    lifetime_.Wait();
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Waits until n refreshes have started (at most 20 s).
  bool WaitRefreshes(size_t n) {
    // A refresh counts as soon as it is recorded, before it parks on the hold, so this also works
    // while refreshes are held. The 20 s are real time, not the fake clock's, and false means that
    // they ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_.size() >= n; });
  }
  size_t Refreshes() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  // While held, a refresh that starts waits until it is let go.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    hold_ = held;
    // One condition variable serves both the parked refreshes and WaitRefreshes, hence notify_all.
    cv_.notify_all();
  }

  // Declared ahead of root_, whose initialiser uses it. The start is the same second as
  // GeneratedAt in laneView.
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Clock::WallTime(std::chrono::seconds(1'772'323'200)));

 private:
  // Records first and parks afterwards, so a test can see that a refresh has started while it is
  // held. The wait releases mu_, which lets Hold and Refreshes go on.
  void record(const std::string& server_id) {
    std::unique_lock lock(mu_);
    runs_.push_back(server_id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }

  // Declaration order is initialisation order here: root_ takes the address of lifetime_, and ctx_
  // and cancel_ are copied out of root_. Moving one of them up would read a member that is not yet
  // built.
  runtime::Lifetime lifetime_;
  std::pair<base::Context, base::CancelFunc> root_ =
      base::Context::WithCancel(runtime::WithLifetime(base::Context::Background(clock), &lifetime_));
  base::Context ctx_ = root_.first;
  base::CancelFunc cancel_ = root_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  bool hold_ = false;

 public:
  std::shared_ptr<reservationProjectionCoordinator> lane;
};

// Records the tests build on: server "srv", repositories "r1" and "r2".
namespace lanetest {

// The server id is the default of laneProfile, so these keys belong to that profile.
inline const reposupervisor::Key kR1{"srv", "r1"};
inline const reposupervisor::Key kR2{"srv", "r2"};

// Only ServerID follows the argument. Profiles for two servers share the address, key files and
// CachePath, so a test that needs separate caches must change the path itself.
inline clientprofile::Profile laneProfile(const std::string& server_id = "srv") {
  return clientprofile::Profile{.Schema = std::string(clientprofile::kSchema),
                                .ServerID = server_id,
                                .DisplayName = "Server",
                                .Address = "127.0.0.1",
                                .ClientID = "0d4f6c1e-3b2a-4c5d-8e9f-102132435465",
                                .IdentityFile = "/keys/id_ed25519",
                                .KnownHosts = "/keys/known_hosts",
                                .SSHPort = 2222,
                                .ServiceURL = "svn+ssh://127.0.0.1/service",
                                .ServiceWC = "/svc/wc",
                                .RelativeViewPath = "views/client.json",
                                .CachePath = "/cache/srv/client-view.json",
                                .PollInterval = std::chrono::hours(1)};
}

inline clientview::Repository laneViewRepo(const std::string& id, const std::string& state = "active") {
  return clientview::Repository{
      .RepoID = id, .DisplayName = "Repo " + id, .URL = "svn+ssh://127.0.0.1/" + id, .Access = "rw", .State = state};
}

// ClientID equals the one in laneProfile, so the view and the profile describe the same client.
inline clientview::View laneView(std::vector<clientview::Repository> repos) {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Server";
  v.ClientID = "0d4f6c1e-3b2a-4c5d-8e9f-102132435465";
  v.RealmID = "6a1f0e2d-3c4b-4a59-8687-98a9bacbdced";
  v.Generation = 7;
  v.GeneratedAt = base::ZonedTime{.time = base::WallTime(std::chrono::seconds(1'772'323'200))};
  v.ClientRole = "normal";
  v.Repositories = std::move(repos);
  return v;
}

inline resv1::Reservation laneRow(const std::string& path, const std::string& token,
                                  const std::string& comment = "plain") {
  return resv1::Reservation{
      .Path = path, .Token = token, .OwnerID = "alice", .Comment = comment, .CreatedAt = "2026-03-01T09:00:00Z"};
}

// A record holding a fresh result of repo with the given rows.
inline cachedReservationResult laneRecord(const std::string& repo, std::vector<resv1::Reservation> rows = {}) {
  // Without rows the result holds a list that is set but empty, not a missing one.
  cachedReservationResult c;
  c.present = true;
  c.result.Schema = std::string(resv1::kSchemaV3);
  c.result.RepoID = repo;
  c.result.RepositoryState = "active";
  c.result.Reservations = std::move(rows);
  // This is 3,200 s before the rig's clock starts (1,772,323,200 - 1,772,320,000), so the result's
  // own time can be told from the time a test receives it.
  c.result.AsOf = base::ZonedTime{.time = base::WallTime(std::chrono::seconds(1'772'320'000))};
  c.result.Generation = "g-41";
  return c;
}

inline const std::string kDetachedText = "reservation: proof does not match one live staged or active client";

}  // namespace lanetest

}  // namespace tavrel::cmd
