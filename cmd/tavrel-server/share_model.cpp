/*
 * Keeps the shares, upload channels, quarantined uploads and shelf entries in one JSON file of the
 * state folder, and the share settings in another. The codec records in the middle fix the field
 * names of both. Functions that add an upload or change settings check their input first, then
 * hold the state lock from reading the file to replacing it whole. Uploaded bytes live elsewhere,
 * in a quarantine folder or a Subversion repository, and are stored before the record that names
 * them. PurgeExpired changes just the model it is given, so its caller must write the result.
 */
#include "cmd/tavrel-server/share_model.hpp"

#include <algorithm>
#include <system_error>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/codec.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

// The form on disk: the model with a schema name that ReadRecordFile checks before handing the
// model out.
struct ShareModelFile {
  std::string Schema;
  ShareModel Model;
};

struct ShareSettingsFile {
  std::string Schema;
  ShareSettings Settings;
};

}  // namespace tavrel::server

namespace tavrel::control::v1::codec {

using server::PublicShareRecord;
using server::PurgedRecord;
using server::QuarantineRecord;
using server::ShareModel;
using server::ShareModelFile;
using server::ShareSettings;
using server::ShareSettingsFile;
using server::ShelfRecord;
using server::UploadChannelRecord;

// These specialisations must stand before the first Encode, DecodeStrict or Marshal of their types
// further down, which is why the server namespace is closed here and opened again later. The
// quoted names are the stored format: renaming one makes files already written unreadable to the
// strict decoder.
template <>
struct Record<PublicShareRecord> {
  using T = PublicShareRecord;
  static constexpr std::string_view kName = "PublicShareRecord";
  static constexpr auto Fields() {
    return std::make_tuple(
        F("channel_id", &T::ChannelID), F("realm_id", &T::RealmID), F("repo_id", &T::RepoID), F("slug", &T::Slug),
        F("source_root", &T::SourceRoot), F("recipients", &T::Recipients, kOmitEmpty),
        F("password_verifier", &T::PasswordVerifier, kOmitEmpty), F("do_not_follow", &T::DoNotFollow, kOmitEmpty),
        F("objects", &T::Objects), F("invitation_message", &T::InvitationMessage, kOmitEmpty), F("state", &T::State),
        F("updated_at", &T::UpdatedAt));
  }
};
// Recipients are written even when empty, unlike in a share record. Two repositories are named:
// the authority one and the one that AddShelfUpload commits to.
template <>
struct Record<UploadChannelRecord> {
  using T = UploadChannelRecord;
  static constexpr std::string_view kName = "UploadChannelRecord";
  static constexpr auto Fields() {
    return std::make_tuple(
        F("channel_id", &T::ChannelID), F("realm_id", &T::RealmID), F("authority_repo_id", &T::AuthorityRepoID),
        F("upload_repo_id", &T::UploadRepoID), F("upload_repo_name", &T::UploadRepoName), F("slug", &T::Slug),
        F("kind", &T::Kind, kOmitEmpty), F("recipients", &T::Recipients), F("require_otp", &T::RequireOTP, kOmitEmpty),
        F("invitation_message", &T::InvitationMessage, kOmitEmpty), F("state", &T::State),
        F("updated_at", &T::UpdatedAt));
  }
};
// The payload is not in the record; it lies in the file that QuarantinePayloadFile names after
// upload_id.
template <>
struct Record<QuarantineRecord> {
  using T = QuarantineRecord;
  static constexpr std::string_view kName = "QuarantineRecord";
  static constexpr auto Fields() {
    return std::make_tuple(F("upload_id", &T::UploadID), F("realm_id", &T::RealmID),
                           F("original_name", &T::OriginalName), F("size", &T::Size),
                           F("verdict", &T::Verdict, kOmitEmpty), F("received_at", &T::ReceivedAt),
                           F("expires_at", &T::ExpiresAt), F("hidden", &T::Hidden, kOmitEmpty));
  }
};
// What remains of a quarantined upload once its bytes are gone; size and verdict are dropped with
// it.
template <>
struct Record<PurgedRecord> {
  using T = PurgedRecord;
  static constexpr std::string_view kName = "PurgedRecord";
  static constexpr auto Fields() {
    return std::make_tuple(F("upload_id", &T::UploadID), F("realm_id", &T::RealmID),
                           F("original_name", &T::OriginalName), F("purged_at", &T::PurgedAt));
  }
};
// Ties an accepted upload to its channel and to the place, digest and revision it has in the
// upload repository.
template <>
struct Record<ShelfRecord> {
  using T = ShelfRecord;
  static constexpr std::string_view kName = "ShelfRecord";
  static constexpr auto Fields() {
    return std::make_tuple(F("upload_id", &T::UploadID), F("channel_id", &T::ChannelID), F("repo_path", &T::RepoPath),
                           F("original_name", &T::OriginalName), F("size", &T::Size), F("sha256", &T::SHA256),
                           F("revision", &T::Revision), F("accepted_at", &T::AcceptedAt));
  }
};
template <>
struct Record<ShareModel> {
  using T = ShareModel;
  static constexpr std::string_view kName = "ShareModel";
  static constexpr auto Fields() {
    return std::make_tuple(F("shares", &T::Shares), F("channels", &T::Channels), F("quarantine", &T::Quarantine),
                           F("purged", &T::Purged), F("shelf", &T::Shelf));
  }
};
// In takes no field name, so the model's lists stand beside "schema" at the top level and not
// under a key of their own.
template <>
struct Record<ShareModelFile> {
  using T = ShareModelFile;
  static constexpr std::string_view kName = "ShareModelFile";
  static constexpr auto Fields() { return std::make_tuple(F("schema", &T::Schema), In(&T::Model)); }
};
template <>
struct Record<ShareSettings> {
  using T = ShareSettings;
  static constexpr std::string_view kName = "ShareSettings";
  static constexpr auto Fields() {
    return std::make_tuple(F("compat", &T::Compat, kOmitEmpty), F("pauses", &T::Pauses, kOmitEmpty));
  }
};
template <>
struct Record<ShareSettingsFile> {
  using T = ShareSettingsFile;
  static constexpr std::string_view kName = "ShareSettingsFile";
  static constexpr auto Fields() { return std::make_tuple(F("schema", &T::Schema), In(&T::Settings)); }
};

}  // namespace tavrel::control::v1::codec

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;

