// read_file.cpp: reading config.json whole.
#include "pkg/config/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/system_error.hpp"

namespace tavrel::config {
namespace {

// Owns one descriptor and closes it on whichever return ReadWholeFile takes. Copying is deleted
// because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open", path.native(), errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it delivered bytes, so the read is repeated and out
      // stays as it was.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path.native(), errno));
    }
    // Zero means end of file. A short read is merely appended, so the loop needs no file size
    // beforehand.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tavrel::config
