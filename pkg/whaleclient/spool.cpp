/*
 * Chooses the volume on which an upload's payload is spooled and measures the space for that
 * choice. systemSpoolCandidates turns the mounted fixed volumes into candidates, and selectSpool
 * drops those too small for the file, ranks the rest and takes the first whose folder can be
 * prepared. Free space is reduced by what other uploads have reserved but not yet written, which
 * outstandingReservations works out from the stored records and the files in their spool folders.
 * The functions in SpoolInputs, where set, replace the system's own sources of candidates, records
 * and source identity.
 */
#include "pkg/whaleclient/spool.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <system_error>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/whaleclient/mounts.hpp"

namespace tavrel::whaleclient {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinSpoolSafetyMargin = 67108864;  // 64 MiB

bool SpoolFieldBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A candidate that fits, with its sort keys: remaining is the space left after this file and the
// other reservations, without the margin taken off; distinct means a device other than the
// source's.
struct ranked {
  SpoolCandidate candidate;
  int64_t remaining = 0;
  bool distinct = false;
};

base::Result<std::vector<Operation>> ListSpoolRecords(const SpoolInputs& in) {
  if (in.List) return in.List();
  return OperationStore(in.Root).List();
}

}  // namespace

// The larger of 64 MiB and a twentieth of the content. Up to 1.25 GiB the fixed minimum applies; a
// 10 GiB file gets 512 MiB.
int64_t spoolSafetyMargin(int64_t content_size) { return std::max(kMinSpoolSafetyMargin, content_size / 20); }

base::Result<SpoolChoice> selectSpool(const SpoolInputs& in, const std::string& source_path, int64_t content_size) {
  std::vector<SpoolCandidate> candidates;
  if (in.SpoolCandidates) {
    candidates = TAVREL_TRY(in.SpoolCandidates(source_path));
  } else {
    // Without a candidate function the store's root is the single choice, and its cleaned path
    // serves as volume ID and device ID too.
    const std::string root = base::CleanPath(in.Root.string());
    int64_t available = TAVREL_TRY(filesystemAvailable(root));
    candidates.push_back(SpoolCandidate{root, root, root, available});
  }
  if (candidates.empty()) return base::Fail("no eligible local volume is available for Vozuv spool");

  auto source = in.SpoolSourceIdentity ? in.SpoolSourceIdentity(source_path) : systemPathIdentity(source_path);
  if (!source) return base::Fail(base::Errorf("identify Vozuv source volume: %w", source.error()));
  const std::string& source_device = source->DeviceID;

  const int64_t margin = spoolSafetyMargin(content_size);
  std::vector<ranked> eligible;
  for (auto c : candidates) {
    c.Root = base::CleanPath(c.Root);
    if (!base::IsAbsPath(c.Root) || SpoolFieldBlank(c.VolumeID) || SpoolFieldBlank(c.DeviceID)) continue;
    auto outstanding = outstandingReservations(in, c.VolumeID);
    // Unreadable records end the whole selection. Skipping the volume or assuming zero could
    // promise space that another upload already holds.
    if (!outstanding) return base::Fail(base::Errorf("read Vozuv spool reservations: %w", outstanding.error()));
    // Free bytes less the others' reservations; a volume the others already
    // overdraw is below zero and stays out.
    const int64_t free_after = c.Available - *outstanding;
    // With 10 GiB available and 2 GiB reserved by others, 8 GiB are left: a 7 GiB file fits beside
    // its margin of about 0.35 GiB, an 8 GiB file does not.
    if (free_after - margin < content_size) continue;
    ranked r;
    r.remaining = free_after - content_size;
    // An unknown source device counts as not distinct. This must be read before c is moved away
    // below.
    r.distinct = !source_device.empty() && source_device != c.DeviceID;
    r.candidate = std::move(c);
    eligible.push_back(std::move(r));
  }
  if (eligible.empty()) {
    return base::Fail(base::Sprintf(
        "insufficient space for Vozuv spool on eligible local volumes: required=%d safety=%d", content_size, margin));
  }
  // Another device than the source's wins even with less space left; then more remaining space,
  // and last the volume ID, so that equal volumes rank the same each time.
  std::stable_sort(eligible.begin(), eligible.end(), [](const ranked& a, const ranked& b) {
    if (a.distinct != b.distinct) return a.distinct;
    if (a.remaining != b.remaining) return a.remaining > b.remaining;
    return a.candidate.VolumeID < b.candidate.VolumeID;
  });
  for (const auto& r : eligible) {
    if (!privatefile::EnsureDir(r.candidate.Root)) continue;  // the next volume may still take it
    // The amount to reserve is the content size without the margin. Nothing is stored here; it
    // counts against later calls once a put record carrying it is listed.
    return SpoolChoice{r.candidate.Root, r.candidate.VolumeID, r.candidate.DeviceID, content_size};
  }
  return base::Fail("eligible Vozuv spool volumes are not writable");
}

