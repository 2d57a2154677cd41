// protocol_fuzz.cpp: the bytes of the cloud-files filter's control socket as
// the other end wrote them (requests to tavrel-cloudfs, its answers and
// callbacks to the helper), read frame by frame from a real socket. A frame
// that reads must write and read back as the same head and payload.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/cloudfs/protocol.hpp"
#include "pkg/base/unique_fd.hpp"

namespace {

namespace cloudfs = tavrel::cloudfs;
using tavrel::base::UniqueFd;

// Leaves the whole input in the socket's buffer before the reads begin.
constexpr size_t kMaxInput = 128 << 10;
constexpr int kMaxFrames = 64;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Pair {
  UniqueFd writer, reader;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    writer = UniqueFd(fds[0]);
    reader = UniqueFd(fds[1]);
    const int size = 1 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
};

void RoundTrip(const cloudfs::Frame& frame) {
  Pair pair;
  Check(static_cast<bool>(cloudfs::WriteFrame(pair.writer.get(), frame)));
  ::shutdown(pair.writer.get(), SHUT_WR);
  auto back = cloudfs::ReadFrame(pair.reader.get());
  Check(back.has_value() && back->has_value());
  Check((*back)->head == frame.head && (*back)->payload == frame.payload && (*back)->fds.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Pair pair;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(pair.writer.get(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::shutdown(pair.writer.get(), SHUT_WR);
  for (int i = 0; i < kMaxFrames; ++i) {
    auto frame = cloudfs::ReadFrame(pair.reader.get());
    if (!frame || !frame->has_value()) return 0;
    RoundTrip(**frame);
  }
  return 0;
}