// The schema is compared as a whole string, so changing it makes the server refuse files written
// under the earlier one.
constexpr std::string_view kShareModelSchema = "tavrel-server.shares/v1";
constexpr std::string_view kShareModelFile = "shares.json";
constexpr std::string_view kShareSettingsSchema = "tavrel-server.share-settings/v1";
constexpr std::string_view kShareSettingsFile = "share-settings.json";
// Read limits: 256 << 20 is 268,435,456 bytes for the model, and 1 << 20 is 1,048,576 for the
// settings.
constexpr size_t kMaxShareModelBytes = 256 << 20;
constexpr size_t kMaxShareSettingsBytes = 1 << 20;

// The file is replaced in one step, so a reader sees the old or the new content and never half of
// it. Mode 0600 keeps it to the server's own user.
template <class T>
base::Status WriteRecordFile(const fs::path& file, const T& rec) {
  const auto value = TAVREL_TRY(v1::codec::Encode(rec));
  return base::WriteFileAtomic(file, base::json::Encode(value, detail::kFileLayout), {.mode = 0600});
}

// The record kept in file, or nothing when the file is missing.
template <class T>
base::Result<std::optional<T>> ReadRecordFile(const fs::path& file, size_t cap, std::string_view schema) {
  auto bytes = base::ReadFileLimited(file, cap);
  if (!bytes) {
    // A missing file alone counts as "nothing kept yet". Other read errors are passed on; taken as
    // empty, they would let the next write replace a full model with a nearly empty one.
    if (base::IsNotExist(bytes.error())) return std::optional<T>();
    return base::Fail(bytes.error());
  }
  T rec;
  TAVREL_TRY_WRAP(v1::DecodeStrict(*bytes, rec), file.string());
  // Checked after decoding, so a file with unknown fields fails above, and this message is for one
  // that has the right shape under another schema name.
  if (rec.Schema != schema) return base::Fail(base::Errorf("%s: unsupported schema %q", file.string(), rec.Schema));
  return std::optional<T>(std::move(rec));
}

