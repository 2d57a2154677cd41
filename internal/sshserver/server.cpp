#include "internal/sshserver/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

// libssh 0.10 marks the message accessors for public keys deprecated in
// favour of server callbacks; keyboard-interactive has no callback, so the
// message interface stays in use for it and for channels.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tavrel::sshserver {
namespace {

// What the session task keeps of the handler's output before Write waits.
constexpr size_t kOutputCap = 256 << 10;
// What the session task takes from the channel before the handler reads it.
constexpr size_t kInputCap = 256 << 10;
// How long a finished session waits for the client to close the connection
// after the exit status, so the client sees its status before the server
// hangs up.
constexpr std::chrono::milliseconds kCloseGrace{5000};
// The session task's poll period; every wake-up is also signalled.
constexpr int kPollMs = 500;
// Remote forwards one connection may hold, and forwarded connections it may
// carry at once; requests and connections beyond are refused.
constexpr size_t kMaxForwards = 16;
constexpr size_t kMaxForwarded = 16;
// What a forwarded connection buffers in each direction before it stops
// reading from the other side.
constexpr size_t kRelayCap = 256 << 10;

base::Error ConnectionGone() { return base::Error::New("ssh connection closed"); }

void Wake(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a full counter is as good as a wake-up
}

void Drain(int fd) {
  uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

// "host:port" ("[host]:port" for IPv6) of one end of a connected socket:
// getpeername or getsockname.
std::string SocketAddress(int fd, int (*which)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (which(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (ss.ss_family == AF_INET6) return base::Sprintf("[%s]:%s", host, port);
  return base::Sprintf("%s:%s", host, port);
}

// "type base64" of a public key, or empty when libssh cannot print it.
std::string KeyLine(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return "";
  std::string line = base::Sprintf("%s %s", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  return line;
}

// The socket address of a loopback host for a forward: "localhost" and the
// How long a forward waits for its port to be released by a connection
// that is ending.
constexpr auto kRebindGrace = std::chrono::seconds(2);

// IPv4 and IPv6 loopback addresses; nothing else is ever bound.
std::optional<std::pair<sockaddr_storage, socklen_t>> LoopbackAddress(std::string_view host, int port) {
  std::string text = host == "localhost" ? "127.0.0.1" : std::string(host);
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, socklen_t{sizeof(sockaddr_in)}};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, socklen_t{sizeof(sockaddr_in6)}};
  }
  return std::nullopt;
}

// A listening socket on a loopback address and the port it got.
std::optional<std::pair<base::UniqueFd, int>> ListenLoopback(const sockaddr_storage& ss, socklen_t len) {
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A client that reconnects at once may ask for the port its previous
  // connection held, whose listener closes only when that connection's task
  // has noticed the end: give it a moment rather than refusing the forward.
  const auto until = std::chrono::steady_clock::now() + kRebindGrace;
  while (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::listen(fd.get(), static_cast<int>(kMaxForwarded)) != 0) return std::nullopt;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return std::nullopt;
  int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::pair{std::move(fd), port};
}

// The bytes between the handler's task and the session task. The session
// task alone talks to libssh; the handler only ever touches these buffers.
class Pipe final : public Streams {
 public:
  explicit Pipe(int wake_fd) : wake_fd_(wake_fd) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || in_eof_ || dead_; });
    if (!in_.empty()) {
      size_t n = std::min(buf.size(), in_.size());
      std::copy_n(in_.begin(), n, buf.begin());
      in_.erase(0, n);
      lock.unlock();
      Wake(wake_fd_);
      return n;
    }
    if (dead_) return base::Fail(ConnectionGone());
    return size_t{0};
  }
  base::Status Write(std::string_view bytes) override { return Queue(false, bytes); }
  base::Status WriteError(std::string_view bytes) override { return Queue(true, bytes); }

  // Session side, all under the lock the caller does not hold.
  size_t InputRoom() {
    std::lock_guard lock(mu_);
    return in_.size() < kInputCap ? kInputCap - in_.size() : 0;
  }
  void AddInput(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      in_.append(bytes);
    }
    cv_.notify_all();
  }
  void EndInput() {
    {
      std::lock_guard lock(mu_);
      if (in_eof_) return;
      in_eof_ = true;
    }
    cv_.notify_all();
  }
  // A copy of the first queued piece of output (at most max bytes).
  bool PeekOutput(size_t max, bool& is_err, std::string& bytes) {
    std::lock_guard lock(mu_);
    if (out_.empty()) return false;
    is_err = out_.front().first;
    bytes.assign(out_.front().second, 0, std::min(max, out_.front().second.size()));
    return true;
  }
  void DropOutput(size_t n) {
    {
      std::lock_guard lock(mu_);
      out_.front().second.erase(0, n);
      if (out_.front().second.empty()) out_.pop_front();
      pending_ -= n;
    }
    cv_.notify_all();
  }
  bool OutputEmpty() {
    std::lock_guard lock(mu_);
    return out_.empty();
  }
  void Kill() {
    {
      std::lock_guard lock(mu_);
      dead_ = true;
    }
    cv_.notify_all();
  }

 private:
  base::Status Queue(bool is_err, std::string_view bytes) {
    while (!bytes.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ < kOutputCap || dead_; });
      if (dead_) return base::Fail(ConnectionGone());
      size_t n = std::min(bytes.size(), kOutputCap - pending_);
      if (out_.empty() || out_.back().first != is_err) out_.emplace_back(is_err, std::string());
      out_.back().second.append(bytes.substr(0, n));
      pending_ += n;
      bytes.remove_prefix(n);
      lock.unlock();
      Wake(wake_fd_);
    }
    return base::Ok();
  }

  const int wake_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  bool in_eof_ = false;
  std::deque<std::pair<bool, std::string>> out_;  // (standard error?, bytes)
  size_t pending_ = 0;
  bool dead_ = false;
};

