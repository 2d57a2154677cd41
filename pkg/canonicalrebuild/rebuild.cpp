// rebuild.cpp: the rebuild's job record, receipt, fingerprints, plan, acceptance and locks.
#include "pkg/canonicalrebuild/rebuild.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/file_lease.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/commit/cache_proof.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::canonicalrebuild {

using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateIdentityPath;
using wcidentity::ValidateWorkingCopyIdentity;
using detail::acceptCanonicalWorkingCopy;
using detail::canonicalProofHash;
using detail::planCanonicalWorkingCopy;

namespace {

namespace fs = std::filesystem;
using winlayer::FileStat;

// Every read asks for at most 65536 bytes. canonicalProofHash checks the context before each read,
// so cancelling the hash of a large file takes effect after at most one chunk.
constexpr size_t kReadChunk = 64 << 10;

// The metadata files whose content decides what is pending, as the snapshot
// names them; on disk ".tavrel" becomes the metadata folder's current name.
constexpr const char* kMetadataEntries[] = {
    ".tavrel/commit_cache/transaction.json",
    ".tavrel/commit_cache/previous-transaction.json",
    ".tavrel/commit_cache/cache.json",
    ".tavrel/state/working-copy.json",
    client::kWriterRecordPath,
};

const base::Error& ErrJobInvalid() {
  static const base::Error e =
      base::Error::New("canonical recovery receipt belongs to another working copy or is invalid");
  return e;
}

// A stage that is not known counts as unfinished here, so a receipt carrying one is never set
// aside as history; validateCanonicalJob refuses it instead.
bool FinishedStage(const std::string& stage) { return stage == kStageDone || stage == kStageFailed; }

bool KnownStage(const std::string& stage) {
  for (const char* s :
       {kStageAccepted, kStagePrepared, kStageDisabled, kStageArchived, kStageInstalled, kStageDone, kStageFailed}) {
    if (stage == s) return true;
  }
  return false;
}

std::string WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The offset is the one in force at t itself, so a summer time and a winter time can give
// different values on the same machine.
int64_t LocalOffsetSeconds(base::WallTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

std::string LocalRFC3339(base::WallTime t) {
  base::ZonedTime z;
  z.time = t;
  z.offset_seconds = static_cast<int32_t>(LocalOffsetSeconds(t));
  z.utc_z = z.offset_seconds == 0;
  return base::FormatRFC3339Nano(z);
}

// The key names and value forms go straight into the digests. Changing any of them changes every
// digest, and fingerprints stored in an existing receipt would no longer match an untouched
// folder.
base::json::Value FileJSON(const CanonicalRecoveryFile& f) {
  base::json::Value v = base::json::Value::object();
  v["Path"] = f.Path;
  v["Hash"] = f.Hash;
  v["Size"] = f.Size;
  v["Directory"] = f.Directory;
  return v;
}

// Both lists go into one flat array, a first, so order counts and the border between them is not
// recorded. No clash arises in a snapshot: the walk never emits a path under the root's .svn or
// .tavrel, where the metadata entries live.
std::string FilesDigest(const std::vector<CanonicalRecoveryFile>& a, const std::vector<CanonicalRecoveryFile>& b) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& f : a) arr.push_back(FileJSON(f));
  for (const auto& f : b) arr.push_back(FileJSON(f));
  return base::Sha256Hex(base::json::Encode(arr));
}

base::Error NotPlainFile(const std::string& path) {
  return base::Error::New(base::Sprintf("not a plain file: %s", path));
}

// The names in a folder, in byte order.
base::Result<std::vector<std::string>> SortedNames(const fs::path& dir) {
  // The error_code overloads turn an unreadable folder into a returned error rather than an
  // exception.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::Fail(base::ErrnoError("open", dir.native(), ec.value()));
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  // A failed increment also turns the iterator into the end iterator, so the loop alone cannot
  // tell a broken listing from a complete one. Without this check a truncated folder would be
  // fingerprinted as if it were whole.
  if (ec) return base::Fail(base::ErrnoError("read", dir.native(), ec.value()));
  // The file system returns names in no particular order. Sorting makes two walks of the same tree
  // yield the same entries in the same order, and therefore the same digest.
  std::sort(names.begin(), names.end());
  return names;
}

