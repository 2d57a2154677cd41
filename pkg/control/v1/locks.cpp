// locks.cpp: rules of the lock release and edit passport records, and the
// derived cancellation of a passport preparation.
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/checks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/rules.hpp"

namespace tavrel::control::v1 {

namespace {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

// Holds the rules for releasing locks and for edit passports, and derives the ticket that cancels
// a passport preparation. The Validate overloads judge a passport record by itself; the
// CheckPayload and CheckResult overloads in checks call them and supply what only the envelope
// knows, such as the message type or the client. NewPassportCancellation embeds the preparation
// ticket, derives new identifiers from the old ones and hands both to NewTicket. The result
// depends on the preparation alone, so repeating the call yields the same cancellation.
bool ValidLockReleaseState(std::string_view s) {
  return s == "pending" || s == "accepted" || s == "dismissed" || s == "expired" || s == "stale" || s == "lock_gone";
}

// The expiry flag picks the comment rule: with it the comment must be empty, without it the
// comment needs 1 to 4,096 bytes and no NUL, carriage return or line feed. The set of forbidden
// characters is given its length of 3 because it starts with a NUL; measured as a C string it
// would be empty and forbid nothing.
Status PassportRules(std::string_view repo_id, std::string_view path, std::string_view comment, bool expiry) {
  TAVREL_TRY(rules::ValidateUUID("repo_id", repo_id));
  TAVREL_TRY(rules::ValidateLockReleasePath(path));
  if (expiry) {
    if (!comment.empty()) return Fail("expiry cannot select an acquisition comment");
  } else if (comment.empty() || comment.size() > 4096 ||
             comment.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail("invalid acquisition comment");
  }
  return Ok();
}

// The name-based identifier of a derived request: version 5 in the ISO
// object identifier name space over prefix and the original identifier.
// The original is canonicalised first, so every spelling of one preparation
// derives the same cancellation.
base::Result<std::string> Derive(std::string_view prefix, std::string_view label, std::string_view id) {
  // An identifier that does not parse ends the derivation here, with a failure that names the
  // label.
  auto canonical = TAVREL_TRY(CanonicalUUID(label, id));
  return base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), std::string(prefix) + canonical).String();
}

}  // namespace

// The payload does not say which message it belongs to, so the caller passes whether this is an
// expiry.
Status Validate(const PassportExecutionPayload& p, bool expiry) {
  return PassportRules(p.RepoID, p.Path, p.Comment, expiry);
}

Status Validate(const PassportExecutionResult& r, std::string_view type) {
  TAVREL_TRY(PassportRules(r.RepoID, r.Path, r.Comment, type == kExpirePassportPath));
  std::string_view want = type == kSettlePassportAcquisition ? "closed"
                          : type == kExpirePassportPath      ? "checked"
                          : type == kArmPassportAcquisition  ? "armed"
                                                             : "";
  // Each of the three types has one state it may report. Any other type leaves want empty and is
  // refused, even when the state is empty as well.
  if (want.empty() || r.State != want) return Fail("invalid acquisition receipt state");
  return Ok();
}

Status Validate(const PreparePassportReplacementPayload& p) {
  TAVREL_TRY(rules::ValidateUUID("repo_id", p.RepoID));
  TAVREL_TRY(rules::ValidateUUID("passport_id", p.PassportID));
  TAVREL_TRY(rules::ValidateUUID("instance_uid", p.InstanceUID));
  TAVREL_TRY(rules::ValidateLockReleasePath(p.Path));
  TAVREL_TRY(rules::ValidateObservedLockID(p.ObservedLockID));
  if (p.Mode != "renew" && p.Mode != "migrate") return Fail("passport replacement mode must be renew or migrate");
  return Ok();
}

Status Validate(const PreparePassportReplacementResult& r) {
  TAVREL_TRY(rules::ValidateUUID("repo_id", r.RepoID));
  TAVREL_TRY(rules::ValidateLockReleasePath(r.Path));
  TAVREL_TRY(rules::ValidateObservedLockID(r.ObservedLockID));
  if (r.State != "prepared") return Fail("passport preparation is not a reservation");
  return Ok();
}

