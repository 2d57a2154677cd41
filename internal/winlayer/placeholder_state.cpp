// placeholder_state.cpp: placeholder states from user extended attributes.
#include "internal/winlayer/placeholder_state.hpp"

#include <cerrno>
#include <string>
#include <sys/xattr.h>

namespace tavrel::winlayer {

PlaceholderState ReadPlaceholderState(const std::filesystem::path& path) {
  char buf[64];
  const std::string name(kPlaceholderAttr);
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) {
    // ERANGE: a value longer than any known state is not a known state.
    return errno == ERANGE ? PlaceholderState::kNotOnDisk : PlaceholderState::kNone;
  }
  std::string_view value(buf, static_cast<size_t>(n));
  if (value == kPlaceholderFull) return PlaceholderState::kFull;
  return PlaceholderState::kNotOnDisk;
}

bool RecallsOnRead(const std::filesystem::path& path) {
  return ReadPlaceholderState(path) == PlaceholderState::kNotOnDisk;
}

}  // namespace tavrel::winlayer
