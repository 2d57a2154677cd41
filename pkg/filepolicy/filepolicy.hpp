// filepolicy.hpp: the names the system never publishes, whatever the user's rules say.
//
// filepolicy holds the fixed list of built-in ignore patterns (lock files,
// temporary and backup files, system clutter, tool folders) and answers
// whether one working-copy relative path is caught by it.
#pragma once

#include <array>
#include <string_view>

namespace tavrel::filepolicy {

// The built-in patterns in their fixed order, matched against relative paths
// with forward slashes. "**/" matches any number of leading folders; "$", "~"
// and "#" are ordinary characters. Other packages build matchers from it.
inline constexpr std::array<std::string_view, 24> BuiltinIgnorePatterns = {
    "**/~$*",         "**/.~lock.*#", "**/*.tmp", "**/*.bak", "**/.DS_Store", "**/Thumbs.db",
    "**/desktop.ini", "**/.vscode",   "**/.idea", "**/*.swp", "**/*.swo",     "**/node_modules",
    "**/__pycache__", "**/*.o",       "**/*.pyc", "**/.git",  "**/*.dwl",     "**/*.dwl2",
    "**/*.sv$",       "**/*.ac$",     "**/*.wbk", "**/*.asd", "**/*.xlk",     "**/*.laccdb",
};

// True when the relative path matches at least one built-in pattern. Matching
// is case-sensitive; backslashes count as slashes and one leading "./" is
// ignored. A pattern names an entry itself, not what lies inside it:
// "src/.git" is ignored, "src/.git/config" is not.
bool IsBuiltinIgnored(std::string_view path);

}  // namespace tavrel::filepolicy
