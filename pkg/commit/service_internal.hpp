// service_internal.hpp: small helpers shared by the files of the publication service.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::commit::internal {

// The working-copy root joined with a "/" relative path.
inline std::string JoinRoot(const std::string& root, const std::string& rel) {
  return (std::filesystem::path(root) / rel).string();
}

// p with every backslash turned into "/".
inline std::string Slashes(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// s without the leading and trailing bytes of set; by default ASCII white
// space as svn's text output and the scanner's paths use it (base::TrimSpace
// also strips Unicode spaces, which are legal at either end of a file name).
inline std::string TrimSet(std::string_view s, std::string_view set = base::kASCIISpace) {
  return std::string(base::TrimChars(s, set));
}

// Whether the relative path inner lies below outer: outer and a "/" begin it.
inline bool Below(std::string_view inner, std::string_view outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// in without its repeats, each path where it first appears.
inline std::vector<std::string> Unique(const std::vector<std::string>& in) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& p : in) {
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

// What lstat tells of a path that a later look compares with, to see that
// the entry did not change in between.
struct FileLook {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
};

// The look of path itself (a link is not followed); none when lstat fails.
inline std::optional<FileLook> LookAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileLook{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim};
}

// The JSON array of the texts of v, in their order.
inline base::json::Value Strings(const std::vector<std::string>& v) {
  base::json::Value a = base::json::Value::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

// Whether svn's property status of an entry tells of no local property
// change.
inline bool CleanProps(const std::string& props) { return props == "none" || props == "normal"; }

// A time of this process's clock, written in UTC.
inline base::ZonedTime Zoned(base::WallTime t) { return base::ZonedTime{t, 0, true}; }

// True when every "/"-separated segment of rel is a name of its own: not
// empty (so no leading, trailing or doubled "/"), not "." or "..", and not
// an administrative folder (".svn", ".tavrel" in any ASCII case).
inline bool CleanSegments(const std::string& rel) {
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string seg = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    std::string lower = seg;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".svn" || lower == ".tavrel") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace tavrel::commit::internal
