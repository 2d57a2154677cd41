// reservation_projection_test_support.hpp: what the state lane's tests share
// (test-only): a door into the coordinator's maps, a coordinator on a fake
// clock whose refreshes are recorded, a client view and profile of one
// server, valid v3 results, and a scripted server behind every reader
// interface that answers single reads and both batch forms as a real server
// would, refusing or failing where a test tells it to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/reservationclient/reservationclient.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/statelane/reservation_batch.hpp"
#include "pkg/statelane/reservation_projection.hpp"

namespace tavrel::statelane {

// The coordinator's maps, read and written under its lock.
struct ReservationProjectionTestAccess {
  using C = ReservationProjectionCoordinator;
  // Writes the map entry and nothing more: the profile epoch stays as it was, so a view or record
  // made under the earlier profile still counts as current until bumpProfileEpoch is called.
  static void setProfile(C& c, const clientprofile::Profile& p) {
    std::unique_lock lock(c.mu_);
    c.profiles_[p.ServerID] = p;
  }
  // The view is stamped with the server's present profile epoch. A test that wants a view left
  // over from an older profile calls this first and bumpProfileEpoch afterwards.
  static void setView(C& c, const std::string& server, const clientview::View& v) {
    std::unique_lock lock(c.mu_);
    c.views_[server] = v;
    c.viewEpochs_[server] = c.profileEpochLocked(server);
  }
  // A server without an entry starts from 0, so its first bump gives 1. A refresh that took its
  // snapshot at 0 then stops at its next epoch check and writes no further result.
  static void bumpProfileEpoch(C& c, const std::string& server) {
    std::unique_lock lock(c.mu_);
    c.profileEpochs_[server]++;
  }
  // While this is true a refresh returns straight after its snapshot, before it makes a client.
  static void setPaused(C& c, const std::string& server, bool paused) {
    std::unique_lock lock(c.mu_);
    c.paused_[server] = paused;
  }
  // Sets the flag without pauseDetached or forgetDetached. A refresh copies it into every record
  // it stores from a successful read.
  static void setDetached(C& c, const std::string& server, bool detached) {
    std::unique_lock lock(c.mu_);
    c.detached_[server] = detached;
  }
  // Looks the server up with find, because operator[] would insert an entry while only the shared
  // lock is held. No entry reads as false.
  static bool detached(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    auto it = c.detached_.find(server);
    return it != c.detached_.end() && it->second;
  }
  // With n of 1 or more a refresh discards what it read for key. The mutation epoch is not
  // touched: if a test sets 1 and then 0 while a read is under way, the result is still stored.
  static void setMutating(C& c, const reposupervisor::Key& key, int64_t n) {
    std::unique_lock lock(c.mu_);
    c.mutating_[key] = n;
  }
  // invalidateLocked expects the caller to hold mu_, which is why the exclusive lock is taken
  // here.
  static void invalidate(C& c, const reposupervisor::Key& key) {
    std::unique_lock lock(c.mu_);
    c.invalidateLocked(key);
  }
  // Returns a copy of what recordLocked gives for the key. Use hasRecord to find out whether
  // results_ holds an entry at all.
  static detail::cachedReservationResult record(C& c, const reposupervisor::Key& key) {
    std::shared_lock lock(c.mu_);
    return c.recordLocked(key);
  }
  static bool hasRecord(C& c, const reposupervisor::Key& key) {
    std::shared_lock lock(c.mu_);
    return c.results_.contains(key);
  }
  static void setRecord(C& c, const reposupervisor::Key& key, const detail::cachedReservationResult& r) {
    std::unique_lock lock(c.mu_);
    c.results_[key] = r;
  }
  // No value means that no entry exists, which is not the same as a time that has passed. A
  // refresh writes the entry when a batch read reports ErrBatchUnsupported.
  static std::optional<base::WallTime> batchLegacyUntil(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    auto it = c.batchLegacyUntil_.find(server);
    return it == c.batchLegacyUntil_.end() ? std::nullopt : std::optional(it->second);
  }
  static std::optional<base::WallTime> pagedLegacyUntil(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    auto it = c.pagedLegacyUntil_.find(server);
    return it == c.pagedLegacyUntil_.end() ? std::nullopt : std::optional(it->second);
  }
  // True once a refresh has had the deletion of this repository applied successfully; from then on
  // it skips the key.
  static bool terminalApplied(C& c, const reposupervisor::Key& key) {
    std::shared_lock lock(c.mu_);
    return c.terminalApplied_.contains(key);
  }
  // Takes no lock here, just as refresh calls batchReader with mu_ free. The reader can be null,
  // which refresh takes as the sign to read one repository at a time, so check it before use.
  static std::unique_ptr<detail::reservationBatchReader> batchReader(C& c, const std::shared_ptr<ReservationFetcher>& f,
                                                                     const clientprofile::Profile& p,
                                                                     const clientview::View& v) {
    return c.batchReader(f, p, v);
  }
  // Puts a scheduler with fn as its refresh in place of the coordinator's
  // own (closing the old one first), so a test sees every refresh the
  // coordinator asks for. Call before the coordinator is used.
  static void useRefresh(C& c, RefreshFunc fn) {
    // The scheduler is given the address of the coordinator's own context, so it must not outlive
    // the coordinator.
    c.scheduler_.reset();
    c.scheduler_ = std::make_unique<RefreshScheduler>(&c.ctx_, std::move(fn));
  }
  // A missing entry reads as 0, the same rule that refresh applies when it compares epochs.
  static uint64_t mutationEpoch(C& c, const reposupervisor::Key& key) {
    std::shared_lock lock(c.mu_);
    auto it = c.mutationEpochs_.find(key);
    return it != c.mutationEpochs_.end() ? it->second : 0;
  }
  static int64_t mutating(C& c, const reposupervisor::Key& key) {
    std::shared_lock lock(c.mu_);
    auto it = c.mutating_.find(key);
    return it != c.mutating_.end() ? it->second : 0;
  }
  static uint64_t profileEpoch(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    return c.profileEpochLocked(server);
  }
  // Both times are set under one lock, so no reader can see the new batch time beside the old
  // paged one.
  static void setLegacyUntil(C& c, const std::string& server, base::WallTime batch, base::WallTime paged) {
    std::unique_lock lock(c.mu_);
    c.batchLegacyUntil_[server] = batch;
    c.pagedLegacyUntil_[server] = paged;
  }
  // Hands out a copy, which stays valid after the lock is released and does not follow later
  // changes.
  static std::optional<clientview::View> view(C& c, const std::string& server) {
    std::shared_lock lock(c.mu_);
    auto it = c.views_.find(server);
    if (it == c.views_.end()) return std::nullopt;
    return it->second;
  }
  // Called with mu_ free, as refresh does it; taking the lock here as in the setters would change
  // the conditions under which the method runs.
  static void pauseDetached(C& c, const std::string& server, const clientview::View& view, const base::Error& cause) {
    c.pauseDetached(server, view, cause);
  }
  static void forgetDetached(C& c, const std::string& server) { c.forgetDetached(server); }
  // The reference points into the reader: it shows later changes of the request and ends with the
  // reader.
  static const resv1::BatchRequest& request(const detail::reservationBatchReader& r) { return r.req; }
  static bool pagedMode(const detail::reservationBatchReader& r) { return r.paged != nullptr; }
  // Moves the cursor of the reader's request, so a test can make it ask from the middle of the
  // inventory.
  static void setAfter(detail::reservationBatchReader& r, const std::string& after) { r.req.After = after; }
};

namespace detail {

// A coordinator on a fake clock whose refreshes are only recorded: the
// work context carries a lifetime of its own, so a test can wait until every
// refresh asked for has run.
class reservationLaneRig {
 public:
  using Access = ReservationProjectionTestAccess;

