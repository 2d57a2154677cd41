// dirs.hpp: folder removal shared by the pause file and the lock folders.
#pragma once

#include <filesystem>

namespace tavrel::runtime::detail {

// Removes path with everything inside; errors are ignored.
void RemoveAll(const std::filesystem::path& path);

}  // namespace tavrel::runtime::detail
