// glob.hpp: shell-style matching of one pattern against a slash-separated path.
//
// "*" matches any run of characters other than "/", "?" one character other
// than "/", "[...]" one character of a class ("^" negates, "-" forms ranges)
// and a backslash makes the next character literal. No wildcard or class ever
// matches "/"; a literal "/" in the pattern matches itself. Characters are
// UTF-8 code points; an invalid byte counts as U+FFFD.
#pragma once

#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::filepolicy {

// The error of a malformed pattern (an unclosed or empty class, a bad range,
// a trailing backslash): "syntax error in pattern".
const base::Error& ErrBadPattern();

// Whether name matches pattern as a whole. A malformed pattern fails with
// ErrBadPattern, even when the name would have failed to match earlier.
[[nodiscard]] base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name);

}  // namespace tavrel::filepolicy