// Collects entries depth first, each folder ahead of its contents. The context and the metadata
// name are held by reference and must outlive the walk.
struct SnapshotWalk {
  const base::Context& ctx;
  const std::string& metadata;
  std::vector<CanonicalRecoveryFile> files;

  base::Status Walk(const fs::path& dir, const std::string& rel_dir) {
    auto names = TAVREL_TRY(SortedNames(dir));
    for (const std::string& name : names) {
      TAVREL_TRY(ctx.Err());
      const fs::path full = dir / name;
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      auto st = TAVREL_TRY(winlayer::StatNoFollow(full));
      // The comparison uses the path relative to the root, so only the top-level .svn and metadata
      // folder are skipped. A "sub/.svn" falls through to the refusal below, and so does a
      // top-level ".tavrel" while metadata names the disabled folder.
      if (rel == ".svn" || rel == metadata) {
        if (st.kind != FileStat::Kind::kDirectory) return base::Fail("recovery refuses aliased metadata");
        continue;
      }
      if (st.kind == FileStat::Kind::kSymlink || name == ".svn" || name == ".tavrel") {
        return base::Fail(base::Sprintf("recovery refuses symlink/nested working copy: %s", rel));
      }
      CanonicalRecoveryFile f;
      f.Path = rel;
      f.Directory = st.kind == FileStat::Kind::kDirectory;
      // Folders are recorded with an empty hash and size 0, so adding or removing even an empty
      // folder changes the digest.
      if (f.Directory) {
        files.push_back(f);
        TAVREL_TRY(Walk(full, rel));
        continue;
      }
      // Sockets, pipes and devices reach this call too; it refuses them as not plain files, which
      // ends the whole walk.
      auto d = TAVREL_TRY(canonicalProofHash(ctx, full.string(), false));
      f.Hash = d.hash;
      f.Size = d.size;
      files.push_back(std::move(f));
    }
    return base::Ok();
  }
};

std::string ParentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// The receipt's bytes when it exists as a plain file of allowed size.
base::Result<std::optional<std::string>> ReadReceiptBytes(const std::string& path) {
  // A missing receipt is a success with an empty optional; every other lookup failure is an error.
  // Callers depend on that difference to tell "no rebuild" from "cannot tell".
  auto st = winlayer::StatNoFollow(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return std::optional<std::string>();
    return base::Fail(st.error());
  }
  if (st->kind != FileStat::Kind::kRegular || st->size > kCanonicalReceiptMax) {
    return base::Fail("invalid canonical recovery receipt file");
  }
  // The limit applies again during the read, because the file may have grown since its size was
  // looked up.
  auto bytes = base::ReadFileLimited(path, kCanonicalReceiptMax);
  if (!bytes) {
    // A failure with no errno behind it did not come from a system call, so it gets the same
    // message as a file of the wrong kind or size.
    if (base::ErrnoOf(bytes.error()) == 0) return base::Fail("invalid canonical recovery receipt file");
    return base::Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The shape half of the root check: absolute, clean, not the file system's
// root, not the home folder.
base::Status CanonicalRootShape(const std::string& root) {
  // The last test catches the file system's root, since the parent of "/" is "/" itself.
  if (!base::IsAbsPath(root) || base::CleanPath(root) != root || fs::path(root).parent_path() == fs::path(root)) {
    return base::Fail("canonical recovery requires a specific absolute working-copy directory");
  }
  const fs::path home = winlayer::HomeDir();
  // Letter case is ignored, so with home "/home/u" the root "/home/U" is refused as well. When no
  // home folder is known the test is skipped.
  if (!home.empty() && base::ToLower(base::CleanPath(home.string())) == base::ToLower(root)) {
    return base::Fail("canonical recovery refuses the home directory");
  }
  return base::Ok();
}

bool SameAttachment(const CanonicalRecoveryJob& job, const config::Repo& repo) {
  return job.ServerID == repo.ServerID && job.RepoID == repo.ID && job.RepoURL == repo.RepoURL;
}

// A finished receipt of another attachment goes aside, so that the new
// attachment at the same place is not stopped for good by history.
base::Status SupersedeReceipt(const std::string& path, const std::string& bytes, const CanonicalRecoveryJob& job,
                              const config::Repo& repo) {
  // The caller may have read its bytes before the lock was taken. Reading again under the lock and
  // demanding identical bytes keeps a receipt written in between from being moved away.
  auto now = TAVREL_TRY(ReadReceiptBytes(path));
  if (!now || *now != bytes) return base::Fail(ErrJobInvalid());  // changed under us: judge it next time
  // The ID comes from the file, but the caller has already parsed it as a UUID, so no free text
  // ends up in the new name.
  const std::string aside = path + ".superseded-" + job.ID;
  // With RENAME_NOREPLACE the call fails when the target name exists, so a receipt set aside
  // earlier is not overwritten.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::Errorf("set aside canonical recovery receipt: %w",
                                   base::ErrnoError("rename", path + " -> " + aside, errno)));
  }
  base::IgnoreError(base::SyncDir(ParentOf(path)), "the rename is already visible; a lost sync only repeats it");
  talk::With("rebuild:" + repo.ID)
      .Warnf("finished canonical recovery receipt of %s %s (%s) set aside as %s; the settings now name %s %s (%s)",
             job.ServerID, job.RepoID, job.RepoURL, aside, repo.ServerID, repo.ID, repo.RepoURL);
  return base::Ok();
}

}  // namespace

