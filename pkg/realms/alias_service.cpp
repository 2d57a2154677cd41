// alias_service.cpp: the realm service's tickets to the user's server and the memories it keeps.
#include "pkg/realms/alias_service.hpp"

#include <utility>

#include "internal/sshconv/errors.hpp"
#include "pkg/base/format.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/publicshares/cache.hpp"

namespace tavrel::realms {
namespace {

namespace v1 = control::v1;
namespace cv1 = contract::v1;

// The exact text, quotes included, by which a server's JSON decoder refuses the
// include_invitations field. It is searched for inside a longer error message, so it must match
// that wording letter for letter.
constexpr std::string_view kUnknownInvitations = "json: unknown field \"include_invitations\"";

// The four values are given by position, so their order has to follow the field order of
// v1::PublicShareObject.
v1::PublicShareObject controlObject(const cv1::PublicShareObject& o) {
  return v1::PublicShareObject{o.PublicID, o.RepoPath, o.DisplayName, o.Size};
}

// include_state is the mutation frame's to set, never the caller's.
v1::PublicShareDeclaration controlDeclaration(const cv1::PublicShareDeclaration& d, bool include_state) {
  v1::PublicShareDeclaration out;
  out.IncludeState = include_state;
  out.ManageInvitations = d.ManageInvitations;
  out.InvitationMessage = d.InvitationMessage;
  out.ResendInvitations = d.ResendInvitations;
  out.RepoID = d.RepoID;
  out.SourceRoot = d.SourceRoot;
  out.Slug = d.Slug;
  out.Recipients = d.Recipients;
  out.PasswordHash = d.PasswordHash;
  out.DoNotFollow = d.DoNotFollow;
  // A missing ObjectMap and an empty one both leave Objects empty, so the server cannot tell them
  // apart from this field.
  if (d.ObjectMap) {
    out.Objects.reserve(d.ObjectMap->size());
    for (const auto& o : *d.ObjectMap) out.Objects.push_back(controlObject(o));
  }
  return out;
}

// This client never chooses a collision policy: the server's default holds.
v1::UploadChannelDeclaration controlDeclaration(const cv1::UploadChannelDeclaration& d) {
  v1::UploadChannelDeclaration out;
  out.ManageInvitations = d.ManageInvitations;
  out.InvitationMessage = d.InvitationMessage;
  out.ResendInvitations = d.ResendInvitations;
  out.AuthorityRepoID = d.AuthorityRepoID;
  out.Slug = d.Slug;
  out.Kind = d.Kind;
  // An absent recipient list is sent as an empty one.
  out.Recipients = d.Recipients.value_or(std::vector<std::string>{});
  out.RequireOTP = d.RequireOTP;
  return out;
}

// Copies what the caller may see. The answer's StateReceipt is left out on purpose of the type:
// mutateShare works with it before the result is converted here.
cv1::PublicShareResult contractShareResult(const v1::PublicShareResult& r) {
  cv1::PublicShareResult out;
  out.ChannelID = r.ChannelID;
  out.Alias = r.Alias;
  out.Slug = r.Slug;
  out.State = r.State;
  out.RecipientDeliveries = r.RecipientDeliveries;
  return out;
}

}  // namespace

namespace detail {

// Decides whether a failed listing is worth repeating without the invitation field. It needs two
// signs together, a remote command that exited with a failure and the decoder's own wording, so
// that an unrelated error is not hidden behind a second request.
bool invitationListingUnsupported(const base::Error& err) {
  // Cancellation and time-out are ruled out first, so that an error which also carries a remote
  // exit is not answered with another request after the caller has given up.
  if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) return false;
  const auto* exit = base::As<sshconv::RemoteExit>(err);
  // No RemoteExit in the error means that no remote command is known to have failed, and a status
  // of 0 means that it ended well. Neither points to a refused field.
  if (exit == nullptr || exit->status == 0) return false;
  return err.Message().find(kUnknownInvitations) != std::string::npos;
}

// Sends at most two requests. The first asks for invitations and the second leaves them out, and
// it is made just when the first failed because the server does not know the field.
base::Result<v1::Result> listWithInvitationFallback(
    const base::Context& ctx, const std::function<base::Result<v1::Result>(bool include_invitations)>& send) {
  base::Result<v1::Result> first = send(true);
  // ctx is checked apart from the error, since it may have ended after the first failure was
  // produced. In that case the first error is returned and nothing more is sent.
  if (first || ctx.IsDone() || !invitationListingUnsupported(first.error())) return first;
  // This outcome is final: if the second request fails as well, its error goes to the caller in
  // place of the first.
  return send(false);
}

base::Result<v1::ListPublicSharesResult> listPublicSharesWithOptions(const base::Context& ctx,
                                                                     const std::string& repo_id,
                                                                     const publicShareListingSender& send) {
  // The lambda builds a new payload for each attempt, with the same repository and just the
  // invitation flag changed. The sender is a parameter, so this logic does not depend on how the
  // exchange is made.
  const v1::Result result = TAVREL_TRY(listWithInvitationFallback(ctx, [&](bool include_invitations) {
    return send(ctx, v1::ListPublicSharesPayload{include_invitations, repo_id});
  }));
  v1::ListPublicSharesResult out;
  TAVREL_TRY(v1::DecodeResultPayload(result.Result, out));
  return out;
}

}  // namespace detail

