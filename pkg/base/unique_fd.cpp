// unique_fd.cpp: closing an owned descriptor.
#include "pkg/base/unique_fd.hpp"

#include <unistd.h>

namespace tavrel::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace tavrel::base
