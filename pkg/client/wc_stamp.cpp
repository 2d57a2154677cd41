// wc_stamp.cpp: the metadata stamp of a working copy.
#include "pkg/client/wc_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tavrel::client {

MetadataStamp::File ReadFileStamp(const std::string& path) {
  MetadataStamp::File f;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return f;
  f = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return f;
}

bool MetadataStamp::File::operator==(const File& o) const {
  return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<MetadataStamp> ReadMetadataStamp(const std::string& wc) {
  const std::string db = (std::filesystem::path(wc) / ".svn" / "wc.db").string();
  MetadataStamp s;
  s.db = ReadFileStamp(db);
  if (!s.db.present) return std::nullopt;
  s.journal = ReadFileStamp(db + "-journal");
  s.wal = ReadFileStamp(db + "-wal");
  const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char b[4];
  const ssize_t n = ::pread(fd, b, sizeof b, 24);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof b)) return std::nullopt;
  s.counter = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return s;
}

}  // namespace tavrel::client
