// reservation_batch.cpp: the batch reader of one refresh and its legacy
// windows.
#include "pkg/statelane/reservation_batch.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::statelane {

namespace {

// The status can still be ok when it is asked for, and an ok status has no error to hand out, so a
// general text stands in for it.
base::Error contextError(const base::Context& ctx) {
  base::Status st = ctx.Err();
  return st ? base::Error::New("context ended") : st.error();
}

bool isUnsupported(const base::Error& err) { return base::Is(err, reservationclient::ErrBatchUnsupported()); }

}  // namespace

std::unique_ptr<detail::reservationBatchReader> ReservationProjectionCoordinator::batchReader(
    const std::shared_ptr<ReservationFetcher>& fetcher, const clientprofile::Profile& profile,
    const clientview::View& view) {
  // A fetcher without the batch interface gives no reader. Null is an ordinary answer here, not a
  // failure.
  auto* batch = dynamic_cast<ReservationBatchFetcher*>(fetcher.get());
  if (batch == nullptr) return nullptr;
  const std::string server_id = profile.ServerID;
  auto scope = resv1::BatchScope(server_id, view);
  // A view whose scope cannot be computed cannot be read in batches; the
  // refresh then reads it singly.
  if (!scope) return nullptr;

  std::unique_ptr<detail::reservationBatchReader> r(new detail::reservationBatchReader());
  r->fetcher = batch;
  // The shared pointer does more than serve single reads: fetcher and paged are raw pointers into
  // the same object, so it must be held for as long as the reader uses them.
  r->single = fetcher;
  r->profile = profile;
  r->view = view;
  r->req = resv1::BatchRequest{.Schema = std::string(resv1::kBatchSchemaV1), .Scope = *scope};
  // The clock and rejectPaged both capture the bare coordinator pointer, so the reader must not
  // outlive its coordinator.
  r->clock = [this] { return now(); };

  bool paged_legacy = false;
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    const base::WallTime t = now();
    // The window excludes its end: a reader built exactly at the stored time uses batches again.
    if (auto it = batchLegacyUntil_.find(server_id); it != batchLegacyUntil_.end() && t < it->second) return nullptr;
    epoch = profileEpochLocked(server_id);
    // This walks one server's records from its first key to the first key of another server, so it
    // depends on the map ordering keys by server before repository.
    for (auto it = results_.lower_bound(reposupervisor::Key{server_id, ""});
         it != results_.end() && it->first.ServerID == server_id; ++it) {
      const detail::cachedReservationResult& rec = it->second;
      // A record without an answer, or one stored under an earlier profile epoch, must not vouch
      // for what the current profile would be told.
      if (!rec.present || rec.profileEpoch != epoch) continue;
      if (rec.result.Schema != resv1::kSchemaV3 || rec.result.RepositoryState != "active") continue;
      r->cached[it->first.RepoID] = rec.result;
    }
    auto it = pagedLegacyUntil_.find(server_id);
    paged_legacy = it != pagedLegacyUntil_.end() && t < it->second;
  }

  if (auto* paged = dynamic_cast<ReservationPagedBatchFetcher*>(fetcher.get()); paged != nullptr && !paged_legacy) {
    r->paged = paged;
    r->req.Schema = std::string(resv1::kBatchSchemaV2);
    // The epoch is the one seen when the reader was built. If the profile has changed since, the
    // refusal concerns the old profile and opens no window. The lambda takes mu_ itself, so the
    // reader must be called without that lock held.
    r->rejectPaged = [this, server_id, epoch] {
      std::unique_lock lock(mu_);
      if (profileEpochLocked(server_id) == epoch) pagedLegacyUntil_[server_id] = now() + kReservationLegacyWindow;
    };
  }
  // The offered versions are computed from the copies kept in cached, the same map later passed on
  // when entries are resolved, so an offer is always backed by a result at hand.
  for (const auto& [repo, result] : r->cached) r->req.Known[repo] = resv1::BatchVersion(*scope, result);
  return r;
}

