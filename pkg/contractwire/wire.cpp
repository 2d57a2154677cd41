// wire.cpp: line framing and deadline-bounded socket I/O.
#include "pkg/contractwire/wire.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "pkg/base/system_error.hpp"

namespace tavrel::contractwire {

namespace {

// Waits until fd is ready for events or the deadline passes.
base::Status WaitReady(int fd, short events, Deadline deadline) {
  // The time left is worked out anew on each pass, so interrupted waits do not add up beyond the
  // deadline. When poll returns 0, neither branch below is taken; the loop comes round and the
  // check at the top reports the timeout.
  for (;;) {
    // Without a deadline, -1 makes poll wait with no limit.
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return base::Fail(ErrTimeout());
      // Rounded up, so a wait never ends a little before its deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    // A hang-up or an error on the descriptor also counts as ready; the caller's next read or send
    // then reports what happened.
    if (n > 0) return base::Ok();
  }
}

}  // namespace

// Built on first use and returned by reference, so it can be used during static initialization
// elsewhere and every caller sees the same object.
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("i/o timeout");
  return e;
}

const base::Error& ErrLineTooLong() {
  static const base::Error e = base::Error::New("line too long");
  return e;
}

const base::Error& ErrValueTooLong() {
  static const base::Error e = base::Error::New("value too long");
  return e;
}

// The kernel records these credentials when the connection is made, so the answer does not rest on
// anything the peer sends.
base::Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::ErrnoError("getsockopt SO_PEERCRED", errno));
  }
  return cred.uid;
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The path must leave room for a terminating zero, which the memset above has already put in
  // place; a path that fills sun_path exactly is refused.
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

base::Result<base::UniqueFd> Dial(const std::filesystem::path& path, std::chrono::nanoseconds timeout) {
  return Dial(path, timeout, base::Context::Background());
}

base::Result<base::UniqueFd> Dial(const std::filesystem::path& path, std::chrono::nanoseconds timeout,
                                  const base::Context& ctx) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return base::Fail("socket path too long");
  // The time-out is looked at only after a failed connect, so at least one attempt is made even
  // when it is zero, unless the context has already ended.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    // Each attempt uses a new socket, and the previous one is closed when its UniqueFd leaves the
    // loop body. The descriptor handed back stays non-blocking, which the read functions below
    // handle by waiting on EAGAIN.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return base::Fail(base::ErrnoError("socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    // A full listen queue answers EAGAIN at once on a Unix socket; there is
    // no connection in progress to wait for, so try again until the time-out.
    if (err != EAGAIN || std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::ErrnoError("connect", path.native(), err));
    }
    // Short steps, so the end of the context is seen within milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Finds the end of one JSON value by tracking strings and nesting, without checking that it is
// valid: "[}" counts as complete. The end of input before any value gives nullopt; in the middle
// of one, it returns the part received. Bytes that arrived after the value in the same chunk are
// not handed out.
base::Result<std::optional<std::string>> ReadValue(int fd, Deadline deadline, size_t chunk, size_t max) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string buf;
  // Kept across reads together with the string and depth state, so each byte is examined once
  // however the value is split up.
  size_t pos = 0;
  size_t begin = std::string::npos;  // first byte of the value
  enum class Kind { kContainer, kString, kToken } kind = Kind::kToken;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (;;) {
    for (; pos < buf.size(); ++pos) {
      char c = buf[pos];
      if (begin == std::string::npos) {
        if (blank(c)) continue;
        begin = pos;
        if (c == '{' || c == '[') {
          kind = Kind::kContainer;
          depth = 1;
        } else if (c == '"') {
          kind = Kind::kString;
          in_string = true;
        } else {
          kind = Kind::kToken;
        }
        continue;
      }
      // Brackets inside a string do not count, and an escaped quote does not end it: in
      // {"a":"}\""} only the last brace closes the value.
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          if (kind == Kind::kString) return std::optional<std::string>(buf.substr(begin, pos + 1 - begin));
        }
        continue;
      }
      if (kind == Kind::kToken) {
        // A number or a word such as true has no closing mark, so it ends before the next
        // delimiter or at the end of input. Until one of these arrives, the loop keeps reading.
        if (blank(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"') {
          return std::optional<std::string>(buf.substr(begin, pos - begin));
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        // For [1,{"a":2}] the depth goes 1, 2, 1, 0, and the value ends at the last bracket.
        return std::optional<std::string>(buf.substr(begin, pos + 1 - begin));
      }
    }
    // Never past max, so an overlong value costs no more memory than the cap.
    if (buf.size() >= max) return base::Fail(ErrValueTooLong());
    // With a max of 10 and a chunk of 8, the reads ask for 8 and then 2 bytes. Blanks before the
    // value count towards max too.
    const size_t room = std::min(chunk, max - buf.size());
    size_t old = buf.size();
    buf.resize(old + room);
    ssize_t n = ::read(fd, buf.data() + old, room);
    int err = errno;
    buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n == 0) {
      if (begin == std::string::npos) return std::optional<std::string>();
      return std::optional<std::string>(buf.substr(begin));
    }
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      TAVREL_TRY(WaitReady(fd, POLLIN, deadline));
      continue;
    }
    return base::Fail(base::ErrnoError("read", err));
  }
}

