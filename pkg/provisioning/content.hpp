// content.hpp: what a folder holds before it becomes a repository.
//
// The scan counts what an initial import will publish and refuses what it
// could not publish faithfully: symbolic links, objects that are neither
// folders nor regular files, and cloud placeholders of another provider whose
// bytes are not on this disk. The checks read metadata only (no file is
// opened, nothing is hashed), because they run again before every batch of a
// long import while the user's files stay live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::provisioning {

struct SnapshotFile {
  std::string Path;  // relative to the scanned root, "/" separators
  int64_t Size = 0;
};

struct Snapshot {
  std::vector<std::string> Directories;  // shallowest first, then by path
  std::vector<SnapshotFile> Files;       // by path
  int64_t TotalBytes = 0;
};

// The tree below root, depth first, links not followed. Top-level ".svn" and
// ".tavrel" entries and whatever the built-in ignore patterns match are left
// out. Errors: "scan initial snapshot: %w".
[[nodiscard]] base::Result<Snapshot> ScanInitialSnapshot(const std::filesystem::path& root);

// The scan's refusals for the whole folder; a folder that does not exist
// passes.
[[nodiscard]] base::Status CheckInitialContent(const std::filesystem::path& root);

// The content-unavailable fault ("repo.initial_content_unavailable") for a
// placeholder of path whose bytes are not on this disk, else nothing.
[[nodiscard]] base::Status RequireInitialContent(const std::filesystem::path& path);

// Links and local content of each relative path, its parent folders and the
// root, each looked at once per call.
[[nodiscard]] base::Status CheckInitialPaths(const std::filesystem::path& root,
                                             const std::vector<std::string>& relative_paths);

}  // namespace tavrel::provisioning
