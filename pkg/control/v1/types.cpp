// types.cpp: the 43 ticket types and the record each one decodes its
// payload and its result into, with the prefix its decoding failures carry.
#include "pkg/base/format.hpp"
#include "pkg/control/v1/checks.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::control::v1::checks {

namespace {

// An empty prefix hands the error back exactly as the decoder worded it, without even a leading ":
// ". Otherwise %w wraps the error, so callers can still find the original cause behind the added
// text.
base::Error Prefixed(base::Error err, std::string_view prefix) {
  if (prefix.empty()) return err;
  return base::Errorf("%s: %w", prefix, err);
}

// Each pair of record type and prefix gives its own function, all with the one signature TypeEntry
// stores, so the table needs plain function pointers and no per-entry state. The prefix has to be
// a named array with static storage, because a string literal can't be a template argument.
template <class P, const char* kPayloadPrefix>
Status PayloadOf(const Ticket& t) {
  P p{};
  if (auto st = DecodeStrict(t.Payload, p); !st) {
    std::string prefix = kPayloadPrefix;
    // Comparing through std::string tests the text and not the pointer. With "*", a ticket of type
    // T reports "T payload: " before the decoder's message.
    if (prefix == "*") prefix = t.Type + " payload";
    return base::Fail(Prefixed(st.error(), prefix));
  }
  // Overload resolution on P picks the check. Its errors are returned without the decoding prefix,
  // so each check words its own message in full. The ticket goes along because one payload record
  // can serve several types.
  return CheckPayload(p, t);
}

// Mirrors PayloadOf for the answer. R is often shared by several types, so the checker also gets
// the envelope r, which carries the type the record alone doesn't tell.
template <class R, const char* kResultPrefix>
Status ResultOf(const Result& r) {
  R rec{};
  if (auto st = DecodeStrict(r.Result, rec); !st) {
    std::string prefix = kResultPrefix;
    if (prefix == "*") prefix = r.Type + " result";
    return base::Fail(Prefixed(st.error(), prefix));
  }
  // Reached only once decoding has succeeded, so CheckResult never sees a partly filled record.
  return CheckResult(rec, r);
}

// How a decoding failure is reported: "*" with the type's own prefix
// ("<TYPE> payload: ", "<TYPE> result: "), "" unchanged, anything else as
// the prefix shared by a family of types.
constexpr char kOwn[] = "*";
// Prefixed treats this as "add nothing".
constexpr char kBare[] = "";
// Grant and revoke share this text, so a decoding failure doesn't tell which of the two was asked
// for.
constexpr char kGrant[] = "realm grant result";
constexpr char kShare[] = "public share result";
constexpr char kChannel[] = "upload channel result";
constexpr char kLockResult[] = "lock release result";
// Used by dismiss and accept, which share one payload record. The request that precedes them has
// its own record and reports under its own type name.
constexpr char kLockDecision[] = "lock release decision payload";
// Used for both the get and the set type, where "*" would put each type's own name in front.
constexpr char kBranding[] = "REALM_PUBLIC_BRANDING result";

// The arguments run payload record, payload prefix, result record, result prefix. Swapping the two
// prefixes would still compile, and only the error text would show it.
template <class P, const char* PP, class R, const char* RP>
TypeEntry Entry(std::string_view name) {
  return TypeEntry{name, &PayloadOf<P, PP>, &ResultOf<R, RP>};
}

}  // namespace