RealmAliasService::RealmAliasService(RealmAliasServiceOptions options) : options_(std::move(options)) {}

// Looks the profile up on each call and keeps no copy in the service, so a changed activation is
// seen by the next operation. A missing lookup function and a lookup that finds nothing give the
// same error.
base::Result<clientprofile::Profile> RealmAliasService::profileOf(const std::string& server_id) const {
  std::optional<clientprofile::Profile> profile = options_.profiles ? options_.profiles(server_id) : std::nullopt;
  if (!profile) return base::Fail(base::Errorf("no activated profile for server %q", server_id));
  return std::move(*profile);
}

base::Result<std::shared_ptr<controlclient::Exchanger>> RealmAliasService::newControl(
    const clientprofile::Profile& profile) const {
  // Without a control factory in the options the provisioner builds the client. A supplied factory
  // gets the same timeout, along with the address, port and key files of the same profile.
  if (!options_.control) return provisioner::NewControlClient(profile, kRealmControlTimeout);
  return options_.control(controlclient::Config{.Address = profile.Address,
                                                .IdentityFile = profile.IdentityFile,
                                                .KnownHosts = profile.KnownHosts,
                                                .Port = profile.SSHPort,
                                                .Timeout = kRealmControlTimeout});
}

// Turns a ticket's answer into success or failure. An exchange can succeed while the server
// refuses the ticket, so the status is checked as well, and callers may take a returned Result as
// one with status OK.
base::Result<v1::Result> RealmAliasService::send(const base::Context& ctx, controlclient::Exchanger& client,
                                                 const v1::Ticket& ticket) {
  v1::Result result = TAVREL_TRY(client.Exchange(ctx, ticket));
  if (result.Status == v1::kStatusOK) return result;
  // The error details are optional in the answer. When they are present the code and message go
  // into the text, otherwise the plain refusal below is all there is to report.
  if (result.Error) {
    return base::Fail(
        base::Errorf("server rejected identity request: %s: %s", result.Error->Code, result.Error->Message));
  }
  return base::Fail("server rejected identity request");
}

// ---- alias ----

base::Result<std::string> RealmAliasService::Claim(const base::Context& ctx, const std::string& server_id,
                                                   const std::string& alias) {
  // A failed call returns here, so an alias that the server did not confirm is not remembered.
  const auto claimed = TAVREL_TRY(
      call<v1::ClaimRealmAliasResult>(ctx, server_id, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{alias}));
  // The alias from the answer is stored and returned, not the argument, so both follow the
  // server's form of it.
  rememberConfirmedAlias(server_id, claimed.Alias);
  return claimed.Alias;
}

// Keeps a claimed alias so that ProjectAlias can show it while client views do not carry it yet.
// An empty alias is ignored and leaves an earlier one in place.
void RealmAliasService::rememberConfirmedAlias(const std::string& server_id, const std::string& alias) {
  if (alias.empty()) return;
  std::lock_guard lock(mu_);
  // Until a view names the server's realm there is no realm to hold the
  // alias for.
  const auto realm = projectionRealms_.find(server_id);
  if (realm == projectionRealms_.end()) return;
  // The key holds the realm as well as the server. An alias confirmed under one realm is therefore
  // not shown after the server's view names another.
  confirmedAliases_[{server_id, realm->second}] = alias;
}

// Picks the alias to show for a view. With nothing known, ("s", "r1", "") returns an empty text.
// After Claim confirms "ana" on "s", the same call returns "ana", while ("s", "r2", "") still
// returns an empty text.
std::string RealmAliasService::ProjectAlias(const std::string& server_id, const std::string& realm_id,
                                            const std::string& projected) {
  std::lock_guard lock(mu_);
  // Recorded even when the view has no alias, because this entry is what lets
  // rememberConfirmedAlias file a later claim under the right realm.
  projectionRealms_[server_id] = realm_id;
  const realmAliasProjectionKey key{server_id, realm_id};
  if (!projected.empty()) {
    // An alias in the view replaces the remembered one, so a later view without an alias falls
    // back to the newest value seen.
    confirmedAliases_[key] = projected;
    return projected;
  }
  const auto found = confirmedAliases_.find(key);
  return found == confirmedAliases_.end() ? std::string() : found->second;
}

// ---- owner labels ----

