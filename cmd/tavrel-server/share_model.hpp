// share_model.hpp: what this server keeps of the realms' public shares,
// upload channels, quarantine and upload shelves.
//
// shares.json in the state folder (0600, replaced whole under the state's
// lock) holds every record below; the bytes of each quarantined upload lie
// beside it in quarantine/<upload id> (0600, folder 0700) until the upload
// is purged. A record belongs to the realm that made it, and only clients
// of that realm see or change it.
//
//   - A public share publishes objects of one repository under a slug.
//     Slugs are unique within a realm among its shares and upload channels
//     that are not deleted, since both end the realm's public address. A
//     share protected by a password keeps only the password's Argon2id
//     verifier, which the installation derived; this server never sees the
//     password. Its state is "active", "revoked" (kept, no longer served)
//     or "deleted" (kept only so that its channel identifier is never
//     reused; listed nowhere).
//   - An upload channel lets the listed people deliver files for an
//     authority repository into its own upload repository, a hosted
//     repository with the purpose "upload_shelf" made with the channel and
//     owned by the client that made it. Deleting the channel keeps that
//     repository and what was delivered into it.
//   - A quarantined upload waits for its realm to look at it, until its
//     expiry; then it is purged: its bytes go and a purged entry stays.
//     Hiding it takes it out of the realm's listing only.
//   - A shelf item is an accepted upload committed into a channel's upload
//     repository.
//
// The administrator puts uploads into quarantine and onto a shelf
// (AddQuarantineUpload, AddShelfUpload; cli.cpp), since nothing receives
// uploads from outside yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::server {

inline constexpr std::string_view kShareActive = "active";
inline constexpr std::string_view kShareRevoked = "revoked";
inline constexpr std::string_view kShareDeleted = "deleted";
inline constexpr std::string_view kUploadShelfPurpose = "upload_shelf";
// The slug of a realm's quarantine address; reserved, so that no share or
// channel can take it.
inline constexpr std::string_view kQuarantineSlug = "kwarantanna";
// The most uploads a realm's quarantine lists, and the most purged entries
// kept per realm (the oldest go first).
inline constexpr size_t kMaxQuarantineEntries = 4096;
// The largest quarantined upload: what a fetch answer may carry.
inline constexpr int64_t kMaxQuarantineBytes = 64 << 20;
// How long an upload stays in quarantine unless the administrator says.
inline constexpr int64_t kDefaultQuarantineHours = 72;

struct PublicShareRecord {
  std::string ChannelID;  // canonical UUID
  std::string RealmID;
  std::string RepoID;
  std::string Slug;
  std::string SourceRoot;
  std::vector<std::string> Recipients;
  std::string PasswordVerifier;  // Argon2id verifier, or empty
  std::optional<int64_t> DoNotFollow;
  std::vector<control::v1::PublicShareObject> Objects;
  std::string InvitationMessage;  // kept only when invitations are managed
  std::string State;              // kShareActive, kShareRevoked or kShareDeleted
  std::string UpdatedAt;          // RFC 3339, UTC
};

struct UploadChannelRecord {
  std::string ChannelID;  // canonical UUID
  std::string RealmID;
  std::string AuthorityRepoID;
  std::string UploadRepoID;
  std::string UploadRepoName;
  std::string Slug;
  std::string Kind;
  std::vector<std::string> Recipients;
  bool RequireOTP = false;
  std::string InvitationMessage;
  std::string State;  // kShareActive, kShareRevoked or kShareDeleted
  std::string UpdatedAt;
};

struct QuarantineRecord {
  std::string UploadID;  // canonical UUID; its bytes are QuarantinePayloadFile
  std::string RealmID;
  std::string OriginalName;
  int64_t Size = 0;
  std::string Verdict;
  std::string ReceivedAt;  // RFC 3339, UTC
  std::string ExpiresAt;   // RFC 3339, UTC
  bool Hidden = false;
};

struct PurgedRecord {
  std::string UploadID;
  std::string RealmID;
  std::string OriginalName;
  std::string PurgedAt;
};

struct ShelfRecord {
  std::string UploadID;  // canonical UUID
  std::string ChannelID;
  std::string RepoPath;  // in the channel's upload repository
  std::string OriginalName;
  int64_t Size = 0;
  std::string SHA256;
  int64_t Revision = 0;
  std::string AcceptedAt;
};

struct ShareModel {
  std::vector<PublicShareRecord> Shares;
  std::vector<UploadChannelRecord> Channels;
  std::vector<QuarantineRecord> Quarantine;
  std::vector<PurgedRecord> Purged;
  std::vector<ShelfRecord> Shelf;

