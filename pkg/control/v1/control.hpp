// control.hpp: the control protocol between this installation and one of the
// user's servers: one ticket (a request) in, one result out.
//
// The installation writes one ticket to the server command "tavrel
// control-v1" and reads one result; this package builds tickets, parses
// results and checks both on every use: when a ticket is built, before it
// is sent, when a stored ticket is read back, and before a result is
// believed. The conversation itself belongs to the control client.
//
// Each of the 43 ticket types fixes its payload record and the record of a
// successful result (records.hpp). Messages name the type and the field they
// refuse. Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/codec.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::control::v1 {

inline constexpr std::string_view kSchema = "tavrel.control/v1";
inline constexpr std::string_view kManifestSchema = "tavrel.realm-recovery-manifest/v1";

// A ticket type: one of the 43 upper-case names below, compared exactly.
using TicketType = std::string;

inline constexpr std::string_view kGetGUIBlob = "GET_GUI_BLOB";
inline constexpr std::string_view kSetGUIBlob = "SET_GUI_BLOB";
inline constexpr std::string_view kArmPassportAcquisition = "ARM_PASSPORT_ACQUISITION";
inline constexpr std::string_view kSettlePassportAcquisition = "SETTLE_PASSPORT_ACQUISITION";
inline constexpr std::string_view kExpirePassportPath = "EXPIRE_PASSPORT_PATH";
inline constexpr std::string_view kCancelPassportPreparation = "CANCEL_PASSPORT_PREPARATION";
inline constexpr std::string_view kPreparePassportReplacement = "PREPARE_PASSPORT_REPLACEMENT";
inline constexpr std::string_view kStoragePreflight = "STORAGE_PREFLIGHT";
inline constexpr std::string_view kCreateRepository = "CREATE_REPOSITORY";
inline constexpr std::string_view kInitialCommit = "INITIAL_COMMIT";
inline constexpr std::string_view kDeleteRepository = "DELETE_REPOSITORY";
inline constexpr std::string_view kPrepareRepositoryRecovery = "PREPARE_REPOSITORY_RECOVERY";
inline constexpr std::string_view kMobilePairing = "MOBILE_PAIRING";
inline constexpr std::string_view kClaimRealmAlias = "CLAIM_REALM_ALIAS";
inline constexpr std::string_view kResolveOwnerLabels = "RESOLVE_OWNER_LABELS";
inline constexpr std::string_view kClientDeactivate = "CLIENT_DEACTIVATE";
inline constexpr std::string_view kRealmRemoveRequest = "REALM_REMOVE_REQUEST";
inline constexpr std::string_view kRealmRemoveConfirm = "REALM_REMOVE_CONFIRM";
inline constexpr std::string_view kLoadRepositoryDump = "LOAD_REPOSITORY_DUMP";
inline constexpr std::string_view kGrantAccess = "GRANT_ACCESS";
inline constexpr std::string_view kRevokeAccess = "REVOKE_ACCESS";
inline constexpr std::string_view kListGrantRecipients = "LIST_GRANT_RECIPIENTS";
inline constexpr std::string_view kSetRealmDirectoryVisibility = "SET_REALM_DIRECTORY_VISIBILITY";
inline constexpr std::string_view kGetRealmPublicBranding = "GET_REALM_PUBLIC_BRANDING";
inline constexpr std::string_view kSetRealmPublicBranding = "SET_REALM_PUBLIC_BRANDING";
inline constexpr std::string_view kListPublicShares = "LIST_PUBLIC_SHARES";
inline constexpr std::string_view kCreatePublicShare = "CREATE_PUBLIC_SHARE";
inline constexpr std::string_view kUpdatePublicShare = "UPDATE_PUBLIC_SHARE";
inline constexpr std::string_view kRevokePublicShare = "REVOKE_PUBLIC_SHARE";
inline constexpr std::string_view kDeletePublicShare = "DELETE_PUBLIC_SHARE";
inline constexpr std::string_view kListUploadChannels = "LIST_UPLOAD_CHANNELS";
inline constexpr std::string_view kCreateUploadChannel = "CREATE_UPLOAD_CHANNEL";
inline constexpr std::string_view kUpdateUploadChannel = "UPDATE_UPLOAD_CHANNEL";
inline constexpr std::string_view kRevokeUploadChannel = "REVOKE_UPLOAD_CHANNEL";
inline constexpr std::string_view kDeleteUploadChannel = "DELETE_UPLOAD_CHANNEL";
inline constexpr std::string_view kListQuarantine = "LIST_QUARANTINE";
inline constexpr std::string_view kHideQuarantine = "HIDE_QUARANTINE";
inline constexpr std::string_view kFetchQuarantine = "FETCH_QUARANTINE";
inline constexpr std::string_view kListShelf = "LIST_SHELF";
inline constexpr std::string_view kSetRepositoryEditingPolicy = "SET_REPOSITORY_EDITING_POLICY";
inline constexpr std::string_view kRequestLockRelease = "REQUEST_LOCK_RELEASE";
inline constexpr std::string_view kDismissLockRelease = "DISMISS_LOCK_RELEASE";
inline constexpr std::string_view kAcceptLockRelease = "ACCEPT_LOCK_RELEASE";

// The 43 types in their canonical order.
const std::vector<std::string_view>& TicketTypes();

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";

