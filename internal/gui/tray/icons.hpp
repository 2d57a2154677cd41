// icons.hpp: the tray's six images, one per icon state, and the folder of
// ours they are written to, which the indicator is given as its icon theme
// path so that each image is found by its state's name.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "internal/gui/app/view_model.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::tray {

// The bytes of one PNG image per icon state.
using IconSet = std::map<app::IconState, std::string>;

// The program's own six images: 64 by 64 pixels, 16-bit RGBA. Five show a
// stack of folder outlines on a dark square with a badge at the lower right
// (green check, blue clock, amber crossed-out plug, red exclamation mark;
// greyed folders and a dark grey badge when disconnected); "shout" is a
// white loudspeaker on a red square.
const IconSet& DefaultIconSet();

// Writes every image of set as "<state>.png" into folder (created
// owner-only), replacing a file only when its bytes differ.
[[nodiscard]] base::Status WriteIconFolder(const IconSet& set, const std::filesystem::path& folder);

}  // namespace tavrel::tray
