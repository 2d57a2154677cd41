// alias_service.hpp: the daemon's one object that carries every
// realm-level request of the local contract to the user's server.
//
// Each operation looks up the server's activated client profile, sends one
// control ticket over a fresh control client and turns the server's result
// record into the contract record its caller expects. Alongside it keeps
// three small memories, none of them on disk: the alias last confirmed for
// each server and realm (so a view without an alias still shows the claimed
// one), readable owner labels for five minutes, and per server the proof
// that it answered the differential public-links state for this very
// profile (so share mutations may ask for state receipts).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/publicshares/gate.hpp"
#include "pkg/publicshares/refresh.hpp"
#include "pkg/publicstate/publicstate.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::realms {

// The budget of one realm ticket's control client.
inline constexpr base::Duration kRealmControlTimeout = std::chrono::seconds(30);
// The budget of one differential public-links fetch.
inline constexpr base::Duration kPublicLinksFetchTimeout = std::chrono::seconds(90);
// How long resolved owner labels are believed.
inline constexpr base::Duration kOwnerLabelLifetime = std::chrono::minutes(5);

namespace detail {

// The activated client profile of a server (the provisioner's Profile);
// none when the server is not activated, detached or removed.
using realmProfileLookup = std::function<std::optional<clientprofile::Profile>(const std::string& server_id)>;

// Builds the control client of one ticket.
using realmControlBuilder =
    std::function<base::Result<std::shared_ptr<controlclient::Exchanger>>(const controlclient::Config&)>;

// True when err is an older server's refusal of the invitation option of a
// listing: not a cancellation or an expired deadline, the remote command's
// non-zero exit, and its text names "include_invitations" as an unknown
// member.
bool invitationListingUnsupported(const base::Error& err);

// Sends a listing first with the invitation option and, when an older
// server refuses the option and ctx has not ended, once more without it;
// the last answer counts. send's argument says whether to ask for
// invitations.
[[nodiscard]] base::Result<control::v1::Result> listWithInvitationFallback(
    const base::Context& ctx, const std::function<base::Result<control::v1::Result>(bool include_invitations)>& send);

// One listing ticket of public shares with the given payload.
using publicShareListingSender = std::function<base::Result<control::v1::Result>(
    const base::Context& ctx, const control::v1::ListPublicSharesPayload& payload)>;

// The share listing of one repository with invitation data, falling back to
// the plain listing for older servers, decoded strictly.
[[nodiscard]] base::Result<control::v1::ListPublicSharesResult> listPublicSharesWithOptions(
    const base::Context& ctx, const std::string& repo_id, const publicShareListingSender& send);

// One differential public-links request over a reservation client built
// from config.
using publicLinksFetch = std::function<base::Result<publicstate::Response>(
    const base::Context& ctx, const reservationclient::Config& config, const publicstate::Request& request)>;

}  // namespace detail

struct RealmAliasServiceOptions {
  // Required.
  detail::realmProfileLookup profiles;
  // The public share cache; absent: share mutations neither wait for a gate
  // nor ask for state receipts.
  std::shared_ptr<publicshares::PublicShareMutationGate> shareCache;
  // Empty: the SSH control client of the profile.
  detail::realmControlBuilder control;
  // Empty: the reservation client of the profile.
  detail::publicLinksFetch fetchLinks;
};

