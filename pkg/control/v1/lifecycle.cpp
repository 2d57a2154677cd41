// lifecycle.cpp: rules of the repository lifecycle, client, pairing and
// realm removal records.
#include <cctype>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/control/v1/checks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/rules.hpp"

namespace tavrel::control::v1::checks {

namespace {

using base::Errorf;
using base::Fail;
using base::Ok;

// Judges decoded payloads and results of the repository, client, pairing and realm removal
// messages. Each CheckPayload or CheckResult overload is picked by its record type, tests its
// rules in order and returns the first one broken, so moving a test changes which message a caller
// sees. Recovery manifests take a longer path: CheckRealmRecoveryManifest names the first problem
// as an enum value, and ValidateRealmRecoveryManifest turns that into text for the results that
// carry one. TimeOr serves the time members by placing the cause of a failure at the %w of the
// caller's format. No state is kept between calls.
Status TimeOr(std::string_view value, std::string_view format) {
  auto st = rules::ValidateTime(value);
  if (!st) return Fail(Errorf(format, st.error()));
  return Ok();
}

// Accepts both cases of the letters and returns true for an empty text, so the caller has to test
// the length itself.
bool IsHexText(std::string_view s) {
  for (char c : s) {
    // The cast is needed because std::isxdigit is undefined for negative values, which a plain
    // char above 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Status CheckPayload(const EmptyPayload&, const Ticket&) { return Ok(); }

// Zero is allowed for both sizes; only values below it are refused.
Status CheckPayload(const StoragePreflightPayload& p, const Ticket&) {
  if (p.ContentBytes < 0 || p.Paths < 0) return Fail("STORAGE_PREFLIGHT sizes cannot be negative");
  return Ok();
}

Status CheckResult(const StoragePreflightResult& r, const Result&) {
  if (r.AvailableBytes < 0 || r.RequiredBytes < 0) return Fail("STORAGE_PREFLIGHT result sizes cannot be negative");
  // The reservation expiry is optional. An empty text skips the time check, while a text that is
  // present must be a valid time.
  if (!r.ReservationExpiresAt.empty()) {
    return TimeOr(r.ReservationExpiresAt, "invalid STORAGE_PREFLIGHT reservation expiry: %w");
  }
  return Ok();
}

Status CheckPayload(const CreateRepositoryPayload& p, const Ticket&) {
  if (rules::IsBlank(p.Name)) return Fail("CREATE_REPOSITORY payload.name is required");
  return Ok();
}

Status CheckResult(const CreateRepositoryResult& r, const Result&) {
  if (rules::IsBlank(r.RepoID) || rules::IsBlank(r.RepoURL)) {
    return Fail("CREATE_REPOSITORY result requires repo_id and repo_url");
  }
  return Ok();
}

Status CheckPayload(const InitialCommitPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("INITIAL_COMMIT payload.repo_id", p.RepoID));
  if (p.Revision < 0) return Fail("INITIAL_COMMIT payload.revision cannot be negative");
  if (p.Paths < 0) return Fail("INITIAL_COMMIT payload.paths cannot be negative");
  // Negative values are gone by now, so this refuses revision 0 with, say, 3 paths. Revision 5
  // with 0 paths passes, since a later snapshot may be empty.
  if (p.Revision == 0 && p.Paths != 0) return Fail("INITIAL_COMMIT revision zero requires an empty snapshot");
  return Ok();
}

Status CheckResult(const InitialCommitResult& r, const Result&) {
  if (!r.Acknowledged) return Fail("INITIAL_COMMIT result must be acknowledged");
  return Ok();
}

Status CheckPayload(const DeleteRepositoryPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("DELETE_REPOSITORY payload.repo_id", p.RepoID));
  return Ok();
}

Status CheckResult(const DeleteRepositoryResult& r, const Result&) {
  TAVREL_TRY(rules::ValidateUUID("DELETE_REPOSITORY result.repo_id", r.RepoID));
  // Unlike the reservation expiry above, retain_until has no exemption for an empty text.
  return TimeOr(r.RetainUntil, "invalid DELETE_REPOSITORY retain_until: %w");
}

Status CheckPayload(const PrepareRepositoryRecoveryPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("PREPARE_REPOSITORY_RECOVERY payload.repo_id", p.RepoID));
  auto st = rules::ValidateRecoveryPublicKey(p.RecoveryPublicKey);
  if (!st) return Fail(Errorf("PREPARE_REPOSITORY_RECOVERY recovery_public_key: %w", st.error()));
  return Ok();
}

// A manifest failure is passed on as it is, with no prefix that names the message type.
Status CheckResult(const PrepareRepositoryRecoveryResult& r, const Result&) {
  return ValidateRealmRecoveryManifest(r.Manifest);
}

Status CheckPayload(const LoadRepositoryDumpPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("LOAD_REPOSITORY_DUMP payload.repo_id", p.RepoID));
  // Presence is tested before the value is read, since reading an empty optional is undefined. A
  // payload without the member passes, 0 is refused and 1 is the smallest count allowed.
  if (p.KeepLastRevisions && *p.KeepLastRevisions < 1) {
    return Fail("LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1");
  }
  return Ok();
}

