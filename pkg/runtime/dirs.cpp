// dirs.cpp: folder creation and removal without exceptions.
#include "pkg/runtime/dirs.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "pkg/base/system_error.hpp"

namespace tavrel::runtime::detail {

base::Status MakeDirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return base::Ok();
  if (::mkdir(path.c_str(), mode) == 0) return base::Ok();
  int code = errno;
  if (code == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir", path.native(), code));
  }
  if (code != ENOENT) return base::Fail(base::ErrnoError("mkdir", path.native(), code));
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return base::Fail(base::ErrnoError("mkdir", path.native(), code));
  TAVREL_TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return base::Ok();
  return base::Fail(base::ErrnoError("mkdir", path.native(), errno));
}

void RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace tavrel::runtime::detail
