#include "cmd/tavrel-server/control.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/passport_tickets.hpp"
#include "cmd/tavrel-server/realm_tickets.hpp"
#include "cmd/tavrel-server/removal_tickets.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/share_tickets.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/rules.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::server {

namespace {

namespace v1 = control::v1;

// A ticket refused before it is answered: the message as it is, without the
// program prefix the other commands put before theirs.
int RefuseTicket(sshserver::Streams& io, std::string_view message) {
  base::IgnoreError(io.WriteError(std::string(message) + "\n"), "the exit status already tells the refusal");
  return 1;
}

// A refusal body; codes of catalogue entries carry the entry's key.
v1::ErrorBody CatalogueError(std::string_view key, std::string detail = {}) {
  v1::ErrorBody body;
  const errcat::Spec* spec = errcat::ByKey(errcat::Key(key));
  body.Code = spec ? spec->Code.str() : std::string(key);
  body.Message = std::string(key);
  if (!detail.empty()) body.Details = {{"detail", std::move(detail)}};
  return body;
}

v1::ErrorBody PlainError(std::string_view code, std::string message) {
  return v1::ErrorBody{std::string(code), std::move(message), {}};
}

// What a ticket is answered with, and the change that answer stands for.
struct Decision {
  std::optional<v1::ErrorBody> error;
  std::string result;  // the result record's JSON text, for "ok"
  JournalEffect effect;
  // False for an answer that must not stand for the ticket's identifiers.
  bool journal = true;
};

Decision Err(v1::ErrorBody body) { return Decision{std::move(body), {}, {}, true}; }

base::Result<Decision> DecideDeactivate(const State& state, const std::string& client_id) {
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* c = reg.FindClient(client_id);
  if (!c || c->State != kClientActive) return Err(CatalogueError("auth.failed", "client is not active"));
  v1::ClientDeactivateResult res{reg.ServiceRevision + 1};
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  d.effect = {"deactivate_client", client_id, "", res.ServiceRevision};
  return d;
}

// A fresh pairing token of 32 random bytes, unpadded base64url, and when it
// lapses. Nothing but the journalled answer holds it, so a resent ticket
// gets the same token and no other session learns it.
base::Result<Decision> DecideMobilePairing(base::WallTime now) {
  std::string raw(32, '\0');
  base::ScopeExit wipe_raw([&secret = raw] { sshconv::Wipe(secret); });
  TAVREL_TRY(sshconv::SecureRandom(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size())));
  v1::MobilePairingResult res{base::json::Base64UrlEncode(raw), base::FormatRFC3339(now + kMobilePairingLifetime)};
  base::ScopeExit wipe_token([&secret = res.Token] { sshconv::Wipe(secret); });
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  return d;
}

// The repository when client_id may use it: a repository it may not even
// read is answered as one this server does not host.
const RepositoryRecord* UsableRepository(const Registry& reg, const std::string& client_id,
                                         const std::string& repo_id) {
  const RepositoryRecord* repo = reg.FindRepository(repo_id);
  const ClientRecord* c = reg.FindClient(client_id);
  if (!repo || !c || reg.AccessOf(*c, *repo).empty()) return nullptr;
  return repo;
}

// Its owner deletes, rebuilds or recovers a repository; one that nobody owns
// (made by an administrator, or before owners were kept), a client that may
// write it.
bool MayDelete(const Registry& reg, const std::string& client_id, const RepositoryRecord& repo) {
  if (repo.Owner == client_id) return true;
  const ClientRecord* c = reg.FindClient(client_id);
  return repo.Owner.empty() && c && reg.AccessOf(*c, repo) == kAccessReadWrite;
}