struct Shared {
  Options options;
  ssh_bind bind = nullptr;
  base::Context ctx = base::Context::Background();
};

// One accepted connection, driven by its own task from the key exchange to
// the close.
class Connection {
 public:
  // session has been given fd by the accepting task and owns it.
  Connection(const Shared& shared, ssh_session session, int fd, const base::Context& server_ctx)
      : shared_(shared), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), session_(session) {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(server_ctx);
    peer_.remote_address = SocketAddress(fd, ::getpeername);
    peer_.local_address = SocketAddress(fd, ::getsockname);
  }
  ~Connection() {
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] {
      Run();
      finished_.store(true);
    });
  }
  bool finished() const { return finished_.load(); }

 private:
  // Ends the connection from any task: the socket is shut down (libssh then
  // sees the peer gone) and the session task is woken. The descriptor stays
  // owned by the session until the task frees it.
  void Hangup() {
    std::lock_guard lock(fd_mu_);
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
    if (wake_) Wake(wake_.get());
  }

  void Run() {
    if (wake_) {
      base::Subscription stop = ctx_.Done().OnFire([this] { Hangup(); });
      auto [login_ctx, login_cancel] = base::Context::WithTimeout(ctx_, shared_.options.login_timeout);
      base::Subscription login = login_ctx.Done().OnFire([this] {
        if (!exec_started_.load()) Hangup();
      });
      Serve(session_);
      login.Reset();
      login_cancel();
      stop.Reset();
    }
    Finish();
    {
      std::lock_guard lock(fd_mu_);
      fd_closed_ = true;
    }
    ssh_disconnect(session_);
    ssh_free(session_);  // closes the socket
    session_ = nullptr;
  }

  void Serve(ssh_session session) {
    long timeout_s = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(shared_.options.login_timeout).count());
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_s);
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    if (shared_.options.accept_key) callbacks_.auth_pubkey_function = &Connection::OnPublicKey;
    ssh_set_server_callbacks(session, &callbacks_);
    ssh_set_message_callback(session, &Connection::OnMessage, this);
    int methods = 0;
    if (shared_.options.accept_key) methods |= SSH_AUTH_METHOD_PUBLICKEY;
    const KeyboardInteractive& ki = shared_.options.keyboard_interactive;
    if (ki.question && (ki.check || ki.check_with_question)) {
      methods |= SSH_AUTH_METHOD_INTERACTIVE;
    }
    ssh_set_auth_methods(session, methods);
    if (ssh_handle_key_exchange(session) != SSH_OK) return;
    ssh_set_blocking(session, 0);

    ssh_event event = ssh_event_new();
    if (event == nullptr) return;
    if (ssh_event_add_session(event, session) != SSH_OK ||
        ssh_event_add_fd(event, wake_.get(), POLLIN, &Connection::OnWake, this) != SSH_OK) {
      ssh_event_free(event);
      return;
    }
    event_ = event;
    std::optional<base::Context> closing;  // ends when the client has had its time to hang up
    base::CancelFunc closing_cancel;
    std::string chunk;
    while (!kill_ && !ctx_.IsDone()) {
      int rc = ssh_event_dopoll(event, kPollMs);
      if (rc == SSH_ERROR || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
      if (kill_) break;
      ServeForwards(session);
      if (closing) {
        if (closing->IsDone()) break;
        continue;
      }
      if (channel_ == nullptr || pipe_ == nullptr) continue;
      if (!Pump(chunk)) break;
      if (handler_done_.load() && pipe_->OutputEmpty()) {
        ssh_channel_send_eof(channel_);
        ssh_channel_request_send_exit_status(channel_, exit_status_);
        ssh_channel_close(channel_);
        auto [grace, cancel] = base::Context::WithTimeout(ctx_, kCloseGrace);
        closing = grace;
        closing_cancel = cancel;
      }
    }
    if (closing_cancel) closing_cancel();
    while (!relays_.empty()) CloseRelay(relays_.begin());
    for (Listener& l : listeners_) Unwatch(l.fd.get(), l.watched);
    listeners_.clear();
    event_ = nullptr;
    ssh_event_remove_fd(event, wake_.get());
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }

  // One remote forward: a loopback listener whose connections go to the
  // client.
  struct Listener {
    std::string address;  // as the client asked for it; its channels name it so
    int port = 0;         // the bound port
    base::UniqueFd fd;
    short watched = 0;       // the events the loop waits for on fd
    bool cancelled = false;  // closed by the loop, outside libssh's callbacks
  };
  // One forwarded connection and its "forwarded-tcpip" channel. Each side is
  // read only while the buffer towards the other has room, and the channel is
  // written only as far as the client's window allows, so neither a slow
  // client nor a slow local peer makes the server buffer without bound. An end
  // of input is passed on once its direction is drained; the relay ends when
  // both directions have ended, when either side closes or fails, or with the
  // connection.
  struct Relay {
    base::UniqueFd fd;
    ssh_channel channel = nullptr;
    std::string address;  // of the forward, as the client asked for it
    int port = 0;
    std::string origin_host;
    int origin_port = 0;
    bool open = false;
    std::string to_socket, to_channel;
    bool channel_eof = false, socket_eof = false;
    bool shut_down = false, eof_sent = false;
    short watched = 0;
  };

  // "tcpip-forward": only after a login, only where allow_forward agrees,
  // only on loopback and only up to the limit.
  int OnForward(ssh_message msg) {
    const char* text = ssh_message_global_request_address(msg);
    std::string address = text != nullptr ? text : "";
    int port = ssh_message_global_request_port(msg);
    if (!authenticated_ || !shared_.options.allow_forward || port < 0 || port > 65535) return 1;
    if (listeners_.size() >= kMaxForwards) return 1;
    auto where = LoopbackAddress(address, port);
    if (!where || !shared_.options.allow_forward(peer_, address, port)) return 1;
    auto listening = ListenLoopback(where->first, where->second);
    if (!listening) return 1;
    Listener& l = listeners_.emplace_back();
    l.address = address;
    l.fd = std::move(listening->first);
    l.port = listening->second;
    if (ssh_message_global_request_reply_success(msg, static_cast<uint16_t>(l.port)) != SSH_OK) kill_ = true;
    return 0;
  }

  // "cancel-tcpip-forward" of a forward this connection holds (by the
  // address it asked for and the port it got). Connections already
  // forwarded go on.
  int OnCancelForward(ssh_message msg) {
    const char* text = ssh_message_global_request_address(msg);
    std::string address = text != nullptr ? text : "";
    int port = ssh_message_global_request_port(msg);
    for (Listener& l : listeners_) {
      if (!l.cancelled && l.address == address && l.port == port) {
        // Shutting a listening socket down stops it listening at once, so
        // the port is closed before the client hears the reply; the loop
        // closes the descriptor itself.
        ::shutdown(l.fd.get(), SHUT_RDWR);
        l.cancelled = true;
        ssh_message_global_request_reply_success(msg, 0);
        return 0;
      }
    }
    return 1;
  }

  static int OnReady(socket_t, int, void*) { return 0; }

  // Changes what the event loop waits for on fd. Only ever called between
  // polls: libssh's poll loop must not see its descriptors change under it.
  void Watch(int fd, short& watched, short want) {
    if (watched == want) return;
    if (watched != 0) ssh_event_remove_fd(event_, fd);
    watched = 0;
    if (want != 0 && ssh_event_add_fd(event_, fd, want, &Connection::OnReady, this) == SSH_OK) watched = want;
  }
  void Unwatch(int fd, short& watched) { Watch(fd, watched, 0); }

  void ServeForwards(ssh_session session) {
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->cancelled) {
        Unwatch(it->fd.get(), it->watched);
        it = listeners_.erase(it);
        continue;
      }
      Watch(it->fd.get(), it->watched, POLLIN);
      Accept(session, *it);
      ++it;
    }
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (Relay& r = *it; Step(r)) {
        short want = 0;
        if (r.open && !r.socket_eof && r.to_channel.size() < kRelayCap) want |= POLLIN;
        if (!r.to_socket.empty()) want |= POLLOUT;
        Watch(r.fd.get(), r.watched, want);
        ++it;
      } else {
        it = CloseRelay(it);
      }
    }
  }

  // Takes every waiting connection of a listener; those beyond the limit are
  // closed at once.
  void Accept(ssh_session session, const Listener& l) {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      base::UniqueFd fd(::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      if (relays_.size() >= kMaxForwarded) continue;
      ssh_channel channel = ssh_channel_new(session);
      if (channel == nullptr) continue;
      Relay& r = relays_.emplace_back();
      r.fd = std::move(fd);
      r.channel = channel;
      r.address = l.address;
      r.port = l.port;
      char host[NI_MAXHOST], port[NI_MAXSERV];
      if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        r.origin_host = host;
        r.origin_port = std::atoi(port);
      } else {
        r.origin_host = "127.0.0.1";
      }
    }
  }

  std::list<Relay>::iterator CloseRelay(std::list<Relay>::iterator it) {
    Unwatch(it->fd.get(), it->watched);
    if (it->open && !ssh_channel_is_closed(it->channel)) ssh_channel_close(it->channel);
    ssh_channel_free(it->channel);  // libssh keeps it until the client's close arrives
    return relays_.erase(it);
  }

  // Moves what can move without waiting; false when the relay has ended.
  bool Step(Relay& r) {
    if (!r.open) {
      int rc =
          ssh_channel_open_reverse_forward(r.channel, r.address.c_str(), r.port, r.origin_host.c_str(), r.origin_port);
      if (rc == SSH_AGAIN) return true;
      if (rc != SSH_OK) return false;
      r.open = true;
    }
    char buf[16 << 10];
    // A client that closes the channel sends nothing more and takes nothing
    // more, but what it sent before still goes to the local peer.
    const bool closed = ssh_channel_is_closed(r.channel);
    // Client to socket.
    while (!r.channel_eof && r.to_socket.size() < kRelayCap) {
      size_t room = std::min(sizeof buf, kRelayCap - r.to_socket.size());
      int n = ssh_channel_read_nonblocking(r.channel, buf, static_cast<uint32_t>(room), 0);
      if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(r.channel))) {
        r.channel_eof = true;
        break;
      }
      if (n == SSH_AGAIN || (n == 0 && !closed)) break;
      if (n <= 0) {
        if (!closed) return false;
        r.channel_eof = true;
        break;
      }
      r.to_socket.append(buf, static_cast<size_t>(n));
    }
    while (ssh_channel_read_nonblocking(r.channel, buf, sizeof buf, 1) > 0) {
    }
    while (!r.to_socket.empty()) {
      ssize_t n = ::send(r.fd.get(), r.to_socket.data(), r.to_socket.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      r.to_socket.erase(0, static_cast<size_t>(n));
    }
    if (r.channel_eof && r.to_socket.empty() && !r.shut_down) {
      ::shutdown(r.fd.get(), SHUT_WR);
      r.shut_down = true;
    }
    if (closed) {
      r.socket_eof = true;  // nothing more is read from the local peer
      r.to_channel.clear();
      return !(r.channel_eof && r.to_socket.empty());
    }
    // Socket to client.
    while (!r.socket_eof && r.to_channel.size() < kRelayCap) {
      ssize_t n = ::recv(r.fd.get(), buf, std::min(sizeof buf, kRelayCap - r.to_channel.size()), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return false;
      if (n == 0) {
        r.socket_eof = true;
        break;
      }
      r.to_channel.append(buf, static_cast<size_t>(n));
    }
    while (!r.to_channel.empty()) {
      uint32_t window = ssh_channel_window_size(r.channel);
      if (window == 0) break;
      size_t len = std::min<size_t>({window, r.to_channel.size(), 32 << 10});
      int n = ssh_channel_write(r.channel, r.to_channel.data(), static_cast<uint32_t>(len));
      if (n == SSH_AGAIN || n == 0) break;
      if (n < 0) return false;
      r.to_channel.erase(0, static_cast<size_t>(n));
    }
    if (r.socket_eof && r.to_channel.empty() && !r.eof_sent) {
      if (ssh_channel_send_eof(r.channel) == SSH_ERROR) return false;
      r.eof_sent = true;
    }
    return !(r.shut_down && r.eof_sent);
  }

  // Moves bytes between the channel and the handler's buffers without ever
  // waiting: input only while the handler's buffer has room (so the channel's
  // window closes when the handler stops reading), output only as far as the
  // client's window allows (so a client that stops reading stops the handler's
  // Write). False when the channel is gone.
  bool Pump(std::string& chunk) {
    char buf[16 << 10];
    while (!input_ended_) {
      size_t room = std::min(sizeof buf, pipe_->InputRoom());
      if (room == 0) break;
      int n = ssh_channel_read_nonblocking(channel_, buf, static_cast<uint32_t>(room), 0);
      if (n == SSH_EOF) {
        input_ended_ = true;
        pipe_->EndInput();
        break;
      }
      if (n == SSH_AGAIN) break;
      if (n < 0) return false;
      if (n == 0) {
        if (ssh_channel_is_eof(channel_)) {
          input_ended_ = true;
          pipe_->EndInput();
        }
        break;
      }
      pipe_->AddInput(std::string_view(buf, static_cast<size_t>(n)));
    }
    // The client's standard error is not part of the conversation: drop it,
    // so that it never holds the window shut.
    while (ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 1) > 0) {
    }
    for (;;) {
      uint32_t window = ssh_channel_window_size(channel_);
      if (window == 0) break;
      bool is_err = false;
      if (!pipe_->PeekOutput(std::min<size_t>(window, 32 << 10), is_err, chunk)) break;
      int n = is_err ? ssh_channel_write_stderr(channel_, chunk.data(), static_cast<uint32_t>(chunk.size()))
                     : ssh_channel_write(channel_, chunk.data(), static_cast<uint32_t>(chunk.size()));
      if (n == SSH_AGAIN || n == 0) break;
      if (n < 0) return false;
      pipe_->DropOutput(static_cast<size_t>(n));
    }
    if (ssh_channel_is_closed(channel_) && !handler_done_.load()) return false;
    return true;
  }

  void Finish() {
    if (pipe_ != nullptr) pipe_->Kill();
    cancel_(ConnectionGone());
    if (handler_.joinable()) handler_.join();
  }

  bool Refuse() {
    if (++refusals_ >= shared_.options.max_auth_attempts) kill_ = true;
    return true;
  }

  static int OnWake(socket_t fd, int, void*) {
    Drain(fd);
    return 0;
  }

  static int OnPublicKey(ssh_session, const char* user, ssh_key key, char state, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (self->authenticated_ || state == SSH_PUBLICKEY_STATE_WRONG) {
      self->Refuse();
      return SSH_AUTH_DENIED;
    }
    std::string account = user != nullptr ? user : "";
    std::string line = KeyLine(key);
    if (line.empty() || !self->shared_.options.accept_key(account, line)) {
      self->Refuse();
      return SSH_AUTH_DENIED;
    }
    if (state == SSH_PUBLICKEY_STATE_VALID) {
      self->authenticated_ = true;
      self->peer_.account = account;
      self->peer_.public_key = line;
    }
    return SSH_AUTH_SUCCESS;
  }

  // Returns 1 for libssh's default reply (a refusal for everything but the
  // service request), 0 when the message was answered here.
  static int OnMessage(ssh_session session, ssh_message msg, void* data) {
    auto* self = static_cast<Connection*>(data);
    switch (ssh_message_type(msg)) {
      case SSH_REQUEST_SERVICE: return 1;
      case SSH_REQUEST_AUTH:
        if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_INTERACTIVE && !self->authenticated_) {
          return self->OnKeyboardInteractive(session, msg);
        }
        // A client's first "none" only asks which methods there are; it is
        // refused without counting as an attempt.
        if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_NONE && !self->none_seen_) {
          self->none_seen_ = true;
          return 1;
        }
        return self->Refuse();
      case SSH_REQUEST_CHANNEL_OPEN:
        if (self->authenticated_ && self->channel_ == nullptr && ssh_message_subtype(msg) == SSH_CHANNEL_SESSION) {
          self->channel_ = ssh_message_channel_request_open_reply_accept(msg);
          return self->channel_ != nullptr ? 0 : 1;
        }
        return 1;
      case SSH_REQUEST_CHANNEL:
        if (ssh_message_subtype(msg) == SSH_CHANNEL_REQUEST_EXEC && self->channel_ != nullptr &&
            ssh_message_channel_request_channel(msg) == self->channel_ && !self->exec_started_.load()) {
          const char* text = ssh_message_channel_request_command(msg);
          std::string command = text != nullptr ? text : "";
          // A refused command leaves the channel as it was, ready for
          // another request.
          if (self->shared_.options.accept_exec && !self->shared_.options.accept_exec(self->peer_, command)) return 1;
          if (ssh_message_channel_request_reply_success(msg) != SSH_OK) return 0;
          self->StartExec(std::move(command));
          return 0;
        }
        return 1;
      case SSH_REQUEST_GLOBAL:
        // libssh answers the OpenSSH keep-alive itself and refuses names it
        // does not know; forwarding reaches here.
        if (ssh_message_subtype(msg) == SSH_GLOBAL_REQUEST_TCPIP_FORWARD) return self->OnForward(msg);
        if (ssh_message_subtype(msg) == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD) return self->OnCancelForward(msg);
        return 1;
      default: return 1;
    }
  }

  int OnKeyboardInteractive(ssh_session session, ssh_message msg) {
    const KeyboardInteractive& ki = shared_.options.keyboard_interactive;
    if (!ki.question || (!ki.check && !ki.check_with_question)) return Refuse();
    if (!ssh_message_auth_kbdint_is_response(msg)) {
      const char* user = ssh_message_auth_user(msg);
      std::string account = user != nullptr ? user : "";
      std::optional<std::string> question = ki.question(account);
      if (!question) return Refuse();
      kbdint_account_ = account;
      kbdint_question_ = *question;
      kbdint_asked_ = true;
      const char* prompts[] = {question->c_str()};
      char echo[] = {0};
      if (ssh_message_auth_interactive_request(msg, "", "", 1, prompts, echo) != SSH_OK) kill_ = true;
      return 0;
    }
    if (!kbdint_asked_) return Refuse();
    kbdint_asked_ = false;
    if (ssh_userauth_kbdint_getnanswers(session) != 1) return Refuse();
    const char* answer = ssh_userauth_kbdint_getanswer(session, 0);
    std::string text = answer != nullptr ? answer : "";
    bool ok = ki.check_with_question ? ki.check_with_question(kbdint_account_, kbdint_question_, text)
                                     : ki.check(kbdint_account_, text);
    explicit_bzero(text.data(), text.size());
    if (!ok) return Refuse();
    authenticated_ = true;
    peer_.account = kbdint_account_;
    peer_.public_key.clear();
    ssh_message_auth_reply_success(msg, 0);
    return 0;
  }

  void StartExec(std::string command) {
    exec_started_.store(true);
    pipe_ = std::make_unique<Pipe>(wake_.get());
    handler_ = std::thread([this, request = ExecRequest{peer_, std::move(command)}] {
      int status = 255;
      if (shared_.options.exec) {
        try {
          status = shared_.options.exec(ctx_, request, *pipe_);
        } catch (...) {
          status = 255;  // a throwing handler fails its command, not the server
        }
      }
      exit_status_ = status;
      handler_done_.store(true);
      Wake(wake_.get());
    });
  }

  const Shared& shared_;
  const int fd_;
  base::UniqueFd wake_;
  ssh_session session_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> finished_{false};

  std::mutex fd_mu_;
  bool fd_closed_ = false;

  // Touched by the session task only (libssh callbacks run on it).
  ssh_server_callbacks_struct callbacks_{};
  ssh_channel channel_ = nullptr;
  Peer peer_;
  bool authenticated_ = false;
  bool kill_ = false;
  size_t refusals_ = 0;
  bool none_seen_ = false;
  bool kbdint_asked_ = false;
  std::string kbdint_account_;
  std::string kbdint_question_;  // as asked on this connection, for the check
  bool input_ended_ = false;
  ssh_event event_ = nullptr;  // while the session's event loop runs
  std::list<Listener> listeners_;
  std::list<Relay> relays_;

  std::atomic<bool> exec_started_{false};
  std::unique_ptr<Pipe> pipe_;
  std::thread handler_;
  std::atomic<bool> handler_done_{false};
  int exit_status_ = 0;  // written before handler_done_, read after it
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Options options, ssh_bind bind, base::UniqueFd listen_fd, int port)
      : listen_fd_(std::move(listen_fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), port_(port) {
    shared_.options = std::move(options);
    shared_.bind = bind;
    std::tie(shared_.ctx, cancel_) = base::Context::WithCancel(base::Context::Background());
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~ServerImpl() override {
    Stop();
    ssh_bind_free(shared_.bind);
  }

  int port() const override { return port_; }

  void Stop() override {
    std::lock_guard stop_lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    cancel_();
    Wake(wake_.get());
    if (accept_.joinable()) accept_.join();
    // The accepting task is gone, so the list no longer changes; each
    // connection's task ends through the cancelled context.
    connections_.clear();
  }

 private:
  void AcceptLoop() {
    while (!shared_.ctx.IsDone()) {
      pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, kPollMs);
      Reap();
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      if (fds[1].revents != 0) Drain(wake_.get());
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: the socket stays readable, so pause
        // rather than spin until a connection ends.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          base::IgnoreError(shared_.ctx.Sleep(std::chrono::milliseconds(100)), "a stop ends the pause early");
        }
        continue;
      }
      if (shared_.ctx.IsDone() || connections_.size() >= shared_.options.max_connections) {
        ::close(fd);
        continue;
      }
      // A conversation is small packets that wait on each other's answer
      // (key exchange, channel requests, a relayed protocol's commands):
      // held back for Nagle, each answer would wait out the client's delayed
      // acknowledgement. Best effort: a socket that refuses still works.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The bind is only ever used by this task; each session is handed to
      // its own task once it owns its socket.
      ssh_session session = ssh_new();
      if (session == nullptr) {
        ::close(fd);
        continue;
      }
      if (ssh_bind_accept_fd(shared_.bind, session, fd) != SSH_OK) {
        bool owned = ssh_get_fd(session) == fd;
        ssh_free(session);
        if (!owned) ::close(fd);
        continue;
      }
      auto& conn = connections_.emplace_back(std::make_unique<Connection>(shared_, session, fd, shared_.ctx));
      conn->Start();
    }
    listen_fd_.Reset();
  }

  // Joins the tasks of connections that have ended.
  void Reap() {
    connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
  }

  Shared shared_;
  base::CancelFunc cancel_;
  base::UniqueFd listen_fd_;
  base::UniqueFd wake_;
  const int port_;
  std::thread accept_;
  std::list<std::unique_ptr<Connection>> connections_;  // the accepting task's, then Stop's
  std::mutex stop_mu_;
  bool stopped_ = false;
};

