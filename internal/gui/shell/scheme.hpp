// scheme.hpp: which page file a tavrel:// request names, and its media type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::shell::detail {

// The resource path of the page file that a request for host and path
// names under prefix ("/" and "" name "index.html"), or nothing for another
// host, an empty, "." or ".." segment, or a backslash or NUL.
std::optional<std::string> PageResource(std::string_view prefix, std::string_view host, std::string_view path);

// The media type of a page file by its extension; module scripts must be
// sent as JavaScript or the web view refuses them.
std::string_view MediaType(std::string_view path);

}  // namespace tavrel::shell::detail
