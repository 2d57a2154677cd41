// url.hpp: the scheme spelling of configured URLs.
//
// The URLs themselves are split by base::SplitURL (pkg/base/url.hpp); the
// rules refuse what they do not want by looking at its parts.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::config {

// url with the ASCII letters of its scheme (everything before the first
// ":") in lower case and the rest as it stands. For URLs SplitURL accepted:
// the scheme is case-insensitive, and keeping one spelling means every later
// test of the transport (a plain prefix comparison included) reads it alike.
std::string WithLowerScheme(std::string_view url);

}  // namespace tavrel::config
