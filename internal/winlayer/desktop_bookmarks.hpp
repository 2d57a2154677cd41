// desktop_bookmarks.hpp: what a Linux desktop shows of a navigation-pane
// item: a line for the root in the user's GTK bookmarks file.
//
// The line is the root's file:// URI (escaped as GLib escapes it), a space
// and the display name. Only lines equal to that are ever touched; every
// other line of the file stays byte for byte, and the file is replaced
// atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks when XDG_CONFIG_HOME is absolute, else
// <home>/.config/gtk-3.0/bookmarks.
std::filesystem::path DefaultBookmarksFile();

// "file://" and the absolute root with every byte outside
// A-Z a-z 0-9 ! $ & ' ( ) * + , - . / : = @ _ ~ written as %XX (upper-case
// digits), as g_filename_to_uri writes it.
std::string BookmarkUri(std::string_view root);

// Adds the root's line unless it is there; true when the file changed.
// The root must be absolute and the name non-empty without line breaks.
[[nodiscard]] base::Result<bool> ShowBookmark(const std::filesystem::path& file, std::string_view root,
                                              std::string_view name);
// Removes every line that is the root's line; true when the file changed.
// A missing file is nothing to remove.
[[nodiscard]] base::Result<bool> HideBookmark(const std::filesystem::path& file, std::string_view root,
                                              std::string_view name);

}  // namespace tavrel::winlayer
