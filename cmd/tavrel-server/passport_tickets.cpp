/*
 * Turns a client's passport tickets into decisions, carries the decisions out, and answers
 * Subversion's pre-lock hook from the same records. A decision only reads the registry, the store
 * and the path's lock. It returns a result for the client and, where something has to change, an
 * effect whose JSON record holds what the later step needs. Applying an effect loads
 * passports.json, changes it, saves it, and only then removes a Subversion lock, so that a step
 * repeated after a crash finds its own traces. The sweep has to run before a decision, because the
 * decision takes a preparation still marked prepared as open. The hook lets an edit-passport lock
 * through only while the store holds a matching armed acquisition.
 */
#include "cmd/tavrel-server/passport_tickets.hpp"

#include <algorithm>
#include <mutex>

#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/passport/comment.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using base::json::Value;

constexpr std::string_view kStoreSchema = "tavrel-server.passports/v1";
// 32 << 20 is 33,554,432 bytes (32 MiB), and LoadStore uses it both for reading the file and for
// decoding it.
constexpr size_t kStoreCap = 32 << 20;

// The decisions write these words into the journal and ApplyPassportEffect matches on them. If one
// is renamed, an effect journaled under the old word fails as unknown.
constexpr std::string_view kArmEffect = "passport_arm";
constexpr std::string_view kSettleEffect = "passport_settle";
constexpr std::string_view kExpireEffect = "passport_expire";
constexpr std::string_view kPrepareEffect = "passport_prepare";
constexpr std::string_view kCancelEffect = "passport_cancel";

// States kept as text in passports.json. An acquisition is armed or closed, while a preparation
// starts as prepared and ends as armed, aborted or canceled. Armed, closed and canceled are also
// sent to clients as result words, so changing one affects both the stored data and the protocol.
constexpr std::string_view kArmed = "armed";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kPrepared = "prepared";
constexpr std::string_view kAborted = "aborted";
constexpr std::string_view kCanceled = "canceled";

// Keys of refusals: denied when the client may not replace the lock, stale when the path no longer
// holds the lock it observed, aborted when the attempt was already ended.
constexpr std::string_view kDenied = "passport.replacement_denied";
constexpr std::string_view kStale = "passport.replacement_stale";
constexpr std::string_view kAbortedKey = "passport.preparation_aborted";

// One acquisition a client armed (or settled before it was armed).
struct Acquisition {
  // Repository, path, comment and client together identify an acquisition. Two attempts on the
  // same path with different comments are separate records.
  std::string RepoID;
  std::string Path;
  std::string Comment;
  std::string ClientID;
  std::string State;  // kArmed or kClosed
  // The sweep drops the record once this time lies before now. Until then a closed record keeps
  // blocking a late arming.
  base::WallTime ForgetAfter;
};

// One replacement a client prepared.
struct Preparation {
  std::string OperationID;  // canonical
  std::string RequestID;    // canonical
  std::string ClientID;
  std::string RepoID;
  std::string Path;
  // Token of the lock that was on the path when the replacement was prepared. Arming removes the
  // lock by this token.
  std::string ObservedLockID;
  std::string PassportID;   // canonical
  std::string InstanceUID;  // canonical
  // Only "renew" is told apart. Another value is decided as the takeover of an expired passport.
  std::string Mode;
  std::string State;  // kPrepared, kArmed, kAborted or kCanceled
  // Starts the window in which the preparation can be armed. The sweep aborts it once
  // kPreparationWindow has gone by.
  base::WallTime PreparedAt;
  base::WallTime ForgetAfter;
};

// The whole content of passports.json. A step loads it, edits it in memory and writes all of it
// back, so two steps running at once without the state's lock could lose one another's changes.
struct Store {
  std::vector<Acquisition> Acquisitions;
  std::vector<Preparation> Preparations;

  // The pointer leads into the vector, so adding an acquisition can leave it dangling. ApplyArm
  // takes a new one after its push_back.
  Acquisition* FindAcquisition(std::string_view repo_id, std::string_view path, std::string_view comment,
                               std::string_view client_id) {
    for (auto& a : Acquisitions)
      if (a.RepoID == repo_id && a.Path == path && a.Comment == comment && a.ClientID == client_id) return &a;
    return nullptr;
  }
  // Looks up by the two identifiers alone, which have to be in canonical form, and doesn't compare
  // the client. ApplyCancel makes that comparison itself.
  Preparation* FindPreparation(std::string_view op, std::string_view req) {
    for (auto& p : Preparations)
      if (p.OperationID == op && p.RequestID == req) return &p;
    return nullptr;
  }
};

fs::path StoreFile(const State& state) { return state.dir() / "passports.json"; }

std::string Time(base::WallTime t) { return base::FormatRFC3339Nano(t); }

// A time that can't be parsed fails with the key's name in the error, so a damaged store tells
// which field is wrong.
base::Result<base::WallTime> ReadTime(base::json::ObjectReader& r, std::string_view key) {
  const std::string text = TAVREL_TRY(r.String(key));
  auto t = TAVREL_TRY_WRAP(base::ParseRFC3339(text), std::string(key));
  return t.time;
}

