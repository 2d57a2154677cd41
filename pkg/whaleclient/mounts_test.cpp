/*
 * Checks parsing, disk resolution, volume listing and path lookup against a sysfs tree built in a
 * temporary folder and mountinfo text written by hand. FakeSysfs creates the folders and links,
 * and Machine combines them with a matching MountSources; each test that needs a Machine builds
 * its own, so changing its sources affects no other test. The last test leaves the fixtures and
 * asks the running machine, skipping its disk checks where the temporary folder is not on a disk.
 */
#include "pkg/whaleclient/mounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utility>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/whaleclient/spool.hpp"

namespace tavrel::whaleclient {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// A sysfs tree shaped as the kernel's: devices under "devices/...",
// "dev/block/<major>:<minor>" and "block/<disk>" linking to them.
class FakeSysfs {
 public:
  explicit FakeSysfs(const fs::path& root) : root_(root) {}
  const fs::path& root() const { return root_; }

  // A whole disk below a bus path; returns its folder.
  fs::path Disk(const std::string& bus, const std::string& name, const std::string& dev, bool removable = false) {
    fs::path dir = root_ / "devices" / bus / "block" / name;
    // The line feed is written as the kernel does, so the reader has to trim before it compares
    // with "1".
    WriteFile(dir / "removable", removable ? "1\n" : "0\n");
    Link(dir, dev, name);
    return dir;
  }
  // The folder lies inside the disk's own, since the resolver goes from a partition to its parent
  // folder. The "partition" file is what marks it, and the empty block name keeps it out of
  // "block/", which holds whole disks only.
  fs::path Partition(const fs::path& disk, const std::string& name, const std::string& dev) {
    fs::path dir = disk / name;
    WriteFile(dir / "partition", "1\n");
    Link(dir, dev, "");
    return dir;
  }
  // A virtual device (md, device-mapper, RAM disk) with the given members.
  fs::path Virtual(const std::string& name, const std::string& dev, const std::vector<fs::path>& members) {
    // The "devices/virtual" part of the path matters: a node there that has no members is reported
    // as virtual.
    fs::path dir = root_ / "devices" / "virtual" / "block" / name;
    WriteFile(dir / "removable", "0\n");
    fs::create_directories(dir / "slaves");
    // Each link is named after the last part of the member's path, so two members of one device
    // need different names.
    for (const auto& m : members) fs::create_directory_symlink(m, dir / "slaves" / m.filename());
    Link(dir, dev, name);
    return dir;
  }

 private:
  // Adds the entry points the resolver uses: "dev/block/<dev>" to find the node by number and
  // "block/<name>" to read its "removable" file. Each number and each disk name can be linked once
  // per tree, as creating an existing link throws.
  void Link(const fs::path& dir, const std::string& dev, const std::string& block_name) {
    fs::create_directories(root_ / "dev" / "block");
    fs::create_directory_symlink(dir, root_ / "dev" / "block" / dev);
    if (!block_name.empty()) {
      fs::create_directories(root_ / "block");
      fs::create_directory_symlink(dir, root_ / "block" / block_name);
    }
  }
  fs::path root_;
};

// A machine with a partitioned system disk, an md array over two disks, a
// device-mapper volume over one NVMe partition, a removable USB stick, a
// zram disk, a read-only disk, a bind mount, a btrfs subvolume and an NTFS
// (fuseblk) mount on the stick, whose mounts carry anonymous devices, and
// the usual pseudo, memory, network and FUSE file systems.
struct Machine {
  // Declared first because sys takes its root from it; members are destroyed in reverse order, so
  // the folder goes last.
  TempDir tmp;
  FakeSysfs sys{tmp / "sys"};
  MountSources sources;

