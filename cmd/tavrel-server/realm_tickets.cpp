/*
 * Answers realm tickets in two steps. DecideRealmTicket reads the registry, checks the caller and
 * returns a refusal or an answer, with a journal effect when something must change; it writes
 * nothing itself. ApplyRealmEffect later reads the registry afresh, merges the effect's record
 * into the model, writes it and publishes the views of the clients concerned.
 * SweepLockReleaseRequests and WithdrawRealmGrants change the model directly, without a ticket.
 * The code that writes relies on the caller holding the state's lock, as WriteRealmModel demands.
 */
#include "cmd/tavrel-server/realm_tickets.hpp"

#include <algorithm>
#include <set>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/realm_model.hpp"
#include "cmd/tavrel-server/repo_admin.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/realmalias/realmalias.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::server {

// Empty when the repository has no owner or the owner is not registered. That matches no caller,
// because DecideRealmTicket turns away clients without a realm.
std::string OwnerRealm(const Registry& reg, const RepositoryRecord& repo) {
  const ClientRecord* owner = repo.Owner.empty() ? nullptr : reg.FindClient(repo.Owner);
  return owner ? owner->RealmID : std::string();
}

namespace {

namespace v1 = control::v1;

// These kinds are stored with the effect and tell ApplyRealmEffect how to read the record. A new
// kind has to be added there and in IsRealmEffect.
constexpr std::string_view kAliasEffect = "realm_alias";
constexpr std::string_view kVisibilityEffect = "realm_visibility";
constexpr std::string_view kBrandingEffect = "realm_branding";
constexpr std::string_view kGUIBlobEffect = "realm_gui_blob";
constexpr std::string_view kGrantEffect = "realm_grant";
constexpr std::string_view kPolicyEffect = "repo_editing_policy";
constexpr std::string_view kLockReleaseEffect = "lock_release";

// Requests start as pending; a decision or the sweep moves them to one of the other states, and
// neither moves them on from there.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kDismissed = "dismissed";
constexpr std::string_view kExpired = "expired";
constexpr std::string_view kLockGone = "lock_gone";

// What one ticket is decided over.
struct RealmCaller {
  // The members are references into DecideRealmTicket's locals, so a RealmCaller must not outlive
  // that call.
  const State& state;
  const Registry& reg;
  const ClientRecord& client;
  base::WallTime now;
  const std::string& realm() const { return client.RealmID; }
};

// A refusal is a successful Result holding a key and a detail, with no answer and no effect.
// Errors passed up by TAVREL_TRY are a separate path, for requests that could not be decided at
// all.
RealmDecision Refuse(std::string_view key, std::string detail = {}) {
  return RealmDecision{std::string(key), std::move(detail), {}, {}};
}

// An effect left at its default has no kind and means that the answer changes nothing.
template <class R>
base::Result<RealmDecision> RealmAnswer(const R& result, JournalEffect effect = {}) {
  RealmDecision d;
  d.result = TAVREL_TRY(v1::Marshal(result));
  d.effect = std::move(effect);
  return d;
}

// The entry holds the realm's id and just the fields being changed. It must not replace the stored
// entry whole, or the other settings would be lost.
base::Result<JournalEffect> EntryEffect(std::string_view kind, const RealmEntry& e) {
  return JournalEffect{.Kind = std::string(kind), .Record = TAVREL_TRY(EncodeRealmEntry(e))};
}

// The canonical form of an identifier the ticket's rules already checked.
base::Result<std::string> TicketUUID(std::string_view label, std::string_view id) {
  // Stored ids are canonical and compared as plain strings, so an id from a ticket must pass
  // through here before any lookup.
  return v1::CanonicalUUID(label, base::TrimSpace(id));
}

// The hosted repository when the caller's realm owns it, else null.
const RepositoryRecord* OwnedRepository(const RealmCaller& x, const std::string& repo_id) {
  // An unknown repository and one of another realm both give null, so the refusals built on this
  // do not tell the caller which it was.
  const RepositoryRecord* repo = x.reg.FindRepository(repo_id);
  return repo && OwnerRealm(x.reg, *repo) == x.realm() ? repo : nullptr;
}

// The hosted repository when the caller may use it, else null.
const RepositoryRecord* RealmUsableRepository(const RealmCaller& x, const std::string& repo_id) {
  // Wider than OwnedRepository: access through a realm grant is enough.
  const RepositoryRecord* repo = x.reg.FindRepository(repo_id);
  return repo && !x.reg.AccessOf(x.client, *repo).empty() ? repo : nullptr;
}

// Clients of any state count here, unlike in ClientsOfRealm, and an alias is not needed. A realm
// is known through its clients, not through its entry in the model.
bool KnownRealm(const Registry& reg, std::string_view realm_id) {
  return std::any_of(reg.Clients.begin(), reg.Clients.end(),
                     [&](const ClientRecord& c) { return c.RealmID == realm_id; });
}

std::vector<std::string> ClientsOfRealm(const Registry& reg, std::string_view realm_id) {
  std::vector<std::string> out;
  // The check for an empty id keeps clients without a realm from being treated as one realm.
  for (const ClientRecord& c : reg.Clients)
    if (!realm_id.empty() && c.RealmID == realm_id && c.State == kClientActive) out.push_back(c.ClientID);
  return out;
}

base::Status PublishViews(const State& state, std::vector<std::string> clients, base::WallTime now) {
  // Callers collect ids freely and may repeat them. Sorting puts equal ids side by side, which
  // unique needs, so each client is published once.
  std::sort(clients.begin(), clients.end());
  clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
  for (const std::string& id : clients) TAVREL_TRY(PublishClientView(state, id, now));
  return base::Ok();
}

v1::LockReleaseResult ResultOf(const LockReleaseRecord& q) {
  return v1::LockReleaseResult{q.RequestID, q.RepoID, q.Path, q.ObservedLockID, q.State, q.ExpiresAt};
}

// ---- deciding ----

base::Result<RealmDecision> Claim(const RealmCaller& x, const v1::Ticket& t) {
  v1::ClaimRealmAliasPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string alias = TAVREL_TRY(realmalias::Normalize(p.Alias));
  // Finding the caller's own realm here is no conflict, so a realm may claim again the alias it
  // holds.
  if (const RealmEntry* holder = x.reg.Realms.FindAlias(alias); holder && holder->RealmID != x.realm())
    return Refuse("realm.alias_rejected", base::Sprintf("alias %q is held by another realm", alias));
  JournalEffect effect;
  // A repeated claim gets the same answer without a change: a realm holding "alices" that sends
  // "Alices" produces no effect.
  if (x.reg.Realms.AliasOf(x.realm()) != alias)
    effect = TAVREL_TRY(EntryEffect(kAliasEffect, {.RealmID = x.realm(), .Alias = alias}));
  return RealmAnswer(v1::ClaimRealmAliasResult{alias}, std::move(effect));
}

base::Result<RealmDecision> Resolve(const RealmCaller& x, const v1::Ticket& t) {
  v1::ResolveOwnerLabelsPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  v1::ResolveOwnerLabelsResult r;
  for (const std::string& id : p.OwnerIDs) {
    const std::string alias = x.reg.Realms.AliasOf(TAVREL_TRY(TicketUUID("owner_id", id)));
    // The label is keyed by the id as the client wrote it, so the client can match it to its
    // request. Owners without an alias are left out instead of failing the ticket.
    if (!alias.empty()) r.Labels[id] = alias;
  }
  return RealmAnswer(r);
}

base::Result<RealmDecision> ListRecipients(const RealmCaller& x, const v1::Ticket& t) {
  v1::ListGrantRecipientsPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  std::string repo_id;
  if (!p.RepoID.empty()) {
    repo_id = TAVREL_TRY(TicketUUID("repo_id", p.RepoID));
    // Who was granted a repository is shown to its owning realm alone. Without a repository id the
    // ticket is a plain directory listing, open to any realm.
    if (!OwnedRepository(x, repo_id))
      return Refuse("realm.grants_forbidden", base::Sprintf("repository %s is not one of this realm's", repo_id));
  }
  std::vector<const RealmEntry*> realms;
  for (const RealmEntry& r : x.reg.Realms.Realms) {
    if (r.RealmID == x.realm() || r.Alias.empty()) continue;
    // A revoked grant counts as well, so the owner still sees a realm it once granted to, even if
    // that realm is hidden.
    const bool granted = !repo_id.empty() && x.reg.Realms.FindGrant(repo_id, r.RealmID);
    if (VisibilityOf(&r) == kVisibilityListed || granted) realms.push_back(&r);
  }
  // Sorting comes before the cut below, so a shortened answer holds the first 1024 aliases in
  // order, not whichever were stored first.
  std::sort(realms.begin(), realms.end(), [](const RealmEntry* a, const RealmEntry* b) { return a->Alias < b->Alias; });
  // As many as one answer may carry.
  if (realms.size() > 1024) realms.resize(1024);
  v1::ListGrantRecipientsResult res;
  for (const RealmEntry* r : realms) {
    v1::GrantRecipient g{.RealmID = r->RealmID, .Alias = r->Alias};
    // For a revoked grant the access is empty and the state says "revoked"; a listed realm without
    // a grant has neither set.
    if (const RealmGrant* grant = repo_id.empty() ? nullptr : x.reg.Realms.FindGrant(repo_id, r->RealmID)) {
      g.Access = grant->Access;
      g.State = grant->State;
    }
    res.Recipients.push_back(std::move(g));
  }
  return RealmAnswer(res);
}

base::Result<RealmDecision> SetVisibility(const RealmCaller& x, const v1::Ticket& t) {
  v1::SetRealmDirectoryVisibilityPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  JournalEffect effect;
  // An unset visibility counts as hidden, so asking for "hidden" on a new realm changes nothing
  // and adds no entry.
  if (VisibilityOf(x.reg.Realms.FindRealm(x.realm())) != p.Visibility)
    effect = TAVREL_TRY(EntryEffect(kVisibilityEffect, {.RealmID = x.realm(), .Visibility = p.Visibility}));
  return RealmAnswer(v1::SetRealmDirectoryVisibilityResult{p.Visibility}, std::move(effect));
}

base::Result<RealmDecision> GetBranding(const RealmCaller& x) {
  const RealmEntry* r = x.reg.Realms.FindRealm(x.realm());
  realmbranding::Branding b = r ? r->Branding : realmbranding::Branding{};
  // Never set: the default, in the canonical form every answer has.
  if (b.LeadingColor.empty() && b.LogoMediaType.empty() && b.LogoBase64.empty())
    b = TAVREL_TRY(realmbranding::Normalize("", "", ""));
  return RealmAnswer(v1::RealmPublicBrandingResult{b});
}

base::Result<RealmDecision> SetBranding(const RealmCaller& x, const v1::Ticket& t) {
  v1::RealmPublicBrandingPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  // Unlike an alias or a visibility, the branding is not compared with the stored one, so each
  // accepted ticket produces an effect.
  const JournalEffect effect = TAVREL_TRY(EntryEffect(kBrandingEffect, {.RealmID = x.realm(), .Branding = p.Branding}));
  return RealmAnswer(v1::RealmPublicBrandingResult{p.Branding}, effect);
}

// Serves both reading and writing. A write succeeds only if it names the version now stored, so
// two clients of a realm cannot silently overwrite each other's changes.
base::Result<RealmDecision> GUIBlob(const RealmCaller& x, const v1::Ticket& t) {
  const RealmEntry* r = x.reg.Realms.FindRealm(x.realm());
  // A realm that has written no blob reports an empty version and empty data.
  guiblob::State current{x.realm(), r ? r->GUIVersion : "", r ? r->GUIData : "", false};
  if (t.Type == v1::kGetGUIBlob) return RealmAnswer(current);
  guiblob::Write w;
  TAVREL_TRY(v1::DecodePayload(t.Payload, w));
  std::string expected;
  // A blank expected version stays empty and so matches only a realm without a blob.
  if (!base::TrimSpace(w.Expected).empty()) expected = TAVREL_TRY(TicketUUID("expected", w.Expected));
  if (expected != current.Version) {
    // The stored state goes back with the conflict, so the client can merge and retry with the
    // right version.
    current.Conflict = true;
    return RealmAnswer(current);
  }
  // The new version is chosen when deciding and travels in the effect, so applying the effect,
  // even twice, stores the version the client was told.
  const guiblob::State next{x.realm(), base::Uuid::NewRandom().String(), w.Data, false};
  // The realm and version may carry a write at the envelope's edge over it.
  if (auto st = guiblob::Validate(next); !st) return Refuse("proto.invalid_payload", st.error().Message());
  const JournalEffect effect =
      TAVREL_TRY(EntryEffect(kGUIBlobEffect, {.RealmID = x.realm(), .GUIVersion = next.Version, .GUIData = next.Data}));
  return RealmAnswer(next, effect);
}

// Handles granting and revoking. For a revocation access stays empty, which is the only form
// ReadRealmModel accepts for a revoked grant.
base::Result<RealmDecision> Grant(const RealmCaller& x, const v1::Ticket& t) {
  std::string repo_text, recipient_text, access;
  if (t.Type == v1::kGrantAccess) {
    v1::GrantAccessPayload p;
    TAVREL_TRY(v1::DecodePayload(t.Payload, p));
    repo_text = p.RepoID;
    recipient_text = p.RecipientRealmID;
    access = p.Access;
  } else {
    v1::RevokeAccessPayload p;
    TAVREL_TRY(v1::DecodePayload(t.Payload, p));
    repo_text = p.RepoID;
    recipient_text = p.RecipientRealmID;
  }
  const std::string repo_id = TAVREL_TRY(TicketUUID("repo_id", repo_text));
  const std::string recipient = TAVREL_TRY(TicketUUID("recipient_realm_id", recipient_text));
  if (!OwnedRepository(x, repo_id))
    return Refuse("realm.grants_forbidden", base::Sprintf("repository %s is not one of this realm's", repo_id));
  if (recipient == x.realm()) return Refuse("realm.grant_rejected", "a realm does not grant to itself");
  const RealmGrant* now_held = x.reg.Realms.FindGrant(repo_id, recipient);
  RealmGrant next{repo_id, recipient, access, std::string(kGrantActive)};
  if (t.Type == v1::kGrantAccess) {
    // Only a new grant needs a known recipient. A revocation skips this, so access can be
    // withdrawn from a realm that has no clients left.
    if (!KnownRealm(x.reg, recipient))
      return Refuse("realm.grant_rejected", base::Sprintf("realm %s is not known here", recipient));
  } else {
    next.State = std::string(kGrantRevoked);
  }
  JournalEffect effect;
  // Granting "rw" where "rw" is active changes nothing, while going from "r" to "rw" does.
  // Revoking what was not granted also changes nothing, yet the answer still says "revoked".
  const bool unchanged =
      now_held ? now_held->Access == next.Access && now_held->State == next.State : next.State == kGrantRevoked;
  if (!unchanged) effect = {.Kind = std::string(kGrantEffect), .Record = TAVREL_TRY(EncodeRealmGrant(next))};
  // The answer repeats the ids as the ticket spelled them; the stored grant has the canonical
  // forms.
  return RealmAnswer(v1::RealmGrantResult{repo_text, recipient_text, next.Access, next.State}, std::move(effect));
}

base::Result<RealmDecision> EditingPolicy(const RealmCaller& x, const v1::Ticket& t) {
  v1::SetRepositoryEditingPolicyPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(TicketUUID("repo_id", p.RepoID));
  const RepositoryRecord* repo = RealmUsableRepository(x, repo_id);
  // Two refusals share one key but differ in detail: a caller without access learns only that the
  // repository is not hosted here, while one with a grant is told that the owner decides.
  if (!repo) return Refuse("repo.editing_policy_forbidden", base::Sprintf("repository %s is not hosted here", repo_id));
  if (OwnerRealm(x.reg, *repo) != x.realm()) {
    return Refuse("repo.editing_policy_forbidden",
                  base::Sprintf("only the realm that owns repository %s sets its editing policy", repo_id));
  }
  // Any policy other than kEditingPolicyLockRequired becomes empty, the form compared with the
  // registry below. ApplyRealmEffect turns the empty form into kEditingPolicyNone.
  const std::string policy = p.Policy == kEditingPolicyLockRequired ? std::string(kEditingPolicyLockRequired) : "";
  JournalEffect effect;
  if (repo->EditingPolicy != policy) {
    effect = {.Kind = std::string(kPolicyEffect),
              .RepoID = repo_id,
              .Record = TAVREL_TRY(v1::Marshal(v1::SetRepositoryEditingPolicyPayload{repo_id, policy}))};
  }
  return RealmAnswer(v1::SetRepositoryEditingPolicyResult{p.RepoID, policy}, std::move(effect));
}

base::Result<RealmDecision> RequestRelease(const RealmCaller& x, const v1::Ticket& t) {
  v1::RequestLockReleasePayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(TicketUUID("repo_id", p.RepoID));
  const RepositoryRecord* repo = RealmUsableRepository(x, repo_id);
  if (!repo) return Refuse("lock_release.request_failed", base::Sprintf("repository %s is not hosted here", repo_id));
  // The name becomes part of a path on the next line, so it is checked first.
  TAVREL_TRY(ValidateRepositoryName(repo->Name));
  // An error while reading the lock fails the ticket; a successful read that finds no lock is the
  // refusal that follows.
  const auto lock = TAVREL_TRY(SvnLockOn(x.state.repositories_root() / repo->Name, p.Path));
  if (!lock) return Refuse("lock_release.stale", base::Sprintf("%q is not locked", p.Path));
  // The request concerns the very lock the client saw. If it was released and the path locked
  // again, the token differs and the new holder is not bothered.
  if (lock->Token != p.ObservedLockID)
    return Refuse("lock_release.stale", base::Sprintf("%q has another lock", p.Path));
  const ClientRecord* holder = nullptr;
  // The lock's owner is expected to be a client id, parsed to its canonical form for the lookup.
  // Any other owner leaves holder null.
  if (auto owner = base::Uuid::Parse(lock->Owner)) holder = x.reg.FindClient(owner->String());
  if (!holder) {
    return Refuse("lock_release.request_failed",
                  base::Sprintf("the lock on %q is not held by a client of this server", p.Path));
  }
  if (holder->ClientID == x.client.ClientID)
    return Refuse("lock_release.request_failed", base::Sprintf("the lock on %q is this client's own", p.Path));
  // Asking again while a request is pending returns that request with its id and expiry instead of
  // adding another. Once it has been decided or has expired, a new one can be made for the same
  // lock.
  for (const LockReleaseRecord& q : x.reg.Realms.LockReleases) {
    if (q.State == kPending && q.RepoID == repo_id && q.Path == p.Path && q.ObservedLockID == p.ObservedLockID &&
        q.RequesterClientID == x.client.ClientID)
      return RealmAnswer(ResultOf(q));
  }
  const std::string created = base::FormatRFC3339Nano(x.now);
  // The holder is recorded as it is now, and this client is the one that may decide the request
  // later.
  const LockReleaseRecord q{.RequestID = base::Uuid::NewRandom().String(),
                            .RepoID = repo_id,
                            .Path = p.Path,
                            .ObservedLockID = p.ObservedLockID,
                            .RequesterClientID = x.client.ClientID,
                            .RequesterRealmID = x.realm(),
                            .HolderClientID = holder->ClientID,
                            .HolderRealmID = holder->RealmID,
                            .State = std::string(kPending),
                            .CreatedAt = created,
                            .UpdatedAt = created,
                            .ExpiresAt = base::FormatRFC3339Nano(x.now + kLockReleaseLifetime)};
  return RealmAnswer(ResultOf(q),
                     {.Kind = std::string(kLockReleaseEffect), .Record = TAVREL_TRY(EncodeLockRelease(q))});
}

base::Result<RealmDecision> DecideRelease(const RealmCaller& x, const v1::Ticket& t) {
  v1::DecideLockReleasePayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string id = TAVREL_TRY(TicketUUID("request_id", p.RequestID));
  const LockReleaseRecord* q = x.reg.Realms.FindLockRelease(id);
  // An unknown request and one addressed to another client get the same refusal.
  if (!q || q->HolderClientID != x.client.ClientID)
    return Refuse("lock_release.decision_failed", base::Sprintf("request %s is not addressed to this client", id));
  const std::string_view target = t.Type == v1::kAcceptLockRelease ? kAccepted : kDismissed;
  // Repeating a decision gives the same answer and no effect, but accepting after dismissing is
  // refused as no longer pending.
  if (q->State == target) return RealmAnswer(ResultOf(*q));
  if (q->State != kPending) return Refuse("lock_release.not_pending");
  // Accepting changes the record alone; the Subversion lock itself is not touched here.
  LockReleaseRecord next = *q;
  next.State = std::string(target);
  next.UpdatedAt = base::FormatRFC3339Nano(x.now);
  return RealmAnswer(ResultOf(next),
                     {.Kind = std::string(kLockReleaseEffect), .Record = TAVREL_TRY(EncodeLockRelease(next))});
}

// The clients on either side of the lock-release requests that involve realm.
std::vector<std::string> CounterpartiesOf(const RealmModel& model, std::string_view realm) {
  std::vector<std::string> out;
  for (const LockReleaseRecord& q : model.LockReleases) {
    // For a request made by this realm the other side is the holder, and the reverse below. A
    // request within one realm adds both clients.
    if (q.RequesterRealmID == realm) out.push_back(q.HolderClientID);
    if (q.HolderRealmID == realm) out.push_back(q.RequesterClientID);
  }
  return out;
}

}  // namespace

