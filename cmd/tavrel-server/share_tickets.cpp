#include "cmd/tavrel-server/share_tickets.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/realm_tickets.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/share_model.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/publicstate/publicstate.hpp"

namespace tavrel::server {

namespace {

namespace v1 = control::v1;

constexpr std::string_view kShareEffect = "share_put";
constexpr std::string_view kChannelEffect = "channel_put";
constexpr std::string_view kHideEffect = "quarantine_hide";
// A public-links request holds at most 4096 known versions.
constexpr size_t kMaxPublicLinksRequestBytes = 1 << 20;

constexpr std::string_view kShareTypes[] = {
    v1::kListPublicShares,    v1::kCreatePublicShare,   v1::kUpdatePublicShare,   v1::kRevokePublicShare,
    v1::kDeletePublicShare,   v1::kListUploadChannels,  v1::kCreateUploadChannel, v1::kUpdateUploadChannel,
    v1::kRevokeUploadChannel, v1::kDeleteUploadChannel, v1::kListQuarantine,      v1::kHideQuarantine,
    v1::kFetchQuarantine,     v1::kListShelf,
};

bool IsPublicShareType(std::string_view type) {
  return type == v1::kListPublicShares || type == v1::kCreatePublicShare || type == v1::kUpdatePublicShare ||
         type == v1::kRevokePublicShare || type == v1::kDeletePublicShare;
}

// One ticket being decided: who asks, from which realm, over which state.
struct Call {
  const State& state;
  Registry reg;
  const ClientRecord* client = nullptr;
  const v1::Ticket& ticket;
  base::WallTime now;
  std::string_view local_address;

