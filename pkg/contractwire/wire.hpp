// wire.hpp: lines over a Unix-domain stream socket, with deadlines.
//
// Both ends of the local contract frame their records the same way: one JSON
// object per line, a line feed after each, a carriage return before it
// dropped. Descriptors are non-blocking; every wait is a poll bounded by the
// caller's deadline, so neither side can be held by a silent peer. Shutting
// a socket down (shutdown(2)) from another thread wakes a waiting reader.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::contractwire {

using SteadyTime = std::chrono::steady_clock::time_point;
// No deadline: wait as long as it takes.
using Deadline = std::optional<SteadyTime>;

// "i/o timeout": a deadline passed before the read or write finished.
const base::Error& ErrTimeout();
// "line too long": the reader's buffer limit was reached without a line end.
const base::Error& ErrLineTooLong();
// "value too long": ReadValue's limit was reached before the value ended.
const base::Error& ErrValueTooLong();

// Connects to the socket at path, trying for at most timeout while the
// listener's queue is full. Errors carry the errno ("connect <path>: ...");
// a path longer than a socket address holds fails with "socket path too long".
[[nodiscard]] base::Result<base::UniqueFd> Dial(const std::filesystem::path& path, std::chrono::nanoseconds timeout);
// As Dial, and it also gives up when ctx ends, with the context's error.
[[nodiscard]] base::Result<base::UniqueFd> Dial(const std::filesystem::path& path, std::chrono::nanoseconds timeout,
                                                const base::Context& ctx);

// Fills a Unix socket address; false when the path does not fit.
bool FillAddress(const std::filesystem::path& path, ::sockaddr_un& addr);

// The effective user id of the peer of a connected Unix socket; for a
// connection to a listener, the id its owner had when it began to listen.
// Error: "getsockopt SO_PEERCRED: ...".
[[nodiscard]] base::Result<uid_t> PeerUid(int fd);

// Reads lines from one descriptor. The buffer starts at initial bytes and
// grows up to max bytes; a line that fills it without a line end fails with
// ErrLineTooLong. The last line may end at the end of the stream.
//
// A line may carry a one-time code: the bytes handed out are zeroed in the
// buffer, and no allocation the buffer gives up or leaves behind keeps a copy.
class LineReader {
 public:
  LineReader(int fd, size_t initial, size_t max);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end (and without a carriage return
  // before it); nullopt at the end of the stream.
  [[nodiscard]] base::Result<std::optional<std::string>> Next(Deadline deadline);

  // What the buffer holds, up to its capacity, for tests of the zeroing.
  std::string_view RetainedForTesting() const { return {buf_.data(), buf_.capacity()}; }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  bool eof_ = false;
};

// Reads the first complete JSON value from fd, in reads of chunk bytes, and
// returns its bytes (blanks before it skipped; nothing after it is consumed
// beyond the last read). An object or array ends with its closing bracket, a
// string with its closing quote, another token at the first blank or
// delimiter after it. nullopt when the stream ends before a value starts;
// when it ends inside one, the partial bytes, which a decoder then refuses.
// At most max bytes are read (the blanks before the value count): a value
// that has not ended by then fails with ErrValueTooLong, and the bytes after
// them stay unread on fd.
[[nodiscard]] base::Result<std::optional<std::string>> ReadValue(int fd, Deadline deadline, size_t chunk = 4096,
                                                                 size_t max = std::numeric_limits<size_t>::max());

// Writes every byte before the deadline (EPIPE does not raise SIGPIPE).
[[nodiscard]] base::Status WriteAll(int fd, std::string_view bytes, Deadline deadline);

}  // namespace tavrel::contractwire
