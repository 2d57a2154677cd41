// connection.hpp: one TCP connection, one SSH handshake, exec channels on it.
//
// Threads: a libssh session is not thread-safe, so every libssh call on a
// Connection and on its Channels runs under the Connection's one mutex, and
// no call holds it while it waits for the network, with two exceptions: the
// handshake, which comes before any other call, and the global requests
// (KeepAlive, ListenForward, CancelForward), which hold it until the server
// answers (or the socket is shut down), because libssh keeps one pending
// global request per session and a second one started meanwhile would take
// the first one's reply. Every other wait, and every wait of the handshake,
// is a poll(2) on the socket followed by a non-blocking libssh step (outside
// the lock but for the handshake), so the task driving a session and the
// keep-alive prober of sshlink can share one connection. Close only shuts
// the socket down (no libssh call, no lock), so a watcher can cut a
// connection at once from any task, even while another task is blocked in
// it; the blocked call then fails with a transport error.
//
// Lifetime: Channels must be destroyed before their Connection. Nothing here
// reads ~/.ssh or any configuration file, and no agent is ever asked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unique_fd.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tavrel::sshconv {

// Answers one keyboard-interactive prompt: one answer per question (none
// for a prompt without questions). An error aborts the login with its text.
// Answers are wiped once they have been handed to the library.
using KbdResponder = std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& questions)>;

// How a handshake proves both ends. Exactly one credential: identity for the
// public-key method, kbd_answer for the keyboard-interactive method, which
// answers exactly one question, or kbd_responder, which decides every prompt
// itself.
struct HandshakeOptions {
  std::string user;
  const KnownHosts* known_hosts = nullptr;
  // The name the server's key is looked up under (KnownHostsName).
  std::string pinned_name;
  const Identity* identity = nullptr;
  std::optional<std::string> kbd_answer;
  KbdResponder kbd_responder;
};

class Channel;

// A TCP connection to host and port within connect_timeout, in blocking
// mode. Fails (TransportFailure) with "dial tcp %s: %s" (the dial address and
// the reason: the system's text, "i/o timeout", or the context's error when
// ctx ends first).
[[nodiscard]] base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, std::string_view host, int port,
                                                   base::Clock::Duration connect_timeout);

// Closes handed, a duplicate of own given to a library that closes it on
// some paths and leaves it open on others (libssh: its own failures and a
// session freed without a disconnect close it; a disconnect forgets it),
// only while it still is a descriptor of own's socket: once the library
// closed it, its number may already be another thread's descriptor, which a
// second close would take away from under it. own must be open. True when
// it closed handed.
bool CloseIfSameSocket(int handed, int own);

class Connection {
 public:
  // Opens a TCP connection to host and port within connect_timeout. Fails
  // (TransportFailure) with "dial tcp %s: %s" (the dial address and the
  // reason: the system's text, "i/o timeout", or the context's error when
  // ctx ends first).
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx, std::string_view host,
                                                                      int port, base::Clock::Duration connect_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Shuts the socket down in both directions; every blocked or later call
  // fails with a transport error. Any task, any number of times.
  void Close();
  bool IsClosed() const { return socket_->closed.load(); }

  // Closes the connection when the signal fires (at once when it has), until
  // the returned subscription is reset.
  [[nodiscard]] base::Subscription CloseWhen(const base::Signal& signal);
  // Closes the connection at a time on the given clock, unless the returned
  // timer is stopped first.
  [[nodiscard]] base::Timer CloseAt(base::Clock& clock, base::Clock::TimePoint when);

  // Key exchange offering only the "ssh-ed25519" host-key algorithm, the
  // host-key check against the pinned file and authentication with the one
  // credential. Failures carry HostKeyFailure (no common algorithm, unknown,
  // changed or revoked key), AuthRefused (the key was verified, then the
  // server accepted no offered method: "unable to authenticate, attempted
  // methods [publickey], no supported methods remain"), or TransportFailure.
  [[nodiscard]] base::Status Handshake(const HandshakeOptions& opts);

