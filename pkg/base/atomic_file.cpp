// atomic_file.cpp: atomic replacement, exclusive creation and capped reads.
#include "pkg/base/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/digest.hpp"
#include "pkg/base/file_stamp.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::base {
namespace {

std::filesystem::path DirOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// O_EXCL creation in place, for file systems without hard links. A failure
// after the creation removes the half-written file.
Status CreateDirect(const std::filesystem::path& path, const std::filesystem::path& dir, std::string_view bytes,
                    mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) return Fail(ErrnoError("create", path.native(), errno));
  Status st = Ok();
  if (::fchmod(fd, mode & 07777) != 0) st = Fail(ErrnoError("chmod", path.native(), errno));
  if (st) st = WriteAll(fd, bytes, path);
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("fsync", path.native(), errno));
  if (::close(fd) != 0 && st && errno != EINTR) st = Fail(ErrnoError("close", path.native(), errno));
  if (!st) {
    ::unlink(path.c_str());
    return st;
  }
  return SyncDir(dir);
}

}  // namespace

Status WriteAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would never end the loop.
    if (n <= 0) return Fail(ErrnoError("write", path.native(), n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> RandomHex() { return LowerHex(TAVREL_TRY(RandomBytes(8))); }

Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  // mkdir first: the common case (the folder exists) costs one call, and a
  // file in the way is named by the mkdir that met it.
  if (::mkdir(dir.c_str(), mode & 07777) != 0) {
    const int code = errno;
    if (code == EEXIST) {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
      return Fail(ErrnoError("mkdir", dir.native(), ENOTDIR));
    }
    const std::filesystem::path parent = dir.parent_path();
    if (code != ENOENT || parent.empty() || parent == dir) return Fail(ErrnoError("mkdir", dir.native(), code));
    TAVREL_TRY(MakeDirs(parent, mode));
    if (::mkdir(dir.c_str(), mode & 07777) != 0) {
      if (errno == EEXIST) return Ok();  // created concurrently
      return Fail(ErrnoError("mkdir", dir.native(), errno));
    }
  }
  // mkdir narrows the mode by the umask; the folder must have exactly it.
  if (::chmod(dir.c_str(), mode & 07777) != 0) return Fail(ErrnoError("chmod", dir.native(), errno));
  return SyncDir(DirOf(dir));
}

Result<TempFile> TempFile::Create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                                  mode_t mode) {
  // A clash of 64 random bits means something else is wrong; a few attempts
  // are plenty.
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    name += TAVREL_TRY(RandomHex());
    name.append(suffix);
    std::filesystem::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return Fail(ErrnoError("create", p.native(), errno));
    }
    TempFile tf(std::move(p), fd);
    // The umask may have narrowed the mode given to open.
    if (::fchmod(fd, mode & 07777) != 0) return Fail(ErrnoError("chmod", tf.path_.native(), errno));
    return tf;
  }
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), owned_(o.owned_) {
  o.fd_ = -1;
  o.owned_ = false;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Discard();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    owned_ = o.owned_;
    o.fd_ = -1;
    o.owned_ = false;
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (owned_ && !path_.empty()) ::unlink(path_.c_str());
  owned_ = false;
}

Status TempFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(ErrnoError("write", path_.native(), EBADF));
  return WriteAll(fd_, bytes, path_);
}

Status TempFile::Sync() {
  if (fd_ < 0) return Fail(ErrnoError("fsync", path_.native(), EBADF));
  if (::fsync(fd_) != 0) return Fail(ErrnoError("fsync", path_.native(), errno));
  return Ok();
}

Status TempFile::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried; the error still means the content may not be on disk.
  if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close", path_.native(), errno));
  return Ok();
}

void TempFile::Release() { owned_ = false; }

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  return WriteFileAtomic(path, std::span<const std::string_view>(&bytes, 1), opts);
}

Status WriteFileAtomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                       const AtomicWriteOptions& opts) {
  if (path.filename().empty()) return Fail(ErrnoError("write", path.native(), EISDIR));
  std::filesystem::path dir = DirOf(path);
  if (opts.create_dir) TAVREL_TRY(MakeDirs(dir, opts.dir_mode));
  std::string prefix = opts.temp_prefix.empty() ? "." + path.filename().string() + "." : opts.temp_prefix;
  // The temporary file removes itself on every way out until released.
  TempFile tf = TAVREL_TRY(TempFile::Create(dir, prefix, opts.temp_suffix, opts.mode));
  for (std::string_view piece : pieces) TAVREL_TRY(tf.Write(piece));
  TAVREL_TRY(tf.Sync());
  TAVREL_TRY(tf.Close());
  if (opts.before_rename) TAVREL_TRY(opts.before_rename(tf.path()));
  if (opts.replace) {
    TAVREL_TRY(opts.replace(tf.path(), path));
  } else if (::rename(tf.path().c_str(), path.c_str()) != 0) {
    return Fail(ErrnoError("rename", tf.path().native() + opts.rename_separator + path.native(), errno));
  }
  tf.Release();
  return SyncDir(dir);
}

