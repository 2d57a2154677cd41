// checks.hpp: the per-record rules behind the type dispatch. Each takes the
// decoded record and the envelope it arrived in (some rules depend on the
// type or on the envelope's identifiers). Internal to the package.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::control::v1::checks {

using base::Status;

// One ticket type: its payload check (decoding included) and the success
// check of an "ok" result (decoding of "result" included).
struct TypeEntry {
  // The view does not own its characters, so the text behind it must outlive the entry.
  std::string_view name;
  // The CheckPayload overloads below also take a decoded record, so none of them fits this pointer
  // directly. The function stored here has to decode the ticket's payload into the matching record
  // first, then pass on that record with the same ticket.
  Status (*payload)(const Ticket& t);
  // Applies to an "ok" result only, so a caller looks at the outcome before calling through this
  // pointer.
  Status (*result)(const Result& r);
};
// The 43 types in canonical order; nullptr for a name outside them.
const std::vector<TypeEntry>& Types();
// Test the pointer before using it: calling payload or result through nullptr is undefined
// behaviour.
const TypeEntry* FindType(std::string_view name);

// Strict decoding accepts both {} and null here, while zero bytes already fail with "payload is
// required".
Status CheckPayload(const EmptyPayload& p, const Ticket& t);

// Strict decoding refuses unknown keys and wrong JSON kinds but does not report a missing member:
// {} decodes with every member at its default. A member that must be present therefore has to be
// tested in the check.
Status CheckPayload(const StoragePreflightPayload& p, const Ticket& t);
// The ticket is not an argument, so a result can be compared only with what its own envelope
// carries.
Status CheckResult(const StoragePreflightResult& r, const Result& env);
Status CheckPayload(const CreateRepositoryPayload& p, const Ticket& t);
Status CheckResult(const CreateRepositoryResult& r, const Result& env);
Status CheckPayload(const InitialCommitPayload& p, const Ticket& t);
Status CheckResult(const InitialCommitResult& r, const Result& env);
Status CheckPayload(const DeleteRepositoryPayload& p, const Ticket& t);
Status CheckResult(const DeleteRepositoryResult& r, const Result& env);
Status CheckPayload(const PrepareRepositoryRecoveryPayload& p, const Ticket& t);
Status CheckResult(const PrepareRepositoryRecoveryResult& r, const Result& env);
Status CheckPayload(const LoadRepositoryDumpPayload& p, const Ticket& t);
Status CheckResult(const LoadRepositoryDumpResult& r, const Result& env);
// A plain bool member keeps its default when its key is missing or null, so a check cannot tell
// that from the default being sent; an optional member keeps the two apart.
Status CheckPayload(const SetRepositoryEditingPolicyPayload& p, const Ticket& t);
Status CheckResult(const SetRepositoryEditingPolicyResult& r, const Result& env);

Status CheckResult(const ClientDeactivateResult& r, const Result& env);
Status CheckResult(const MobilePairingResult& r, const Result& env);
Status CheckPayload(const RealmRemoveRequestPayload& p, const Ticket& t);
Status CheckResult(const RealmRemoveRequestResult& r, const Result& env);
Status CheckPayload(const RealmRemoveConfirmPayload& p, const Ticket& t);
Status CheckResult(const RealmRemoveConfirmResult& r, const Result& env);
// Takes no envelope, so its rules can rest on the manifest's own members only.
Status ValidateRealmRecoveryManifest(const RealmRecoveryManifest& m);

