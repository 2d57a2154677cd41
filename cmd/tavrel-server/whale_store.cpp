/*
 * Keeps the on-disk state of large-file generations and reads and commits their published records
 * in a hosted Subversion repository. Work on one path's folder starts with LockedPath::Take; the
 * object it yields lists, writes and removes generations, while the free function Read needs no
 * lock object. Records on disk and in the repository are both parsed strictly through
 * IdentityFrom, so a malformed one becomes an error and not a half-filled value. The repository
 * half runs svnlook and svnmucc as child processes and takes revisions from their text output.
 * Throughout, an empty optional means busy or absent, and an error means that the question could
 * not be answered.
 */
#include "cmd/tavrel-server/whale_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/whale.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::server::whale {

namespace {

namespace fs = std::filesystem;
namespace vz = vozuv::v1;
using base::json::Value;

// 65536 bytes, applied alike to a generation's record on disk and to a record read from the
// repository.
constexpr size_t kMaxRecordBytes = 64 << 10;
// svnlook's code for a path that the revision does not hold.
constexpr std::string_view kPathNotFound = "E160013";
// Bounds how late a freed lock is noticed: a wait of 2 s is about 40 tries.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// The keys written here must stay the ones IdentityFrom reads, or generation records already on
// disk stop loading.
Value IdentityValue(const vz::Identity& id) {
  Value v = Value::object();
  v["logical_repo_id"] = id.LogicalRepoID;
  v["logical_path"] = id.LogicalPath;
  v["generation_id"] = id.GenerationID;
  v["expected_size"] = id.ExpectedSize;
  v["sha256"] = id.SHA256;
  return v;
}

// Parsing the fields is not enough: the identity must also pass vz::Validate before it is
// returned. The text in what prefixes that error, so it shows which record was bad.
base::Result<vz::Identity> IdentityFrom(const Value& v, const std::string& what) {
  base::json::ObjectReader r(v, what);
  vz::Identity id;
  id.LogicalRepoID = TAVREL_TRY(r.String("logical_repo_id"));
  id.LogicalPath = TAVREL_TRY(r.String("logical_path"));
  id.GenerationID = TAVREL_TRY(r.String("generation_id"));
  id.ExpectedSize = TAVREL_TRY(r.Int("expected_size"));
  id.SHA256 = TAVREL_TRY(r.String("sha256"));
  TAVREL_TRY(r.Finish(true));
  TAVREL_TRY_WRAP(vz::Validate(id), what);
  return id;
}

// The whole text has to be one non-negative decimal number: "42" gives 42, while "", "42x", "-1"
// and a number too large for int64_t are errors. Surrounding white space is refused too, so
// callers trim first.
base::Result<int64_t> ParseRevision(std::string_view text, std::string_view what) {
  int64_t rev = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rev);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || rev < 0)
    return base::Fail(base::Errorf("%s: unexpected output %q", what, text));
  return rev;
}

// A failed tool run arrives as an error whose message is the only thing examined here, so the
// match is on svnlook's error code, not on its wording.
bool PathMissing(const base::Error& e) { return e.Message().find(kPathNotFound) != std::string::npos; }

}  // namespace

// The generation id becomes the file name as it stands, so it must be a canonical UUID; List finds
// records by exactly that form.
fs::path RecordFile(const fs::path& folder, std::string_view generation_id) {
  return folder / (std::string(generation_id) + ".json");
}

fs::path DataFile(const fs::path& folder, std::string_view generation_id) {
  return folder / (std::string(generation_id) + ".data");
}