// Must agree with the dispatch in DecideRealmTicket: a type listed here without a branch there
// ends in that function's closing error.
bool IsRealmTicket(std::string_view type) {
  static constexpr std::string_view kTypes[] = {v1::kClaimRealmAlias,
                                                v1::kResolveOwnerLabels,
                                                v1::kListGrantRecipients,
                                                v1::kGetGUIBlob,
                                                v1::kSetRealmDirectoryVisibility,
                                                v1::kGetRealmPublicBranding,
                                                v1::kSetGUIBlob,
                                                v1::kSetRealmPublicBranding,
                                                v1::kGrantAccess,
                                                v1::kRevokeAccess,
                                                v1::kSetRepositoryEditingPolicy,
                                                v1::kRequestLockRelease,
                                                v1::kDismissLockRelease,
                                                v1::kAcceptLockRelease};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

bool IsRealmEffect(std::string_view kind) {
  return kind == kAliasEffect || kind == kVisibilityEffect || kind == kBrandingEffect || kind == kGUIBlobEffect ||
         kind == kGrantEffect || kind == kPolicyEffect || kind == kLockReleaseEffect;
}

base::Result<RealmDecision> DecideRealmTicket(const State& state, const std::string& client_id, const v1::Ticket& t,
                                              base::WallTime now) {
  // The registry is held here for the whole decision, because the caller and the records found
  // point into it.
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* client = reg.FindClient(client_id);
  if (!client || client->State != kClientActive) return Refuse("auth.failed", "client is not active");
  // Ownership is compared by realm id, and OwnerRealm is empty for a repository without an owner.
  // An empty realm would therefore pass as the owner of such repositories.
  if (client->RealmID.empty()) return Refuse("auth.failed", "the client belongs to no realm");
  const RealmCaller x{state, reg, *client, now};
  const std::string_view type = t.Type;
  if (type == v1::kClaimRealmAlias) return Claim(x, t);
  if (type == v1::kResolveOwnerLabels) return Resolve(x, t);
  if (type == v1::kListGrantRecipients) return ListRecipients(x, t);
  if (type == v1::kSetRealmDirectoryVisibility) return SetVisibility(x, t);
  if (type == v1::kGetRealmPublicBranding) return GetBranding(x);
  if (type == v1::kSetRealmPublicBranding) return SetBranding(x, t);
  if (type == v1::kGetGUIBlob || type == v1::kSetGUIBlob) return GUIBlob(x, t);
  if (type == v1::kGrantAccess || type == v1::kRevokeAccess) return Grant(x, t);
  if (type == v1::kSetRepositoryEditingPolicy) return EditingPolicy(x, t);
  if (type == v1::kRequestLockRelease) return RequestRelease(x, t);
  if (type == v1::kAcceptLockRelease || type == v1::kDismissLockRelease) return DecideRelease(x, t);
  return base::Fail(base::Errorf("ticket type %s is not a realm ticket", type));
}

// Each effect carries final values rather than a difference, so applying one again leaves the same
// settings. The caller must hold the state's lock.
base::Status ApplyRealmEffect(const State& state, const JournalEffect& effect, base::WallTime now) {
  // The editing policy belongs to the repository's record, not to the realm model, so it leaves by
  // its own path before the model is touched.
  if (effect.Kind == kPolicyEffect) {
    v1::SetRepositoryEditingPolicyPayload p;
    TAVREL_TRY_WRAP(v1::DecodeStrict(effect.Record, p), "editing policy change");
    // A repository deleted since has no policy left to set.
    if (!TAVREL_TRY(state.ReadRegistry()).FindRepository(p.RepoID)) return base::Ok();
    return ApplyEditingPolicy(state, p.RepoID, p.Policy.empty() ? kEditingPolicyNone : p.Policy, now);
  }
  // Read again instead of relying on what the decision saw, since other changes may have been
  // stored in between.
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  RealmModel model = reg.Realms;
  std::vector<std::string> views;
  if (effect.Kind == kGrantEffect) {
    const RealmGrant g = TAVREL_TRY(DecodeRealmGrant(effect.Record));
    // There is one grant for each pair of repository and realm, which FindGrant relies on by
    // returning the first match. An existing one is therefore overwritten, also when going from
    // revoked back to active.
    auto it = std::find_if(model.Grants.begin(), model.Grants.end(),
                           [&](const RealmGrant& e) { return e.RepoID == g.RepoID && e.RealmID == g.RealmID; });
    if (it == model.Grants.end()) {
      model.Grants.push_back(g);
    } else {
      *it = g;
    }
    // The grant changes what the recipient's clients can reach, so theirs are the views published.
    views = ClientsOfRealm(reg, g.RealmID);
  } else if (effect.Kind == kLockReleaseEffect) {
    const LockReleaseRecord q = TAVREL_TRY(DecodeLockRelease(effect.Record));
    // A decision carries the id of the original request and replaces it; a new request is
    // appended.
    if (LockReleaseRecord* known = model.FindLockRelease(q.RequestID)) {
      *known = q;
    } else {
      model.LockReleases.push_back(q);
    }
    views = {q.RequesterClientID, q.HolderClientID};
  } else {
    const RealmEntry e = TAVREL_TRY(DecodeRealmEntry(effect.Record));
    if (effect.Kind == kAliasEffect) {
      // Another realm may have taken the alias since the decision. The change is then dropped,
      // which keeps aliases unique.
      if (const RealmEntry* holder = model.FindAlias(e.Alias); holder && holder->RealmID != e.RealmID)
        return base::Ok();
      model.EnsureRealm(e.RealmID).Alias = e.Alias;
      views = ClientsOfRealm(reg, e.RealmID);
      // Clients in a lock-release request with this realm are published as well as the realm's
      // own.
      for (std::string& id : CounterpartiesOf(model, e.RealmID)) views.push_back(std::move(id));
    } else if (effect.Kind == kVisibilityEffect) {
      // Visibility, branding and the interface blob leave views empty, so the model is written but
      // no client view is published.
      model.EnsureRealm(e.RealmID).Visibility = e.Visibility;
    } else if (effect.Kind == kBrandingEffect) {
      model.EnsureRealm(e.RealmID).Branding = e.Branding;
    } else if (effect.Kind == kGUIBlobEffect) {
      RealmEntry& r = model.EnsureRealm(e.RealmID);
      r.GUIVersion = e.GUIVersion;
      r.GUIData = e.GUIData;
    } else {
      return base::Fail(base::Errorf("unknown realm change %q", effect.Kind));
    }
  }
  // The model is written first because PublishClientView receives only the state, not the changed
  // copy.
  TAVREL_TRY(WriteRealmModel(state, model));
  return PublishViews(state, std::move(views), now);
}

// Works in two passes over a copy: pending requests that have ended get their final state, then
// finished ones past their retention are removed. Both passes note the clients whose views must
// follow.
base::Status SweepLockReleaseRequests(const State& state, base::WallTime now) {
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  if (reg.Realms.LockReleases.empty()) return base::Ok();
  RealmModel model = reg.Realms;
  std::vector<std::string> views;
  const std::string stamp = base::FormatRFC3339Nano(now);
  const auto expiry = [](const LockReleaseRecord& q) -> std::optional<base::WallTime> {
    // An expiry that cannot be read counts as past, so such a request cannot stay forever.
    auto t = base::ParseRFC3339(q.ExpiresAt);
    return t ? std::optional<base::WallTime>(t->time) : std::nullopt;
  };
  for (LockReleaseRecord& q : model.LockReleases) {
    if (q.State != kPending) continue;
    const auto ends = expiry(q);
    std::string_view next;
    // The end is inclusive: a request that expires at 12:00:00 is expired by a sweep at exactly
    // 12:00:00. This comes before the lock is looked at, so an expired request costs no lock
    // lookup.
    if (!ends || now >= *ends) {
      next = kExpired;
    } else if (const RepositoryRecord* repo = reg.FindRepository(q.RepoID); !repo) {
      next = kLockGone;
    } else if (ValidateRepositoryName(repo->Name)) {
      // The lock is looked up only when the repository's name is valid; otherwise the request
      // stays pending until it expires.
      auto lock = SvnLockOn(state.repositories_root() / repo->Name, q.Path);
      // Not readable now: the next sweep looks again.
      if (!lock) continue;
      // A lock with another token counts as gone too, because the request was for the one
      // observed.
      if (!*lock || (*lock)->Token != q.ObservedLockID) next = kLockGone;
    }
    if (next.empty()) continue;
    q.State = std::string(next);
    q.UpdatedAt = stamp;
    views.push_back(q.RequesterClientID);
    views.push_back(q.HolderClientID);
  }
  const size_t before = model.LockReleases.size();
  std::erase_if(model.LockReleases, [&](const LockReleaseRecord& q) {
    const auto ends = expiry(q);
    // Retention runs from the expiry, not from the decision: a request dismissed early is still
    // kept until its expiry plus kLockReleaseRetention.
    const bool forget = q.State != kPending && (!ends || now >= *ends + kLockReleaseRetention);
    if (forget) {
      views.push_back(q.RequesterClientID);
      views.push_back(q.HolderClientID);
    }
    return forget;
  });
  // A sweep that changed nothing returns before writing, so idle sweeps leave the file and the
  // access rules alone.
  if (views.empty() && model.LockReleases.size() == before) return base::Ok();
  TAVREL_TRY(WriteRealmModel(state, model));
  return PublishViews(state, std::move(views), now);
}

// Revokes a repository's active grants and returns the clients of its recipient realms, possibly
// with repeats. It publishes no views itself; the returned ids tell the caller whose are affected.
base::Result<std::vector<std::string>> WithdrawRealmGrants(const State& state, std::string_view repo_id) {
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  RealmModel model = reg.Realms;
  std::vector<std::string> clients;
  bool changed = false;
  for (RealmGrant& g : model.Grants) {
    if (g.RepoID != repo_id) continue;
    // Clients of realms whose grant was already revoked are returned too, though their grant does
    // not change.
    for (std::string& id : ClientsOfRealm(reg, g.RealmID)) clients.push_back(std::move(id));
    if (g.State == kGrantActive) {
      g.State = std::string(kGrantRevoked);
      // The access must be cleared together with the state, or ReadRealmModel would reject the
      // file at the next read.
      g.Access.clear();
      changed = true;
    }
  }
  if (changed) TAVREL_TRY(WriteRealmModel(state, model));
  return clients;
}

}  // namespace tavrel::server