  // One OpenSSH keep-alive global request with a reply asked for. Ok when
  // the server answered, with success or with failure; a transport error
  // when the connection broke first.
  [[nodiscard]] base::Status KeepAlive();

  // Opens one session channel (after Handshake).
  [[nodiscard]] base::Result<std::unique_ptr<Channel>> OpenSession();

  // Remote port forwarding: asks the server ("tcpip-forward") to listen on
  // address and port and forward its connections here. Fails with "tcpip-
  // forward refused: %s" (the library's text) when the server says no, or a
  // transport error.
  [[nodiscard]] base::Status ListenForward(std::string_view address, int port);
  // Ends a forward ("cancel-tcpip-forward"); waits for the server's answer.
  [[nodiscard]] base::Status CancelForward(std::string_view address, int port);
  // The next connection the server forwarded to this side, as a channel of
  // raw bytes (Read, Write, CloseInput); waits up to wait and returns null
  // when none came. A transport error once the connection is gone.
  [[nodiscard]] base::Result<std::unique_ptr<Channel>> AcceptForward(std::chrono::milliseconds wait);

 private:
  friend class Channel;
  Connection() = default;
  // Waits until the socket is readable or wait has passed; no lock held.
  void WaitSocket(std::chrono::milliseconds wait) const;
  // Repeats a non-blocking libssh step while it answers again, each wait a
  // poll of the socket that Close ends at once; the step's last answer
  // (again when the connection was closed first). Called under mu_.
  int stepLocked(int again, const std::function<int()>& step);
  // The transport error for a failed libssh call; called under mu_.
  base::Error LibraryError(std::string_view what);

  // Shared with the closing callbacks, so a timer that fires while the
  // connection is being destroyed still shuts down a valid descriptor.
  struct Socket {
    int fd = -1;  // ours; libssh drives a duplicate, so shutdown reaches both
    std::atomic<bool> closed{false};
    void Close();
    ~Socket();
  };

  std::mutex mu_;
  ssh_session_struct* session_ = nullptr;
  int lib_fd_ = -1;  // the duplicate handed to libssh, closed after the session unless libssh did
  std::shared_ptr<Socket> socket_ = std::make_shared<Socket>();
  int& fd_ = socket_->fd;
  std::atomic<bool>& closed_ = socket_->closed;
};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One exec request of command: no shell, no terminal, no environment.
  [[nodiscard]] base::Status Exec(std::string_view command);

  // Writes all of bytes to the command's standard input, waiting for the
  // server's window. Returns early (Ok) once *abort is set.
  [[nodiscard]] base::Status Write(std::string_view bytes, const std::atomic<bool>* abort = nullptr);
  // Sends end of input.
  [[nodiscard]] base::Status CloseInput();

  struct Chunk {
    std::string out;
    std::string err;
    bool eof = false;  // the command's output has ended (both streams drained)
  };
  // What has arrived, up to max bytes of each stream; waits up to wait for
  // something when nothing is there yet.
  [[nodiscard]] base::Result<Chunk> Read(size_t max, std::chrono::milliseconds wait);

  // After end of output: waits for the exit status; nothing when the channel
  // closed without one.
  [[nodiscard]] base::Result<std::optional<int>> Exit();

  // How the command ended when the server reported a signal in place of an
  // exit status (session channels only): the signal's name without "SIG"
  // and the server's message, which may be empty.
  struct ExitSignal {
    std::string name;
    std::string message;
  };
  // After Exit returned no status: the signal, when the server sent one.
  std::optional<ExitSignal> Signal() const;

 private:
  friend class Connection;
  struct Callbacks;
  Channel(Connection* c, ssh_channel_struct* ch);
  // Records an exit signal the server sends; called once, under the lock.
  void WatchExitSignal();
  Connection* conn_;
  ssh_channel_struct* ch_;
  std::unique_ptr<Callbacks> callbacks_;  // outlives ch_, which points at it
};

}  // namespace tavrel::sshconv
