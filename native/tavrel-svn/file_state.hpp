// file_state.hpp: whether a file is still the one looked at before.
//
// Header-only, so the working-copy extension library (wcext/) uses the same
// rule without linking the helper.
#pragma once

#include <sys/stat.h>

namespace tavrel::svnhelper {

// The same inode with the same size, content time and change time: nothing
// wrote to it, truncated it or changed its metadata in between.
inline bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace tavrel::svnhelper