// The host key from its OpenSSH text; what names the key in messages. The
// caller wipes the text.
base::Result<ssh_key> ParseHostKey(const std::string& text, const std::string& what) {
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    return base::Fail(base::Errorf("%s: not an unencrypted OpenSSH private key", what));
  }
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
    std::string type = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "unknown";
    ssh_key_free(key);
    return base::Fail(base::Errorf("%s: key type %s, not ssh-ed25519", what, type));
  }
  return key;
}

base::Result<ssh_key> LoadHostKey(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open ssh host key", path, errno));
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      explicit_bzero(bytes.data(), bytes.size());
      explicit_bzero(buf, sizeof buf);
      return base::Fail(base::ErrnoError("read ssh host key", path, err));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > (64 << 10)) {
      explicit_bzero(bytes.data(), bytes.size());
      explicit_bzero(buf, sizeof buf);
      return base::Fail(base::Errorf("ssh host key %s: file too large", path));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
  auto key = ParseHostKey(bytes, "ssh host key " + path);
  explicit_bzero(bytes.data(), bytes.size());
  return key;
}

// The host key from the text when there is one, else from the file.
base::Result<ssh_key> TakeHostKey(const Options& options) {
  if (options.host_key_pem.empty()) return LoadHostKey(options.host_key_file);
  return ParseHostKey(options.host_key_pem, "ssh host key text");
}

