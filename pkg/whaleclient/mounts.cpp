/*
 * Parses mountinfo text and follows device numbers through sysfs down to the whole disks behind a
 * mount. FixedVolumes and VolumeOfPath both start from ParseMountInfo, choose a device with
 * MountBlockDevice and hand it to ResolveBlockDisks, whose recursion runs in ResolveBlockNode.
 * Nothing is kept between calls: the mount text is a snapshot inside MountSources and is parsed
 * anew by each call, while sysfs is read at the time of the call.
 */
#include "pkg/whaleclient/mounts.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::whaleclient {

namespace fs = std::filesystem;

namespace {

// mountinfo of a container with thousands of mounts stays far below this.
constexpr size_t kMountInfoReadLimit = 16 << 20;
// md over device-mapper over md ... is never this deep; a loop in a broken
// sysfs tree ends here.
constexpr int kMaxBlockStackDepth = 16;

bool IsMountOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blank, tab, line feed and backslash of a path as "\ooo".
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. "\040" gives 0<<6 |
    // 4<<3 | 0 = 32, a blank. The scan never goes back over its output, so "\134040" becomes a
    // backslash followed by "040" and is not decoded twice.
    if (s[i] == '\\' && i + 3 < s.size() && IsMountOctal(s[i + 1]) && IsMountOctal(s[i + 2]) &&
        IsMountOctal(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ParseMountNumber(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be digits that fit 32 bits: "8x" stops before the end and "4294967296" is
  // out of range, so both fail.
  return ec == std::errc() && p == s.data() + s.size();
}

bool HasMountOption(std::string_view options, std::string_view want) {
  for (auto o : base::SplitFields(options, ',')) {
    // Options are compared whole, so "errors=remount-ro" does not count as "ro".
    if (o == want) return true;
  }
  return false;
}

bool MountContains(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return path.starts_with('/');
  // The character after the prefix must be a slash, or "/mnt/My Data" would claim "/mnt/My
  // Dataset/a". Indexing is in range, since a path that starts with the mount point and differs
  // from it is longer. "/" is handled before, because its slash is already part of the prefix.
  return path == mount_point || (path.starts_with(mount_point) && path[mount_point.size()] == '/');
}

// Carried through the whole recursion: each leaf adds its name to out, and one removable or
// virtual leaf marks the entire result. sysfs is a reference, so the caller's path must outlive
// the walk.
struct BlockWalk {
  const fs::path& sysfs;
  BlockDisks out;
};

base::Status ResolveBlockNode(BlockWalk& w, const fs::path& node, int depth) {
  // Steps from partition to disk count as well as steps to members: a device-mapper volume on a
  // partition reaches its disk at depth 2.
  if (depth > kMaxBlockStackDepth)
    return base::Fail(base::Sprintf("block device stack under %s is too deep", node.string()));
  std::error_code ec;
  // A partition stands for the disk that holds it.
  if (fs::exists(node / "partition", ec)) return ResolveBlockNode(w, node.parent_path(), depth + 1);
  // A device built on others (md, device-mapper) stands for its members.
  std::vector<fs::path> members;
  // A node without a "slaves" folder sets ec here and is taken as a leaf. Errors after the folder
  // was opened do fail the walk; a failing increment ends the loop, which is why ec is looked at
  // again behind it.
  fs::directory_iterator it(node / "slaves", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Entries of "slaves" are links. Their real path is needed, because the step to a
      // partition's parent and the test for "/devices/virtual/" both work on the text of the path.
      auto member = fs::canonical(it->path(), ec);
      if (ec) return base::Fail(base::ErrnoError("resolve", it->path().string(), ec.value()));
      members.push_back(std::move(member));
    }
    if (ec) return base::Fail(base::ErrnoError("read", (node / "slaves").string(), ec.value()));
  }
  if (!members.empty()) {
    // Returns before the leaf code, so an md or device-mapper node is neither listed itself nor
    // marked virtual, although it lies under "/devices/virtual/" too.
    for (const auto& m : members) TAVREL_TRY(ResolveBlockNode(w, m, depth + 1));
    return base::Ok();
  }
  std::string name = node.filename().string();
  // An unreadable file counts as not removable. The text is trimmed because sysfs ends the value
  // with a line feed.
  auto removable = base::ReadFileLimited(w.sysfs / "block" / name / "removable", 64);
  if (removable && base::TrimSpace(*removable) == "1") w.out.Removable = true;
  // Devices of the kernel's own making without members: RAM disks (zram,
  // brd), loop and network block devices.
  if (node.string().find("/devices/virtual/") != std::string::npos) w.out.Virtual = true;
  w.out.Disks.push_back(std::move(name));
  return base::Ok();
}

// The block device a mount lies on: its own device, or for a file system
// that numbers its mounts anonymously (major 0) the device of its source.
std::optional<std::pair<uint32_t, uint32_t>> MountBlockDevice(const MountSources& sources, const MountInfoEntry& e) {
  if (e.Major != 0) return std::make_pair(e.Major, e.Minor);
  // Sources such as "tmpfs" or "server:/export" end here without being looked up.
  if (!sources.SourceBlockDevice || !e.Source.starts_with('/')) return std::nullopt;
  return sources.SourceBlockDevice(e.Source);
}

}  // namespace

base::Result<std::vector<MountInfoEntry>> ParseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> out;
  int number = 0;
  for (auto line : base::SplitFields(text, '\n')) {
    // Blank lines are counted too, so the number in an error is the line's place in the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return base::Fail(base::Sprintf("parse mountinfo line %d: %s", number, why));
    };
    auto f = base::SplitFields(line, ' ');
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), std::string_view("-"));
    // Six fixed fields, the dash and three after it make ten. The dash is searched from index 6,
    // past the fixed fields, and the last test guarantees that dash[1] to dash[3] exist.
    if (f.size() < 10 || dash == f.end() || f.end() - dash < 4) return bad("too few fields");
    MountInfoEntry e;
    auto dev = base::SplitFields(f[2], ':');
    if (dev.size() != 2 || !ParseMountNumber(dev[0], e.Major) || !ParseMountNumber(dev[1], e.Minor))
      return bad("invalid device");
    e.Root = UnescapeMountField(f[3]);
    e.MountPoint = UnescapeMountField(f[4]);
    e.FsType = UnescapeMountField(dash[1]);
    e.Source = UnescapeMountField(dash[2]);
    e.ReadOnly = HasMountOption(f[5], "ro") || HasMountOption(dash[3], "ro");
    out.push_back(std::move(e));
  }
  return out;
}

