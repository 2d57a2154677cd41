// service_internal.hpp: small helpers shared by the files of the publication service.
#pragma once

#include <filesystem>
#include <string>

#include "pkg/base/time.hpp"

namespace tavrel::commit::internal {

// The working-copy root joined with a "/" relative path.
inline std::string JoinRoot(const std::string& root, const std::string& rel) {
  return (std::filesystem::path(root) / rel).string();
}

// A time of this process's clock, written in UTC.
inline base::ZonedTime Zoned(base::WallTime t) { return base::ZonedTime{t, 0, true}; }

}  // namespace tavrel::commit::internal