// A file that doesn't exist gives an empty store, which is the state before the first passport.
// Other read errors, a foreign schema or a malformed entry fail the load, so that a later save
// can't replace unread records with an empty store.
base::Result<Store> LoadStore(const State& state) {
  const fs::path file = StoreFile(state);
  auto bytes = base::ReadFileLimited(file, kStoreCap);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return Store{};
    return base::Fail(bytes.error());
  }
  auto v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kStoreCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  if (TAVREL_TRY(r.String("schema")) != kStoreSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  Store s;
  if (const Value* list = TAVREL_TRY(r.OptionalArray("acquisitions"))) {
    for (const Value& e : *list) {
      base::json::ObjectReader ar(e, file.string() + " acquisition");
      Acquisition a;
      a.RepoID = TAVREL_TRY(ar.String("repo_id"));
      a.Path = TAVREL_TRY(ar.String("path"));
      a.Comment = TAVREL_TRY(ar.String("comment"));
      a.ClientID = TAVREL_TRY(ar.String("client_id"));
      a.State = TAVREL_TRY(ar.String("state"));
      a.ForgetAfter = TAVREL_TRY(ReadTime(ar, "forget_after"));
      TAVREL_TRY(ar.Finish(true));
      s.Acquisitions.push_back(std::move(a));
    }
  }
  if (const Value* list = TAVREL_TRY(r.OptionalArray("preparations"))) {
    for (const Value& e : *list) {
      base::json::ObjectReader pr(e, file.string() + " preparation");
      Preparation p;
      p.OperationID = TAVREL_TRY(pr.String("operation_id"));
      p.RequestID = TAVREL_TRY(pr.String("request_id"));
      p.ClientID = TAVREL_TRY(pr.String("client_id"));
      // Optional because a cancellation that arrives before its preparation is stored with only
      // the identifiers, client, state and times.
      p.RepoID = TAVREL_TRY(pr.OptionalString("repo_id")).value_or("");
      p.Path = TAVREL_TRY(pr.OptionalString("path")).value_or("");
      p.ObservedLockID = TAVREL_TRY(pr.OptionalString("observed_lock_id")).value_or("");
      p.PassportID = TAVREL_TRY(pr.OptionalString("passport_id")).value_or("");
      p.InstanceUID = TAVREL_TRY(pr.OptionalString("instance_uid")).value_or("");
      p.Mode = TAVREL_TRY(pr.OptionalString("mode")).value_or("");
      p.State = TAVREL_TRY(pr.String("state"));
      p.PreparedAt = TAVREL_TRY(ReadTime(pr, "prepared_at"));
      p.ForgetAfter = TAVREL_TRY(ReadTime(pr, "forget_after"));
      TAVREL_TRY(pr.Finish(true));
      s.Preparations.push_back(std::move(p));
    }
  }
  TAVREL_TRY(r.Finish(true));
  return s;
}

// Used for the store and for the prepare effect's record alike. A new field has to be read in both
// LoadStore and ApplyPrepare, or it is lost on the way from ticket to file.
Value EncodePreparation(const Preparation& p) {
  Value e = Value::object();
  e["operation_id"] = p.OperationID;
  e["request_id"] = p.RequestID;
  e["client_id"] = p.ClientID;
  if (!p.RepoID.empty()) e["repo_id"] = p.RepoID;
  if (!p.Path.empty()) e["path"] = p.Path;
  if (!p.ObservedLockID.empty()) e["observed_lock_id"] = p.ObservedLockID;
  if (!p.PassportID.empty()) e["passport_id"] = p.PassportID;
  if (!p.InstanceUID.empty()) e["instance_uid"] = p.InstanceUID;
  if (!p.Mode.empty()) e["mode"] = p.Mode;
  e["state"] = p.State;
  e["prepared_at"] = Time(p.PreparedAt);
  e["forget_after"] = Time(p.ForgetAfter);
  return e;
}

// Caller holds the lock.
base::Status SaveStore(const State& state, const Store& s) {
  Value v = Value::object();
  v["schema"] = kStoreSchema;
  v["acquisitions"] = Value::array();
  for (const auto& a : s.Acquisitions) {
    v["acquisitions"].push_back(Value{{"repo_id", a.RepoID},
                                      {"path", a.Path},
                                      {"comment", a.Comment},
                                      {"client_id", a.ClientID},
                                      {"state", a.State},
                                      {"forget_after", Time(a.ForgetAfter)}});
  }
  v["preparations"] = Value::array();
  for (const auto& p : s.Preparations) v["preparations"].push_back(EncodePreparation(p));
  // Mode 0600 gives read and write access to the file's owner alone.
  return base::WriteFileAtomic(StoreFile(state), base::json::Encode(v, detail::kFileLayout), {.mode = 0600});
}

