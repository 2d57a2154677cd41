// line_fields.hpp: the numbers of the helper's line protocol.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/base/ascii.hpp"

namespace tavrel::anchorbridge::detail {

// A signed decimal (one optional sign, then digits only), or nullopt.
inline std::optional<int64_t> SignedOf(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || !base::IsAsciiDigit(digits[0])) return std::nullopt;
  int64_t v = 0;
  const char* from = s.data() + (s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(from, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tavrel::anchorbridge::detail
