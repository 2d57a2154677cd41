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
  // A failed lstat leaves present false. That is an ordinary answer for the journal and wal files,
  // which need not exist, and only ReadMetadataStamp treats a missing wc.db as fatal.
  if (::lstat(path.c_str(), &st) != 0) return f;
  static_cast<base::FileStamp&>(f) = base::StampOf(st);
  f.present = true;
  return f;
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
  // A short read gives no stamp at all rather than one with a partly filled counter.
  if (n != static_cast<ssize_t>(sizeof b)) return std::nullopt;
  // The bytes are joined with the highest first, whatever the machine's own order: 0, 0, 1, 2
  // gives 258.
  s.counter = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return s;
}

}  // namespace tavrel::client