base::Result<Decision> DecideDelete(const State& state, const std::string& client_id, const v1::Ticket& t,
                                    base::WallTime now) {
  v1::DeleteRepositoryPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(v1::CanonicalUUID("repo_id", p.RepoID));
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = UsableRepository(reg, client_id, repo_id);
  if (!repo) {
    return Err(CatalogueError("repo.delete_failed", base::Sprintf("repository %s is not hosted here", repo_id)));
  }
  if (!MayDelete(reg, client_id, *repo)) return Err(CatalogueError("repo.delete_forbidden"));
  // The repository is kept aside until then, for its recovery.
  const std::string retain_until = base::FormatRFC3339Nano(now + kDeletedRetention);
  v1::DeleteRepositoryResult res{p.RepoID, retain_until};
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  d.effect = {.Kind = "delete_repository", .ClientID = client_id, .RepoID = repo_id, .RetainUntil = retain_until};
  return d;
}

base::Result<Decision> DecideLoad(const State& state, const std::string& client_id, const v1::Ticket& t) {
  v1::LoadRepositoryDumpPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(v1::CanonicalUUID("repo_id", p.RepoID));
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = UsableRepository(reg, client_id, repo_id);
  if (!repo) {
    return Err(CatalogueError("repo.load_dump_failed", base::Sprintf("repository %s is not hosted here", repo_id)));
  }
  if (!MayDelete(reg, client_id, *repo)) return Err(CatalogueError("repo.load_dump_forbidden"));
  // Staged before the answer, so the answer can tell what was loaded; the
  // UUID is journalled with it and the swap is the answer's change. This
  // server keeps no ignore policy, so apply_current_ignore_policy changes
  // nothing and no policy version is reported.
  const std::string new_uuid = base::Uuid::NewRandom().String();
  auto staged = StageDumpLoad(state, *repo, p.KeepLastRevisions, new_uuid);
  if (!staged) return Err(CatalogueError("repo.load_dump_failed", staged.error().Message()));
  v1::LoadRepositoryDumpResult res{p.RepoID, staged->OldUUID,     new_uuid, staged->SourceRevisionRange,
                                   "",       staged->ToolVersions};
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  d.effect = {.Kind = "load_repository_dump", .RepoID = repo_id, .UUID = new_uuid};
  return d;
}

base::Result<Decision> DecideRecovery(const State& state, const std::string& client_id, const v1::Ticket& t,
                                      base::WallTime now) {
  v1::PrepareRepositoryRecoveryPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(v1::CanonicalUUID("repo_id", p.RepoID));
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", t.OperationID));
  auto key = NormalizeEd25519Key(p.RecoveryPublicKey);
  if (!key) return Err(CatalogueError("proto.invalid_payload", key.error().Message()));
  if (TAVREL_TRY(RecoveryInstalled(state, op))) {
    return Err(
        CatalogueError("recovery.unavailable", base::Sprintf("recovery of operation %s is already prepared", op)));
  }
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* client = reg.FindClient(client_id);
  if (!client || client->RealmID.empty()) {
    return Err(CatalogueError("recovery.unavailable", "the client belongs to no realm"));
  }
  RecoverySource src{op, client_id, *key, {}, {}};
  base::WallTime download_until;
  if (const RepositoryRecord* repo = UsableRepository(reg, client_id, repo_id)) {
    // Still hosted: prepared ahead of its deletion.
    if (!MayDelete(reg, client_id, *repo)) return Err(CatalogueError("repo.delete_forbidden"));
    TAVREL_TRY(ValidateRepositoryName(repo->Name));
    src.Repositories = {{repo_id, state.repositories_root() / repo->Name}};
    download_until = now + kDeletedRetention;
  } else if (auto kept = TAVREL_TRY(FindDeletedRepository(state, repo_id, now));
             kept && (kept->Owner == client_id || kept->DeletedBy == client_id)) {
    src.Repositories = {{repo_id, DeletedRepositoryFolder(state, repo_id)}};
    download_until = kept->retain_until;
  } else {
    return Err(CatalogueError("recovery.unavailable", base::Sprintf("repository %s is not kept here", repo_id)));
  }
  src.Manifest.Schema = std::string(v1::kManifestSchema);
  src.Manifest.OperationID = t.OperationID;
  src.Manifest.RealmID = client->RealmID;
  src.Manifest.CreatedAt = now;
  src.Manifest.DownloadUntil = download_until;
  src.Manifest.AdminGraceUntil = download_until + kRecoveryAdminGrace;
  const v1::RealmRecoveryManifest manifest = TAVREL_TRY(StageRecovery(state, std::move(src)));
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(v1::PrepareRepositoryRecoveryResult{manifest}));
  d.effect = {.Kind = "prepare_recovery", .OperationID = op};
  return d;
}

