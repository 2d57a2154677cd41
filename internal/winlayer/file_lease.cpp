// file_lease.cpp: flock-backed share-mode leases.
#include "internal/winlayer/file_lease.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "pkg/base/system_error.hpp"

namespace tavrel::winlayer {

// Built once on first use and shared after that, so a busy result can be recognised with base::Is.
const base::Error& ErrLeaseBusy() {
  static const base::Error err = base::Error::New("file lease is busy");
  return err;
}

base::Result<base::UniqueFd> OpenFileLease(const std::filesystem::path& path, LeaseMode mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::ErrnoError("open", path.native(), errno));
  base::UniqueFd fd(raw);
  // fd already owns the descriptor here, so returning early on a refused lease does not leave it
  // open.
  TAVREL_TRY(LockFileLease(fd.get(), path, mode));
  return fd;
}

// On a descriptor that already holds a lease, flock converts it by dropping the old lock first, so
// a busy answer can also cost the lease held before.
base::Status LockFileLease(int fd, const std::filesystem::path& path, LeaseMode mode) {
  const int op = (mode == LeaseMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (errno == EWOULDBLOCK) return base::Fail(ErrLeaseBusy());
    return base::Fail(base::ErrnoError("lock", path.native(), errno));
  }
  return base::Ok();
}

}  // namespace tavrel::winlayer
