// lease_linux.cpp: share-mode leases as flock, inheritance as an explicit
// descriptor of the child.
#include <algorithm>

#include "internal/nativeruntime/lease.hpp"
#include "internal/winlayer/file_lease.hpp"

namespace tavrel::nativeruntime::detail {

base::Result<base::UniqueFd> PlatformLease(const std::filesystem::path& path, bool exclusive) {
  auto fd = winlayer::OpenFileLease(path, exclusive ? winlayer::LeaseMode::kExclusive : winlayer::LeaseMode::kShared);
  if (!fd) {
    if (base::Is(fd.error(), winlayer::ErrLeaseBusy())) return base::Fail(ErrLeaseBusy());
    return base::Fail(fd.error());
  }
  return fd;
}

base::Status InheritLease(base::ProcessSpec& cmd, int fd) {
  if (fd < 0) return base::Fail("runtime lease is not open");
  // The child sees the pin at the first number above every descriptor it
  // already receives; it never reads it, it only keeps it open.
  int child_fd = 3;
  for (const auto& [from, to] : cmd.extra_fds) child_fd = std::max(child_fd, to + 1);
  cmd.extra_fds.emplace_back(fd, child_fd);
  return base::Ok();
}

}  // namespace tavrel::nativeruntime::detail