namespace detail {

// The receipt read; lock_held tells that the caller already holds the
// recovery lock (setting a finished receipt aside needs it).
base::Result<std::optional<CanonicalRecoveryJob>> readCanonicalJobLocked(const config::Repo& repo, bool lock_held) {
  const std::string root = base::CleanPath(repo.LocalPath);
  TAVREL_TRY(CanonicalRootShape(root));
  const std::string path = CanonicalJobPath(root);
  {
    auto st = winlayer::StatNoFollow(path);
    if (!st) {
      if (base::IsNotExist(st.error())) return std::optional<CanonicalRecoveryJob>();
      return base::Fail(st.error());
    }
  }
  TAVREL_TRY(ValidateIdentityPath(root));
  auto bytes = TAVREL_TRY(ReadReceiptBytes(path));
  // The receipt can vanish between the first lookup and this read; that also reads as none.
  if (!bytes) return std::optional<CanonicalRecoveryJob>();
  auto job = TAVREL_TRY(DecodeCanonicalJob(*bytes));
  // A foreign receipt that is unfinished or has no valid UUID skips this branch and is turned down
  // by validateCanonicalJob below, so it stays in place and blocks.
  if (!SameAttachment(job, repo) && FinishedStage(job.Stage) && base::Uuid::Parse(job.ID)) {
    // A flock belongs to one open of the file, so taking the lock a second time would report busy
    // even within the same process. A caller inside WithCanonicalRecoveryLock must therefore pass
    // lock_held as true.
    base::Status aside = lock_held ? SupersedeReceipt(path, *bytes, job, repo)
                                   : WithCanonicalRecoveryLock(CanonicalJobPath(root) + ".lock", [&] {
                                       return SupersedeReceipt(path, *bytes, job, repo);
                                     });
    if (!aside) return base::Fail(base::Join({ErrJobInvalid(), aside.error()}));
    return std::optional<CanonicalRecoveryJob>();
  }
  TAVREL_TRY(validateCanonicalJob(job, repo));
  return std::optional<CanonicalRecoveryJob>(std::move(job));
}

}  // namespace detail

// A new job field has to be added both here and in DecodeCanonicalJob, or its value is lost once
// the job is read back from a receipt or marker.
std::string EncodeCanonicalJob(const CanonicalRecoveryJob& job) {
  base::json::Value v = base::json::Value::object();
  v["Schema"] = job.Schema;
  v["ID"] = job.ID;
  v["ServerID"] = job.ServerID;
  v["RepoID"] = job.RepoID;
  v["RepoURL"] = job.RepoURL;
  v["Root"] = job.Root;
  v["TransactionID"] = job.TransactionID;
  v["RepositoryUUID"] = job.RepositoryUUID;
  v["Snapshot"] = job.Snapshot;
  v["UserSnapshot"] = job.UserSnapshot;
  v["Writer"] = job.Writer;
  v["WriterHash"] = job.WriterHash;
  v["Head"] = job.Head;
  v["Expires"] = LocalRFC3339(job.Expires);
  v["Stage"] = job.Stage;
  return base::json::Encode(v);
}

