#include "internal/sshconv/connection.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::sshconv {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSlice{20};
// libssh's own limit on a blocking call. Every wait of a conversation is
// bounded by the caller instead (deadline, context, keep-alive link), all of
// which shut the socket down; this only has to be longer than any of them.
constexpr long kLibraryTimeoutSeconds = 24L * 3600;

base::Error Transport(TransportKind kind, std::string message, std::vector<base::Error> causes = {}) {
  return Failure(TransportFailure{kind}, std::move(message), std::move(causes));
}

// Polls one descriptor for the given events in short slices so the end of
// ctx is seen promptly. Returns the revents, 0 on time-out, or the ctx error.
base::Result<short> PollFor(const base::Context& ctx, int fd, short events, base::Clock::TimePoint deadline) {
  auto& clock = *ctx.GetClock();
  while (true) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    auto left = deadline - clock.Now();
    if (left <= base::Clock::Duration::zero()) return static_cast<short>(0);
    auto slice = std::min<base::Clock::Duration>(left, kSlice);
    pollfd p{fd, events, 0};
    int n =
        ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(slice).count())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("poll", errno));
    if (n > 0) return p.revents;
  }
}

base::Result<int> ConnectOne(const base::Context& ctx, const addrinfo* ai, base::Clock::TimePoint deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  auto fail = [fd](base::Error e) {
    ::close(fd);
    return base::Fail(std::move(e));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(base::ErrnoError("connect", errno));
    auto ready = PollFor(ctx, fd, POLLOUT, deadline);
    if (!ready) return fail(ready.error());
    if (*ready == 0) return fail(base::Error::New("i/o timeout"));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(base::ErrnoError("connect", soerr));
  }
  // Every exchange is a few small packets that wait on each other's answer
  // (key exchange, channel requests, frames): held back for Nagle, each one
  // waits out the peer's delayed acknowledgement.
  int one = 1;
  if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return fail(base::ErrnoError("setsockopt TCP_NODELAY", errno));
  }
  // libssh drives the socket in blocking mode and polls it itself.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(base::ErrnoError("fcntl", errno));
  return fd;
}

}  // namespace