class RealmAliasService final : public ipcserver::RealmAliasService,
                                public ipcserver::RealmGrantService,
                                public ipcserver::RealmPublicBrandingService,
                                public ipcserver::GUIBlobService,
                                public ipcserver::EditingPolicyService,
                                public ipcserver::UploadChannelService,
                                public ipcserver::OwnerLabelResolver,
                                public ipcserver::LockReleaseService,
                                public ipcserver::PublicShareService,
                                public ipcserver::PublicShareInvitationLister,
                                public publicshares::PublicShareLister,
                                public publicshares::PublicLinksStateFetcher {
 public:
  explicit RealmAliasService(RealmAliasServiceOptions options);
  RealmAliasService(const RealmAliasService&) = delete;
  RealmAliasService& operator=(const RealmAliasService&) = delete;

  // The alias the server confirmed; remembered for ProjectAlias once the
  // server's realm is known.
  [[nodiscard]] base::Result<std::string> Claim(const base::Context& ctx, const std::string& server_id,
                                                const std::string& alias) override;
  // The alias to show for a view of server with realm and the view's alias:
  // the view's own when it has one, else the one last confirmed for that
  // server and realm.
  std::string ProjectAlias(const std::string& server_id, const std::string& realm_id, const std::string& projected);

  // Labels of the UUID identifiers among owner_ids; identifiers the server
  // does not know are absent.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> Resolve(
      const base::Context& ctx, const std::string& server_id, const std::vector<std::string>& owner_ids) override;

  [[nodiscard]] base::Result<contract::v1::RealmGrantResult> Grant(const base::Context& ctx,
                                                                   const std::string& server_id,
                                                                   const std::string& repo_id,
                                                                   const std::string& recipient,
                                                                   const std::string& access) override;
  [[nodiscard]] base::Result<contract::v1::RealmGrantResult> Revoke(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& repo_id,
                                                                    const std::string& recipient) override;
  // repo_id empty: the realm-wide list.
  [[nodiscard]] base::Result<std::vector<contract::v1::RealmGrantRecipient>> ListRecipients(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id) override;
  [[nodiscard]] base::Result<std::string> SetVisibility(const base::Context& ctx, const std::string& server_id,
                                                        const std::string& visibility) override;

  [[nodiscard]] base::Result<contract::v1::Branding> GetPublicBranding(const base::Context& ctx,
                                                                       const std::string& server_id) override;
  [[nodiscard]] base::Result<contract::v1::Branding> SetPublicBranding(const base::Context& ctx,
                                                                       const std::string& server_id,
                                                                       const contract::v1::Branding& branding) override;

  // Reads the realm's interface state, or writes it when write is given.
  [[nodiscard]] base::Result<contract::v1::State> GUIBlob(const base::Context& ctx, const std::string& server_id,
                                                          const std::optional<contract::v1::Write>& write) override;

  // The policy the server reports: empty for free editing.
  [[nodiscard]] base::Result<std::string> SetEditingPolicy(const base::Context& ctx, const std::string& server_id,
                                                           const std::string& repo_id,
                                                           const std::string& policy) override;

  [[nodiscard]] base::Result<contract::v1::LockReleaseRequest> Request(
      const base::Context& ctx, const contract::v1::LockReleaseRequestPayload& p) override;
  [[nodiscard]] base::Result<contract::v1::LockReleaseRequest> Accept(
      const base::Context& ctx, const contract::v1::LockReleaseDecisionPayload& p) override;
  [[nodiscard]] base::Result<contract::v1::LockReleaseRequest> Dismiss(
      const base::Context& ctx, const contract::v1::LockReleaseDecisionPayload& p) override;

  [[nodiscard]] base::Result<contract::v1::UploadChannelResult> CreateUploadChannel(
      const base::Context& ctx, const std::string& server_id,
      const contract::v1::UploadChannelDeclaration& declaration) override;
  [[nodiscard]] base::Result<contract::v1::UploadChannelResult> UpdateUploadChannel(
      const base::Context& ctx, const std::string& server_id, const std::string& channel_id,
      const contract::v1::UploadChannelDeclaration& declaration) override;
  [[nodiscard]] base::Result<contract::v1::UploadChannelResult> RevokeUploadChannel(
      const base::Context& ctx, const std::string& server_id, const std::string& channel_id) override;
  [[nodiscard]] base::Result<contract::v1::UploadChannelResult> DeleteUploadChannel(
      const base::Context& ctx, const std::string& server_id, const std::string& channel_id) override;
  [[nodiscard]] base::Result<contract::v1::UploadChannelListResult> ListUploadChannels(
      const base::Context& ctx, const std::string& server_id, const std::string& authority_repo_id) override;
  [[nodiscard]] base::Result<contract::v1::ShelfListResult> ListShelf(const base::Context& ctx,
                                                                      const std::string& server_id,
                                                                      const std::string& channel_id) override;
  [[nodiscard]] base::Result<contract::v1::QuarantineListResult> ListQuarantine(const base::Context& ctx,
                                                                                const std::string& server_id) override;
  [[nodiscard]] base::Result<contract::v1::QuarantineHideResult> HideQuarantine(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& upload_id) override;
  [[nodiscard]] base::Result<contract::v1::QuarantineFetchResult> FetchQuarantine(
      const base::Context& ctx, const std::string& server_id, const std::string& upload_id) override;

  // The plain listing (no invitation data); also what the share refresh
  // lists through.
  [[nodiscard]] base::Result<std::vector<contract::v1::PublicShareSummary>> ListPublicShares(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareListResult> ListPublicSharesWithInvitations(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id) override;
  // The differential public-links state of the server. An accepted answer
  // (the profile unchanged during the fetch, the answer bound to this server
  // and client) proves the server for the profile; a server that does not
  // know the request loses its proof.
  [[nodiscard]] base::Result<publicstate::Response> FetchPublicLinks(const base::Context& ctx,
                                                                     const std::string& server_id,
                                                                     const publicstate::Request& request) override;
  // The mutations wait for the share cache's gate of the server, and ask for
  // a state receipt only while the server's public-links proof holds for
  // the current profile; an applied receipt sets the receipt flag that ctx
  // carries.
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> CreatePublicShare(
      const base::Context& ctx, const std::string& server_id,
      const contract::v1::PublicShareDeclaration& declaration) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> UpdatePublicShare(
      const base::Context& ctx, const std::string& server_id, const std::string& channel_id,
      const contract::v1::PublicShareDeclaration& declaration, bool keep_password) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> RevokePublicShare(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& channel_id) override;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> DeletePublicShare(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& channel_id) override;

 private:
  struct ownerLabelCache {
    base::Clock::TimePoint until{};
    std::map<std::string, std::string> labels;
  };
  using realmAliasProjectionKey = std::pair<std::string, std::string>;  // server, realm
  // The profile a server's public-links answer was accepted for, and the
  // answer's binding.
  struct publicLinksCapability {
    clientprofile::Profile profile;
    publicstate::Binding binding;
  };

  // The profile, or "no activated profile for server %q".
  [[nodiscard]] base::Result<clientprofile::Profile> profileOf(const std::string& server_id) const;

  // One ticket of type with payload to the profile's server; the result of
  // status "ok", else the server's refusal.
  template <class P>
  [[nodiscard]] base::Result<control::v1::Result> exchange(const base::Context& ctx, std::string_view type,
                                                           const P& payload, const clientprofile::Profile& profile) {
    std::shared_ptr<controlclient::Exchanger> client = TAVREL_TRY(newControl(profile));
    const std::string operation_id = base::Uuid::NewRandom().String();
    const std::string request_id = base::Uuid::NewRandom().String();
    control::v1::Ticket ticket = TAVREL_TRY(
        control::v1::NewTicket(operation_id, request_id, type, profile.ClientID, payload, ctx.GetClock()->WallNow()));
    return send(ctx, *client, ticket);
  }
  // The per-operation frame: profile, one ticket, the result record decoded
  // strictly.
  template <class R, class P>
  [[nodiscard]] base::Result<R> call(const base::Context& ctx, const std::string& server_id, std::string_view type,
                                     const P& payload) {
    const clientprofile::Profile profile = TAVREL_TRY(profileOf(server_id));
    return decoded<R>(TAVREL_TRY(exchange(ctx, type, payload, profile)));
  }
  template <class R>
  [[nodiscard]] static base::Result<R> decoded(const control::v1::Result& result) {
    R out;
    TAVREL_TRY(control::v1::DecodeResultPayload(result.Result, out));
    return out;
  }

  [[nodiscard]] base::Result<std::shared_ptr<controlclient::Exchanger>> newControl(
      const clientprofile::Profile& profile) const;
  [[nodiscard]] static base::Result<control::v1::Result> send(const base::Context& ctx,
                                                              controlclient::Exchanger& client,
                                                              const control::v1::Ticket& ticket);

  void rememberConfirmedAlias(const std::string& server_id, const std::string& alias);
  [[nodiscard]] base::Result<contract::v1::RealmGrantResult> grantExchange(const base::Context& ctx,
                                                                           const std::string& server_id,
                                                                           std::string_view type, const auto& payload);
  [[nodiscard]] base::Result<contract::v1::LockReleaseRequest> lockReleaseExchange(const base::Context& ctx,
                                                                                   const std::string& server_id,
                                                                                   std::string_view type,
                                                                                   const auto& payload,
                                                                                   const char* role);
  [[nodiscard]] base::Result<contract::v1::UploadChannelResult> channelExchange(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                std::string_view type,
                                                                                const auto& payload);
  // The share mutation frame; send builds and sends the ticket with the
  // include_state value the frame decided.
  using shareSend =
      std::function<base::Result<control::v1::Result>(bool include_state, const clientprofile::Profile& profile)>;
  [[nodiscard]] base::Result<contract::v1::PublicShareResult> mutateShare(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const shareSend& send);

  const RealmAliasServiceOptions options_;

  // Guards the maps below; never held across an exchange or a profile
  // lookup.
  mutable std::mutex mu_;
  std::map<std::string, ownerLabelCache> cache_;
  std::map<std::string, std::string> projectionRealms_;
  std::map<realmAliasProjectionKey, std::string> confirmedAliases_;
  std::map<std::string, publicLinksCapability> publicLinksCapabilities_;
};

}  // namespace tavrel::realms
