// server.cpp: the contract socket, its connections and the event stream.
#include "pkg/ipcserver/socket_server.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/contractwire/wire.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;

struct SocketServer::Conn {
  explicit Conn(base::UniqueFd f) : fd(std::move(f)) {}
  base::UniqueFd fd;
  std::atomic<bool> done{false};
  // Guarded by conns_mu_: waiting for a request line since when, and
  // whether the connection was closed to make room for a newer one.
  bool waiting = false;
  std::chrono::steady_clock::time_point waiting_since;
  bool evicted = false;
};

struct SocketServer::Sub {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<cv1::Event> queue;
  bool gone = false;
};

const base::Error& ErrDaemonListening() {
  static const base::Error e = base::Error::New("tavrel daemon is already listening");
  return e;
}

namespace {

// Zeroes a request line and its decoded payload when its turn ends.
class requestWiper {
 public:
  requestWiper(std::string& line, base::Result<cv1::Request>& req,
               const std::function<void(std::string_view, std::string_view)>& observe)
      : line_(line), req_(req), observe_(observe) {}
  ~requestWiper() {
    explicit_bzero(line_.data(), line_.size());
    std::string_view payload;
    if (req_) {
      explicit_bzero(req_->payload.data(), req_->payload.size());
      payload = req_->payload;
    }
    if (observe_) observe_(line_, payload);
  }
  requestWiper(const requestWiper&) = delete;
  requestWiper& operator=(const requestWiper&) = delete;

 private:
  std::string& line_;
  base::Result<cv1::Request>& req_;
  const std::function<void(std::string_view, std::string_view)>& observe_;
};

contractwire::Deadline After(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Commands that read state only and must keep working while a safe restart
// drains everything else.
bool AlwaysAdmitted(std::string_view command) {
  return command == "system.hello" || command == "system.status" || command == "messages.catalog";
}

base::Status ProtectSocket(const fs::path& path) {
  TAVREL_TRY(privatefile::Harden(path));
  return privatefile::Verify(path);
}

void RemoveSocketIfOwned(const fs::path& path, dev_t dev, ino_t ino) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
}

base::Result<base::UniqueFd> BindAndListen(const fs::path& path) {
  sockaddr_un addr;
  if (!contractwire::FillAddress(path, addr))
    return base::Fail(base::Errorf("listen unix %s: socket path too long", path.native()));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError("listen unix", path.native(), errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::ErrnoError("listen unix", path.native(), err));
  }
  return fd;
}

// Listens at path; a socket file that nobody accepts on any more (left by a
// daemon that died) is replaced, a live one is refused.
base::Result<base::UniqueFd> ListenUnixSocket(const fs::path& path, std::chrono::nanoseconds probe) {
  auto first = BindAndListen(path);
  if (first) return first;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return first;
  auto conn = contractwire::Dial(path, probe);
  // A full accept queue (EAGAIN) also means someone is listening.
  if (conn || base::ErrnoOf(conn.error()) == EAGAIN) {
    return base::Fail(base::Errorf("%w on %s", ErrDaemonListening(), path.native()));
  }
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(base::Errorf("remove stale IPC socket: %w", base::ErrnoError("remove", path.native(), errno)));
  }
  return BindAndListen(path);
}

}  // namespace

fs::path DefaultSocketPath() { return ipcclient::DefaultSocketPath(); }

base::Status CheckPeerUid(uid_t peer, uid_t self) {
  if (peer != self) {
    return base::Fail(base::Errorf("peer uid %d is not the daemon's user %d", static_cast<int64_t>(peer),
                                   static_cast<int64_t>(self)));
  }
  return base::Ok();
}

base::Status PrepareSocketDirectory(const fs::path& dir) {
  struct stat st;
  bool exists = true;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", dir.native(), errno));
    exists = false;
  }
  if (exists && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))) {
    return base::Fail("IPC parent must be a real private directory");
  }
  // Our own folder is ours to repair; a folder someone else provides (the
  // session's runtime folder) is only checked.
  fs::path home = winlayer::HomeDir();
  bool dedicated = !home.empty() && dir.lexically_normal() == (home / ".tavrel").lexically_normal();
  if (!exists || dedicated) TAVREL_TRY(privatefile::EnsureDir(dir));
  return privatefile::Verify(dir);
}

