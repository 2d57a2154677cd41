// url.hpp: the URL splitting the configuration rules use.
//
// The splitter itself is base::SplitURL; the rules refuse what they do not
// want by looking at its parts.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/url.hpp"

namespace tavrel::config {

using base::SplitURL;
using base::URLParts;

// url with the ASCII letters of its scheme (everything before the first
// ":") in lower case and the rest as it stands. For URLs SplitURL accepted:
// the scheme is case-insensitive, and keeping one spelling means every later
// test of the transport (a plain prefix comparison included) reads it alike.
std::string WithLowerScheme(std::string_view url);

}  // namespace tavrel::config
