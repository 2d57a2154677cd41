// folderdecor.hpp: the custom icon and info tip of the folders this system
// looks after: the product's folder icon and its two badged variants (anchor,
// upload shelf) as icon files in the per-user data root, and the decoration
// of a folder with one of them (desktop.ini, attributes, a shell
// notification) and its removal.
//
// On this system the attributes are the cloud-files filter's attribute word:
// inside a served root (the root folder itself included) read-only, hidden
// and system are set there; outside every root no such word exists and the
// attribute steps change nothing and succeed. What a Linux file manager
// shows is the folder's GIO custom icon, set where a metadata service
// answers (winlayer/folder_custom_icon.hpp).
//
// Nothing here logs: the decorating callers log a failure as a warning and
// carry on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/folderdecor/png_image.hpp"

namespace tavrel::folderdecor {

inline constexpr std::string_view kFolderIconFile = "tavrel-folder.ico";
inline constexpr std::string_view kAnchorIconFile = "tavrel-anchor.ico";
inline constexpr std::string_view kShelfIconFile = "tavrel-shelf.ico";
inline constexpr std::string_view kDesktopIni = "desktop.ini";
// The info tip line; with its line end it marks a desktop.ini as this
// product's own.
inline constexpr std::string_view kInfoTipLine = "InfoTip=Folder pod kuratelą Tavrel";

// What a refused foreign desktop.ini answers: it may be the user's or a
// versioned file, so it is never truncated and the folder stays undecorated.
inline constexpr std::string_view kForeignDecoration = "folder has a desktop.ini of its own; left undecorated";

// tavrel-anchor.ico and tavrel-shelf.ico beside the plain icon in the data
// root, written unless they already hold exactly their artwork's bytes.
[[nodiscard]] base::Result<std::string> AnchorFolderIconPath();
[[nodiscard]] base::Result<std::string> ShelfFolderIconPath();
// The anchor icon file for an anchor, the plain one otherwise.
[[nodiscard]] base::Result<std::string> RepositoryFolderIconPath(bool anchor);
// The embedded icon with the shelf disc; drawn once per process.
[[nodiscard]] base::Result<std::string> ShelfFolderIconBytes();

// The desktop.ini of a folder decorated with icon, encoded.
std::string DesktopIniContent(std::string_view icon);

// Decorates folder with the icon (both absolute). A desktop.ini without the
// ownership line, or one that is a placeholder, is left as it is and the
// call fails with kForeignDecoration. The attributes are set on every call.
[[nodiscard]] base::Status MarkManagedFolder(const std::string& folder, const std::string& icon);
// Takes the decoration away again; a desktop.ini without the ownership
// line stays and nothing else changes.
[[nodiscard]] base::Status UnmarkManagedFolder(const std::string& folder);

namespace detail {

// Draws on one decoded image in place.
using badgeFunc = std::function<void(Canvas&)>;
// The complete bytes of an icon file.
using artworkFunc = std::function<base::Result<std::string>()>;

// The embedded folder icon: an ICO of seven PNG-compressed RGBA images of
// 16, 24, 32, 48, 64, 128 and 256 pixels.
const std::string& managedFolderIcon();

// The folder holding the icon files: the parent of the per-user
// server-profiles root.
std::string iconDataRoot();

// tavrel-folder.ico in the data root (made owner-only when absent), written
// with the embedded icon unless it already has the embedded icon's length.
[[nodiscard]] base::Result<std::string> managedFolderIconPath();
// The named icon file beside the plain one, written unless it already holds
// exactly the artwork's bytes.
[[nodiscard]] base::Result<std::string> decoratedFolderIconPath(std::string_view file_name, const artworkFunc& artwork);

// The embedded icon with every image passed through badge.
[[nodiscard]] base::Result<std::string> decoratedFolderIconBytes(const badgeFunc& badge);
// The same for any icon bytes: "invalid embedded ICO" when the directory
// reaches past the bytes, a decoding error for an image that is not a PNG.
[[nodiscard]] base::Result<std::string> badgeEveryImage(std::string_view icon, const badgeFunc& badge);
// The embedded icon with the anchor badge; drawn once per process.
[[nodiscard]] base::Result<std::string> anchorFolderIconBytes();
// The anchor on a round badge in the bottom-right corner, supersampled.
void drawAnchorBadge(Canvas& canvas);
// A plain disc in the bottom-right corner, not smoothed.
void drawShelfDisc(Canvas& canvas);

// The byte-order mark FF FE and the text's UTF-16 code units, little-endian
// (surrogate pairs beyond the basic plane); text is UTF-8.
std::string encodeUTF16LE(std::string_view text);

// The cleaned path is its own parent.
bool isVolumeRoot(const std::string& path);
// Reads the item's attribute word, applies change and writes it back only
// when it differs. Outside every served root there is no word: nothing
// changes and the call succeeds.
[[nodiscard]] base::Status setFileAttributes(const std::string& path, const std::function<uint32_t(uint32_t)>& change);
// Tells the shell that the folder's view must be refreshed; the outcome is
// ignored.
void notifyShellFolderChanged(const std::string& folder);

}  // namespace detail
}  // namespace tavrel::folderdecor
