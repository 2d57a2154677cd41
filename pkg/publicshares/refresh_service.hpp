// refresh_service.hpp: the differential refresh of a server's
// public shares, and the share service the contract server is given, which
// after every successful mutation either announces the change the share
// cache already took from its receipt or asks for a new listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/publicshares/refresh.hpp"

namespace tavrel::publicshares {

// How long a server that does not know the differential request is listed
// in full instead.
inline constexpr auto kPublicLinksUnsupportedPause = std::chrono::minutes(5);

// The differential path of one refresh (a publicLinksStateRefresh): asks the
// server for the public-links state of its verified snapshot and stores the
// checked answer in the cache. Needs a lister that offers
// PublicLinksStateFetcher and the PublicShareCache itself; otherwise, and
// while the server is paused after refusing the request as unsupported,
// answers false so that the caller lists in full. Any other failure is
// logged ("differential listing remains unverified: %v"), marks the list
// unverified and answers true; a listing that a mutation overtook, and a
// refresh the daemon cancelled, leave no trace. Times come from the
// context's clock.
bool RefreshPublicLinksState(const base::Context& ctx, PublicShareLister& lister, PublicShareCacheSetter& cache,
                             const std::string& server_id, uint64_t epoch, const clientview::View& view,
                             detail::publicLinksMirror& mirror);

// The realm service's share operations for the contract server. changed
// asks for a new listing of a server; it is given the mutation's own
// context, so a caller never waits past its budget for the request to be
// taken (a request given up costs nothing: the listing is already marked
// unverified, so the next poll refreshes it). observed announces a change
// the cache already shows. Either may be empty. Results and errors of the
// delegate pass through unchanged.
class RefreshingPublicShareService final : public ipcserver::PublicShareService,
                                           public ipcserver::PublicShareInvitationLister {
 public:
  using ServerHook = std::function<void(const base::Context& ctx, const std::string& server_id)>;
  RefreshingPublicShareService(std::shared_ptr<ipcserver::PublicShareService> delegate, ServerHook changed,
                               ServerHook observed);

  [[nodiscard]] base::Result<contract::v1::PublicShareResult> CreatePublicShare(
      const base::Context& ctx, const std::string& server_id,
      const contract::v1::PublicShareDeclaration& declaration) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> UpdatePublicShare(
      const base::Context& ctx, const std::string& server_id, const std::string& share_id,
      const contract::v1::PublicShareDeclaration& declaration, bool keep_password) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> RevokePublicShare(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& share_id) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> DeletePublicShare(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& share_id) override;
  [[nodiscard]] base::Result<std::vector<contract::v1::PublicShareSummary>> ListPublicShares(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id) override;
  // The delegate's own when it offers one; otherwise its plain list with the
  // invitation flag false.
  [[nodiscard]] base::Result<contract::v1::PublicShareListResult> ListPublicSharesWithInvitations(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id) override;

  // After a mutation ran under ctx: observed when the cache applied its
  // receipt, changed otherwise; neither when it failed.
  void notify(const base::Context& ctx, const std::string& server_id, const base::Status& outcome);

 private:
  template <class Call>
  base::Result<contract::v1::PublicShareResult> mutate(const base::Context& ctx, const std::string& server_id,
                                                       Call call);

  const std::shared_ptr<ipcserver::PublicShareService> delegate_;
  const ServerHook changed_;
  const ServerHook observed_;
};

}  // namespace tavrel::publicshares
