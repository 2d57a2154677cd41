/*
 * Carries a session's bytes over plain descriptors and hands read and write failures back as
 * results.
 */
#include "cmd/tavrel-server/fd_streams.hpp"

#include <unistd.h>

#include <cerrno>

#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::server {

base::Result<size_t> FdStreams::Read(std::span<char> buf) {
  // A read interrupted by a signal is tried again; zero bytes count as success, which is how end
  // of input shows.
  for (;;) {
    const ssize_t n = ::read(in_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read standard input", errno));
  }
}

base::Status FdStreams::Write(std::string_view bytes) { return base::WriteToPipe(out_, bytes); }

base::Status FdStreams::WriteError(std::string_view bytes) { return base::WriteToPipe(err_, bytes); }

}  // namespace tavrel::server
