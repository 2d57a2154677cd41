/*
 * Writes and reads control-socket frames on a stream socket, with any descriptors they carry.
 * WriteFrame checks the caps, sends the lengths and head with the descriptors attached to the
 * first bytes, then the payload. ReadFrame takes the 8 length bytes, checks them before it makes a
 * buffer, reads head and payload, and decodes the head last. Both go through loops that finish
 * short transfers and repeat interrupted calls. After a failure part way through a frame, the
 * stream no longer stands at a frame's start.
 */
#include "internal/cloudfs/protocol.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::cloudfs {

namespace {

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* p) {
  // Read as unsigned, because a plain char may be signed and a byte such as 0x80 would then spoil
  // the higher bits.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

base::Status SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process; this way it is an EPIPE error.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("control socket: send", errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// Reads exactly n bytes; false at a clean end before the first byte.
base::Result<bool> RecvAll(int fd, char* data, size_t n, std::vector<base::UniqueFd>* fds) {
  size_t got = 0;
  while (got < n) {
    // Asks only for what is still missing, so bytes of the next part or frame stay in the socket.
    iovec iov{data + got, n - got};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fds) {
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
    }
    ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("control socket: receive", errno));
    }
    if (fds) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; i++) {
            int one;
            // Copied out because the data need not be aligned for an int. Each descriptor gets an
            // owner at once, so the error returns below close those already received.
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            fds->emplace_back(one);
          }
        }
      }
      if (msg.msg_flags & MSG_CTRUNC) return base::Fail("control socket: too many descriptors");
    }
    if (r == 0) {
      if (got == 0) return false;
      return base::Fail("control socket: frame cut short");
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

base::Status WriteFrame(int fd, const Frame& frame) {
  std::string head = base::json::Encode(frame.head);
  // Checked before the first byte goes out, so a refused frame leaves the stream usable.
  if (head.size() > kMaxHead || frame.payload.size() > kMaxPayload || frame.fds.size() > kMaxFds) {
    return base::Fail("control socket: frame too large");
  }
  std::string bytes(8, '\0');
  PutU32(bytes.data(), static_cast<uint32_t>(head.size()));
  PutU32(bytes.data() + 4, static_cast<uint32_t>(frame.payload.size()));
  bytes += head;
  if (frame.fds.empty()) {
    TAVREL_TRY(SendAll(fd, bytes.data(), bytes.size()));
  } else {
    iovec iov{bytes.data(), bytes.size()};
    union {
      cmsghdr hdr;
      char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
    } ctl;
    std::memset(&ctl, 0, sizeof ctl);
    int ids[kMaxFds] = {};
    for (size_t i = 0; i < frame.fds.size(); i++) ids[i] = frame.fds[i].get();
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    // The buffer length includes padding and cmsg_len does not: for one descriptor on 64-bit
    // Linux, 24 against 20 bytes.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * frame.fds.size());
    ctl.hdr.cmsg_level = SOL_SOCKET;
    ctl.hdr.cmsg_type = SCM_RIGHTS;
    ctl.hdr.cmsg_len = CMSG_LEN(sizeof(int) * frame.fds.size());
    std::memcpy(ctl.buf + CMSG_LEN(0), ids, sizeof(int) * frame.fds.size());
    ssize_t w;
    do {
      w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return base::Fail(base::ErrnoError("control socket: send", errno));
    // sendmsg may take only part of the bytes. The descriptors went with that part, so the rest is
    // sent without them.
    TAVREL_TRY(SendAll(fd, bytes.data() + w, bytes.size() - static_cast<size_t>(w)));
  }
  return SendAll(fd, frame.payload.data(), frame.payload.size());
}

base::Result<std::optional<Frame>> ReadFrame(int fd) {
  Frame f;
  char lens[8];
  bool any = TAVREL_TRY(RecvAll(fd, lens, sizeof lens, &f.fds));
  if (!any) return std::optional<Frame>();
  uint32_t head_len = GetU32(lens), payload_len = GetU32(lens + 4);
  // The lengths come from the peer and could ask for almost 4 GiB each, so they are checked before
  // any buffer is made.
  if (head_len > kMaxHead || payload_len > kMaxPayload) return base::Fail("control socket: frame too large");
  std::string head(head_len, '\0');
  if (head_len > 0 && !TAVREL_TRY(RecvAll(fd, head.data(), head_len, &f.fds))) {
    return base::Fail("control socket: frame cut short");
  }
  f.payload.assign(payload_len, '\0');
  if (payload_len > 0 && !TAVREL_TRY(RecvAll(fd, f.payload.data(), payload_len, nullptr))) {
    return base::Fail("control socket: frame cut short");
  }
  // RecvAll bounds one receive, but a frame's lengths and head can take several, so the sum is
  // checked too.
  if (f.fds.size() > kMaxFds) return base::Fail("control socket: too many descriptors");
  base::json::DecodeOptions opts;
  opts.max_bytes = kMaxHead;
  opts.reject_duplicate_keys = true;
  auto v = base::json::Decode(head, opts);
  if (!v) return base::Fail(base::Wrap(v.error(), "control socket"));
  if (!v->is_object()) return base::Fail("control socket: frame head is not an object");
  f.head = std::move(*v);
  return std::optional<Frame>(std::move(f));
}

}  // namespace tavrel::cloudfs