base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, std::string_view host, int port,
                                     base::Clock::Duration connect_timeout) {
  const std::string address = DialAddress(host, port);
  auto fail = [&](const base::Error& why) {
    return base::Fail(
        Transport(TransportKind::kNetwork, base::Sprintf("dial tcp %s: %s", address, why.Message()), {why}));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string h(host), p = std::to_string(port);
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  if (rc != 0) return fail(base::Errorf("lookup %s: %s", h, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  const auto deadline = ctx.GetClock()->Now() + connect_timeout;
  base::Error last = base::Error::New("no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto fd = ConnectOne(ctx, ai, deadline);
    if (fd) return base::UniqueFd(*fd);
    last = fd.error();
    if (ctx.IsDone()) break;
  }
  return fail(last);
}

base::Result<std::unique_ptr<Connection>> Connection::Dial(const base::Context& ctx, std::string_view host, int port,
                                                           base::Clock::Duration connect_timeout) {
  base::UniqueFd fd = TAVREL_TRY(DialTCP(ctx, host, port, connect_timeout));
  std::unique_ptr<Connection> c(new Connection());
  c->fd_ = fd.Release();
  return c;
}

Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    if (session_) {
      // Never wait here for a peer that stopped reading.
      ssh_set_blocking(session_, 0);
      if (!closed_.load()) ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
      // libssh closed its descriptor if it failed or was freed without the
      // disconnect (a cut connection); the disconnect only forgets it, and
      // then it would be left open with a half-open socket behind it. A
      // number libssh closed may already be another task's descriptor, so
      // it is closed only while it still is this socket's.
      CloseIfSameSocket(lib_fd_, fd_);
      lib_fd_ = -1;
    }
  }
}

bool CloseIfSameSocket(int handed, int own) {
  if (handed < 0 || own < 0) return false;
  struct stat a {};
  struct stat b {};
  if (::fstat(handed, &a) != 0 || ::fstat(own, &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  ::close(handed);
  return true;
}

void Connection::Socket::Close() {
  if (closed.exchange(true)) return;
  ::shutdown(fd, SHUT_RDWR);
}

Connection::Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

void Connection::Close() { socket_->Close(); }

base::Subscription Connection::CloseWhen(const base::Signal& signal) {
  return signal.OnFire([s = socket_] { s->Close(); });
}

base::Timer Connection::CloseAt(base::Clock& clock, base::Clock::TimePoint when) {
  return clock.AfterFunc(when, [s = socket_] { s->Close(); });
}

void Connection::WaitSocket(milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  (void)n;  // whatever woke us, the caller's next libssh step tells what happened
}

base::Error Connection::LibraryError(std::string_view what) {
  std::string text = session_ ? ssh_get_error(session_) : "no session";
  if (text.empty()) text = "connection lost";
  TransportKind kind = TransportKind::kNetwork;
  if (!closed_.load() && text.find("disconnected") != std::string::npos) kind = TransportKind::kEndOfStream;
  if (closed_.load()) text += " (connection closed)";
  return Transport(kind, base::Sprintf("%s: %s", what, text));
}

base::Status Connection::Handshake(const HandshakeOptions& opts) {
  if (!opts.known_hosts) return base::Fail("ssh handshake: no pinned known_hosts");
  const int credentials = (opts.identity != nullptr) + opts.kbd_answer.has_value() + bool(opts.kbd_responder);
  if (credentials != 1) return base::Fail("ssh handshake: exactly one credential is required");
  std::lock_guard lock(mu_);
  if (session_) return base::Fail("ssh handshake: already done");
  if (closed_.load()) return base::Fail(Transport(TransportKind::kNetwork, "ssh handshake: connection closed"));
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::ErrnoError("dup socket", errno));
  session_ = ssh_new();
  if (!session_) {
    ::close(dup);
    return base::Fail("ssh handshake: out of memory");
  }
  socket_t sock = dup;
  int no = 0;
  long timeout = kLibraryTimeoutSeconds;
  bool ok = ssh_options_set(session_, SSH_OPTIONS_FD, &sock) == SSH_OK;
  if (ok) lib_fd_ = dup;
  else ::close(dup);
  ok = ok && ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK;
  ok = ok && ssh_options_set(session_, SSH_OPTIONS_USER, opts.user.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519") == SSH_OK;
  ok = ok && ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK;
  ok = ok && ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
  ok = ok && ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK;
  if (!ok) return base::Fail(base::Errorf("ssh handshake: options: %s", ssh_get_error(session_)));
  // Every step is non-blocking, each wait a poll of the socket here: in a
  // blocking call libssh waits on its own descriptor, and a send that fails
  // on a connection cut meanwhile closes that descriptor, after which it
  // would wait for an answer on none for the whole library time-out.
  ssh_set_blocking(session_, 0);
  const auto kbdint = [this] {
    return stepLocked(SSH_AUTH_AGAIN, [this] { return ssh_userauth_kbdint(session_, nullptr, nullptr); });
  };

  if (stepLocked(SSH_AGAIN, [this] { return ssh_connect(session_); }) != SSH_OK) {
    std::string text = ssh_get_error(session_);
    if (text.find("host key algo") != std::string::npos) {
      return base::Fail(Failure(HostKeyFailure{HostKeyProblem::kNoCommonAlgorithm, opts.pinned_name},
                                base::Sprintf("ssh handshake: no common host key algorithm: %s", text)));
    }
    return base::Fail(LibraryError("ssh handshake"));
  }

  ssh_key server = nullptr;
  if (ssh_get_server_publickey(session_, &server) != SSH_OK || !server) {
    return base::Fail(LibraryError("ssh handshake: server host key"));
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(server, &b64);
  const char* type_name = ssh_key_type_to_char(ssh_key_type(server));
  std::string type = type_name ? type_name : "";
  ssh_key_free(server);
  if (rc != SSH_OK || !b64) return base::Fail("ssh handshake: cannot read the server host key");
  auto decoded = base::json::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!decoded) return base::Fail("ssh handshake: cannot read the server host key");
  const std::string raw = std::move(*decoded);
  switch (opts.known_hosts->Check(opts.pinned_name, type, raw)) {
    case HostKeyVerdict::kMatch: break;
    case HostKeyVerdict::kUnknown:
      return base::Fail(
          Failure(HostKeyFailure{HostKeyProblem::kUnknown, opts.pinned_name},
                  base::Sprintf("ssh: handshake failed: knownhosts: key is unknown for %s", opts.pinned_name)));
    case HostKeyVerdict::kChanged:
      return base::Fail(
          Failure(HostKeyFailure{HostKeyProblem::kChanged, opts.pinned_name},
                  base::Sprintf("ssh: handshake failed: knownhosts: key mismatch for %s", opts.pinned_name)));
    case HostKeyVerdict::kRevoked:
      return base::Fail(
          Failure(HostKeyFailure{HostKeyProblem::kRevoked, opts.pinned_name},
                  base::Sprintf("ssh: handshake failed: knownhosts: key is revoked for %s", opts.pinned_name)));
  }

  auto refused = [](std::string_view method) {
    return base::Fail(Failure(AuthRefused{std::string(method)},
                              base::Sprintf("ssh: handshake failed: ssh: unable to authenticate, attempted methods "
                                            "[%s], no supported methods remain",
                                            method)));
  };
  if (opts.identity) {
    rc = stepLocked(SSH_AUTH_AGAIN,
                    [this, &opts] { return ssh_userauth_publickey(session_, nullptr, opts.identity->key()); });
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return refused("publickey");
    if (rc != SSH_AUTH_SUCCESS) return base::Fail(LibraryError("ssh handshake: publickey"));
  } else if (opts.kbd_responder) {
    rc = kbdint();
    // A server that keeps prompting without questions is given up on, as
    // one that asks too much would be by the responder.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
      std::vector<std::string> questions;
      const int n = ssh_userauth_kbdint_getnprompts(session_);
      for (int i = 0; i < n; ++i) {
        const char* q = ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned>(i), nullptr);
        questions.emplace_back(q ? q : "");
      }
      auto answers = opts.kbd_responder(questions);
      if (!answers) {
        return base::Fail(Failure(AuthRefused{"keyboard-interactive"},
                                  base::Sprintf("ssh: handshake failed: %s", answers.error().Message()),
                                  {answers.error()}));
      }
      bool set = answers->size() == questions.size();
      for (size_t i = 0; set && i < answers->size(); ++i) {
        set = ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), (*answers)[i].c_str()) >= 0;
      }
      for (std::string& a : *answers) Wipe(a);
      if (!set) return base::Fail(LibraryError("ssh handshake: keyboard-interactive"));
      rc = kbdint();
    }
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL || rc == SSH_AUTH_INFO) return refused("keyboard-interactive");
    if (rc != SSH_AUTH_SUCCESS) return base::Fail(LibraryError("ssh handshake: keyboard-interactive"));
  } else {
    bool answered = false;
    rc = kbdint();
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
      int n = ssh_userauth_kbdint_getnprompts(session_);
      if (n > 1 || (n == 1 && answered)) return refused("keyboard-interactive");
      if (n == 1) {
        if (ssh_userauth_kbdint_setanswer(session_, 0, opts.kbd_answer->c_str()) < 0) {
          return base::Fail(LibraryError("ssh handshake: keyboard-interactive"));
        }
        answered = true;
      }
      rc = kbdint();
    }
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL || rc == SSH_AUTH_INFO) return refused("keyboard-interactive");
    if (rc != SSH_AUTH_SUCCESS) return base::Fail(LibraryError("ssh handshake: keyboard-interactive"));
  }
  // From here on no task holds the lock while it waits (the global
  // requests excepted).
  return base::Ok();
}