SocketServer::SocketServer(SocketOptions opts) : opts_(std::move(opts)), lg_(talk::With("ipc")) {
  if (!opts_.protect) opts_.protect = ProtectSocket;
}

SocketServer::~SocketServer() { Stop(); }

base::Status SocketServer::Start(const base::Context& ctx) {
  if (started_) return base::Fail("contract server already started");
  const fs::path& path = opts_.socket_path;
  // The clients dial only an absolute path: a relative one (a session without
  // a home folder) would be bound in whatever folder the daemon started in,
  // where no client looks for it.
  if (!path.is_absolute()) {
    return base::Fail(base::Errorf("listen unix %s: socket path is not absolute", path.native()));
  }
  fs::path dir = path.parent_path();
  if (auto st = PrepareSocketDirectory(dir); !st) {
    return base::Fail(base::Errorf("protect IPC directory: %w", st.error()));
  }
  auto listener = TAVREL_TRY(ListenUnixSocket(path, opts_.limits.probe));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("inspect IPC socket: %w", base::ErrnoError("stat", path.native(), errno)));
  }
  if (auto pst = opts_.protect(path); !pst) {
    listener.Reset();
    RemoveSocketIfOwned(path, st.st_dev, st.st_ino);
    return base::Fail(base::Errorf("protect IPC socket: %w", pst.error()));
  }
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int err = errno;
    listener.Reset();
    RemoveSocketIfOwned(path, st.st_dev, st.st_ino);
    return base::Fail(base::ErrnoError("eventfd", err));
  }
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  sock_dev_ = st.st_dev;
  sock_ino_ = st.st_ino;
  started_ = true;
  lg_.Infof("listening on %s", path.native());
  acceptor_ = std::thread([this] { AcceptLoop(); });
  watcher_ = std::thread([this, ctx] { Watch(ctx); });
  return base::Ok();
}

void SocketServer::Stop() {
  stop_.Fire();
  if (watcher_.joinable()) watcher_.join();
}

void SocketServer::Watch(base::Context ctx) {
  base::IgnoreError(base::Wait(ctx, {&stop_}), "either way the server stops now");
  Shutdown();
}

void SocketServer::Shutdown() {
  uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // The counter cannot overflow with one write; nothing else can fail here.
  }
  if (acceptor_.joinable()) acceptor_.join();
  listener_.Reset();
  CloseConnections();
  std::list<std::pair<std::shared_ptr<Conn>, std::thread>> threads;
  {
    std::lock_guard lock(conns_mu_);
    threads.swap(threads_);
  }
  for (auto& [conn, t] : threads) t.join();
  RemoveSocketIfOwned(opts_.socket_path, sock_dev_, sock_ino_);
}

void SocketServer::CloseConnections() {
  std::lock_guard lock(conns_mu_);
  stopping_ = true;
  // Shut down rather than close: each connection's thread still owns its
  // descriptor and closes it when it wakes up and ends.
  for (const auto& c : conns_) ::shutdown(c->fd.get(), SHUT_RDWR);
  conns_.clear();
}

void SocketServer::ReapFinished() {
  std::list<std::pair<std::shared_ptr<Conn>, std::thread>> done;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->first->done.load()) done.splice(done.end(), threads_, it);
      it = next;
    }
  }
  for (auto& [conn, t] : done) t.join();
}