// The effect's record: a JSON object carried in the journal.
base::Result<Value> EffectRecord(const JournalEffect& effect) {
  // The record may take up to 1 << 20 bytes, which is 1,048,576.
  return TAVREL_TRY_WRAP(base::json::Decode(effect.Record, {.max_bytes = 1 << 20}), "passport effect record");
}

// Brings an identifier to one spelling for comparison. Text that isn't a UUID comes back
// unchanged, so this can't fail and such identifiers match only when written alike.
std::string Canonical(std::string_view id) {
  auto c = v1::CanonicalUUID("identifier", id);
  return c ? *c : std::string(id);
}

// The repository when client_id may write it.
const RepositoryRecord* WritableRepository(const Registry& reg, const std::string& client_id,
                                           const std::string& repo_id) {
  // An unknown repository, an unknown client and missing write access all end in null, and so in
  // the same refusal. Callers keep the registry in a local variable while they use the returned
  // pointer.
  const RepositoryRecord* repo = reg.FindRepository(repo_id);
  const ClientRecord* c = reg.FindClient(client_id);
  if (!repo || !c || reg.AccessOf(*c, *repo) != kAccessReadWrite) return nullptr;
  return repo;
}

// The name is validated before it is joined to the root. With std::filesystem, joining an absolute
// path would discard the root altogether.
base::Result<fs::path> RepositoryFolder(const State& state, const RepositoryRecord& repo) {
  TAVREL_TRY(ValidateRepositoryName(repo.Name));
  return state.repositories_root() / repo.Name;
}

// The last two members stay empty: a refusal has no result and leaves no effect to apply.
PassportDecision Refusal(std::string_view key, std::string detail) {
  return PassportDecision{std::string(key), std::move(detail), {}, {}};
}

PassportDecision Denied(std::string_view repo_id) {
  return Refusal(kDenied, base::Sprintf("the client may not write repository %s", repo_id));
}

// When a lock announced by this comment stops mattering: the comment's
// hard expiry, or now when it is later.
base::WallTime ForgetAfter(const passport::Metadata& meta, base::WallTime now) {
  // With a hard expiry of 12:00, a call at 10:00 counts the retention from 12:00 and a call at
  // 13:00 counts it from 13:00. Without a hard expiry it counts from now.
  base::WallTime until = now;
  if (meta.HardExpiresAt && *meta.HardExpiresAt > until) until = *meta.HardExpiresAt;
  return until + kPassportRecordRetention;
}

// A missing time has not passed, so a passport without an expiry isn't treated as expired. The
// exact moment counts as passed: an expiry of 10:00 is over at 10:00.
bool Passed(const std::optional<base::WallTime>& t, base::WallTime now) { return t && *t <= now; }

