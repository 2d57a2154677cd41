// filepolicy.cpp: the built-in patterns applied to one path.
#include "pkg/filepolicy/filepolicy.hpp"

#include <string>

#include "pkg/filepolicy/glob.hpp"

namespace tavrel::filepolicy {

namespace {

// Turns one path into forward-slash form and tries it against BuiltinIgnorePatterns up to the
// first hit, with Match sending patterns that contain "**" to MatchDoublestar and others to
// ShellMatch.
bool Match(std::string_view pattern, std::string_view path) {
  if (pattern.find("**") != std::string_view::npos) return MatchDoublestar(pattern, path);
  return ShellMatch(pattern, path);
}

}  // namespace

bool IsBuiltinIgnored(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  // Backslashes are converted before this step, so ".\desktop.ini" loses its prefix as well and is
  // matched as "desktop.ini".
  if (rest.starts_with("./")) rest.remove_prefix(2);
  for (std::string_view pattern : BuiltinIgnorePatterns) {
    if (Match(pattern, rest)) return true;
  }
  return false;
}

}  // namespace tavrel::filepolicy