  // The refusal family of the ticket's type.
  std::string Key(std::string_view what) const {
    return std::string(IsPublicShareType(ticket.Type) ? "public_share." : "upload_channel.") + std::string(what);
  }
  ShareDecision Refuse(std::string_view what, std::string detail = {}) const {
    return ShareDecision{Key(what), std::move(detail), {}, {}};
  }
  ShareDecision Rejected(std::string detail) const { return Refuse("rejected", std::move(detail)); }
  const std::string& realm() const { return client->RealmID; }
};

template <class R>
base::Result<ShareDecision> Answered(const R& result, JournalEffect effect = {}) {
  ShareDecision d;
  d.result = TAVREL_TRY(v1::Marshal(result));
  d.effect = std::move(effect);
  return d;
}

// The repository when the caller's realm manages it, else the refusal.
std::variant<const RepositoryRecord*, ShareDecision> ManagedRepository(const Call& c, std::string_view repo_id) {
  auto id = v1::CanonicalUUID("repo_id", repo_id);
  const RepositoryRecord* repo = id ? c.reg.FindRepository(*id) : nullptr;
  if (!repo || c.reg.AccessOf(*c.client, *repo).empty()) {
    return c.Rejected(base::Sprintf("repository %s is not hosted here", repo_id));
  }
  if (c.reg.OwnerRealmOf(*repo) != c.realm()) return c.Refuse("forbidden");
  return repo;
}

std::string PublicURL(const Registry& reg, std::string_view realm_id, std::string_view slug) {
  return base::Sprintf("https://%s/%s/%s", ServerDisplayName(), RealmAliasOf(reg, realm_id), slug);
}

v1::PublicShareSummary SummaryOf(const Registry& reg, const PublicShareRecord& s, bool with_invitation) {
  v1::PublicShareSummary out;
  if (with_invitation) out.InvitationMessage = s.InvitationMessage;
  out.PublicURL = PublicURL(reg, s.RealmID, s.Slug);
  out.ChannelID = s.ChannelID;
  out.RepoID = s.RepoID;
  out.Alias = RealmAliasOf(reg, s.RealmID);
  out.Slug = s.Slug;
  out.State = s.State;
  out.SourceRoot = s.SourceRoot;
  out.Recipients = s.Recipients;
  out.PasswordProtected = !s.PasswordVerifier.empty();
  out.DoNotFollow = s.DoNotFollow;
  out.Objects = s.Objects;
  out.UpdatedAt = s.UpdatedAt;
  return out;
}

v1::UploadChannelSummary SummaryOf(const Registry& reg, const UploadChannelRecord& ch, bool with_invitation) {
  return v1::UploadChannelSummary{.InvitationMessage = with_invitation ? ch.InvitationMessage : "",
                                  .ChannelID = ch.ChannelID,
                                  .AuthorityRepoID = ch.AuthorityRepoID,
                                  .UploadRepoID = ch.UploadRepoID,
                                  .Alias = RealmAliasOf(reg, ch.RealmID),
                                  .Slug = ch.Slug,
                                  .Kind = ch.Kind,
                                  .State = ch.State,
                                  .Recipients = ch.Recipients,
                                  .RequireOTP = ch.RequireOTP,
                                  .CollisionPolicy = "deny",
                                  .UpdatedAt = ch.UpdatedAt};
}

// Whether the payload names include_invitations at all, which an older
// server's strict decoder refuses even when it is false.
bool NamesInvitations(std::string_view payload) {
  auto v = base::json::Decode(payload, {.max_bytes = v1::DefaultMessageBytes});
  return v && v->is_object() && v->contains("include_invitations");
}

base::Result<ShareDecision> ListShares(const Call& c, const ShareModel& model) {
  v1::ListPublicSharesPayload p;
  TAVREL_TRY(v1::DecodePayload(c.ticket.Payload, p));
  auto repo = ManagedRepository(c, p.RepoID);
  if (auto* refusal = std::get_if<ShareDecision>(&repo)) return std::move(*refusal);
  const RepositoryRecord& r = *std::get<const RepositoryRecord*>(repo);
  v1::ListPublicSharesResult res{.CanManageInvitations = p.IncludeInvitations};
  for (const PublicShareRecord& s : model.Shares) {
    if (s.RepoID == r.RepoID && s.State != kShareDeleted)
      res.Shares.push_back(SummaryOf(c.reg, s, p.IncludeInvitations));
  }
  return Answered(res);
}

// The answer of a share mutation, with its receipt when asked for.
base::Result<ShareDecision> ShareAnswer(const Call& c, const PublicShareRecord& s, const RepositoryRecord* repo,
                                        bool include_state) {
  v1::PublicShareResult res{
      .ChannelID = s.ChannelID, .Alias = RealmAliasOf(c.reg, s.RealmID), .Slug = s.Slug, .State = s.State};
  if (include_state) {
    v1::PublicShareStateReceipt receipt{
        .RealmID = c.realm(), .RepoID = s.RepoID, .RepoDisplayName = repo ? repo->Name : s.RepoID};
    if (s.State != kShareDeleted) receipt.Share = SummaryOf(c.reg, s, false);
    res.StateReceipt = std::move(receipt);
  }
  return Answered(res, JournalEffect{.Kind = std::string(kShareEffect), .Record = TAVREL_TRY(EncodeShareRecord(s))});
}

size_t LiveShares(const ShareModel& model, std::string_view realm, std::string_view repo) {
  return std::count_if(model.Shares.begin(), model.Shares.end(), [&](const PublicShareRecord& s) {
    return s.State != kShareDeleted && s.RealmID == realm && (repo.empty() || s.RepoID == repo);
  });
}

// The declared content of a share, over its earlier record (or a fresh one).
void Declare(PublicShareRecord& s, const v1::PublicShareDeclaration& d, bool keep_password, base::WallTime now) {
  s.Slug = d.Slug;
  s.SourceRoot = d.SourceRoot;
  s.Recipients = d.Recipients;
  if (!keep_password) s.PasswordVerifier = d.PasswordHash;
  s.DoNotFollow = d.DoNotFollow;
  s.Objects = d.Objects;
  // Management of invitations is explicit: a declaration without it leaves
  // the message as it was.
  if (d.ManageInvitations) s.InvitationMessage = d.InvitationMessage;
  s.State = std::string(kShareActive);
  s.UpdatedAt = base::FormatRFC3339Nano(now);
}

base::Result<ShareDecision> PutShare(const Call& c, const ShareModel& model, const std::string& channel_id,
                                     bool keep_password, const v1::PublicShareDeclaration& d) {
  auto repo = ManagedRepository(c, d.RepoID);
  if (auto* refusal = std::get_if<ShareDecision>(&repo)) return std::move(*refusal);
  const RepositoryRecord* r = std::get<const RepositoryRecord*>(repo);
  PublicShareRecord s;
  if (channel_id.empty()) {
    if (LiveShares(model, c.realm(), r->RepoID) >= kMaxSharesPerRepository)
      return c.Rejected(base::Sprintf("repository %s has %d public shares", r->RepoID, kMaxSharesPerRepository));
    if (LiveShares(model, c.realm(), "") >= kMaxSharesPerRealm)
      return c.Rejected(base::Sprintf("realm has %d public shares", kMaxSharesPerRealm));
    s.ChannelID = base::Uuid::NewRandom().String();
    s.RealmID = c.realm();
    s.RepoID = r->RepoID;
  } else {
    const PublicShareRecord* known = model.FindShare(channel_id);
    if (!known || known->RealmID != c.realm() || known->State == kShareDeleted)
      return c.Rejected(base::Sprintf("public share %s is not known", channel_id));
    if (known->State == kShareRevoked) return c.Rejected(base::Sprintf("public share %s is revoked", channel_id));
    if (known->RepoID != r->RepoID)
      return c.Rejected(base::Sprintf("public share %s belongs to repository %s", channel_id, known->RepoID));
    s = *known;
  }
  if (model.SlugTaken(c.realm(), d.Slug, s.ChannelID)) return c.Rejected(base::Sprintf("slug %s is taken", d.Slug));
  Declare(s, d, keep_password, c.now);
  return ShareAnswer(c, s, r, d.IncludeState);
}

// Revocation and deletion: state is the one the share ends in.
base::Result<ShareDecision> EndShare(const Call& c, const ShareModel& model, std::string_view channel_id,
                                     bool include_state, std::string_view state) {
  const std::string id = TAVREL_TRY(v1::CanonicalUUID("channel_id", channel_id));
  const PublicShareRecord* known = model.FindShare(id);
  const bool gone = !known || known->RealmID != c.realm() || (known->State == kShareDeleted && state != kShareDeleted);
  if (gone) return c.Rejected(base::Sprintf("public share %s is not known", id));
  PublicShareRecord s = *known;
  if (s.State != state) {
    s.State = std::string(state);
    s.UpdatedAt = base::FormatRFC3339Nano(c.now);
  }
  return ShareAnswer(c, s, c.reg.FindRepository(s.RepoID), include_state);
}

// The realm's quarantine address, which every channel answer names.
template <class R>
void QuarantineAddress(const Call& c, R& res) {
  res.QuarantineAlias = RealmAliasOf(c.reg, c.realm());
  res.QuarantineSlug = std::string(kQuarantineSlug);
}

base::Result<ShareDecision> ListChannels(const Call& c, const ShareModel& model) {
  v1::ListUploadChannelsPayload p;
  TAVREL_TRY(v1::DecodePayload(c.ticket.Payload, p));
  auto repo = ManagedRepository(c, p.AuthorityRepoID);
  if (auto* refusal = std::get_if<ShareDecision>(&repo)) return std::move(*refusal);
  const RepositoryRecord& r = *std::get<const RepositoryRecord*>(repo);
  v1::ListUploadChannelsResult res{.CanManageInvitations = p.IncludeInvitations};
  for (const UploadChannelRecord& ch : model.Channels) {
    if (ch.AuthorityRepoID == r.RepoID && ch.State != kShareDeleted)
      res.Channels.push_back(SummaryOf(c.reg, ch, p.IncludeInvitations));
  }
  QuarantineAddress(c, res);
  return Answered(res);
}

base::Result<ShareDecision> ChannelAnswer(const Call& c, const UploadChannelRecord& ch, bool created) {
  v1::UploadChannelResult res{.ChannelID = ch.ChannelID,
                              .Alias = RealmAliasOf(c.reg, ch.RealmID),
                              .Slug = ch.Slug,
                              .State = ch.State,
                              .UploadRepoID = ch.UploadRepoID,
                              .UploadRepoURL = RepositoryURL(c.local_address, ch.UploadRepoName)};
  QuarantineAddress(c, res);
  // A new channel's repository is made with the change, owned by its maker.
  return Answered(res, JournalEffect{.Kind = std::string(kChannelEffect),
                                     .ClientID = created ? c.client->ClientID : "",
                                     .Record = TAVREL_TRY(EncodeChannelRecord(ch))});
}

base::Result<ShareDecision> PutChannel(const Call& c, const ShareModel& model, const std::string& channel_id,
                                       const v1::UploadChannelDeclaration& d) {
  auto repo = ManagedRepository(c, d.AuthorityRepoID);
  if (auto* refusal = std::get_if<ShareDecision>(&repo)) return std::move(*refusal);
  const RepositoryRecord* r = std::get<const RepositoryRecord*>(repo);
  UploadChannelRecord ch;
  if (channel_id.empty()) {
    const auto live = std::count_if(model.Channels.begin(), model.Channels.end(), [&](const UploadChannelRecord& x) {
      return x.AuthorityRepoID == r->RepoID && x.State != kShareDeleted;
    });
    if (static_cast<size_t>(live) >= kMaxChannelsPerRepository)
      return c.Rejected(base::Sprintf("repository %s has %d upload channels", r->RepoID, kMaxChannelsPerRepository));
    ch.ChannelID = base::Uuid::NewRandom().String();
    ch.RealmID = c.realm();
    ch.AuthorityRepoID = r->RepoID;
    ch.UploadRepoID = base::Uuid::NewRandom().String();
    // Unique, and a valid repository name whatever the slug.
    ch.UploadRepoName = "upload-" + ch.ChannelID;
  } else {
    const UploadChannelRecord* known = model.FindChannel(channel_id);
    if (!known || known->RealmID != c.realm() || known->State == kShareDeleted)
      return c.Rejected(base::Sprintf("upload channel %s is not known", channel_id));
    if (known->State == kShareRevoked) return c.Rejected(base::Sprintf("upload channel %s is revoked", channel_id));
    if (known->AuthorityRepoID != r->RepoID)
      return c.Rejected(
          base::Sprintf("upload channel %s belongs to repository %s", channel_id, known->AuthorityRepoID));
    ch = *known;
  }
  if (model.SlugTaken(c.realm(), d.Slug, ch.ChannelID)) return c.Rejected(base::Sprintf("slug %s is taken", d.Slug));
  ch.Slug = d.Slug;
  ch.Kind = d.Kind;
  ch.Recipients = d.Recipients;
  ch.RequireOTP = d.RequireOTP;
  if (d.ManageInvitations) ch.InvitationMessage = d.InvitationMessage;
  ch.State = std::string(kShareActive);
  ch.UpdatedAt = base::FormatRFC3339Nano(c.now);
  return ChannelAnswer(c, ch, channel_id.empty());
}

base::Result<ShareDecision> EndChannel(const Call& c, const ShareModel& model, std::string_view channel_id,
                                       std::string_view state) {
  const std::string id = TAVREL_TRY(v1::CanonicalUUID("channel_id", channel_id));
  const UploadChannelRecord* known = model.FindChannel(id);
  if (!known || known->RealmID != c.realm() || (known->State == kShareDeleted && state != kShareDeleted))
    return c.Rejected(base::Sprintf("upload channel %s is not known", id));
  UploadChannelRecord ch = *known;
  if (ch.State != state) {
    ch.State = std::string(state);
    ch.UpdatedAt = base::FormatRFC3339Nano(c.now);
  }
  return ChannelAnswer(c, ch, false);
}

const QuarantineRecord* QuarantinedUpload(const Call& c, const ShareModel& model, std::string_view upload_id) {
  auto id = v1::CanonicalUUID("upload_id", upload_id);
  const QuarantineRecord* q = id ? model.FindQuarantine(*id) : nullptr;
  return q && q->RealmID == c.realm() ? q : nullptr;
}

base::Result<ShareDecision> QuarantineTicket(const Call& c, const ShareModel& model) {
  const std::string& type = c.ticket.Type;
  if (type == v1::kListQuarantine) {
    v1::ListQuarantineResult res;
    for (const QuarantineRecord& q : model.Quarantine) {
      if (q.RealmID != c.realm() || q.Hidden) continue;
      res.Items.push_back(
          {q.UploadID, q.OriginalName, q.Size, q.Verdict, q.ReceivedAt, RemainingHours(q.ExpiresAt, c.now)});
    }
    for (const PurgedRecord& p : model.Purged) {
      if (p.RealmID == c.realm()) res.Purged.push_back({p.UploadID, p.OriginalName, p.PurgedAt});
    }
    return Answered(res);
  }
  if (type == v1::kHideQuarantine) {
    v1::HideQuarantinePayload p;
    TAVREL_TRY(v1::DecodePayload(c.ticket.Payload, p));
    const QuarantineRecord* q = QuarantinedUpload(c, model, p.UploadID);
    if (!q) return c.Rejected(base::Sprintf("upload %s is not in quarantine", p.UploadID));
    v1::HideQuarantineResult res{p.UploadID};
    return Answered(res, JournalEffect{.Kind = std::string(kHideEffect), .Record = TAVREL_TRY(v1::Marshal(res))});
  }
  v1::FetchQuarantinePayload p;
  TAVREL_TRY(v1::DecodePayload(c.ticket.Payload, p));
  const QuarantineRecord* q = QuarantinedUpload(c, model, p.UploadID);
  if (!q) return c.Rejected(base::Sprintf("upload %s is not in quarantine", p.UploadID));
  const std::string bytes = TAVREL_TRY(
      base::ReadFileLimited(QuarantinePayloadFile(c.state, q->UploadID), static_cast<size_t>(kMaxQuarantineBytes)));
  return Answered(v1::FetchQuarantineResult{p.UploadID, q->OriginalName, bytes, RemainingHours(q->ExpiresAt, c.now)});
}

base::Result<ShareDecision> ListShelf(const Call& c, const ShareModel& model) {
  v1::ListShelfPayload p;
  TAVREL_TRY(v1::DecodePayload(c.ticket.Payload, p));
  const std::string id = TAVREL_TRY(v1::CanonicalUUID("channel_id", p.ChannelID));
  const UploadChannelRecord* ch = model.FindChannel(id);
  if (!ch || ch->RealmID != c.realm() || ch->State == kShareDeleted)
    return c.Rejected(base::Sprintf("upload channel %s is not known", id));
  v1::ListShelfResult res{p.ChannelID, {}};
  for (const ShelfRecord& s : model.Shelf) {
    if (s.ChannelID == id)
      res.Items.push_back({s.UploadID, s.RepoPath, s.OriginalName, s.Size, s.SHA256, s.Revision, s.AcceptedAt});
  }
  return Answered(res);
}

base::Result<ShareDecision> DecideCall(const Call& c, ShareModel& model) {
  const std::string& type = c.ticket.Type;
  const std::string& payload = c.ticket.Payload;
  if (type == v1::kListPublicShares) return ListShares(c, model);
  if (type == v1::kCreatePublicShare) {
    v1::CreatePublicSharePayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return PutShare(c, model, "", false, p.Declaration);
  }
  if (type == v1::kUpdatePublicShare) {
    v1::UpdatePublicSharePayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return PutShare(c, model, TAVREL_TRY(v1::CanonicalUUID("channel_id", p.ChannelID)), p.KeepPassword, p.Declaration);
  }
  if (type == v1::kRevokePublicShare) {
    v1::RevokePublicSharePayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return EndShare(c, model, p.ChannelID, p.IncludeState, kShareRevoked);
  }
  if (type == v1::kDeletePublicShare) {
    v1::DeletePublicSharePayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return EndShare(c, model, p.ChannelID, p.IncludeState, kShareDeleted);
  }
  if (type == v1::kListUploadChannels) return ListChannels(c, model);
  if (type == v1::kCreateUploadChannel) {
    v1::CreateUploadChannelPayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return PutChannel(c, model, "", p.Declaration);
  }
  if (type == v1::kUpdateUploadChannel) {
    v1::UpdateUploadChannelPayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return PutChannel(c, model, TAVREL_TRY(v1::CanonicalUUID("channel_id", p.ChannelID)), p.Declaration);
  }
  if (type == v1::kRevokeUploadChannel) {
    v1::RevokeUploadChannelPayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return EndChannel(c, model, p.ChannelID, kShareRevoked);
  }
  if (type == v1::kDeleteUploadChannel) {
    v1::DeleteUploadChannelPayload p;
    TAVREL_TRY(v1::DecodePayload(payload, p));
    return EndChannel(c, model, p.ChannelID, kShareDeleted);
  }
  if (type == v1::kListShelf) return ListShelf(c, model);
  // What has run out goes before the realm looks at its quarantine.
  if (TAVREL_TRY(PurgeExpired(c.state, model, c.now))) TAVREL_TRY(WriteShareModel(c.state, model));
  return QuarantineTicket(c, model);
}

// The realm's current shares as the public-links state lists them.
std::vector<publicstate::Item> StateItems(const Registry& reg, const ShareModel& model, std::string_view realm) {
  std::vector<publicstate::Item> items;
  for (const PublicShareRecord& s : model.Shares) {
    if (s.RealmID != realm || s.State == kShareDeleted) continue;
    const RepositoryRecord* repo = reg.FindRepository(s.RepoID);
    if (!repo) continue;
    items.push_back(publicstate::Item{repo->Name, SummaryOf(reg, s, false)});
  }
  return items;
}

}  // namespace

bool IsShareTicket(std::string_view type) {
  return std::find(std::begin(kShareTypes), std::end(kShareTypes), type) != std::end(kShareTypes);
}

bool IsShareEffect(std::string_view kind) {
  return kind == kShareEffect || kind == kChannelEffect || kind == kHideEffect;
}

base::Result<ShareDecision> DecideShareTicket(const State& state, const std::string& client_id, const v1::Ticket& t,
                                              base::WallTime now, std::string_view local_address) {
  const ShareSettings settings = TAVREL_TRY(ReadShareSettings(state));
  if ((t.Type == v1::kListPublicShares || t.Type == v1::kListUploadChannels) && settings.Has(kCompatNoInvitations) &&
      NamesInvitations(t.Payload)) {
    return base::Fail(base::Errorf("decode %s payload: %s", t.Type, kUnknownInvitationsField));
  }
  Call c{state, TAVREL_TRY(state.ReadRegistry()), nullptr, t, now, local_address};
  c.client = c.reg.FindClient(client_id);
  if (!c.client || c.client->State != kClientActive) return c.Refuse("rejected", "the client is not active");
  if (c.client->RealmID.empty()) return c.Refuse("forbidden", "the client belongs to no realm");
  ShareModel model = TAVREL_TRY(ReadShareModel(state));
  return DecideCall(c, model);
}

base::Status ApplyShareEffect(const State& state, const JournalEffect& effect, base::WallTime now) {
  ShareModel model = TAVREL_TRY(ReadShareModel(state));
  if (effect.Kind == kShareEffect) {
    model.Put(TAVREL_TRY(DecodeShareRecord(effect.Record)));
    return WriteShareModel(state, model);
  }
  if (effect.Kind == kHideEffect) {
    v1::HideQuarantineResult hidden;
    TAVREL_TRY(v1::DecodeStrict(effect.Record, hidden));
    for (QuarantineRecord& q : model.Quarantine) {
      if (q.UploadID == hidden.UploadID) q.Hidden = true;
    }
    return WriteShareModel(state, model);
  }
  const UploadChannelRecord ch = TAVREL_TRY(DecodeChannelRecord(effect.Record));
  if (!effect.ClientID.empty()) {
    // The repository first: a channel on record always has one.
    TAVREL_TRY(state.EnsureRepository({.RepoID = ch.UploadRepoID,
                                       .Name = ch.UploadRepoName,
                                       .Owner = effect.ClientID,
                                       .Purpose = std::string(kUploadShelfPurpose),
                                       .ParentRepoID = ch.AuthorityRepoID}));
    Registry reg = TAVREL_TRY(state.ReadRegistry());
    if (ClientRecord* maker = reg.FindClient(effect.ClientID)) {
      if (!maker->FindGrant(ch.UploadRepoID)) {
        maker->Grants.push_back({ch.UploadRepoID, std::string(kAccessRead)});
        TAVREL_TRY(state.WriteRegistry(reg));
      }
      TAVREL_TRY(PublishClientView(state, effect.ClientID, now));
    }
  }
  model.Put(ch);
  return WriteShareModel(state, model);
}

void PauseShareAnswer(const State& state, std::string_view type) {
  auto settings = ReadShareSettings(state);
  if (!settings) return;
  const auto it = settings->Pauses.find(std::string(type));
  if (it == settings->Pauses.end()) return;
  PauseWhile(base::Context::Background(), it->second);
}

bool IsPublicLinksRequest(std::string_view request) {
  auto v = base::json::Decode(request, {.max_bytes = kMaxPublicLinksRequestBytes});
  if (!v || !v->is_object()) return false;
  const auto it = v->find("schema");
  return it != v->end() && it->is_string() && it->get<std::string>() == publicstate::kSchema;
}

base::Result<std::string> AnswerPublicLinksState(const State& state, const std::string& client_id,
                                                 std::string_view request) {
  const ShareSettings settings = TAVREL_TRY(ReadShareSettings(state));
  if (settings.Has(kCompatNoPublicLinks)) return base::Fail("reservation request schema mismatch");
  publicstate::Request req;
  TAVREL_TRY(publicstate::decode(request, kMaxPublicLinksRequestBytes, req));
  TAVREL_TRY(req.Validate());
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* client = reg.FindClient(client_id);
  if (!client || client->State != kClientActive) return base::Fail("client is not active");
  if (client->RealmID.empty()) return base::Fail("the client belongs to no realm");
  const ShareModel model = TAVREL_TRY(ReadShareModel(state));
  const std::vector<publicstate::Item> items = StateItems(reg, model, client->RealmID);
  if (items.size() > publicstate::kMaxEntries) return base::Fail("the realm has too many public shares");

  publicstate::Response resp{.Schema = std::string(publicstate::kSchema),
                             .Binding = {TAVREL_TRY(ServerIDFor(state, client_id)), client_id, client->RealmID},
                             .Base = publicstate::requestBase(req),
                             .Complete = true,
                             .Versions = publicstate::Versions{}};
  for (const publicstate::Item& item : items) {
    const std::string version = publicstate::itemVersion(resp.Binding, item);
    (*resp.Versions)[item.Share.ChannelID] = version;
    const auto known = req.Known.find(item.Share.ChannelID);
    if (known == req.Known.end() || known->second != version) resp.Changes.push_back(item);
  }
  std::string bytes = publicstate::Encode(resp);
  // Held to the checks the installation applies, so a fault here is never
  // sent.
  TAVREL_TRY_WRAP(publicstate::ParseResponse(bytes), "public link state response");
  bytes.push_back('\n');
  return bytes;
}

}  // namespace tavrel::server