// Handles settling, expiring and arming. Arming is the fall-through, so a ticket type that is
// neither of the other two is treated as an arming here.
base::Result<PassportDecision> DecideExecution(const State& state, const std::string& client_id, const v1::Ticket& t,
                                               base::WallTime now) {
  v1::PassportExecutionPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(v1::CanonicalUUID("repo_id", p.RepoID));
  PassportDecision d;
  // Echoes the ticket's fields as the client wrote them, whereas the effect uses the canonical
  // repository id. The decision is copied out on return, so its effect has to be filled in before
  // this is called.
  const auto answer = [&](std::string_view state_word) -> base::Result<PassportDecision> {
    d.result =
        TAVREL_TRY(v1::Marshal(v1::PassportExecutionResult{p.RepoID, p.Path, p.Comment, std::string(state_word)}));
    return d;
  };

  if (t.Type == v1::kSettlePassportAcquisition) {
    // Settling only ever closes the client's own attempt, so it is answered
    // for a repository the client lost or that is gone too.
    const auto meta = passport::ParseComment(p.Comment);
    // A comment that doesn't parse can still be settled. It gives no hard expiry, so the record is
    // kept for the plain retention time.
    const base::WallTime forget = meta ? ForgetAfter(*meta, now) : now + kPassportRecordRetention;
    d.effect = {.Kind = std::string(kSettleEffect), .ClientID = client_id, .RepoID = repo_id};
    d.effect.Record =
        base::json::Encode(Value{{"path", p.Path}, {"comment", p.Comment}, {"forget_after", Time(forget)}});
    return answer(kClosed);
  }

  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = WritableRepository(reg, client_id, repo_id);
  if (!repo) return Denied(repo_id);

  // Removes nothing itself. An effect is produced only when the lock carries a passport comment
  // whose expiry has passed, and the effect names the token seen here.
  if (t.Type == v1::kExpirePassportPath) {
    const fs::path folder = TAVREL_TRY(RepositoryFolder(state, *repo));
    const auto lock = TAVREL_TRY(SvnLockOn(folder, p.Path));
    if (lock) {
      const auto meta = passport::ParseComment(lock->Comment);
      if (meta && Passed(meta->ExpiresAt, now)) {
        d.effect = {.Kind = std::string(kExpireEffect), .ClientID = client_id, .RepoID = repo_id};
        d.effect.Record = base::json::Encode(Value{{"path", p.Path}, {"token", lock->Token}});
      }
    }
    // The answer is the same whether or not an expired lock was found, so it tells the client that
    // the check was made, not that a lock was removed.
    return answer("checked");
  }

  // ARM_PASSPORT_ACQUISITION.
  const auto meta = passport::ParseComment(p.Comment);
  // The hook passes locks whose comment doesn't parse without looking at the store, so an armed
  // record for such a comment would have no use.
  if (!meta) return Refusal("proto.invalid_payload", "the comment is not an edit-passport comment");
  // A closed record means the settlement overtook this arming, which must then be refused. A
  // record already armed doesn't stop the decision, and ApplyArm reuses it.
  Store store = TAVREL_TRY(LoadStore(state));
  if (const Acquisition* known = store.FindAcquisition(repo_id, p.Path, p.Comment, client_id);
      known && known->State == kClosed) {
    return Refusal(kAbortedKey, "the acquisition was settled");
  }
  Value rec{{"path", p.Path}, {"comment", p.Comment}, {"forget_after", Time(ForgetAfter(*meta, now))}};
  // The replacement this acquisition follows, when the client prepared it
  // and it is still open (the sweep before this decision ended the late
  // ones).
  if (!meta->PreviousToken.empty()) {
    // The preparation must agree in client, repository, path, old token, passport and instance.
    // The stored identifiers are canonical, so those from the comment are converted before they
    // are compared. Without a match the acquisition is still armed, but no old lock is removed for
    // it.
    for (const Preparation& prep : store.Preparations) {
      if (prep.State == kPrepared && prep.ClientID == client_id && prep.RepoID == repo_id && prep.Path == p.Path &&
          prep.ObservedLockID == meta->PreviousToken && prep.PassportID == Canonical(meta->PassportID) &&
          prep.InstanceUID == Canonical(meta->InstanceUID)) {
        // Only the identifiers travel in the effect. ApplyArm looks the preparation up again and
        // acts on the state it has by then.
        rec["preparation"] = Value{{"operation_id", prep.OperationID}, {"request_id", prep.RequestID}};
        break;
      }
    }
  }
  d.effect = {.Kind = std::string(kArmEffect), .ClientID = client_id, .RepoID = repo_id};
  d.effect.Record = base::json::Encode(rec);
  return answer(kArmed);
}

// Checks that the client may replace the lock now on the path and records the intent. The old lock
// stays where it is until the acquisition that names it is armed.
base::Result<PassportDecision> DecidePrepare(const State& state, const std::string& client_id, const v1::Ticket& t,
                                             base::WallTime now) {
  v1::PreparePassportReplacementPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string repo_id = TAVREL_TRY(v1::CanonicalUUID("repo_id", p.RepoID));
  // The ticket's own operation and request identifiers become the key of the preparation, which a
  // later cancellation repeats in its payload.
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", t.OperationID));
  const std::string req = TAVREL_TRY(v1::CanonicalUUID("request_id", t.RequestID));
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = WritableRepository(reg, client_id, repo_id);
  if (!repo) return Denied(repo_id);
  // Cancelled (or ended) before this ticket was ever answered: a late copy
  // of it prepares nothing.
  Store store = TAVREL_TRY(LoadStore(state));
  // A preparation still open passes, so a repeated ticket gets the same checks again, and
  // ApplyPrepare then leaves the existing record as it is.
  if (const Preparation* known = store.FindPreparation(op, req); known && known->State != kPrepared) {
    return Refusal(kAbortedKey, "the preparation was closed");
  }
  const fs::path folder = TAVREL_TRY(RepositoryFolder(state, *repo));
  const auto lock = TAVREL_TRY(SvnLockOn(folder, p.Path));
  // The client reasoned about one particular lock. If that lock was released or replaced
  // meanwhile, its choice no longer applies to what is on the path.
  if (!lock || lock->Token != p.ObservedLockID) {
    return Refusal(kStale, lock ? "the path holds another lock" : "the path holds no lock");
  }
  const auto meta = passport::ParseComment(lock->Comment);
  // A renewal needs the client's own lock with the same passport and instance, and the expiry
  // plays no part. In other modes the owner plays no part, but the passport must have expired: one
  // that expires at 10:00 is refused at 09:59 and accepted at 10:00.
  if (p.Mode == "renew") {
    if (!meta || lock->Owner != client_id || Canonical(meta->PassportID) != Canonical(p.PassportID) ||
        Canonical(meta->InstanceUID) != Canonical(p.InstanceUID)) {
      return Refusal(kDenied, "the lock is not this passport's own");
    }
  } else if (!meta || !Passed(meta->ExpiresAt, now)) {
    return Refusal(kDenied, meta ? "the passport on the path has not expired" : "the lock is not an edit passport");
  }
  Preparation prep{.OperationID = op,
                   .RequestID = req,
                   .ClientID = client_id,
                   .RepoID = repo_id,
                   .Path = p.Path,
                   .ObservedLockID = p.ObservedLockID,
                   .PassportID = Canonical(p.PassportID),
                   .InstanceUID = Canonical(p.InstanceUID),
                   .Mode = p.Mode,
                   .State = std::string(kPrepared),
                   .PreparedAt = now,
                   .ForgetAfter = now + kPassportRecordRetention};
  PassportDecision d;
  d.result =
      TAVREL_TRY(v1::Marshal(v1::PreparePassportReplacementResult{p.RepoID, p.Path, p.ObservedLockID, "prepared"}));
  d.effect = {.Kind = std::string(kPrepareEffect), .ClientID = client_id, .RepoID = repo_id};
  d.effect.Record = base::json::Encode(EncodePreparation(prep));
  return d;
}

