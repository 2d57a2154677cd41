// hex.hpp: bytes as hexadecimal text, two digits a byte, high half first
// (digests, identities and raw records written as text). Written in lower
// case; read in either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/ascii.hpp"

namespace tavrel::base {

inline void AppendLowerHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
}

inline std::string LowerHex(std::string_view bytes) {
  std::string out;
  AppendLowerHex(out, bytes);
  return out;
}

// The byte two hexadecimal digits spell (high half first), or -1 when
// either is not a digit.
inline int HexPairValue(char high, char low) {
  const int h = HexDigitValue(high);
  const int l = HexDigitValue(low);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

// The bytes hexadecimal text spells, or nothing when its length is odd or
// a character is not a hexadecimal digit.
inline std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int b = HexPairValue(hex[i], hex[i + 1]);
    if (b < 0) return std::nullopt;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

}  // namespace tavrel::base