int Connection::stepLocked(int again, const std::function<int()>& step) {
  for (;;) {
    // libssh sends a packet it makes while handling input only once it sees
    // the socket writable itself, after that input. When the input ends the
    // exchange (the server's key exchange offer, read together with its
    // version line, shares no host key algorithm with ours), it closes its
    // descriptor first, then fails to send the packet still waiting (our own
    // offer), and that socket error replaces the reason. Told beforehand that
    // the socket takes writes, it sends at once.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) ssh_set_fd_towrite(session_);
    const int rc = step();
    if (rc != again || closed_.load()) return rc;
    WaitSocket(kSlice);
  }
}

base::Status Connection::KeepAlive() {
  std::lock_guard lock(mu_);
  if (!session_ || closed_.load())
    return base::Fail(Transport(TransportKind::kNetwork, "keepalive: connection closed"));
  ssh_set_blocking(session_, 1);
  // Waits for the reply, success or failure alike; a broken socket ends it.
  int rc = ssh_send_keepalive(session_);
  ssh_set_blocking(session_, 0);
  if (rc != SSH_OK || closed_.load() || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
      !ssh_is_connected(session_)) {
    return base::Fail(LibraryError("keepalive"));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Channel>> Connection::OpenSession() {
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!session_) return base::Fail("open session: no handshake");
    ch = ssh_channel_new(session_);
    if (!ch) return base::Fail(LibraryError("open session"));
  }
  std::unique_ptr<Channel> channel(new Channel(this, ch));
  {
    std::lock_guard lock(mu_);
    channel->WatchExitSignal();
  }
  while (true) {
    int rc;
    {
      std::lock_guard lock(mu_);
      rc = ssh_channel_open_session(ch);
      if (rc == SSH_ERROR) return base::Fail(LibraryError("open session"));
    }
    if (rc == SSH_OK) return channel;
    if (closed_.load()) return base::Fail(Transport(TransportKind::kNetwork, "open session: connection closed"));
    WaitSocket(kSlice);
  }
}

