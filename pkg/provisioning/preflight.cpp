// preflight.cpp: the local path preflight.
#include "pkg/provisioning/preflight.hpp"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/provisioning/content.hpp"

namespace tavrel::provisioning {

namespace {

base::Error Fault(const char* code, const char* key, std::string cause) {
  return errcat::Of(code, key, {}, base::Error::New(std::move(cause))).Err();
}

// Purely lexical: "/a/b" gives "/a", and "/" gives itself, which is what ends the upward walks
// below.
std::string Parent(const std::string& path) { return base::CleanPath(base::JoinPath(path, "..")); }

// The last element of a cleaned absolute path that is not "/".
std::string LastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
// realpath allocates its answer with malloc, so it must go back through free, not delete.
struct FreeText {
  void operator()(char* p) const { ::free(p); }
};

// lstat of path; the errno on failure, 0 on success.
int Lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 ? 0 : errno; }

}  // namespace

namespace detail {

bool IsLocalFilesystemRoot(std::string_view path) {
  const std::string clean = base::CleanPath(path);
  return base::IsAbsPath(clean) && Parent(clean) == clean;
}

// Resolves symbolic links for a path whose tail may not exist yet: it climbs to the nearest folder
// that resolves and puts the missing names back behind it. With /link pointing to /data and x
// absent, /link/x/y fails, /link/x fails, /link gives /data; missing is then y, x and is read
// backwards to give /data/x/y.
base::Result<std::string> CanonicalProspectivePath(std::string_view path) {
  std::string candidate = base::CleanPath(path);
  std::vector<std::string> missing;  // innermost first
  for (;;) {
    std::unique_ptr<char, FreeText> real(::realpath(candidate.c_str(), nullptr));
    if (real) {
      std::string out = real.get();
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::JoinPath(out, *it);
      return base::CleanPath(out);
    }
    const int err = errno;
    // Only a missing element is a reason to climb; a failure such as EACCES is reported, since
    // going on would hide that the path could not be resolved. The root test keeps the loop
    // finite.
    if (err != ENOENT || IsLocalFilesystemRoot(candidate))
      return base::Fail(base::ErrnoError("realpath", candidate, err));
    missing.push_back(LastElement(candidate));
    candidate = Parent(candidate);
  }
}

// Looks for .svn in path and in its ancestors up to and including the root. path must be absolute,
// as the loop ends at an absolute root only; the folders need not exist.
base::Status RejectWorkingCopy(const std::string& path) {
  std::string folder = base::CleanPath(path);
  for (;;) {
    struct stat st {};
    const std::string meta = base::JoinPath(folder, ".svn");
    const int err = Lstat(meta, &st);
    // lstat does not follow links, so a .svn that is a link or a plain file does not count as
    // metadata.
    if (err == 0 && S_ISDIR(st.st_mode)) {
      return base::Fail(
          Fault("REPO-2010", "repo.locate_overlaps",
                base::Sprintf("local path is inside an existing Subversion working copy rooted at %q", folder)));
    }
    // A folder that is not a directory (the path itself may be a file)
    // holds no ".svn".
    if (err != 0 && err != ENOENT && err != ENOTDIR) {
      return base::Fail(
          base::Errorf("inspect Subversion metadata at %q: %w", folder, base::ErrnoError("lstat", meta, err)));
    }
    if (IsLocalFilesystemRoot(folder)) return base::Ok();
    folder = Parent(folder);
  }
}

base::Result<bool> DirectoryEmpty(const std::string& path) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return base::Fail(base::Errorf("open local path: %w", base::ErrnoError("opendir", path, errno)));
  for (;;) {
    // readdir returns null both at the end and on error, and errno alone tells them apart, so it
    // is cleared before the call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::Fail(base::Errorf("read local path: %w", base::ErrnoError("readdir", path, errno)));
      return true;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
}

// The dashes are fixed text and do not show the file's permission bits.
std::string FileType(mode_t mode) {
  const std::string dashes = "---------";
  switch (mode & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFIFO: return "named pipe";
    case S_IFSOCK: return "socket";
    case S_IFBLK: return "device";
    case S_IFLNK: return "L" + dashes;
    case S_IFCHR: return "c" + dashes;
    case S_IFDIR: return "d" + dashes;
    default: return "?" + dashes;
  }
}

}  // namespace detail

