/*
 * Refreshes a server's cached public shares by listing its repositories one by one, unless a
 * differential refresh settles the matter first. A request either starts a task for its server or,
 * while one runs, leaves at most one waiting view behind. The task loops over refreshPublicShares
 * until no view waits, then clears its bookkeeping. The maps of running, observed and waiting work
 * are shared between callers and tasks under mu_, which is never held during a listing.
 */
#include "pkg/publicshares/refresh.hpp"

#include <chrono>
#include <utility>

#include "pkg/base/scope_exit.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::publicshares {
namespace {

namespace cv1 = contract::v1;

// One budget for a whole refresh: the differential attempt and all repository listings share these
// 90 seconds.
constexpr auto kListingTimeout = std::chrono::seconds(90);

void emitChanged(ipcserver::Server* ipc) {
  if (ipc != nullptr) ipc->NewRepoEvent("", kPublicSharesChangedEvent);
}

// Two views that differ at most in when the server generated them: a poll
// of the same view must not queue another refresh.
bool sameBesidesGeneratedAt(clientview::View a, clientview::View b) {
  // Both views are by-value copies, so clearing the time leaves the caller's views alone. A view
  // that fails to encode counts as different, which costs an extra refresh rather than losing one.
  a.GeneratedAt.reset();
  b.GeneratedAt.reset();
  auto ea = clientview::Encode(a, clientview::Layout::kCompact);
  auto eb = clientview::Encode(b, clientview::Layout::kCompact);
  return ea.has_value() && eb.has_value() && *ea == *eb;
}

}  // namespace

namespace detail {

void refreshPublicShares(const base::Context& ctx, PublicShareLister* lister, PublicShareCacheSetter* cache,
                         ipcserver::Server* ipc, const std::string& server_id, const clientview::View& view,
                         publicLinksMirror* mirror, const publicLinksStateRefresh& links) {
  if (lister == nullptr || cache == nullptr || view.RealmID.empty() || ctx.IsDone()) return;
  auto [listing_ctx, release] = base::Context::WithTimeout(ctx, kListingTimeout);
  base::ScopeExit release_listing([&release] { release(); });

  auto* scoped = dynamic_cast<publicShareScopedRefresh*>(cache);
  uint64_t epoch = 0;
  std::optional<base::ScopeExit<std::function<void()>>> end_scope;
  if (scoped != nullptr) {
    epoch = scoped->BeginRefresh(server_id);
    emitChanged(ipc);
    // Runs on every return below, including after a differential refresh, so each BeginRefresh
    // gets its EndRefresh. It tests ctx, not listing_ctx: a refresh that ran out of time still
    // announces the change, a cancelled one does not.
    end_scope.emplace([scoped, ipc, &ctx, &server_id, epoch] {
      scoped->EndRefresh(server_id, epoch);
      if (!ctx.IsDone()) emitChanged(ipc);
    });
    if (mirror != nullptr && links && links(listing_ctx, *lister, *cache, server_id, epoch, view, *mirror)) return;
  }

  const talk::Logger lg = talk::With("public-shares:" + server_id);
  std::vector<cv1::PublicShareSummary> shares;
  std::vector<std::string> failed;
  for (const clientview::Repository& repo : view.Repositories) {
    if (repo.OwnerRealmID != view.RealmID || repo.State != "active") continue;
    if (ctx.IsDone()) return;
    auto listed = lister->ListPublicShares(listing_ctx, server_id, repo.RepoID);
    // A result that arrives after cancellation is dropped, so a shutdown is not recorded as a
    // failed repository.
    if (ctx.IsDone()) return;
    if (!listed.has_value()) {
      failed.push_back(repo.RepoID);
      lg.Warnf("aggregate listing failed for repo %s: %v", repo.RepoID, listed.error());
      continue;
    }
    for (cv1::PublicShareSummary& share : *listed) {
      // The identifying fields come from our own request and view, replacing whatever the lister
      // filled in.
      share.ServerID = server_id;
      share.RepoID = repo.RepoID;
      share.RepoDisplayName = repo.DisplayName;
      shares.push_back(std::move(share));
    }
  }
  if (ctx.IsDone()) return;
  if (scoped != nullptr) {
    // No event here: end_scope sends it after EndRefresh.
    scoped->CompleteRefresh(server_id, epoch, std::move(shares), std::move(failed));
    return;
  }
  if (auto* partial = dynamic_cast<publicSharePartialSetter*>(cache)) {
    partial->SetPartial(server_id, std::move(shares), std::move(failed));
  } else if (failed.empty()) {
    // A plain cache cannot say which repositories are missing, so a listing
    // with holes keeps the last complete one.
    cache->Set(server_id, std::move(shares));
  }
  emitChanged(ipc);
}

}  // namespace detail

