// user_dirs.hpp: the per-user folders of this system on Linux.
//
// The system names Windows folders (the roaming data root, LOCALAPPDATA, the
// session's socket folder); this is the one place that maps them onto the
// XDG base directories. Every caller that needs one of these roots asks here.
#pragma once

#include <filesystem>

namespace tavrel::winlayer {

// The user's home folder: $HOME when set and not empty, else the home folder
// of the effective user in the password database; empty when neither is known.
std::filesystem::path HomeDir();

// The per-user data root: $XDG_DATA_HOME, trimmed of blanks and cleaned, when
// it is an absolute path; else <home>/.local/share; the relative path
// ".local/share" when the home folder cannot be determined.
std::filesystem::path DataHome();

// The Linux place of what the system keeps under LOCALAPPDATA:
// $XDG_CACHE_HOME (trimmed, cleaned) when absolute, else <home>/.cache, or the
// relative ".cache" without a home folder.
std::filesystem::path CacheHome();

// The session's runtime folder: $XDG_RUNTIME_DIR (trimmed, cleaned) when it
// is absolute, else the empty path.
std::filesystem::path RuntimeDir();

}  // namespace tavrel::winlayer
