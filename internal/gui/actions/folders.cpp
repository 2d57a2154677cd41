// folders.cpp: a folder's canonical form and the refusals of a folder that
// cannot hold a new repository.
#include "internal/gui/actions/folders.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::actions {

namespace {

// Yields nothing when any part of the path is missing or cannot be walked. Given a null buffer,
// realpath allocates the result with malloc, so the pointer's deleter has to be free, not delete.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return base::CleanPath(real.get());
}

// Expects a path without a trailing slash: "/a/b" gives "b", a name without a slash comes back
// whole, and "/" gives an empty name.
std::string lastName(std::string_view cleaned) {
  const size_t slash = cleaned.rfind('/');
  return std::string(slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1));
}

// False also when statx fails or the file system does not report the attribute, which the mask
// tells. A symbolic link to a mount root is not one itself.
bool isMountRoot(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

std::optional<std::string> CanonicalFolder(std::string_view path) {
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  const std::string cleaned = base::CleanPath(trimmed);
  struct stat st {};
  // lstat sees a dangling link as an existing entry, so it fails to resolve here and is refused
  // instead of passing for a folder still to be made.
  if (::lstat(cleaned.c_str(), &st) == 0 || errno != ENOENT) {
    std::optional<std::string> real = resolved(cleaned);
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return real;
  }
  // A folder the daemon will make: its parent must exist and resolve.
  if (cleaned == "/") return std::nullopt;
  const size_t slash = cleaned.rfind('/');
  std::optional<std::string> parent = resolved(slash == 0 ? "/" : cleaned.substr(0, slash));
  if (!parent) return std::nullopt;
  // Cleaning removes the doubled slash under the root: "/" + "/" + "new" becomes "/new".
  return base::CleanPath(*parent + "/" + lastName(cleaned));
}

std::string ComparableFolder(std::string_view path) { return base::ToLower(base::CleanPath(path)); }

bool FoldersOverlap(std::string_view first, std::string_view second) {
  const std::string a = ComparableFolder(first);
  const std::string b = ComparableFolder(second);
  const auto inside = [](const std::string& child, const std::string& parent) {
    // The slash keeps siblings apart: "/a/bc" is not inside "/a/b". The root already ends with
    // one.
    const std::string prefix = parent.ends_with('/') ? parent : parent + "/";
    return child.starts_with(prefix);
  };
  return a == b || inside(a, b) || inside(b, a);
}

FolderRefusal RefuseNewRepositoryFolder(const std::string& canonical, const app::ViewModel& view) {
  if (canonical.empty() || canonical.front() != '/') return FolderRefusal::kNotCanonical;
  if (canonical == "/" || isMountRoot(canonical)) return FolderRefusal::kVolumeRoot;
  struct stat st {};
  const std::string svn = canonical + "/.svn";
  // A folder not made yet has no entries; any other answer than "absent"
  // may hide a working copy.
  if (::lstat(svn.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return FolderRefusal::kHoldsSvn;
  for (const app::RepoViewModel& repo : view.Repos) {
    if (base::TrimSpace(repo.LocalPath).empty()) continue;
    // A repository path that cannot be resolved is still compared as the view spells it.
    const std::string theirs = CanonicalFolder(repo.LocalPath).value_or(repo.LocalPath);
    if (FoldersOverlap(canonical, theirs)) return FolderRefusal::kInRepository;
  }
  if (portablepath::SegmentProblem(lastName(canonical))) return FolderRefusal::kUnportableName;
  return FolderRefusal::kNone;
}

std::string VolumeOf(std::string_view path) {
  std::string at = base::CleanPath(std::string(path));
  // A folder not made yet fails statx and counts as no mount root, so the climb goes on to its
  // parent. With a mount at "/mnt/usb", "/mnt/usb/a/b" gives "/mnt/usb".
  while (at.size() > 1 && at.front() == '/' && !isMountRoot(at)) {
    const size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
  return at.empty() || at.front() != '/' ? std::string("/") : at;
}

std::optional<std::string> CanonicalExistingFolder(std::string_view path) {
  // CanonicalFolder also accepts a folder still to be made, hence the second look at the disk.
  std::optional<std::string> canonical = CanonicalFolder(path);
  struct stat st {};
  if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return canonical;
}

bool ExplorerAddAllowed(const std::string& canonical, const app::ViewModel& view) {
  // The view is tested first, so the disk is not touched for a disconnected or stale one.
  return view.Connected && !view.Stale && RefuseNewRepositoryFolder(canonical, view) == FolderRefusal::kNone;
}

}  // namespace tavrel::actions
