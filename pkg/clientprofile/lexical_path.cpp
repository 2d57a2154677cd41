// lexical_path.cpp: cleaning, joining and trimming without the file system.
#include "pkg/clientprofile/lexical_path.hpp"

#include <array>

namespace tavrel::clientprofile::detail {

// Elements are copied with their separator in front, so the result never ends in a slash unless it
// is the root itself. "a//b/./c/" gives "a/b/c", and a path that cancels out, such as "a/..",
// gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Length of out that ".." may not back over.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Backs over the last element and its slash: "/a/b" shrinks to "/a", while "/a" stops at
        // index 1 and keeps the root slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A leading ".." cannot be cancelled later, so the floor moves behind it: "../../a/.."
        // gives "../..". In a rooted path such a ".." is dropped.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Cleaning comes after joining, so a ".." in name backs over root: "/r" and "../x" give "/x". A
// leading slash in name does not replace root.
std::string JoinPath(std::string_view root, std::string_view name) {
  if (root.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(root);
  std::string joined(root);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

bool ValidServerID(std::string_view id) {
  // The length is given because the set contains a NUL, at which a plain literal would end.
  static constexpr std::string_view kForbidden{"/\\\0\r\n\t ", 7};
  // Trimming catches identifiers made only of spaces outside the set, such as NBSP; inside other
  // text those are accepted.
  return !TrimSpace(id).empty() && id.find_first_of(kForbidden) == std::string_view::npos;
}

namespace {

// White space beyond ASCII, as UTF-8: NEL, NBSP, OGHAM SPACE MARK, EN QUAD to
// HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NNBSP, MMSP, IDEOGRAPHIC SPACE.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns the byte length of one leading space, 0 if there is none. s must not be empty.
size_t SpaceAtFront(std::string_view s) {
  if (IsAsciiSpace(s.front())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  if (IsAsciiSpace(s.back())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do. Text of nothing
// but spaces is used up by the first loop.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t k = SpaceAtFront(s);
    if (k == 0) break;
    s.remove_prefix(k);
  }
  while (!s.empty()) {
    const size_t k = SpaceAtBack(s);
    if (k == 0) break;
    s.remove_suffix(k);
  }
  return s;
}

}  // namespace tavrel::clientprofile::detail
