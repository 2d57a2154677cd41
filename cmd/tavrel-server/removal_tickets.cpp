/*
 * Takes a realm out of the server in two steps, a request that mails a one-time code and a
 * confirmation that returns it. Each step has a deciding half, which checks the ticket, prepares
 * files and returns a refusal or a result with an effect, and an applying half, which carries that
 * effect out and may run again after an interruption. The halves share one JSON record per
 * operation, whose state moves from staged to requested to completed. Deciding a confirmation only
 * stages the archives; repositories are deleted and clients deactivated when its effect is
 * applied. The functions rely on the caller's lock, since they read the record and registry and
 * write later without taking one.
 */
#include "cmd/tavrel-server/removal_tickets.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using base::json::Value;

constexpr std::string_view kRemovalSchema = "tavrel-server.realm-removal/v1";
constexpr std::string_view kRemovalFolder = "realm-removals";
// 64 << 10 is 65536 bytes; the same cap bounds the file read and the JSON decoding.
constexpr size_t kRemovalRecordCap = 64 << 10;
// A pending request until its change is made, then confirmable; completed
// once the realm is gone.
constexpr std::string_view kRemovalStaged = "staged";
constexpr std::string_view kRemovalRequested = "requested";
// Also sent to the client as the State of the confirmation's result, so changing this text changes
// the answer as well as the stored records.
constexpr std::string_view kRemovalCompleted = "completed";

// realm-removals/<operation id>.json.
struct RemovalRecord {
  std::string OperationID;  // canonical
  // The client that made the request; a confirmation from another client is answered as if no
  // request existed, even one of the same realm.
  std::string ClientID;
  std::string RealmID;
  std::string CodeHash;
  // The normalized form of the key from the request, handed to the recovery when the confirmation
  // is decided.
  std::string PublicKey;
  bool ErasureRequested = false;
  // RFC 3339 text, the same string the request's answer carries; it is parsed again when a
  // confirmation comes.
  std::string ExpiresAt;
  int64_t FailedAttempts = 0;
  std::string State;
};

// The identifier becomes the file name as it stands, so callers pass the canonical form: two
// spellings of one UUID must reach the same record.
fs::path RemovalRecordFile(const State& state, std::string_view operation_id) {
  return state.dir() / kRemovalFolder / (std::string(operation_id) + ".json");
}

// A missing file gives an empty optional, which callers treat as an unknown operation. Other
// failures, such as an unreadable file, a foreign schema or an absent field, come back as errors,
// so a damaged record is not mistaken for a new operation.
base::Result<std::optional<RemovalRecord>> ReadRemovalRecord(const State& state, std::string_view operation_id) {
  const fs::path file = RemovalRecordFile(state, operation_id);
  base::Result<std::string> bytes = base::ReadFileLimited(file, kRemovalRecordCap);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<RemovalRecord>();
    return base::Fail(bytes.error());
  }
  auto v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kRemovalRecordCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  if (TAVREL_TRY(r.String("schema")) != kRemovalSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  RemovalRecord rec;
  rec.OperationID = TAVREL_TRY(r.String("operation_id"));
  rec.ClientID = TAVREL_TRY(r.String("client_id"));
  rec.RealmID = TAVREL_TRY(r.String("realm_id"));
  rec.CodeHash = TAVREL_TRY(r.String("code_hash"));
  rec.PublicKey = TAVREL_TRY(r.String("public_key"));
  rec.ErasureRequested = TAVREL_TRY(r.Bool("erasure_requested"));
  rec.ExpiresAt = TAVREL_TRY(r.String("expires_at"));
  rec.FailedAttempts = TAVREL_TRY(r.Int("failed_attempts"));
  rec.State = TAVREL_TRY(r.String("state"));
  TAVREL_TRY(r.Finish(true));
  return std::optional<RemovalRecord>(std::move(rec));
}

// Replaces the whole record, so a caller changing one field must start from a record it has read.
// The keys must match those in ReadRemovalRecord. The folder is made on demand, and both it and
// the file are open to their owner only.
base::Status WriteRemovalRecord(const State& state, const RemovalRecord& rec) {
  Value v = Value::object();
  v["schema"] = kRemovalSchema;
  v["operation_id"] = rec.OperationID;
  v["client_id"] = rec.ClientID;
  v["realm_id"] = rec.RealmID;
  v["code_hash"] = rec.CodeHash;
  v["public_key"] = rec.PublicKey;
  v["erasure_requested"] = rec.ErasureRequested;
  v["expires_at"] = rec.ExpiresAt;
  v["failed_attempts"] = rec.FailedAttempts;
  v["state"] = rec.State;
  TAVREL_TRY(base::MakeDirs(state.dir() / kRemovalFolder, 0700));
  return base::WriteFileAtomic(RemovalRecordFile(state, rec.OperationID), base::json::Encode(v, detail::kFileLayout),
                               {.mode = 0600});
}

