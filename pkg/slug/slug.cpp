// slug.cpp: slug normalisation.
#include "pkg/slug/slug.hpp"

#include <array>

#include "pkg/base/unicode.hpp"

namespace tavrel::slug {

namespace {

// Names under which the server publishes its own pages.
constexpr std::array<std::string_view, 14> kReserved = {
    "get",    "file",       "up",          "api",   "static",   "assets", "health",
    "status", "robots.txt", "favicon.ico", "admin", "internal", "public", "kwarantanna",
};

bool LetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

const base::Error& ErrEmpty() {
  static const base::Error e = base::Error::New("slug is empty");
  return e;
}
const base::Error& ErrLength() {
  static const base::Error e = base::Error::New("slug must contain 3 to 64 characters");
  return e;
}
const base::Error& ErrEdge() {
  static const base::Error e = base::Error::New("slug must start and end with a letter or digit");
  return e;
}
const base::Error& ErrCharset() {
  static const base::Error e = base::Error::New("slug may contain only lowercase letters, digits and '-'");
  return e;
}
const base::Error& ErrDoubleDash() {
  static const base::Error e = base::Error::New("slug may not contain consecutive hyphens");
  return e;
}
const base::Error& ErrReserved() {
  static const base::Error e = base::Error::New("slug is reserved");
  return e;
}

base::Result<std::string> Normalize(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  if (s.empty()) return base::Fail(ErrEmpty());
  if (s.size() < 3 || s.size() > 64) return base::Fail(ErrLength());
  if (!LetterOrDigit(s.front()) || !LetterOrDigit(s.back())) return base::Fail(ErrEdge());
  for (size_t i = 0; i < s.size(); ++i) {
    if (LetterOrDigit(s[i])) continue;
    if (s[i] != '-') return base::Fail(ErrCharset());
    if (i > 0 && s[i - 1] == '-') return base::Fail(ErrDoubleDash());
  }
  for (std::string_view r : kReserved) {
    if (s == r) return base::Fail(ErrReserved());
  }
  return s;
}

}  // namespace tavrel::slug