base::Result<std::map<std::string, std::string>> RealmAliasService::Resolve(const base::Context& ctx,
                                                                            const std::string& server_id,
                                                                            const std::vector<std::string>& owner_ids) {
  // The profile comes first, so an unknown server is an error even when the list of owners is
  // empty.
  const clientprofile::Profile profile = TAVREL_TRY(profileOf(server_id));
  std::vector<std::string> kept;
  for (const auto& id : owner_ids) {
    // Identifiers that do not parse as UUIDs are dropped without an error. They are not sent to
    // the server, and the caller finds no entry of its own for them.
    if (base::Uuid::Parse(id)) kept.push_back(id);
  }
  std::map<std::string, std::string> answer;
  // With nothing valid to look up, the empty map is returned and the server is not contacted.
  if (kept.empty()) return answer;

  // The time is read once, before the exchange, and also sets the new expiry below. A slow answer
  // therefore shortens the time its labels are kept instead of extending it. It comes from the
  // context's clock, so whoever supplies the context controls it.
  const base::Clock::TimePoint now = ctx.GetClock()->Now();
  std::vector<std::string> missing;
  {
    // The lock covers just the cache lookup and is released at the end of this block, so other
    // calls are not held up while this one waits for the server.
    std::lock_guard lock(mu_);
    const auto entry = cache_.find(server_id);
    // The entry is stale from the very moment of its expiry: with until at 100, a lookup at 99
    // uses the cache and one at 100 does not.
    const bool fresh = entry != cache_.end() && now < entry->second.until;
    for (const auto& id : kept) {
      if (fresh) {
        // A cached but empty label does not count as known. It goes to the missing list and is
        // asked for again, so a label set later can show up before the entry expires.
        if (const auto label = entry->second.labels.find(id);
            label != entry->second.labels.end() && !label->second.empty()) {
          answer[id] = label->second;
          continue;
        }
      }
      missing.push_back(id);
    }
  }
  // With all labels found in a fresh entry, the call ends without an exchange.
  if (missing.empty()) return answer;

  // Just the missing identifiers are sent. If the exchange or the decoding fails, the whole call
  // fails, and the labels already found in the cache are not returned on their own.
  const auto resolved = TAVREL_TRY(decoded<v1::ResolveOwnerLabelsResult>(
      TAVREL_TRY(exchange(ctx, v1::kResolveOwnerLabels, v1::ResolveOwnerLabelsPayload{missing}, profile))));
  std::lock_guard lock(mu_);
  ownerLabelCache next;
  // Another resolution may have renewed the entry meanwhile: build on it
  // while it is fresh, so no label learnt in the meantime is lost.
  if (const auto entry = cache_.find(server_id); entry != cache_.end() && !(now > entry->second.until)) {
    next.labels = entry->second.labels;
  }
  // The server's labels overwrite those carried over from the cache. An identifier that the server
  // leaves out gets no entry in the answer, so callers must expect gaps.
  for (const auto& [id, label] : resolved.Labels) {
    next.labels[id] = label;
    answer[id] = label;
  }
  // A server's entry has one expiry for its whole set of labels. It is replaced in one step under
  // the lock, so a reader sees either the old map with the old time or the new pair.
  next.until = now + kOwnerLabelLifetime;
  cache_[server_id] = std::move(next);
  return answer;
}

// ---- grants, visibility, branding ----

base::Result<cv1::RealmGrantResult> RealmAliasService::grantExchange(const base::Context& ctx,
                                                                     const std::string& server_id,
                                                                     std::string_view type, const auto& payload) {
  // Grant and Revoke share this conversion because both tickets are answered with a
  // RealmGrantResult. The ticket type and the payload are passed separately and have to belong
  // together, as nothing here compares them.
  const auto r = TAVREL_TRY(call<v1::RealmGrantResult>(ctx, server_id, type, payload));
  cv1::RealmGrantResult out;
  out.RepoID = r.RepoID;
  out.RecipientRealmID = r.RecipientRealmID;
  out.Access = r.Access;
  out.State = r.State;
  return out;
}

base::Result<cv1::RealmGrantResult> RealmAliasService::Grant(const base::Context& ctx, const std::string& server_id,
                                                             const std::string& repo_id, const std::string& recipient,
                                                             const std::string& access) {
  // Repository, recipient and access go in by position. They are all strings, so swapping two of
  // them would still compile.
  return grantExchange(ctx, server_id, v1::kGrantAccess, v1::GrantAccessPayload{repo_id, recipient, access});
}

base::Result<cv1::RealmGrantResult> RealmAliasService::Revoke(const base::Context& ctx, const std::string& server_id,
                                                              const std::string& repo_id,
                                                              const std::string& recipient) {
  // A revocation names no access level. The Access in the result is whatever the server reports.
  return grantExchange(ctx, server_id, v1::kRevokeAccess, v1::RevokeAccessPayload{repo_id, recipient});
}

