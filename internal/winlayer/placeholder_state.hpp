// placeholder_state.hpp: whether a path is a cloud placeholder whose content is not on disk.
//
// Stand-in for the Cloud Files placeholder state. The Explorer provider marks
// a placeholder with the user extended attribute "user.tavrel.placeholder";
// its value says how much of the content is on disk:
//   "full"    - a placeholder whose whole content is on disk (hydrated);
//   "partial" - some of the content is not on disk;
//   "empty"   - none of the content is on disk (dehydrated).
// A path without the attribute is an ordinary file. Reading a placeholder that
// is not fully on disk would make the provider download it, so readers ask
// RecallsOnRead first.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrel::winlayer {

inline constexpr std::string_view kPlaceholderAttr = "user.tavrel.placeholder";
inline constexpr std::string_view kPlaceholderFull = "full";
inline constexpr std::string_view kPlaceholderPartial = "partial";
inline constexpr std::string_view kPlaceholderEmpty = "empty";

enum class PlaceholderState {
  kNone,      // not a placeholder (no attribute, or it cannot be read)
  kFull,      // placeholder, content fully on disk
  kNotOnDisk  // placeholder, content partly or wholly not on disk
};

// The placeholder state of path, read without following a final link. A
// value other than the three above counts as not on disk, so an unknown
// state is never read.
PlaceholderState ReadPlaceholderState(const std::filesystem::path& path);

// True for a placeholder whose content is partly or wholly not on disk.
bool RecallsOnRead(const std::filesystem::path& path);

}  // namespace tavrel::winlayer