  Machine() {
    auto sda = sys.Disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0");
    sys.Partition(sda, "sda1", "8:1");
    sys.Partition(sda, "sda2", "8:2");
    auto sdb = sys.Disk("pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "sdb", "8:16");
    auto sdb1 = sys.Partition(sdb, "sdb1", "8:17");
    auto sdc = sys.Disk("pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "sdc", "8:32");
    auto sdc1 = sys.Partition(sdc, "sdc1", "8:33");
    // Members are given as sdc1, sdb1 on purpose of order: the expected identifier
    // "disk:sdb,disk:sdc" holds only when the names are sorted.
    sys.Virtual("md0", "9:0", {sdc1, sdb1});
    auto nvme = sys.Disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "259:0");
    auto nvme_p2 = sys.Partition(nvme, "nvme0n1p2", "259:2");
    // Covers a chain of three nodes: dm-0, its partition nvme0n1p2, and the disk nvme0n1, the only
    // one that is named.
    sys.Virtual("dm-0", "253:0", {nvme_p2});
    auto sdd = sys.Disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdd", "8:48",
                        /*removable=*/true);
    sys.Partition(sdd, "sdd1", "8:49");
    auto sde = sys.Disk("pci0000:00/0000:00:17.0/ata4/host3/target3:0:0/3:0:0:0", "sde", "8:64");
    sys.Partition(sde, "sde1", "8:65");
    sys.Virtual("zram0", "251:0", {});
    auto sdf = sys.Disk("pci0000:00/0000:00:17.0/ata5/host4/target4:0:0/4:0:0:0", "sdf", "8:80");
    sys.Partition(sdf, "sdf1", "8:81");
    sources.SysfsRoot = sys.root();
    // Stands in for the stat of a source path. Just the mounts with major 0 ask it, so the sources
    // of the btrfs and fuseblk lines are enough; "/dev/fuse" gets no device, as a character device
    // would not.
    sources.SourceBlockDevice = [](const std::string& source) -> std::optional<std::pair<uint32_t, uint32_t>> {
      if (source == "/dev/sdf1") return std::make_pair(8u, 81u);
      if (source == "/dev/sdd1") return std::make_pair(8u, 49u);
      return std::nullopt;
    };
    // Of these fifteen mounts five are fixed volumes: "/", "/boot/efi", "/srv/raid", "/mnt/My
    // Data" and "/data". The stick drops out twice as removable, once by its own number 8:49 and
    // once through the source of 0:46. "/home" repeats volume 8:2, "/mnt/archive" is read-only,
    // zram0 is virtual, and the rest have no block device. "errors=remount-ro" on the root line
    // must not make it read-only.
    sources.MountInfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
        "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=1024k\n"
        "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
        "28 27 8:1 / /boot/efi rw,relatime shared:2 - vfat /dev/sda1 rw,fmask=0077\n"
        "29 27 9:0 / /srv/raid rw,relatime shared:3 master:1 - xfs /dev/md0 rw\n"
        "30 27 253:0 / /mnt/My\\040Data rw,relatime - ext4 /dev/mapper/vg-data rw\n"
        "31 27 8:49 / /media/u/USB rw,nosuid,nodev - vfat /dev/sdd1 rw\n"
        "32 27 8:2 /home /home rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "33 27 8:65 / /mnt/archive ro,relatime - ext4 /dev/sde1 ro\n"
        "34 27 251:0 / /var/cache/z rw - ext4 /dev/zram0 rw\n"
        "35 27 0:40 / /net rw - nfs4 server:/export rw\n"
        "36 27 0:45 /@data /data rw,relatime - btrfs /dev/sdf1 rw,subvol=/@data\n"
        "37 27 0:46 / /media/u/NTFS rw - fuseblk /dev/sdd1 rw\n"
        "38 27 0:47 / /run/user/1000/doc rw - fuse.portal /dev/fuse rw\n";
  }
};

TEST(Mounts, ParseMountInfo) {
  // The first line has two optional fields before the dash, a carriage return at its end and three
  // kinds of escape: \134 is 92, a backslash, \040 a blank and \011 a tab. The empty line after it
  // must yield no entry.
  auto entries = ParseMountInfo(
      "30 27 253:0 /sub\\134dir /mnt/My\\040Data\\011x rw,relatime shared:3 master:1 - ext4 /dev/mapper/a\\040b "
      "rw\r\n"
      "\n"
      "33 27 8:65 / /mnt/archive rw,relatime - ext4 /dev/sde1 ro\n");
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (MountInfoEntry{253, 0, "/sub\\dir", "/mnt/My Data\tx", "ext4", "/dev/mapper/a b", false}));
  // The mount's own options say "rw" here; the "ro" stands only in the last field.
  EXPECT_TRUE((*entries)[1].ReadOnly) << "read-only super block";

  EXPECT_THAT(ParseMountInfo("21 27 0:20 / /proc rw - proc proc rw\n21 27 0:20 / /proc rw proc proc rw\n"),
              FailsWith("parse mountinfo line 2: too few fields"));
  EXPECT_THAT(ParseMountInfo("21 27 x:20 / /proc rw - proc proc rw\n"),
              FailsWith("parse mountinfo line 1: invalid device"));
}