AtomicWriteOptions StateFileStyle(std::string temp_prefix, std::string temp_suffix) {
  AtomicWriteOptions opts;
  opts.temp_prefix = std::move(temp_prefix);
  opts.temp_suffix = std::move(temp_suffix);
  return opts;
}

Status CreateFileExclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  AtomicWriteOptions opts;
  opts.mode = mode;
  opts.temp_suffix = ".new";
  return CreateFileExclusive(path, bytes, opts);
}

Status CreateFileExclusive(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  if (path.filename().empty()) return Fail(ErrnoError("create", path.native(), EISDIR));
  std::filesystem::path dir = DirOf(path);
  std::string prefix = opts.temp_prefix.empty() ? "." + path.filename().string() + "." : opts.temp_prefix;
  TempFile tf = TAVREL_TRY(TempFile::Create(dir, prefix, opts.temp_suffix, opts.mode));
  TAVREL_TRY(tf.Write(bytes));
  TAVREL_TRY(tf.Sync());
  TAVREL_TRY(tf.Close());
  if (opts.before_rename) TAVREL_TRY(opts.before_rename(tf.path()));
  // link() fails with EEXIST instead of replacing, which gives O_EXCL's
  // guarantee without ever showing a half-written file under path.
  if (::link(tf.path().c_str(), path.c_str()) != 0) {
    int err = errno;
    if ((err == EPERM || err == EOPNOTSUPP) && !opts.before_rename) return CreateDirect(path, dir, bytes, opts.mode);
    return Fail(ErrnoError("create", path.native(), err));
  }
  // The temporary name goes; path keeps the content through the link.
  return SyncDir(dir);
}

Result<std::string> ReadPrefix(int fd, const std::filesystem::path& path, size_t max_bytes) {
  std::string out;
  // A regular file is read straight into a buffer of its size and one byte
  // more (to see the end): a large state file grown 64 KiB at a time was
  // copied again at every doubling, each time into freshly faulted memory.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized) out.reserve(std::min(max_bytes, static_cast<size_t>(st.st_size) + 1));
  constexpr size_t kChunk = 65536;
  while (out.size() < max_bytes) {
    const size_t had = out.size();
    const size_t room = std::min(max_bytes - had, sized && out.capacity() > had ? out.capacity() - had : kChunk);
    ssize_t n = 0;
    out.resize_and_overwrite(had + room, [&](char* p, size_t) {
      n = ::read(fd, p + had, room);
      return had + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path.native(), errno));
    }
    if (n == 0) break;
  }
  return out;
}

namespace {

std::string_view KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFIFO: return "named pipe";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFSOCK: return "socket";
    default: return "unknown kind";
  }
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path, FileLinks links) {
  // O_NONBLOCK changes nothing for a regular file; it only keeps the open of
  // a named pipe or a device from waiting for the other end (and O_NOCTTY a
  // terminal from becoming the process's own).
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == FileLinks::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(ErrnoError("open", path.native(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path.native(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Sprintf("open %s: not a regular file (%s)", path, KindOf(st.st_mode)));
  return fd;
}

Result<std::string> ReadFilePrefix(const std::filesystem::path& path, size_t max_bytes, FileLinks links) {
  const UniqueFd fd = TAVREL_TRY(OpenRegularFile(path, links));
  return ReadPrefix(fd.get(), path, max_bytes);
}

Result<std::string> ReadFileLimited(const std::filesystem::path& path, size_t max_bytes, FileLinks links) {
  // One byte beyond the cap is enough to know the file is too long.
  const size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string out = TAVREL_TRY(ReadFilePrefix(path, want, links));
  if (out.size() > max_bytes) return Fail(Sprintf("%s: file exceeds %d bytes", path, max_bytes));
  return out;
}

Status SyncDir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open", dir.native(), errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(ErrnoError("fsync", dir.native(), errno));
  return Ok();
}

bool AtomicWriteMemo::Holds(const std::filesystem::path& path, std::string_view bytes) const {
  std::lock_guard lock(mu_);
  if (!last_ || last_->path != path || last_->st.st_size != static_cast<off_t>(bytes.size())) return false;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !(StampOf(now) == StampOf(last_->st))) return false;
  return Sha256Hex(bytes) == last_->digest;
}

void AtomicWriteMemo::Remember(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(bytes.size())) {
    last_.reset();
    return;
  }
  last_ = written{path, Sha256Hex(bytes), st};
}

}  // namespace tavrel::base