// Tries the lock at least once, even with a zero wait. An empty result means another holder kept
// it for the whole wait; an error means the folder or lock file failed, or ctx ended the sleep.
// The deadline uses the steady clock, so setting the system time neither shortens nor extends it.
base::Result<std::optional<LockedPath>> LockedPath::Take(const base::Context& ctx, const fs::path& folder,
                                                         base::Clock::Duration wait) {
  TAVREL_TRY(base::MakeDirs(folder, 0700));
  const fs::path file = folder / "lock";
  // O_CLOEXEC matters for the lock: an flock belongs to the open file description, so a child tool
  // that inherited it could keep the path locked after this process closed its own copy.
  // O_NOFOLLOW makes the open fail if "lock" is a symbolic link.
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open", file.string(), errno));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<LockedPath>(LockedPath(folder, std::move(fd)));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("lock", file.string(), errno));
    if (std::chrono::steady_clock::now() >= until) return std::optional<LockedPath>();
    TAVREL_TRY(ctx.Sleep(kLockPoll));
  }
}

// One unreadable or inconsistent record fails the whole listing, so a caller never decides on a
// partial view. A record that vanishes before it is read is skipped.
base::Result<std::vector<Generation>> LockedPath::List() const {
  std::vector<Generation> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // 36 characters of UUID plus 5 of ".json"; this passes over the lock file, the data files and
    // any other name in the folder.
    if (!name.ends_with(".json") || name.size() != 36 + 5) continue;
    const std::string id = name.substr(0, 36);
    if (!vz::CanonicalUUID(id)) continue;
    if (auto g = TAVREL_TRY(Read(folder_, id))) out.push_back(std::move(*g));
  }
  if (ec) return base::Fail(base::ErrnoError("list", folder_.string(), ec.value()));
  return out;
}

// Only the record is written, never the data file, so the bytes up to DurableOffset must be synced
// before this call; otherwise a crash could leave a record that promises bytes the disk does not
// hold.
base::Status LockedPath::Write(const Generation& g) const {
  Value v = Value::object();
  v["schema"] = kGenerationSchema;
  v["identity"] = IdentityValue(g.Identity);
  v["durable_offset"] = g.DurableOffset;
  v["published_revision"] = g.PublishedRevision;
  v["replaced"] = g.Replaced;
  v["updated_at"] = base::FormatRFC3339Nano(g.UpdatedAt);
  return base::WriteFileAtomic(RecordFile(folder_, g.Identity.GenerationID), base::json::Encode(v, detail::kFileLayout),
                               {.mode = 0600});
}