TEST(Mounts, ResolveBlockDisks) {
  Machine m;
  struct Case {
    const char* dev;
    std::string device_id;
    bool removable;
    bool is_virtual;
  };
  // In order: a partition, a whole disk, an array of two partitions, a volume on one partition, a
  // partition of a removable disk, and a virtual disk without members. 9:0 and 253:0 must not be
  // virtual, although their folders lie under "devices/virtual".
  for (const Case& c : {Case{"8:2", "disk:sda", false, false}, Case{"8:0", "disk:sda", false, false},
                        Case{"9:0", "disk:sdb,disk:sdc", false, false}, Case{"253:0", "disk:nvme0n1", false, false},
                        Case{"8:49", "disk:sdd", true, false}, Case{"251:0", "disk:zram0", false, true}}) {
    // major and minor are also function-like macros of sys/sysmacros.h; without a parenthesis
    // behind them the names are plain variables.
    unsigned major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(c.dev, "%u:%u", &major, &minor), 2);
    auto got = ResolveBlockDisks(m.sys.root(), major, minor);
    ASSERT_THAT(got, IsOk()) << c.dev;
    EXPECT_EQ(got->DeviceID(), c.device_id) << c.dev;
    EXPECT_EQ(got->Removable, c.removable) << c.dev;
    EXPECT_EQ(got->Virtual, c.is_virtual) << c.dev;
  }
  // No link exists for 1:7. Only the start of the message is compared, since the rest holds the
  // temporary path and the system's error text.
  EXPECT_THAT(ResolveBlockDisks(m.sys.root(), 1, 7), FailsContaining("resolve block device 1:7: "));
}

TEST(Mounts, FixedVolumes) {
  Machine m;
  auto got = FixedVolumes(m.sources);
  ASSERT_THAT(got, IsOk());
  // The order is that of the mountinfo lines. "/data" shows the two sources of an entry: its
  // volume is the mount's 0:45, its disk comes from 8:81, the device of "/dev/sdf1".
  EXPECT_THAT(*got, ::testing::ElementsAre(FixedVolume{"/", "dev:8:2", "disk:sda"},
                                           FixedVolume{"/boot/efi", "dev:8:1", "disk:sda"},
                                           FixedVolume{"/srv/raid", "dev:9:0", "disk:sdb,disk:sdc"},
                                           FixedVolume{"/mnt/My Data", "dev:253:0", "disk:nvme0n1"},
                                           FixedVolume{"/data", "dev:0:45", "disk:sdf"}));

  // A bind mount listed before the file system's own mount gives way to it.
  m.sources.MountInfo =
      "40 1 8:2 /home /home rw - ext4 /dev/sda2 rw\n"
      "41 1 8:2 / /sysroot rw - ext4 /dev/sda2 rw\n"
      "42 1 8:2 / /again rw - ext4 /dev/sda2 rw\n";
  // "/home" shows a sub-folder and is recorded first, "/sysroot" shows the root and takes its
  // place, and "/again" finds a root mount already recorded. One volume remains.
  got = FixedVolumes(m.sources);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, ::testing::ElementsAre(FixedVolume{"/sysroot", "dev:8:2", "disk:sda"}));

  // "/" resolves, yet one unresolvable device fails the whole listing instead of being left out.
  m.sources.MountInfo = "50 1 8:2 / / rw - ext4 /dev/sda2 rw\n50 1 7:9 / /x rw - ext4 /dev/what rw\n";
  EXPECT_THAT(FixedVolumes(m.sources), FailsContaining("identify fixed volume /x: resolve block device 7:9: "));
}

