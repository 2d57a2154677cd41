// release_admission.cpp: the release admission over O_PATH, a read lease and
// fstat identity.
//
// Windows keeps writers out with the admitted handle's share mode. Linux has
// no such mode; a read lease (F_SETLEASE F_RDLCK) is the closest thing: it
// cannot be taken while any descriptor of the file is open for writing, and
// while it is held a writer's open blocks until the lease holder gives the
// lease up (or the system's lease-break time runs out) and marks the lease as
// breaking. So the admission refuses a file open for writing, and the code
// that removes the file checks right before and after its effect that the
// lease is still unbroken and that identity and bytes are unchanged. What it
// cannot prevent: a rename or unlink of the file by another process, and a
// writer that opens the file in the last instant before the library unlinks
// it, whose open then completes on the removed inode after the lease ends.
// The lease is not a POSIX record lock; it does not mix with the project's
// flock locks.
#include "native/tavrel-svn/release_admission.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <apr_portable.h>

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {
namespace {

apr_status_t CloseFd(void* data) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
  ::close(fd);
  return APR_SUCCESS;
}

// Registers fd for closing with pool; answers the cleanup's data.
void* OwnFd(int fd, apr_pool_t* pool) {
  void* data = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  apr_pool_cleanup_register(pool, data, CloseFd, apr_pool_cleanup_null);
  return data;
}

void CloseOwned(void* data, apr_pool_t* pool) { apr_pool_cleanup_run(pool, data, CloseFd); }

bool Ordinary(const struct stat& st, int fd) { return S_ISREG(st.st_mode) && CertainlyNotPlaceholder(fd); }

}  // namespace

bool CertainlyNotPlaceholder(int fd) {
  char value[1];
  ssize_t n = ::fgetxattr(fd, kPlaceholderAttribute, value, sizeof value);
  if (n >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP;
}

svn_error_t* AdmitRelease(const char* path, bool exclusive, apr_file_t** handle, apr_pool_t* pool) {
  (void)exclusive;  // both modes keep writers out the same way here (see above)
  if (!path || !IsWellFormedUtf8(path)) return UsageError("invalid UTF-8 release path");
  // A lease break is announced with SIGIO, whose default action ends the
  // process; the state is read back with F_GETLEASE instead.
  ::signal(SIGIO, SIG_IGN);

  // First open: attributes only, never following a final link.
  int first = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (first < 0) return UsageError("release file is busy or unavailable");
  void* first_owned = OwnFd(first, pool);
  struct stat st1 {};
  if (::fstat(first, &st1) != 0 || !S_ISREG(st1.st_mode))
    return UsageError("release requires an ordinary locally materialized file");
  {
    // An O_PATH descriptor cannot read attributes; ask through the path of
    // the descriptor itself so a replaced path is not consulted.
    char fdpath[64];
    std::snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", first);
    char value[1];
    ssize_t n = ::getxattr(fdpath, kPlaceholderAttribute, value, sizeof value);
    if (n >= 0 || (errno != ENODATA && errno != ENOTSUP))
      return UsageError("release requires an ordinary locally materialized file");
  }

  // Second open: for reading, without blocking on another holder's lease;
  // the read lease fails while any descriptor holds the file for writing.
  int second = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (second < 0) return UsageError("release file is open for writing or unavailable");
  void* second_owned = OwnFd(second, pool);
  if (::fcntl(second, F_SETLEASE, F_RDLCK) != 0) return UsageError("release file is open for writing or unavailable");
  struct stat st2 {};
  if (::fstat(second, &st2) != 0 || !Ordinary(st2, second) || st2.st_dev != st1.st_dev || st2.st_ino != st1.st_ino)
    return UsageError("release file identity changed during admission");
  CloseOwned(first_owned, pool);

  if (handle) {
    // The caller owns the descriptor from here; it closes the apr file.
    apr_pool_cleanup_kill(pool, second_owned, CloseFd);
    apr_os_file_t os = second;
    apr_file_t* file = nullptr;
    apr_status_t status = apr_os_file_put(&file, &os, APR_FOPEN_READ, pool);
    if (status != APR_SUCCESS) {
      ::close(second);
      return WrapApr(status, "cannot keep release file");
    }
    *handle = file;
  }
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
