// packed_text.cpp: the fixed forms of digests and identities.
#include "pkg/watcher/packed_text.hpp"

#include <charconv>

namespace tavrel::watcher::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Uppercase digits are refused because Unpack writes lowercase, so a packed "5D" would come back
// as "5d".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number without sign or leading zeros ("0" alone is one), ending
// at s's end or at sep; moves s past it and sep.
template <class T>
bool Number(std::string_view& s, char sep, T& out) {
  const size_t end = sep == 0 ? s.size() : s.find(sep);
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view digits = s.substr(0, end);
  // "007" would be spelled back as "7", so it is refused and its text is kept whole.
  if (digits.size() > 1 && digits.front() == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // A value too large for T is an error here: a serial of 4294967296 does not fit uint32_t.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  s.remove_prefix(sep == 0 ? end : end + 1);
  return true;
}

}  // namespace

bool DigestShape::Pack(std::string_view s, Packed& out) {
  if (s.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    // Bytes before the bad digit are already in out, so a caller must reset it after false, as
    // PackedText::Set does.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string DigestShape::Unpack(const Packed& p) {
  std::string out;
  out.reserve(2 * p.size());
  for (unsigned char b : p) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool IdentityShape::Pack(std::string_view s, Packed& out) {
  constexpr std::string_view kPrefix = "windows:";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  Packed p;
  // Each call consumes its field, so the order matters: "1:2:3" gives serial 1, index 2, birth 3.
  // With "1:2:3:4" the last call sees "3:4" and fails on the colon.
  if (!Number(s, ':', p.serial) || !Number(s, ':', p.index) || !Number(s, 0, p.birth) || !s.empty()) return false;
  out = p;
  return true;
}

std::string IdentityShape::Unpack(const Packed& p) {
  std::string out = "windows:";
  out += std::to_string(p.serial);
  out += ':';
  out += std::to_string(p.index);
  out += ':';
  out += std::to_string(p.birth);
  return out;
}

}  // namespace tavrel::watcher::detail
