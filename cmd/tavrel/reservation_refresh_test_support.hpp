// reservation_refresh_test_support.hpp: what the refresh, batch and
// ownership tests share (test-only): a client view and profile of one
// server, valid v3 results, and a scripted server behind every reader
// interface that answers single reads and both batch forms as a real server
// would, refusing or failing where a test tells it to.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel/reservation_batch.hpp"
#include "cmd/tavrel/reservation_projection.hpp"
#include "cmd/tavrel/reservation_projection_test_support.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::cmd {

namespace refreshtest {

inline const std::string kServer = "srv-home";
// View, Profile and each batch response carry this same client ID, so the pieces agree with one
// another without a test setting it.
inline const std::string kClient = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
inline const std::string kRealm = "4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60";
// Active gives docs/b.txt to this realm, so each active result holds one path that kRealm does not
// own.
inline const std::string kOtherRealm = "9d2f1b63-4c8e-4e3b-9a1f-2e3d4c5b6a71";
inline const std::string kRepoUUID = "2b8e6c1a-7d3f-4e5a-9b0c-1d2e3f4a5b6c";

// Identifiers in ascending order: 00000000-0000-4000-8000-0000000000NN.
inline std::string RepoN(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// The text must be valid RFC 3339, because the parse result is unwrapped without a check.
inline resv1::Time When(std::string_view text) { return base::ParseRFC3339(text).value(); }

// A view of repositories 1..n, all active unless states says otherwise.
inline clientview::View View(int n, const std::map<int, std::string>& states = {}, int64_t generation = 7) {
  // The default generation 7 equals the default view_generation of Active, so a view and results
  // built with defaults agree. A test that raises one has to raise the other if they are meant to
  // match.
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Home";
  v.ClientID = kClient;
  v.RealmID = kRealm;
  v.Generation = generation;
  v.GeneratedAt = When("2026-03-01T09:00:00Z");
  v.ClientRole = "normal";
  for (int i = 1; i <= n; ++i) {
    // Keys of states are the 1-based numbers that RepoN takes: View(3, {{2, "x"}}) gives
    // repository 2 the state "x" and leaves 1 and 3 active. Keys outside 1..n have no effect.
    auto s = states.find(i);
    v.Repositories.push_back({.RepoID = RepoN(i),
                              .DisplayName = "repo " + std::to_string(i),
                              .URL = "svn+ssh://host/" + RepoN(i),
                              .Access = "rw",
                              .State = s == states.end() ? "active" : s->second});
  }
  return v;
}

// Only the cache path depends on dir, so tests with separate folders do not share a cached view.
// The path is just composed here; neither the cache folder nor the file is created.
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
  // The lock token is built from the repository ID, so results of different repositories never
  // share a token and a mix-up between them shows in a comparison.
  r.Reservations = std::vector<resv1::Reservation>{{.OwnerRealmID = kRealm,
                                                    .Path = "docs/a.txt",
                                                    .Token = "opaquelocktoken:" + repo,
                                                    .OwnerID = "ann",
                                                    .Comment = "c"}};
  // The entries are in ascending path order with the folder ahead of its files, and each
  // CreatedRevision (1, 2, 3) lies at or below the snapshot's revision 5.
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
  // One hour after the GeneratedAt that View sets, so the result is newer than the view it belongs
  // to.
  r.AsOf = When("2026-03-01T10:00:00Z");
  r.Generation = "g-1";
  r.ViewGeneration = view_generation;
  return r;
}

// The server's side of the reader interfaces. Single reads answer from
// results (or singleErrors); batches page through the view's inventory,
// answer known versions with the version only and send results longer than
// chunkOver in chunks. Every call is counted under its name.
class scriptedServer : public reservationFetcher,
                       public reservationServerStateFetcher,
                       public reservationStateFetcher,
                       public reservationAutolockStorageFetcher,
                       public reservationBatchFetcher,
                       public reservationPagedBatchFetcher {
 public:
  scriptedServer(clientview::View view, std::map<std::string, resv1::Result> results)
      : results(std::move(results)), view_(std::move(view)) {}

  // What the server answers; tests change it between calls.
  std::map<std::string, resv1::Result> results;
  // Looked up before results, so an entry here makes the single read fail even when a result
  // exists. Batches do not consult it.
  std::map<std::string, base::Error> singleErrors;
  std::map<std::string, resv1::Result> states;  // FetchState answers
  std::optional<base::Error> serverStateError;
  // Checked ahead of chunkError and for chunk requests too, so while it is set chunkError has no
  // effect.
  std::optional<base::Error> pagedError;  // every paged request fails with it
  std::optional<base::Error> batchError;  // every unpaged request fails with it
  // Paged requests after this many succeed with chunkError (chunks only).
  std::optional<base::Error> chunkError;
  // Unpaged pages that hold one of these fail as too large.
  std::set<std::string> tooLarge;
  // Compared with the length of the encoded result, strictly greater: with 999 a result of 1000
  // bytes is chunked, with 1000 it is sent whole. The default is a length no string exceeds, so
  // nothing is chunked until a test lowers it.
  size_t chunkOver = SIZE_MAX;
  // Run at the start of a single read of the repository (the read itself
  // goes on).
  std::function<void(const std::string&)> onSingle;
  // Run at the start of every batch page request.
  std::function<void(const resv1::BatchRequest&)> onBatch;

  // The name is the method's name, except that chunk requests count as "FetchPagedBatch/chunk" and
  // not as "FetchPagedBatch". A name that was never counted gives 0.
  int calls(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }
  // Returns a copy made under the lock, so a test can walk it while other threads still send
  // requests. Requests that were answered with an error are included.
  std::vector<resv1::BatchRequest> batchRequests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Repository IDs in the order the reads arrived, from Fetch and FetchAutolockStorage together,
  // with repeats and failed reads kept.
  std::vector<std::string> singles() const {
    std::lock_guard lock(mu_);
    return singles_;
  }

  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) override {
    return single(ctx, repo_id, "Fetch");
  }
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
    // An engaged but empty list: the server reports that there are no locks, which differs from
    // leaving the field unset.
    r.Reservations = std::vector<resv1::Reservation>{};
    r.ViewGeneration = view_.Generation;
    r.ViewGeneratedAt = resv1::Time(view_.GeneratedAt);
    return r;
  }
  base::Result<resv1::Result> FetchState(const base::Context&, const std::string& repo_id) override {
    count("FetchState");
    auto it = states.find(repo_id);
    if (it == states.end()) return base::Fail("repository " + repo_id + " is not available to this client");
    return it->second;
  }
  base::Result<resv1::BatchResponse> FetchBatch(const base::Context&, const resv1::BatchRequest& req) override {
    count("FetchBatch");
    // Recorded before batchError is read, so a refused request is still logged and an onBatch hook
    // can set the error for the very request it sees.
    record(req);
    if (batchError) return base::Fail(*batchError);
    auto pg = resv1::BatchPage(resv1::BatchInventory(view_), req.After);
    if (!pg) return base::Fail(pg.error());
    // Only the IDs of the requested page are checked, so pages without a listed repository still
    // succeed. Known is not consulted: a listed repository fails its page even if the client
    // already holds the current version. The sentinel is wrapped with %w so that callers can
    // recognise it beneath the worker's message.
    for (const std::string& id : pg->IDs)
      if (tooLarge.contains(id))
        return base::Fail(base::Errorf("%w: %w", reservationclient::ErrBatchItemTooLarge(),
                                       base::Error::New("reservation worker failed: exit status 70")));
    // This limit switches chunking off, so the unpaged form sends whole results whatever chunkOver
    // says.
    return serve(req, SIZE_MAX);
  }
  base::Result<resv1::BatchResponse> FetchPagedBatch(const base::Context&, const resv1::BatchRequest& req) override {
    count(req.Chunk ? "FetchPagedBatch/chunk" : "FetchPagedBatch");
    record(req);
    if (pagedError) return base::Fail(*pagedError);
    if (req.Chunk) {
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
      // The lock ends with this block, before the hook runs. The mutex is not recursive, so a hook
      // that calls calls() or batchRequests() would deadlock if it were still held.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (onBatch) onBatch(req);
  }
  base::Result<resv1::Result> single(const base::Context&, const std::string& repo_id, const std::string& name) {
    count(name);
    {
      std::lock_guard lock(mu_);
      singles_.push_back(repo_id);
    }
    // Runs without the lock and before either lookup, so the hook may query the counters, and a
    // change it makes to results or singleErrors already applies to this read.
    if (onSingle) onSingle(repo_id);
    if (auto it = singleErrors.find(repo_id); it != singleErrors.end()) return base::Fail(it->second);
    auto it = results.find(repo_id);
    if (it == results.end()) return base::Fail("repository " + repo_id + " is not available to this client");
    return it->second;
  }
  // Clears the four values that serve puts on the batch entry itself. What is encoded, measured
  // against the limit and cut into chunks is therefore the content alone, and serve and serveChunk
  // must both use this form or offsets and totals would not line up.
  static resv1::Result contentOf(resv1::Result r) {
    r.AsOf.reset();
    r.Generation.clear();
    r.ViewGeneratedAt.reset();
    r.StorageWrite.reset();
    return r;
  }
  base::Result<resv1::BatchResponse> serve(const resv1::BatchRequest& req, size_t chunk_over) {
    // The whole inventory goes into Repositories on each page, while Entries covers only the IDs
    // that follow After.
    const std::vector<std::string> inventory = resv1::BatchInventory(view_);
    auto pg = TAVREL_TRY(resv1::BatchPage(inventory, req.After));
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
      // at() throws for a missing key, so each repository in the view's inventory needs an entry
      // in results before a batch is requested.
      const resv1::Result& r = results.at(id);
      resv1::BatchEntry e{.RepoID = id,
                          .Version = resv1::BatchVersion(req.Scope, r),
                          .AsOf = r.AsOf,
                          .Generation = r.Generation,
                          .ViewGeneratedAt = r.ViewGeneratedAt,
                          .StorageWrite = r.StorageWrite};
      const std::string encoded = resv1::Encode(contentOf(r));
      auto known = req.Known.find(id);
      // On a match the entry has neither Result nor Chunk, but still carries the fresh AsOf,
      // Generation and storage values. This test comes before the size test, so a known result is
      // not chunked however long it is.
      if (known != req.Known.end() && known->second == e.Version) {
        // the client's copy stands
      } else if (encoded.size() > chunk_over) {
        // The first chunk travels with the page. Total is the full encoded length, so the client
        // can tell whether more remains and ask for it by offset.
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
    // The page is rebuilt through serve to get the same entry fields as the original answer. The
    // request must therefore carry the After of the page that holds the repository, since its
    // entry is looked up there.
    resv1::BatchRequest page_req = req;
    page_req.Chunk.reset();
    resv1::BatchResponse resp = TAVREL_TRY(serve(page_req, 0));
    const std::string encoded = resv1::Encode(contentOf(results.at(req.Chunk->RepoID)));
    resv1::BatchEntry e;
    for (const resv1::BatchEntry& x : *resp.Entries)
      if (x.RepoID == req.Chunk->RepoID) e = x;
    e.Result.reset();
    // Replaces the chunk serve made, which starts at 0. substr shortens the last piece: with 250
    // encoded bytes and a chunk size of 100, offsets 0, 100 and 200 give 100, 100 and 50 bytes. An
    // offset equal to the length gives empty data, and one beyond it throws.
    e.Chunk = resv1::BatchChunk{
        .Offset = req.Chunk->Offset,
        .Total = static_cast<int64_t>(encoded.size()),
        .Data = encoded.substr(static_cast<size_t>(req.Chunk->Offset), static_cast<size_t>(resv1::BatchChunkBytes))};
    // The response shrinks to the one entry, while Next and Repositories keep the page's values.
    resp.Entries = std::vector<resv1::BatchEntry>{e};
    resp.Chunk = req.Chunk;
    return resp;
  }

  clientview::View view_;
  // Guards calls_, requests_ and singles_ only. The public fields are read without it, so they
  // must not be changed while another thread is in a call.
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<resv1::BatchRequest> requests_;
  std::vector<std::string> singles_;
};

// The single reads of a server only, as an older server's reader offers
// them.
class singleReader : public reservationFetcher, public reservationAutolockStorageFetcher {
 public:
  // The server is shared, so reads through this wrapper show up in the same counters and hooks
  // that the test inspects on it.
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

// Keys come from RepoN just as in View, so Results(n) covers the whole inventory of View(n), which
// the batch answers rely on.
inline std::map<std::string, resv1::Result> Results(int n) {
  std::map<std::string, resv1::Result> out;
  for (int i = 1; i <= n; ++i) out[RepoN(i)] = Active(RepoN(i));
  return out;
}

}  // namespace refreshtest
}  // namespace tavrel::cmd
