// read_file.hpp: reading config.json whole (internal to the package).
#pragma once

#include <filesystem>
#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::config {

// The file's bytes. Failures are system errors ("open %s: ...", "read %s:
// ...") with their errno kept, so base::IsNotExist tells a missing file.
[[nodiscard]] base::Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace tavrel::config
