// paths.hpp: the path rules every picker and the autostart entry obey.
//
// A path is absolute when it begins with "/"; paths are compared in their
// cleaned form, element by element and without regard to letter case, the
// rule Windows peers apply to the same folders (stricter here, and harmless).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::platform {

// Non-blank after trimming and absolute, else "path %q is not absolute".
base::Status RequireAbsolutePath(std::string_view path);

// The root and then the path must be absolute ("invalid root: %w" for the
// root); the path, cleaned, must be the root or lie below it, else "path %q
// is outside root %q". Leaving through ".." is leaving.
base::Status RequirePathInsideRoot(std::string_view path, std::string_view root);

// Every path must lie inside root ("invalid picker root: %w" for the root);
// the first failure is the only answer. The cleaned paths in order, each
// cleaned text once at its first position.
base::Result<std::vector<std::string>> ValidatePickedPaths(std::string_view root,
                                                           const std::vector<std::string>& paths);

// "autostart ID is required" when empty; only ASCII letters, digits, ".",
// "-" and "_", else "invalid autostart ID %q".
base::Status ValidateAutostartID(std::string_view id);

}  // namespace tavrel::platform
