// Splitting a text at one separator byte, for line- and field-oriented
// formats (tables, mount lists, manifest lines).
#pragma once

#include <string_view>
#include <vector>

namespace tavrel::base {

// The pieces of s between the separators, every one kept: empty pieces stay
// (two separators in a row, one at either end), and a text without the
// separator is one piece. The pieces view s, which must outlive them.
inline std::vector<std::string_view> SplitFields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tavrel::base
