/*
 * Moves repositories and recovery dumps between the state's folders so that a served or
 * downloadable folder appears in one rename or exchange, after the slow svnadmin work is done in a
 * staging place. Staging comes first, then SwapLoadedRepository or InstallRecovery; small JSON
 * records beside the data later decide who may fetch it and when SweepExpired removes it. The
 * changing steps look at what is already on disk, so a repeated call finishes or cleans up what an
 * earlier one began. Only ServeRecovery calls state.Lock, for its sweep.
 */
#include "cmd/tavrel-server/lifecycle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "cmd/tavrel-server/passport_tickets.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/whale.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using base::json::Value;

constexpr std::string_view kDeletedSchema = "tavrel-server.deleted/v1";
constexpr std::string_view kRecoverySchema = "tavrel-server.recovery/v1";
// The leading dot matters: SweepExpired and RecoveryKeyAccepted skip names that begin with one, so
// a half-written recovery is neither expired nor accepted for login.
constexpr std::string_view kStagingPrefix = ".staging-";
// 65536 bytes, applied to the file read and again to the JSON decoder.
constexpr size_t kLifecycleRecordCap = 64 << 10;
constexpr size_t kManifestCap = 1 << 20;

// Does not follow a symbolic link, so a dangling one still counts as present. A status that cannot
// be determined reads as absent.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The text what names the field or file in the error, since the parser sees only the value.
base::Result<base::WallTime> ParseTime(std::string_view text, const std::string& what) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Errorf("%s: %w", what, t.error()));
  return t->time;
}

