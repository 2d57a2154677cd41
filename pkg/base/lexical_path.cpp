// lexical_path.cpp: cleaning and joining "/"-separated paths as text.
#include "pkg/base/lexical_path.hpp"

#include <vector>

#include "pkg/base/unicode.hpp"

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

namespace {

std::vector<std::string> foldedElements(std::string_view cleaned) {
  std::vector<std::string> out;
  for (std::string_view e : SplitAt(cleaned, "/")) {
    if (e != ".") out.push_back(ToLower(e));
  }
  return out;
}

// Whether inner is outer or lies inside it: the relative path from outer to
// inner can be formed and does not climb out of outer.
bool inside(std::string_view outer, std::string_view inner) {
  const std::string a = CleanPath(outer);
  const std::string b = CleanPath(inner);
  if (IsAbsPath(a) != IsAbsPath(b)) return false;
  const std::vector<std::string> ea = foldedElements(a);
  const std::vector<std::string> eb = foldedElements(b);
  if (ea.size() > eb.size()) return false;
  for (size_t i = 0; i < ea.size(); ++i) {
    if (ea[i] != eb[i]) return false;
  }
  return ea.size() == eb.size() || eb[ea.size()] != "..";
}

}  // namespace

bool PathsOverlap(std::string_view a, std::string_view b) {
  if (TrimSpace(a).empty() || TrimSpace(b).empty()) return false;
  return inside(a, b) || inside(b, a);
}

}  // namespace tavrel::base