std::shared_ptr<PublicShareRefreshCoordinator> PublicShareRefreshCoordinator::Create(
    base::Context ctx, std::shared_ptr<PublicShareLister> lister, std::shared_ptr<PublicShareCacheSetter> cache,
    ipcserver::Server* ipc) {
  return std::shared_ptr<PublicShareRefreshCoordinator>(
      new PublicShareRefreshCoordinator(std::move(ctx), std::move(lister), std::move(cache), ipc));
}

PublicShareRefreshCoordinator::PublicShareRefreshCoordinator(base::Context ctx,
                                                             std::shared_ptr<PublicShareLister> lister,
                                                             std::shared_ptr<PublicShareCacheSetter> cache,
                                                             ipcserver::Server* ipc)
    : ctx_(std::move(ctx)), lister_(std::move(lister)), cache_(std::move(cache)), ipc_(ipc) {}

void PublicShareRefreshCoordinator::requestRefresh(const std::string& server_id, const clientview::View& view,
                                                   bool invalidate) {
  if (!lister_ || !cache_ || server_id.empty() || view.RealmID.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The lookup inserts false for an idle server; run erases the entry when it finishes.
    if (running_[server_id]) {
      if (!invalidate) {
        if (pending_.contains(server_id)) return;
        auto it = observing_.find(server_id);
        if (it != observing_.end() && sameBesidesGeneratedAt(it->second, view)) return;
      }
      // The newest view replaces a waiting one: if invalidating requests bring views B, C and D
      // while A is refreshed, only D runs next.
      pending_[server_id] = view;
      return;
    }
    running_[server_id] = true;
    observing_[server_id] = view;
  }
  // Started after mu_ is released, since run takes it. The captured self keeps the coordinator
  // alive until the task ends.
  runtime::Go(ctx_, "the public-share refresh of server " + server_id,
              [self = shared_from_this(), server_id, view] { self->run(server_id, view); });
}

void PublicShareRefreshCoordinator::PollDue(const std::string& server_id, const clientview::View& view) {
  // A cache without this interface gives null here, and the poll goes ahead.
  if (auto* due = dynamic_cast<detail::publicShareRefreshDue*>(cache_.get());
      due != nullptr && !due->RefreshDue(server_id)) {
    return;
  }
  requestRefresh(server_id, view, false);
}

void PublicShareRefreshCoordinator::run(const std::string& server_id, clientview::View view) {
  std::shared_ptr<detail::publicLinksMirror> mirror;
  {
    std::lock_guard lock(mu_);
    auto& m = mirrors_[server_id];
    if (!m) m = std::make_shared<detail::publicLinksMirror>();
    mirror = m;
  }
  for (;;) {
    detail::refreshPublicShares(ctx_, lister_.get(), cache_.get(), ipc_, server_id, view, mirror.get(),
                                refreshLinksState);
    std::lock_guard lock(mu_);
    auto next = pending_.find(server_id);
    // Checking for a waiting view and clearing running_ happen under one lock. A concurrent
    // request therefore either queues in time to be seen here or finds the server idle and starts
    // a new task.
    if (next == pending_.end()) {
      running_.erase(server_id);
      observing_.erase(server_id);
      return;
    }
    view = std::move(next->second);
    pending_.erase(next);
    // Later polls must be compared with the view now being refreshed, not the previous one.
    observing_[server_id] = view;
  }
}

}  // namespace tavrel::publicshares
