/*
 * Runs the differential half of a share refresh and wraps a share service so that successful
 * mutations are followed up. RefreshPublicLinksState takes a request from the cache, sends it to
 * the server and hands the answer back under the same epoch and serial; its bool tells the caller
 * whether a full listing is still needed. The wrapper's mutations pass through mutate, which puts
 * a receipt flag into the context before the delegate runs and lets notify read it afterwards, so
 * both steps must use the same context. Listings go to the delegate without touching the hooks.
 */
#include "pkg/publicshares/refresh_service.hpp"

#include <utility>

#include "pkg/base/clock.hpp"
#include "pkg/publicshares/cache.hpp"
#include "pkg/publicshares/gate.hpp"
#include "pkg/reservationclient/reservationclient.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::publicshares {

namespace cv1 = contract::v1;

bool RefreshPublicLinksState(const base::Context& ctx, PublicShareLister& lister, PublicShareCacheSetter& cache,
                             const std::string& server_id, uint64_t epoch, const clientview::View& view,
                             detail::publicLinksMirror& mirror) {
  // Both capabilities are optional and are probed before the mirror or the network is touched, so
  // declining here changes no state.
  auto* fetcher = dynamic_cast<PublicLinksStateFetcher*>(&lister);
  auto* shares = dynamic_cast<PublicShareCache*>(&cache);
  if (fetcher == nullptr || shares == nullptr) return false;
  // A new binding or a detach ends the pause of an unsupported server.
  if (mirror.epoch != epoch) {
    mirror.epoch = epoch;
    mirror.unsupportedUntil.reset();
  }
  base::Clock& clock = *ctx.GetClock();
  // The comparison is strict: refused at 12:00, the server is skipped at 12:04 and asked again at
  // exactly 12:05.
  if (mirror.unsupportedUntil && clock.Now() < *mirror.unsupportedUntil) return false;

  // The epoch and serial are fixed before the fetch and returned unchanged to completeState, so
  // the answer is judged against the state it was asked from.
  auto [request, serial] = shares->stateRequest(server_id, view.RealmID, epoch);
  auto response = fetcher->FetchPublicLinks(ctx, server_id, request);
  if (!response && base::Is(response.error(), reservationclient::ErrPublicLinksUnsupported())) {
    mirror.unsupportedUntil = clock.Now() + kPublicLinksUnsupportedPause;
    return false;
  }
  // The daemon stopping the refresh records nothing; its budget running out
  // is a failure like any other.
  if (ctx.IsDone() && base::Is(ctx.Err().error(), base::ErrCanceled())) return true;

  // A failed fetch becomes the outcome, so it and an answer the cache rejects share one failure
  // branch below.
  base::Status outcome = response ? base::Ok() : base::Status(base::Fail(response.error()));
  if (response) {
    // Server and realm are pinned to the values this refresh was started for; the other binding
    // fields are carried over from the answer.
    publicstate::Binding expected = response->Binding;
    expected.ServerID = server_id;
    expected.RealmID = view.RealmID;
    outcome = shares->completeState(server_id, epoch, serial, request, *response, expected);
  }
  // A superseded answer skips both the mark and the log line but still returns true, so no full
  // listing follows.
  if (!outcome && !base::Is(outcome.error(), detail::errPublicLinksSuperseded())) {
    shares->FailRefresh(server_id, epoch);
    talk::With("public-shares:" + server_id).Warnf("differential listing remains unverified: %v", outcome.error());
  }
  return true;
}

RefreshingPublicShareService::RefreshingPublicShareService(std::shared_ptr<ipcserver::PublicShareService> delegate,
                                                           ServerHook changed, ServerHook observed)
    : delegate_(std::move(delegate)), changed_(std::move(changed)), observed_(std::move(observed)) {}

template <class Call>
base::Result<cv1::PublicShareResult> RefreshingPublicShareService::mutate(const base::Context& ctx,
                                                                          const std::string& server_id, Call call) {
  // Only the context half of the pair is kept, because notify finds the flag again through the
  // context.
  const base::Context receipt_ctx = WithPublicShareReceipt(ctx).first;
  base::Result<cv1::PublicShareResult> result = call(receipt_ctx);
  // The hook runs synchronously, before the caller gets its result.
  notify(receipt_ctx, server_id, result ? base::Ok() : base::Status(base::Fail(result.error())));
  return result;
}

base::Result<cv1::PublicShareResult> RefreshingPublicShareService::CreatePublicShare(
    const base::Context& ctx, const std::string& server_id, const cv1::PublicShareDeclaration& declaration) {
  return mutate(ctx, server_id,
                [&](const base::Context& c) { return delegate_->CreatePublicShare(c, server_id, declaration); });
}

base::Result<cv1::PublicShareResult> RefreshingPublicShareService::UpdatePublicShare(
    const base::Context& ctx, const std::string& server_id, const std::string& share_id,
    const cv1::PublicShareDeclaration& declaration, bool keep_password) {
  return mutate(ctx, server_id, [&](const base::Context& c) {
    return delegate_->UpdatePublicShare(c, server_id, share_id, declaration, keep_password);
  });
}

base::Result<cv1::PublicShareResult> RefreshingPublicShareService::RevokePublicShare(const base::Context& ctx,
                                                                                     const std::string& server_id,
                                                                                     const std::string& share_id) {
  return mutate(ctx, server_id,
                [&](const base::Context& c) { return delegate_->RevokePublicShare(c, server_id, share_id); });
}

base::Result<cv1::PublicShareResult> RefreshingPublicShareService::DeletePublicShare(const base::Context& ctx,
                                                                                     const std::string& server_id,
                                                                                     const std::string& share_id) {
  return mutate(ctx, server_id,
                [&](const base::Context& c) { return delegate_->DeletePublicShare(c, server_id, share_id); });
}

base::Result<std::vector<cv1::PublicShareSummary>> RefreshingPublicShareService::ListPublicShares(
    const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  return delegate_->ListPublicShares(ctx, server_id, repo_id);
}

base::Result<cv1::PublicShareListResult> RefreshingPublicShareService::ListPublicSharesWithInvitations(
    const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  // Invitation support is a separate interface, so it is looked up on the delegate's dynamic type
  // at each call.
  if (auto* lister = dynamic_cast<ipcserver::PublicShareInvitationLister*>(delegate_.get())) {
    return lister->ListPublicSharesWithInvitations(ctx, server_id, repo_id);
  }
  auto shares = TAVREL_TRY(delegate_->ListPublicShares(ctx, server_id, repo_id));
  cv1::PublicShareListResult out;
  out.Shares = std::move(shares);
  return out;
}

void RefreshingPublicShareService::notify(const base::Context& ctx, const std::string& server_id,
                                          const base::Status& outcome) {
  if (!outcome) return;
  const auto* flag = ctx.Value<detail::publicShareReceiptFlag>(detail::publicShareReceiptKey());
  // A missing flag, an empty pointer and an unset flag all count as not applied, which leads to a
  // new listing rather than an unannounced change.
  const bool applied = flag != nullptr && *flag && (*flag)->load();
  if (applied) {
    if (observed_) observed_(ctx, server_id);
  } else if (changed_) {
    changed_(ctx, server_id);
  }
}

}  // namespace tavrel::publicshares