base::Result<std::pair<base::UniqueFd, int>> Listen(const std::string& host, int port) {
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("ssh server: invalid port %d", port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Fail(base::Errorf("ssh server: resolve %q: %s", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  base::Error last = base::Error::New("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last = base::ErrnoError("bind", errno);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      last = base::ErrnoError("getsockname", errno);
      continue;
    }
    int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::pair{std::move(fd), bound};
  }
  return base::Fail(base::Errorf("ssh server: listen on %s: %w", base::Sprintf("%s:%d", host, port), last));
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // The key text is not kept past loading the key, whatever the outcome (the
  // bind holds the key itself).
  struct WipeKeyText {
    std::string& text;
    void Now() {
      explicit_bzero(text.data(), text.size());
      text.clear();
    }
    ~WipeKeyText() { Now(); }
  } wipe{options.host_key_pem};
  if (!options.exec) return base::Fail("ssh server: no exec handler");
  if (options.max_auth_attempts == 0) return base::Fail("ssh server: max_auth_attempts must be at least 1");
  ssh_key key = TAVREL_TRY(TakeHostKey(options));
  wipe.Now();
  ssh_bind bind = ssh_bind_new();
  if (bind == nullptr) {
    ssh_key_free(key);
    return base::Fail("ssh server: out of memory");
  }
  bool no_config = false;
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ssh-ed25519") != SSH_OK) {
    ssh_key_free(key);
    std::string err = ssh_get_error(bind);
    ssh_bind_free(bind);
    return base::Fail(base::Errorf("ssh server: %s", err));
  }
  // The bind owns the key from here on.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    std::string err = ssh_get_error(bind);
    ssh_bind_free(bind);
    return base::Fail(base::Errorf("ssh server: host key: %s", err));
  }
  auto listened = Listen(options.listen_host, options.port);
  if (!listened) {
    ssh_bind_free(bind);
    return base::Fail(listened.error());
  }
  auto [fd, port] = std::move(*listened);
  return std::unique_ptr<Server>(std::make_unique<ServerImpl>(std::move(options), bind, std::move(fd), port));
}

}  // namespace tavrel::sshserver