Status CheckResult(const LoadRepositoryDumpResult& r, const Result&) {
  TAVREL_TRY(rules::ValidateUUID("LOAD_REPOSITORY_DUMP result.repo_id", r.RepoID));
  if (rules::IsBlank(r.OldUUID) || rules::IsBlank(r.NewUUID)) {
    return Fail("LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid");
  }
  // Runs after the blank test, so two empty identifiers are reported as missing and not as equal.
  if (r.OldUUID == r.NewUUID) return Fail("LOAD_REPOSITORY_DUMP result must report a fresh new_uuid");
  if (rules::IsBlank(r.SourceRevisionRange)) return Fail("LOAD_REPOSITORY_DUMP result requires source_revision_range");
  if (r.ToolVersions.empty()) return Fail("LOAD_REPOSITORY_DUMP result requires tool_versions");
  return Ok();
}

Status CheckPayload(const SetRepositoryEditingPolicyPayload& p, const Ticket&) {
  if (!base::Uuid::Parse(p.RepoID)) return Fail("SET_REPOSITORY_EDITING_POLICY repo_id must be a UUID");
  // An empty policy passes along with the two named ones.
  if (!p.Policy.empty() && p.Policy != "free" && p.Policy != "lock_required") {
    return Fail("SET_REPOSITORY_EDITING_POLICY policy must be free or lock_required");
  }
  return Ok();
}

Status CheckResult(const SetRepositoryEditingPolicyResult& r, const Result&) {
  if (!base::Uuid::Parse(r.RepoID)) return Fail("SET_REPOSITORY_EDITING_POLICY result repo_id must be a UUID");
  // Narrower than the payload rule: the text "free" is accepted in a ticket but not in a result,
  // where the policy is either empty or lock_required.
  if (!r.Policy.empty() && r.Policy != "lock_required") {
    return Fail("SET_REPOSITORY_EDITING_POLICY result policy is invalid");
  }
  return Ok();
}

Status CheckResult(const ClientDeactivateResult& r, const Result&) {
  if (r.ServiceRevision <= 0) return Fail("CLIENT_DEACTIVATE result service revision must be positive");
  return Ok();
}

Status CheckResult(const MobilePairingResult& r, const Result&) {
  if (rules::IsBlank(r.Token)) return Fail("MOBILE_PAIRING result requires token");
  return TimeOr(r.ExpiresAt, "invalid MOBILE_PAIRING expires_at: %w");
}

Status CheckPayload(const RealmRemoveRequestPayload& p, const Ticket&) {
  if (auto mail = rules::ValidatePlainEmail(p.NotificationEmail); !mail) {
    return Fail(Errorf("REALM_REMOVE_REQUEST notification_email: %w", mail.error()));
  }
  if (auto st = rules::ValidateRecoveryPublicKey(p.RecoveryPublicKey); !st) {
    return Fail(Errorf("REALM_REMOVE_REQUEST recovery_public_key: %w", st.error()));
  }
  return Ok();
}

Status CheckResult(const RealmRemoveRequestResult& r, const Result&) {
  // The macro returns early on failure, so the counts and the contact are looked at only once the
  // expiry is valid.
  TAVREL_TRY(TimeOr(r.ExpiresAt, "invalid REALM_REMOVE_REQUEST expiry: %w"));
  if (r.ActiveClientCount < 0 || r.OwnedRepositoryCount < 0 || r.ForeignGrantCount < 0) {
    return Fail("REALM_REMOVE_REQUEST result counts cannot be negative");
  }
  if (!rules::ValidatePlainEmail(r.AdminContact)) return Fail("REALM_REMOVE_REQUEST admin contact is invalid");
  return Ok();
}

