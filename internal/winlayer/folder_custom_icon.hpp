// folder_custom_icon.hpp: the icon a Linux file manager shows for a folder.
//
// The system gives a folder its icon through desktop.ini; GTK file managers
// read GIO's "metadata::custom-icon" attribute instead, kept by the session's
// metadata service (gvfsd-metadata) and set here through the `gio` program.
// Where no metadata service answers (no session bus, no `gio`, or a `gio`
// that refuses the attribute) a folder has no custom icon: the calls change
// nothing and answer false. They never fail: the icon is cosmetic.
#pragma once

#include <filesystem>

namespace tavrel::winlayer {

// Sets the folder's custom icon to the icon file; true when a metadata
// service took it.
bool SetFolderCustomIcon(const std::filesystem::path& folder, const std::filesystem::path& icon);
// Takes the folder's custom icon away; true when a metadata service took it.
bool ClearFolderCustomIcon(const std::filesystem::path& folder);

}  // namespace tavrel::winlayer
