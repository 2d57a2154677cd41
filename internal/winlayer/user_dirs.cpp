// user_dirs.cpp: XDG base directories and the home folder.
#include "internal/winlayer/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::winlayer {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Lexical cleaning of an absolute path: no empty, "." or ".." segments and
// no trailing slash; ".." at the root stays at the root.
std::string CleanAbsolute(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? std::string("/") : out;
}

// The variable's value when it names an absolute path, cleaned; else empty.
std::string AbsoluteFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  std::string_view t = TrimBlanks(v);
  if (t.empty() || t.front() != '/') return {};
  return CleanAbsolute(t);
}

std::filesystem::path UnderHome(std::string_view rel) {
  std::filesystem::path home = HomeDir();
  if (home.empty()) return std::filesystem::path(rel);
  return home / rel;
}

}  // namespace

std::filesystem::path HomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return {};
}

std::filesystem::path DataHome() {
  std::string v = AbsoluteFromEnv("XDG_DATA_HOME");
  if (!v.empty()) return v;
  return UnderHome(".local/share");
}

std::filesystem::path CacheHome() {
  std::string v = AbsoluteFromEnv("XDG_CACHE_HOME");
  if (!v.empty()) return v;
  return UnderHome(".cache");
}

std::filesystem::path RuntimeDir() { return AbsoluteFromEnv("XDG_RUNTIME_DIR"); }

}  // namespace tavrel::winlayer