// Linear search for the first record whose key member equals id. The pointer goes into v and is
// valid until v is changed; null means no match.
template <class T>
auto FindBy(const std::vector<T>& v, std::string T::*key, std::string_view id) -> const T* {
  const auto it = std::find_if(v.begin(), v.end(), [&](const T& r) { return r.*key == id; });
  return it == v.end() ? nullptr : &*it;
}

// Replaces the record with the same key where it stands, which keeps the list's order, or appends
// it when there is none.
template <class T>
void PutBy(std::vector<T>& v, std::string T::*key, const T& rec) {
  const auto it = std::find_if(v.begin(), v.end(), [&](const T& r) { return r.*key == rec.*key; });
  if (it == v.end()) {
    v.push_back(rec);
  } else {
    *it = rec;
  }
}

// A name needs something besides white space and may hold no NUL, CR or LF. The explicit length 3
// matters: without it the set would end at its leading NUL and be empty, and nothing would be
// refused.
bool ValidName(std::string_view name) {
  return !base::TrimSpace(name).empty() && name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

base::Result<std::string> CanonicalChannel(std::string_view id) { return v1::CanonicalUUID("channel id", id); }

bool KnownCompat(std::string_view c) { return c == kCompatNoInvitations || c == kCompatNoPublicLinks; }

}  // namespace

// Looks at the identifier alone, so a share marked deleted is found as well; callers that care
// must check State, as AddShelfUpload does for channels.
const PublicShareRecord* ShareModel::FindShare(std::string_view channel_id) const {
  return FindBy(Shares, &PublicShareRecord::ChannelID, channel_id);
}

const UploadChannelRecord* ShareModel::FindChannel(std::string_view channel_id) const {
  return FindBy(Channels, &UploadChannelRecord::ChannelID, channel_id);
}

const QuarantineRecord* ShareModel::FindQuarantine(std::string_view upload_id) const {
  return FindBy(Quarantine, &QuarantineRecord::UploadID, upload_id);
}

// Shares and upload channels draw on one set of slugs per realm: a share "plany" blocks a channel
// "plany" in the same realm but not in another. A deleted record frees its slug. except_channel
// leaves out one record, so that a channel being updated does not collide with itself.
bool ShareModel::SlugTaken(std::string_view realm_id, std::string_view slug, std::string_view except_channel) const {
  const auto holds = [&](const auto& r) {
    return r.RealmID == realm_id && r.Slug == slug && r.State != kShareDeleted && r.ChannelID != except_channel;
  };
  return std::any_of(Shares.begin(), Shares.end(), holds) || std::any_of(Channels.begin(), Channels.end(), holds);
}

// Changes the model in memory; nothing is kept until WriteShareModel. The slug is not checked
// here, so SlugTaken has to be asked beforehand.
void ShareModel::Put(const PublicShareRecord& share) { PutBy(Shares, &PublicShareRecord::ChannelID, share); }
void ShareModel::Put(const UploadChannelRecord& channel) { PutBy(Channels, &UploadChannelRecord::ChannelID, channel); }

base::Result<ShareModel> ReadShareModel(const State& state) {
  auto file =
      TAVREL_TRY(ReadRecordFile<ShareModelFile>(state.dir() / kShareModelFile, kMaxShareModelBytes, kShareModelSchema));
  // A state folder without the file is one where nothing has been shared yet.
  if (!file) return ShareModel{};
  return std::move(file->Model);
}

// Replaces the whole file, so the lock must be held since the model was read; otherwise a change
// written in between would be lost.
base::Status WriteShareModel(const State& state, const ShareModel& model) {
  return WriteRecordFile(state.dir() / kShareModelFile, ShareModelFile{std::string(kShareModelSchema), model});
}

// One record as JSON text, with the same field names as in the model file, for DecodeShareRecord
// to read back.
base::Result<std::string> EncodeShareRecord(const PublicShareRecord& share) { return v1::Marshal(share); }

base::Result<PublicShareRecord> DecodeShareRecord(std::string_view text) {
  PublicShareRecord rec;
  TAVREL_TRY_WRAP(v1::DecodeStrict(text, rec), "public share record");
  return rec;
}

base::Result<std::string> EncodeChannelRecord(const UploadChannelRecord& channel) { return v1::Marshal(channel); }

base::Result<UploadChannelRecord> DecodeChannelRecord(std::string_view text) {
  UploadChannelRecord rec;
  TAVREL_TRY_WRAP(v1::DecodeStrict(text, rec), "upload channel record");
  return rec;
}