Status CheckPayload(const RealmRemoveConfirmPayload& p, const Ticket&) {
  if (!rules::ValidRealmRemovalOTP(p.OTP)) return Fail("REALM_REMOVE_CONFIRM otp is invalid");
  return Ok();
}

Status CheckResult(const RealmRemoveConfirmResult& r, const Result& env) {
  if (r.State != "completed") return Fail("REALM_REMOVE_CONFIRM result state is invalid");
  if (auto st = ValidateRealmRecoveryManifest(r.Manifest); !st) {
    return Fail(Errorf("REALM_REMOVE_CONFIRM recovery manifest: %w", st.error()));
  }
  // The manifest is sound by itself at this point. This ties it to the envelope, so that the
  // manifest of one removal cannot be reported under another.
  if (r.Manifest.OperationID != env.OperationID) {
    return Fail("REALM_REMOVE_CONFIRM manifest belongs to another operation");
  }
  if (!rules::ValidatePlainEmail(r.AdminContact)) return Fail("REALM_REMOVE_CONFIRM admin contact is invalid");
  return Ok();
}

Status ValidateRealmRecoveryManifest(const RealmRecoveryManifest& m) {
  switch (CheckRealmRecoveryManifest(m)) {
    case ManifestProblem::kNone: return Ok();
    case ManifestProblem::kSchema: return Fail("schema is invalid");
    // The enum carries no detail, so the UUID check is run again to obtain its message. Taking
    // error() relies on ValidateUUID failing wherever Uuid::Parse failed.
    case ManifestProblem::kOperationID: return Fail(rules::ValidateUUID("operation_id", m.OperationID).error());
    case ManifestProblem::kRealmID: return Fail(rules::ValidateUUID("realm_id", m.RealmID).error());
    case ManifestProblem::kRetention: return Fail("retention is invalid");
    case ManifestProblem::kArchiveID:
    case ManifestProblem::kArchive: return Fail("archive is invalid");
    case ManifestProblem::kArchiveDigest: return Fail("archive digest is invalid");
  }
  // Reached only by a value outside the listed ones. The switch has no default, which lets a
  // compiler warn when a new problem is added without a text.
  return Fail("archive is invalid");
}

}  // namespace tavrel::control::v1::checks

namespace tavrel::control::v1 {

// Returns the first problem in a fixed order: schema, identifiers, times, then the archives one by
// one. The three times must be present and must not run backwards, though equal times pass. A
// manifest with no archives is accepted.
ManifestProblem CheckRealmRecoveryManifest(const RealmRecoveryManifest& m) {
  if (m.Schema != kManifestSchema) return ManifestProblem::kSchema;
  if (!base::Uuid::Parse(m.OperationID)) return ManifestProblem::kOperationID;
  if (!base::Uuid::Parse(m.RealmID)) return ManifestProblem::kRealmID;
  // An absent time is the zero time, before every real one: a missing
  // creation time, or a missing later bound, breaks the order.
  if (!m.CreatedAt || !m.DownloadUntil || !m.AdminGraceUntil || *m.DownloadUntil < *m.CreatedAt ||
      *m.AdminGraceUntil < *m.DownloadUntil) {
    return ManifestProblem::kRetention;
  }
  // The one is widened before the shift, because shifting a 32-bit int by 50 is undefined. The
  // bound itself, 1,125,899,906,842,624 bytes, is still allowed.
  constexpr int64_t kMaxArchiveSize = int64_t{1} << 50;
  std::set<std::string> seen;
  for (const auto& a : m.Archives) {
    if (!base::Uuid::Parse(a.ArchiveID)) return ManifestProblem::kArchiveID;
    // The insertion is part of the test: it reports false when an earlier archive in this manifest
    // has the same identifier. It is reached only if the repository identifier parses.
    if (!base::Uuid::Parse(a.RepoID) || !seen.insert(a.ArchiveID).second || a.Size < 0 || a.Size > kMaxArchiveSize ||
        a.SHA256.size() != 64) {
      return ManifestProblem::kArchive;
    }
    // Comes after the length test, so the empty text that IsHexText would accept never gets here.
    if (!checks::IsHexText(a.SHA256)) return ManifestProblem::kArchiveDigest;
  }
  return ManifestProblem::kNone;
}

}  // namespace tavrel::control::v1
