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

// The same answers without the error, and fast on the common patterns:
// StarOnly tells a pattern of literals and "*" only, which StarMatch
// matches byte by byte (a literal's UTF-8 bytes match exactly themselves),
// so the per-entry cost of such patterns stays low. ShellMatch picks the
// matcher; a malformed pattern matches nothing.
bool StarOnly(std::string_view pattern);
bool StarMatch(std::string_view pattern, std::string_view path);
bool ShellMatch(std::string_view pattern, std::string_view path);

// A pattern with "**": "**" alone matches everything; "P**" any path
// starting with P; "P**/S" a path starting with P whose rest, or a tail of
// the rest after a slash, matches S.
bool MatchDoublestar(std::string_view pattern, std::string_view path);

}  // namespace tavrel::filepolicy