// The identifier is joined to the path as it is, so it must be a canonical one, either freshly
// made or passed through CanonicalUUID.
fs::path QuarantinePayloadFile(const State& state, std::string_view upload_id) {
  return state.dir() / "quarantine" / std::string(upload_id);
}

// Moves expired uploads from Quarantine to Purged, deleting their payloads, then trims Purged.
// True means the model differs from the file and has to be written; the caller should hold the
// lock throughout.
base::Result<bool> PurgeExpired(const State& state, ShareModel& model, base::WallTime now) {
  bool changed = false;
  for (auto it = model.Quarantine.begin(); it != model.Quarantine.end();) {
    auto expires = base::ParseRFC3339(it->ExpiresAt);
    // An upload expires at the very moment of its expiry time, not after it. A time that cannot be
    // parsed counts as expired, so a damaged record does not keep its payload for ever.
    if (expires && expires->time > now) {
      ++it;
      continue;
    }
    // The upload identifier passed its rule when it was made; a record
    // edited by hand must not lead the removal elsewhere.
    const std::string id = TAVREL_TRY(v1::CanonicalUUID("upload id", it->UploadID));
    std::error_code ec;
    // A payload that is already gone sets no error, so a purge whose model was never written can
    // simply run again. The record is dropped after the removal, so a failed removal leaves the
    // entry in place.
    fs::remove(QuarantinePayloadFile(state, id), ec);
    if (ec) return base::Fail(base::Errorf("remove quarantined upload %s: %s", id, ec.message()));
    // The purge time is the moment the upload expired, not the moment this ran; now stands in when
    // the expiry cannot be read.
    model.Purged.push_back({id, it->RealmID, it->OriginalName, expires ? it->ExpiresAt : base::FormatRFC3339Nano(now)});
    it = model.Quarantine.erase(it);
    changed = true;
  }
  // The most recent entries of each realm stay.
  std::map<std::string, size_t> kept;
  // New entries are appended, so walking backwards meets the newest first. Each realm has its own
  // count: with a limit of 3, its fourth entry from the end and those before it go. They are
  // marked by an empty identifier and erased below, since erasing here would disturb the reverse
  // iteration.
  for (auto it = model.Purged.rbegin(); it != model.Purged.rend(); ++it) {
    if (++kept[it->RealmID] > kMaxQuarantineEntries) {
      it->UploadID.clear();
      changed = true;
    }
  }
  std::erase_if(model.Purged, [](const PurgedRecord& p) { return p.UploadID.empty(); });
  return changed;
}

// Rounds up: 61 minutes left give 2 and one second gives 1. So 0 means expired or unreadable, the
// same cases that PurgeExpired removes.
int64_t RemainingHours(std::string_view expires_at, base::WallTime now) {
  auto expires = base::ParseRFC3339(expires_at);
  if (!expires || expires->time <= now) return 0;
  const auto left = expires->time - now;
  return std::chrono::ceil<std::chrono::hours>(left).count();
}

std::string RealmAliasOf(std::string_view realm_id) {
  // Until a realm's claimed alias is kept here, every realm is published
  // under a name made of its identifier: stable, unique and a valid alias.
  std::string hex;
  // Takes the first 12 characters that are not dashes, the first two groups of a UUID:
  // 3f2a1b4c-5d6e-... becomes realm-3f2a1b4c5d6e.
  for (char c : realm_id) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 12) break;
  }
  return "realm-" + hex;
}

