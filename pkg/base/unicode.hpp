// unicode.hpp: UTF-8 decoding and the full Unicode case mappings (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, never 0
};

// Decodes the rune at the start of s (s must not be empty). Overlong forms,
// surrogates and values above U+10FFFF count as invalid single bytes.
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces every invalid byte by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Full case mapping of every character (not locale-specific), e.g. "ß" upper
// is "SS". Invalid bytes pass through as U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Simple (one-to-one) mapping of one character.
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank: the
// characters that %q leaves unescaped.
bool IsPrint(char32_t r);

// White space as Unicode's White_Space property has it: tab, line feed,
// vertical tab, form feed, carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace), like Go's
// strings.TrimSpace. Invalid bytes are not white space, so trimming stops
// at them.
std::string_view TrimSpace(std::string_view s);

// The ASCII white space of C's isspace: blank, tab, line feed, vertical tab,
// form feed and carriage return.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// s without the leading and trailing bytes that occur in set, for trims by
// bytes rather than by Unicode's white space (TrimChars(s, kASCIISpace),
// TrimChars(path, "/")).
std::string_view TrimChars(std::string_view s, std::string_view set);

// The runs of s between bytes of set, empty runs dropped: the words of an
// OpenSSH key or known-hosts line are SplitAt(line, " \t").
std::vector<std::string_view> SplitAt(std::string_view s, std::string_view set);

}  // namespace tavrel::base
