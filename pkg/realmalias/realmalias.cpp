// realmalias.cpp: realm alias normalisation.
#include "pkg/realmalias/realmalias.hpp"

#include "pkg/base/unicode.hpp"

namespace tavrel::realmalias {

namespace {

// Cleans the alias first and then checks length, both ends and inner characters in that order, so
// the first broken rule picks the error.
bool LetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

base::Result<std::string> Normalize(std::string_view alias) {
  std::string s = base::ToLower(base::TrimSpace(alias));
  if (s.size() < 3 || s.size() > 32) return base::Fail("alias must contain 3 to 32 characters");
  // The length check has to come first: front() and back() need a non-empty string.
  if (!LetterOrDigit(s.front()) || !LetterOrDigit(s.back())) {
    return base::Fail("alias must start and end with a letter or digit");
  }
  for (char c : s) {
    if (!LetterOrDigit(c) && c != '.' && c != '_' && c != '-') {
      return base::Fail("alias may contain only letters, digits, '.', '_' and '-'");
    }
  }
  return s;
}

}  // namespace tavrel::realmalias