base::Result<DeletedRepository> ReadDeletedRecord(const fs::path& file) {
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(file, kLifecycleRecordCap));
  auto v = TAVREL_TRY_WRAP(base::json::Decode(bytes, {.max_bytes = kLifecycleRecordCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  // The schema is checked before the other fields, so a record of another layout fails as
  // unsupported and not as one with a missing field.
  if (TAVREL_TRY(r.String("schema")) != kDeletedSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  DeletedRepository d;
  d.RepoID = TAVREL_TRY(r.String("repo_id"));
  d.Name = TAVREL_TRY(r.String("name"));
  d.Owner = TAVREL_TRY(r.OptionalString("owner")).value_or("");
  d.DeletedBy = TAVREL_TRY(r.OptionalString("deleted_by")).value_or("");
  d.RetainUntil = TAVREL_TRY(r.String("retain_until"));
  TAVREL_TRY(r.Finish(true));
  // Both forms are kept: RetainUntil is the text as stored, retain_until the parsed time that
  // expiry is compared with.
  d.retain_until = TAVREL_TRY(ParseTime(d.RetainUntil, file.string() + " retain_until"));
  return d;
}

// recovery/<operation id>/recovery.json.
struct RecoveryRecord {
  // Has to equal the name of the folder the record lies in; RecoveryOfKey refuses the record
  // otherwise.
  std::string OperationID;
  std::string ClientID;
  // Compared byte for byte with the output of NormalizeEd25519Key, so it has to be stored in that
  // same form.
  std::string PublicKey;
  // From this moment on, logins and downloads stop, but the files stay on disk.
  base::WallTime download_until{};
  // From this moment on, SweepExpired may remove the folder.
  base::WallTime admin_grace_until{};
};

base::Result<RecoveryRecord> ReadRecoveryRecord(const fs::path& file) {
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(file, kLifecycleRecordCap));
  auto v = TAVREL_TRY_WRAP(base::json::Decode(bytes, {.max_bytes = kLifecycleRecordCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  if (TAVREL_TRY(r.String("schema")) != kRecoverySchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  RecoveryRecord rec;
  rec.OperationID = TAVREL_TRY(r.String("operation_id"));
  rec.ClientID = TAVREL_TRY(r.String("client_id"));
  rec.PublicKey = TAVREL_TRY(r.String("public_key"));
  const std::string download = TAVREL_TRY(r.String("download_until"));
  const std::string grace = TAVREL_TRY(r.String("admin_grace_until"));
  TAVREL_TRY(r.Finish(true));
  rec.download_until = TAVREL_TRY(ParseTime(download, file.string() + " download_until"));
  rec.admin_grace_until = TAVREL_TRY(ParseTime(grace, file.string() + " admin_grace_until"));
  return rec;
}

// The tool ends its line with a newline, which has to go before the value is compared with a
// canonical UUID.
base::Result<std::string> SvnUUID(const fs::path& repo) {
  return std::string(base::TrimSpace(TAVREL_TRY(RunToolOutput({"svnlook", "uuid", repo.string()}))));
}

base::Result<int64_t> Youngest(const fs::path& repo) {
  const std::string out = TAVREL_TRY(RunToolOutput({"svnlook", "youngest", repo.string()}));
  const std::string_view text = base::TrimSpace(out);
  int64_t rev = -1;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), rev);
  // The whole text has to be one number: "12" gives 12, while "12x" stops the parser before the
  // end and is refused, as are empty and negative output.
  if (err != std::errc() || end != text.data() + text.size() || text.empty() || rev < 0)
    return base::Fail(base::Errorf("svnlook youngest %s: unexpected output %q", repo.string(), text));
  return rev;
}

// Whether the youngest tree of repo is the archive carrier: the one file
// kArchiveFileName at its root.
base::Result<bool> HoldsArchiveCarrier(const fs::path& repo) {
  // With -N only the root's direct entries are listed, so a large tree costs little here.
  const std::string out = TAVREL_TRY(RunToolOutput({"svnlook", "tree", "--full-paths", "-N", repo.string()}));
  std::vector<std::string_view> lines;
  for (std::string_view line : base::SplitAt(out, "\n"))
    if (!line.empty()) lines.push_back(line);
  // A carrier prints exactly "/" and the file name. A second file adds a third line, and a
  // directory of the same name would end in a slash, so neither matches.
  return lines.size() == 2 && lines[0] == "/" && lines[1] == kArchiveFileName;
}

// Stops at the first path that cannot be removed; the later ones then stay.
base::Status RemoveEach(std::initializer_list<fs::path> paths) {
  for (const fs::path& p : paths) TAVREL_TRY(detail::RemoveAll(p));
  return base::Ok();
}

base::Result<std::string> RecoveryRecordText(const RecoverySource& src) {
  Value v = Value::object();
  v["schema"] = kRecoverySchema;
  v["operation_id"] = src.OperationID;
  v["client_id"] = src.ClientID;
  v["public_key"] = src.PublicKey;
  // Without both times the record could not be read back, and so would neither admit its key nor
  // ever expire.
  if (!src.Manifest.DownloadUntil || !src.Manifest.AdminGraceUntil)
    return base::Fail("recovery retention is incomplete");
  v["download_until"] = base::FormatRFC3339Nano(*src.Manifest.DownloadUntil);
  v["admin_grace_until"] = base::FormatRFC3339Nano(*src.Manifest.AdminGraceUntil);
  return base::json::Encode(v, detail::kFileLayout);
}

// The size and lower-case SHA-256 of a file, read in pieces.
base::Status HashFile(const fs::path& file, int64_t& size, std::string& sha256) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Fail(base::ErrnoError("open", file.string(), errno));
  base::Sha256Stream hash;
  std::array<char, 64 << 10> buf;
  size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", file.string(), errno));
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // Counted from the bytes hashed, not taken from the file's metadata, so size and digest
    // describe the same content.
    size += n;
  }
  sha256 = hash.HexDigest();
  return base::Ok();
}

// The installed recovery of a canonical operation the key may use, or nothing.
std::optional<RecoveryRecord> RecoveryOfKey(const State& state, const std::string& operation_id,
                                            std::string_view public_key) {
  // The identifier becomes a path component here, so callers pass only the result of
  // CanonicalUUID.
  auto rec = ReadRecoveryRecord(state.recovery_dir() / operation_id / "recovery.json");
  // An unreadable record, a foreign one and another key's all give the same empty answer, which
  // lets ServeRecovery refuse them alike.
  if (!rec || rec->OperationID != operation_id || rec->PublicKey != public_key) return std::nullopt;
  return *rec;
}

}  // namespace

fs::path DeletedRepositoryFolder(const State& state, std::string_view repo_id) {
  return state.deleted_dir() / std::string(repo_id) / "repository";
}

base::Status RetainDeletedRepository(const State& state, const RepositoryRecord& rec, std::string_view deleted_by,
                                     std::string_view retain_until) {
  // The name and the identifier below become path components, so both are checked before any path
  // is built from them.
  TAVREL_TRY(ValidateRepositoryName(rec.Name));
  const std::string id = TAVREL_TRY(v1::CanonicalUUID("repo_id", rec.RepoID));
  // Parsed only as a check. A record with an unreadable time would be skipped by every sweep and
  // the repository kept for good.
  TAVREL_TRY(ParseTime(retain_until, "retain_until"));
  const fs::path dir = state.deleted_dir() / id;
  TAVREL_TRY(base::MakeDirs(dir, 0700));
  Value v = Value::object();
  v["schema"] = kDeletedSchema;
  v["repo_id"] = id;
  v["name"] = rec.Name;
  if (!rec.Owner.empty()) v["owner"] = rec.Owner;
  if (!deleted_by.empty()) v["deleted_by"] = std::string(deleted_by);
  v["retain_until"] = std::string(retain_until);
  // The record is written before the folder moves. If the process stops in between, the repository
  // is still at its served place and a second call completes the move; the other order could leave
  // a moved folder without a record.
  TAVREL_TRY(base::WriteFileAtomic(dir / "deleted.json", base::json::Encode(v, detail::kFileLayout), {.mode = 0600}));
  const fs::path from = state.repositories_root() / rec.Name;
  const fs::path to = DeletedRepositoryFolder(state, id);
  // On a repeated call the folder is already at its new place, so only the record is written
  // again.
  if (Exists(from) && !Exists(to)) {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("rename", from.string(), errno));
    // The rename changes two directories, and both have to reach the disk for the move to survive
    // a crash.
    TAVREL_TRY(base::SyncDir(state.repositories_root()));
    TAVREL_TRY(base::SyncDir(dir));
  }
  return base::Ok();
}