base::Result<Decision> DecidePreflight(const State& state, const v1::Ticket& t) {
  v1::StoragePreflightPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const int64_t available = TAVREL_TRY(state.AvailableBytes());
  const int64_t required = p.ContentBytes > std::numeric_limits<int64_t>::max() - kRepositoryOverheadBytes
                               ? std::numeric_limits<int64_t>::max()
                               : p.ContentBytes + kRepositoryOverheadBytes;
  if (required > available) {
    v1::ErrorBody body = PlainError(kStorageUnavailableCode,
                                    base::Sprintf("%d bytes are required and %d are available", required, available));
    body.Details = {{"available_bytes", std::to_string(available)}, {"required_bytes", std::to_string(required)}};
    return Err(std::move(body));
  }
  // Nothing is reserved: the space is only looked at.
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(v1::StoragePreflightResult{available, required, ""}));
  return d;
}

base::Result<Decision> DecideCreate(const State& state, const std::string& client_id, const v1::Ticket& t,
                                    std::string_view local_address) {
  v1::CreateRepositoryPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  if (auto st = ValidateRepositoryName(p.Name); !st)
    return Err(CatalogueError("proto.invalid_payload", st.error().Message()));
  if (TAVREL_TRY(state.RepositoryNameTaken(p.Name))) {
    return Err(PlainError(kRepositoryExistsCode, base::Sprintf("repository %q already exists", p.Name)));
  }
  const std::string url = RepositoryURL(local_address, p.Name);
  if (url.empty()) return base::Fail(base::Errorf("the address the client reached (%q) is unknown", local_address));
  // The identifier is chosen here and journalled with the answer, so the
  // creation that a crash interrupts is finished under the same identifier.
  v1::CreateRepositoryResult res{base::Uuid::NewRandom().String(), url};
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  d.effect = {"create_repository", client_id, res.RepoID, 0, p.Name};
  return d;
}

base::Result<Decision> DecideInitialCommit(const State& state, const std::string& client_id, const v1::Ticket& t) {
  v1::InitialCommitPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(v1::CanonicalUUID("repo_id", p.RepoID));
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = UsableRepository(reg, client_id, repo_id);
  if (!repo) {
    return Err(PlainError(kRepositoryNotFoundCode, base::Sprintf("repository %s is not hosted here", repo_id)));
  }
  const int64_t youngest = TAVREL_TRY(state.YoungestRevision(*repo));
  if (p.Revision > youngest) {
    return Err(PlainError(kRevisionNotFoundCode, base::Sprintf("revision %d is above the youngest revision %d of %s",
                                                               p.Revision, youngest, repo_id)));
  }
  Decision d;
  d.result = TAVREL_TRY(v1::Marshal(v1::InitialCommitResult{true}));
  return d;
}

