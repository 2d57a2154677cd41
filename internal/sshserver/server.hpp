// server.hpp: an SSH server on a loopback or private address that runs one command per session.
//
// The user's server of this project is built on it, and so is the local
// deploy endpoint of an installation: the owner decides which account may log
// in with which key (or with one keyboard-interactive answer) and which
// commands it may run, and each accepted exec request is handed to one handler
// with the session's standard streams. There is no shell, no terminal, no
// environment and no foreign channel type; remote port forwarding to loopback
// addresses is offered only where the owner allows it, and global requests
// other than it and the OpenSSH keep-alive are refused. Every connection is
// served by a task of its own and ends when its session ends, when the client
// goes away or when the server stops.
//
// libssh sessions are not thread-safe, so each connection has one task that
// alone calls libssh for it: the key exchange, the authentication and channel
// requests (as libssh callbacks on that task) and an event loop that moves
// the channel's bytes. The exec handler runs on a second task and never sees
// libssh: its Streams are bounded buffers that the session task fills and
// drains, and a wake-up descriptor in the event loop tells the session task
// that the handler wrote or read. Input is taken from the channel only while
// the handler's buffer has room and output is sent only as far as the
// client's window allows, so neither a slow handler nor a client that stops
// reading makes the server buffer without bound. Forwarded connections are
// served by the same event loop, with the same care in both directions. The
// one ssh_bind is used by the accepting task alone. Stopping shuts every
// connection's socket down, which ends whatever libssh call its task is in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::sshserver {

// What the server knows of the client when a command runs.
struct Peer {
  std::string account;         // the user name the client logged in as
  std::string public_key;      // "ssh-ed25519 AAAA..." of the accepted key; empty after keyboard-interactive
  std::string remote_address;  // "host:port" of the TCP peer
  // "host:port" of this server's end of the connection: the address the
  // client reached ("[host]:port" for IPv6, as remote_address).
  std::string local_address;
};

// The standard streams of one exec session. Read may run on one task while
// Write and WriteError run on another.
class Streams {
 public:
  virtual ~Streams() = default;
  // Up to buf.size() bytes of the client's input; 0 at end of input. Fails
  // when the connection is gone.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Standard output and standard error. They return once the bytes are
  // queued; while the client is not reading, the queue is full and they wait.
  // Fail when the connection is gone.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
  [[nodiscard]] virtual base::Status WriteError(std::string_view bytes) = 0;
};

struct ExecRequest {
  Peer peer;
  std::string command;  // the exec request's command text, as sent
};

// Runs one command and returns its exit status. ctx ends when the client
// disconnects or the server stops; a handler that is still running then
// should return promptly (its status is no longer delivered).
using ExecHandler = std::function<int(const base::Context& ctx, const ExecRequest& request, Streams& io)>;

// True to accept this public key (an authorized-keys style line "type base64")
// for the account.
using PublicKeyCheck = std::function<bool(const std::string& account, const std::string& public_key)>;

// Keyboard-interactive login with exactly one question. question returns the
// prompt for an account, or nothing when the account has no such login; it is
// asked afresh for every attempt, so a prompt may carry a challenge of its own
// (a nonce) each time. check decides the one answer; check_with_question,
// when set, is used instead and is also given the prompt this connection was
// asked, exactly as question returned it, so the answer is checked against
// that challenge and no other.
struct KeyboardInteractive {
  std::function<std::optional<std::string>(const std::string& account)> question;
  std::function<bool(const std::string& account, const std::string& answer)> check;
  std::function<bool(const std::string& account, const std::string& question, const std::string& answer)>
      check_with_question;
};

struct Options {
  std::string listen_host = "127.0.0.1";
  int port = 0;                              // 0: any free port (see Server::port)
  std::string host_key_file;                 // unencrypted OpenSSH Ed25519 private key
  std::string host_key_pem;                  // the same as text; used instead of the file when set
  PublicKeyCheck accept_key;                 // absent: no public-key logins
  KeyboardInteractive keyboard_interactive;  // absent members: no such logins
  ExecHandler exec;
  // When set, an exec request whose command it refuses gets a failure reply
  // and the session stays open for another request.
  std::function<bool(const Peer& peer, std::string_view command)> accept_exec;
  // Remote port forwarding ("tcpip-forward"), refused when absent: when it
  // accepts the account, address and port, the server listens there and
  // hands every connection to the client as a "forwarded-tcpip" channel, for
  // as long as the client's connection lasts ("cancel-tcpip-forward" ends
  // it). Only loopback addresses are ever bound ("localhost" is 127.0.0.1);
  // any other address is refused without asking. Port 0 binds a free port,
  // which the reply names. A connection holds at most 16 forwards and carries
  // at most 16 forwarded connections at once; further ones are refused.
  std::function<bool(const Peer& peer, std::string_view address, int port)> allow_forward;
  size_t max_connections = 64;  // further connections are closed at once
  // From the connection to the exec request (key exchange and logins
  // included); a connection that has not started its command by then is
  // closed.
  std::chrono::milliseconds login_timeout{30000};
  // Refused login attempts (a refused key, a wrong answer, any other method;
  // not the client's first "none", which only asks for the methods) after
  // which the connection is closed.
  size_t max_auth_attempts = 6;
};

class Server {
 public:
  // Loads the host key, binds and starts accepting on a task of its own.
  // Fails without an exec handler, with max_auth_attempts 0, when the host
  // key cannot be read or is not an unencrypted Ed25519 key, and when the
  // address cannot be bound.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(Options options);

  virtual ~Server() = default;
  // The bound port.
  virtual int port() const = 0;
  // Stops accepting, ends every connection and waits for their tasks. Also
  // done by the destructor.
  virtual void Stop() = 0;
};

}  // namespace tavrel::sshserver
