// filepolicy.cpp: the built-in patterns applied to one path.
#include "pkg/filepolicy/filepolicy.hpp"

#include <string>

#include "pkg/filepolicy/glob.hpp"

namespace tavrel::filepolicy {

namespace {

bool Glob(std::string_view pattern, std::string_view path) {
  base::Result<bool> m = MatchGlob(pattern, path);
  return m.has_value() && *m;  // a malformed pattern matches nothing
}

bool MatchDoublestar(std::string_view pattern, std::string_view path) {
  if (pattern == "**") return true;
  const size_t split = pattern.find("**/");
  if (split == std::string_view::npos) {
    if (pattern.ends_with("**")) pattern.remove_suffix(2);
    return path.starts_with(pattern);
  }
  const std::string_view prefix = pattern.substr(0, split);
  const std::string_view suffix = pattern.substr(split + 3);
  if (!prefix.empty()) {
    if (!path.starts_with(prefix)) return false;
    path.remove_prefix(prefix.size());
  }
  // The suffix against the whole rest, then against every tail that starts
  // right after a slash.
  for (;;) {
    if (Glob(suffix, path)) return true;
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool Match(std::string_view pattern, std::string_view path) {
  if (pattern.find("**") != std::string_view::npos) return MatchDoublestar(pattern, path);
  return Glob(pattern, path);
}

}  // namespace

bool IsBuiltinIgnored(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  for (std::string_view pattern : BuiltinIgnorePatterns) {
    if (Match(pattern, rest)) return true;
  }
  return false;
}

}  // namespace tavrel::filepolicy
