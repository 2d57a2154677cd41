// fuzz_input.hpp: a fuzz input as a file, for the parsers that read their
// input from a path or a descriptor. The file lives in memory (a file of the
// /dev/shm memory file system, removed with its holder), so a target writes
// no disk. It is not a memfd: its /proc/self/fd name is a symbolic link, and
// state files are never read through one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrel::testing {

class MemoryFile {
 public:
  MemoryFile() {
    for (const char* dir : {"/dev/shm", "/tmp"}) {
      path_ = std::string(dir) + "/tavrel-fuzz-input-XXXXXX";
      fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
      if (fd_ >= 0) return;
    }
    std::abort();
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Replaces the whole content and rewinds the descriptor.
  const std::string& Hold(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    return path_;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tavrel::testing