  // With real_refresh the coordinator keeps its own refresh and nothing is
  // recorded.
  explicit reservationLaneRig(ipcserver::Server* ipc = nullptr, bool real_refresh = false) {
    lane = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, ipc);
    if (real_refresh) return;
    // The callback keeps a pointer to the rig and ignores the context it is given; the server id
    // is all that is recorded.
    Access::useRefresh(*lane, [this](const base::Context&, const std::string& server_id) { record(server_id); });
  }
  // The order matters. Hold(false) comes before Close and Wait, since a refresh parked in record
  // would otherwise never finish and the waiting could go on forever. The final Wait lets whatever
  // still runs under the lifetime end before mu_, cv_ and runs_ are destroyed.
  ~reservationLaneRig() {
    cancel_();
    Hold(false);
    if (lane) lane->Close();
    lane.reset();
    lifetime_.Wait();
  }
  // Copying is ruled out because the refresh callback holds this and the context holds the address
  // of lifetime_; a copy would still work on the first rig.
  reservationLaneRig(const reservationLaneRig&) = delete;
  reservationLaneRig& operator=(const reservationLaneRig&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // The servers refreshed so far, once every refresh asked for has run.
  // Only without polling tasks (no profile registered): they run until the
  // rig ends.
  std::vector<std::string> SettledRefreshes() {
    // Waits before taking mu_, because record needs that mutex to finish. While refreshes are held
    // this does not return until another thread calls Hold(false).
    lifetime_.Wait();
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Waits until n refreshes have started (at most 20 s).
  bool WaitRefreshes(size_t n) {
    // Counts refreshes that have started, so it also works while they are held. The limit runs in
    // real time, not on the fake clock, and false means that it was reached.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_.size() >= n; });
  }
  // A snapshot without waiting; refreshes that are parked by Hold are included.
  size_t Refreshes() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  // While held, a refresh that starts waits until it is let go.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    hold_ = held;
    cv_.notify_all();
  }

  // Declared ahead of root_, because members are built in this order and the context takes the
  // clock. Its start equals the GeneratedAt of laneView, so such a view has age zero until a test
  // moves the clock.
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Clock::WallTime(std::chrono::seconds(1'772'323'200)));

 private:
  // The run is listed and announced before the wait, so WaitRefreshes sees a held refresh. The
  // wait gives up mu_ meanwhile, which lets Hold and other refreshes in.
  void record(const std::string& server_id) {
    std::unique_lock lock(mu_);
    runs_.push_back(server_id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }

  // Must stay above root_: its address goes into the context, and it has to be destroyed after
  // that context.
  runtime::Lifetime lifetime_;
  std::pair<base::Context, base::CancelFunc> root_ =
      base::Context::WithCancel(runtime::WithLifetime(base::Context::Background(clock), &lifetime_));
  // Both halves of the pair are copied out under plain names; ctx_ has to be ready when the
  // constructor body passes it to the coordinator.
  base::Context ctx_ = root_.first;
  base::CancelFunc cancel_ = root_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  bool hold_ = false;

 public:
  // Declared last, so all that the coordinator reaches through the context is built before it and
  // destroyed after it. The rig's destructor drops just its own reference, so a test should let go
  // of any copy before the rig ends.
  std::shared_ptr<ReservationProjectionCoordinator> lane;
};

namespace lanetest {

// View, Profile and scriptedServer share these identities, so their answers agree with each other.
// The lane helpers further down use the server srv and a different client and realm; mixing the
// two sets gives identities that do not match.
inline const std::string kServer = "srv-home";
inline const std::string kClient = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
inline const std::string kRealm = "4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60";
// Owner of docs/b.txt in Active, so each such result holds an entry that belongs to a realm other
// than the view's.
inline const std::string kOtherRealm = "9d2f1b63-4c8e-4e3b-9a1f-2e3d4c5b6a71";
inline const std::string kRepoUUID = "2b8e6c1a-7d3f-4e5a-9b0c-1d2e3f4a5b6c";

// Identifiers in ascending order: 00000000-0000-4000-8000-0000000000NN.
inline std::string RepoN(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// Takes the parsed value without looking at the error, so pass well-formed RFC 3339 text only.
inline resv1::Time When(std::string_view text) { return base::ParseRFC3339(text).value(); }

// A view of repositories 1..n, all active unless states says otherwise.
inline clientview::View View(int n, const std::map<int, std::string>& states = {}, int64_t generation = 7) {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Home";
  v.ClientID = kClient;
  v.RealmID = kRealm;
  v.Generation = generation;
  v.GeneratedAt = When("2026-03-01T09:00:00Z");
  v.ClientRole = "normal";
  for (int i = 1; i <= n; ++i) {
    // The key of states is the repository's number, not its id. View(3, {{2, "deleted"}}) gives
    // repositories 1 and 3 as active and 2 as deleted; keys above n have no effect.
    auto s = states.find(i);
    v.Repositories.push_back({.RepoID = RepoN(i),
                              .DisplayName = "repo " + std::to_string(i),
                              .URL = "svn+ssh://host/" + RepoN(i),
                              .Access = "rw",
                              .State = s == states.end() ? "active" : s->second});
  }
  return v;
}

// The cache path lies below dir but is not created here. A refresh derives the place of its server
// state from that path, so tests that must not share stored state need directories of their own.
inline clientprofile::Profile Profile(const std::filesystem::path& dir) {
  clientprofile::Profile p;
  p.ServerID = kServer;
  p.ClientID = kClient;
  p.Address = "127.0.0.1";
  p.SSHPort = 22;
  p.CachePath = (dir / "cache" / "client-view.json").string();
  return p;
}

// An active v3 result with one lock and the ownership of two files and a
// folder at revision 5.
inline resv1::Result Active(const std::string& repo, int64_t view_generation = 7) {
  resv1::Result r;
  r.Schema = std::string(resv1::kSchemaV3);
  r.RepoID = repo;
  r.RepositoryState = "active";
  // The token ends in the repository id, so the locks of two repositories can be told apart.
  r.Reservations = std::vector<resv1::Reservation>{{.OwnerRealmID = kRealm,
                                                    .Path = "docs/a.txt",
                                                    .Token = "opaquelocktoken:" + repo,
                                                    .OwnerID = "ann",
                                                    .Comment = "c"}};
  // The entries are in path order and their creation revisions 1, 2 and 3 stay below the
  // snapshot's revision 5. Only docs/a.txt is also locked; docs/b.txt is owned but free.
  r.PathOwnership = pathownership::Snapshot{
      .RepositoryUUID = kRepoUUID,
      .Revision = 5,
      .Entries = std::vector<pathownership::Entry>{
          {.Path = "docs",
           .Object = {.ID = std::string(64, 'a'), .CreatedRevision = 1, .FirstCommitter = "ann", .Kind = "dir"},
           .OwnerRealmID = kRealm},
          {.Path = "docs/a.txt",
           .Object = {.ID = std::string(64, 'b'), .CreatedRevision = 2, .FirstCommitter = "ann", .Kind = "file"},
           .OwnerRealmID = kRealm},
          {.Path = "docs/b.txt",
           .Object = {.ID = std::string(64, 'c'), .CreatedRevision = 3, .FirstCommitter = "bob", .Kind = "file"},
           .OwnerRealmID = kOtherRealm}}};
  r.AsOf = When("2026-03-01T10:00:00Z");
  r.Generation = "g-1";
  // The default 7 equals the default generation of View. Pass another number for a result that was
  // made against a different view.
  r.ViewGeneration = view_generation;
  return r;
}

// The server's side of the reader interfaces. Single reads answer from
// results (or singleErrors); batches page through the view's inventory,
// answer known versions with the version only and send results longer than
// chunkOver in chunks. Every call is counted under its name.
class scriptedServer : public ReservationFetcher,
                       public ReservationServerStateFetcher,
                       public ReservationStateFetcher,
                       public ReservationAutolockStorageFetcher,
                       public ReservationBatchFetcher,
                       public ReservationPagedBatchFetcher {
 public:
  // In the initialiser the inner results is the parameter, which hides the member of the same
  // name.
  scriptedServer(clientview::View view, std::map<std::string, resv1::Result> results)
      : results(std::move(results)), view_(std::move(view)) {}

  // What the server answers; tests change it between calls.
  std::map<std::string, resv1::Result> results;
  // Looked up before results, so an error wins even when the repository has a result, and erasing
  // it brings the result back. Batch reads do not look at it.
  std::map<std::string, base::Error> singleErrors;
  std::map<std::string, resv1::Result> states;  // FetchState answers
  std::optional<base::Error> serverStateError;
  // Tested before chunkError, so it also stops requests for a further chunk.
  std::optional<base::Error> pagedError;  // every paged request fails with it
  std::optional<base::Error> batchError;  // every unpaged request fails with it
  // Paged requests after this many succeed with chunkError (chunks only).
  std::optional<base::Error> chunkError;
  // Unpaged pages that hold one of these fail as too large.
  std::set<std::string> tooLarge;
  // The comparison is strict and concerns paged requests. A result whose encoded text has 900
  // bytes goes out whole at 900 and in chunks at 899; the default never splits one.
  size_t chunkOver = SIZE_MAX;
  // Run at the start of a single read of the repository (the read itself
  // goes on).
  std::function<void(const std::string&)> onSingle;
  // Run at the start of every batch page request.
  std::function<void(const resv1::BatchRequest&)> onBatch;

  // Names are those of the methods, except that a request for a further chunk is counted as
  // FetchPagedBatch/chunk and not as FetchPagedBatch. A name that was never called gives 0.
  int calls(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }
  // Holds both batch forms in order of arrival, including requests that were then refused, because
  // they are recorded before any error is tested.
  std::vector<resv1::BatchRequest> batchRequests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Lists the ids of Fetch and FetchAutolockStorage together, failed reads included; calls tells
  // how many there were of each.
  std::vector<std::string> singles() const {
    std::lock_guard lock(mu_);
    return singles_;
  }

  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) override {
    return single(ctx, repo_id, "Fetch");
  }
  // Answers exactly as Fetch does; just the counted name differs, which shows a test the route the
  // code took.
  base::Result<resv1::Result> FetchAutolockStorage(const base::Context& ctx, const std::string& repo_id) override {
    return single(ctx, repo_id, "FetchAutolockStorage");
  }
  base::Result<resv1::Result> FetchServerState(const base::Context&) override {
    count("FetchServerState");
    if (serverStateError) return base::Fail(*serverStateError);
    resv1::Result r;
    r.Schema = std::string(resv1::kSchemaV2);
    r.ServerID = kServer;
    r.ServerDisplayName = "Home server";
    r.Reservations = std::vector<resv1::Reservation>{};
    r.ViewGeneration = view_.Generation;
    r.ViewGeneratedAt = resv1::Time(view_.GeneratedAt);
    return r;
  }
  // Answers from states alone, never from results. For a refresh to apply a deletion the entry
  // needs schema v2, the same RepoID, the state deleted, and neither Stale nor Unknown set.
  base::Result<resv1::Result> FetchState(const base::Context&, const std::string& repo_id) override {
    count("FetchState");
    auto it = states.find(repo_id);
    if (it == states.end()) return base::Fail("repository " + repo_id + " is not available to this client");
    return it->second;
  }
  base::Result<resv1::BatchResponse> FetchBatch(const base::Context&, const resv1::BatchRequest& req) override {
    count("FetchBatch");
    record(req);
    if (batchError) return base::Fail(*batchError);
    auto pg = resv1::BatchPage(resv1::BatchInventory(view_), req.After);
    if (!pg) return base::Fail(pg.error());
    // One listed repository fails its whole page: with repository 2 in tooLarge, a page of 1, 2
    // and 3 returns none of them. The error wraps ErrBatchItemTooLarge, so base::Is can find it.
    for (const std::string& id : pg->IDs)
      if (tooLarge.contains(id))
        return base::Fail(base::Errorf("%w: %w", reservationclient::ErrBatchItemTooLarge(),
                                       base::Error::New("reservation worker failed: exit status 70")));
    // The unpaged form has no chunks, so the limit is set where no result can exceed it.
    return serve(req, SIZE_MAX);
  }
  base::Result<resv1::BatchResponse> FetchPagedBatch(const base::Context&, const resv1::BatchRequest& req) override {
    count(req.Chunk ? "FetchPagedBatch/chunk" : "FetchPagedBatch");
    record(req);
    if (pagedError) return base::Fail(*pagedError);
    if (req.Chunk) {
      // Concerns requests for a further chunk; the page that carried the first chunk has already
      // succeeded.
      if (chunkError) return base::Fail(*chunkError);
      return serveChunk(req);
    }
    return serve(req, chunkOver);
  }

 private:
  void count(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_[name]++;
  }
  void record(const resv1::BatchRequest& req) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // Called after mu_ is released, so the hook may use calls or batchRequests, which take the
    // same mutex. It runs before the error fields are read, so it can still decide the outcome of
    // this very request.
    if (onBatch) onBatch(req);
  }
  base::Result<resv1::Result> single(const base::Context&, const std::string& repo_id, const std::string& name) {
    count(name);
    {
      std::lock_guard lock(mu_);
      singles_.push_back(repo_id);
    }
    // As with onBatch, the mutex is free here, and a change the hook makes to singleErrors or
    // results applies to the read in progress.
    if (onSingle) onSingle(repo_id);
    if (auto it = singleErrors.find(repo_id); it != singleErrors.end()) return base::Fail(it->second);
    auto it = results.find(repo_id);
    if (it == results.end()) return base::Fail("repository " + repo_id + " is not available to this client");
    return it->second;
  }
  // Removes the four fields that a batch entry carries beside its result. It works on a copy, so
  // the stored result keeps them for single reads. Sizes and chunk offsets refer to the encoding
  // of this reduced form.
  static resv1::Result contentOf(resv1::Result r) {
    r.AsOf.reset();
    r.Generation.clear();
    r.ViewGeneratedAt.reset();
    r.StorageWrite.reset();
    return r;
  }
  base::Result<resv1::BatchResponse> serve(const resv1::BatchRequest& req, size_t chunk_over) {
    const std::vector<std::string> inventory = resv1::BatchInventory(view_);
    auto pg = TAVREL_TRY(resv1::BatchPage(inventory, req.After));
    // Repositories lists the whole inventory on each page, while Entries below covers the ids of
    // this page alone.
    resv1::BatchResponse resp{.Schema = req.Schema,
                              .ServerID = kServer,
                              .ClientID = kClient,
                              .RealmID = view_.RealmID,
                              .Scope = req.Scope,
                              .After = req.After,
                              .Next = pg.Next,
                              .Repositories = inventory};
    resp.Entries.emplace();
    for (const std::string& id : pg.IDs) {
      // Each repository on the page needs an entry in results, since at throws for a missing one.
      // Results(n) together with View(n) meets this.
      const resv1::Result& r = results.at(id);
      resv1::BatchEntry e{.RepoID = id,
                          .Version = resv1::BatchVersion(req.Scope, r),
                          .AsOf = r.AsOf,
                          .Generation = r.Generation,
                          .ViewGeneratedAt = r.ViewGeneratedAt,
                          .StorageWrite = r.StorageWrite};
      const std::string encoded = resv1::Encode(contentOf(r));
      auto known = req.Known.find(id);
      // On a match the entry goes out with neither Result nor Chunk, just the version and the
      // fields beside it.
      if (known != req.Known.end() && known->second == e.Version) {
        // the client's copy stands
      } else if (encoded.size() > chunk_over) {
        // This is the first piece. Total gives the full length, from which the reader can tell
        // that more has to be asked for; substr shortens the data by itself when the text ends
        // sooner.
        e.Chunk = resv1::BatchChunk{.Offset = 0,
                                    .Total = static_cast<int64_t>(encoded.size()),
                                    .Data = encoded.substr(0, static_cast<size_t>(resv1::BatchChunkBytes))};
      } else {
        e.Result = contentOf(r);
      }
      resp.Entries->push_back(std::move(e));
    }
    return resp;
  }
  base::Result<resv1::BatchResponse> serveChunk(const resv1::BatchRequest& req) {
    resv1::BatchRequest page_req = req;
    page_req.Chunk.reset();
    // Serves the page again without the chunk field to get the entry's version and times. The
    // limit 0 sends any text that is not empty down the chunk branch.
    resv1::BatchResponse resp = TAVREL_TRY(serve(page_req, 0));
    const std::string encoded = resv1::Encode(contentOf(results.at(req.Chunk->RepoID)));
    resv1::BatchEntry e;
    // The requested repository must be on the page that After selects; otherwise e keeps its
    // defaults and gets nothing but the chunk below.
    for (const resv1::BatchEntry& x : *resp.Entries)
      if (x.RepoID == req.Chunk->RepoID) e = x;
    e.Result.reset();
    // For a text of BatchChunkBytes + 10 bytes, the offset BatchChunkBytes yields the last 10
    // bytes, and Total is still the full length. An offset equal to the length gives empty data; a
    // larger one makes substr throw.
    e.Chunk = resv1::BatchChunk{
        .Offset = req.Chunk->Offset,
        .Total = static_cast<int64_t>(encoded.size()),
        .Data = encoded.substr(static_cast<size_t>(req.Chunk->Offset), static_cast<size_t>(resv1::BatchChunkBytes))};
    resp.Entries = std::vector<resv1::BatchEntry>{e};
    resp.Chunk = req.Chunk;
    return resp;
  }

  clientview::View view_;
  // Guards the three containers below, and is mutable so the const readers can lock it. The public
  // answers and hooks are outside it: change them between calls or from within a hook.
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<resv1::BatchRequest> requests_;
  std::vector<std::string> singles_;
};

// The single reads of a server only, as an older server's reader offers
// them.
class singleReader : public ReservationFetcher, public ReservationAutolockStorageFetcher {
 public:
  // Offers two interfaces, so the casts in refresh to the server state and repository state
  // readers yield null and those steps are left out. Calls are counted in the wrapped server.
  explicit singleReader(std::shared_ptr<scriptedServer> s) : s_(std::move(s)) {}
  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) override {
    return s_->Fetch(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchAutolockStorage(const base::Context& ctx, const std::string& repo_id) override {
    return s_->FetchAutolockStorage(ctx, repo_id);
  }

 private:
  std::shared_ptr<scriptedServer> s_;
};

// The keys are the ids that View gives its repositories, so Results(n) answers for all of View(n).
inline std::map<std::string, resv1::Result> Results(int n) {
  std::map<std::string, resv1::Result> out;
  for (int i = 1; i <= n; ++i) out[RepoN(i)] = Active(RepoN(i));
  return out;
}

// The built tavrel-svn, or "" (the command line then serves).
inline std::string laneHelperPath() {
#ifdef TAVREL_SVN_PATH
  // The path is fixed when the tests are built, so whether the file is there is checked when they
  // run.
  if (std::filesystem::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// Polls cond every 10 ms until it holds or 20 seconds passed.
inline bool laneEventually(const std::function<bool()>& cond) {
  // Uses the steady clock because the rig's fake clock moves only when a test moves it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try, for a condition that came true during the final sleep.
  return cond();
}

// Records of server "srv" with repositories "r1" and "r2".
inline const reposupervisor::Key kR1{"srv", "r1"};
inline const reposupervisor::Key kR2{"srv", "r2"};

// The client id is the one in laneView. The poll interval of an hour is far beyond the 20 seconds
// that the waits in this header allow. The paths are fixed names, so use Profile with a directory
// where files are to be written.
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

inline clientview::View laneView(std::vector<clientview::Repository> repos) {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Server";
  v.ClientID = "0d4f6c1e-3b2a-4c5d-8e9f-102132435465";
  v.RealmID = "6a1f0e2d-3c4b-4a59-8687-98a9bacbdced";
  v.Generation = 7;
  // The same instant as the start of the rig's fake clock.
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
  // Fields not named here keep their defaults, among them profileEpoch and receivedAt; a test that
  // depends on them sets them itself.
  cachedReservationResult c;
  c.present = true;
  c.result.Schema = std::string(resv1::kSchemaV3);
  c.result.RepoID = repo;
  c.result.RepositoryState = "active";
  c.result.Reservations = std::move(rows);
  // Lies 3,200 seconds before the start of the rig's fake clock.
  c.result.AsOf = base::ZonedTime{.time = base::WallTime(std::chrono::seconds(1'772'320'000))};
  c.result.Generation = "g-41";
  return c;
}

inline const std::string kDetachedText = "reservation: proof does not match one live staged or active client";

}  // namespace lanetest
}  // namespace detail
}  // namespace tavrel::statelane
