// socket_server.hpp: the transport of the contract server: socket, connections, events.
//
// The daemon serves the local contract on a Unix-domain stream socket in a
// folder private to the user. Only processes of the same user are served:
// every accepted peer's uid is checked against our effective uid and a
// stranger is closed without a word. Each connection carries request lines,
// one answer per line, or becomes an event stream after events.subscribe.
//
// What a command does is not this layer's business: the server hands each
// admitted request to one handler function and writes what it returns. The
// process actions of system.restart and system.shutdown run after their "ok"
// answer was written, so a client always sees the answer first.
//
// Threads: one accept loop, one watcher that waits for the end of the
// daemon's context (or Stop), one thread per connection, and one reader per
// event stream. Stop (and the destructor) closes everything and joins every
// one of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {

// "tavrel daemon is already listening": Start met another daemon's socket.
const base::Error& ErrDaemonListening();

// The same path the clients dial (see ipcclient::DefaultSocketPath).
std::filesystem::path DefaultSocketPath();

// Routes one admitted request to its command and returns the one answer.
using Handler = std::function<contract::v1::Response(const contract::v1::Request&)>;

// The bounds of one connection; tests shorten them.
struct Limits {
  size_t initial_buffer = 4096;
  size_t max_line = 4 << 20;
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
  std::chrono::nanoseconds write = std::chrono::seconds(30);
  std::chrono::nanoseconds probe = std::chrono::milliseconds(250);
  size_t subscriber_queue = 64;
  // Open connections (event streams included) the table holds: each holds a
  // thread, and a runaway local client must not exhaust the daemon. When the
  // table is full, a new connection takes the place of the one that has
  // waited longest for its next request line; it is refused only when none
  // waits (every one is busy with a request or streams events).
  size_t max_connections = 256;
  // A full table is reported at most once in this interval, with the counts
  // of connections closed and refused since the last report.
  std::chrono::nanoseconds full_table_report = std::chrono::minutes(1);
};

struct SocketOptions {
  std::filesystem::path socket_path;
  // Missing: every command is unknown.
  Handler handler;
  // Run after an "ok" answer to system.restart / system.shutdown was
  // written, on the connection's thread; missing ones do nothing. They end
  // the daemon's context rather than call Stop, which waits for that thread.
  std::function<void()> restart;
  std::function<void()> shutdown;
  // The protection of the new socket file; missing: owner-only (Harden,
  // then Verify).
  std::function<base::Status(const std::filesystem::path&)> protect;
  Limits limits;
  // For tests of the zeroing: called once a request line is done with, on
  // every way, with what is left of the line and of the decoded payload.
  std::function<void(std::string_view line, std::string_view payload)> after_request_for_testing;
};

// Refuses a peer of another user: "peer uid %d is not the daemon's user %d".
[[nodiscard]] base::Status CheckPeerUid(uid_t peer, uid_t self);

// The socket folder's checks and preparation: refuses a folder that is a
// link or not a folder ("IPC parent must be a real private directory"),
// creates the dedicated ~/.tavrel folder (or a missing one) owner-only, and
// then verifies that it is private.
[[nodiscard]] base::Status PrepareSocketDirectory(const std::filesystem::path& dir);

class SocketServer {
 public:
  explicit SocketServer(SocketOptions opts);
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
  ~SocketServer();

  // Prepares and protects the socket, starts listening and returns at once.
  // The server stops when ctx ends or Stop is called. Called once. Failures:
  // "protect IPC directory: %w", "tavrel daemon is already listening on
  // %s", "remove stale IPC socket: %w", "inspect IPC socket: %w", "protect
  // IPC socket: %w", or the listening error.
  [[nodiscard]] base::Status Start(const base::Context& ctx);

  // Closes the listener and every connection, waits for every thread, and
  // removes the socket file while it is still ours. Safe to call twice.
  void Stop();

  // Numbers the event (sequence and identifier) and offers it to every
  // subscriber without waiting: a full queue drops it for that subscriber.
  void Emit(contract::v1::Event ev);

  // The last sequence number handed out (0 before the first event).
  int64_t LastSequence() const { return ev_seq_.load(); }

  // Drains request admission (see runtime::Admission::Quiesce).
  [[nodiscard]] base::Result<runtime::Resume> QuiesceRequests(const base::Context& ctx);

  const std::filesystem::path& socket_path() const { return opts_.socket_path; }

 private:
  struct Conn;
  struct Sub;

  void AcceptLoop();
  void Watch(base::Context ctx);
  void Shutdown();
  void HandleConn(const std::shared_ptr<Conn>& c);
  base::Status WriteRecord(Conn& c, const std::string& json);
  base::Status ExecuteRequest(Conn& c, const contract::v1::Request& req);
  void StreamEvents(const std::shared_ptr<Conn>& c, const contract::v1::Request& req);
  void CloseConnections();
  void ReapFinished();
  // Under conns_mu_: makes room for a new connection in a full table by
  // closing the one that has waited longest for a request line; false when
  // none waits.
  bool EvictLongestWaiting();
  // The connection waits for its next request line from now on.
  void MarkWaiting(Conn& c);
  // A line arrived: the connection is busy with it. False when the
  // connection was closed to make room meanwhile; the line is then dropped.
  bool TakeTurn(Conn& c);
  void ReportFullTable(bool evicted);

  SocketOptions opts_;
  talk::Logger lg_;
  runtime::Admission request_admission_;

  base::UniqueFd listener_;
  base::UniqueFd wake_;  // eventfd that ends the accept loop's poll
  dev_t sock_dev_ = 0;
  ino_t sock_ino_ = 0;
  bool started_ = false;

  base::Signal stop_;
  std::thread watcher_;
  std::thread acceptor_;
  std::once_flag shutdown_once_;

  std::mutex conns_mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::list<std::pair<std::shared_ptr<Conn>, std::thread>> threads_;
  bool stopping_ = false;

  // Of the full-table report; the accept loop alone touches them.
  std::optional<std::chrono::steady_clock::time_point> last_full_report_;
  int64_t unreported_evicted_ = 0;
  int64_t unreported_refused_ = 0;

  std::mutex subs_mu_;
  std::set<std::shared_ptr<Sub>> subs_;
  std::atomic<int64_t> ev_seq_{0};
};

}  // namespace tavrel::ipcserver