base::Result<std::optional<DeletedRepository>> FindDeletedRepository(const State& state, std::string_view repo_id,
                                                                     base::WallTime now) {
  const std::string id = TAVREL_TRY(v1::CanonicalUUID("repo_id", repo_id));
  const fs::path file = state.deleted_dir() / id / "deleted.json";
  if (!Exists(file)) return std::optional<DeletedRepository>();
  DeletedRepository d = TAVREL_TRY(ReadDeletedRecord(file));
  // The record alone is not enough, because it is written before the folder moves. At now equal to
  // retain_until the repository already counts as gone, the same boundary SweepExpired uses, even
  // if no sweep has run yet.
  if (d.RepoID != id || now >= d.retain_until || !Exists(DeletedRepositoryFolder(state, id)))
    return std::optional<DeletedRepository>();
  return std::optional<DeletedRepository>(std::move(d));
}

base::Status SweepExpired(const State& state, base::WallTime now) {
  std::error_code ec;
  if (fs::is_directory(state.deleted_dir(), ec)) {
    // Read at most once, and only when an expired repository with a valid identifier turns up.
    std::optional<Registry> reg;
    for (const auto& entry : fs::directory_iterator(state.deleted_dir(), ec)) {
      // A record that cannot be read is left for an administrator rather
      // than taken as expired.
      auto d = ReadDeletedRecord(entry.path() / "deleted.json");
      if (!d || now < d->retain_until) continue;
      TAVREL_TRY(detail::RemoveAll(entry.path()));
      // The repository's large files go with it, unless a repository of the
      // same identity is hosted again.
      auto id = v1::CanonicalUUID("repo_id", d->RepoID);
      if (!id) continue;
      if (!reg) reg = TAVREL_TRY(state.ReadRegistry());
      if (reg->FindRepository(*id) == nullptr) TAVREL_TRY(detail::RemoveAll(WhaleRepositoryFolder(state, *id)));
    }
  }
  if (fs::is_directory(state.recovery_dir(), ec)) {
    for (const auto& entry : fs::directory_iterator(state.recovery_dir(), ec)) {
      // A staging belongs to a ticket being answered or one whose answer
      // waits for its change; the next attempt of that ticket clears it.
      if (entry.path().filename().string().starts_with(".")) continue;
      auto rec = ReadRecoveryRecord(entry.path() / "recovery.json");
      // Here too an unreadable record keeps its folder. The test uses the grace time, not the
      // download time, so an expired download remains for the administrator.
      if (rec && now >= rec->admin_grace_until) TAVREL_TRY(detail::RemoveAll(entry.path()));
    }
  }
  return base::Ok();
}