base::Result<CanonicalRecoveryJob> DecodeCanonicalJob(std::string_view bytes) {
  auto v = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kCanonicalReceiptMax}));
  CanonicalRecoveryJob job;
  // The struct starts out with a valid Schema and Stage. A JSON null returns before the fields are
  // read, so without clearing them it would decode to a job that seems to carry both. As it is,
  // the result is empty and fails validateCanonicalJob.
  job.Schema.clear();
  job.Stage.clear();
  if (v.is_null()) return job;
  base::json::ObjectReader r(v, "canonical recovery job");
  // Stores an empty string when the key is missing, which leaves it to validateCanonicalJob to
  // decide which fields may be empty.
  auto text = [&](std::string_view key, std::string& out) -> base::Status {
    auto got = TAVREL_TRY(r.OptionalString(key));
    out = got.value_or("");
    return base::Ok();
  };
  TAVREL_TRY(text("Schema", job.Schema));
  TAVREL_TRY(text("ID", job.ID));
  TAVREL_TRY(text("ServerID", job.ServerID));
  TAVREL_TRY(text("RepoID", job.RepoID));
  TAVREL_TRY(text("RepoURL", job.RepoURL));
  TAVREL_TRY(text("Root", job.Root));
  TAVREL_TRY(text("TransactionID", job.TransactionID));
  TAVREL_TRY(text("RepositoryUUID", job.RepositoryUUID));
  TAVREL_TRY(text("Snapshot", job.Snapshot));
  TAVREL_TRY(text("UserSnapshot", job.UserSnapshot));
  TAVREL_TRY(text("Writer", job.Writer));
  TAVREL_TRY(text("WriterHash", job.WriterHash));
  job.Head = TAVREL_TRY(r.OptionalInt("Head")).value_or(0);
  std::string expires;
  TAVREL_TRY(text("Expires", expires));
  // Only the instant is kept; the offset in the text has no effect on later comparisons.
  if (!expires.empty()) job.Expires = TAVREL_TRY(base::ParseRFC3339(expires)).time;
  TAVREL_TRY(text("Stage", job.Stage));
  return job;
}

// For "/srv/wc" this gives "/srv/wc.tavrel-server-recovery.json". Being outside the folder, the
// receipt is not part of the snapshot and stays where it is when the folder is renamed.
std::string CanonicalJobPath(const std::string& root) { return root + ".tavrel-server-recovery.json"; }

namespace detail {

// Nothing but Root and ID goes in, so a job read back after a restart yields the same paths
// without storing them. With Root "/srv/wc" and ID X, the archive is
// "/srv/wc.tavrel-server-recovery-X-original", a sibling of the working copy.
CanonicalPaths canonicalPaths(const CanonicalRecoveryJob& job) {
  CanonicalPaths p;
  p.receipt = CanonicalJobPath(job.Root);
  p.lock = p.receipt + ".lock";
  p.fresh = job.Root + ".tavrel-server-recovery-" + job.ID + "-new";
  p.archive = job.Root + ".tavrel-server-recovery-" + job.ID + "-original";
  p.copies = "!kolizje/conflicted-copy-" + job.ID;
  p.disabled = ".tavrel-recovery-disabled-" + job.ID;
  return p;
}

std::string canonicalMarkerPath(const std::string& root) {
  return (fs::path(root) / ".tavrel" / "state" / "canonical-recovery.json").string();
}

std::string canonicalWriterRecordPath(const std::string& root) {
  return (fs::path(root) / client::kWriterRecordPath).string();
}

// The metadata list is left empty, so this digest stays the same when only the pending queue or
// the writer record changes.
std::string canonicalFilesDigest(const std::vector<CanonicalRecoveryFile>& entries) { return FilesDigest(entries, {}); }

base::Result<CanonicalFileDigest> canonicalProofHash(const base::Context& ctx, const std::string& path, bool queue) {
  // The kind is looked up before opening because a read-only open of a named pipe would block
  // until a writer appears.
  auto st = TAVREL_TRY(winlayer::StatNoFollow(path));
  if (st.kind != FileStat::Kind::kRegular) return base::Fail(NotPlainFile(path));
  int raw;
  do {
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the lookup.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::ErrnoError("open", path, errno));
  base::UniqueFd fd(raw);
  base::Sha256Stream sha;
  std::string whole;
  int64_t size = 0;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    TAVREL_TRY(ctx.Err());
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    const std::string_view got(buf.data(), static_cast<size_t>(n));
    // The proof form needs the complete text, so a commit cache is gathered in memory, while other
    // files are hashed chunk by chunk and never held whole.
    if (queue) {
      whole.append(got);
    } else {
      sha.Update(got);
      size += n;
    }
  }
  if (queue) {
    // Hash and size both describe the proof bytes, not the file. Rewriting the cache in a way that
    // leaves its proof form unchanged therefore keeps the snapshot digest.
    const std::string proof = commit::RecoveryCacheProofBytes(whole);
    return CanonicalFileDigest{base::Sha256Hex(proof), static_cast<int64_t>(proof.size())};
  }
  return CanonicalFileDigest{sha.HexDigest(), size};
}

