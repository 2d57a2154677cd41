// server_id.hpp: the rule for server identifiers of profiles.
//
// Internal to clientprofile: a server identifier names the server's folder
// and travels in command lines, so it is checked before either use.
#pragma once

#include <string_view>

namespace tavrel::clientprofile::detail {

// A server identifier that can name a folder and travel in command lines:
// not blank (base::TrimSpace), and free of slash, backslash, NUL, carriage
// return, line feed, tab and blank.
bool ValidServerID(std::string_view id);

}  // namespace tavrel::clientprofile::detail
