// svn_info.hpp: what the state lane and the daemon's lifecycle read of a
// working copy's info text.
#pragma once

#include <string_view>

namespace tavrel::statelane {

// Whether a line of the info text, trimmed, starts with "Repository UUID:"
// and the rest, trimmed, is uuid. An empty uuid is never named.
bool InfoHasUUID(std::string_view info, std::string_view uuid);

}  // namespace tavrel::statelane