// Reads no state, so the answer doesn't depend on whether the preparation has arrived yet. The
// identifiers come from the payload, because the cancelling ticket has its own.
base::Result<PassportDecision> DecideCancel(const std::string& client_id, const v1::Ticket& t, base::WallTime now) {
  v1::CancelPassportPreparationPayload p;
  TAVREL_TRY(v1::DecodePayload(t.Payload, p));
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", p.Preparation.OperationID));
  const std::string req = TAVREL_TRY(v1::CanonicalUUID("request_id", p.Preparation.RequestID));
  PassportDecision d;
  d.result = TAVREL_TRY(v1::Marshal(
      v1::CancelPassportPreparationResult{p.Preparation.OperationID, p.Preparation.RequestID, std::string(kCanceled)}));
  d.effect = {.Kind = std::string(kCancelEffect), .ClientID = client_id};
  d.effect.Record = base::json::Encode(
      Value{{"operation_id", op}, {"request_id", req}, {"forget_after", Time(now + kPassportRecordRetention)}});
  return d;
}

// The folder of a repository still registered, or none.
base::Result<std::optional<fs::path>> HostedFolder(const State& state, std::string_view repo_id) {
  // The repository may leave the registry between decision and application. An empty result lets
  // the effect finish, as there is no hosted folder left to work on.
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = reg.FindRepository(repo_id);
  if (!repo) return std::optional<fs::path>();
  return std::optional<fs::path>(TAVREL_TRY(RepositoryFolder(state, *repo)));
}

// Records the acquisition as armed and, when it follows an open preparation, removes the old lock.
// It can be repeated: the acquisition is found rather than added twice, and the removal is
// attempted again.
base::Status ApplyArm(const State& state, const JournalEffect& effect) {
  const Value rec = TAVREL_TRY(EffectRecord(effect));
  base::json::ObjectReader r(rec, "passport arming");
  const std::string path = TAVREL_TRY(r.String("path"));
  const std::string comment = TAVREL_TRY(r.String("comment"));
  const base::WallTime forget = TAVREL_TRY(ReadTime(r, "forget_after"));
  Store store = TAVREL_TRY(LoadStore(state));
  Acquisition* acq = store.FindAcquisition(effect.RepoID, path, comment, effect.ClientID);
  if (!acq) {
    store.Acquisitions.push_back({effect.RepoID, path, comment, effect.ClientID, std::string(kArmed), forget});
    // The earlier pointer was null, so it is taken afresh from the element just added.
    acq = &store.Acquisitions.back();
  }
  // A settlement that came first keeps the acquisition closed.
  const bool armed = acq->State == kArmed;
  std::optional<std::string> observed;
  if (const Value* prep_key = TAVREL_TRY(r.OptionalObject("preparation"))) {
    base::json::ObjectReader pr(*prep_key, "passport arming preparation");
    const std::string op = TAVREL_TRY(pr.String("operation_id"));
    const std::string req = TAVREL_TRY(pr.String("request_id"));
    // A prepared record becomes armed, and an armed one also yields the token. That second case
    // matters on a repeat: if the process stopped after the save but before the removal, the
    // record is already armed and the lock still has to go. A canceled or aborted preparation
    // yields no token.
    Preparation* prep = store.FindPreparation(op, req);
    if (prep && armed && prep->State == kPrepared) prep->State = std::string(kArmed);
    if (prep && armed && prep->State == kArmed) observed = prep->ObservedLockID;
  }
  // Saved before the old lock is removed, so that once the path is free the hook already finds the
  // armed acquisition.
  TAVREL_TRY(SaveStore(state, store));
  if (!observed) return base::Ok();
  const auto folder = TAVREL_TRY(HostedFolder(state, effect.RepoID));
  if (!folder) return base::Ok();
  return RemoveSvnLock(*folder, path, *observed);
}

