// path_rules.cpp: lexical path rules over "/"-separated texts.
#include "pkg/config/path_rules.hpp"

#include <vector>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::config {
namespace {

// The views point into cleaned's buffer, so the caller's string must outlive the result. Slashes
// are skipped, so "/work/docs" gives {"work", "docs"} and "/" gives no element.
std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    if (cleaned[i] == '/') {
      ++i;
      continue;
    }
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    out.push_back(cleaned.substr(i, j - i));
    i = j;
  }
  return out;
}

// Equal when the case of letters is ignored, rune by rune under Unicode
// case mapping: the comparison of path rules that ignore case.
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const base::DecodedRune ra = base::DecodeRune(a);
    const base::DecodedRune rb = base::DecodeRune(b);
    // Both mappings are tried because some letters agree in one alone: final and plain small sigma
    // differ in lower case but share a capital.
    if (ra.rune != rb.rune && base::ToLowerRune(ra.rune) != base::ToLowerRune(rb.rune) &&
        base::ToUpperRune(ra.rune) != base::ToUpperRune(rb.rune)) {
      return false;
    }
    // Each side advances by its own size, since runes equal under folding may differ in byte
    // length.
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace

bool IsSafeRelative(std::string_view path) {
  const std::string c = base::CleanPath(path);
  // Cleaning must come first: "a/../../b" becomes "../b" and is refused, while "..a" passes
  // because the prefix tested includes the slash.
  return !base::IsAbsPath(c) && c != "." && c != ".." && !c.starts_with("../");
}

bool Contains(std::string_view root, std::string_view path, bool fold_case) {
  const std::string r = base::CleanPath(root);
  const std::string p = base::CleanPath(path);
  // Elements drops the leading slash, so without this test "/work" and "work" would compare as
  // equal.
  if (base::IsAbsPath(r) != base::IsAbsPath(p)) return false;
  // "." must yield no element, or it would be compared by name with the first element of a path
  // like "docs".
  const auto re = Elements(r == "." ? std::string_view() : std::string_view(r));
  const auto pe = Elements(p == "." ? std::string_view() : std::string_view(p));
  // This also keeps pe[k] in range below.
  if (re.size() > pe.size()) return false;
  for (size_t k = 0; k < re.size(); ++k) {
    if (fold_case ? !EqualFoldUnicode(re[k], pe[k]) : re[k] != pe[k]) return false;
  }
  return true;
}

bool Overlap(std::string_view a, std::string_view b, bool fold_case) {
  return Contains(a, b, fold_case) || Contains(b, a, fold_case);
}

}  // namespace tavrel::config
