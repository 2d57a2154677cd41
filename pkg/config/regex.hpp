// regex.hpp: the shout patterns of a repository as one regular expression.
//
// Patterns use the RE2 syntax (Perl-like, no back-references).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "pkg/base/error.hpp"

namespace tavrel::config {

// One expression that matches (anywhere in a text, as RE2::PartialMatch)
// when any of the patterns matches. Patterns are trimmed and empty ones
// dropped. When none remains, or the joined expression does not compile,
// the result is "$a", which matches nothing. Never fails.
std::shared_ptr<const re2::RE2> MustCompileRegex(const std::vector<std::string>& patterns);

// Compiles one pattern and returns the compiler's error text on failure.
[[nodiscard]] base::Status CheckRegex(std::string_view pattern);

}  // namespace tavrel::config