base::Result<std::string> canonicalHash(const base::Context& ctx, const std::string& path) {
  auto d = TAVREL_TRY(canonicalProofHash(ctx, path, false));
  return d.hash;
}

base::Result<CanonicalSnapshot> canonicalSnapshotMetadata(const base::Context& ctx, const std::string& root,
                                                          const std::string& metadata) {
  TAVREL_TRY(validateCanonicalRoot(root));
  SnapshotWalk walk{ctx, metadata, {}};
  TAVREL_TRY(walk.Walk(root, ""));
  std::vector<CanonicalRecoveryFile> meta;
  for (const char* literal : kMetadataEntries) {
    std::string on_disk = literal;
    // The first seven characters are ".tavrel", so substr(7) keeps the slash: with metadata
    // ".tavrel-recovery-disabled-X", ".tavrel/state/working-copy.json" is read from
    // ".tavrel-recovery-disabled-X/state/working-copy.json".
    if (on_disk.starts_with(".tavrel/")) on_disk = metadata + on_disk.substr(7);
    const std::string full = (fs::path(root) / on_disk).string();
    TAVREL_TRY(ValidateIdentityPath(ParentOf(full)));
    CanonicalRecoveryFile f;
    // The entry keeps the fixed name rather than the one on disk, so the digest is the same before
    // and after the metadata folder is renamed.
    f.Path = literal;
    auto d = canonicalProofHash(ctx, full, std::string_view(literal) == ".tavrel/commit_cache/cache.json");
    if (!d) {
      // Only a missing file becomes "absent"; an unreadable one fails the snapshot. Since "absent"
      // can never equal a real hash, creating or deleting a metadata file always shows up, even if
      // it is empty.
      if (!base::IsNotExist(d.error())) return base::Fail(d.error());
      f.Hash = "absent";
    } else {
      f.Hash = d->hash;
      f.Size = d->size;
    }
    meta.push_back(std::move(f));
  }
  CanonicalSnapshot out;
  // The digest must be computed before the next line moves the entries out of the walk.
  out.digest = FilesDigest(walk.files, meta);
  out.files = std::move(walk.files);
  return out;
}

base::Result<CanonicalSnapshot> canonicalSnapshot(const base::Context& ctx, const std::string& root) {
  return canonicalSnapshotMetadata(ctx, root, ".tavrel");
}

base::Status validateCanonicalRoot(const std::string& root) {
  TAVREL_TRY(CanonicalRootShape(root));
  return ValidateIdentityPath(root);
}

// Expires is deliberately left out of these checks: the time limit applies to acceptance alone, so
// an accepted job can still be resumed long after it. Writer may be empty, meaning that no
// transaction held the record.
base::Status validateCanonicalJob(const CanonicalRecoveryJob& job, const config::Repo& repo) {
  // Only the lengths are tested, which is enough to reject missing or cut-off digests.
  const bool hex64 = job.Snapshot.size() == 64 && job.UserSnapshot.size() == 64 && job.WriterHash.size() == 64;
  if (!base::Uuid::Parse(job.ID) || job.Schema != kCanonicalJobSchema || job.Root != base::CleanPath(repo.LocalPath) ||
      !SameAttachment(job, repo) || job.TransactionID.empty() || job.RepositoryUUID.empty() || job.Head < 0 || !hex64) {
    return base::Fail(ErrJobInvalid());
  }
  if (!KnownStage(job.Stage)) return base::Fail("invalid canonical recovery stage");
  return validateCanonicalRoot(job.Root);
}

base::Result<std::optional<CanonicalRecoveryJob>> readCanonicalJob(const config::Repo& repo) {
  return detail::readCanonicalJobLocked(repo, false);
}

}  // namespace detail

