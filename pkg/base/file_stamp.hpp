// file_stamp.hpp: a file's identity and times as one stat saw them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace tavrel::base {

// Two equal stamps of one path show the same file, unchanged between the
// looks (to the nanosecond the file system keeps): a file put there by
// rename is another inode, and every write or rename in it moves its change
// time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

inline FileStamp StampOf(const struct stat& st) {
  return {.dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim, .ctime = st.st_ctim};
}

}  // namespace tavrel::base
