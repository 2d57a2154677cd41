// work_folder.cpp: the root of the daemon's private work folders.
#include "pkg/anchorguard/work_folder.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchorguard {

// Refuses a relative cache folder before creating anything, since such a path would move with the
// working directory.
base::Result<std::filesystem::path> WorkFolderRoot() {
  const std::filesystem::path cache = winlayer::CacheHome();
  if (!cache.is_absolute()) return base::Fail("work folder root needs an absolute cache folder");
  const std::filesystem::path root = cache / "tavrel" / "tmp";
  TAVREL_TRY(base::MakeDirs(root, 0700));
  // A folder that already existed keeps its old mode when asked for again, so the mode is set here
  // on every call.
  if (::chmod(root.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod", root.string(), errno));
  return root;
}

base::Result<std::filesystem::path> MakeWorkFolder(std::string_view prefix) {
  const std::filesystem::path root = TAVREL_TRY(WorkFolderRoot());
  // mkdtemp replaces the six X in this buffer and creates the folder with mode 0700.
  std::string templ = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp", templ, errno));
  return std::filesystem::path(templ);
}

}  // namespace tavrel::anchorguard
