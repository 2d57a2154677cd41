// bare_walk.hpp: the plainest walk a scanner can be held against (test-only):
// one statx of every entry through its open folder, with neither the working
// copy's nor the daemon's control folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace tavrel::testing {

// The entries below the folder open at fd, which it closes.
inline size_t BareWalkAt(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == ".svn" || name == ".tavrel") continue;
    struct statx sx {};
    if (::statx(::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) continue;
    ++n;
    if (S_ISDIR(sx.stx_mode)) {
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) n += BareWalkAt(sub);
    }
  }
  ::closedir(d);
  return n;
}

// The same for the folder at path.
inline size_t BareWalk(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : BareWalkAt(fd);
}

}  // namespace tavrel::testing
