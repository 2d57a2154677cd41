// spool.hpp: where an upload's private copy of its source goes.
//
// Before an upload starts, the source is captured into a spool folder on a
// local fixed volume with room for the whole content plus a safety margin,
// after the reservations of other unfinished uploads on that volume, and
// preferably on another physical disk than the source. The selection is
// logic over a candidate list; the candidates and the source's identity come
// from the manager's hooks, by default from the machine's mounts (mounts.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/whaleclient/mounts.hpp"
#include "pkg/whaleclient/operation.hpp"

namespace tavrel::whaleclient {

// One volume an upload may spool on.
struct SpoolCandidate {
  // Absolute folder that will hold the operations' spool folders.
  std::string Root;
  // Identifier of the volume ("dev:<major>:<minor>" for the machine's own).
  std::string VolumeID;
  // Identifier of the physical storage behind it ("disk:<name>", several
  // joined by commas).
  std::string DeviceID;
  // Free bytes available to the daemon's user on the volume.
  int64_t Available = 0;
  friend bool operator==(const SpoolCandidate&, const SpoolCandidate&) = default;
};

// The volume that holds a path.
struct PathIdentity {
  std::string MountRoot;
  std::string VolumeID;
  std::string DeviceID;
  friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
};

// The manager's hooks: source path → candidates, and path → identity.
using SpoolCandidatesFunc = std::function<base::Result<std::vector<SpoolCandidate>>(const std::string& source)>;
using SpoolSourceIdentityFunc = std::function<base::Result<PathIdentity>(const std::string& path)>;

// What selection reads of the manager. The manager calls selectSpool holding
// its spoolMu, from before the selection until the new record is saved.
struct SpoolInputs {
  // The manager root (absolute, cleaned).
  std::filesystem::path Root;
  // Empty: exactly one candidate, the manager root (its cleaned path as
  // volume and device identifier, its free bytes as Available).
  SpoolCandidatesFunc SpoolCandidates;
  // Empty: systemPathIdentity.
  SpoolSourceIdentityFunc SpoolSourceIdentity;
  // The manager's List (its records, or the listing error). Empty: the
  // records of an OperationStore over Root.
  std::function<base::Result<std::vector<Operation>>()> List;
};

// The choice stored in the new record.
struct SpoolChoice {
  std::string SpoolRoot;
  std::string SpoolVolumeID;
  std::string SpoolDeviceID;
  // The content size.
  int64_t ReservedBytes = 0;
  friend bool operator==(const SpoolChoice&, const SpoolChoice&) = default;
};

// 64 MiB, or a twentieth of the content size when that is larger.
int64_t spoolSafetyMargin(int64_t content_size);

// Chooses the spool for a source of content_size bytes and makes sure its
// root exists owner-only. Errors: the candidate hook's or the free-space
// query's own, "no eligible local volume is available for Vozuv spool",
// "identify Vozuv source volume: %w", "read Vozuv spool reservations: %w",
// "insufficient space for Vozuv spool on eligible local volumes:
// required=%d safety=%d", "eligible Vozuv spool volumes are not writable".
[[nodiscard]] base::Result<SpoolChoice> selectSpool(const SpoolInputs& in, const std::string& source_path,
                                                    int64_t content_size);

// Bytes reserved on a volume by unfinished uploads and not yet written into
// their spool folders; the listing error is returned as it is.
[[nodiscard]] base::Result<int64_t> outstandingReservations(const SpoolInputs& in, std::string_view volume_id);

// Sizes of the regular files directly in folder named "payload.ready" or
// beginning with ".capture-"; unreadable entries are skipped, an unreadable
// folder counts 0.
int64_t spoolAllocatedBytes(const std::filesystem::path& folder);

// Free bytes available to the caller on the volume of path (cleaned);
// values beyond int64 are reported as its largest value.
[[nodiscard]] base::Result<int64_t> filesystemAvailable(const std::filesystem::path& path);

// The mount root, volume identifier and device identifier of the mounted
// file system holding path (mounts.hpp says how they are formed).
[[nodiscard]] base::Result<PathIdentity> systemPathIdentity(const std::string& path);

// The candidates on given fixed volumes: each with its free bytes from
// available (a volume whose free bytes cannot be read is left out), spool
// root "<mount point>/.tavrel-whales", except the volume whose identifier is
// manager_volume_id (empty: none), whose spool root is manager_root; sorted
// by volume identifier.
std::vector<SpoolCandidate> spoolCandidatesOn(
    const std::vector<FixedVolume>& volumes, const std::filesystem::path& manager_root,
    std::string_view manager_volume_id, const std::function<base::Result<int64_t>(const std::string&)>& available);

// The machine's candidates: every fixed volume (mounts.hpp) with its free
// bytes, spool root "<mount point>/.tavrel-whales", except on the volume of
// manager_root, whose spool root is manager_root itself; sorted by volume
// identifier. source_path is not used. This is what the daemon installs as
// SpoolCandidates.
[[nodiscard]] base::Result<std::vector<SpoolCandidate>> systemSpoolCandidates(const std::filesystem::path& manager_root,
                                                                              const std::string& source_path);

}  // namespace tavrel::whaleclient
