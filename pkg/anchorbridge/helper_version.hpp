// helper_version.hpp: whether a cloud-files helper may serve this daemon:
// its version answer must show the daemon's own product release and every
// feature the anchors rely on.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::anchorbridge {

// Checked in this order; the first one missing is reported.
inline constexpr std::array<std::string_view, 18> requiredAnchorFeatures = {
    "sync_root_v1",
    "shell_sync_root_v1",
    "placeholders_v1",
    "refuse_delete_rename_v1",
    "fetch_bridge_v1",
    "revert_placeholder_v1",
    "local_state_usn_v1",
    "local_states_batch_v1",
    "batch_release_observation_v1",
    "explicit_hydrate_v1",
    "remote_tree_v1",
    "directory_state_bound_v1",
    "file_delete_bound_v1",
    "download_integrity_v1",
    "workqueue_projection_bound_v1",
    "workqueue_projection_retain_v1",
    "workqueue_projection_local_retain_v1",
    "fetch_tree_exclusion_v1",
};

// Collects the helper's version answer, at most 64 KiB in all. A write that
// would take it beyond is refused whole ("CFAPI version answer exceeds 64
// KiB") and leaves what was collected unchanged.
class anchorVersionOutput {
 public:
  static constexpr size_t kLimit = 65536;
  [[nodiscard]] base::Result<size_t> Write(std::string_view bytes);
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

// Checks a version answer against the daemon's version text (such as
// "0.2.0+r2366": its release is the part before the first "+", trimmed). A
// daemon release "dev" accepts any well-formed helper release.
[[nodiscard]] base::Status validateAnchorVersion(std::string_view raw, std::string_view daemon_version);

// Runs the helper's version verb (10 seconds at most) and checks its answer.
// A run that fails to start, exits non-zero, runs out of time or answers too
// much fails with "CFAPI version query failed: %w".
[[nodiscard]] base::Status anchorHelperCompatible(const base::Context& ctx, const std::filesystem::path& helper,
                                                  std::string_view daemon_version);

}  // namespace tavrel::anchorbridge