// Compares two digests without an early exit.
bool SameCodeDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR leaves a set bit wherever two characters differ and OR keeps it to the end: 'a' against
  // 'c' is 0x61 ^ 0x63 = 0x02, so diff can no longer return to zero.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Leaves journal at its default of true, so the refusal stands for the ticket's identifiers unless
// the caller clears the flag.
RemovalDecision RefuseRemoval(std::string_view code, std::string message) {
  RemovalDecision d;
  d.refusal_code = std::string(code);
  d.refusal_message = std::move(message);
  return d;
}

// Sets the catalogue key in place of a plain code; used for payload values that decode but fail
// validation.
RemovalDecision RefuseRemovalPayload(std::string_view key, std::string detail) {
  RemovalDecision d;
  d.refusal_key = std::string(key);
  d.refusal_detail = std::move(detail);
  return d;
}

// The repositories the realm's clients own, by identifier.
std::vector<const RepositoryRecord*> RealmOwnedRepositories(const Registry& reg, const std::string& realm_id) {
  std::vector<const RepositoryRecord*> out;
  for (const RepositoryRecord& repo : reg.Repositories) {
    // Repositories without an owner are passed over before their realm is looked up. The pointers
    // collected here point into reg, which must outlive the returned list.
    if (!repo.Owner.empty() && reg.OwnerRealmOf(repo) == realm_id) out.push_back(&repo);
  }
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->RepoID < b->RepoID; });
  return out;
}

base::Result<RemovalDecision> DecideRemovalRequest(const State& state, const std::string& client_id,
                                                   const v1::Ticket& t, base::WallTime now) {
  v1::RealmRemoveRequestPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", t.OperationID));
  // Key and address are checked before the record is written or a code made, so a bad payload
  // leaves nothing behind and mails nothing.
  auto key = NormalizeEd25519Key(p.RecoveryPublicKey);
  if (!key) return RefuseRemovalPayload("proto.invalid_payload", key.error().Message());
  auto email = onboarding::CanonicalEmail(p.NotificationEmail);
  if (!email) return RefuseRemovalPayload("proto.invalid_payload", email.error().Message());
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* client = reg.FindClient(client_id);
  if (!client || client->State != kClientActive || client->RealmID.empty()) {
    return RefuseRemoval("REALM_REMOVE_UNAVAILABLE", "the client belongs to no realm");
  }
  // A record in any state blocks the operation, completed ones included. Without this a second
  // request could overwrite a pending record and its code hash.
  if (TAVREL_TRY(ReadRemovalRecord(state, op))) {
    return RefuseRemoval("REALM_REMOVE_UNAVAILABLE", base::Sprintf("operation %s is already known", op));
  }
  const std::string& realm = client->RealmID;

  v1::RealmRemoveRequestResult res;
  for (const ClientRecord& c : reg.Clients) {
    if (c.RealmID == realm && c.State == kClientActive) ++res.ActiveClientCount;
  }
  const std::vector<const RepositoryRecord*> owned = RealmOwnedRepositories(reg, realm);
  res.OwnedRepositoryCount = static_cast<int64_t>(owned.size());
  // Counts grants, not distinct holders: one repository granted to another realm and to two
  // outside clients adds three. Grants within the realm are left out because they vanish with it.
  for (const RepositoryRecord* repo : owned) {
    for (const RealmGrant& g : reg.Realms.Grants) {
      if (g.RepoID == repo->RepoID && g.State == kGrantActive && g.RealmID != realm) ++res.ForeignGrantCount;
    }
    for (const ClientRecord& c : reg.Clients) {
      if (c.RealmID != realm && c.FindGrant(repo->RepoID)) ++res.ForeignGrantCount;
    }
  }
  res.ExpiresAt = base::FormatRFC3339Nano(now + kRemovalCodeLifetime);
  res.AdminContact = std::string(kRemovalAdminContact);

  // The code is made, hashed and sent before the answer: only its hash is
  // kept, so an answer sent again cannot send it again.
  std::string code = TAVREL_TRY(NewOneTimeCode());
  // Filled by position, so the values must keep the order of RemovalRecord's fields; several
  // neighbours are strings and a swap would still compile.
  RemovalRecord rec{op,
                    client_id,
                    realm,
                    OneTimeCodeHash(code),
                    *key,
                    p.ErasureRequested,
                    res.ExpiresAt,
                    0,
                    std::string(kRemovalStaged)};
  // The record is written before the code is sent, so a delivered code has a hash to be checked
  // against. A failed write or delivery is returned only after the code is wiped.
  base::Status written = WriteRemovalRecord(state, rec);
  base::Status sent = base::Ok();
  if (written) {
    const Settings settings = TAVREL_TRY(state.ReadSettings());
    sent = DeliverOneTimeCode(state, settings, *email, t.RequestID, code, kRemovalCodePurpose);
  }
  sshconv::Wipe(code);
  TAVREL_TRY(written);
  if (!sent) {
    // With the record left in place, a retry under the same operation would be refused as already
    // known.
    base::IgnoreError(detail::RemoveAll(RemovalRecordFile(state, op)), "the failed delivery tells");
    return base::Fail(sent.error());
  }
  RemovalDecision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  // The effect needs only the operation, because applying it just moves the stored record from
  // staged to requested.
  d.effect = {.Kind = "realm_remove_request", .OperationID = op};
  return d;
}

