// processoutput.hpp: a child process's output bytes as UTF-8 text.
//
// Subversion programs write UTF-8 when their locale says so, but tools and
// libraries they start may write in the system's legacy code set. Text keeps
// valid UTF-8 as it is, converts anything else from the locale's code set,
// and as a last resort marks undecodable runs with U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::processoutput {

// The output as text: valid UTF-8 unchanged; otherwise (and when not empty)
// converted from the current locale's code set (nl_langinfo(CODESET), the
// stand-in for the system ANSI code page) with invalid characters treated as
// errors; when that conversion fails or yields nothing, the bytes with each
// run of invalid UTF-8 replaced by one U+FFFD. Never fails.
std::string Text(std::string_view bytes);

// As Text, converting from the named iconv code set (for example "CP1250")
// instead of the locale's. An unknown code set counts as a failed conversion.
std::string TextFrom(std::string_view bytes, const std::string& codeset);

// The bytes with each maximal run of invalid UTF-8 replaced by one U+FFFD.
std::string ReplaceInvalidRuns(std::string_view bytes);

}  // namespace tavrel::processoutput