// Byte limits of one ticket (its JSON text and a newline) and one result.
inline constexpr size_t DefaultMessageBytes = 65536;
inline constexpr size_t MaxShareTicketBytes = 2097152;
inline constexpr size_t MaxShareReceiptBytes = 4194304;
inline constexpr size_t MaxShareListBytes = 16777216;
// The listings and the quarantine fetch whose rules allow answers far above
// 64 KiB; envelope.cpp shows how each was reached.
inline constexpr size_t MaxGrantRecipientsResultBytes = 262144;
inline constexpr size_t MaxQuarantineListBytes = 25165824;
inline constexpr size_t MaxShelfListBytes = 33554432;
inline constexpr size_t MaxUploadChannelListBytes = 100663296;
inline constexpr size_t MaxQuarantineFetchBytes = 94371840;
// The largest ResultByteLimit of any type, for stores that keep answers.
inline constexpr size_t MaxResultBytes = MaxUploadChannelListBytes;
size_t TicketByteLimit(std::string_view type);
size_t ResultByteLimit(std::string_view type);

// Compared by identity (base::Is).
const base::Error& ErrTicketTooLarge();  // "control ticket exceeds limit"
const base::Error& ErrResultTooLarge();  // "repository control result exceeds limit"

// The form an identifier takes wherever this installation writes it down (a
// file name, a log line, a stored record): the lower-case 36-character UUID.
// Error: "%s must be UUID: %w" with the label.
[[nodiscard]] base::Result<std::string> CanonicalUUID(std::string_view label, std::string_view value);

// The first rule a realm recovery manifest breaks, in the order the rules
// are applied: schema, the two identifiers, the retention times (creation
// set, download end not before it, grace end not before the download end),
// then each archive in list order (its identifier; its repository, a repeated
// identifier, the size within 0 to 2^50 and a 64-character digest; the
// digest's hexadecimal digits). The control results and the recovery kit
// word the failures each their own way, over this one rule set.
enum class ManifestProblem {
  kNone,
  kSchema,
  kOperationID,
  kRealmID,
  kRetention,
  kArchiveID,
  kArchive,
  kArchiveDigest,
};
ManifestProblem CheckRealmRecoveryManifest(const RealmRecoveryManifest& m);

// Builds a ticket and validates it. The payload is encoded as JSON ("marshal
// control ticket payload: %w" on failure), the client identifier trimmed,
// the time written in UTC with "Z" and the fraction of the second trimmed.
// Both identifiers must be UUIDs and are written in canonical form, so the
// ticket that is stored, sent and echoed back carries one spelling.
[[nodiscard]] base::Result<Ticket> NewTicketRaw(std::string_view operation_id, std::string_view request_id,
                                                std::string_view type, std::string_view client_id,
                                                std::string payload_json, base::WallTime now);
template <class P>
[[nodiscard]] base::Result<Ticket> NewTicket(std::string_view operation_id, std::string_view request_id,
                                             std::string_view type, std::string_view client_id, const P& payload,
                                             base::WallTime now) {
  auto json = Marshal(payload);
  if (!json) return base::Fail(base::Errorf("marshal control ticket payload: %w", json.error()));
  return NewTicketRaw(operation_id, request_id, type, client_id, std::move(*json), now);
}

// The ticket's JSON text (without the newline the exchanger adds).
[[nodiscard]] base::Result<std::string> MarshalTicket(const Ticket& t);

// Envelope checks, then the type's payload check.
[[nodiscard]] base::Status Validate(const Ticket& t);
// Envelope checks, then for "ok" the type's success check. A result is not
// compared with any ticket here.
[[nodiscard]] base::Status Validate(const Result& r);

// Strict decoding of one result document, then Validate.
[[nodiscard]] base::Result<Result> ParseResult(std::string_view bytes);
// Strict decoding of a stored ticket document, then Validate.
[[nodiscard]] base::Result<Ticket> ParseTicket(std::string_view bytes);

// Strict decoding of a ticket's payload, respectively of a result's
// "result", into the record the caller names.
template <class T>
[[nodiscard]] base::Status DecodePayload(std::string_view raw, T& out) {
  return DecodeStrict(raw, out);
}
template <class T>
[[nodiscard]] base::Status DecodeResultPayload(std::string_view raw, T& out) {
  return DecodeStrict(raw, out);
}

// The rules of the passport records, which the passport operations also
// apply to stored records. expiry: the payload is one of
// EXPIRE_PASSPORT_PATH.
[[nodiscard]] base::Status Validate(const PassportExecutionPayload& p, bool expiry);
[[nodiscard]] base::Status Validate(const PassportExecutionResult& r, std::string_view type);
[[nodiscard]] base::Status Validate(const PreparePassportReplacementPayload& p);
[[nodiscard]] base::Status Validate(const PreparePassportReplacementResult& r);
[[nodiscard]] base::Status Validate(const CancelPassportPreparationPayload& p);
[[nodiscard]] base::Status Validate(const CancelPassportPreparationResult& r);

// The cancellation of a PREPARE_PASSPORT_REPLACEMENT ticket: always the same
// ticket for the same preparation (name-based identifiers derived from the
// preparation's, its client and its creation time).
[[nodiscard]] base::Result<Ticket> NewPassportCancellation(const Ticket& preparation);

}  // namespace tavrel::control::v1