std::string VolumeIDOf(uint32_t major, uint32_t minor) { return base::Sprintf("dev:%d:%d", major, minor); }

std::string BlockDisks::DeviceID() const {
  std::string out;
  for (const auto& d : Disks) {
    if (!out.empty()) out += ',';
    out += "disk:" + d;
  }
  return out;
}

base::Result<BlockDisks> ResolveBlockDisks(const fs::path& sysfs_root, uint32_t major, uint32_t minor) {
  auto wrap = [&](const base::Error& err) {
    return base::Fail(base::Errorf("resolve block device %d:%d: %w", major, minor, err));
  };
  const fs::path link = sysfs_root / "dev" / "block" / base::Sprintf("%d:%d", major, minor);
  std::error_code ec;
  fs::path node = fs::canonical(link, ec);
  if (ec) return wrap(base::ErrnoError("resolve", link.string(), ec.value()));
  BlockWalk w{sysfs_root, {}};
  if (auto st = ResolveBlockNode(w, node, 0); !st) return wrap(st.error());
  // Folder order is not defined, so sorting is what gives the same DeviceID for the same members
  // every time.
  std::sort(w.out.Disks.begin(), w.out.Disks.end());
  return std::move(w.out);
}

base::Result<std::vector<FixedVolume>> FixedVolumes(const MountSources& sources) {
  auto entries = TAVREL_TRY(ParseMountInfo(sources.MountInfo));
  std::vector<FixedVolume> out;
  // Per volume: where it stands in out (or -1 when it is left out), and
  // whether that entry shows the file system's root.
  std::map<std::pair<uint32_t, uint32_t>, std::pair<int, bool>> seen;
  for (const auto& e : entries) {
    // Skipped before seen is touched, so a read-only mount does not keep a later writable mount of
    // the same volume out.
    if (e.ReadOnly) continue;
    auto device = MountBlockDevice(sources, e);
    if (!device) continue;
    // Keyed by the mount's own numbers, as the volume identifier is, even where the disk is found
    // through the source.
    auto key = std::make_pair(e.Major, e.Minor);
    bool shows_root = e.Root == "/";
    if (auto it = seen.find(key); it != seen.end()) {
      auto& [index, had_root] = it->second;
      // Only the mount point changes; the entry keeps its place in the list. Once a root mount is
      // recorded, later ones no longer replace it.
      if (index >= 0 && shows_root && !had_root) {
        out[index].MountPoint = e.MountPoint;
        had_root = true;
      }
      continue;
    }
    auto disks = ResolveBlockDisks(sources.SysfsRoot, device->first, device->second);
    if (!disks) return base::Fail(base::Errorf("identify fixed volume %s: %w", e.MountPoint, disks.error()));
    if (disks->Removable || disks->Virtual || disks->Disks.empty()) {
      // The -1 makes further mounts of this volume skip the sysfs walk.
      seen[key] = {-1, shows_root};
      continue;
    }
    seen[key] = {static_cast<int>(out.size()), shows_root};
    out.push_back(FixedVolume{e.MountPoint, VolumeIDOf(e.Major, e.Minor), disks->DeviceID()});
  }
  return out;
}