Status Validate(const CancelPassportPreparationPayload& p) {
  // Testing the type first also limits the nesting: the embedded ticket cannot be a cancellation
  // that carries a further ticket.
  if (p.Preparation.Type != kPreparePassportReplacement) return Fail("cancellation requires an original preparation");
  // This is the check of a whole ticket, so the envelope of the preparation is judged along with
  // its payload.
  return Validate(p.Preparation);
}

Status Validate(const CancelPassportPreparationResult& r) {
  TAVREL_TRY(rules::ValidateUUID("preparation_operation_id", r.PreparationOperationID));
  TAVREL_TRY(rules::ValidateUUID("preparation_request_id", r.PreparationRequestID));
  if (r.State != "canceled") return Fail("preparation cancellation is not a lock receipt");
  return Ok();
}

base::Result<Ticket> NewPassportCancellation(const Ticket& preparation) {
  const CancelPassportPreparationPayload payload{.Preparation = preparation};
  // Validated before anything is derived, so a bad preparation is refused by its own rule.
  TAVREL_TRY(Validate(payload));
  auto created = TAVREL_TRY(base::ParseRFC3339(preparation.CreatedAt));
  auto op = TAVREL_TRY(Derive("tavrel.cancel-passport.operation/", "operation_id", preparation.OperationID));
  auto req = TAVREL_TRY(Derive("tavrel.cancel-passport.request/", "request_id", preparation.RequestID));
  // The client is carried over unchanged because the payload check demands the same client in both
  // tickets.
  return NewTicket(op, req, kCancelPassportPreparation, preparation.ClientID, payload, created.time);
}

namespace checks {

Status CheckPayload(const RequestLockReleasePayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("REQUEST_LOCK_RELEASE payload.repo_id", p.RepoID));
  TAVREL_TRY(rules::ValidateLockReleasePath(p.Path));
  return rules::ValidateObservedLockID(p.ObservedLockID);
}

Status CheckPayload(const DecideLockReleasePayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("lock release decision payload.request_id", p.RequestID));
  return Ok();
}

Status CheckResult(const LockReleaseResult& r, const Result&) {
  TAVREL_TRY(rules::ValidateUUID("lock release result.request_id", r.RequestID));
  TAVREL_TRY(rules::ValidateUUID("lock release result.repo_id", r.RepoID));
  TAVREL_TRY(rules::ValidateLockReleasePath(r.Path));
  TAVREL_TRY(rules::ValidateObservedLockID(r.ObservedLockID));
  // The state must be one of six exact words, such as "pending" or "lock_gone"; an empty state is
  // refused.
  if (!ValidLockReleaseState(r.State)) return Fail("lock release result state is invalid");
  if (auto st = rules::ValidateTime(r.ExpiresAt); !st) {
    return Fail(Errorf("invalid lock release result expiry: %w", st.error()));
  }
  return Ok();
}

Status CheckPayload(const PassportExecutionPayload& p, const Ticket& t) {
  // The ticket type settles the comment rule: an expiry must leave the comment empty, and the
  // other types that use this payload must give one.
  return Validate(p, t.Type == kExpirePassportPath);
}

Status CheckResult(const PassportExecutionResult& r, const Result& env) { return Validate(r, env.Type); }

Status CheckPayload(const PreparePassportReplacementPayload& p, const Ticket&) { return Validate(p); }

Status CheckResult(const PreparePassportReplacementResult& r, const Result&) { return Validate(r); }

Status CheckPayload(const CancelPassportPreparationPayload& p, const Ticket& t) {
  // A cancellation must come from the client that made the preparation and must be an operation of
  // its own. This is the one rule that needs both tickets, so it stands here and not in Validate.
  if (p.Preparation.ClientID != t.ClientID || p.Preparation.OperationID == t.OperationID) {
    return Fail("cancellation actor or operation mismatch");
  }
  return Validate(p);
}

Status CheckResult(const CancelPassportPreparationResult& r, const Result&) { return Validate(r); }

}  // namespace checks

}  // namespace tavrel::control::v1