base::Status Connection::ListenForward(std::string_view address, int port) {
  const std::string addr(address);
  std::lock_guard lock(mu_);
  if (!session_ || closed_.load()) {
    return base::Fail(Transport(TransportKind::kNetwork, "tcpip-forward: connection closed"));
  }
  ssh_set_blocking(session_, 1);
  // Waits for the server's answer; a broken socket ends the wait.
  int rc = ssh_channel_listen_forward(session_, addr.c_str(), port, nullptr);
  ssh_set_blocking(session_, 0);
  if (rc == SSH_OK) return base::Ok();
  if (!closed_.load() && ssh_is_connected(session_) && ssh_get_error_code(session_) == SSH_REQUEST_DENIED) {
    return base::Fail(base::Errorf("tcpip-forward refused: %s", ssh_get_error(session_)));
  }
  return base::Fail(LibraryError("tcpip-forward"));
}

base::Status Connection::CancelForward(std::string_view address, int port) {
  const std::string addr(address);
  std::lock_guard lock(mu_);
  if (!session_ || closed_.load()) {
    return base::Fail(Transport(TransportKind::kNetwork, "cancel-tcpip-forward: connection closed"));
  }
  ssh_set_blocking(session_, 1);
  int rc = ssh_channel_cancel_forward(session_, addr.c_str(), port);
  ssh_set_blocking(session_, 0);
  if (rc == SSH_OK) return base::Ok();
  if (!closed_.load() && ssh_is_connected(session_) && ssh_get_error_code(session_) == SSH_REQUEST_DENIED) {
    return base::Fail(base::Errorf("cancel-tcpip-forward refused: %s", ssh_get_error(session_)));
  }
  return base::Fail(LibraryError("cancel-tcpip-forward"));
}

base::Result<std::unique_ptr<Channel>> Connection::AcceptForward(milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!session_) return base::Fail("accept forwarded connection: no handshake");
      if (closed_.load() || !ssh_is_connected(session_)) return base::Fail(LibraryError("accept forwarded connection"));
      // Takes what has arrived without waiting (a zero time-out).
      ssh_channel ch = ssh_channel_open_forward_port(session_, 0, nullptr, nullptr, nullptr);
      if (ch) return std::unique_ptr<Channel>(new Channel(this, ch));
    }
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return std::unique_ptr<Channel>();
    // Another task may take the packet off the socket first; the slice
    // bounds how long its queued channel waits for us.
    WaitSocket(std::min(left, kSlice));
  }
}

struct Channel::Callbacks {
  ssh_channel_callbacks_struct table{};
  std::optional<ExitSignal> signal;  // written and read under the connection's lock
};

Channel::Channel(Connection* c, ssh_channel_struct* ch)
    : conn_(c), ch_(ch), callbacks_(std::make_unique<Callbacks>()) {}

