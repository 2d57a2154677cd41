// preflight.hpp: the one check of a folder that is about to become a
// repository's local root.
//
// Every caller that is about to store a local root in a durable record (a new
// repository, an attach target, a resumed create or attach, a relocation, a
// history export) asks here first, passing the roots of the repositories it
// already knows so that no two repositories ever share or nest folders. The
// check only reads the file system and answers the canonical form of the
// path, which the caller stores. Refusals the user can act on are catalogue
// faults; the rest are plain errors.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::provisioning {

// What the folder is checked for.
using LocalPathMode = std::string;
inline constexpr std::string_view kLocalPathCreate = "create";
inline constexpr std::string_view kLocalPathCreateResume = "create_resume";
inline constexpr std::string_view kLocalPathAttach = "attach";
inline constexpr std::string_view kLocalPathAttachResume = "attach_resume";

struct LocalPathCheck {
  // Absolute: the existing part with links resolved, the missing part as
  // given.
  std::string CanonicalPath;
  // The path exists and is a directory.
  bool Exists = false;
  // The directory holds no entry; also set when the path does not exist.
  bool Empty = false;
  friend bool operator==(const LocalPathCheck&, const LocalPathCheck&) = default;
};

// Checks path for mode against the other repositories' roots (absolute; the
// record the check is made for left out). Faults: "repo.local_volume_root",
// "repo.locate_not_working_copy", "repo.locate_overlaps",
// "repo.attach_target_not_empty" and the initial-content faults of
// content.hpp. Plain errors: "unsupported local path mode %q", "local path
// must be absolute", "resolve local path: %w", "existing repository root must
// be absolute: %q", "resolve existing repository root %q: %w", "inspect local
// path: %w", "local path is not a directory (%s)", and those of the steps
// below.
[[nodiscard]] base::Result<LocalPathCheck> PreflightLocalPath(std::string_view path, std::string_view mode,
                                                              const std::vector<std::string>& existing_roots);

namespace detail {

// True for "/" (after cleaning).
bool IsLocalFilesystemRoot(std::string_view path);

// realpath of the nearest existing ancestor joined with the missing
// components as given, cleaned. A failure other than not-found is returned
// at once.
[[nodiscard]] base::Result<std::string> CanonicalProspectivePath(std::string_view path);

// Refuses path when it or any ancestor holds a ".svn" directory (a ".svn"
// that is not a directory, a link included, is ignored). Errors: the fault
// "repo.locate_overlaps", "inspect Subversion metadata at %q: %w".
[[nodiscard]] base::Status RejectWorkingCopy(const std::string& path);

// Whether the directory holds no entry. Errors: "open local path: %w",
// "read local path: %w".
[[nodiscard]] base::Result<bool> DirectoryEmpty(const std::string& path);

// The kind of an object that is not a directory, from st_mode's type bits:
// "regular file", "named pipe", "socket", "device" (a block device), else
// the ten-character mode text of the type bits alone ("L---------" for a
// link, "c---------" for a character device, "d---------" for a directory,
// "?---------" for anything else).
std::string FileType(mode_t mode);

}  // namespace detail

}  // namespace tavrel::provisioning