void SocketServer::AcceptLoop() {
  const uid_t self = ::geteuid();
  for (;;) {
    pollfd fds[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      lg_.Warnf("accept: %v", base::ErrnoError("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;
    int raw = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
      int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait a little instead of spinning on
        // a listener that stays readable.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return;
    }
    base::UniqueFd fd(raw);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      lg_.Warnf("refused a connection: %v", base::ErrnoError("read peer credentials", errno));
      continue;
    }
    if (auto st = CheckPeerUid(cred.uid, self); !st) {
      lg_.Warnf("refused a connection: %v", st.error());
      continue;
    }
    ReapFinished();
    std::unique_lock lock(conns_mu_);
    if (stopping_) continue;
    if (conns_.size() >= opts_.limits.max_connections) {
      // Idle connections of one program must not lock out the clients that
      // open one connection per request: the longest waiting one yields.
      const bool evicted = EvictLongestWaiting();
      lock.unlock();
      ReportFullTable(evicted);
      if (!evicted) continue;
      lock.lock();
      if (stopping_) continue;
    }
    auto c = std::make_shared<Conn>(std::move(fd));
    // Waiting for its first line from the moment it is accepted.
    c->waiting = true;
    c->waiting_since = std::chrono::steady_clock::now();
    conns_.insert(c);
    threads_.emplace_back(c, std::thread([this, c] {
                            HandleConn(c);
                            {
                              std::lock_guard l(conns_mu_);
                              conns_.erase(c);
                            }
                            c->fd.Reset();
                            c->done.store(true);
                          }));
  }
}

bool SocketServer::EvictLongestWaiting() {
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns_) {
    if (c->waiting && (!oldest || c->waiting_since < oldest->waiting_since)) oldest = c;
  }
  if (!oldest) return false;
  oldest->evicted = true;
  // Its thread still owns the descriptor; it wakes up at the end of stream
  // and ends. The place is free from now on.
  ::shutdown(oldest->fd.get(), SHUT_RDWR);
  conns_.erase(oldest);
  return true;
}

void SocketServer::ReportFullTable(bool evicted) {
  ++(evicted ? unreported_evicted_ : unreported_refused_);
  const auto now = std::chrono::steady_clock::now();
  if (last_full_report_ && now - *last_full_report_ < opts_.limits.full_table_report) return;
  last_full_report_ = now;
  lg_.Warnf("connection table full (%d connections): closed %d waiting connections and refused %d new ones",
            static_cast<int64_t>(opts_.limits.max_connections), unreported_evicted_, unreported_refused_);
  unreported_evicted_ = 0;
  unreported_refused_ = 0;
}

void SocketServer::MarkWaiting(Conn& c) {
  std::lock_guard lock(conns_mu_);
  // A connection waits from its acceptance, not from when its thread first
  // got to run: under load threads start in any order, and the one that
  // has waited longest must still be the first to yield its place.
  if (c.waiting) return;
  c.waiting = true;
  c.waiting_since = std::chrono::steady_clock::now();
}

bool SocketServer::TakeTurn(Conn& c) {
  std::lock_guard lock(conns_mu_);
  c.waiting = false;
  return !c.evicted;
}

base::Status SocketServer::WriteRecord(Conn& c, const std::string& json) {
  return contractwire::WriteAll(c.fd.get(), json + "\n", After(opts_.limits.write));
}

void SocketServer::HandleConn(const std::shared_ptr<Conn>& c) {
  contractwire::LineReader reader(c->fd.get(), opts_.limits.initial_buffer, opts_.limits.max_line);
  for (;;) {
    MarkWaiting(*c);
    auto line = reader.Next(After(opts_.limits.idle));
    if (!TakeTurn(*c)) return;
    if (!line && base::Is(line.error(), contractwire::ErrLineTooLong())) {
      // The client learns why before the connection ends; the rest of its
      // line cannot be framed any more.
      const std::string detail =
          base::Sprintf("request line longer than %d bytes", static_cast<int64_t>(opts_.limits.max_line));
      base::IgnoreError(WriteRecord(*c, cv1::EncodeResponse(cv1::ErrorResponse("", cv1::ParseErrorBody(detail)))),
                        "the connection ends either way");
      return;
    }
    // Silence or a closed stream: the connection ends without an answer.
    if (!line || !*line) return;
    // A request may carry a one-time code: no copy of its bytes outlives
    // the answer, whichever way this turn ends.
    base::Result<cv1::Request> req = base::Fail("no request yet");
    const requestWiper wipe(**line, req, opts_.after_request_for_testing);
    std::string_view text = base::TrimSpace(**line);
    if (text.empty()) continue;
    req = cv1::DecodeRequest(text, opts_.limits.max_line);
    if (!req) {
      if (!WriteRecord(*c, cv1::EncodeResponse(cv1::ErrorResponse("", cv1::ParseErrorBody(req.error().Message()))))) {
        return;
      }
      continue;
    }
    if (auto st = req->Validate(); !st) {
      auto resp = cv1::ErrorResponse(req->request_id, cv1::InvalidEnvelopeBody(st.error().Message()));
      if (!WriteRecord(*c, cv1::EncodeResponse(resp))) return;
      continue;
    }
    if (req->command == cv1::kEventsSubscribe) {
      StreamEvents(c, *req);
      return;
    }
    if (!ExecuteRequest(*c, *req)) return;
    // Waiting again from the moment its answer is out, before the turn's
    // last steps (the wipe of the request and its test hook) run.
    MarkWaiting(*c);
  }
}