base::Result<StagedLoad> StageDumpLoad(const State& state, const RepositoryRecord& repo,
                                       std::optional<int64_t> keep_last, std::string_view new_uuid) {
  TAVREL_TRY(ValidateRepositoryName(repo.Name));
  const std::string uuid = TAVREL_TRY(v1::CanonicalUUID("new uuid", new_uuid));
  const fs::path live = state.repositories_root() / repo.Name;
  TAVREL_TRY(base::MakeDirs(state.loads_dir(), 0700));
  const fs::path target = state.loads_dir() / uuid;
  const fs::path source = state.loads_dir() / (uuid + ".source");
  const fs::path carrier = state.loads_dir() / (uuid + ".carrier.svndump");
  const fs::path dump = state.loads_dir() / (uuid + ".svndump");
  // Clears what an interrupted attempt left under these names; loading into a leftover repository
  // would append revisions to it.
  TAVREL_TRY(RemoveEach({target, source, carrier, dump}));
  // Wrapped in a lambda so that each early return inside still passes the cleanup below.
  auto staged = [&]() -> base::Result<StagedLoad> {
    StagedLoad out;
    out.OldUUID = TAVREL_TRY(SvnUUID(live));
    // Taken before anything is copied, so that a commit at any later point shows up in the second
    // look. It is the live repository's number even when the dump comes from a carrier, whose
    // revisions are counted separately.
    const int64_t live_youngest = TAVREL_TRY(Youngest(live));
    fs::path from = live;
    if (TAVREL_TRY(HoldsArchiveCarrier(live))) {
      // The carried dump is first loaded into a scratch repository, because a revision range can
      // only be cut from a repository and not from a dump file.
      TAVREL_TRY(RunToolToFile({"svnlook", "cat", live.string(), std::string(kArchiveFileName)}, carrier));
      TAVREL_TRY(RunTool({"svnadmin", "create", source.string()}));
      TAVREL_TRY(RunTool({"svnadmin", "load", "-q", "--file", carrier.string(), source.string()}));
      from = source;
    }
    const int64_t youngest = TAVREL_TRY(Youngest(from));
    int64_t low = youngest >= 1 ? 1 : 0;
    // With youngest 10 and keep_last 3, low is 10 - 3 + 1 = 8 and the range "8:10" holds three
    // revisions. A keep_last below 1, or one not smaller than youngest, leaves the full range
    // "1:10"; a repository without commits gives "0:0".
    if (keep_last && *keep_last >= 1 && *keep_last < youngest) low = youngest - *keep_last + 1;
    out.SourceRevisionRange = base::Sprintf("%d:%d", low, youngest);
    // Without --incremental, svnadmin writes the first revision of the range as a full tree, so
    // "8:10" loads into an empty repository, where those revisions become 1 to 3.
    TAVREL_TRY(
        RunTool({"svnadmin", "dump", "-q", "-r", out.SourceRevisionRange, "--file", dump.string(), from.string()}));
    TAVREL_TRY(RunTool({"svnadmin", "create", target.string()}));
    TAVREL_TRY(RunTool({"svnadmin", "load", "-q", "--file", dump.string(), target.string()}));
    // Has to follow the load, since loading into an empty repository takes over the UUID found in
    // the dump.
    TAVREL_TRY(RunTool({"svnadmin", "setuuid", target.string(), uuid}));
    // The swap replaces the whole repository folder, hooks included, so the hook has to be in
    // place beforehand.
    TAVREL_TRY(InstallPassportHook(state, target));
    // A commit that came in meanwhile would be lost by the swap.
    if (TAVREL_TRY(Youngest(live)) != live_youngest)
      return base::Fail(base::Errorf("repository %q changed while its dump was loaded", repo.Name));
    const std::string version = TAVREL_TRY(RunToolOutput({"svnadmin", "--version", "--quiet"}));
    out.ToolVersions = {{"svnadmin", std::string(base::TrimSpace(version))}};
    // Only target stays, for SwapLoadedRepository to find under the same UUID.
    TAVREL_TRY(RemoveEach({source, carrier, dump}));
    return out;
  }();
  if (!staged) base::IgnoreError(RemoveEach({target, source, carrier, dump}), "the failure that ended the load tells");
  return staged;
}

