// dirs.hpp: folder creation shared by the pause file and the lock folders.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include "pkg/base/error.hpp"

namespace tavrel::runtime::detail {

// Creates path and its missing parents with mode (subject to the umask);
// an existing folder is success. Errors: "mkdir <path>: ...".
[[nodiscard]] base::Status MakeDirs(const std::filesystem::path& path, mode_t mode);

// Removes path with everything inside; errors are ignored.
void RemoveAll(const std::filesystem::path& path);

}  // namespace tavrel::runtime::detail