namespace {

bool ValidMode(std::string_view mode) {
  return mode == kLocalPathCreate || mode == kLocalPathCreateResume || mode == kLocalPathAttach ||
         mode == kLocalPathAttachResume;
}

// The working-copy step of the mode.
base::Status CheckWorkingCopy(const std::string& canonical, std::string_view mode) {
  // A fresh start may not have .svn in the folder itself. The resume modes begin one level up: for
  // /w/p, /w/.svn is refused while /w/p/.svn is accepted, and attach resume goes on to require it.
  if (mode == kLocalPathCreate || mode == kLocalPathAttach) return detail::RejectWorkingCopy(canonical);
  TAVREL_TRY(detail::RejectWorkingCopy(Parent(canonical)));
  if (mode == kLocalPathAttachResume) {
    struct stat st {};
    if (Lstat(base::JoinPath(canonical, ".svn"), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(
          Fault("REPO-2010", "repo.locate_not_working_copy", "resumed attachment is not a Subversion working copy"));
    }
  }
  return base::Ok();
}

base::Status CheckOverlaps(const std::string& canonical, const std::vector<std::string>& existing_roots) {
  for (const std::string& root : existing_roots) {
    if (!base::IsAbsPath(root)) return base::Fail(base::Errorf("existing repository root must be absolute: %q", root));
    // Roots are resolved in the same way as canonical, so two names for one folder through a link
    // still meet. A root that cannot be resolved fails the whole check instead of being skipped.
    auto resolved = detail::CanonicalProspectivePath(root);
    if (!resolved) return base::Fail(base::Errorf("resolve existing repository root %q: %w", root, resolved.error()));
    if (base::PathsOverlap(canonical, *resolved)) {
      return base::Fail(
          Fault("REPO-2010", "repo.locate_overlaps",
                base::Sprintf("local path %q overlaps existing repository root %q", canonical, *resolved)));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<LocalPathCheck> PreflightLocalPath(std::string_view path, std::string_view mode,
                                                const std::vector<std::string>& existing_roots) {
  if (!ValidMode(mode)) return base::Fail(base::Errorf("unsupported local path mode %q", mode));
  if (!base::IsAbsPath(path)) return base::Fail("local path must be absolute");
  const std::string clean = base::CleanPath(path);
  if (detail::IsLocalFilesystemRoot(clean)) {
    return base::Fail(Fault("REPO-2023", "repo.local_volume_root", "filesystem root cannot be a repository root"));
  }
  auto canonical_or = detail::CanonicalProspectivePath(clean);
  if (!canonical_or) return base::Fail(base::Errorf("resolve local path: %w", canonical_or.error()));
  const std::string canonical = std::move(*canonical_or);
  // Asked again after resolving, because a link with an ordinary name can lead to "/".
  if (detail::IsLocalFilesystemRoot(canonical)) {
    return base::Fail(Fault("REPO-2023", "repo.local_volume_root", "resolved folder is a filesystem root"));
  }
  // Comes before the working-copy check, so its error wins when both would fail.
  if (mode == kLocalPathAttach) TAVREL_TRY(CheckInitialContent(canonical));
  TAVREL_TRY(CheckWorkingCopy(canonical, mode));
  TAVREL_TRY(CheckOverlaps(canonical, existing_roots));

  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    const int err = errno;
    // An absent folder is a valid answer, reported as not existing and empty; in attach mode it
    // passes as an empty target does.
    if (err == ENOENT) return LocalPathCheck{canonical, false, true};
    return base::Fail(base::Errorf("inspect local path: %w", base::ErrnoError("stat", canonical, err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("local path is not a directory (%s)", detail::FileType(st.st_mode)));
  }
  TAVREL_TRY(RequireInitialContent(canonical));
  const bool empty = TAVREL_TRY(detail::DirectoryEmpty(canonical));
  // Fresh attach alone insists on an empty folder; the other modes pass and hand the finding to
  // the caller.
  if (mode == kLocalPathAttach && !empty) {
    return base::Fail(Fault("REPO-2014", "repo.attach_target_not_empty", "attach target must be absent or empty"));
  }
  return LocalPathCheck{canonical, true, empty};
}

}  // namespace tavrel::provisioning