base::Status SwapLoadedRepository(const State& state, std::string_view repo_id, std::string_view new_uuid) {
  const std::string uuid = TAVREL_TRY(v1::CanonicalUUID("new uuid", new_uuid));
  const fs::path staged = state.loads_dir() / uuid;
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* rec = reg.FindRepository(repo_id);
  // Deleted since: nothing is swapped in.
  if (!rec) return detail::RemoveAll(staged);
  TAVREL_TRY(ValidateRepositoryName(rec->Name));
  const fs::path live = state.repositories_root() / rec->Name;
  // The exchange already happened in an earlier call, and the staged name holds the old repository
  // if anything. Exchanging again would bring the old one back, so this test comes before the one
  // for a missing staging.
  if (TAVREL_TRY(SvnUUID(live)) == uuid) return detail::RemoveAll(staged);
  if (!Exists(staged)) return base::Fail(base::Errorf("staged load of repository %s is missing", rec->RepoID));
  // One step: the served name leads to the old repository or to the new
  // one, never to none; the old one is left at the staged name.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0)
    return base::Fail(base::ErrnoError("exchange", live.string(), errno));
  TAVREL_TRY(base::SyncDir(state.repositories_root()));
  TAVREL_TRY(base::SyncDir(state.loads_dir()));
  // After the exchange this path holds the old repository, so this is where its data is deleted.
  return detail::RemoveAll(staged);
}

base::Result<bool> RecoveryInstalled(const State& state, std::string_view operation_id) {
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", operation_id));
  // The folder's presence is enough, because InstallRecovery renames it into place with its files
  // already written.
  return Exists(state.recovery_dir() / op);
}