// Built on the first call, which the language makes thread-safe, and never changed afterwards, so
// references and pointers into it stay valid. The order matters: the CanonicalOrder test expects
// TicketTypes() to list the types in this same sequence.
const std::vector<TypeEntry>& Types() {
  static const std::vector<TypeEntry> types = {
      Entry<EmptyPayload, kBare, guiblob::State, kBare>(kGetGUIBlob),
      Entry<guiblob::Write, kBare, guiblob::State, kBare>(kSetGUIBlob),
      Entry<PassportExecutionPayload, kBare, PassportExecutionResult, kBare>(kArmPassportAcquisition),
      Entry<PassportExecutionPayload, kBare, PassportExecutionResult, kBare>(kSettlePassportAcquisition),
      Entry<PassportExecutionPayload, kBare, PassportExecutionResult, kBare>(kExpirePassportPath),
      Entry<CancelPassportPreparationPayload, kBare, CancelPassportPreparationResult, kBare>(
          kCancelPassportPreparation),
      Entry<PreparePassportReplacementPayload, kBare, PreparePassportReplacementResult, kBare>(
          kPreparePassportReplacement),
      Entry<StoragePreflightPayload, kOwn, StoragePreflightResult, kOwn>(kStoragePreflight),
      Entry<CreateRepositoryPayload, kOwn, CreateRepositoryResult, kOwn>(kCreateRepository),
      Entry<InitialCommitPayload, kOwn, InitialCommitResult, kOwn>(kInitialCommit),
      Entry<DeleteRepositoryPayload, kOwn, DeleteRepositoryResult, kOwn>(kDeleteRepository),
      Entry<PrepareRepositoryRecoveryPayload, kOwn, PrepareRepositoryRecoveryResult, kOwn>(kPrepareRepositoryRecovery),
      Entry<EmptyPayload, kOwn, MobilePairingResult, kOwn>(kMobilePairing),
      Entry<ClaimRealmAliasPayload, kOwn, ClaimRealmAliasResult, kOwn>(kClaimRealmAlias),
      Entry<ResolveOwnerLabelsPayload, kOwn, ResolveOwnerLabelsResult, kOwn>(kResolveOwnerLabels),
      Entry<EmptyPayload, kOwn, ClientDeactivateResult, kOwn>(kClientDeactivate),
      Entry<RealmRemoveRequestPayload, kOwn, RealmRemoveRequestResult, kOwn>(kRealmRemoveRequest),
      Entry<RealmRemoveConfirmPayload, kOwn, RealmRemoveConfirmResult, kOwn>(kRealmRemoveConfirm),
      Entry<LoadRepositoryDumpPayload, kOwn, LoadRepositoryDumpResult, kOwn>(kLoadRepositoryDump),
      Entry<GrantAccessPayload, kOwn, RealmGrantResult, kGrant>(kGrantAccess),
      Entry<RevokeAccessPayload, kOwn, RealmGrantResult, kGrant>(kRevokeAccess),
      Entry<ListGrantRecipientsPayload, kOwn, ListGrantRecipientsResult, kOwn>(kListGrantRecipients),
      Entry<SetRealmDirectoryVisibilityPayload, kOwn, SetRealmDirectoryVisibilityResult, kOwn>(
          kSetRealmDirectoryVisibility),
      Entry<EmptyPayload, kOwn, RealmPublicBrandingResult, kBranding>(kGetRealmPublicBranding),
      Entry<RealmPublicBrandingPayload, kOwn, RealmPublicBrandingResult, kBranding>(kSetRealmPublicBranding),
      Entry<ListPublicSharesPayload, kOwn, ListPublicSharesResult, kOwn>(kListPublicShares),
      Entry<CreatePublicSharePayload, kOwn, PublicShareResult, kShare>(kCreatePublicShare),
      Entry<UpdatePublicSharePayload, kOwn, PublicShareResult, kShare>(kUpdatePublicShare),
      Entry<RevokePublicSharePayload, kOwn, PublicShareResult, kShare>(kRevokePublicShare),
      Entry<DeletePublicSharePayload, kOwn, PublicShareResult, kShare>(kDeletePublicShare),
      Entry<ListUploadChannelsPayload, kOwn, ListUploadChannelsResult, kOwn>(kListUploadChannels),
      Entry<CreateUploadChannelPayload, kOwn, UploadChannelResult, kChannel>(kCreateUploadChannel),
      Entry<UpdateUploadChannelPayload, kOwn, UploadChannelResult, kChannel>(kUpdateUploadChannel),
      Entry<RevokeUploadChannelPayload, kOwn, UploadChannelResult, kChannel>(kRevokeUploadChannel),
      Entry<DeleteUploadChannelPayload, kOwn, UploadChannelResult, kChannel>(kDeleteUploadChannel),
      Entry<EmptyPayload, kOwn, ListQuarantineResult, kOwn>(kListQuarantine),
      Entry<HideQuarantinePayload, kOwn, HideQuarantineResult, kOwn>(kHideQuarantine),
      Entry<FetchQuarantinePayload, kOwn, FetchQuarantineResult, kOwn>(kFetchQuarantine),
      Entry<ListShelfPayload, kOwn, ListShelfResult, kOwn>(kListShelf),
      Entry<SetRepositoryEditingPolicyPayload, kOwn, SetRepositoryEditingPolicyResult, kOwn>(
          kSetRepositoryEditingPolicy),
      Entry<RequestLockReleasePayload, kOwn, LockReleaseResult, kLockResult>(kRequestLockRelease),
      Entry<DecideLockReleasePayload, kLockDecision, LockReleaseResult, kLockResult>(kDismissLockRelease),
      Entry<DecideLockReleasePayload, kLockDecision, LockReleaseResult, kLockResult>(kAcceptLockRelease),
  };
  return types;
}

// Exact, case-sensitive match by linear scan, where the first hit wins, so a second entry with the
// same name would never be reached. An unknown name gives null, which callers must test before
// using the entry's functions.
const TypeEntry* FindType(std::string_view name) {
  for (const auto& t : Types()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace tavrel::control::v1::checks
