// archive.hpp: the embedded runtime archive and its unpacked folders.
//
// A build may carry the helper and its libraries as one ZIP archive. It is
// checked whole (entry names, sizes, the dependency inventory, the notices)
// before anything is written, unpacked into a folder named after the
// archive's digest, and every later use proves that folder against the
// archive byte for byte.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::nativeruntime {

// The runtime archive embedded in this build; empty when the build carries
// none (the helper then comes from the installed folder).
std::string_view Payload();

// Unpacks (or reuses) the runtime of archive in folder/<ID of archive> and
// returns the path of its helper executable ("tavrel-svn" when the archive
// holds it, else "tavrel-svn.exe"). An existing runtime folder is verified,
// never rewritten; a new one is staged in folder/.staging-<random> (removed
// on every way out) and renamed into place. Callers serialise through the
// cache's guard. Failures: every error of the archive checks, "native runtime
// cache must be absolute", "native runtime requires a plain directory: %s",
// "publish native runtime: %w (%v)", and the verification errors
// "unexpected native runtime entry %s", "native runtime size mismatch: %s",
// "native runtime content mismatch: %s", "native runtime is incomplete".
[[nodiscard]] base::Result<std::filesystem::path> Ensure(const std::filesystem::path& folder, std::string_view archive);

namespace detail {

// Entry name -> content of a checked archive.
using ArchiveEntries = std::map<std::string, std::string>;

// Reads and checks the whole archive: at most 256 MiB, 1 to 128 regular file
// entries with valid names distinct without regard to case, positive
// declared sizes, at most 256 MiB of content, the licence, the inventory and
// the platform's notices. Failures: "native runtime archive too large",
// "native runtime archive: %w", "invalid native runtime entry count",
// "invalid or duplicate native runtime entry %q", "invalid native runtime
// size: %s", read errors, "native runtime exceeds size limit", "native
// runtime missing %s", the inventory's errors, "native runtime missing notice
// %s".
[[nodiscard]] base::Result<ArchiveEntries> Unpack(std::string_view archive);

// Checks notices/DEPENDENCIES.json against the entries: strict decoding,
// schema and platform, the executable, every listed top-level file's digest,
// and that every top-level file is listed. Failures: "native runtime
// inventory: %w", "trailing native runtime inventory data", "invalid native
// runtime inventory identity", "native runtime missing %s", "native runtime
// platform mismatch: %s", "native runtime inventory mismatch: %s", "native
// runtime inventory missing %s".
[[nodiscard]] base::Status CheckInventory(const ArchiveEntries& entries);

// Proves that runtime holds exactly the entries, byte for byte.
[[nodiscard]] base::Status Verify(const std::filesystem::path& runtime, const ArchiveEntries& entries);

}  // namespace detail

}  // namespace tavrel::nativeruntime
