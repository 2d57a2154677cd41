// user_dirs.cpp: XDG base directories and the home folder.
#include "internal/winlayer/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::winlayer {
namespace {

// The variable's value when it names an absolute path, cleaned; else empty.
std::string AbsoluteFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  // Trimming comes before the absolute test, so "  /srv/data " still counts as /srv/data.
  std::string_view t = base::TrimChars(v, base::kASCIISpace);
  if (!base::IsAbsPath(t)) return {};
  return base::CleanPath(t);
}

std::filesystem::path UnderHome(std::string_view rel) {
  std::filesystem::path home = HomeDir();
  // With no home folder the result is relative, so it resolves against the process's working
  // directory.
  if (home.empty()) return std::filesystem::path(rel);
  return home / rel;
}

}  // namespace

std::filesystem::path HomeDir() {
  const char* h = std::getenv("HOME");
  // HOME is taken as it stands, with neither the trimming nor the absolute-path test that the XDG
  // variables get.
  if (h != nullptr && *h != '\0') return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no size; the 16384 bytes then serve instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives return value 0 and a null found, so both are tested. pw_dir
  // points into buf and has to be copied into the path before buf goes.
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
