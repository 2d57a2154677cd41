// archive.cpp: the private, hashed staging of a dump file for a creation from
// an archive.
//
// The selected dump is copied once into an owner-only carrier folder under
// the store ("archives/<operation id>/carrier/tavrel-archive.svndump") and
// hashed on the way; the carrier is what the initial import publishes. The
// source is checked against what was recorded at selection before and after
// the copy, so a dump that changes is never recorded as staged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/provisioning/content.hpp"
#include "pkg/provisioning/detail.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::provisioning {

namespace {

// The blank after the colon is part of the match: a file starting with
// "SVN-fs-dump-format-version:2" is refused.
constexpr std::string_view kDumpHeader = "SVN-fs-dump-format-version: ";
// Must stay at least as long as the 28 characters of kDumpHeader, or no dump would match.
constexpr size_t kHeaderProbe = 64;
// Also sets how often a long copy looks at its context, since the reader checks it once per piece.
constexpr size_t kCopyPiece = 256 * 1024;

// One hook for the whole process, shared by all stores; empty means no hook.
std::function<void(int64_t)>& CopyHook() {
  static std::function<void(int64_t)> hook;
  return hook;
}

// The staging folder of an operation, "<root>/archives/<operation id>".
std::string StagingDir(const Store& store, const std::string& canonical_id) {
  return base::JoinPath(base::JoinPath(store.root().native(), kArchivesFolderName), canonical_id);
}

// The path is recorded as LocalPath at creation and computed again for comparison by
// PrepareArchive and DiscardCompletedArchive. Changing the layout makes both refuse records
// written before.
std::string CarrierDir(const Store& store, const std::string& canonical_id) {
  return base::JoinPath(StagingDir(store, canonical_id), "carrier");
}

base::WallTime ToWallTime(const struct timespec& ts) {
  return base::WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Every read of an archive goes through this reader, which ends with the
// context's error once the context has ended: copies and hashes of a large
// dump run long, outside the store's lock.
class ArchiveReader {
 public:
  // Borrows the context and the descriptor: both must outlive the reader, and closing the
  // descriptor stays with the caller.
  ArchiveReader(const base::Context& ctx, int fd, std::string path) : ctx_(ctx), fd_(fd), path_(std::move(path)) {}

  // Up to n bytes; zero at the end of the file.
  base::Result<size_t> Read(char* buf, size_t n) {
    TAVREL_TRY(ctx_.Err());
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", path_, errno));
    }
  }

 private:
  const base::Context& ctx_;
  int fd_;
  std::string path_;
};

// Reads at most limit bytes through the reader, handing each piece to sink;
// returns the number of bytes read.
template <class Sink>
base::Result<int64_t> Pump(ArchiveReader& reader, int64_t limit, Sink&& sink) {
  std::string buf(kCopyPiece, '\0');
  int64_t total = 0;
  // With a limit of 700000 and full reads the pieces are 262144, 262144 and 175712 bytes.
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(buf.size())));
    const size_t got = TAVREL_TRY(reader.Read(buf.data(), want));
    // An early end is no error here; callers compare the returned total with the size they expect.
    if (got == 0) break;
    TAVREL_TRY(sink(std::string_view(buf.data(), got)));
    total += static_cast<int64_t>(got);
    // Runs after the sink took the piece, so total counts bytes already hashed and, in a copy,
    // written.
    if (CopyHook()) CopyHook()(total);
  }
  return total;
}

base::Result<struct stat> Fstat(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("fstat", path, errno));
  return st;
}

}  // namespace

namespace detail {

// Selection and PrepareArchive must both format through this function, because the recorded time
// is compared as text.
std::string ArchiveModifiedText(const struct timespec& mtime) {
  return base::FormatRFC3339Nano(base::LocalZoned(ToWallTime(mtime)));
}

void SetArchiveCopyHook(std::function<void(int64_t copied)> hook) { CopyHook() = std::move(hook); }

}  // namespace detail

