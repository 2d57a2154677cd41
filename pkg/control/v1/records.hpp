// records.hpp: the payload and result records of the control protocol, with
// their JSON form (member order is JSON order).
//
// Records are plain values. Members whose JSON key is left out when empty
// are marked kOmitEmpty in their descriptions below; integers are 64-bit.
// Record members that hold identifiers keep them as sent; see
// CanonicalUUID in control.hpp for the form that goes into file names, logs
// and stored records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/control/v1/codec.hpp"
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::control::v1 {

// One request to a server: the envelope, with its payload as raw JSON.
struct Ticket {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  // Tells which payload record the text in Payload has to be read as. Several types may share one
  // record, as the three passport execution types do.
  std::string Type;
  std::string ClientID;
  // Kept as the text that was sent, not parsed into a codec::Time as the times of
  // RealmRecoveryManifest are.
  std::string CreatedAt;
  // Holds JSON text, not a decoded value. The envelope can therefore be read first and the payload
  // afterwards, once Type is known.
  std::string Payload;
};

// The refusal of an "error" result.
struct ErrorBody {
  std::string Code;
  std::string Message;
  // A std::map keeps its keys sorted, so the same details come out in the same order whatever the
  // order of insertion.
  std::map<std::string, std::string> Details;
};

// One answer of a server: the envelope, with the result record as raw JSON.
struct Result {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  // Result checks may depend on this value: RealmGrantResult is checked by one rule for
  // GRANT_ACCESS and by another for other types.
  std::string Type;
  std::string Status;
  std::string CompletedAt;
  // This member has the same name as its struct. C++ allows that only while the struct has no
  // user-declared constructor, so adding one would stop the code from compiling.
  std::string Result;
  // Empty for an answer that is not a refusal; the key is then left out and not written as an
  // empty object.
  std::optional<ErrorBody> Error;
};

// The payload of a type that carries nothing: {} or null.
struct EmptyPayload {};

// The sizes a client announces for a preflight. Both numbers start at 0 and both keys are written
// even then.
struct StoragePreflightPayload {
  int64_t ContentBytes = 0;
  int64_t Paths = 0;
};

// Available and required bytes are reported side by side, so a reader can compare them without
// repeating the calculation.
struct StoragePreflightResult {
  int64_t AvailableBytes = 0;
  int64_t RequiredBytes = 0;
  // An empty string means that no expiry is given, and the key is then missing from the JSON.
  std::string ReservationExpiresAt;
};

// Carries the name alone; the repository's identifier first appears in the result.
struct CreateRepositoryPayload {
  std::string Name;
};

// Both keys are written even when a value is empty, so a reader finds an empty string and not a
// missing key.
struct CreateRepositoryResult {
  std::string RepoID;
  std::string RepoURL;
};

// Revision and Paths are written even at 0, which keeps a zero count apart from a message that
// lacks the key.
struct InitialCommitPayload {
  std::string RepoID;
  int64_t Revision = 0;
  int64_t Paths = 0;
};

struct InitialCommitResult {
  // Written even when false, unlike the flags marked kOmitEmpty in other records, so a refusal to
  // acknowledge is visible in the JSON.
  bool Acknowledged = false;
};

struct DeleteRepositoryPayload {
  std::string RepoID;
};

// Repeats the repository's ID next to the date, so the answer can be understood without the
// request at hand.
struct DeleteRepositoryResult {
  std::string RepoID;
  // A text member, so nothing in this record ensures that it holds a valid time.
  std::string RetainUntil;
};

// Both members are always written; an empty key shows up as an empty string and has to be caught
// by a check, not by a missing key.
struct PrepareRepositoryRecoveryPayload {
  std::string RepoID;
  std::string RecoveryPublicKey;
};

// One entry of RealmRecoveryManifest::Archives. It names its own repository, so one manifest can
// cover archives of several repositories.
struct RealmRecoveryArchive {
  std::string ArchiveID;
  std::string RepoID;
  // Text form of the digest. The record itself enforces neither length nor letter case.
  std::string SHA256;
  int64_t Size = 0;
};

// The recovery archives a server keeps for download after a removal or deletion.
struct RealmRecoveryManifest {
  // The manifest has its own schema and operation ID besides those of the envelope, so it still
  // identifies itself when it is stored apart from the Result that brought it.
  std::string Schema;
  std::string OperationID;
  std::string RealmID;
  // The key stays in the JSON when there are no archives, because its description has no
  // kOmitEmpty.
  std::vector<RealmRecoveryArchive> Archives;
  // The three times of the manifest are codec::Time values, so their JSON form is up to the codec
  // and not to whoever fills the record.
  codec::Time DownloadUntil;
  codec::Time AdminGraceUntil;
  codec::Time CreatedAt;
};

// Wraps the manifest in an object of its own, which leaves room for further keys beside
// "manifest".
struct PrepareRepositoryRecoveryResult {
  RealmRecoveryManifest Manifest;
};

// Two optional settings go with the repository ID. Left alone, they add no keys, and the payload
// holds nothing but "repo_id".
struct LoadRepositoryDumpPayload {
  std::string RepoID;
  bool ApplyCurrentIgnorePolicy = false;
  // An optional and not a plain number, so that the record can tell "not set" from a value of 0.
  std::optional<int64_t> KeepLastRevisions;
};

// Carries the repository's UUID from before and after the load, so a reader can see whether it
// changed by comparing OldUUID with NewUUID.
struct LoadRepositoryDumpResult {
  std::string RepoID;
  std::string OldUUID;
  std::string NewUUID;
  std::string SourceRevisionRange;
  // May be empty, and then its key is left out, while the tool versions below keep their key even
  // when the map is empty.
  std::string IgnorePolicyVersion;
  std::map<std::string, std::string> ToolVersions;
};

struct SetRepositoryEditingPolicyPayload {
  std::string RepoID;
  // Free text as far as the record goes; a misspelled policy decodes without trouble and has to be
  // refused by a check.
  std::string Policy;
};

// Has the same members as the payload but stays a type of its own, because the CheckPayload and
// CheckResult overloads and the codec descriptions are picked by type.
struct SetRepositoryEditingPolicyResult {
  std::string RepoID;
  std::string Policy;
};

// Has no payload record with a matching name here. The revision is written even at 0.
struct ClientDeactivateResult {
  int64_t ServiceRevision = 0;
};

// The token is a plain string member and appears as such in the JSON, so a logged copy of this
// result would show it.
struct MobilePairingResult {
  std::string Token;
  std::string ExpiresAt;
};

// Starts a realm removal; RealmRemoveConfirmPayload then carries the one-time code. All three
// members are written, filled or not.
struct RealmRemoveRequestPayload {
  std::string NotificationEmail;
  // Written even when false, so the JSON states outright that no erasure was asked for.
  bool ErasureRequested = false;
  std::string RecoveryPublicKey;
};

// Counts what a removal would touch before it is confirmed. The counts are written even at 0, so
// "no foreign grants" reads as a plain 0.
struct RealmRemoveRequestResult {
  std::string ExpiresAt;
  int64_t ActiveClientCount = 0;
  int64_t OwnedRepositoryCount = 0;
  int64_t ForeignGrantCount = 0;
  std::string AdminContact;
};

struct RealmRemoveConfirmPayload {
  // Text and not a number, because a code such as 012345 would lose its leading zero as an
  // integer.
  std::string OTP;
};

// Uses the same manifest record as PrepareRepositoryRecoveryResult, so a change to the manifest's
// keys changes both messages.
struct RealmRemoveConfirmResult {
  std::string State;
  RealmRecoveryManifest Manifest;
  std::string AdminContact;
  bool ErasureRequested = false;
  // Left out of the JSON at 0, while ErasureRequested above is always written. A reader should
  // take a missing key as "no limit stated", not as an error.
  int64_t ErasureMaxDays = 0;
};

struct ClaimRealmAliasPayload {
  // Kept as sent. Its check asks only whether the alias can be normalized, so code that compares
  // or stores aliases must not assume the normalized spelling.
  std::string Alias;
};

// Goes through the same alias test as the payload, but with a different error prefix, which tells
// a bad answer from a bad request.
struct ClaimRealmAliasResult {
  std::string Alias;
};

struct ResolveOwnerLabelsPayload {
  // Must hold 1 to 128 distinct UUIDs. A vector can hold repeats, so CheckPayload looks for them.
  std::vector<std::string> OwnerIDs;
};

struct ResolveOwnerLabelsResult {
  // Maps an owner ID to its label, at most 128 entries. Each key must be a UUID and each value
  // must pass the alias check.
  std::map<std::string, std::string> Labels;
};

struct SetRealmDirectoryVisibilityPayload {
  // Either "hidden" or "listed". The default empty string is refused, so a sender has to choose.
  std::string Visibility;
};

// Limited to the same two words as the payload, so an empty visibility in an answer is refused as
// well.
struct SetRealmDirectoryVisibilityResult {
  std::string Visibility;
};

struct RealmPublicBrandingPayload {
  // Must already be in the form realmbranding::Normalize produces; the check refuses any other
  // spelling. Normalize before filling this record.
  realmbranding::Branding Branding;
};

// Held to the same canonical form as the payload, so a server that answers with an unnormalized
// branding fails the result check.
struct RealmPublicBrandingResult {
  realmbranding::Branding Branding;
};

// RepoID and RecipientRealmID are both UUIDs in string members, so swapping them compiles and
// passes the checks. Fill them by name.
struct GrantAccessPayload {
  std::string RepoID;
  std::string RecipientRealmID;
  // Must be exactly "r" or "rw". Neither an empty value nor "w" is accepted.
  std::string Access;
};

// Names the grant by repository and recipient alone. There is no access member, so a revocation
// cannot ask to take away just the write part.
struct RevokeAccessPayload {
  std::string RepoID;
  std::string RecipientRealmID;
};

// The result of GRANT_ACCESS and REVOKE_ACCESS.
struct RealmGrantResult {
  std::string RepoID;
  std::string RecipientRealmID;
  // "r" or "rw" after a grant and empty after a revocation, when the key disappears from the JSON.
  std::string Access;
  // "active" after GRANT_ACCESS and "revoked" after REVOKE_ACCESS; the result check ties it to the
  // type in the envelope.
  std::string State;
};

struct ListGrantRecipientsPayload {
  // May be empty, and is then left out and not checked. A filled value must be a UUID.
  std::string RepoID;
};

// Access and State belong together. No state goes with no access, "active" goes with "r" or "rw",
// and "revoked" goes with no access; CheckResult refuses other pairs.
struct GrantRecipient {
  std::string RealmID;
  std::string Alias;
  std::string Access;
  std::string State;
};

struct ListGrantRecipientsResult {
  // At most 1024 entries, and a realm ID may appear once. A recipient without a grant is a valid
  // entry, so the length is not the number of grants.
  std::vector<GrantRecipient> Recipients;
};

// One published object. It appears both in the declaration a client sends and in the summary a
// server returns, so its keys have to suit both directions.
struct PublicShareObject {
  std::string PublicID;
  std::string RepoPath;
  std::string DisplayName;
  // Unset means that the size is not stated. In the record that differs from 0, the size of an
  // empty file.
  std::optional<int64_t> Size;
};

// What a public share publishes; its keys appear directly in the create and update payloads.
struct PublicShareDeclaration {
  // A key of its own in the declaration; the revoke and delete payloads repeat the same flag
  // because they carry no declaration.
  bool IncludeState = false;
  // Leads the three invitation members, which a share without invitations leaves at their
  // defaults; their keys are then not written.
  bool ManageInvitations = false;
  std::string InvitationMessage;
  bool ResendInvitations = false;
  std::string RepoID;
  std::string SourceRoot;
  std::string Slug;
  // With no recipients the key is left out. An upload channel differs here and writes its empty
  // list.
  std::vector<std::string> Recipients;
  // An empty hash leaves the key out, so its absence alone cannot say whether an existing password
  // is to stay. UpdatePublicSharePayload has KeepPassword beside it.
  std::string PasswordHash;
  // Its JSON key is spelled with hyphens, "do-not-follow", unlike the underscored keys around it.
  std::optional<int64_t> DoNotFollow;
  // Written under the key "object_map", though it is a list. As a plain vector it cannot tell
  // absent from empty, which PublicShareSummary::Objects can.
  std::vector<PublicShareObject> Objects;
};

// Holds nothing of its own. The separate type lets creation have its own checks and description
// while sharing the declaration with the update.
struct CreatePublicSharePayload {
  PublicShareDeclaration Declaration;
};

// Adds the channel to act on to the full declaration. Declaration members left at their defaults
// are sent as such, or left out, and are not filled in from the existing share.
struct UpdatePublicSharePayload {
  std::string ChannelID;
  bool KeepPassword = false;
  PublicShareDeclaration Declaration;
};

// Has the members of DeletePublicSharePayload but is a separate type, so the two operations can be
// checked apart from each other.
struct RevokePublicSharePayload {
  std::string ChannelID;
  bool IncludeState = false;
};

struct DeletePublicSharePayload {
  std::string ChannelID;
  // When false, the key is left out, and the payload holds the channel ID alone.
  bool IncludeState = false;
};

// RepoID is always written here, even when empty, in contrast to ListGrantRecipientsPayload, where
// an empty repository ID leaves no key.
struct ListPublicSharesPayload {
  bool IncludeInvitations = false;
  std::string RepoID;
};

// The server's view of a share. It repeats much of the declaration but reports a PasswordProtected
// flag in place of the hash.
struct PublicShareSummary {
  std::string InvitationMessage;
  // May be empty, and the key is then missing; a reader should not build on a URL being there.
  std::string PublicURL;
  std::string ChannelID;
  std::string RepoID;
  std::string Alias;
  std::string Slug;
  std::string State;
  std::string SourceRoot;
  std::vector<std::string> Recipients;
  // Says only that a password is set. When false, the key is left out.
  bool PasswordProtected = false;
  std::optional<int64_t> DoNotFollow;
  // Absent and empty differ: the share's version covers the difference
  // (null against []).
  std::optional<std::vector<PublicShareObject>> Objects;
  std::string UpdatedAt;
};

struct ListPublicSharesResult {
  // Left out when false, so a reader has to take a missing key as "may not manage invitations".
  bool CanManageInvitations = false;
  std::vector<PublicShareSummary> Shares;
};

// Pairs a repository with the state of one share in it, and names the realm and the display name
// so that the receipt can be read alone.
struct PublicShareStateReceipt {
  std::string RealmID;
  std::string RepoID;
  std::string RepoDisplayName;
  // Unset leaves the key out. The summary inside keeps its own difference between null and [] for
  // the object list.
  std::optional<PublicShareSummary> Share;
};

// The result of the four public share mutations.
struct PublicShareResult {
  // Present only when the server attaches a receipt; test it before reading it.
  std::optional<PublicShareStateReceipt> StateReceipt;
  std::string ChannelID;
  std::string Alias;
  std::string Slug;
  std::string State;
  // A count of 0 leaves the key out, so from the JSON alone "none delivered" and "not reported"
  // look the same.
  int64_t RecipientDeliveries = 0;
};

// Who may upload into a channel; its keys appear directly in the create and update payloads.
struct UploadChannelDeclaration {
  // The three invitation members have the same names, keys and omission rules as in
  // PublicShareDeclaration, though the two records share no code. Keep them in step by hand.
  bool ManageInvitations = false;
  std::string InvitationMessage;
  bool ResendInvitations = false;
  std::string AuthorityRepoID;
  std::string Slug;
  // May be empty and is then not written, so a reader has to be ready for a channel without a
  // kind.
  std::string Kind;
  // The key is written even for an empty list, unlike the recipients of a public share.
  std::vector<std::string> Recipients;
  bool RequireOTP = false;
  // Left out here when empty, while UploadChannelSummary always writes it. A sender may leave it
  // open, and the summary still shows the key.
  std::string CollisionPolicy;
};

// Adds no key of its own: its JSON is the declaration's keys and nothing more.
struct CreateUploadChannelPayload {
  UploadChannelDeclaration Declaration;
};

// Adds the channel ID in front of the same declaration that creation uses, so a new declaration
// member reaches both messages at once.
struct UpdateUploadChannelPayload {
  std::string ChannelID;
  UploadChannelDeclaration Declaration;
};

// Shares its shape with DeleteUploadChannelPayload and ListShelfPayload. The type, not the JSON,
// tells them apart, so decode by the envelope's Type.
struct RevokeUploadChannelPayload {
  std::string ChannelID;
};

struct DeleteUploadChannelPayload {
  std::string ChannelID;
};

// Filters by the repository that has authority over the channels, under "authority_repo_id" and
// not "repo_id" as in the public share listing.
struct ListUploadChannelsPayload {
  bool IncludeInvitations = false;
  std::string AuthorityRepoID;
};

// Has the same single key as FetchQuarantinePayload; decoding the wrong one of the two would go
// unnoticed.
struct HideQuarantinePayload {
  std::string UploadID;
};

struct FetchQuarantinePayload {
  std::string UploadID;
};

struct ListShelfPayload {
  std::string ChannelID;
};

// The server's view of a channel. AuthorityRepoID and UploadRepoID are separate repositories'
// identifiers, both text, so a mix-up would compile.
struct UploadChannelSummary {
  std::string InvitationMessage;
  std::string ChannelID;
  std::string AuthorityRepoID;
  std::string UploadRepoID;
  std::string Alias;
  std::string Slug;
  std::string Kind;
  std::string State;
  std::vector<std::string> Recipients;
  bool RequireOTP = false;
  std::string CollisionPolicy;
  std::string UpdatedAt;
};

struct ListUploadChannelsResult {
  bool CanManageInvitations = false;
  std::vector<UploadChannelSummary> Channels;
  // The three quarantine members describe the answer as a whole and not a single channel, which is
  // why they stand beside the list.
  std::string QuarantineAlias;
  std::string QuarantineSlug;
  std::string QuarantineInvitation;
};

// The result of the four upload channel mutations.
struct UploadChannelResult {
  std::string ChannelID;
  std::string Alias;
  std::string Slug;
  std::string State;
  // Always written, while the URL and the trash repository's two members below leave no key when
  // empty.
  std::string UploadRepoID;
  std::string UploadRepoURL;
  std::string TrashRepoID;
  std::string TrashRepoURL;
  // Follows the same rule as in PublicShareResult: a count of 0 is not written.
  int64_t RecipientDeliveries = 0;
  std::string QuarantineAlias;
  std::string QuarantineSlug;
  std::string QuarantineInvitation;
};

// Size and RemainingHours are always written, so an empty file and an item in its last hour both
// show a plain 0.
struct QuarantineItem {
  std::string UploadID;
  std::string OriginalName;
  int64_t Size = 0;
  // Empty when no verdict is given, and the key is then missing. Do not read a missing verdict as
  // a good one.
  std::string AVVerdict;
  std::string ReceivedAt;
  int64_t RemainingHours = 0;
};

// Keeps the upload's ID and name beside the time of purging, but no size or remaining hours.
struct QuarantinePurged {
  std::string UploadID;
  std::string OriginalName;
  std::string PurgedAt;
};

// Items is written even when empty, while Purged and Message appear only when they hold something.
struct ListQuarantineResult {
  std::vector<QuarantineItem> Items;
  std::vector<QuarantinePurged> Purged;
  std::string Message;
};

// Repeats the upload's ID as confirmation; there is no state member to look at.
struct HideQuarantineResult {
  std::string UploadID;
};

struct FetchQuarantineResult {
  std::string UploadID;
  std::string OriginalName;
  // Holds the content's bytes, which may include zero bytes, so use its size and not c_str. In
  // JSON it is base64 text, unlike Ticket::Payload, which is raw JSON.
  std::string Payload;
  int64_t RemainingHours = 0;
};

// An accepted upload, with its place in the repository beside the name it was sent under.
struct ShelfItem {
  std::string UploadID;
  std::string RepoPath;
  std::string OriginalName;
  // Left out at 0, like the revision below, whereas QuarantineItem always writes its size. An
  // empty file on the shelf therefore has no "size" key.
  int64_t Size = 0;
  std::string SHA256;
  int64_t Revision = 0;
  std::string AcceptedAt;
};

// Repeats the channel ID, so an answer with an empty item list still says which channel it is for.
struct ListShelfResult {
  std::string ChannelID;
  std::vector<ShelfItem> Items;
};

struct RequestLockReleasePayload {
  std::string RepoID;
  std::string Path;
  // The lock as the client last saw it. Sending it along makes it possible to notice that the path
  // has been locked anew since then.
  std::string ObservedLockID;
};

// The payload of ACCEPT_LOCK_RELEASE and DISMISS_LOCK_RELEASE.
struct DecideLockReleasePayload {
  // The "request_id" inside the payload, one level below the envelope's own key of that name. The
  // two are separate values.
  std::string RequestID;
};

// Shared in shape by the lock release answers: it repeats what was asked for and adds the state
// and the expiry.
struct LockReleaseResult {
  std::string RequestID;
  std::string RepoID;
  std::string Path;
  std::string ObservedLockID;
  std::string State;
  std::string ExpiresAt;
};

// The payload of ARM_PASSPORT_ACQUISITION, SETTLE_PASSPORT_ACQUISITION and EXPIRE_PASSPORT_PATH.
struct PassportExecutionPayload {
  std::string RepoID;
  std::string Path;
  // May be empty, and the key is then left out; the result below treats its comment the same way.
  std::string Comment;
};

// The payload's members with the state added, so an answer can be matched to its path without the
// ticket.
struct PassportExecutionResult {
  std::string RepoID;
  std::string Path;
  std::string Comment;
  std::string State;
};

// Six text members in a row, so a positional initializer with two values swapped would still
// compile.
struct PreparePassportReplacementPayload {
  std::string RepoID;
  std::string Path;
  std::string ObservedLockID;
  std::string PassportID;
  std::string InstanceUID;
  std::string Mode;
};

// Repeats the repository, path and lock of the request but not the passport, instance or mode;
// keep the ticket if those are needed later.
struct PreparePassportReplacementResult {
  std::string RepoID;
  std::string Path;
  std::string ObservedLockID;
  std::string State;
};

// The preparation ticket being cancelled, whole.
struct CancelPassportPreparationPayload {
  // Held by value, so Ticket has to be defined above this struct. Its own Payload travels inside
  // as raw JSON, which puts one ticket's JSON within another's.
  Ticket Preparation;
};

// Names the cancelled preparation by operation and request ID. The prefix keeps them apart from
// the envelope's IDs, which belong to the cancellation.
struct CancelPassportPreparationResult {
  std::string PreparationOperationID;
  std::string PreparationRequestID;
  std::string State;
};

namespace codec {

// The specializations below tell the codec how each record maps to JSON. They must stand in this
// namespace and be visible before a record is first encoded or decoded, so keep them in the header
// that defines the records.
template <>
struct Record<Ticket> {
  using T = Ticket;
  // Written by hand and not derived from the type, so renaming a struct means changing this text
  // too.
  static constexpr std::string_view kName = "Ticket";
  // Pairs each JSON key with a pointer to its member. A member missing from the tuple still
  // compiles but is never written or read, so a new member needs an entry here as well.
  static constexpr auto Fields() {
    // kRaw puts the payload into the envelope as JSON. Without it the text would be treated like
    // the other strings and come out quoted and escaped.
    return std::make_tuple(F("schema", &T::Schema), F("operation_id", &T::OperationID), F("request_id", &T::RequestID),
                           F("type", &T::Type), F("client_id", &T::ClientID), F("created_at", &T::CreatedAt),
                           F("payload", &T::Payload, kRaw));
  }
};
template <>
struct Record<ErrorBody> {
  using T = ErrorBody;
  static constexpr std::string_view kName = "ErrorBody";
  static constexpr auto Fields() {
    // Code and message are always present in a refusal; only the details may be missing.
    return std::make_tuple(F("code", &T::Code), F("message", &T::Message), F("details", &T::Details, kOmitEmpty));
  }
};
template <>
struct Record<Result> {
  using T = Result;
  static constexpr std::string_view kName = "Result";
  static constexpr auto Fields() {
    // The two flags are joined with a bit-or: the record is raw JSON, and an empty string leaves
    // the key out. An empty raw value could not be written, as it is not valid JSON.
    return std::make_tuple(F("schema", &T::Schema), F("operation_id", &T::OperationID), F("request_id", &T::RequestID),
                           F("type", &T::Type), F("status", &T::Status), F("completed_at", &T::CompletedAt),
                           F("result", &T::Result, kRaw | kOmitEmpty), F("error", &T::Error, kOmitEmpty));
  }
};
template <>
struct Record<EmptyPayload> {
  using T = EmptyPayload;
  static constexpr std::string_view kName = "EmptyPayload";
  // An empty tuple describes a record without keys.
  static constexpr auto Fields() { return std::make_tuple(); }
};
template <>
struct Record<StoragePreflightPayload> {
  using T = StoragePreflightPayload;
  static constexpr std::string_view kName = "StoragePreflightPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("content_bytes", &T::ContentBytes), F("paths", &T::Paths));
  }
};
template <>
struct Record<StoragePreflightResult> {
  using T = StoragePreflightResult;
  static constexpr std::string_view kName = "StoragePreflightResult";
  static constexpr auto Fields() {
    // Both byte counts lack kOmitEmpty, so that 0 available bytes is reported and not hidden.
    return std::make_tuple(F("available_bytes", &T::AvailableBytes), F("required_bytes", &T::RequiredBytes),
                           F("reservation_expires_at", &T::ReservationExpiresAt, kOmitEmpty));
  }
};
template <>
struct Record<CreateRepositoryPayload> {
  using T = CreateRepositoryPayload;
  static constexpr std::string_view kName = "CreateRepositoryPayload";
  static constexpr auto Fields() { return std::make_tuple(F("name", &T::Name)); }
};
template <>
struct Record<CreateRepositoryResult> {
  using T = CreateRepositoryResult;
  static constexpr std::string_view kName = "CreateRepositoryResult";
  static constexpr auto Fields() { return std::make_tuple(F("repo_id", &T::RepoID), F("repo_url", &T::RepoURL)); }
};
template <>
struct Record<InitialCommitPayload> {
  using T = InitialCommitPayload;
  static constexpr std::string_view kName = "InitialCommitPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("revision", &T::Revision), F("paths", &T::Paths));
  }
};
template <>
struct Record<InitialCommitResult> {
  using T = InitialCommitResult;
  static constexpr std::string_view kName = "InitialCommitResult";
  // No kOmitEmpty here: with it, a false answer would lose its only key.
  static constexpr auto Fields() { return std::make_tuple(F("acknowledged", &T::Acknowledged)); }
};
template <>
struct Record<DeleteRepositoryPayload> {
  using T = DeleteRepositoryPayload;
  static constexpr std::string_view kName = "DeleteRepositoryPayload";
  static constexpr auto Fields() { return std::make_tuple(F("repo_id", &T::RepoID)); }
};
template <>
struct Record<DeleteRepositoryResult> {
  using T = DeleteRepositoryResult;
  static constexpr std::string_view kName = "DeleteRepositoryResult";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("retain_until", &T::RetainUntil));
  }
};
template <>
struct Record<PrepareRepositoryRecoveryPayload> {
  using T = PrepareRepositoryRecoveryPayload;
  static constexpr std::string_view kName = "PrepareRepositoryRecoveryPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("recovery_public_key", &T::RecoveryPublicKey));
  }
};
template <>
struct Record<RealmRecoveryArchive> {
  using T = RealmRecoveryArchive;
  static constexpr std::string_view kName = "RealmRecoveryArchive";
  static constexpr auto Fields() {
    return std::make_tuple(F("archive_id", &T::ArchiveID), F("repo_id", &T::RepoID), F("sha256", &T::SHA256),
                           F("size", &T::Size));
  }
};
template <>
struct Record<RealmRecoveryManifest> {
  using T = RealmRecoveryManifest;
  static constexpr std::string_view kName = "RealmRecoveryManifest";
  static constexpr auto Fields() {
    // The archives are records themselves and are written by way of Record<RealmRecoveryArchive>,
    // so each nested type needs its own description.
    return std::make_tuple(F("schema", &T::Schema), F("operation_id", &T::OperationID), F("realm_id", &T::RealmID),
                           F("archives", &T::Archives), F("download_until", &T::DownloadUntil),
                           F("admin_grace_until", &T::AdminGraceUntil), F("created_at", &T::CreatedAt));
  }
};
template <>
struct Record<PrepareRepositoryRecoveryResult> {
  using T = PrepareRepositoryRecoveryResult;
  static constexpr std::string_view kName = "PrepareRepositoryRecoveryResult";
  static constexpr auto Fields() { return std::make_tuple(F("manifest", &T::Manifest)); }
};
template <>
struct Record<LoadRepositoryDumpPayload> {
  using T = LoadRepositoryDumpPayload;
  static constexpr std::string_view kName = "LoadRepositoryDumpPayload";
  static constexpr auto Fields() {
    // Only the repository ID is sure to be written. With both settings at their defaults the other
    // two keys are absent.
    return std::make_tuple(F("repo_id", &T::RepoID),
                           F("apply_current_ignore_policy", &T::ApplyCurrentIgnorePolicy, kOmitEmpty),
                           F("keep_last_revisions", &T::KeepLastRevisions, kOmitEmpty));
  }
};
template <>
struct Record<LoadRepositoryDumpResult> {
  using T = LoadRepositoryDumpResult;
  static constexpr std::string_view kName = "LoadRepositoryDumpResult";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("old_uuid", &T::OldUUID), F("new_uuid", &T::NewUUID),
                           F("source_revision_range", &T::SourceRevisionRange),
                           F("ignore_policy_version", &T::IgnorePolicyVersion, kOmitEmpty),
                           F("tool_versions", &T::ToolVersions));
  }
};
template <>
struct Record<SetRepositoryEditingPolicyPayload> {
  using T = SetRepositoryEditingPolicyPayload;
  static constexpr std::string_view kName = "SetRepositoryEditingPolicyPayload";
  static constexpr auto Fields() { return std::make_tuple(F("repo_id", &T::RepoID), F("policy", &T::Policy)); }
};
template <>
struct Record<SetRepositoryEditingPolicyResult> {
  using T = SetRepositoryEditingPolicyResult;
  static constexpr std::string_view kName = "SetRepositoryEditingPolicyResult";
  static constexpr auto Fields() { return std::make_tuple(F("repo_id", &T::RepoID), F("policy", &T::Policy)); }
};
template <>
struct Record<ClientDeactivateResult> {
  using T = ClientDeactivateResult;
  static constexpr std::string_view kName = "ClientDeactivateResult";
  static constexpr auto Fields() { return std::make_tuple(F("service_revision", &T::ServiceRevision)); }
};
template <>
struct Record<MobilePairingResult> {
  using T = MobilePairingResult;
  static constexpr std::string_view kName = "MobilePairingResult";
  static constexpr auto Fields() { return std::make_tuple(F("token", &T::Token), F("expires_at", &T::ExpiresAt)); }
};
template <>
struct Record<RealmRemoveRequestPayload> {
  using T = RealmRemoveRequestPayload;
  static constexpr std::string_view kName = "RealmRemoveRequestPayload";
  static constexpr auto Fields() {
    // The erasure flag is deliberately visible in both states, so do not add kOmitEmpty to match
    // other flags.
    return std::make_tuple(F("notification_email", &T::NotificationEmail), F("erasure_requested", &T::ErasureRequested),
                           F("recovery_public_key", &T::RecoveryPublicKey));
  }
};
template <>
struct Record<RealmRemoveRequestResult> {
  using T = RealmRemoveRequestResult;
  static constexpr std::string_view kName = "RealmRemoveRequestResult";
  static constexpr auto Fields() {
    return std::make_tuple(F("expires_at", &T::ExpiresAt), F("active_client_count", &T::ActiveClientCount),
                           F("owned_repository_count", &T::OwnedRepositoryCount),
                           F("foreign_grant_count", &T::ForeignGrantCount), F("admin_contact", &T::AdminContact));
  }
};
template <>
struct Record<RealmRemoveConfirmPayload> {
  using T = RealmRemoveConfirmPayload;
  static constexpr std::string_view kName = "RealmRemoveConfirmPayload";
  static constexpr auto Fields() { return std::make_tuple(F("otp", &T::OTP)); }
};
template <>
struct Record<RealmRemoveConfirmResult> {
  using T = RealmRemoveConfirmResult;
  static constexpr std::string_view kName = "RealmRemoveConfirmResult";
  static constexpr auto Fields() {
    // Only the day limit is omitted when empty. An empty manifest keeps its key, so a reader
    // always finds the object.
    return std::make_tuple(F("state", &T::State), F("manifest", &T::Manifest), F("admin_contact", &T::AdminContact),
                           F("erasure_requested", &T::ErasureRequested),
                           F("erasure_max_days", &T::ErasureMaxDays, kOmitEmpty));
  }
};
template <>
struct Record<ClaimRealmAliasPayload> {
  using T = ClaimRealmAliasPayload;
  static constexpr std::string_view kName = "ClaimRealmAliasPayload";
  static constexpr auto Fields() { return std::make_tuple(F("alias", &T::Alias)); }
};
template <>
struct Record<ClaimRealmAliasResult> {
  using T = ClaimRealmAliasResult;
  static constexpr std::string_view kName = "ClaimRealmAliasResult";
  static constexpr auto Fields() { return std::make_tuple(F("alias", &T::Alias)); }
};
template <>
struct Record<ResolveOwnerLabelsPayload> {
  using T = ResolveOwnerLabelsPayload;
  static constexpr std::string_view kName = "ResolveOwnerLabelsPayload";
  static constexpr auto Fields() { return std::make_tuple(F("owner_ids", &T::OwnerIDs)); }
};
template <>
struct Record<ResolveOwnerLabelsResult> {
  using T = ResolveOwnerLabelsResult;
  static constexpr std::string_view kName = "ResolveOwnerLabelsResult";
  // The map becomes one JSON object with owner IDs as keys, not a list of pairs.
  static constexpr auto Fields() { return std::make_tuple(F("labels", &T::Labels)); }
};
template <>
struct Record<SetRealmDirectoryVisibilityPayload> {
  using T = SetRealmDirectoryVisibilityPayload;
  static constexpr std::string_view kName = "SetRealmDirectoryVisibilityPayload";
  static constexpr auto Fields() { return std::make_tuple(F("visibility", &T::Visibility)); }
};
template <>
struct Record<SetRealmDirectoryVisibilityResult> {
  using T = SetRealmDirectoryVisibilityResult;
  static constexpr std::string_view kName = "SetRealmDirectoryVisibilityResult";
  static constexpr auto Fields() { return std::make_tuple(F("visibility", &T::Visibility)); }
};
template <>
struct Record<RealmPublicBrandingPayload> {
  using T = RealmPublicBrandingPayload;
  static constexpr std::string_view kName = "RealmPublicBrandingPayload";
  // The key stays even when no branding member is set, as only the members inside are omitted.
  static constexpr auto Fields() { return std::make_tuple(F("branding", &T::Branding)); }
};
template <>
struct Record<RealmPublicBrandingResult> {
  using T = RealmPublicBrandingResult;
  static constexpr std::string_view kName = "RealmPublicBrandingResult";
  static constexpr auto Fields() { return std::make_tuple(F("branding", &T::Branding)); }
};
template <>
struct Record<GrantAccessPayload> {
  using T = GrantAccessPayload;
  static constexpr std::string_view kName = "GrantAccessPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("recipient_realm_id", &T::RecipientRealmID),
                           F("access", &T::Access));
  }
};
template <>
struct Record<RevokeAccessPayload> {
  using T = RevokeAccessPayload;
  static constexpr std::string_view kName = "RevokeAccessPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("recipient_realm_id", &T::RecipientRealmID));
  }
};
template <>
struct Record<RealmGrantResult> {
  using T = RealmGrantResult;
  static constexpr std::string_view kName = "RealmGrantResult";
  static constexpr auto Fields() {
    // Leaving out an empty access fits the check on the result: a revoked grant must have none, so
    // its JSON has just the two IDs and the state.
    return std::make_tuple(F("repo_id", &T::RepoID), F("recipient_realm_id", &T::RecipientRealmID),
                           F("access", &T::Access, kOmitEmpty), F("state", &T::State));
  }
};
template <>
struct Record<ListGrantRecipientsPayload> {
  using T = ListGrantRecipientsPayload;
  static constexpr std::string_view kName = "ListGrantRecipientsPayload";
  // The single key is optional, so a payload without a repository is an empty object.
  static constexpr auto Fields() { return std::make_tuple(F("repo_id", &T::RepoID, kOmitEmpty)); }
};
template <>
struct Record<GrantRecipient> {
  using T = GrantRecipient;
  static constexpr std::string_view kName = "GrantRecipient";
  static constexpr auto Fields() {
    // A realm without a grant is written with just its ID and alias. Decoding that leaves access
    // and state empty, which is the pair CheckResult expects.
    return std::make_tuple(F("realm_id", &T::RealmID), F("alias", &T::Alias), F("access", &T::Access, kOmitEmpty),
                           F("state", &T::State, kOmitEmpty));
  }
};
template <>
struct Record<ListGrantRecipientsResult> {
  using T = ListGrantRecipientsResult;
  static constexpr std::string_view kName = "ListGrantRecipientsResult";
  static constexpr auto Fields() { return std::make_tuple(F("recipients", &T::Recipients)); }
};
template <>
struct Record<PublicShareObject> {
  using T = PublicShareObject;
  static constexpr std::string_view kName = "PublicShareObject";
  static constexpr auto Fields() {
    return std::make_tuple(F("public_id", &T::PublicID), F("repo_path", &T::RepoPath),
                           F("display_name", &T::DisplayName), F("size", &T::Size, kOmitEmpty));
  }
};
template <>
struct Record<PublicShareDeclaration> {
  using T = PublicShareDeclaration;
  static constexpr std::string_view kName = "PublicShareDeclaration";
  static constexpr auto Fields() {
    // The key names are part of the protocol and differ from the members in places, such as
    // "object_map" for Objects. Renaming a member is harmless; changing a key is not.
    return std::make_tuple(
        F("include_state", &T::IncludeState, kOmitEmpty), F("manage_invitations", &T::ManageInvitations, kOmitEmpty),
        F("invitation_message", &T::InvitationMessage, kOmitEmpty),
        F("resend_invitations", &T::ResendInvitations, kOmitEmpty), F("repo_id", &T::RepoID),
        F("source_root", &T::SourceRoot), F("slug", &T::Slug), F("recipients", &T::Recipients, kOmitEmpty),
        F("password_hash", &T::PasswordHash, kOmitEmpty), F("do-not-follow", &T::DoNotFollow, kOmitEmpty),
        F("object_map", &T::Objects));
  }
};
template <>
struct Record<CreatePublicSharePayload> {
  using T = CreatePublicSharePayload;
  static constexpr std::string_view kName = "CreatePublicSharePayload";
  // In takes no key: the declaration's keys go straight into the payload. The JSON has "repo_id"
  // and "slug" at the top and no "declaration" object around them.
  static constexpr auto Fields() { return std::make_tuple(In(&T::Declaration)); }
};
template <>
struct Record<UpdatePublicSharePayload> {
  using T = UpdatePublicSharePayload;
  static constexpr std::string_view kName = "UpdatePublicSharePayload";
  static constexpr auto Fields() {
    // The payload's own keys share one object with those of the declaration, so a name used here
    // must not also appear in PublicShareDeclaration.
    return std::make_tuple(F("channel_id", &T::ChannelID), F("keep_password", &T::KeepPassword, kOmitEmpty),
                           In(&T::Declaration));
  }
};
template <>
struct Record<RevokePublicSharePayload> {
  using T = RevokePublicSharePayload;
  static constexpr std::string_view kName = "RevokePublicSharePayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("channel_id", &T::ChannelID), F("include_state", &T::IncludeState, kOmitEmpty));
  }
};
template <>
struct Record<DeletePublicSharePayload> {
  using T = DeletePublicSharePayload;
  static constexpr std::string_view kName = "DeletePublicSharePayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("channel_id", &T::ChannelID), F("include_state", &T::IncludeState, kOmitEmpty));
  }
};
template <>
struct Record<ListPublicSharesPayload> {
  using T = ListPublicSharesPayload;
  static constexpr std::string_view kName = "ListPublicSharesPayload";
  static constexpr auto Fields() {
    // The flag comes first, then the repository ID, which is written in any case; an empty one is
    // an empty string.
    return std::make_tuple(F("include_invitations", &T::IncludeInvitations, kOmitEmpty), F("repo_id", &T::RepoID));
  }
};
template <>
struct Record<PublicShareSummary> {
  using T = PublicShareSummary;
  static constexpr std::string_view kName = "PublicShareSummary";
  static constexpr auto Fields() {
    // "object_map" has no kOmitEmpty on purpose: an unset list has to be written as null and an
    // empty one as []. Leaving the key out would change the form that the share's version covers.
    return std::make_tuple(
        F("invitation_message", &T::InvitationMessage, kOmitEmpty), F("public_url", &T::PublicURL, kOmitEmpty),
        F("channel_id", &T::ChannelID), F("repo_id", &T::RepoID), F("alias", &T::Alias), F("slug", &T::Slug),
        F("state", &T::State), F("source_root", &T::SourceRoot), F("recipients", &T::Recipients, kOmitEmpty),
        F("password_protected", &T::PasswordProtected, kOmitEmpty), F("do-not-follow", &T::DoNotFollow, kOmitEmpty),
        F("object_map", &T::Objects), F("updated_at", &T::UpdatedAt));
  }
};
template <>
struct Record<ListPublicSharesResult> {
  using T = ListPublicSharesResult;
  static constexpr std::string_view kName = "ListPublicSharesResult";
  static constexpr auto Fields() {
    return std::make_tuple(F("can_manage_invitations", &T::CanManageInvitations, kOmitEmpty), F("shares", &T::Shares));
  }
};
template <>
struct Record<PublicShareStateReceipt> {
  using T = PublicShareStateReceipt;
  static constexpr std::string_view kName = "PublicShareStateReceipt";
  static constexpr auto Fields() {
    // An unset share leaves just the realm and repository keys, so a missing "share" is a valid
    // receipt.
    return std::make_tuple(F("realm_id", &T::RealmID), F("repo_id", &T::RepoID),
                           F("repo_display_name", &T::RepoDisplayName), F("share", &T::Share, kOmitEmpty));
  }
};
template <>
struct Record<PublicShareResult> {
  using T = PublicShareResult;
  static constexpr std::string_view kName = "PublicShareResult";
  static constexpr auto Fields() {
    // The receipt comes first in the JSON when present; otherwise "channel_id" is the first key.
    return std::make_tuple(F("state_receipt", &T::StateReceipt, kOmitEmpty), F("channel_id", &T::ChannelID),
                           F("alias", &T::Alias), F("slug", &T::Slug), F("state", &T::State),
                           F("recipient_deliveries", &T::RecipientDeliveries, kOmitEmpty));
  }
};
template <>
struct Record<UploadChannelDeclaration> {
  using T = UploadChannelDeclaration;
  static constexpr std::string_view kName = "UploadChannelDeclaration";
  static constexpr auto Fields() {
    // Just the authority repository, slug and recipients are sure to be written. The others
    // disappear at their defaults, so a reader must supply the same defaults.
    return std::make_tuple(
        F("manage_invitations", &T::ManageInvitations, kOmitEmpty),
        F("invitation_message", &T::InvitationMessage, kOmitEmpty),
        F("resend_invitations", &T::ResendInvitations, kOmitEmpty), F("authority_repo_id", &T::AuthorityRepoID),
        F("slug", &T::Slug), F("kind", &T::Kind, kOmitEmpty), F("recipients", &T::Recipients),
        F("require_otp", &T::RequireOTP, kOmitEmpty), F("collision_policy", &T::CollisionPolicy, kOmitEmpty));
  }
};
template <>
struct Record<CreateUploadChannelPayload> {
  using T = CreateUploadChannelPayload;
  static constexpr std::string_view kName = "CreateUploadChannelPayload";
  static constexpr auto Fields() { return std::make_tuple(In(&T::Declaration)); }
};
template <>
struct Record<UpdateUploadChannelPayload> {
  using T = UpdateUploadChannelPayload;
  static constexpr std::string_view kName = "UpdateUploadChannelPayload";
  // "channel_id" must stay unique across both levels, because In merges the declaration's keys
  // into the same object.
  static constexpr auto Fields() { return std::make_tuple(F("channel_id", &T::ChannelID), In(&T::Declaration)); }
};
template <>
struct Record<RevokeUploadChannelPayload> {
  using T = RevokeUploadChannelPayload;
  static constexpr std::string_view kName = "RevokeUploadChannelPayload";
  static constexpr auto Fields() { return std::make_tuple(F("channel_id", &T::ChannelID)); }
};
template <>
struct Record<DeleteUploadChannelPayload> {
  using T = DeleteUploadChannelPayload;
  static constexpr std::string_view kName = "DeleteUploadChannelPayload";
  static constexpr auto Fields() { return std::make_tuple(F("channel_id", &T::ChannelID)); }
};
template <>
struct Record<ListUploadChannelsPayload> {
  using T = ListUploadChannelsPayload;
  static constexpr std::string_view kName = "ListUploadChannelsPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("include_invitations", &T::IncludeInvitations, kOmitEmpty),
                           F("authority_repo_id", &T::AuthorityRepoID));
  }
};
template <>
struct Record<HideQuarantinePayload> {
  using T = HideQuarantinePayload;
  static constexpr std::string_view kName = "HideQuarantinePayload";
  static constexpr auto Fields() { return std::make_tuple(F("upload_id", &T::UploadID)); }
};
template <>
struct Record<FetchQuarantinePayload> {
  using T = FetchQuarantinePayload;
  static constexpr std::string_view kName = "FetchQuarantinePayload";
  static constexpr auto Fields() { return std::make_tuple(F("upload_id", &T::UploadID)); }
};
template <>
struct Record<ListShelfPayload> {
  using T = ListShelfPayload;
  static constexpr std::string_view kName = "ListShelfPayload";
  static constexpr auto Fields() { return std::make_tuple(F("channel_id", &T::ChannelID)); }
};
template <>
struct Record<UploadChannelSummary> {
  using T = UploadChannelSummary;
  static constexpr std::string_view kName = "UploadChannelSummary";
  static constexpr auto Fields() {
    // Recipients and the collision policy are always written here, though the declaration leaves
    // an empty policy out. The two descriptions are not interchangeable.
    return std::make_tuple(F("invitation_message", &T::InvitationMessage, kOmitEmpty), F("channel_id", &T::ChannelID),
                           F("authority_repo_id", &T::AuthorityRepoID), F("upload_repo_id", &T::UploadRepoID),
                           F("alias", &T::Alias), F("slug", &T::Slug), F("kind", &T::Kind, kOmitEmpty),
                           F("state", &T::State), F("recipients", &T::Recipients),
                           F("require_otp", &T::RequireOTP, kOmitEmpty), F("collision_policy", &T::CollisionPolicy),
                           F("updated_at", &T::UpdatedAt));
  }
};
template <>
struct Record<ListUploadChannelsResult> {
  using T = ListUploadChannelsResult;
  static constexpr std::string_view kName = "ListUploadChannelsResult";
  static constexpr auto Fields() {
    // With no flag set and no quarantine values, the JSON holds the "channels" key alone.
    return std::make_tuple(F("can_manage_invitations", &T::CanManageInvitations, kOmitEmpty),
                           F("channels", &T::Channels), F("quarantine_alias", &T::QuarantineAlias, kOmitEmpty),
                           F("quarantine_slug", &T::QuarantineSlug, kOmitEmpty),
                           F("quarantine_invitation", &T::QuarantineInvitation, kOmitEmpty));
  }
};
template <>
struct Record<UploadChannelResult> {
  using T = UploadChannelResult;
  static constexpr std::string_view kName = "UploadChannelResult";
  static constexpr auto Fields() {
    // The first five keys are always present. The rest depend on the operation's outcome and need
    // a test for empty after decoding.
    return std::make_tuple(
        F("channel_id", &T::ChannelID), F("alias", &T::Alias), F("slug", &T::Slug), F("state", &T::State),
        F("upload_repo_id", &T::UploadRepoID), F("upload_repo_url", &T::UploadRepoURL, kOmitEmpty),
        F("trash_repo_id", &T::TrashRepoID, kOmitEmpty), F("trash_repo_url", &T::TrashRepoURL, kOmitEmpty),
        F("recipient_deliveries", &T::RecipientDeliveries, kOmitEmpty),
        F("quarantine_alias", &T::QuarantineAlias, kOmitEmpty), F("quarantine_slug", &T::QuarantineSlug, kOmitEmpty),
        F("quarantine_invitation", &T::QuarantineInvitation, kOmitEmpty));
  }
};
template <>
struct Record<QuarantineItem> {
  using T = QuarantineItem;
  static constexpr std::string_view kName = "QuarantineItem";
  static constexpr auto Fields() {
    return std::make_tuple(F("upload_id", &T::UploadID), F("original_name", &T::OriginalName), F("size", &T::Size),
                           F("av_verdict", &T::AVVerdict, kOmitEmpty), F("received_at", &T::ReceivedAt),
                           F("remaining_hours", &T::RemainingHours));
  }
};
template <>
struct Record<QuarantinePurged> {
  using T = QuarantinePurged;
  static constexpr std::string_view kName = "QuarantinePurged";
  static constexpr auto Fields() {
    return std::make_tuple(F("upload_id", &T::UploadID), F("original_name", &T::OriginalName),
                           F("purged_at", &T::PurgedAt));
  }
};
template <>
struct Record<ListQuarantineResult> {
  using T = ListQuarantineResult;
  static constexpr std::string_view kName = "ListQuarantineResult";
  static constexpr auto Fields() {
    // A missing "purged" key decodes to an empty list, so callers need no separate case for it.
    return std::make_tuple(F("items", &T::Items), F("purged", &T::Purged, kOmitEmpty),
                           F("message", &T::Message, kOmitEmpty));
  }
};
template <>
struct Record<HideQuarantineResult> {
  using T = HideQuarantineResult;
  static constexpr std::string_view kName = "HideQuarantineResult";
  static constexpr auto Fields() { return std::make_tuple(F("upload_id", &T::UploadID)); }
};
template <>
struct Record<FetchQuarantineResult> {
  using T = FetchQuarantineResult;
  static constexpr std::string_view kName = "FetchQuarantineResult";
  static constexpr auto Fields() {
    // kBase64 belongs to this member because its bytes need not be valid text. Without the flag,
    // arbitrary content could not be carried in a JSON string.
    return std::make_tuple(F("upload_id", &T::UploadID), F("original_name", &T::OriginalName),
                           F("payload", &T::Payload, kBase64), F("remaining_hours", &T::RemainingHours));
  }
};
template <>
struct Record<ShelfItem> {
  using T = ShelfItem;
  static constexpr std::string_view kName = "ShelfItem";
  static constexpr auto Fields() {
    // Size, digest and revision are omitted when empty, so a reader cannot tell an unknown size
    // from 0.
    return std::make_tuple(F("upload_id", &T::UploadID), F("repo_path", &T::RepoPath),
                           F("original_name", &T::OriginalName), F("size", &T::Size, kOmitEmpty),
                           F("sha256", &T::SHA256, kOmitEmpty), F("revision", &T::Revision, kOmitEmpty),
                           F("accepted_at", &T::AcceptedAt));
  }
};
template <>
struct Record<ListShelfResult> {
  using T = ListShelfResult;
  static constexpr std::string_view kName = "ListShelfResult";
  static constexpr auto Fields() { return std::make_tuple(F("channel_id", &T::ChannelID), F("items", &T::Items)); }
};
template <>
struct Record<RequestLockReleasePayload> {
  using T = RequestLockReleasePayload;
  static constexpr std::string_view kName = "RequestLockReleasePayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("path", &T::Path), F("observed_lock_id", &T::ObservedLockID));
  }
};
template <>
struct Record<DecideLockReleasePayload> {
  using T = DecideLockReleasePayload;
  static constexpr std::string_view kName = "DecideLockReleasePayload";
  static constexpr auto Fields() { return std::make_tuple(F("request_id", &T::RequestID)); }
};
template <>
struct Record<LockReleaseResult> {
  using T = LockReleaseResult;
  static constexpr std::string_view kName = "LockReleaseResult";
  static constexpr auto Fields() {
    // All six keys are always written, including an empty "expires_at".
    return std::make_tuple(F("request_id", &T::RequestID), F("repo_id", &T::RepoID), F("path", &T::Path),
                           F("observed_lock_id", &T::ObservedLockID), F("state", &T::State),
                           F("expires_at", &T::ExpiresAt));
  }
};
template <>
struct Record<PassportExecutionPayload> {
  using T = PassportExecutionPayload;
  static constexpr std::string_view kName = "PassportExecutionPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("path", &T::Path), F("comment", &T::Comment, kOmitEmpty));
  }
};
template <>
struct Record<PassportExecutionResult> {
  using T = PassportExecutionResult;
  static constexpr std::string_view kName = "PassportExecutionResult";
  static constexpr auto Fields() {
    // The state follows the optional comment and is always written, so a reader can rely on it.
    return std::make_tuple(F("repo_id", &T::RepoID), F("path", &T::Path), F("comment", &T::Comment, kOmitEmpty),
                           F("state", &T::State));
  }
};
template <>
struct Record<PreparePassportReplacementPayload> {
  using T = PreparePassportReplacementPayload;
  static constexpr std::string_view kName = "PreparePassportReplacementPayload";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("path", &T::Path), F("observed_lock_id", &T::ObservedLockID),
                           F("passport_id", &T::PassportID), F("instance_uid", &T::InstanceUID), F("mode", &T::Mode));
  }
};
template <>
struct Record<PreparePassportReplacementResult> {
  using T = PreparePassportReplacementResult;
  static constexpr std::string_view kName = "PreparePassportReplacementResult";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("path", &T::Path), F("observed_lock_id", &T::ObservedLockID),
                           F("state", &T::State));
  }
};
template <>
struct Record<CancelPassportPreparationPayload> {
  using T = CancelPassportPreparationPayload;
  static constexpr std::string_view kName = "CancelPassportPreparationPayload";
  // Uses F and not In, so the ticket stays a nested object under "preparation" and its keys cannot
  // clash with others.
  static constexpr auto Fields() { return std::make_tuple(F("preparation", &T::Preparation)); }
};
template <>
struct Record<CancelPassportPreparationResult> {
  using T = CancelPassportPreparationResult;
  static constexpr std::string_view kName = "CancelPassportPreparationResult";
  static constexpr auto Fields() {
    return std::make_tuple(F("preparation_operation_id", &T::PreparationOperationID),
                           F("preparation_request_id", &T::PreparationRequestID), F("state", &T::State));
  }
};
// The type comes from another namespace, but its description belongs to codec like the rest. The
// name is given without the namespace.
template <>
struct Record<guiblob::Write> {
  using T = guiblob::Write;
  static constexpr std::string_view kName = "Write";
  static constexpr auto Fields() { return std::make_tuple(F("expected", &T::Expected), F("data", &T::Data)); }
};
template <>
struct Record<guiblob::State> {
  using T = guiblob::State;
  static constexpr std::string_view kName = "State";
  static constexpr auto Fields() {
    // The conflict key appears only when the member is not empty; the realm, version and data are
    // written each time.
    return std::make_tuple(F("realm_id", &T::RealmID), F("version", &T::Version), F("data", &T::Data),
                           F("conflict", &T::Conflict, kOmitEmpty));
  }
};
template <>
struct Record<realmbranding::Branding> {
  using T = realmbranding::Branding;
  static constexpr std::string_view kName = "Branding";
  static constexpr auto Fields() {
    // All three keys may be missing, so a branding with nothing set is written as {}.
    return std::make_tuple(F("leading_color", &T::LeadingColor, kOmitEmpty),
                           F("logo_media_type", &T::LogoMediaType, kOmitEmpty),
                           F("logo_base64", &T::LogoBase64, kOmitEmpty));
  }
};

}  // namespace codec
}  // namespace tavrel::control::v1
