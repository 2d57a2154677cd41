// hex.hpp: bytes as lower-case hexadecimal text, two digits a byte, high
// half first (digests, identities and raw records written as text).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavrel::base
