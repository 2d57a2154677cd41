// fs_util.cpp: listing and exclusive writes.
#include "internal/nativeruntime/fs_util.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::nativeruntime::detail {

namespace fs = std::filesystem;

// Wraps POSIX folder listing, lstat and file creation so that a failed call comes back as an error
// built from its errno and the path. ListSorted opens the folder and hands the stream to
// ReadSortedNames, which owns it from then on and closes it on success and failure alike, so
// ListSorted has nothing to close. WriteNewFile holds its descriptor from open to close.
base::Result<std::vector<std::string>> ListSorted(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::ErrnoError("open", dir.native(), errno));
  std::vector<std::string> names;
  const int err = ReadSortedNames(d, &names);
  if (err != 0) return base::Fail(base::ErrnoError("read", dir.native(), err));
  return names;
}

int ReadSortedNames(DIR* d, std::vector<std::string>* names) {
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names->emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return err;
  std::sort(names->begin(), names->end());
  return 0;
}

base::Status Lstat(const fs::path& p, struct stat& st) {
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", p.native(), errno));
  return base::Ok();
}

base::Status WriteNewFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.native(), errno));
  // Errors are gathered rather than returned at once, so close is reached even after a failed
  // write. The file then stays on disk, and a second call for its path fails at O_EXCL.
  std::vector<base::Error> errs;
  // The process's umask narrows the mode given to open; installed files
  // need exactly theirs.
  if (::fchmod(fd, mode) != 0) errs.push_back(base::ErrnoError("chmod", path.native(), errno));
  if (base::Status st = base::WriteAll(fd, bytes, path); !st) errs.push_back(st.error());
  if (::fsync(fd) != 0) errs.push_back(base::ErrnoError("sync", path.native(), errno));
  if (::close(fd) != 0) errs.push_back(base::ErrnoError("close", path.native(), errno));
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs.front());
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace tavrel::nativeruntime::detail