namespace detail {

// Works on a copy, so req keeps the full set of known versions for later pages. With versions held
// for repositories 1 and 6 and a cursor at repository 4, the request for 5 and 6 carries the
// version of 6 alone. A cursor that BatchPage rejects fails here, before anything is sent.
base::Result<resv1::BatchRequest> reservationBatchReader::pageRequest() const {
  resv1::BatchRequest out = req;
  auto pg = resv1::BatchPage(resv1::BatchInventory(view), req.After);
  out.Known.clear();
  if (!pg) return base::Fail(pg.error());
  for (const std::string& id : pg->IDs) {
    auto it = req.Known.find(id);
    if (it != req.Known.end() && !it->second.empty()) out.Known.emplace(id, it->second);
  }
  return out;
}

// Each turn either answers or reads one more page, until a page fails or the last one is in. A new
// page replaces the previous one, so repositories must be asked for in inventory order: one whose
// page has gone by ends as absent.
reservationBatchRead reservationBatchReader::fetch(const base::Context& ctx, const std::string& repo_id) {
  for (;;) {
    if (ctx.IsDone()) return {base::Fail(contextError(ctx)), {}};
    // Erasing the id makes the single read happen once. This comes before the sticky failure, so
    // ids left from a single page can still be read after a later page failed.
    if (singlePage.erase(repo_id) > 0) {
      const base::WallTime at = clock();
      auto r = fetchReservationProjection(ctx, *single, repo_id);
      if (ctx.IsDone()) return {base::Fail(contextError(ctx)), at};
      return {std::move(r), at};
    }
    if (err) return {base::Fail(*err), {}};
    if (auto it = itemErrors.find(repo_id); it != itemErrors.end()) return {base::Fail(it->second), {}};
    if (auto it = page.find(repo_id); it != page.end()) return {it->second, started};
    if (auto it = pending.find(repo_id); it != pending.end()) {
      // The entry leaves pending before it is resolved and ends up in page or itemErrors, so
      // repeated reads of a repository do not repeat its chunk transfer. Entries get into pending
      // in paged mode only, which is why paged is set here.
      const resv1::BatchEntry entry = std::move(it->second);
      pending.erase(it);
      ReservationPagedBatchFetcher* chunks = paged;
      auto resolved = resv1::ResolveBatchEntry(
          ctx, wireRequest, wirePage, entry, profile.ServerID, profile.ClientID, view.RealmID, cached,
          [chunks](const base::Context& c, const resv1::BatchRequest& r) { return chunks->FetchPagedBatch(c, r); });
      if (!resolved) {
        // The replacement error no longer matches ErrBatchUnsupported, so losing support halfway
        // cannot be mistaken for a server that has no batches.
        base::Error e = isUnsupported(resolved.error())
                            ? base::Error::New("reservation batch support lost during chunk transfer")
                            : resolved.error();
        itemErrors.emplace(repo_id, e);
        return {base::Fail(std::move(e)), {}};
      }
      page[repo_id] = *resolved;
      return {std::move(*resolved), started};
    }
    if (done) return {base::Fail("repository absent from authenticated state inventory"), {}};
    readPage(ctx);
  }
}

void reservationBatchReader::readPage(const base::Context& ctx) {
  // The paged cursor moves on only now, because entries of the current page may need wirePage and
  // wireRequest until the next page is asked for. Unpaged answers are applied whole, so that
  // branch moves the cursor at once.
  if (paged != nullptr && loaded) req.After = wirePage.Next;
  started = clock();
  auto built = pageRequest();
  if (!built) {
    err = built.error();
    return;
  }
  resv1::BatchRequest request = std::move(*built);
  base::Result<resv1::BatchResponse> resp;
  if (paged != nullptr) {
    resp = paged->FetchPagedBatch(ctx, request);
    // Falling back is possible only while no page has been taken in. The same page is then asked
    // for again under the v1 schema, with cursor and known versions unchanged.
    if (!resp && !loaded && isUnsupported(resp.error())) {
      if (rejectPaged) rejectPaged();
      paged = nullptr;
      rejectPaged = nullptr;
      req.Schema = std::string(resv1::kBatchSchemaV1);
      request.Schema = req.Schema;
      resp = fetcher->FetchBatch(ctx, request);
    }
  } else {
    resp = fetcher->FetchBatch(ctx, request);
  }
  if (paged == nullptr && !resp && base::Is(resp.error(), reservationclient::ErrBatchItemTooLarge()) && !ctx.IsDone()) {
    // The page cannot travel as one unpaged batch: its repositories are
    // read one by one, and the next page is tried as a batch again.
    auto pg = resv1::BatchPage(resv1::BatchInventory(view), req.After);
    if (pg) {
      page.clear();
      singlePage.insert(pg->IDs.begin(), pg->IDs.end());
      loaded = true;
      // done may be set while singlePage still holds ids; fetch looks there first, so they are
      // still read.
      done = pg->Next.empty();
      req.After = pg->Next;
      return;
    }
    resp = base::Fail(pg.error());
  }
  if (!resp) {
    err = loaded && isUnsupported(resp.error()) ? base::Error::New("reservation batch support lost during pagination")
                                                : resp.error();
    return;
  }
  if (paged != nullptr) {
    // A page that fails this check sets the sticky failure, which fetch tests before page, so the
    // previous page is no longer served either.
    if (auto st = resv1::ValidateBatchEnvelope(request, *resp, profile.ServerID, profile.ClientID, view.RealmID); !st) {
      err = st.error();
      return;
    }
    page.clear();
    pending.clear();
    itemErrors.clear();
    for (const resv1::BatchEntry& e : resp->Entries.value_or(std::vector<resv1::BatchEntry>{}))
      pending.emplace(e.RepoID, e);
    wirePage = std::move(*resp);
    wireRequest = std::move(request);
    loaded = true;
    done = wirePage.Next.empty();
    return;
  }
  auto applied = resv1::ApplyBatch(request, *resp, profile.ServerID, profile.ClientID, view.RealmID, cached);
  if (!applied) {
    err = applied.error();
    return;
  }
  page = std::move(*applied);
  loaded = true;
  done = resp->Next.empty();
  req.After = resp->Next;
}

}  // namespace detail
}  // namespace tavrel::statelane