// Stores the payload, then its record, and answers the new upload's identifier. The upload goes to
// the realm of the client, which must be active and belong to one.
base::Result<std::string> AddQuarantineUpload(const State& state, std::string_view client_id, const fs::path& source,
                                              std::string_view original_name, std::string_view verdict, int64_t hours,
                                              base::WallTime now) {
  const std::string id = TAVREL_TRY(v1::CanonicalUUID("client id", client_id));
  if (!ValidName(original_name)) return base::Fail("original name is invalid");
  if (hours <= 0) return base::Fail("quarantine hours must be positive");
  // The limit is one byte above the maximum, so a file of exactly the maximum passes and a file
  // one byte longer is caught by the size check. Reading happens before the lock is taken, so a
  // slow source does not hold up other commands.
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(source, kMaxQuarantineBytes + 1));
  if (bytes.size() > static_cast<size_t>(kMaxQuarantineBytes))
    return base::Fail(base::Errorf("upload %s is larger than 64 MiB", source.string()));
  auto lock = TAVREL_TRY(state.Lock());
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* c = reg.FindClient(id);
  if (!c || c->State != kClientActive) return base::Fail(base::Errorf("client %s is not active", id));
  if (c->RealmID.empty()) return base::Fail(base::Errorf("client %s belongs to no realm", id));
  // Read under the lock, so the model written below includes what other commands added before.
  ShareModel model = TAVREL_TRY(ReadShareModel(state));
  QuarantineRecord rec{.UploadID = base::Uuid::NewRandom().String(),
                       .RealmID = c->RealmID,
                       .OriginalName = std::string(original_name),
                       .Size = static_cast<int64_t>(bytes.size()),
                       .Verdict = std::string(verdict),
                       .ReceivedAt = base::FormatRFC3339Nano(now),
                       .ExpiresAt = base::FormatRFC3339Nano(now + std::chrono::hours(hours))};
  const fs::path file = QuarantinePayloadFile(state, rec.UploadID);
  TAVREL_TRY(base::MakeDirs(file.parent_path(), 0700));
  // The payload goes first: if this fails, no record is written that points at missing bytes.
  TAVREL_TRY(base::WriteFileAtomic(file, bytes, {.mode = 0600}));
  model.Quarantine.push_back(rec);
  TAVREL_TRY(WriteShareModel(state, model));
  return rec.UploadID;
}

// Commits the file to the channel's upload repository, then records it on the shelf. The lock is
// held across the commit, so the duplicate check still holds when the record is written.
base::Result<std::string> AddShelfUpload(const State& state, std::string_view channel_id, const fs::path& source,
                                         std::string_view original_name, base::WallTime now) {
  const std::string channel = TAVREL_TRY(CanonicalChannel(channel_id));
  // The name becomes a path directly under the repository's root, hence stricter rules than in
  // quarantine: "a/b.pdf", "." and ".." are refused.
  if (!ValidName(original_name) || original_name.find('/') != std::string_view::npos || original_name == "." ||
      original_name == "..") {
    return base::Fail("original name is invalid");
  }
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(source, kMaxQuarantineBytes + 1));
  if (bytes.size() > static_cast<size_t>(kMaxQuarantineBytes))
    return base::Fail(base::Errorf("upload %s is larger than 64 MiB", source.string()));
  auto lock = TAVREL_TRY(state.Lock());
  ShareModel model = TAVREL_TRY(ReadShareModel(state));
  const UploadChannelRecord* ch = model.FindChannel(channel);
  if (!ch || ch->State == kShareDeleted) return base::Fail(base::Errorf("upload channel %s is not known", channel));
  const std::string path(original_name);
  // svnmucc put overwrites an existing file, so a name already on this channel's shelf has to be
  // refused before the commit.
  for (const ShelfRecord& s : model.Shelf) {
    if (s.ChannelID == channel && s.RepoPath == path)
      return base::Fail(base::Errorf("%s is already on the shelf", path));
  }
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* repo = reg.FindRepository(ch->UploadRepoID);
  if (!repo) return base::Fail(base::Errorf("upload repository %s is not hosted here", ch->UploadRepoID));
  // The name is about to become part of a file system path, so it is checked again even though it
  // comes from the registry.
  TAVREL_TRY(ValidateRepositoryName(repo->Name));
  const fs::path repo_dir = state.repositories_root() / repo->Name;
  // The random suffix keeps this folder apart from one that an earlier, interrupted run may have
  // left behind.
  const fs::path scratch = state.dir() / (".shelf-" + TAVREL_TRY(base::RandomHex()));
  // Run at once as a lambda so that a failing step leaves just the lambda, and the scratch folder
  // is still removed below.
  auto committed = [&]() -> base::Status {
    TAVREL_TRY(base::MakeDirs(scratch, 0700));
    const fs::path file = scratch / "upload";
    TAVREL_TRY(base::WriteFileAtomic(file, bytes, {.mode = 0600}));
    // svnmucc gets a config folder of its own inside scratch, so the user's Subversion settings
    // play no part, and it cannot stop to ask a question.
    return RunTool({"svnmucc", "--non-interactive", "--no-auth-cache", "--config-dir",
                    (scratch / "svn-config").string(), "-m", base::Sprintf("Accepted upload %s", path), "put",
                    file.string(), FileURL(repo_dir / path)});
  }();
  const auto cleaned = detail::RemoveAll(scratch);
  // The commit's error is reported before the clean-up's, as it is the one that explains why
  // nothing was accepted.
  TAVREL_TRY(committed);
  TAVREL_TRY(cleaned);
  // Built after the commit because Revision is the repository's youngest: read earlier, it would
  // name a revision without the upload. Size and digest come from the same bytes that were
  // committed.
  ShelfRecord rec{.UploadID = base::Uuid::NewRandom().String(),
                  .ChannelID = channel,
                  .RepoPath = path,
                  .OriginalName = path,
                  .Size = static_cast<int64_t>(bytes.size()),
                  .SHA256 = base::Sha256Hex(bytes),
                  .Revision = TAVREL_TRY(state.YoungestRevision(*repo)),
                  .AcceptedAt = base::FormatRFC3339Nano(now)};
  model.Shelf.push_back(rec);
  TAVREL_TRY(WriteShareModel(state, model));
  return rec.UploadID;
}