base::Result<PathVolume> VolumeOfPath(const MountSources& sources, std::string_view resolved_path, uint32_t dev_major,
                                      uint32_t dev_minor) {
  auto entries = TAVREL_TRY(ParseMountInfo(sources.MountInfo));
  const MountInfoEntry* by_device = nullptr;
  const MountInfoEntry* by_path = nullptr;
  for (const auto& e : entries) {
    if (!MountContains(e.MountPoint, resolved_path)) continue;
    // ">=" lets the later of two equal mount points win. The pointers stay valid because entries
    // is not changed after parsing.
    if (by_path == nullptr || e.MountPoint.size() >= by_path->MountPoint.size()) by_path = &e;
    if (e.Major != dev_major || e.Minor != dev_minor) continue;
    if (by_device == nullptr || e.MountPoint.size() >= by_device->MountPoint.size()) by_device = &e;
  }
  // A mount with the right device beats a longer mount point with another device.
  const MountInfoEntry* best = by_device != nullptr ? by_device : by_path;
  if (best == nullptr) return base::Fail(base::Sprintf("no mount holds %s", resolved_path));
  PathVolume v{best->MountPoint, VolumeIDOf(best->Major, best->Minor), ""};
  // Without a block device DeviceID stays empty and the call succeeds. Removable and virtual disks
  // are not filtered here, unlike in FixedVolumes.
  if (auto device = MountBlockDevice(sources, *best)) {
    auto disks = TAVREL_TRY(ResolveBlockDisks(sources.SysfsRoot, device->first, device->second));
    v.DeviceID = disks.DeviceID();
  }
  return v;
}

base::Result<MountSources> SystemMountSources() {
  MountSources s;
  s.MountInfo = TAVREL_TRY(base::ReadFileLimited("/proc/self/mountinfo", kMountInfoReadLimit));
  s.SourceBlockDevice = [](const std::string& source) -> std::optional<std::pair<uint32_t, uint32_t>> {
    struct stat st {};
    // stat follows links, so a linked device name reaches its node. st_rdev is the device the node
    // stands for; st_dev would be the file system that holds the node.
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return std::make_pair(static_cast<uint32_t>(major(st.st_rdev)), static_cast<uint32_t>(minor(st.st_rdev)));
  };
  return s;
}

}  // namespace tavrel::whaleclient