base::Result<v1::RealmRecoveryManifest> StageRecovery(const State& state, RecoverySource src) {
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", src.OperationID));
  const fs::path staging = state.recovery_dir() / (std::string(kStagingPrefix) + op);
  TAVREL_TRY(detail::RemoveAll(staging));
  auto made = [&]() -> base::Result<v1::RealmRecoveryManifest> {
    TAVREL_TRY(base::MakeDirs(staging, 0700));
    v1::RealmRecoveryManifest manifest = src.Manifest;
    // The archive list is built only from the dumps made below, whatever the caller passed in.
    manifest.Archives.clear();
    for (const RecoveryRepository& repo : src.Repositories) {
      // Size and digest start empty and are filled in by HashFile once the dump is complete.
      v1::RealmRecoveryArchive archive{base::Uuid::NewRandom().String(), repo.RepoID, "", 0};
      const fs::path file = staging / (archive.ArchiveID + ".svndump");
      TAVREL_TRY(RunTool({"svnadmin", "dump", "-q", "--file", file.string(), repo.Repository.string()}));
      // svnadmin creates the file with permissions that depend on the umask, so they are narrowed
      // to the owner here.
      if (::chmod(file.c_str(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", file.string(), errno));
      TAVREL_TRY(HashFile(file, archive.Size, archive.SHA256));
      manifest.Archives.push_back(std::move(archive));
    }
    const std::string text = TAVREL_TRY(v1::Marshal(manifest));
    // Stored as encoded text so that a "list" request can send these bytes without encoding the
    // manifest again.
    TAVREL_TRY(base::WriteFileAtomic(staging / "manifest.json", text, {.mode = 0600}));
    TAVREL_TRY(base::WriteFileAtomic(staging / "recovery.json", TAVREL_TRY(RecoveryRecordText(src)), {.mode = 0600}));
    return manifest;
  }();
  if (!made) base::IgnoreError(detail::RemoveAll(staging), "the failure that ended the preparation tells");
  return made;
}

base::Status InstallRecovery(const State& state, std::string_view operation_id) {
  const std::string op = TAVREL_TRY(v1::CanonicalUUID("operation_id", operation_id));
  const fs::path staging = state.recovery_dir() / (std::string(kStagingPrefix) + op);
  const fs::path final = state.recovery_dir() / op;
  // A repeated call after a successful rename ends here; a staging made again in the meantime is
  // dropped and the installed archives keep their identifiers.
  if (Exists(final)) return detail::RemoveAll(staging);
  if (!Exists(staging)) return base::Fail(base::Errorf("staged recovery of operation %s is missing", op));
  // Manifest, record and dumps become visible together, as the whole folder changes its name at
  // once.
  if (::rename(staging.c_str(), final.c_str()) != 0)
    return base::Fail(base::ErrnoError("rename", staging.string(), errno));
  return base::SyncDir(state.recovery_dir());
}

bool RecoveryKeyAccepted(const State& state, std::string_view public_key, base::WallTime now) {
  // Normalized first, because the stored key is compared as text.
  auto key = NormalizeEd25519Key(public_key);
  if (!key) return false;
  std::error_code ec;
  if (!fs::is_directory(state.recovery_dir(), ec)) return false;
  for (const auto& entry : fs::directory_iterator(state.recovery_dir(), ec)) {
    if (entry.path().filename().string().starts_with(".")) continue;
    auto rec = ReadRecoveryRecord(entry.path() / "recovery.json");
    // The time is checked here because an expired recovery stays on disk through its grace. One
    // matching record is enough; unreadable ones are passed over.
    if (rec && rec->PublicKey == *key && now < rec->download_until) return true;
  }
  return false;
}

int ServeRecovery(const State& state, std::string_view public_key, sshserver::Streams& io,
                  const std::shared_ptr<base::Clock>& clock) {
  // One answer for every operation this key does not hold, so a session
  // learns nothing of the others.
  const auto unknown = [&] { return detail::Refuse(io, "recovery operation is unknown"); };
  auto key = NormalizeEd25519Key(public_key);
  if (!key) return unknown();
  // A "get" with two canonical UUIDs takes 3 + 1 + 36 + 1 + 36 = 77 characters, so 256 leaves
  // ample room.
  auto line = detail::ReadRequestLine(io, 256);
  if (!line) return detail::Refuse(io, "read recovery request: " + line.error().Message());
  // These are views into the request line, which has to outlive them.
  std::vector<std::string_view> words;
  // An overlong line leaves words empty and so falls into the refusal below; repeated blanks yield
  // no empty words.
  if (!line->too_large) {
    for (std::string_view w : base::SplitAt(line->text, " "))
      if (!w.empty()) words.push_back(w);
  }
  const bool list = words.size() == 2 && words[0] == "list";
  const bool get = words.size() == 3 && words[0] == "get";
  if (!list && !get) return detail::Refuse(io, "recovery request must be list or get");
  // Read once, so the sweep and the expiry check judge by the same moment.
  const base::WallTime now = clock->WallNow();
  {
    // The lock covers only the sweep and ends with this block, so a slow download does not hold up
    // other work on the state.
    auto lock = state.Lock();
    if (!lock) return detail::Refuse(io, lock.error().Message());
    if (auto st = SweepExpired(state, now); !st) return detail::Refuse(io, st.error().Message());
  }
  auto op = v1::CanonicalUUID("operation_id", words[1]);
  if (!op) return unknown();
  const auto rec = RecoveryOfKey(state, *op, *key);
  if (!rec) return unknown();
  // Comes after the key has matched, so only the holder of the operation can learn that it has
  // expired.
  if (now >= rec->download_until) return detail::Refuse(io, "automatic recovery download has expired");
  const fs::path dir = state.recovery_dir() / *op;
  auto manifest_text = base::ReadFileLimited(dir / "manifest.json", kManifestCap);
  if (!manifest_text) return detail::Refuse(io, manifest_text.error().Message());
  // The newline is added for the answer only; the stored file has none added.
  if (list) return io.Write(*manifest_text + "\n") ? 0 : 1;

  v1::RealmRecoveryManifest manifest;
  if (auto st = v1::DecodeResultPayload(*manifest_text, manifest); !st) return detail::Refuse(io, st.error().Message());
  const v1::RealmRecoveryArchive* archive = nullptr;
  // The requested identifier is only compared with the manifest's entries and never used to build
  // a path itself.
  for (const auto& a : manifest.Archives)
    if (a.ArchiveID == words[2]) archive = &a;
  if (!archive) return unknown();
  // The identifier was written by this server as a canonical UUID; checked
  // again all the same before it names a file.
  auto archive_id = v1::CanonicalUUID("archive_id", archive->ArchiveID);
  if (!archive_id || *archive_id != archive->ArchiveID) return unknown();
  const fs::path file = dir / (*archive_id + ".svndump");
  // Once open, the file stays readable through this descriptor even if another session's sweep
  // removes its name during the download.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return detail::Refuse(io, base::ErrnoError("open", file.string(), errno).Message());
  std::array<char, 64 << 10> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return detail::Refuse(io, base::ErrnoError("read", file.string(), errno).Message());
    if (n == 0) break;
    // If the client is gone there is nobody to tell, so only the exit status reports it.
    if (!io.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return 1;
  }
  return 0;
}

}  // namespace tavrel::server
