/*
 * Fills a string from getrandom, looping because one call may return fewer bytes than asked.
 */
#include "pkg/base/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "pkg/base/system_error.hpp"

namespace tavrel::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call; got is unchanged, so the same request repeats.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace tavrel::base