base::Result<Decision> Decide(const State& state, const std::string& client_id, const v1::Ticket& t, base::WallTime now,
                              base::WallTime passport_now, std::string_view local_address) {
  if (auto st = v1::Validate(t); !st) {
    const bool envelope =
        t.Schema != v1::kSchema || v1::rules::IsBlank(t.ClientID) || !v1::rules::ValidateTime(t.CreatedAt);
    return Err(CatalogueError(envelope ? "proto.invalid_envelope" : "proto.invalid_payload", st.error().Message()));
  }
  auto sender = v1::CanonicalUUID("client_id", base::TrimSpace(t.ClientID));
  if (!sender || *sender != client_id) {
    return Err(CatalogueError("auth.failed", "the ticket names another client than the key that sent it"));
  }
  if (t.Type == v1::kClientDeactivate) return DecideDeactivate(state, client_id);
  if (t.Type == v1::kDeleteRepository) return DecideDelete(state, client_id, t, now);
  if (t.Type == v1::kStoragePreflight) return DecidePreflight(state, t);
  if (t.Type == v1::kCreateRepository) return DecideCreate(state, client_id, t, local_address);
  if (t.Type == v1::kInitialCommit) return DecideInitialCommit(state, client_id, t);
  if (t.Type == v1::kPrepareRepositoryRecovery) return DecideRecovery(state, client_id, t, now);
  if (t.Type == v1::kLoadRepositoryDump) return DecideLoad(state, client_id, t);
  if (t.Type == v1::kMobilePairing) return DecideMobilePairing(now);
  if (IsPassportTicket(t.Type)) {
    PassportDecision pd = TAVREL_TRY(DecidePassportTicket(state, client_id, t, passport_now));
    if (!pd.refusal_key.empty()) return Err(CatalogueError(pd.refusal_key, std::move(pd.refusal_detail)));
    return Decision{std::nullopt, std::move(pd.result), std::move(pd.effect)};
  }
  if (IsRealmTicket(t.Type)) {
    RealmDecision rd = TAVREL_TRY(DecideRealmTicket(state, client_id, t, now));
    if (!rd.refusal_key.empty()) return Err(CatalogueError(rd.refusal_key, std::move(rd.refusal_detail)));
    return Decision{std::nullopt, std::move(rd.result), std::move(rd.effect)};
  }
  if (IsRemovalTicket(t.Type)) {
    RemovalDecision rd = TAVREL_TRY(DecideRemovalTicket(state, client_id, t, now));
    Decision d{std::nullopt, std::move(rd.result), std::move(rd.effect), rd.journal};
    if (!rd.refusal_key.empty()) {
      d = Err(CatalogueError(rd.refusal_key, std::move(rd.refusal_detail)));
    } else if (!rd.refusal_code.empty()) {
      d = Err(PlainError(rd.refusal_code, std::move(rd.refusal_message)));
    }
    d.journal = rd.journal;
    return d;
  }
  if (IsShareTicket(t.Type)) {
    ShareDecision sd = TAVREL_TRY(DecideShareTicket(state, client_id, t, now, local_address));
    if (!sd.refusal_key.empty()) return Err(CatalogueError(sd.refusal_key, std::move(sd.refusal_detail)));
    return Decision{std::nullopt, std::move(sd.result), std::move(sd.effect)};
  }
  return Err(PlainError(kUnsupportedTypeCode, base::Sprintf("ticket type %s is not served by this server", t.Type)));
}

bool SamePayload(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto va = base::json::Decode(a, {.max_bytes = 2 * v1::MaxShareTicketBytes});
  auto vb = base::json::Decode(b, {.max_bytes = 2 * v1::MaxShareTicketBytes});
  return va && vb && *va == *vb;
}

// The body of a ticket, as far as a resend must repeat it: everything but
// the creation time (a one-time code compared by its hash).
bool SameTicket(const JournalRecord& rec, const v1::Ticket& t) {
  return rec.OperationID == t.OperationID && rec.RequestID == t.RequestID && rec.Type == t.Type &&
         rec.ClientID == t.ClientID && SamePayload(rec.Payload, JournalPayload(t));
}

base::Result<std::string> ResultBytes(const v1::Ticket& t, const Decision& d, base::WallTime now) {
  v1::Result r;
  r.Schema = std::string(v1::kSchema);
  r.OperationID = t.OperationID;
  r.RequestID = t.RequestID;
  r.Type = t.Type;
  r.CompletedAt = base::FormatRFC3339Nano(now);
  if (d.error) {
    r.Status = std::string(v1::kStatusError);
    r.Error = *d.error;
  } else {
    r.Status = std::string(v1::kStatusOK);
    r.Result = d.result;
  }
  // Held to the rules the client applies, so a fault here is never sent.
  TAVREL_TRY_WRAP(v1::Validate(r), "control result");
  std::string bytes = TAVREL_TRY(v1::Marshal(r));
  if (bytes.size() > v1::ResultByteLimit(t.Type)) return base::Fail(v1::ErrResultTooLarge());
  bytes.push_back('\n');
  return bytes;
}

