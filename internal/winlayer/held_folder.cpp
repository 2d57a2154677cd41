// held_folder.cpp: folders held by an O_PATH descriptor.
#include "internal/winlayer/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::winlayer {

base::Result<HeldFolder> HeldFolder::Open(const std::filesystem::path& path) {
  HeldFolder h;
  // O_PATH with O_NOFOLLOW alone would open a symbolic link itself; O_DIRECTORY is what turns a
  // link, like a plain file, into a failure.
  h.fd_ = base::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!h.fd_) return base::Fail(base::ErrnoError("open", path.string(), errno));
  struct stat st;
  // Asked of the descriptor, not the path, so the identity is that of the opened folder even if
  // the path was renamed in between.
  if (::fstat(h.fd_.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path.string(), errno));
  h.path_ = path;
  h.dev_ = st.st_dev;
  h.ino_ = st.st_ino;
  return h;
}

base::Status HeldFolder::Verify() const {
  if (!held()) return base::Fail("no folder is held");
  struct stat st;
  // lstat, so a symbolic link put in the folder's place counts as a replacement even when it leads
  // to the held folder.
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return base::Fail(base::Sprintf("held folder %s was moved or replaced", path_.string()));
    }
    return base::Fail(base::ErrnoError("stat", path_.string(), errno));
  }
  // Inode numbers are unique only within one device, so both must match.
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    return base::Fail(base::Sprintf("held folder %s was moved or replaced", path_.string()));
  }
  return base::Ok();
}

base::Status HeldFolder::Close() {
  if (!held()) return base::Ok();
  // Released before the close, so held() turns false even if the close fails and no descriptor is
  // closed twice.
  const int fd = fd_.Release();
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", path_.string(), errno));
  return base::Ok();
}

}  // namespace tavrel::winlayer