// The record stays untouched, its durable offset included. Bytes already gone count as success, so
// the call can be repeated; syncing the folder makes the removal last through a crash.
base::Status LockedPath::DropBytes(std::string_view generation_id) const {
  const fs::path data = DataFile(folder_, generation_id);
  if (::unlink(data.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("remove", data.string(), errno));
  return base::SyncDir(folder_);
}

// The bytes go first and the record last. If this stops in between, List still finds the
// generation and Remove can run again; the other order could leave a data file that no listing
// shows.
base::Status LockedPath::Remove(std::string_view generation_id) const {
  TAVREL_TRY(DropBytes(generation_id));
  const fs::path rec = RecordFile(folder_, generation_id);
  if (::unlink(rec.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", rec.string(), errno));
  return base::SyncDir(folder_);
}

// Only a missing file gives the empty result; one that is too large, does not decode or has
// another schema is an error, so damage is not mistaken for a generation that never existed.
base::Result<std::optional<Generation>> Read(const fs::path& folder, std::string_view generation_id) {
  const fs::path file = RecordFile(folder, generation_id);
  auto bytes = base::ReadFileLimited(file, kMaxRecordBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<Generation>();
    return base::Fail(bytes.error());
  }
  const std::string what = file.string();
  const Value v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kMaxRecordBytes}), what);
  base::json::ObjectReader r(v, what);
  if (TAVREL_TRY(r.String("schema")) != kGenerationSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", what));
  const Value* identity = TAVREL_TRY(r.OptionalObject("identity"));
  if (!identity) return base::Fail(base::Errorf("%s: identity is missing", what));
  Generation g;
  g.Identity = TAVREL_TRY(IdentityFrom(*identity, what + ": identity"));
  g.DurableOffset = TAVREL_TRY(r.Int("durable_offset"));
  g.PublishedRevision = TAVREL_TRY(r.Int("published_revision"));
  g.Replaced = TAVREL_TRY(r.Bool("replaced"));
  const std::string updated = TAVREL_TRY(r.String("updated_at"));
  TAVREL_TRY(r.Finish(true));
  g.UpdatedAt = TAVREL_TRY_WRAP(base::ParseRFC3339(updated), what + ": updated_at").time;
  // The record must name the generation its file is named for, and its offset must lie within the
  // content: for an expected size of 100, offsets 0 to 100 pass and 101 is refused.
  if (g.Identity.GenerationID != generation_id || g.DurableOffset < 0 || g.DurableOffset > g.Identity.ExpectedSize ||
      g.PublishedRevision < 0)
    return base::Fail(base::Errorf("%s: record is inconsistent", what));
  return std::optional<Generation>(std::move(g));
}

// Hashes at most the first n bytes. A shorter file is no error: the returned size is then below n,
// so the caller must compare it as well as the digest. Bytes after n are not looked at. pread
// leaves the descriptor's file position alone.
base::Result<FileDigest> DigestPrefix(int fd, int64_t n) {
  base::Sha256Stream sha;
  std::vector<char> buf(1 << 20);
  FileDigest out;
  while (out.size < n) {
    // With n at 2.5 MiB and full reads, this asks for 1 MiB, 1 MiB and then 0.5 MiB; a short read
    // only moves the next offset by what arrived.
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - out.size, static_cast<int64_t>(buf.size())));
    const ssize_t got = ::pread(fd, buf.data(), want, out.size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::ErrnoError("read", errno));
    if (got == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
    out.size += got;
  }
  out.sha256 = sha.HexDigest();
  return out;
}

base::Result<vz::Identity> DecodeRecord(std::string_view bytes) {
  if (bytes.size() > kMaxRecordBytes) return base::Fail("large-file record exceeds limit");
  const Value v = TAVREL_TRY_WRAP(base::json::Decode(bytes, {.max_bytes = kMaxRecordBytes}), "large-file record");
  base::json::ObjectReader r(v, "large-file record");
  if (TAVREL_TRY(r.String("schema")) != kWhaleRecordSchema) return base::Fail("large-file record: unsupported schema");
  const Value* identity = TAVREL_TRY(r.OptionalObject("identity"));
  TAVREL_TRY(r.Finish(true));
  if (!identity) return base::Fail("large-file record: identity is missing");
  return IdentityFrom(*identity, "large-file record: identity");
}

