// file_identity.hpp: file metadata read without following links, and file identity.
//
// Stand-in for the Windows file information calls: statx gives the type, size,
// modification time, link count, inode (the file index) and birth time (the
// creation time); the volume serial is folded from statfs().f_fsid, which
// stays stable across reboots, unlike st_dev.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

// What one examination of a path (never following a final link) tells.
struct FileStat {
  enum class Kind { kRegular, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kOther;
  int64_t mtime_sec = 0;   // whole seconds since 1970-01-01 UTC (floored)
  int64_t mtime_nsec = 0;  // the nanoseconds within that second
  int64_t ctime_sec = 0;   // the status change time, likewise
  int64_t ctime_nsec = 0;
  int64_t size = 0;
  uint64_t nlink = 0;
  uint64_t inode = 0;
  uint64_t dev = 0;  // major/minor combined; only a key for VolumeSerials
  bool has_birth_time = false;
  int64_t birth_time_ns = 0;  // nanoseconds since 1970-01-01 UTC
};

// statx of path without following a final symbolic link. Errors carry errno
// ("statx <path>: ..."), so IsNotExist tells a vanished path.
[[nodiscard]] base::Result<FileStat> StatNoFollow(const std::filesystem::path& path);

// The same for name inside the open folder dirfd (for walkers).
// shown is the path named in an error.
[[nodiscard]] base::Result<FileStat> StatAt(int dirfd, const char* name, std::string_view shown);

// The same for a descriptor the caller holds open (a file opened, then
// checked to be the one its path named).
[[nodiscard]] base::Result<FileStat> StatFd(int fd, std::string_view shown);

// The attribute through which the cloud-files filter tells the serial of the
// file system underneath its mount.
inline constexpr const char* kFilterVolumeAttr = "user.tavrel.volume";

// The volume serial of the file system holding path: a nonzero 32-bit value
// folded from statfs().f_fsid; for an item seen through the cloud-files
// filter, the serial of the backing file system. Errors carry errno.
[[nodiscard]] base::Result<uint32_t> VolumeSerial(const std::filesystem::path& path);
// The same for the file system of an open descriptor.
[[nodiscard]] base::Result<uint32_t> VolumeSerialFd(int fd, std::string_view shown);

// The identity text "windows:%d:%d:%d" (volume serial, file index, creation
// time in nanoseconds) of a regular file with exactly one link, a nonzero
// inode and a reported birth time after 1970-01-01; empty for anything else
// (directories, links, hard-linked files, file systems without birth time).
std::string IdentityText(const FileStat& st, uint32_t volume_serial);

// The three numbers IdentityText spells, all nonzero, or none when it would
// be empty: for a walk that keeps identities as numbers.
struct IdentityNumbers {
  uint32_t serial = 0;
  uint64_t index = 0;
  uint64_t birth = 0;
};
std::optional<IdentityNumbers> IdentityOf(const FileStat& st, uint32_t volume_serial);

// The identity of path (examined without following links), or empty when
// none can be taken.
std::string FileIdentity(const std::filesystem::path& path);

// True when the file system of path reports birth times through statx, so
// identities can be taken there.
bool BirthTimeReported(const std::filesystem::path& path);

// Volume serials by device, so a walk asks statfs once per file system.
class VolumeSerials {
 public:
  // The serial of the file system of st (examined at path); 0 when statfs fails.
  uint32_t For(const FileStat& st, const char* path);
  // The serial already known for the device of a FileStat, or 0.
  uint32_t Cached(uint64_t dev) const {
    // A walk asks about one device file after file.
    if (last_serial_ != 0 && dev == last_dev_) return last_serial_;
    auto it = by_dev_.find(dev);
    if (it == by_dev_.end()) return 0;
    last_dev_ = dev;
    last_serial_ = it->second;
    return last_serial_;
  }

 private:
  std::unordered_map<uint64_t, uint32_t> by_dev_;
  mutable uint64_t last_dev_ = 0;
  mutable uint32_t last_serial_ = 0;  // 0: nothing asked yet
};

}  // namespace tavrel::winlayer