base::Result<RemovalDecision> DecideRemovalConfirm(const State& state, const std::string& client_id,
                                                   const v1::Ticket& t, base::WallTime now) {
  v1::RealmRemoveConfirmPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  // Only the hash is needed from here on, so the plain code is wiped before any check can return.
  const std::string hash = OneTimeCodeHash(p.OTP);
  sshconv::Wipe(p.OTP);
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", t.OperationID));
  std::optional<RemovalRecord> rec = TAVREL_TRY(ReadRemovalRecord(state, op));
  // No refusal stands for the identifiers: the request may still be
  // finished, and the next code comes under the same ones.
  const auto unjournalled = [](std::string_view code, std::string message) {
    RemovalDecision d = RefuseRemoval(code, std::move(message));
    d.journal = false;
    return d;
  };
  // A staged record is refused too: its request has not been applied yet. A completed one gets the
  // same answer, so a removal cannot be confirmed afresh.
  if (!rec || rec->ClientID != client_id || rec->State != kRemovalRequested) {
    return unjournalled("REALM_REMOVE_UNKNOWN", "no removal of the realm is pending for this operation");
  }
  auto expires = base::ParseRFC3339(rec->ExpiresAt);
  // The expiry moment itself is too late: a request made at 10:00 expires at 11:00, and a code
  // arriving at exactly 11:00 is refused. After five wrong codes a sixth try is refused here even
  // with the right one. An expiry that cannot be parsed counts as passed.
  if (!expires || now >= expires->time || rec->FailedAttempts >= kMaxRemovalCodeAttempts) {
    return unjournalled("REALM_REMOVE_EXPIRED", "the removal request has expired; ask for a new one");
  }
  if (!SameCodeDigest(hash, rec->CodeHash)) {
    ++rec->FailedAttempts;
    // The count is stored before the refusal is returned, so wrong tries add up across separate
    // confirmations.
    TAVREL_TRY(WriteRemovalRecord(state, *rec));
    return unjournalled("REALM_REMOVE_CODE_INVALID", "the one-time code does not match");
  }

  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  RecoverySource src{op, client_id, rec->PublicKey, {}, {}};
  for (const RepositoryRecord* repo : RealmOwnedRepositories(reg, rec->RealmID)) {
    // The name is about to become part of a path, so it is validated first; one bad name fails the
    // whole confirmation before anything is staged.
    TAVREL_TRY(ValidateRepositoryName(repo->Name));
    src.Repositories.push_back({repo->RepoID, state.repositories_root() / repo->Name});
  }
  src.Manifest.Schema = std::string(v1::kManifestSchema);
  src.Manifest.OperationID = t.OperationID;
  src.Manifest.RealmID = rec->RealmID;
  src.Manifest.CreatedAt = now;
  src.Manifest.DownloadUntil = now + kDeletedRetention;
  // The administrator's grace is added after the client's download period, not counted from now.
  src.Manifest.AdminGraceUntil = now + kDeletedRetention + kRecoveryAdminGrace;
  v1::RealmRemoveConfirmResult res;
  res.State = std::string(kRemovalCompleted);
  if (src.Repositories.empty()) {
    // Nothing to keep: no archive and no recovery to log in to.
    res.Manifest = src.Manifest;
  } else {
    // src is moved away here; the manifest to answer with is the one StageRecovery returns.
    res.Manifest = TAVREL_TRY(StageRecovery(state, std::move(src)));
  }
  res.AdminContact = std::string(kRemovalAdminContact);
  res.ErasureRequested = rec->ErasureRequested;
  res.ErasureMaxDays = rec->ErasureRequested ? kErasureMaxDays : 0;
  RemovalDecision d;
  d.result = TAVREL_TRY(v1::Marshal(res));
  // Record carries the realm's identifier, which ApplyRealmRemoval uses to find the repositories
  // and clients.
  d.effect = {.Kind = "realm_remove", .ClientID = client_id, .OperationID = op, .Record = rec->RealmID};
  return d;
}