Status CheckPayload(const ClaimRealmAliasPayload& p, const Ticket& t);
Status CheckResult(const ClaimRealmAliasResult& r, const Result& env);
Status CheckPayload(const ResolveOwnerLabelsPayload& p, const Ticket& t);
Status CheckResult(const ResolveOwnerLabelsResult& r, const Result& env);
Status CheckPayload(const SetRealmDirectoryVisibilityPayload& p, const Ticket& t);
Status CheckResult(const SetRealmDirectoryVisibilityResult& r, const Result& env);
Status CheckPayload(const RealmPublicBrandingPayload& p, const Ticket& t);
Status CheckResult(const RealmPublicBrandingResult& r, const Result& env);
// The overloads are chosen by record type but live in checks; argument-dependent lookup through
// guiblob does not find them.
Status CheckPayload(const guiblob::Write& p, const Ticket& t);
Status CheckResult(const guiblob::State& r, const Result& env);
Status CheckPayload(const GrantAccessPayload& p, const Ticket& t);
Status CheckPayload(const RevokeAccessPayload& p, const Ticket& t);
// When one result record serves several ticket types, the rules that differ between them have to
// be chosen from env.
Status CheckResult(const RealmGrantResult& r, const Result& env);
Status CheckPayload(const ListGrantRecipientsPayload& p, const Ticket& t);
Status CheckResult(const ListGrantRecipientsResult& r, const Result& env);

// An int64 member arrives in range but otherwise unbounded: 9223372036854775808 fails in decoding,
// while 0 and -1 pass, so any lower bound belongs in the check.
Status CheckPayload(const CreatePublicSharePayload& p, const Ticket& t);
Status CheckPayload(const UpdatePublicSharePayload& p, const Ticket& t);
Status CheckPayload(const RevokePublicSharePayload& p, const Ticket& t);
Status CheckPayload(const DeletePublicSharePayload& p, const Ticket& t);
Status CheckPayload(const ListPublicSharesPayload& p, const Ticket& t);
// A null array element is not dropped in decoding: [null] becomes one default entry, which the
// check then sees like any other.
Status CheckResult(const ListPublicSharesResult& r, const Result& env);
Status CheckResult(const PublicShareResult& r, const Result& env);
Status ValidatePublicShareDeclaration(const PublicShareDeclaration& d);

Status CheckPayload(const CreateUploadChannelPayload& p, const Ticket& t);
Status CheckPayload(const UpdateUploadChannelPayload& p, const Ticket& t);
// Each payload needs a distinct type: were two of them aliases of one type, their declarations
// would name a single function.
Status CheckPayload(const RevokeUploadChannelPayload& p, const Ticket& t);
Status CheckPayload(const DeleteUploadChannelPayload& p, const Ticket& t);
Status CheckPayload(const ListUploadChannelsPayload& p, const Ticket& t);
Status CheckResult(const ListUploadChannelsResult& r, const Result& env);
Status CheckResult(const UploadChannelResult& r, const Result& env);
Status CheckResult(const ListQuarantineResult& r, const Result& env);
Status CheckPayload(const HideQuarantinePayload& p, const Ticket& t);
Status CheckResult(const HideQuarantineResult& r, const Result& env);
Status CheckPayload(const FetchQuarantinePayload& p, const Ticket& t);
Status CheckResult(const FetchQuarantineResult& r, const Result& env);
Status CheckPayload(const ListShelfPayload& p, const Ticket& t);
Status CheckResult(const ListShelfResult& r, const Result& env);
// As with the other Validate functions, no envelope is needed, so a declaration can be checked
// apart from any ticket or result.
Status ValidateUploadChannelDeclaration(const UploadChannelDeclaration& d);

Status CheckPayload(const RequestLockReleasePayload& p, const Ticket& t);
Status CheckPayload(const DecideLockReleasePayload& p, const Ticket& t);
// Only env can show which kind of request this result answers if the record itself does not say.
Status CheckResult(const LockReleaseResult& r, const Result& env);
Status CheckPayload(const PassportExecutionPayload& p, const Ticket& t);
Status CheckResult(const PassportExecutionResult& r, const Result& env);
Status CheckPayload(const PreparePassportReplacementPayload& p, const Ticket& t);
Status CheckResult(const PreparePassportReplacementResult& r, const Result& env);
Status CheckPayload(const CancelPassportPreparationPayload& p, const Ticket& t);
Status CheckResult(const CancelPassportPreparationResult& r, const Result& env);

}  // namespace tavrel::control::v1::checks