// Records the selection only; the dump is neither copied nor checked for its header until
// PrepareArchive.
base::Result<Operation> Store::CreateValidatedArchive(const std::string& operation_id, const std::string& client_id,
                                                      const std::string& target, const std::string& name,
                                                      const std::string& source) {
  auto id = TAVREL_TRY(base::Uuid::Parse(operation_id));
  if (!base::IsAbsPath(source) || !base::IsAbsPath(target)) return base::Fail("archive paths must be absolute");
  std::error_code ec;
  // The record must hold the resolved path: PrepareArchive opens it with O_NOFOLLOW and would
  // refuse a link as the last component.
  const std::filesystem::path real = std::filesystem::canonical(source, ec);
  if (ec) return base::Fail(base::ErrnoError("resolve", source, ec.value()));
  const std::string resolved = real.native();
  // Overlap counts in both directions, a dump inside the target as well as a target below the
  // dump's path.
  if (base::PathsOverlap(resolved, target)) return base::Fail("archive must be outside the selected empty folder");
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", resolved, errno));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return base::Fail("archive must be a nonempty regular file");
  TAVREL_TRY(RequireInitialContent(resolved));

  // Size and Modified are the fingerprint PrepareArchive holds against the source before it
  // copies.
  ArchiveImport archive{.Source = resolved,
                        .Target = base::CleanPath(target),
                        .Size = static_cast<int64_t>(st.st_size),
                        .Modified = detail::ArchiveModifiedText(st.st_mtim)};
  // The carrier folder stands in as the local folder of the operation, with one path and the
  // dump's size as its snapshot.
  return CreateValidated(id.String(), client_id, CarrierDir(*this, id.String()), name, archive.Size, 1, archive);
}

