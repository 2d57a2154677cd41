// lexical_path.hpp: the lexical path, blank and identifier rules of profiles.
//
// Internal to clientprofile: paths are cleaned without touching the file
// system, with "/" as the only separator, as profile rules require.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::clientprofile::detail {

// The shortest path naming the same place by purely lexical processing: one
// separator between segments, no "." segments, ".." removed together with the
// segment before it (and dropped at the root), no trailing separator; the
// empty path is ".".
std::string CleanPath(std::string_view path);

// Absolute on this system: begins with "/".
bool IsAbsPath(std::string_view path);

// The text without leading and trailing white space (ASCII and Unicode).
std::string_view TrimSpace(std::string_view s);

// A server identifier that can name a folder and travel in command lines:
// not blank, and free of slash, backslash, NUL, carriage return, line feed,
// tab and blank.
bool ValidServerID(std::string_view id);

// Lexically joins root and name ("root/name", cleaned).
std::string JoinPath(std::string_view root, std::string_view name);

}  // namespace tavrel::clientprofile::detail