  const PublicShareRecord* FindShare(std::string_view channel_id) const;
  const UploadChannelRecord* FindChannel(std::string_view channel_id) const;
  const QuarantineRecord* FindQuarantine(std::string_view upload_id) const;
  // Whether slug is held in realm_id by a share or channel that is not
  // deleted, other than the record except_channel.
  bool SlugTaken(std::string_view realm_id, std::string_view slug, std::string_view except_channel) const;
  // Replaces the record with the same channel identifier, or adds it.
  void Put(const PublicShareRecord& share);
  void Put(const UploadChannelRecord& channel);
};

// The model; a missing file reads as the empty model. Errors name the file.
[[nodiscard]] base::Result<ShareModel> ReadShareModel(const State& state);
// Caller holds the lock.
[[nodiscard]] base::Status WriteShareModel(const State& state, const ShareModel& model);

// The JSON text of a share or channel record, as the journal keeps a change
// still to be made, and its strict reading.
[[nodiscard]] base::Result<std::string> EncodeShareRecord(const PublicShareRecord& share);
[[nodiscard]] base::Result<PublicShareRecord> DecodeShareRecord(std::string_view text);
[[nodiscard]] base::Result<std::string> EncodeChannelRecord(const UploadChannelRecord& channel);
[[nodiscard]] base::Result<UploadChannelRecord> DecodeChannelRecord(std::string_view text);

std::filesystem::path QuarantinePayloadFile(const State& state, std::string_view upload_id);

// Moves the uploads whose expiry has passed to the purged entries and
// removes their bytes; true when it changed the model (which the caller
// writes). Caller holds the lock.
[[nodiscard]] base::Result<bool> PurgeExpired(const State& state, ShareModel& model, base::WallTime now);

// Whole hours left until expires_at, rounded up; 0 once it has passed.
int64_t RemainingHours(std::string_view expires_at, base::WallTime now);

// The public alias of a realm: the address part its shares, channels and
// quarantine are published under.
std::string RealmAliasOf(std::string_view realm_id);

// Puts the file at source (at most kMaxQuarantineBytes) into the quarantine
// of the realm of the active client client_id, under the state's lock, for
// hours (> 0) from now. Returns the new upload's identifier. Errors: "client
// %s is not active", "client %s belongs to no realm", "upload %s is larger
// than 64 MiB", "quarantine hours must be positive", "original name is
// invalid" (empty, or holding a NUL, CR or LF).
[[nodiscard]] base::Result<std::string> AddQuarantineUpload(const State& state, std::string_view client_id,
                                                            const std::filesystem::path& source,
                                                            std::string_view original_name, std::string_view verdict,
                                                            int64_t hours, base::WallTime now);

// Commits the file at source into the upload repository of the channel
// (not deleted) as original_name at its root, under the state's lock, and
// records it on the channel's shelf. Returns the new item's upload
// identifier. Errors: "upload channel %s is not known", "original name is
// invalid" (also a name with "/" or one of "." and ".."), "%s is already on
// the shelf".
[[nodiscard]] base::Result<std::string> AddShelfUpload(const State& state, std::string_view channel_id,
                                                       const std::filesystem::path& source,
                                                       std::string_view original_name, base::WallTime now);

// share-settings.json: how the share tickets behave for tests.
//   compat: the older server this one answers as: "no-invitations" refuses
//     include_invitations in LIST_PUBLIC_SHARES and LIST_UPLOAD_CHANNELS as
//     an older strict decoder does (kUnknownInvitationsField on the error
//     stream, exit status 1); "no-public-links" answers the public-links
//     state request as an unknown reservation schema.
//   pauses: ticket type -> file; while the file exists, every answer of
//     that type waits after it was journalled and the state's lock was let
//     go, and before it is written, as the reservation pause does
//     (reservation_worker.hpp), so that a test can change the state during
//     a listing.
inline constexpr std::string_view kCompatNoInvitations = "no-invitations";
inline constexpr std::string_view kCompatNoPublicLinks = "no-public-links";
inline constexpr std::string_view kUnknownInvitationsField = "json: unknown field \"include_invitations\"";

struct ShareSettings {
  std::vector<std::string> Compat;
  std::map<std::string, std::string> Pauses;  // absolute files
  bool Has(std::string_view compat) const;
};

// What one configure changes; an absent member stays as it was.
struct ShareChanges {
  std::optional<std::string> Compat;  // levels separated by commas; empty clears
  std::optional<std::string> Pause;   // "TYPE=FILE"; an empty FILE ends that type's pause
};

// Missing share-settings.json reads as the empty settings.
[[nodiscard]] base::Result<ShareSettings> ReadShareSettings(const State& state);
// Applies the changes under the state's lock. Errors: "share compat %q is
// invalid", "share pause %q is not TYPE=FILE", "ticket type %q is unknown".
[[nodiscard]] base::Status ConfigureShares(const State& state, const ShareChanges& changes);

}  // namespace tavrel::server