bool ShareSettings::Has(std::string_view compat) const {
  return std::find(Compat.begin(), Compat.end(), compat) != Compat.end();
}

base::Result<ShareSettings> ReadShareSettings(const State& state) {
  auto file = TAVREL_TRY(ReadRecordFile<ShareSettingsFile>(state.dir() / kShareSettingsFile, kMaxShareSettingsBytes,
                                                           kShareSettingsSchema));
  // Without a file there are no compat levels and no pauses.
  if (!file) return ShareSettings{};
  return std::move(file->Settings);
}

// Both changes are parsed in full before the lock is taken, so an invalid one leaves the settings
// file untouched, even when the other is valid.
base::Status ConfigureShares(const State& state, const ShareChanges& changes) {
  // With nothing to change, no lock is taken and no file is created.
  if (!changes.Compat && !changes.Pause) return base::Ok();
  std::optional<std::vector<std::string>> compat;
  if (changes.Compat) {
    std::vector<std::string> levels;
    for (std::string_view level : base::SplitAt(*changes.Compat, ",")) {
      // Empty parts are skipped, so "no-invitations," gives one level and an empty string gives
      // none, which clears the list.
      if (level.empty()) continue;
      if (!KnownCompat(level)) return base::Fail(base::Errorf("share compat %q is invalid", level));
      levels.emplace_back(level);
    }
    compat = std::move(levels);
  }
  std::optional<std::pair<std::string, std::string>> pause;
  if (changes.Pause) {
    const std::string_view text = *changes.Pause;
    const size_t eq = text.find('=');
    // "LIST_SHELF" has no '=' and "=file" has no type; both are refused. The split is at the first
    // '=', so the file name may contain others.
    if (eq == std::string_view::npos || eq == 0)
      return base::Fail(base::Errorf("share pause %q is not TYPE=FILE", text));
    const std::string_view type = text.substr(0, eq);
    const auto& known = v1::TicketTypes();
    if (std::find(known.begin(), known.end(), type) == known.end())
      return base::Fail(base::Errorf("ticket type %q is unknown", type));
    const std::string_view file = text.substr(eq + 1);
    // Made absolute here: the server that pauses runs in another folder.
    pause = {std::string(type), file.empty() ? "" : fs::absolute(file).lexically_normal().string()};
  }
  auto lock = TAVREL_TRY(state.Lock());
  ShareSettings settings = TAVREL_TRY(ReadShareSettings(state));
  // The compat list is replaced as a whole, while a pause changes the entry of its own ticket type
  // and leaves the rest.
  if (compat) settings.Compat = *compat;
  if (pause) {
    // "TYPE=" with no file lifts the pause of that type; if there was none, nothing changes.
    if (pause->second.empty()) {
      settings.Pauses.erase(pause->first);
    } else {
      settings.Pauses[pause->first] = pause->second;
    }
  }
  return WriteRecordFile(state.dir() / kShareSettingsFile,
                         ShareSettingsFile{std::string(kShareSettingsSchema), settings});
}

}  // namespace tavrel::server
