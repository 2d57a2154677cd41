// privatefile.cpp: owner-only files over the platform's access lists.
#include "pkg/privatefile/privatefile.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/winlayer/private_acl.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::privatefile {
namespace {

// mkdir -p with mode 0700 for every folder it creates.
base::Status MakeDirs(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir", path.native(), ENOTDIR));
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) TAVREL_TRY(MakeDirs(parent));
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int e = errno;
    // Someone else may have created it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir", path.native(), e));
  }
  return base::Ok();
}

}  // namespace

const base::Error& ErrNotPrivate() {
  static const base::Error err = base::Error::New("path is not private to the current user");
  return err;
}

base::Status EnsureDir(const std::filesystem::path& path) {
  TAVREL_TRY(MakeDirs(path));
  return Harden(path);
}

base::Status Harden(const std::filesystem::path& path) { return winlayer::RestrictToOwner(path); }

base::Status Verify(const std::filesystem::path& path) {
  std::vector<std::string> others = TAVREL_TRY(winlayer::ForeignAccess(path));
  if (!others.empty()) {
    return base::Fail(base::Errorf("%w: %s grants access to %s", ErrNotPrivate(), path.native(), others.front()));
  }
  return base::Ok();
}

}  // namespace tavrel::privatefile