// Closes the attempt for good, then removes a lock it may have left on the path.
base::Status ApplySettle(const State& state, const JournalEffect& effect) {
  const Value rec = TAVREL_TRY(EffectRecord(effect));
  base::json::ObjectReader r(rec, "passport settlement");
  const std::string path = TAVREL_TRY(r.String("path"));
  const std::string comment = TAVREL_TRY(r.String("comment"));
  const base::WallTime forget = TAVREL_TRY(ReadTime(r, "forget_after"));
  Store store = TAVREL_TRY(LoadStore(state));
  if (Acquisition* acq = store.FindAcquisition(effect.RepoID, path, comment, effect.ClientID)) {
    acq->State = std::string(kClosed);
    // The later of the two times is kept, so a settlement can't shorten how long the record blocks
    // a late arming.
    acq->ForgetAfter = std::max(acq->ForgetAfter, forget);
  } else {
    // The settlement came before the arming. Storing it as closed makes DecideExecution refuse an
    // arming that arrives later.
    store.Acquisitions.push_back({effect.RepoID, path, comment, effect.ClientID, std::string(kClosed), forget});
  }
  // From this save on the hook refuses the comment, which is why the search for a leftover lock
  // comes after it.
  TAVREL_TRY(SaveStore(state, store));
  // A lock of this attempt that got through (its command outran the
  // client's confirmation) would be a passport nobody holds.
  const auto folder = TAVREL_TRY(HostedFolder(state, effect.RepoID));
  if (!folder) return base::Ok();
  // The settlement carries no token, so the lock is recognised by its owner and its exact comment.
  // A lock that differs in either is left alone.
  const auto lock = TAVREL_TRY(SvnLockOn(*folder, path));
  if (!lock || lock->Owner != effect.ClientID || lock->Comment != comment) return base::Ok();
  return RemoveSvnLock(*folder, path, lock->Token);
}

// Uses the token from the decision and doesn't read the path again. The store isn't involved,
// since expiry concerns the lock alone.
base::Status ApplyExpire(const State& state, const JournalEffect& effect) {
  const Value rec = TAVREL_TRY(EffectRecord(effect));
  base::json::ObjectReader r(rec, "passport expiry");
  const std::string path = TAVREL_TRY(r.String("path"));
  const std::string token = TAVREL_TRY(r.String("token"));
  const auto folder = TAVREL_TRY(HostedFolder(state, effect.RepoID));
  if (!folder) return base::Ok();
  return RemoveSvnLock(*folder, path, token);
}

base::Status ApplyPrepare(const State& state, const JournalEffect& effect) {
  const Value rec = TAVREL_TRY(EffectRecord(effect));
  base::json::ObjectReader r(rec, "passport preparation");
  Preparation p;
  p.OperationID = TAVREL_TRY(r.String("operation_id"));
  p.RequestID = TAVREL_TRY(r.String("request_id"));
  p.ClientID = TAVREL_TRY(r.String("client_id"));
  p.RepoID = TAVREL_TRY(r.String("repo_id"));
  p.Path = TAVREL_TRY(r.String("path"));
  p.ObservedLockID = TAVREL_TRY(r.String("observed_lock_id"));
  p.PassportID = TAVREL_TRY(r.String("passport_id"));
  p.InstanceUID = TAVREL_TRY(r.String("instance_uid"));
  p.Mode = TAVREL_TRY(r.String("mode"));
  p.State = TAVREL_TRY(r.String("state"));
  p.PreparedAt = TAVREL_TRY(ReadTime(r, "prepared_at"));
  p.ForgetAfter = TAVREL_TRY(ReadTime(r, "forget_after"));
  Store store = TAVREL_TRY(LoadStore(state));
  // An existing record wins whatever its state. If a preparation was canceled and its effect is
  // applied again, it stays canceled instead of opening anew.
  if (store.FindPreparation(p.OperationID, p.RequestID)) return base::Ok();
  store.Preparations.push_back(std::move(p));
  return SaveStore(state, store);
}

base::Status ApplyCancel(const State& state, const JournalEffect& effect) {
  const Value rec = TAVREL_TRY(EffectRecord(effect));
  base::json::ObjectReader r(rec, "passport cancellation");
  const std::string op = TAVREL_TRY(r.String("operation_id"));
  const std::string req = TAVREL_TRY(r.String("request_id"));
  // DecideCancel set this to its own time plus the retention. Subtracting the retention below
  // therefore gives back the time of the cancellation, which serves as PreparedAt when no
  // preparation is known.
  const base::WallTime forget = TAVREL_TRY(ReadTime(r, "forget_after"));
  Store store = TAVREL_TRY(LoadStore(state));
  if (Preparation* prep = store.FindPreparation(op, req)) {
    // Only the client that prepared it cancels it.
    if (prep->ClientID != effect.ClientID) return base::Ok();
    // Applies to an armed preparation as well, after which a repeated arming effect no longer
    // finds it armed and leaves the old lock alone.
    prep->State = std::string(kCanceled);
    prep->ForgetAfter = std::max(prep->ForgetAfter, forget);
  } else {
    // Kept so that a late copy of the preparation prepares nothing.
    store.Preparations.push_back(Preparation{.OperationID = op,
                                             .RequestID = req,
                                             .ClientID = effect.ClientID,
                                             .State = std::string(kCanceled),
                                             .PreparedAt = forget - kPassportRecordRetention,
                                             .ForgetAfter = forget});
  }
  return SaveStore(state, store);
}