base::Status WriteCanonicalJSON(const std::string& path, const CanonicalRecoveryJob& job) {
  TAVREL_TRY(ValidateIdentityPath(ParentOf(path)));
  auto st = winlayer::StatNoFollow(path);
  if (st) {
    // Anything but a regular file at this name is refused before the atomic write could replace
    // it.
    if (st->kind != FileStat::Kind::kRegular) return base::Fail("canonical receipt is not a regular file");
  } else if (!base::IsNotExist(st.error())) {
    return base::Fail(st.error());
  }
  base::AtomicWriteOptions opts = base::StateFileStyle(".canonical-receipt-", "");
  return base::WriteFileAtomic(path, EncodeCanonicalJob(job), opts);
}

namespace detail {

base::Result<std::string> canonicalNativeOwner(const base::Context& ctx, client::Client& svn, const std::string& root) {
  auto* inspector = client::Offering(&svn, client::Operation::kInspectCommitWriter);
  if (inspector == nullptr) return base::Fail("canonical recovery requires native writer inspection");
  return inspector->InspectCommitWriter(ctx, root);
}

// The key has to start the trimmed line and be followed directly by a colon. "Repository UUID"
// finds "Repository UUID: 12ab" and returns "12ab", while "Repository" does not match that line
// and "URL" does not match "Relative URL:".
std::string canonicalInfoField(std::string_view info, std::string_view key) {
  size_t at = 0;
  // A last line without a newline is still examined: end becomes the text's length, and at then
  // moves one past it, which ends the loop.
  while (at <= info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with(key) && trimmed.substr(key.size()).starts_with(":")) {
      return std::string(base::TrimSpace(trimmed.substr(key.size() + 1)));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace detail

// Apart from outer blanks and trailing slashes the comparison is byte for byte, so a difference in
// letter case or percent-encoding counts as another URL.
bool InfoHasURL(std::string_view info, std::string_view url) {
  const std::string want = WithoutTrailingSlashes(base::TrimSpace(url));
  size_t at = 0;
  while (at <= info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = base::TrimSpace(info.substr(at, end - at));
    if (line.starts_with("URL:") && WithoutTrailingSlashes(base::TrimSpace(line.substr(4))) == want) return true;
    at = end + 1;
  }
  return false;
}

namespace detail {

// Every failure along the way, be it a bad path, an unreadable marker or broken JSON, gives false,
// so false does not prove that the marker is absent.
bool canonicalInstalled(const std::string& root, const CanonicalRecoveryJob& job) {
  if (!ValidateIdentityPath(root)) return false;
  auto bytes = ReadReceiptBytes(canonicalMarkerPath(root));
  if (!bytes || !*bytes) return false;
  auto marker = DecodeCanonicalJob(**bytes);
  if (!marker) return false;
  // The marker keeps the stage it was written with while the receipt's stage moves on, so the
  // stage is levelled before all fields are compared.
  marker->Stage = job.Stage;
  return *marker == job;
}

// A lookup that fails for another reason, such as missing permission, counts as existing, so a
// caller does not take a name it cannot inspect for a free one.
bool canonicalExists(const std::string& path) {
  auto st = winlayer::StatNoFollow(path);
  return st || !base::IsNotExist(st.error());
}

}  // namespace detail

base::Status WithCanonicalRecoveryLock(const std::string& lock_path, const std::function<base::Status()>& step) {
  auto st = winlayer::StatNoFollow(lock_path);
  if (st) {
    if (st->kind != FileStat::Kind::kRegular) return base::Fail(base::ErrnoError("lock", lock_path, EINVAL));
  } else if (!base::IsNotExist(st.error())) {
    return base::Fail(st.error());
  }
  // The variable is not used again, but its lifetime is that of the lock: it lasts until step has
  // returned. The step must not try to take the same lock again.
  auto fd = TAVREL_TRY(winlayer::OpenFileLease(lock_path, winlayer::LeaseMode::kExclusive));
  return step();
}

namespace detail {

base::Status withCanonicalWriterLease(const std::string& writer_path, const std::function<base::Status(int fd)>& step) {
  auto seen = TAVREL_TRY(winlayer::StatNoFollow(writer_path));
  if (seen.kind != FileStat::Kind::kRegular) return base::Fail(base::ErrnoError("lease", writer_path, EINVAL));
  auto seen_volume = TAVREL_TRY(winlayer::VolumeSerial(writer_path));
  int raw;
  do {
    // There is no O_CREAT, so a missing writer record is never created here.
    raw = ::open(writer_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::ErrnoError("open", writer_path, errno));
  base::UniqueFd fd(raw);
  auto opened = TAVREL_TRY(winlayer::StatFd(fd.get(), writer_path));
  auto opened_volume = TAVREL_TRY(winlayer::VolumeSerialFd(fd.get(), writer_path));
  // Inode numbers are unique only within one file system, hence the volume is compared too. A
  // lease on a file that was swapped in after the lookup would not be on the record first seen.
  if (opened.inode != seen.inode || opened_volume != seen_volume) return base::Fail("native writer inode changed");
  TAVREL_TRY(winlayer::LockFileLease(fd.get(), writer_path, winlayer::LeaseMode::kExclusive));
  // The descriptor is only lent: it is closed when this function returns, so step must neither
  // close it nor keep it.
  return step(fd.get());
}

base::Result<CanonicalPlan> planCanonicalWorkingCopy(const base::Context& ctx, const config::Repo& repo,
                                                     client::Client& svn, const std::string& transaction_id,
                                                     int64_t head, base::Clock& clock) {
  if (repo.Sparse) return base::Fail("canonical reconstruction of a sparse attachment is not supported");
  const std::string root = base::CleanPath(repo.LocalPath);
  TAVREL_TRY(ValidateWorkingCopyIdentity(root, ExpectedWorkingCopyIdentity(repo.ServerID, repo.ID, repo.RepoURL)));
  auto receipt = TAVREL_TRY(readCanonicalJob(repo));
  // A finished receipt does not stop a new plan; acceptance later writes over it.
  if (receipt && !FinishedStage(receipt->Stage)) {
    return base::Fail("canonical recovery already requires completion; restart Tavrel");
  }
  const std::string writer = TAVREL_TRY(canonicalNativeOwner(ctx, svn, root));
  const std::string info = TAVREL_TRY(svn.GetInfo(ctx, root));
  const std::string uuid = canonicalInfoField(info, "Repository UUID");
  if (!InfoHasURL(info, repo.RepoURL) || uuid.empty()) {
    return base::Fail("canonical recovery repository identity is unavailable");
  }
  auto snapshot = TAVREL_TRY(canonicalSnapshot(ctx, root));
  // The snapshot accepts a missing writer record as "absent", but this hash does not, so planning
  // fails without the record.
  const std::string writer_hash = TAVREL_TRY(canonicalHash(ctx, canonicalWriterRecordPath(root)));
  auto status = TAVREL_TRY(svn.Status(ctx, root, {}));

  CanonicalPlan out;
  CanonicalRecoveryJob& job = out.job;
  job.ID = base::Uuid::NewRandom().String();
  job.ServerID = repo.ServerID;
  job.RepoID = repo.ID;
  job.RepoURL = repo.RepoURL;
  job.Root = root;
  job.TransactionID = transaction_id;
  job.RepositoryUUID = uuid;
  job.Snapshot = snapshot.digest;
  job.UserSnapshot = canonicalFilesDigest(snapshot.files);
  job.Writer = writer;
  job.WriterHash = writer_hash;
  job.Head = head;
  job.Expires = clock.WallNow() + kCanonicalPlanLifetime;
  job.Stage = kStageAccepted;

  // The paths are built from Root and ID, so both must be set before this call.
  const CanonicalPaths paths = canonicalPaths(job);
  commit::CommitRecoveryPlan& plan = out.plan;
  plan.plan_id = job.ID;
  plan.repo_id = repo.ID;
  plan.transaction_id = transaction_id;
  plan.head_revision = head;
  plan.choice = std::string(commit::kChoiceServerRebuildPreserveLocal);
  plan.conflict_copy = paths.copies;
  plan.archive = paths.archive;
  plan.expires_at = base::FormatRFC3339Nano(job.Expires);
  // An empty property state counts as unchanged, an empty item state does not. Item "normal" with
  // empty Props is left out of the plan, while "unversioned" is listed.
  auto quiet = [](const std::string& s, bool props) { return s == "normal" || s == "none" || (props && s.empty()); };
  for (const client::StatusEntry& e : status) {
    // Status paths keep the platform separator; a backslash is part of a
    // Linux file name and stays as it is.
    const std::string& rel = e.Path;
    // The slash in the prefix matters: ".tavrel/state" is skipped, but a user's ".tavrelnotes" is
    // still listed.
    if (rel == ".tavrel" || rel.starts_with(".tavrel/")) continue;
    if (!(quiet(e.Item, false) && quiet(e.Props, true))) plan.paths.push_back(rel);
    // This test is independent of the one above, so a conflicted entry can be in both lists, and
    // one whose item and properties are unchanged is in conflicts only.
    if (e.Conflicted || e.Item == "conflicted" || e.Props == "conflicted") plan.conflicts.push_back(rel);
  }
  return out;
}

base::Status acceptCanonicalWorkingCopy(const base::Context& ctx, const config::Repo& repo, client::Client& svn,
                                        const std::optional<CanonicalRecoveryJob>& held, const std::string& plan_id,
                                        base::Clock& clock) {
  // The limit itself still counts: a plan made at 12:00:00 can be accepted at 12:02:00 but not
  // later. A newer plan replaces the held job, so the older plan's ID no longer matches.
  if (!held || held->ID != plan_id || clock.WallNow() > held->Expires) {
    return base::Fail("canonical recovery plan expired or changed");
  }
  CanonicalRecoveryJob job = *held;
  TAVREL_TRY(validateCanonicalJob(job, repo));
  auto owner = canonicalNativeOwner(ctx, svn, job.Root);
  // A failed inspection is treated like a changed owner. The owner must equal the one seen at plan
  // time, including the case where both are empty.
  if (!owner || *owner != job.Writer)
    return base::Fail("native writer changed or is active; canonical recovery refused");
  auto snapshot = TAVREL_TRY(canonicalSnapshot(ctx, job.Root));
  // The digest covers user files and queue metadata together, so an edit to either since planning
  // lands here.
  if (snapshot.digest != job.Snapshot) return base::Fail("local files or queue changed; request a new recovery plan");
  const CanonicalPaths paths = canonicalPaths(job);
  // The full walk and hashing are done before the lock is taken, so the lock covers only the
  // receipt check and the write.
  return WithCanonicalRecoveryLock(paths.lock, [&]() -> base::Status {
    // Of two acceptances, the one that gets the lock second finds the first one's unfinished
    // receipt and stops, so it cannot overwrite a job already under way.
    auto receipt = TAVREL_TRY(detail::readCanonicalJobLocked(repo, true));
    if (receipt && !FinishedStage(receipt->Stage)) return base::Fail("canonical recovery already accepted");
    job.Stage = kStageAccepted;
    return WriteCanonicalJSON(paths.receipt, job);
  });
}

}  // namespace detail

// The hooks hold their own copy of the settings and share ownership of client, slot and clock, so
// they may outlive the caller's objects.
CanonicalRecoveryHooks MakeCanonicalRecoveryHooks(config::Repo repo, std::shared_ptr<client::Client> svn,
                                                  std::shared_ptr<CanonicalPlanSlot> slot,
                                                  std::shared_ptr<base::Clock> clock) {
  CanonicalRecoveryHooks hooks;
  hooks.plan = [repo, svn, slot, clock](const base::Context& ctx, const std::string& transaction_id,
                                        int64_t head) -> base::Result<commit::CommitRecoveryPlan> {
    // The slot is emptied before anything can fail, so a failed attempt does not leave the
    // previous plan open to acceptance.
    slot->Set(std::nullopt);
    if (!svn) return base::Fail("canonical recovery requires native writer inspection");
    auto planned = TAVREL_TRY(planCanonicalWorkingCopy(ctx, repo, *svn, transaction_id, head, *clock));
    slot->Set(planned.job);
    return planned.plan;
  };
  hooks.accept = [repo, svn, slot, clock](const base::Context& ctx, const std::string& plan_id) -> base::Status {
    if (!svn) return base::Fail("canonical recovery plan expired or changed");
    // Get returns a copy, so a plan made during the acceptance does not change the job being
    // checked.
    return acceptCanonicalWorkingCopy(ctx, repo, *svn, slot->Get(), plan_id, *clock);
  };
  return hooks;
}

}  // namespace tavrel::canonicalrebuild