// The identifiers and the type a result must echo; a ticket without them
// cannot be answered at all.
base::Status Echoable(const v1::Ticket& t) {
  TAVREL_TRY(v1::rules::ValidateUUID("operation_id", t.OperationID));
  TAVREL_TRY(v1::rules::ValidateUUID("request_id", t.RequestID));
  const auto& types = v1::TicketTypes();
  if (std::find(types.begin(), types.end(), t.Type) == types.end())
    return base::Fail(base::Errorf("unsupported ticket type %q", t.Type));
  return base::Ok();
}

// Whether the change of a ticket of this type is set to stop right after
// its answer is journalled (configure --control-fault).
base::Result<bool> FaultAfterJournal(const State& state, std::string_view type) {
  const Settings settings = TAVREL_TRY(state.ReadSettings());
  return std::find(settings.ControlFaults.begin(), settings.ControlFaults.end(), type) != settings.ControlFaults.end();
}

// Applies a journalled change and then strikes it from the journal: a
// resend after that only repeats the answer, and a creation answered long
// ago is not made again after the repository was deleted.
base::Status Settle(const State& state, JournalRecord rec, base::WallTime now) {
  if (rec.Effect.Kind.empty()) return base::Ok();
  TAVREL_TRY(state.ApplyEffect(rec.Effect, now));
  rec.Effect = {};
  return state.WriteJournal(rec);
}

}  // namespace

base::Result<std::string> CatalogueRefusalAnswer(std::string_view operation_id, std::string_view request_id,
                                                 std::string_view type, std::string_view key, base::WallTime now) {
  v1::Ticket t;
  t.OperationID = std::string(operation_id);
  t.RequestID = std::string(request_id);
  t.Type = std::string(type);
  return ResultBytes(t, Err(CatalogueError(key)), now);
}

std::string RepositoryURL(std::string_view local_address, std::string_view name) {
  const size_t colon = local_address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string host(local_address.substr(0, colon));
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return "";
    const std::string inner = host.substr(1, host.size() - 2);
    // A dual-stack socket reports an IPv4 client in the mapped form.
    constexpr std::string_view kMapped = "::ffff:";
    if (inner.starts_with(kMapped) && inner.find('.') != std::string::npos) {
      host = inner.substr(kMapped.size());
    } else if (const size_t zone = inner.find('%'); zone != std::string::npos) {
      host = "[" + inner.substr(0, zone) + "%25" + inner.substr(zone + 1) + "]";
    }
  }
  return base::Sprintf("svn+ssh://%s@%s/%s", kClientAccount, host, name);
}

int ServeDetachedControl(const State& state, const std::string& client_id, sshserver::Streams& io) {
  const auto detached = [&] {
    base::IgnoreError(io.WriteError(std::string(kDetachedClientRefusal) + "\n"),
                      "the exit status already tells the refusal");
    return 1;
  };
  auto line = detail::ReadRequestLine(io, v1::DefaultMessageBytes);
  if (!line || line->too_large) return detached();
  v1::Ticket t;
  if (!v1::DecodeStrict(line->text, t) || !Echoable(t)) return detached();
  // The realm's removal deactivates the client that confirmed it.
  if (t.Type != v1::kClientDeactivate && t.Type != v1::kRealmRemoveConfirm) return detached();
  auto answer = [&]() -> base::Result<std::optional<std::string>> {
    auto lock = TAVREL_TRY(state.Lock());
    auto known = TAVREL_TRY(state.ReadJournal(t.OperationID, t.RequestID, t.Type));
    auto sender = base::Uuid::Parse(base::TrimSpace(t.ClientID));
    if (!known || !SameTicket(*known, t) || !sender || sender->String() != client_id) return std::nullopt;
    return std::optional<std::string>(known->ResultBytes);
  }();
  if (!answer || !*answer) return detached();
  if (auto st = io.Write(**answer); !st) return 1;
  return 0;
}