// Guards g_program, which SetServerProgram writes and ServerProgram copies out, so callers work on
// their own copy without holding the mutex.
std::mutex g_program_mu;
std::optional<fs::path> g_program;

// A word for sh between single quotes: each quote closes, is escaped and
// reopens.
std::string ShellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // For example, the text it's becomes 'it'\''s', which sh reads as one word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

// Shifts the time by the configured seconds. With an offset of 90, a passport that expires at
// 12:00:00 counts as expired from 11:58:30 on the unshifted clock.
base::Result<base::WallTime> PassportClock(const State& state, base::WallTime now) {
  const Settings settings = TAVREL_TRY(state.ReadSettings());
  return now + std::chrono::seconds(settings.PassportClockOffsetSeconds);
}

// A new ticket type has to be added here and in DecidePassportTicket, where an unlisted type ends
// up in DecideExecution and is handled as an arming.
bool IsPassportTicket(std::string_view type) {
  return type == v1::kArmPassportAcquisition || type == v1::kSettlePassportAcquisition ||
         type == v1::kExpirePassportPath || type == v1::kPreparePassportReplacement ||
         type == v1::kCancelPassportPreparation;
}

bool IsPassportEffect(std::string_view kind) {
  return kind == kArmEffect || kind == kSettleEffect || kind == kExpireEffect || kind == kPrepareEffect ||
         kind == kCancelEffect;
}

// Changes nothing on disk: the caller gets a result and an effect, and ApplyPassportEffect does
// the work. The time passed in is what expiries are compared with.
base::Result<PassportDecision> DecidePassportTicket(const State& state, const std::string& client_id,
                                                    const v1::Ticket& t, base::WallTime now) {
  if (t.Type == v1::kPreparePassportReplacement) return DecidePrepare(state, client_id, t, now);
  if (t.Type == v1::kCancelPassportPreparation) return DecideCancel(client_id, t, now);
  return DecideExecution(state, client_id, t, now);
}

base::Status ApplyPassportEffect(const State& state, const JournalEffect& effect) {
  if (effect.Kind == kArmEffect) return ApplyArm(state, effect);
  if (effect.Kind == kSettleEffect) return ApplySettle(state, effect);
  if (effect.Kind == kExpireEffect) return ApplyExpire(state, effect);
  if (effect.Kind == kPrepareEffect) return ApplyPrepare(state, effect);
  if (effect.Kind == kCancelEffect) return ApplyCancel(state, effect);
  // An unknown kind is an error rather than a no-op, so an effect isn't taken for applied when
  // nothing was done.
  return base::Fail(base::Errorf("unknown passport effect %q", effect.Kind));
}

// Ends preparations whose window has run out and drops records past their ForgetAfter time. The
// file is written only if something changed.
base::Status SweepPassportRecords(const State& state, base::WallTime now) {
  std::error_code ec;
  if (!fs::exists(StoreFile(state), ec)) return base::Ok();
  Store store = TAVREL_TRY(LoadStore(state));
  bool changed = false;
  for (Preparation& p : store.Preparations) {
    // The window's end is outside it: a preparation is aborted as soon as now equals PreparedAt
    // plus kPreparationWindow. Armed, aborted and canceled ones are skipped.
    if (p.State != kPrepared || now < p.PreparedAt + kPreparationWindow) continue;
    // Its answer changes before the record does: a crash in between
    // leaves an open preparation that the next sweep ends.
    if (auto rec = TAVREL_TRY(state.ReadJournal(p.OperationID, p.RequestID, v1::kPreparePassportReplacement))) {
      // A client that asks again after the window must get the refusal, not the earlier answer
      // that its replacement was prepared.
      rec->ResultBytes =
          TAVREL_TRY(CatalogueRefusalAnswer(rec->OperationID, rec->RequestID, rec->Type, kAbortedKey, now));
      // Cleared along with the answer, so that the journal no longer asks for the preparation to
      // be applied.
      rec->Effect = {};
      TAVREL_TRY(state.WriteJournal(*rec));
    }
    // The record isn't removed at this point. Until its ForgetAfter time passes, it makes
    // DecidePrepare refuse a late copy of the ticket.
    p.State = std::string(kAborted);
    changed = true;
  }
  // Strictly earlier times are dropped, so a record whose time equals now survives this pass. The
  // |= runs both erasures even when something has already changed.
  changed |= std::erase_if(store.Acquisitions, [&](const Acquisition& a) { return a.ForgetAfter < now; }) > 0;
  changed |= std::erase_if(store.Preparations, [&](const Preparation& p) { return p.ForgetAfter < now; }) > 0;
  if (!changed) return base::Ok();
  return SaveStore(state, store);
}