namespace {

// Zeroes the whole allocation of s, also what lies beyond its size.
void WipeAllocation(std::string& s) {
  // Growing to the existing capacity does not reallocate, so this covers the very bytes that were
  // in use.
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

LineReader::LineReader(int fd, size_t initial, size_t max) : fd_(fd), max_(max) { buf_.reserve(initial); }

LineReader::~LineReader() { WipeAllocation(buf_); }

// Given "a\r\nb\nc" and then the end of input, successive calls return "a", "b", "c" and then
// nullopt. An empty line is returned as an empty string, which keeps it distinct from the end.
base::Result<std::optional<std::string>> LineReader::Next(Deadline deadline) {
  size_t scanned = start_;
  // Hands out buf_[start_, end) and zeroes the bytes consumed up to next.
  const auto take = [&](size_t end, size_t next) {
    std::string line = buf_.substr(start_, end - start_);
    explicit_bzero(buf_.data() + start_, next - start_);
    start_ = next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  };
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) return take(nl, nl + 1);
    // The next search starts at the newly read bytes, so a long line arriving in pieces is not
    // searched again from its start.
    scanned = buf_.size();
    if (eof_) {
      if (start_ == buf_.size()) return std::optional<std::string>();
      return take(buf_.size(), buf_.size());
    }
    // Move the unread rest to the front before growing; the consumed front
    // is zero already, the vacated tail is zeroed.
    if (start_ > 0) {
      // With 100 bytes buffered and 60 consumed, the last 40 move to the front, bytes 40 to 99 are
      // zeroed, and scanned drops from 100 to 40.
      const size_t rest = buf_.size() - start_;
      std::memmove(buf_.data(), buf_.data() + start_, rest);
      explicit_bzero(buf_.data() + rest, start_);
      buf_.resize(rest);
      scanned -= start_;
      start_ = 0;
    }
    // Consumed lines are gone by now, so the limit applies to the current line alone. Its newline
    // counts as well: the longest line that passes has max_ - 1 bytes before it.
    if (buf_.size() >= max_) return base::Fail(ErrLineTooLong());
    size_t room = std::max<size_t>(buf_.capacity() - buf_.size(), 4096);
    room = std::min(room, max_ - buf_.size());
    size_t old = buf_.size();
    if (old + room > buf_.capacity()) {
      // Grow by hand, so that the allocation given up is zeroed first.
      std::string bigger;
      bigger.reserve(std::min(std::max(old + room, 2 * buf_.capacity()), max_));
      bigger.assign(buf_);
      WipeAllocation(buf_);
      buf_.swap(bigger);
    }
    buf_.resize(old + room);
    ssize_t n = ::read(fd_, buf_.data() + old, room);
    int err = errno;
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n == 0) {
      // Remembered rather than returned, so that another pass can hand out a last line that has no
      // newline.
      eof_ = true;
      continue;
    }
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // If the deadline passes here, the partial line stays in buf_ and a later call continues
      // from it.
      TAVREL_TRY(WaitReady(fd_, POLLIN, deadline));
      continue;
    }
    return base::Fail(base::ErrnoError("read", err));
  }
}

base::Status WriteAll(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that could end the
    // process. MSG_DONTWAIT keeps a blocking descriptor from stalling in send, so the deadline
    // still applies.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // send may take only part of the bytes, and the loop goes on with the rest. After a failure,
      // some of them may already have been sent.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TAVREL_TRY(WaitReady(fd, POLLOUT, deadline));
      continue;
    }
    return base::Fail(base::ErrnoError("write", errno));
  }
  return base::Ok();
}

}  // namespace tavrel::contractwire
