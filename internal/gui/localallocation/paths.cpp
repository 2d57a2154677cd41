// paths.cpp: path rules of the meter.
#include "internal/gui/localallocation/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cctype>

#include "pkg/base/lexical_path.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::localallocation {
namespace {

// Not in every kernel's headers.
constexpr long kFuseSuperMagic = 0x65735546;

bool mountRoot(const std::string& path) {
  // The link itself is examined, so a symlink that points at a mount is not taken for a mount
  // root.
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) !=
      0) {
    return false;  // a missing root is measured as partial by its walk
  }
  // The attribute bit means something only if the mask says it is supported; without that the path
  // counts as an ordinary folder.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
    return false;
  }
  struct statfs fs {};
  // If statfs fails, FUSE cannot be confirmed, so the mount root stays refused by ValidRoot.
  return ::statfs(path.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != kFuseSuperMagic;
}

}  // namespace

std::string Normalized(std::string_view path) {
  std::string out = base::CleanPath(path);
  // The unsigned char parameter matters: tolower is undefined for negative char values, which
  // UTF-8 bytes can give.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidRoot(std::string_view path) {
  const std::string clean = base::CleanPath(path);
  return base::IsAbsPath(clean) && clean != "/" && !mountRoot(clean);
}

bool Overlaps(std::string_view a, std::string_view b) {
  const std::string na = Normalized(a);
  const std::string nb = Normalized(b);
  auto inside = [](const std::string& in, const std::string& outer) {
    // The slash test stops sibling matches: "/a/bc" begins with "/a/b" but has 'c' at index 4. "/"
    // already ends in its separator.
    return in.size() > outer.size() && in.compare(0, outer.size(), outer) == 0 &&
           (outer == "/" || in[outer.size()] == '/');
  };
  return na == nb || inside(na, nb) || inside(nb, na);
}

bool SafeRel(std::string_view rel) {
  if (rel == ".") return true;
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  while (true) {
    // With no separator left, find gives npos and min turns it into the size, marking the last
    // step. For "a\" the second step is empty, so it is refused.
    const size_t end = std::min(rel.find('\\', start), rel.size());
    const std::string_view step = rel.substr(start, end - start);
    if (step.empty() || step == "." || step == ".." || step.find('/') != std::string_view::npos ||
        portablepath::IsReservedDeviceName(step)) {
      return false;
    }
    if (end == rel.size()) return true;
    start = end + 1;
  }
}

std::string JoinRel(std::string_view root, std::string_view rel) {
  if (rel == ".") return std::string(root);
  std::string out(root);
  // A root of "/" gets no second slash.
  if (out.empty() || out.back() != '/') out += '/';
  for (const char c : rel) out += c == '\\' ? '/' : c;
  return out;
}

std::string ChildRel(std::string_view rel, std::string_view name) {
  // Dropping "." keeps it from becoming a first element, which SafeRel would refuse: "." and "a"
  // give "a", then "b" gives "a\b".
  if (rel == ".") return std::string(name);
  std::string out(rel);
  out += '\\';
  out += name;
  return out;
}

}  // namespace tavrel::localallocation