// A path absent at rev gives the empty result; every other svnlook failure stays an error, so a
// broken repository does not look like an unpublished file.
base::Result<std::optional<std::string>> ReadRecordText(const HostedRepo& repo, std::string_view logical_path,
                                                        int64_t rev) {
  auto text =
      RunToolOutput({"svnlook", "cat", "-r", std::to_string(rev), repo.dir.string(), WhaleRecordPath(logical_path)});
  if (!text) {
    if (PathMissing(text.error())) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

base::Result<int64_t> LastChange(const HostedRepo& repo, std::string_view logical_path, int64_t rev) {
  // "REVISION   PATH", "--------   ----", then the newest change first.
  const std::string history = TAVREL_TRY(RunToolOutput(
      {"svnlook", "history", "-r", std::to_string(rev), "-l", "1", repo.dir.string(), WhaleRecordPath(logical_path)}));
  const std::vector<std::string_view> lines = base::SplitAt(history, "\n");
  if (lines.size() < 3) return base::Fail(base::Errorf("svnlook history: unexpected output %q", history));
  const std::string_view row = base::TrimSpace(lines[2]);
  // The third line holds the change: "     7   /a.json" is trimmed to start at 7 and cut at the
  // first space, giving 7. The result must lie between 1 and rev.
  const int64_t changed = TAVREL_TRY(ParseRevision(row.substr(0, row.find(' ')), "svnlook history"));
  if (changed < 1 || changed > rev) return base::Fail(base::Errorf("svnlook history: unexpected output %q", history));
  return changed;
}

// Both lookups use the same rev, so identity and revision describe one state. The revision is the
// one that last changed the record: written in 7 and read at 12, it answers 7.
base::Result<std::optional<RecordAt>> ReadRecord(const HostedRepo& repo, std::string_view logical_path, int64_t rev) {
  const std::optional<std::string> text = TAVREL_TRY(ReadRecordText(repo, logical_path, rev));
  if (!text) return std::optional<RecordAt>();
  RecordAt at;
  at.identity = TAVREL_TRY(DecodeRecord(*text));
  at.revision = TAVREL_TRY(LastChange(repo, logical_path, rev));
  return std::optional<RecordAt>(std::move(at));
}

base::Result<int64_t> CommitRecord(const State& state, const HostedRepo& repo, int64_t base,
                                   const vz::Identity& identity) {
  const std::string base_text = std::to_string(base);
  const std::string folder_url = FileURL(repo.dir / kWhaleRecordsFolder);
  // Probes whether the records folder exists at base. Only "path not found" leads to a mkdir
  // later; any other failure ends here, before anything is committed.
  auto folder =
      RunToolOutput({"svnlook", "tree", "-r", base_text, "-N", repo.dir.string(), std::string(kWhaleRecordsFolder)});
  if (!folder && !PathMissing(folder.error())) return base::Fail(folder.error());
  // The random suffix keeps simultaneous commits from sharing, and deleting, each other's scratch
  // folder.
  const fs::path scratch = state.dir() / (".whale-" + TAVREL_TRY(base::RandomHex()));
  // Wrapped in a lambda so that an early return from any step inside still reaches the removal of
  // the scratch folder below.
  auto committed = [&]() -> base::Result<std::string> {
    TAVREL_TRY(base::MakeDirs(scratch, 0700));
    const fs::path file = scratch / "record.json";
    TAVREL_TRY(base::WriteFileAtomic(file, WhaleRecordJSON(identity), {.mode = 0600}));
    // Passing base as the baseline makes svnmucc refuse the put if the record changed after that
    // revision, instead of overwriting the newer one.
    std::vector<std::string> argv = {"svnmucc",
                                     "--non-interactive",
                                     "--no-auth-cache",
                                     "--config-dir",
                                     (scratch / "svn-config").string(),
                                     "-r",
                                     base_text,
                                     "-m",
                                     base::Sprintf("Tavrel large file, generation %s", identity.GenerationID)};
    // svnmucc applies all its actions as one revision, so the folder and its first record appear
    // together or not at all.
    if (!folder) {
      argv.push_back("mkdir");
      argv.push_back(folder_url);
    }
    argv.push_back("put");
    argv.push_back(file.string());
    argv.push_back(FileURL(repo.dir / WhaleRecordPath(identity.LogicalPath)));
    return RunToolOutput(argv);
  }();
  const auto cleaned = detail::RemoveAll(scratch);
  // The commit's own error is reported ahead of a cleanup error, which would otherwise hide the
  // cause.
  const std::string out = TAVREL_TRY(committed);
  TAVREL_TRY(cleaned);
  // "r<revision> committed by <author> at <time>"
  const std::string_view text = base::TrimSpace(out);
  // For "r42 committed by ..." the space is at index 3, so the two characters after the "r" are
  // parsed as 42.
  const size_t space = text.find(' ');
  if (!text.starts_with("r") || space == std::string_view::npos)
    return base::Fail(base::Errorf("svnmucc: unexpected output %q", text));
  return ParseRevision(text.substr(1, space - 1), "svnmucc");
}

}  // namespace tavrel::server::whale