base::Status SocketServer::ExecuteRequest(Conn& c, const cv1::Request& req) {
  runtime::Release release;
  if (!AlwaysAdmitted(req.command)) {
    auto admitted = request_admission_.Enter();
    if (!admitted) {
      auto resp = cv1::ErrorResponse(req.request_id, cv1::QuiescingBody(admitted.error()));
      return WriteRecord(c, cv1::EncodeResponse(resp));
    }
    release = *admitted;
  }
  cv1::Response resp =
      opts_.handler ? opts_.handler(req) : cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command));
  if (resp.protocol.empty()) resp.protocol = std::string(cv1::kProtocol);
  auto st = WriteRecord(c, cv1::EncodeResponse(resp));
  if (!st) {
    release();
    return st;
  }
  if (resp.status == cv1::kStatusOK) {
    if (req.command == "system.restart" && opts_.restart) opts_.restart();
    if (req.command == "system.shutdown" && opts_.shutdown) opts_.shutdown();
  }
  release();
  return base::Ok();
}

void SocketServer::StreamEvents(const std::shared_ptr<Conn>& c, const cv1::Request& req) {
  auto sub = std::make_shared<Sub>();
  {
    std::lock_guard lock(subs_mu_);
    subs_.insert(sub);
  }
  struct Unregister {
    SocketServer* s;
    std::shared_ptr<Sub> sub;
    ~Unregister() {
      std::lock_guard lock(s->subs_mu_);
      s->subs_.erase(sub);
    }
  } unregister{this, sub};

  if (!WriteRecord(*c, cv1::EncodeResponse(cv1::OkResponse(req.request_id, R"({"streaming":true})")))) return;

  // The reader only notices the client going away; what it sends is dropped.
  std::thread reader([this, c, sub] {
    contractwire::LineReader rd(c->fd.get(), opts_.limits.initial_buffer, opts_.limits.max_line);
    for (;;) {
      auto line = rd.Next(std::nullopt);
      if (!line || !*line) break;
    }
    std::lock_guard lock(sub->mu);
    sub->gone = true;
    sub->cv.notify_all();
  });

  for (;;) {
    cv1::Event ev;
    {
      std::unique_lock lock(sub->mu);
      sub->cv.wait(lock, [&] { return sub->gone || !sub->queue.empty(); });
      if (sub->gone) break;
      ev = std::move(sub->queue.front());
      sub->queue.pop_front();
    }
    if (!WriteRecord(*c, cv1::EncodeEvent(ev))) break;
  }
  // Wakes the reader when the stream ended on our side (a failed write).
  ::shutdown(c->fd.get(), SHUT_RDWR);
  reader.join();
}

void SocketServer::Emit(cv1::Event ev) {
  std::lock_guard lock(subs_mu_);
  ev.sequence = ++ev_seq_;
  ev.event_id = cv1::EventID(ev.sequence);
  for (const auto& sub : subs_) {
    std::lock_guard sl(sub->mu);
    if (sub->queue.size() >= opts_.limits.subscriber_queue) continue;
    sub->queue.push_back(ev);
    sub->cv.notify_one();
  }
}

base::Result<runtime::Resume> SocketServer::QuiesceRequests(const base::Context& ctx) {
  return request_admission_.Quiesce(ctx);
}

}  // namespace tavrel::ipcserver