// Adds up, for one volume, what unfinished uploads may still write. Records in state published,
// local or cancelled no longer count; a failed one still does.
base::Result<int64_t> outstandingReservations(const SpoolInputs& in, std::string_view volume_id) {
  auto records = TAVREL_TRY(ListSpoolRecords(in));
  const OperationStore store(in.Root);
  int64_t total = 0;
  for (const auto& op : records) {
    if (op.Direction != vozuv::v1::kDirectionPut || op.SpoolVolumeID != volume_id || op.ReservedBytes <= 0) continue;
    if (op.State == kStatePublished || op.State == kStateLocal || op.State == kStateCancelled) continue;
    // Bytes already in the spool folder are missing from the volume's free space, so counting them
    // here again would charge them twice: 4096 reserved with 1000 written leaves 3096.
    const int64_t left = op.ReservedBytes - spoolAllocatedBytes(store.spoolOperationDir(op));
    // An upload that wrote more than it reserved must not lower the total of the others.
    if (left > 0) total += left;
  }
  return total;
}

int64_t spoolAllocatedBytes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, such as one not made yet, counts as nothing written, so the
  // full reservation stays outstanding.
  if (ec) return 0;
  int64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kPayloadFileName && !name.starts_with(kCaptureTempPrefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a link is left out along with folders and files that
    // vanished since the listing.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += st.st_size;
  }
  return total;
}

base::Result<int64_t> filesystemAvailable(const fs::path& path) {
  const std::string cleaned = base::CleanPath(path.string());
  struct statvfs st {};
  if (::statvfs(cleaned.c_str(), &st) != 0) return base::Fail(base::ErrnoError("statfs", cleaned, errno));
  const unsigned long long blocks = st.f_bavail;
  // POSIX counts the block fields in units of f_frsize; f_bsize is used when that is zero.
  const unsigned long long size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Compares by division before multiplying, so that a huge volume gives INT64_MAX instead of an
  // overflowed number.
  if (size != 0 && blocks > static_cast<unsigned long long>(INT64_MAX) / size) return INT64_MAX;
  return static_cast<int64_t>(blocks * size);
}

base::Result<PathIdentity> systemPathIdentity(const std::string& path) {
  const std::string cleaned = base::CleanPath(path);
  // With a null buffer realpath allocates its result with malloc, hence free as the deleter. Links
  // are resolved first, so the volume found is that of the target; a path that does not exist
  // fails here.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(cleaned.c_str(), nullptr), &std::free);
  if (!real) return base::Fail(base::ErrnoError("realpath", cleaned, errno));
  struct stat st {};
  if (::stat(real.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", real.get(), errno));
  auto sources = TAVREL_TRY(SystemMountSources());
  auto volume = TAVREL_TRY(VolumeOfPath(sources, real.get(), major(st.st_dev), minor(st.st_dev)));
  return PathIdentity{volume.MountPoint, volume.VolumeID, volume.DeviceID};
}

std::vector<SpoolCandidate> spoolCandidatesOn(
    const std::vector<FixedVolume>& volumes, const fs::path& manager_root, std::string_view manager_volume_id,
    const std::function<base::Result<int64_t>(const std::string&)>& available) {
  const std::string root = base::CleanPath(manager_root.string());
  std::vector<SpoolCandidate> out;
  for (const auto& v : volumes) {
    auto free = available(v.MountPoint);
    // A volume whose free space cannot be read is left out and does not fail the others.
    if (!free) continue;
    SpoolCandidate c;
    // On the manager's own volume the spool shares the manager's root; elsewhere it gets a folder
    // at the mount point. An empty manager ID matches no volume, not even one whose own ID is
    // empty.
    c.Root = !manager_volume_id.empty() && v.VolumeID == manager_volume_id
                 ? root
                 : base::JoinPath(v.MountPoint, kSpoolFolderName);
    c.VolumeID = v.VolumeID;
    c.DeviceID = v.DeviceID;
    c.Available = *free;
    out.push_back(std::move(c));
  }
  // Makes the result independent of the order in which the mounts were listed.
  std::stable_sort(out.begin(), out.end(),
                   [](const SpoolCandidate& a, const SpoolCandidate& b) { return a.VolumeID < b.VolumeID; });
  return out;
}

base::Result<std::vector<SpoolCandidate>> systemSpoolCandidates(const fs::path& manager_root,
                                                                const std::string& source_path) {
  // The source path plays no part in collecting candidates; selectSpool compares devices later.
  static_cast<void>(source_path);
  auto sources = TAVREL_TRY(SystemMountSources());
  auto volumes = TAVREL_TRY(FixedVolumes(sources));
  // Without an identity, no volume counts as the manager's own.
  auto own = systemPathIdentity(base::CleanPath(manager_root.string()));
  return spoolCandidatesOn(volumes, manager_root, own ? own->VolumeID : std::string(),
                           [](const std::string& mount_point) { return filesystemAvailable(mount_point); });
}

}  // namespace tavrel::whaleclient
