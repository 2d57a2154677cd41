// key_files.hpp: reading and wiping the private key files of enrolment.
#pragma once

#include <filesystem>
#include <string>

#include "internal/sshconv/identity.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::deploy {

// A key file is a few hundred bytes; a larger one is refused unread.
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// The whole key file, without following a link in its last element. Errors
// keep their errno, so a missing file stays recognisable (IsNotExist).
[[nodiscard]] base::Result<std::string> ReadKeyFile(const std::filesystem::path& path);

}  // namespace tavrel::deploy
