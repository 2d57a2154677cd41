// file_identity.cpp: statx-based metadata and identities.
#include "internal/winlayer/file_identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::winlayer {

namespace {

constexpr unsigned kMask =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;

FileStat FromStatx(const struct statx& sx) {
  FileStat st;
  const mode_t mode = sx.stx_mode;
  if (S_ISREG(mode)) {
    st.kind = FileStat::Kind::kRegular;
  } else if (S_ISDIR(mode)) {
    st.kind = FileStat::Kind::kDirectory;
  } else if (S_ISLNK(mode)) {
    st.kind = FileStat::Kind::kSymlink;
  }
  st.mtime_sec = sx.stx_mtime.tv_sec;
  st.mtime_nsec = sx.stx_mtime.tv_nsec;
  st.ctime_sec = sx.stx_ctime.tv_sec;
  st.ctime_nsec = sx.stx_ctime.tv_nsec;
  st.size = static_cast<int64_t>(sx.stx_size);
  st.nlink = sx.stx_nlink;
  st.inode = sx.stx_ino;
  st.dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  if (sx.stx_mask & STATX_BTIME) {
    st.has_birth_time = true;
    st.birth_time_ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  }
  return st;
}

}  // namespace

base::Result<FileStat> StatAt(int dirfd, const char* name, std::string_view shown) {
  // Left unset: the kernel writes the whole record on success, and a walk
  // makes this call for every entry of the tree.
  struct statx sx;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &sx) != 0) {
    return base::Fail(base::ErrnoError("statx", shown, errno));
  }
  return FromStatx(sx);
}

base::Result<FileStat> StatNoFollow(const std::filesystem::path& path) {
  return StatAt(AT_FDCWD, path.c_str(), path.native());
}

base::Result<FileStat> StatFd(int fd, std::string_view shown) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &sx) != 0) {
    return base::Fail(base::ErrnoError("statx", shown, errno));
  }
  return FromStatx(sx);
}

namespace {

uint32_t FoldFsid(const struct statfs& fs) {
  uint32_t a = 0, b = 0;
  static_assert(sizeof(fs.f_fsid) == 2 * sizeof(uint32_t));
  __builtin_memcpy(&a, reinterpret_cast<const char*>(&fs.f_fsid), 4);
  __builtin_memcpy(&b, reinterpret_cast<const char*>(&fs.f_fsid) + 4, 4);
  uint32_t serial = a ^ ((b << 16) | (b >> 16));
  // Zero means "no serial" to readers of identities; never hand it out.
  if (serial == 0) serial = 0x9e3779b9u;
  return serial;
}

// Items seen through the cloud-files filter (a FUSE mount) carry the serial
// of the file system underneath, so a binding taken through the mount equals
// the backing item's. 0 when the item does not say. follow is for the
// /proc/self/fd link of a descriptor (an O_PATH one allows no fgetxattr);
// a path the caller names is read without following its final link.
uint32_t FilterSerial(const struct statfs& fs, const char* path, bool follow) {
  constexpr long kFuseSuperMagic = 0x65735546;
  if (fs.f_type != kFuseSuperMagic) return 0;
  char buf[16];
  const ssize_t n = follow ? getxattr(path, kFilterVolumeAttr, buf, sizeof buf - 1)
                           : lgetxattr(path, kFilterVolumeAttr, buf, sizeof buf - 1);
  if (n <= 0) return 0;
  uint64_t v = 0;
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    if (v > 0xffffffffu) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

base::Result<uint32_t> VolumeSerial(const std::filesystem::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return base::Fail(base::ErrnoError("statfs", path.native(), errno));
  if (uint32_t s = FilterSerial(fs, path.c_str(), false)) return s;
  return FoldFsid(fs);
}

base::Result<uint32_t> VolumeSerialFd(int fd, std::string_view shown) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return base::Fail(base::ErrnoError("statfs", shown, errno));
  if (uint32_t s = FilterSerial(fs, ("/proc/self/fd/" + std::to_string(fd)).c_str(), true)) return s;
  return FoldFsid(fs);
}

std::optional<IdentityNumbers> IdentityOf(const FileStat& st, uint32_t volume_serial) {
  if (st.kind != FileStat::Kind::kRegular || st.nlink != 1 || st.inode == 0 || volume_serial == 0) return {};
  if (!st.has_birth_time || st.birth_time_ns <= 0) return {};
  return IdentityNumbers{volume_serial, st.inode, static_cast<uint64_t>(st.birth_time_ns)};
}

std::string IdentityText(const FileStat& st, uint32_t volume_serial) {
  const std::optional<IdentityNumbers> id = IdentityOf(st, volume_serial);
  if (!id) return {};
  // "windows:%d:%d:%d" (volume serial, file index, creation time in ns), built
  // without the formatter.
  std::string out = "windows:";
  out += std::to_string(id->serial);
  out += ':';
  out += std::to_string(id->index);
  out += ':';
  out += std::to_string(id->birth);
  return out;
}

std::string FileIdentity(const std::filesystem::path& path) {
  base::Result<FileStat> st = StatNoFollow(path);
  if (!st) return {};
  base::Result<uint32_t> serial = VolumeSerial(path);
  if (!serial) return {};
  return IdentityText(*st, *serial);
}

bool BirthTimeReported(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return false;
  return (sx.stx_mask & STATX_BTIME) != 0;
}

uint32_t VolumeSerials::For(const FileStat& st, const char* path) {
  auto it = by_dev_.find(st.dev);
  if (it != by_dev_.end()) return it->second;
  base::Result<uint32_t> serial = VolumeSerial(path);
  if (!serial) return 0;  // not cached: a later file may succeed
  by_dev_.emplace(st.dev, *serial);
  return *serial;
}

}  // namespace tavrel::winlayer