// Built to be repeated: each run works from what the registry still lists, so repositories already
// deleted by an interrupted run are not visited again.
base::Status ApplyRealmRemoval(const State& state, const JournalEffect& effect, base::WallTime now) {
  std::optional<RemovalRecord> rec = TAVREL_TRY(ReadRemovalRecord(state, effect.OperationID));
  if (!rec) return base::Fail(base::Errorf("realm removal %s is not recorded", effect.OperationID));
  // For a realm that owned nothing, neither an installed recovery nor a staging folder exists and
  // the step is skipped. Otherwise the archives are installed before the first repository is
  // deleted; in the other order an interruption could leave a repository gone with no recovery in
  // place.
  if (TAVREL_TRY(RecoveryInstalled(state, effect.OperationID)) ||
      fs::exists(state.recovery_dir() / (".staging-" + effect.OperationID))) {
    TAVREL_TRY(InstallRecovery(state, effect.OperationID));
  }
  const std::string& realm = effect.Record;
  // The realm's repositories go first, while their owners are still
  // registered, so every view that named them is published without them.
  const Registry before = TAVREL_TRY(state.ReadRegistry());
  std::vector<std::string> owned;
  for (const RepositoryRecord* repo : RealmOwnedRepositories(before, realm)) owned.push_back(repo->RepoID);
  for (const std::string& repo_id : owned) {
    TAVREL_TRY(state.ApplyEffect({.Kind = "delete_repository", .ClientID = effect.ClientID, .RepoID = repo_id}, now));
  }
  // Read again because the deletions above changed the registry.
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  for (const ClientRecord& c : reg.Clients) {
    if (c.RealmID != realm) continue;
    TAVREL_TRY(state.ApplyEffect({.Kind = "deactivate_client", .ClientID = c.ClientID}, now));
  }
  // Marked last, so a run that stops earlier does not leave a record claiming the removal is
  // complete.
  if (rec->State != kRemovalCompleted) {
    rec->State = std::string(kRemovalCompleted);
    TAVREL_TRY(WriteRemovalRecord(state, *rec));
  }
  return base::Ok();
}

}  // namespace

bool IsRemovalTicket(std::string_view type) {
  return type == v1::kRealmRemoveRequest || type == v1::kRealmRemoveConfirm;
}

bool IsRemovalEffect(std::string_view kind) { return kind == "realm_remove_request" || kind == "realm_remove"; }

// A type other than the request is decided as a confirmation, so callers select tickets with
// IsRemovalTicket first.
base::Result<RemovalDecision> DecideRemovalTicket(const State& state, const std::string& client_id, const v1::Ticket& t,
                                                  base::WallTime now) {
  if (t.Type == v1::kRealmRemoveRequest) return DecideRemovalRequest(state, client_id, t, now);
  return DecideRemovalConfirm(state, client_id, t, now);
}

base::Status ApplyRemovalEffect(const State& state, const JournalEffect& effect, base::WallTime now) {
  if (effect.Kind == "realm_remove_request") {
    std::optional<RemovalRecord> rec = TAVREL_TRY(ReadRemovalRecord(state, effect.OperationID));
    if (!rec) return base::Fail(base::Errorf("realm removal %s is not recorded", effect.OperationID));
    // A repeated effect finds the record already requested or completed and must not set it back,
    // or a finished removal could be confirmed again.
    if (rec->State != kRemovalStaged) return base::Ok();
    rec->State = std::string(kRemovalRequested);
    return WriteRemovalRecord(state, *rec);
  }
  return ApplyRealmRemoval(state, effect, now);
}

std::string JournalPayload(const v1::Ticket& t) {
  if (t.Type != v1::kRealmRemoveConfirm) return t.Payload;
  v1::RealmRemoveConfirmPayload p;
  if (!v1::DecodePayload(t.Payload, p)) return t.Payload;
  Value v = Value::object();
  // Sending the same code again yields the same payload and matches the journal, while another
  // code under the same identifiers yields a different one.
  v["otp_sha256"] = OneTimeCodeHash(p.OTP);
  sshconv::Wipe(p.OTP);
  return base::json::Encode(v);
}

}  // namespace tavrel::server
