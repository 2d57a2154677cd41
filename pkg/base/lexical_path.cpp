// lexical_path.cpp: cleaning and joining "/"-separated paths as text.
#include "pkg/base/lexical_path.hpp"

namespace tavrel::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Length of out that ".." may not back over: the root, or the leading
  // ".." elements of a relative path.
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
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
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

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace tavrel::base