// Can be called again after any interruption. Without an archive, or once it is loaded, the
// operation comes back as it is; with a digest the staged copy is hashed again; otherwise the
// source is copied and the digest recorded last.
base::Result<Operation> Store::PrepareArchive(const base::Context& ctx, const std::string& operation_id) {
  TAVREL_TRY(ctx.Err());
  auto op = TAVREL_TRY(Get(operation_id));
  if (!op.Archive) return op;
  const std::string carrier = CarrierDir(*this, op.OperationID);
  if (op.LocalPath != carrier) return base::Fail("archive staging does not match its operation");
  const ArchiveImport& a = *op.Archive;
  if (a.Completed || !a.LoadedUUID.empty()) return op;
  const std::string staged = base::JoinPath(carrier, kArchiveFileName);

  if (!a.Digest.empty()) {
    // Staged before: prove the copy is still the one recorded, never re-stage.
    base::UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return base::Fail(base::ErrnoError("open", staged, errno));
    ArchiveReader reader(ctx, fd.get(), staged);
    base::Sha256Stream hash;
    // Reading one byte past the recorded size exposes growth: for a size of 100, a longer file
    // yields 101 and fails the comparison, without being read to its end.
    const int64_t n = TAVREL_TRY(Pump(reader, a.Size + 1, [&](std::string_view piece) -> base::Status {
      hash.Update(piece);
      return base::Ok();
    }));
    if (n != a.Size || hash.HexDigest() != a.Digest) return base::Fail("archive snapshot changed");
    return op;
  }

  base::UniqueFd src(::open(a.Source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!src) return base::Fail(base::ErrnoError("open", a.Source, errno));
  // Taken from the open descriptor, so the checks concern the file that is copied, whatever
  // happens to the path.
  const struct stat before = TAVREL_TRY(Fstat(src.get(), a.Source));
  if (!S_ISREG(before.st_mode) || before.st_size != a.Size ||
      detail::ArchiveModifiedText(before.st_mtim) != a.Modified) {
    return base::Fail("archive source changed after selection");
  }
  const std::string head = TAVREL_TRY(base::ReadPrefix(src.get(), a.Source, kHeaderProbe));
  if (!head.starts_with(kDumpHeader)) return base::Fail("selected file is not an SVN archive");
  // The copy must include the probed header, so it starts at offset zero again.
  if (::lseek(src.get(), 0, SEEK_SET) != 0) return base::Fail(base::ErrnoError("seek", a.Source, errno));

  TAVREL_TRY(privatefile::EnsureDir(carrier));
  // Created in the carrier folder itself, so the rename below stays within one file system and
  // swaps the name in one step.
  auto temp = TAVREL_TRY(base::TempFile::Create(carrier, ".snapshot-", "", 0600));
  TAVREL_TRY(privatefile::Harden(temp.path()));
  ArchiveReader reader(ctx, src.get(), a.Source);
  // Hashed in the same pass as the write; the digest describes the copied bytes and not a second
  // reading of the source.
  base::Sha256Stream hash;
  const int64_t copied = TAVREL_TRY(Pump(reader, a.Size + 1, [&](std::string_view piece) -> base::Status {
    hash.Update(piece);
    return temp.Write(piece);
  }));

  const struct stat after = TAVREL_TRY(Fstat(src.get(), a.Source));
  struct stat now {};
  const bool path_ok = ::stat(a.Source.c_str(), &now) == 0;
  // The descriptor shows changes made in place, the path shows a replacement. A source renamed
  // away and replaced by an identical file passes every descriptor check and is caught by its
  // inode.
  if (copied != a.Size || after.st_size != before.st_size || !SameTime(after.st_mtim, before.st_mtim) || !path_ok ||
      now.st_dev != before.st_dev || now.st_ino != before.st_ino || !SameTime(now.st_mtim, before.st_mtim)) {
    return base::Fail("archive source changed while taking snapshot");
  }
  // Flushed before the rename, so the final name does not come to stand for content that was never
  // written out.
  TAVREL_TRY(temp.Sync());
  TAVREL_TRY(temp.Close());
  // Replaces a staged copy left by a run that ended before its digest was recorded.
  if (::rename(temp.path().c_str(), staged.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", temp.path().native() + " -> " + staged, errno));
  }
  temp.Release();
  base::IgnoreError(base::SyncDir(carrier), "the staged copy is proven by its digest on every later staging");

  const std::string digest = hash.HexDigest();
  // Until this succeeds the digest stays empty and the next call stages again. The conditions are
  // tested once more because the record may have changed during the long copy.
  return mutate(op.OperationID, [&](Operation& rec) -> base::Status {
    if (!rec.Archive || rec.LocalPath != carrier) return base::Fail("archive staging does not match its operation");
    rec.Archive->Digest = digest;
    return base::Ok();
  });
}

base::Result<Operation> Store::MarkArchiveLoaded(const std::string& operation_id, const std::string& loaded_uuid) {
  return mutate(operation_id, [&](Operation& op) -> base::Status {
    if (!op.Archive || op.State != kStateActive || op.Archive->Digest.empty()) {
      return base::Fail("archive carrier is not published");
    }
    auto loaded = TAVREL_TRY(base::Uuid::Parse(loaded_uuid));
    if (!op.Archive->LoadedUUID.empty()) {
      auto recorded = base::Uuid::Parse(op.Archive->LoadedUUID);
      // Compared as parsed UUIDs, so a different spelling of the same value is accepted; a
      // recorded value that does not parse is refused.
      if (!recorded || *recorded != loaded) return base::Fail("archive generation changed");
      return base::Ok();
    }
    op.Archive->LoadedUUID = loaded_uuid;
    return base::Ok();
  });
}

// Needs the loaded UUID, which MarkArchiveLoaded records only for an active operation with a
// staged digest. Repeating the call sets the same flag again.
base::Result<Operation> Store::CompleteArchive(const std::string& operation_id) {
  return mutate(operation_id, [&](Operation& op) -> base::Status {
    if (!op.Archive || op.State != kStateActive || op.Archive->LoadedUUID.empty()) {
      return base::Fail("archive generation is not confirmed");
    }
    op.Archive->Completed = true;
    return base::Ok();
  });
}

base::Status Store::DiscardCompletedArchive(const std::string& operation_id) {
  auto op = TAVREL_TRY(Get(operation_id));
  if (!op.Archive || !op.Archive->Completed) return base::Fail("archive import is not complete");
  const std::string staging = StagingDir(*this, op.OperationID);
  // The recursive removal below must not reach the user's dump or target folder, so neither may
  // contain the staging folder or lie inside it.
  if (op.LocalPath != CarrierDir(*this, op.OperationID) || base::PathsOverlap(staging, op.Archive->Source) ||
      base::PathsOverlap(staging, op.Archive->Target)) {
    return base::Fail("archive cleanup path does not match private staging");
  }
  // Each step down to the staging folder must be a real folder: a link put
  // in its place would have the removal delete whatever it points at.
  for (const std::string& dir : {root_.native(), base::JoinPath(root_.native(), kArchivesFolderName), staging}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      // A missing step means nothing is left to remove, which lets a repeated discard succeed.
      if (errno == ENOENT) return base::Ok();
      return base::Fail(base::ErrnoError("lstat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail("archive staging directory was redirected");
  }
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (ec) return base::Fail(base::ErrnoError("remove", staging, ec.value()));
  return base::Ok();
}

}  // namespace tavrel::provisioning