void Channel::WatchExitSignal() {
  ssh_callbacks_init(&callbacks_->table);
  callbacks_->table.userdata = callbacks_.get();
  callbacks_->table.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int,
                                                      const char* errmsg, const char*, void* userdata) {
    auto* self = static_cast<Callbacks*>(userdata);
    self->signal = ExitSignal{signal ? signal : "", errmsg ? errmsg : ""};
  };
  // Only the exit-signal slot is set, so data and every other request keep
  // the library's own handling.
  ssh_set_channel_callbacks(ch_, &callbacks_->table);
}

std::optional<Channel::ExitSignal> Channel::Signal() const {
  std::lock_guard lock(conn_->mu_);
  return callbacks_->signal;
}

Channel::~Channel() {
  std::lock_guard lock(conn_->mu_);
  if (!conn_->closed_.load() && ssh_channel_is_open(ch_)) ssh_channel_close(ch_);
  ssh_channel_free(ch_);
}

base::Status Channel::Exec(std::string_view command) {
  const std::string cmd(command);
  while (true) {
    int rc;
    {
      std::lock_guard lock(conn_->mu_);
      rc = ssh_channel_request_exec(ch_, cmd.c_str());
      if (rc == SSH_ERROR) {
        if (!conn_->closed_.load() && ssh_is_connected(conn_->session_)) {
          return base::Fail(base::Errorf("exec request refused: %s", ssh_get_error(conn_->session_)));
        }
        return base::Fail(conn_->LibraryError("exec"));
      }
    }
    if (rc == SSH_OK) return base::Ok();
    if (conn_->closed_.load()) return base::Fail(Transport(TransportKind::kNetwork, "exec: connection closed"));
    conn_->WaitSocket(kSlice);
  }
}

base::Status Channel::Write(std::string_view bytes, const std::atomic<bool>* abort) {
  while (!bytes.empty()) {
    if (abort && abort->load()) return base::Ok();
    int n;
    {
      std::lock_guard lock(conn_->mu_);
      uint32_t len = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 32768));
      n = ssh_channel_write(ch_, bytes.data(), len);
      if (n == SSH_ERROR) return base::Fail(conn_->LibraryError("write input"));
    }
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (conn_->closed_.load()) return base::Fail(Transport(TransportKind::kNetwork, "write input: connection closed"));
    conn_->WaitSocket(kSlice);  // the server's window is full
  }
  return base::Ok();
}

base::Status Channel::CloseInput() {
  std::lock_guard lock(conn_->mu_);
  if (ssh_channel_send_eof(ch_) == SSH_ERROR) return base::Fail(conn_->LibraryError("close input"));
  return base::Ok();
}

base::Result<Channel::Chunk> Channel::Read(size_t max, milliseconds wait) {
  Chunk c;
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard lock(conn_->mu_);
      std::string buf(std::min<size_t>(std::max<size_t>(max, 1), 65536), '\0');
      for (int is_err = 0; is_err < 2; ++is_err) {
        int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<uint32_t>(buf.size()), is_err);
        if (n == SSH_ERROR) return base::Fail(conn_->LibraryError("read output"));
        if (n > 0) (is_err ? c.err : c.out).append(buf.data(), static_cast<size_t>(n));
      }
      if (c.out.empty() && c.err.empty()) {
        if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) {
          c.eof = true;
          return c;
        }
        if (conn_->closed_.load() || !ssh_is_connected(conn_->session_)) {
          return base::Fail(conn_->LibraryError("read output"));
        }
      }
    }
    if (!c.out.empty() || !c.err.empty() || pass == 1) return c;
    conn_->WaitSocket(wait);
  }
  return c;
}

base::Result<std::optional<int>> Channel::Exit() {
  while (true) {
    {
      std::lock_guard lock(conn_->mu_);
      // Non-blocking: the status received so far, -1 while there is none.
      int st = ssh_channel_get_exit_status(ch_);
      if (st >= 0) return std::optional<int>(st);
      if (ssh_channel_is_closed(ch_)) return std::optional<int>();
      if (conn_->closed_.load() || !ssh_is_connected(conn_->session_)) {
        return base::Fail(conn_->LibraryError("wait for exit status"));
      }
    }
    conn_->WaitSocket(kSlice);
  }
}

}  // namespace tavrel::sshconv