base::Result<std::vector<cv1::RealmGrantRecipient>> RealmAliasService::ListRecipients(const base::Context& ctx,
                                                                                      const std::string& server_id,
                                                                                      const std::string& repo_id) {
  const auto r = TAVREL_TRY(call<v1::ListGrantRecipientsResult>(ctx, server_id, v1::kListGrantRecipients,
                                                                v1::ListGrantRecipientsPayload{repo_id}));
  std::vector<cv1::RealmGrantRecipient> out;
  out.reserve(r.Recipients.size());
  // The rows keep the server's order and nothing is filtered here, so State has to be read to tell
  // one grant's standing from another's.
  for (const auto& g : r.Recipients) {
    cv1::RealmGrantRecipient row;
    row.RealmID = g.RealmID;
    row.Alias = g.Alias;
    row.Access = g.Access;
    row.State = g.State;
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<std::string> RealmAliasService::SetVisibility(const base::Context& ctx, const std::string& server_id,
                                                           const std::string& visibility) {
  const auto r = TAVREL_TRY(call<v1::SetRealmDirectoryVisibilityResult>(
      ctx, server_id, v1::kSetRealmDirectoryVisibility, v1::SetRealmDirectoryVisibilityPayload{visibility}));
  // Returns the visibility that the server reports, which the caller should show instead of the
  // value it asked for.
  return r.Visibility;
}

base::Result<cv1::Branding> RealmAliasService::GetPublicBranding(const base::Context& ctx,
                                                                 const std::string& server_id) {
  const auto r =
      TAVREL_TRY(call<v1::RealmPublicBrandingResult>(ctx, server_id, v1::kGetRealmPublicBranding, v1::EmptyPayload{}));
  return r.Branding;
}

base::Result<cv1::Branding> RealmAliasService::SetPublicBranding(const base::Context& ctx, const std::string& server_id,
                                                                 const cv1::Branding& branding) {
  // The branding is sent as given, without normalising it in this method. The one returned is
  // taken from the server's answer, so it may differ in form from the argument.
  const auto r = TAVREL_TRY(call<v1::RealmPublicBrandingResult>(ctx, server_id, v1::kSetRealmPublicBranding,
                                                                v1::RealmPublicBrandingPayload{branding}));
  return r.Branding;
}

// ---- editing policy and lock-release requests ----

base::Result<std::string> RealmAliasService::SetEditingPolicy(const base::Context& ctx, const std::string& server_id,
                                                              const std::string& repo_id, const std::string& policy) {
  const auto r = TAVREL_TRY(call<v1::SetRepositoryEditingPolicyResult>(
      ctx, server_id, v1::kSetRepositoryEditingPolicy, v1::SetRepositoryEditingPolicyPayload{repo_id, policy}));
  // As with visibility, the policy in the server's answer is the result, not the argument.
  return r.Policy;
}

// The server's answer names the request; the counterparty and the times
// arrive with the next client view, which carries the whole request.
base::Result<cv1::LockReleaseRequest> RealmAliasService::lockReleaseExchange(const base::Context& ctx,
                                                                             const std::string& server_id,
                                                                             std::string_view type, const auto& payload,
                                                                             const char* role) {
  const auto r = TAVREL_TRY(call<v1::LockReleaseResult>(ctx, server_id, type, payload));
  cv1::LockReleaseRequest out;
  out.RequestID = r.RequestID;
  // The server identifier is the caller's own name for the server and is taken from the argument,
  // while the remaining details come from the answer.
  out.ServerID = server_id;
  out.RepoID = r.RepoID;
  out.Path = r.Path;
  out.ObservedLockID = r.ObservedLockID;
  // The answer does not set the role. It follows from the action: whoever sends the request is the
  // requester, and whoever accepts or dismisses it is the holder.
  out.Role = role;
  out.State = r.State;
  out.ExpiresAt = r.ExpiresAt;
  return out;
}

base::Result<cv1::LockReleaseRequest> RealmAliasService::Request(const base::Context& ctx,
                                                                 const cv1::LockReleaseRequestPayload& p) {
  // The identifier of the lock that the user observed goes along with the path, so the request is
  // about that particular lock and not just about the file.
  return lockReleaseExchange(ctx, p.ServerID, v1::kRequestLockRelease,
                             v1::RequestLockReleasePayload{p.RepoID, p.Path, p.ObservedLockID}, "requester");
}

base::Result<cv1::LockReleaseRequest> RealmAliasService::Accept(const base::Context& ctx,
                                                                const cv1::LockReleaseDecisionPayload& p) {
  // A decision names the request alone. The repository, path and lock in the result come from the
  // server's answer.
  return lockReleaseExchange(ctx, p.ServerID, v1::kAcceptLockRelease, v1::DecideLockReleasePayload{p.RequestID},
                             "holder");
}

base::Result<cv1::LockReleaseRequest> RealmAliasService::Dismiss(const base::Context& ctx,
                                                                 const cv1::LockReleaseDecisionPayload& p) {
  // Dismissing differs from accepting just in the ticket type. The payload and the role are the
  // same.
  return lockReleaseExchange(ctx, p.ServerID, v1::kDismissLockRelease, v1::DecideLockReleasePayload{p.RequestID},
                             "holder");
}

// ---- upload channels, quarantine and shelf ----

base::Result<cv1::UploadChannelResult> RealmAliasService::channelExchange(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          std::string_view type, const auto& payload) {
  // Creating, updating, revoking and deleting a channel are all answered with an
  // UploadChannelResult, so the four share this conversion. After a revocation or deletion, State
  // is what tells the caller how the channel now stands.
  const auto r = TAVREL_TRY(call<v1::UploadChannelResult>(ctx, server_id, type, payload));
  cv1::UploadChannelResult out;
  out.ChannelID = r.ChannelID;
  out.Alias = r.Alias;
  out.Slug = r.Slug;
  out.State = r.State;
  out.UploadRepoID = r.UploadRepoID;
  out.RecipientDeliveries = r.RecipientDeliveries;
  out.QuarantineAlias = r.QuarantineAlias;
  out.QuarantineSlug = r.QuarantineSlug;
  out.QuarantineInvitation = r.QuarantineInvitation;
  return out;
}

base::Result<cv1::UploadChannelResult> RealmAliasService::CreateUploadChannel(
    const base::Context& ctx, const std::string& server_id, const cv1::UploadChannelDeclaration& declaration) {
  return channelExchange(ctx, server_id, v1::kCreateUploadChannel,
                         v1::CreateUploadChannelPayload{controlDeclaration(declaration)});
}

base::Result<cv1::UploadChannelResult> RealmAliasService::UpdateUploadChannel(
    const base::Context& ctx, const std::string& server_id, const std::string& channel_id,
    const cv1::UploadChannelDeclaration& declaration) {
  // An update sends a full declaration beside the channel identifier, not a list of differences. A
  // field left at its default in the declaration is therefore sent with that default.
  return channelExchange(ctx, server_id, v1::kUpdateUploadChannel,
                         v1::UpdateUploadChannelPayload{channel_id, controlDeclaration(declaration)});
}

base::Result<cv1::UploadChannelResult> RealmAliasService::RevokeUploadChannel(const base::Context& ctx,
                                                                              const std::string& server_id,
                                                                              const std::string& channel_id) {
  return channelExchange(ctx, server_id, v1::kRevokeUploadChannel, v1::RevokeUploadChannelPayload{channel_id});
}

base::Result<cv1::UploadChannelResult> RealmAliasService::DeleteUploadChannel(const base::Context& ctx,
                                                                              const std::string& server_id,
                                                                              const std::string& channel_id) {
  return channelExchange(ctx, server_id, v1::kDeleteUploadChannel, v1::DeleteUploadChannelPayload{channel_id});
}

base::Result<cv1::UploadChannelListResult> RealmAliasService::ListUploadChannels(const base::Context& ctx,
                                                                                 const std::string& server_id,
                                                                                 const std::string& authority_repo_id) {
  // The profile is read once and captured by the lambda, so both attempts of the fallback go to
  // the same server address with the same key.
  const clientprofile::Profile profile = TAVREL_TRY(profileOf(server_id));
  const v1::Result result = TAVREL_TRY(detail::listWithInvitationFallback(ctx, [&](bool include_invitations) {
    return exchange(ctx, v1::kListUploadChannels, v1::ListUploadChannelsPayload{include_invitations, authority_repo_id},
                    profile);
  }));
  // Decoding waits until the fallback has settled on one answer, so both forms of the request
  // share the conversion below.
  const auto r = TAVREL_TRY(decoded<v1::ListUploadChannelsResult>(result));
  cv1::UploadChannelListResult out;
  out.CanManageInvitations = r.CanManageInvitations;
  // The rows are collected in a local list that is assigned as a whole, also when it is empty, so
  // a server without channels yields a list that was set and holds nothing.
  std::vector<cv1::UploadChannelSummary> channels;
  channels.reserve(r.Channels.size());
  for (const auto& c : r.Channels) {
    cv1::UploadChannelSummary row;
    row.InvitationMessage = c.InvitationMessage;
    row.ChannelID = c.ChannelID;
    row.AuthorityRepoID = c.AuthorityRepoID;
    row.UploadRepoID = c.UploadRepoID;
    row.Alias = c.Alias;
    row.Slug = c.Slug;
    row.Kind = c.Kind;
    row.State = c.State;
    row.Recipients = c.Recipients;
    row.RequireOTP = c.RequireOTP;
    row.UpdatedAt = c.UpdatedAt;
    channels.push_back(std::move(row));
  }
  out.Channels = std::move(channels);
  out.QuarantineAlias = r.QuarantineAlias;
  out.QuarantineSlug = r.QuarantineSlug;
  out.QuarantineInvitation = r.QuarantineInvitation;
  return out;
}

base::Result<cv1::QuarantineListResult> RealmAliasService::ListQuarantine(const base::Context& ctx,
                                                                          const std::string& server_id) {
  // The ticket has no parameters, since the server's quarantine is listed as a whole and not for
  // one channel or repository.
  const auto r = TAVREL_TRY(call<v1::ListQuarantineResult>(ctx, server_id, v1::kListQuarantine, v1::EmptyPayload{}));
  cv1::QuarantineListResult out;
  std::vector<cv1::QuarantineItem> items;
  items.reserve(r.Items.size());
  for (const auto& i : r.Items) {
    cv1::QuarantineItem row;
    row.UploadID = i.UploadID;
    row.OriginalName = i.OriginalName;
    row.Size = i.Size;
    row.AvVerdict = i.AVVerdict;
    row.ReceivedAt = i.ReceivedAt;
    row.RemainingHours = i.RemainingHours;
    items.push_back(std::move(row));
  }
  // Items is assigned even when nothing is in quarantine, so an empty quarantine comes out as an
  // empty list that was set.
  out.Items = std::move(items);
  // Purged uploads are reported apart from the items. They have a name and a time of purging, but
  // no size or remaining hours.
  for (const auto& p : r.Purged) {
    cv1::QuarantinePurged row;
    row.UploadID = p.UploadID;
    row.OriginalName = p.OriginalName;
    row.PurgedAt = p.PurgedAt;
    out.Purged.push_back(std::move(row));
  }
  out.Message = r.Message;
  return out;
}

base::Result<cv1::QuarantineHideResult> RealmAliasService::HideQuarantine(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const std::string& upload_id) {
  const auto r = TAVREL_TRY(
      call<v1::HideQuarantineResult>(ctx, server_id, v1::kHideQuarantine, v1::HideQuarantinePayload{upload_id}));
  cv1::QuarantineHideResult out;
  // The identifier comes from the answer, so it names the upload that the server says it has
  // hidden.
  out.UploadID = r.UploadID;
  return out;
}

base::Result<cv1::QuarantineFetchResult> RealmAliasService::FetchQuarantine(const base::Context& ctx,
                                                                            const std::string& server_id,
                                                                            const std::string& upload_id) {
  const auto r = TAVREL_TRY(
      call<v1::FetchQuarantineResult>(ctx, server_id, v1::kFetchQuarantine, v1::FetchQuarantinePayload{upload_id}));
  cv1::QuarantineFetchResult out;
  out.UploadID = r.UploadID;
  out.OriginalName = r.OriginalName;
  // The file's content arrives inside the ticket's answer and is held in memory as a whole. It is
  // wrapped in Bytes for the contract type, and nothing is written to disk here.
  out.Payload = cv1::Bytes{r.Payload};
  out.RemainingHours = r.RemainingHours;
  return out;
}

base::Result<cv1::ShelfListResult> RealmAliasService::ListShelf(const base::Context& ctx, const std::string& server_id,
                                                                const std::string& channel_id) {
  const auto r =
      TAVREL_TRY(call<v1::ListShelfResult>(ctx, server_id, v1::kListShelf, v1::ListShelfPayload{channel_id}));
  cv1::ShelfListResult out;
  // The channel comes from the answer, not from the argument, so the list is labelled with the
  // channel that the server answered for.
  out.ChannelID = r.ChannelID;
  std::vector<cv1::ShelfItem> items;
  items.reserve(r.Items.size());
  for (const auto& i : r.Items) {
    cv1::ShelfItem row;
    row.UploadID = i.UploadID;
    row.RepoPath = i.RepoPath;
    row.OriginalName = i.OriginalName;
    row.Size = i.Size;
    row.SHA256 = i.SHA256;
    row.Revision = i.Revision;
    row.AcceptedAt = i.AcceptedAt;
    items.push_back(std::move(row));
  }
  out.Items = std::move(items);
  return out;
}

// ---- public shares ----

base::Result<std::vector<cv1::PublicShareSummary>> RealmAliasService::ListPublicShares(const base::Context& ctx,
                                                                                       const std::string& server_id,
                                                                                       const std::string& repo_id) {
  // Invitations are not requested, so the field that some servers refuse is not turned on and this
  // listing does without the fallback. ListPublicSharesWithInvitations is the variant that asks
  // for them.
  const auto r = TAVREL_TRY(call<v1::ListPublicSharesResult>(ctx, server_id, v1::kListPublicShares,
                                                             v1::ListPublicSharesPayload{false, repo_id}));
  std::vector<cv1::PublicShareSummary> out;
  out.reserve(r.Shares.size());
  for (const auto& s : r.Shares) out.push_back(publicshares::PublicShareSummaryFromControl(s));
  return out;
}

base::Result<cv1::PublicShareListResult> RealmAliasService::ListPublicSharesWithInvitations(
    const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  // One profile serves both attempts, as in ListUploadChannels. The helper decides on the second
  // attempt, and the lambda just sends the payload it is given.
  const clientprofile::Profile profile = TAVREL_TRY(profileOf(server_id));
  const auto r = TAVREL_TRY(detail::listPublicSharesWithOptions(
      ctx, repo_id, [&](const base::Context& c, const v1::ListPublicSharesPayload& payload) {
        return exchange(c, v1::kListPublicShares, payload, profile);
      }));
  cv1::PublicShareListResult out;
  // This flag comes from the same answer as the shares, so the two describe the same moment on the
  // server.
  out.CanManageInvitations = r.CanManageInvitations;
  std::vector<cv1::PublicShareSummary> shares;
  shares.reserve(r.Shares.size());
  for (const auto& s : r.Shares) shares.push_back(publicshares::PublicShareSummaryFromControl(s));
  out.Shares = std::move(shares);
  return out;
}

base::Result<publicstate::Response> RealmAliasService::FetchPublicLinks(const base::Context& ctx,
                                                                        const std::string& server_id,
                                                                        const publicstate::Request& request) {
  // This copy of the profile is the activation that the request is made under. It is compared with
  // the current one after the answer and stored with the proof.
  const clientprofile::Profile profile = TAVREL_TRY(profileOf(server_id));
  const reservationclient::Config config{.Address = profile.Address,
                                         .IdentityFile = profile.IdentityFile,
                                         .KnownHosts = profile.KnownHosts,
                                         .Port = profile.SSHPort,
                                         .Timeout = kPublicLinksFetchTimeout};
  // The fetch runs inside a lambda so that a failure from TAVREL_TRY ends up in response instead
  // of leaving the method. The check for an unsupported server below can then see failures to
  // create the client too.
  base::Result<publicstate::Response> response = [&]() -> base::Result<publicstate::Response> {
    if (options_.fetchLinks) return options_.fetchLinks(ctx, config, request);
    const reservationclient::Client client = TAVREL_TRY(reservationclient::Client::New(config));
    return client.FetchPublicLinks(ctx, request);
  }();
  if (!response) {
    // Just the answer that public links are unsupported removes the stored proof. Other failures,
    // such as a broken connection, say nothing about the server's abilities and leave it in place.
    if (base::Is(response.error(), reservationclient::ErrPublicLinksUnsupported())) {
      std::lock_guard lock(mu_);
      publicLinksCapabilities_.erase(server_id);
    }
    return response;
  }

  // The answer proves the server only for the activation it was asked
  // under, and only when it speaks for this server and this client.
  const std::optional<clientprofile::Profile> now = options_.profiles(server_id);
  // Compares the identifiers as parsed UUIDs, so two accepted spellings of one UUID match. A text
  // that does not parse matches nothing, not even an identical text, so two empty identifiers are
  // not taken as the same client.
  const auto sameClient = [](const std::string& a, const std::string& b) {
    const auto x = base::Uuid::Parse(a);
    const auto y = base::Uuid::Parse(b);
    return x && y && *x == *y;
  };
  // The user may have activated another client or address while the request was under way. Just
  // the fields that decide who is asking and whom are compared here, whereas mutateShare compares
  // the entire profile.
  const bool unchanged = now && now->ClientID == profile.ClientID && now->Address == profile.Address &&
                         now->SSHPort == profile.SSHPort && now->IdentityFile == profile.IdentityFile &&
                         now->KnownHosts == profile.KnownHosts;
  // The answer must also name this server and this client. If one check fails, the response is
  // discarded and nothing is stored from it.
  if (!unchanged || response->Binding.ServerID != server_id ||
      !sameClient(response->Binding.ClientID, profile.ClientID)) {
    return base::Fail("public link state activation changed or response identity mismatch");
  }
  std::lock_guard lock(mu_);
  // The proof is kept together with the profile it was obtained under. mutateShare needs both: the
  // profile to see whether the proof still applies, and the binding for the realm that a receipt
  // must name.
  publicLinksCapabilities_[server_id] = publicLinksCapability{profile, response->Binding};
  return response;
}

base::Result<cv1::PublicShareResult> RealmAliasService::mutateShare(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const shareSend& send) {
  // Held until this returns, the exchange included, so one server's share
  // mutations never overlap; ending it without an applied receipt marks the
  // server's listing for refetching.
  publicshares::PublicShareMutation mutation;
  // Comes before the profile is read, because waiting for another mutation may take time and the
  // activation could change meanwhile. If the mutation cannot begin, nothing is sent to the
  // server.
  if (options_.shareCache) mutation = TAVREL_TRY(options_.shareCache->beginMutation(ctx, server_id));
  const clientprofile::Profile profile = TAVREL_TRY(profileOf(server_id));

  // A receipt is only worth asking for while the server's public-links
  // proof was made for exactly this profile: any change (another client,
  // address, key, even a time-out) means the proof may no longer hold.
  std::optional<publicLinksCapability> capability;
  if (options_.shareCache) {
    std::lock_guard lock(mu_);
    // Whole profiles are compared, so a proof made under other settings is passed over, not
    // deleted. It would count again if the old profile returned, and a new FetchPublicLinks
    // replaces it.
    if (const auto found = publicLinksCapabilities_.find(server_id);
        found != publicLinksCapabilities_.end() && found->second.profile == profile) {
      // Copied while the lock is held, because a concurrent fetch may erase or replace the entry
      // during the exchange that follows.
      capability = found->second;
    }
  }
  // Without a share cache, or without a proof that matches, the mutation is sent all the same. The
  // server is just not asked for a receipt.
  const bool include_state = capability.has_value();

  // A failure leaves the method here, and mutation then ends without a receipt. That is the wanted
  // effect, since the server may have made the change although its answer was lost.
  const auto r = TAVREL_TRY(decoded<v1::PublicShareResult>(TAVREL_TRY(send(include_state, profile))));

  // A receipt is considered when it was asked for, is present and names the realm from the stored
  // proof. One for another realm is ignored, and the listing is then fetched again.
  if (include_state && r.StateReceipt && r.StateReceipt->RealmID == capability->binding.RealmID) {
    // The profile is read a second time because it may have changed during the exchange. A receipt
    // obtained under the old activation must not be written into the cache for the new one.
    if (const std::optional<clientprofile::Profile> now = options_.profiles(server_id); now && *now == profile) {
      // The epoch ties the receipt to the mutation begun above, so the cache can judge whether it
      // still fits. The context is marked just when the cache has accepted the receipt.
      if (options_.shareCache->applyReceipt(server_id, profile.ClientID, mutation.epoch(), r)) {
        publicshares::MarkPublicShareReceiptApplied(ctx);
      }
    }
  }
  // The mutation succeeded on the server whether or not its receipt was used, so a receipt that
  // was passed over is not an error for the caller.
  return contractShareResult(r);
}

base::Result<cv1::PublicShareResult> RealmAliasService::CreatePublicShare(
    const base::Context& ctx, const std::string& server_id, const cv1::PublicShareDeclaration& declaration) {
  // mutateShare runs the lambda once the mutation has begun, and hands it the profile on which the
  // receipt decision was based. The lambda must use that profile and not look one up again, or the
  // request could go out under another activation.
  return mutateShare(ctx, server_id, [&](bool include_state, const clientprofile::Profile& profile) {
    return exchange(ctx, v1::kCreatePublicShare,
                    v1::CreatePublicSharePayload{controlDeclaration(declaration, include_state)}, profile);
  });
}

base::Result<cv1::PublicShareResult> RealmAliasService::UpdatePublicShare(
    const base::Context& ctx, const std::string& server_id, const std::string& channel_id,
    const cv1::PublicShareDeclaration& declaration, bool keep_password) {
  // keep_password travels beside the declaration, which carries its own PasswordHash. Both are
  // sent as given, and this method does not check one against the other.
  return mutateShare(ctx, server_id, [&](bool include_state, const clientprofile::Profile& profile) {
    return exchange(
        ctx, v1::kUpdatePublicShare,
        v1::UpdatePublicSharePayload{channel_id, keep_password, controlDeclaration(declaration, include_state)},
        profile);
  });
}

base::Result<cv1::PublicShareResult> RealmAliasService::RevokePublicShare(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const std::string& channel_id) {
  // There is no declaration in a revocation, so include_state goes directly into the payload.
  // Revoking passes through mutateShare too, because it changes the listing that the cache holds.
  return mutateShare(ctx, server_id, [&](bool include_state, const clientprofile::Profile& profile) {
    return exchange(ctx, v1::kRevokePublicShare, v1::RevokePublicSharePayload{channel_id, include_state}, profile);
  });
}

base::Result<cv1::PublicShareResult> RealmAliasService::DeletePublicShare(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const std::string& channel_id) {
  // Deleting follows the same steps as revoking, under its own ticket type, and can likewise
  // update the cached listing from a receipt.
  return mutateShare(ctx, server_id, [&](bool include_state, const clientprofile::Profile& profile) {
    return exchange(ctx, v1::kDeletePublicShare, v1::DeletePublicSharePayload{channel_id, include_state}, profile);
  });
}

}  // namespace tavrel::realms
