// mounts.hpp: the machine's fixed volumes, for the upload spool.
//
// A volume is a mounted file system on a block device, read from
// /proc/self/mountinfo; the disks behind it are read from sysfs. Its
// identifier is "dev:<major>:<minor>" of the mount's device as mountinfo
// gives it (the st_dev of its files); its device identifier names the whole
// disks behind it, "disk:<kernel name>" ("disk:sda", "disk:nvme0n1"), several
// sorted by their bytes and joined by commas (an md or device-mapper volume
// lists one entry per member). Parsing takes the file texts and a sysfs folder, so fixtures
// stand in for the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::whaleclient {

// One line of mountinfo.
struct MountInfoEntry {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  // The folder of the file system this mount shows ("/" unless a bind mount
  // of a sub-folder), unescaped.
  std::string Root;
  // Where it is mounted, unescaped ("\040" is a blank).
  std::string MountPoint;
  std::string FsType;
  std::string Source;
  // "ro" in the mount's or the super block's options.
  bool ReadOnly = false;
  friend bool operator==(const MountInfoEntry&, const MountInfoEntry&) = default;
};

// Every line of a mountinfo text, in order. A line that does not have the
// format fails with "parse mountinfo line %d: %s".
[[nodiscard]] base::Result<std::vector<MountInfoEntry>> ParseMountInfo(std::string_view text);

// "dev:<major>:<minor>".
std::string VolumeIDOf(uint32_t major, uint32_t minor);

// The whole disks behind a block device.
struct BlockDisks {
  // Kernel names of the whole disks, one per leaf member, sorted by bytes.
  std::vector<std::string> Disks;
  // Some disk behind it is removable ("/sys/block/<disk>/removable" is 1).
  bool Removable = false;
  // Some disk behind it is a virtual device without members (a RAM disk such
  // as zram or brd, a loop or network block device): not fixed storage.
  bool Virtual = false;
  // "disk:<name>" of each disk, joined by commas.
  std::string DeviceID() const;
};

// Resolves "<sysfs>/dev/block/<major>:<minor>": a partition stands for its
// parent disk; a device with members under "slaves/" (md, device-mapper)
// stands for its members, each resolved the same way. Errors:
// "resolve block device %d:%d: %w".
[[nodiscard]] base::Result<BlockDisks> ResolveBlockDisks(const std::filesystem::path& sysfs_root, uint32_t major,
                                                         uint32_t minor);

// A fixed volume of the machine.
struct FixedVolume {
  std::string MountPoint;
  std::string VolumeID;
  std::string DeviceID;
  friend bool operator==(const FixedVolume&, const FixedVolume&) = default;
};

// Where the volume layer reads the machine from.
struct MountSources {
  // The text of /proc/self/mountinfo.
  std::string MountInfo;
  // Normally "/sys".
  std::filesystem::path SysfsRoot = "/sys";
  // The device numbers of a mount source that is a block device ("/dev/sdb1"
  // is, "tmpfs" and "server:/export" are not), for the file systems that
  // number their mounts with an anonymous device (btrfs, fuseblk). Empty:
  // such mounts count as having no block device.
  std::function<std::optional<std::pair<uint32_t, uint32_t>>(const std::string& source)> SourceBlockDevice;
};

// The fixed volumes: writable mounts on a block device (the mount's own
// device, or for an anonymous device 0:N its source's; pseudo, memory,
// network and FUSE file systems have none) whose disks are neither removable
// nor virtual, one per volume (a bind mount or a second mount of the same
// volume is left out; the mount showing the file system's root wins, else
// the first one), in mountinfo order. A device whose disks cannot be resolved
// fails the listing with "identify fixed volume %s: %w" (its mount point).
[[nodiscard]] base::Result<std::vector<FixedVolume>> FixedVolumes(const MountSources& sources);

// The volume of an existing path, given its real path (links resolved) and
// the device of the path (st_dev): the mount of that device with the longest
// mount point holding the path, or, when no mount carries that device (a
// btrfs subvolume numbers its files with a device of its own), the mount with
// the longest mount point holding it; of equal mount points the later one
// (mounted on top). The volume identifier is that mount's; the device
// identifier is empty for a mount without a block device (memory, network,
// FUSE). Errors: "no mount holds %s", the disks' resolution failure.
struct PathVolume {
  std::string MountPoint;
  std::string VolumeID;
  std::string DeviceID;
};
[[nodiscard]] base::Result<PathVolume> VolumeOfPath(const MountSources& sources, std::string_view resolved_path,
                                                    uint32_t dev_major, uint32_t dev_minor);

// The machine's own sources: /proc/self/mountinfo, /sys, and stat(2) of a
// source path for its block device.
[[nodiscard]] base::Result<MountSources> SystemMountSources();

}  // namespace tavrel::whaleclient