int ServeControl(const State& state, const std::string& client_id, sshserver::Streams& io,
                 const std::shared_ptr<base::Clock>& clock, std::string_view local_address) {
  // The largest limit of any type; the ticket's own type is checked below.
  auto line = detail::ReadRequestLine(io, std::max(v1::MaxShareTicketBytes, v1::DefaultMessageBytes));
  if (!line) return RefuseTicket(io, "read control ticket: " + line.error().Message());
  if (line->too_large) return RefuseTicket(io, v1::ErrTicketTooLarge().Message());
  if (base::TrimSpace(line->text).empty()) return RefuseTicket(io, "control ticket is missing");

  v1::Ticket t;
  if (auto st = v1::DecodeStrict(line->text, t); !st) {
    if (line->text.size() + 1 > v1::DefaultMessageBytes) return RefuseTicket(io, v1::ErrTicketTooLarge().Message());
    return RefuseTicket(io, "invalid control ticket: " + st.error().Message());
  }
  if (line->text.size() + 1 > v1::TicketByteLimit(t.Type)) return RefuseTicket(io, v1::ErrTicketTooLarge().Message());
  if (auto st = Echoable(t); !st) return RefuseTicket(io, "invalid control ticket: " + st.error().Message());

  auto answer = [&]() -> base::Result<std::string> {
    auto lock = TAVREL_TRY(state.Lock());
    auto known = TAVREL_TRY(state.ReadJournal(t.OperationID, t.RequestID, t.Type));
    const base::WallTime now = clock->WallNow();
    TAVREL_TRY(SweepExpired(state, now));
    const base::WallTime passport_now = TAVREL_TRY(PassportClock(state, now));
    TAVREL_TRY(SweepPassportRecords(state, passport_now));
    TAVREL_TRY(SweepLockReleaseRequests(state, now));
    // The sweep may have ended this very preparation.
    if (known) known = TAVREL_TRY(state.ReadJournal(t.OperationID, t.RequestID, t.Type));
    // The repository addresses of the client's view follow the address it
    // reaches this server at, as a creation's answer does.
    TAVREL_TRY(state.NoteClientAddress(client_id, local_address, now));
    if (known) {
      if (!SameTicket(*known, t)) {
        Decision conflict =
            Err(PlainError(kRequestConflictCode, "operation and request identifiers belong to another ticket"));
        return ResultBytes(t, conflict, now);
      }
      // The first answer stands; its change may not have been finished.
      TAVREL_TRY(Settle(state, *known, now));
      if (!IsPassportTicket(t.Type)) return known->ResultBytes;
      // A preparation recorded only now may be past its window already,
      // which changes its answer.
      TAVREL_TRY(SweepPassportRecords(state, passport_now));
      auto again = TAVREL_TRY(state.ReadJournal(t.OperationID, t.RequestID, t.Type));
      return again ? again->ResultBytes : known->ResultBytes;
    }
    const Decision d = TAVREL_TRY(Decide(state, client_id, t, now, passport_now, local_address));
    if (!d.journal) return ResultBytes(t, d, now);
    JournalRecord rec{t.OperationID, t.RequestID,       t.Type,
                      t.ClientID,    JournalPayload(t), TAVREL_TRY(ResultBytes(t, d, now)),
                      d.effect};
    TAVREL_TRY(state.WriteJournal(rec));
    if (!rec.Effect.Kind.empty() && TAVREL_TRY(FaultAfterJournal(state, t.Type)))
      return base::Fail(base::Errorf("control fault: the change of %s stops after its answer", t.Type));
    TAVREL_TRY(Settle(state, rec, now));
    return rec.ResultBytes;
  }();
  if (!answer) return RefuseTicket(io, "tavrel control: " + answer.error().Message());
  PauseShareAnswer(state, t.Type);
  if (auto st = io.Write(*answer); !st) return 1;
  return 0;
}

}  // namespace tavrel::server