TEST(Mounts, VolumeOfPath) {
  Machine m;
  struct Case {
    const char* path;
    uint32_t major, minor;
    std::string mount_point, volume_id, device_id;
  };
  for (const Case& c : {
           // "/" and "/home" both carry 8:2, so the longer mount point decides; "/etc/hosts" lies
           // only below "/". "/mnt/My Dataset/a" checks that a prefix ending inside a folder name
           // does not match. Memory and network mounts have an empty device identifier. For 0:99
           // no mount matches the device, and the longest mount point holding the path is taken.
           Case{"/home/u/film.mkv", 8, 2, "/home", "dev:8:2", "disk:sda"},
           Case{"/etc/hosts", 8, 2, "/", "dev:8:2", "disk:sda"},
           Case{"/mnt/My Data/a", 253, 0, "/mnt/My Data", "dev:253:0", "disk:nvme0n1"},
           Case{"/mnt/My Data", 253, 0, "/mnt/My Data", "dev:253:0", "disk:nvme0n1"},
           Case{"/mnt/My Dataset/a", 8, 2, "/", "dev:8:2", "disk:sda"},
           Case{"/srv/raid/x", 9, 0, "/srv/raid", "dev:9:0", "disk:sdb,disk:sdc"},
           Case{"/dev/shm/x", 0, 23, "/dev/shm", "dev:0:23", ""},
           Case{"/net/a", 0, 40, "/net", "dev:0:40", ""},
           // A btrfs subvolume gives its files a device no mount shows.
           Case{"/data/sub/x", 0, 99, "/data", "dev:0:45", "disk:sdf"},
       }) {
    auto got = VolumeOfPath(m.sources, c.path, c.major, c.minor);
    ASSERT_THAT(got, IsOk()) << c.path;
    EXPECT_EQ(got->MountPoint, c.mount_point) << c.path;
    EXPECT_EQ(got->VolumeID, c.volume_id) << c.path;
    EXPECT_EQ(got->DeviceID, c.device_id) << c.path;
  }
  // The path lies below the mount of 9:0, but with device 8:2 only "/" and "/home" could match,
  // and "/home" does not hold the path.
  EXPECT_THAT(VolumeOfPath(m.sources, "/srv/raid/x", 8, 2), IsOk()) << "the device decides, not the prefix alone";
  EXPECT_EQ(VolumeOfPath(m.sources, "/srv/raid/x", 8, 2)->MountPoint, "/");
  // A relative path is held by no mount, not even "/".
  EXPECT_THAT(VolumeOfPath(m.sources, "x", 8, 2), FailsWith("no mount holds x"));
}

// The machine's own mounts: a temporary folder on a disk is identified, and
// its volume is offered with the folder itself as the spool root.
TEST(Mounts, MachineOffersTheVolumeOfAFolder) {
  TempDir tmp;
  auto id = systemPathIdentity(tmp.path().string());
  ASSERT_THAT(id, IsOk());
  // With a null buffer realpath allocates the result, so it is copied into a string and released
  // with free. The links must be resolved before the path is compared with a mount point.
  char* real = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string resolved(real);
  std::free(real);
  struct stat st {};
  ASSERT_EQ(::stat(resolved.c_str(), &st), 0);
  EXPECT_EQ(id->VolumeID, VolumeIDOf(major(st.st_dev), minor(st.st_dev)));
  // The slash added to the mount root keeps a neighbour with the same beginning from passing. "/"
  // is tested apart, as adding a slash would give "//".
  EXPECT_TRUE(id->MountRoot == "/" || resolved == id->MountRoot || resolved.starts_with(id->MountRoot + "/"))
      << id->MountRoot << " " << resolved;
  // Temporary folders are often in memory, where there is no disk to name; what follows needs one.
  if (id->DeviceID.empty()) GTEST_SKIP() << "the temporary folder is on " << id->MountRoot << ", not on a disk";
  EXPECT_THAT(id->DeviceID, ::testing::StartsWith("disk:"));

  auto candidates = systemSpoolCandidates(tmp.path(), "/unused");
  ASSERT_THAT(candidates, IsOk());
  EXPECT_TRUE(std::is_sorted(candidates->begin(), candidates->end(),
                             [](const auto& a, const auto& b) { return a.VolumeID < b.VolumeID; }));
  // Looks the folder's volume up by identifier, since its place in the list depends on the
  // machine. The assertion after it must stop the test before own is dereferenced.
  auto own = std::find_if(candidates->begin(), candidates->end(),
                          [&](const SpoolCandidate& c) { return c.VolumeID == id->VolumeID; });
  ASSERT_NE(own, candidates->end());
  // The root is the folder as it was passed in, not its resolved path.
  EXPECT_EQ(own->Root, tmp.path().string());
  EXPECT_EQ(own->DeviceID, id->DeviceID);
  EXPECT_GT(own->Available, 0);
  for (const auto& c : *candidates) {
    // On other volumes the test folder cannot serve as root, so the candidates there must name a
    // ".tavrel-whales" folder.
    if (c.VolumeID != id->VolumeID) {
      EXPECT_THAT(c.Root, ::testing::EndsWith("/.tavrel-whales"));
    }
  }
}

}  // namespace
}  // namespace tavrel::whaleclient