// An empty path clears the program, after which both install functions succeed without writing a
// hook.
void SetServerProgram(fs::path program) {
  std::lock_guard lock(g_program_mu);
  if (program.empty()) {
    g_program.reset();
  } else {
    g_program = std::move(program);
  }
}

std::optional<fs::path> ServerProgram() {
  std::lock_guard lock(g_program_mu);
  return g_program;
}

// Without a known program there is nothing for the script to run, so the repository's hooks are
// left as they are.
base::Status InstallPassportHook(const State& state, const fs::path& repo) {
  const auto program = ServerProgram();
  if (!program) return base::Ok();
  // The hook's own arguments reach the program as they are ("$@"); only
  // the two fixed paths are written into the script, quoted.
  const std::string script = base::Sprintf(
      "#!/bin/sh\n"
      "# Made by tavrel-server: a lock with an edit-passport comment needs an acquisition\n"
      "# the server armed; every other lock passes.\n"
      "exec %s %s %s \"$@\"\n",
      ShellWord(program->string()), kPreLockCommand, ShellWord(state.dir().string()));
  // The execute bit in 0700 is needed because Subversion runs the hook as a program. A pre-lock
  // script already in the folder is replaced.
  return base::WriteFileAtomic(repo / "hooks" / "pre-lock", script, {.mode = 0700});
}

base::Status InstallPassportHooks(const State& state) {
  if (!ServerProgram()) return base::Ok();
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  for (const RepositoryRecord& repo : reg.Repositories) {
    const fs::path folder = TAVREL_TRY(RepositoryFolder(state, repo));
    std::error_code ec;
    // A registered repository without a hooks directory is passed over, so one absent folder
    // doesn't keep the others from getting their hook. A failed write does end the loop.
    if (!fs::is_directory(folder / "hooks", ec)) continue;
    TAVREL_TRY(InstallPassportHook(state, folder));
  }
  return base::Ok();
}

// Returns 0 to let Subversion take the lock and 1 to refuse it, with the reason passed to err.
int RunPreLockHook(const std::vector<std::string>& args, const std::function<void(std::string_view)>& err) {
  const auto refuse = [&](std::string_view message) {
    err("tavrel-server: " + std::string(message) + "\n");
    return 1;
  };
  // The seven are the command word, the state directory written into the script, and the five
  // arguments Subversion gives a pre-lock hook.
  if (args.size() != 7) return refuse("passport-pre-lock takes STATE REPOS PATH USER COMMENT STEAL");
  const std::string& repos = args[2];
  // Leading slashes are stripped below, so "/a/b.txt" is looked up as "a/b.txt". The store
  // compares paths as plain text.
  std::string_view path = args[3];
  const std::string& user = args[4];
  const std::string& comment = args[5];
  const bool steal = args[6] == "1";
  // Comes before the state is opened, so that ordinary locks go through even when the state can't
  // be read.
  if (!passport::ParseComment(comment)) return 0;
  // Stealing would bypass the preparation, in which the server checks whether the old lock may be
  // replaced.
  if (steal) return refuse("an edit-passport lock cannot be stolen");
  while (path.starts_with('/')) path.remove_prefix(1);

  // Three outcomes: an empty string allows the lock, other text is the reason to refuse it, and an
  // error means the check couldn't be made, which refuses as well.
  auto allowed = [&]() -> base::Result<std::string> {
    const State state = TAVREL_TRY(State::Open(args[1]));
    // Held while the registry and the store are read, so the hook doesn't see them halfway through
    // a step that runs under the same lock.
    auto lock = TAVREL_TRY(state.Lock());
    const Registry reg = TAVREL_TRY(state.ReadRegistry());
    const RepositoryRecord* repo = nullptr;
    for (const RepositoryRecord& r : reg.Repositories) {
      std::error_code ec;
      // Compares the folders themselves rather than their spelling, so a path through a symbolic
      // link still matches. With the error code given, a missing folder counts as no match instead
      // of throwing.
      if (ValidateRepositoryName(r.Name) && fs::equivalent(state.repositories_root() / r.Name, repos, ec)) {
        repo = &r;
        break;
      }
    }
    if (!repo) return base::Sprintf("repository %q is not hosted here", repos);
    Store store = TAVREL_TRY(LoadStore(state));
    // The user name Subversion reports has to equal the client id that armed the acquisition, and
    // the comment has to match to the letter. The record isn't used up: it stays armed until it is
    // settled or swept.
    const Acquisition* acq = store.FindAcquisition(repo->RepoID, path, comment, user);
    if (!acq) return base::Sprintf("the edit-passport lock of %q was not armed for %q", path, user);
    if (acq->State != kArmed) return base::Sprintf("the edit-passport acquisition of %q was settled", path);
    return std::string();
  }();
  if (!allowed) {
    std::string text = allowed.error().Message();
    // Line breaks become spaces so that the refusal stays on one line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return refuse("edit-passport lock check: " + text);
  }
  if (!allowed->empty()) return refuse(*allowed);
  return 0;
}

}  // namespace tavrel::server
