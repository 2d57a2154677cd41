// privatefile.cpp: owner-only files over the platform's access lists.
#include "pkg/privatefile/privatefile.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/winlayer/private_acl.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::privatefile {

// Makes paths owner-only and checks them through winlayer: RestrictToOwner narrows access,
// ForeignAccess lists the other parties, and Verify turns a non-empty list into an error that
// names the first and wraps one shared static value, which callers match with base::Is.
const base::Error& ErrNotPrivate() {
  static const base::Error err = base::Error::New("path is not private to the current user");
  return err;
}

base::Status EnsureDir(const std::filesystem::path& path) {
  TAVREL_TRY(base::MakeDirs(path, 0700));
  // Runs for a folder that already existed too.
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
