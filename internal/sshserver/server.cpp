#include "internal/sshserver/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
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

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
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
    peer_.remote_address = PeerAddress(fd);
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
    std::optional<base::Context> closing;  // ends when the client has had its time to hang up
    base::CancelFunc closing_cancel;
    std::string chunk;
    while (!kill_ && !ctx_.IsDone()) {
      int rc = ssh_event_dopoll(event, kPollMs);
      if (rc == SSH_ERROR || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
      if (kill_) break;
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
    ssh_event_remove_fd(event, wake_.get());
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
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
      default:
        // Global requests: libssh answers the OpenSSH keep-alive itself and
        // refuses names it does not know; what reaches here (forwarding) is
        // refused too.
        return 1;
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
