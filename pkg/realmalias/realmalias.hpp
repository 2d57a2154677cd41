// realmalias.hpp: the short public name of a realm, in canonical form.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::realmalias {

// Trims white space and lower-cases, then requires 3 to 32 bytes of a-z,
// 0-9, ".", "_" and "-" beginning and ending with a letter or digit.
// Errors: "alias must contain 3 to 32 characters", "alias must start and end
// with a letter or digit", "alias may contain only letters, digits, '.', '_'
// and '-'".
[[nodiscard]] base::Result<std::string> Normalize(std::string_view alias);

}  // namespace tavrel::realmalias
