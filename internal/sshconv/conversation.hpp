// conversation.hpp: one request and one reply over a fresh SSH connection.
//
// The shape every request-and-response protocol with a user's server shares:
// dial, handshake against the pinned key, one exec of a fixed command, the
// request on standard input followed by end of input, standard output read
// to its end under a cap, a bounded copy of standard error, the exit status,
// and everything closed on the way out. Nothing is retried and the
// connection never serves a second request. Each protocol words the failures
// itself: the outermost error carries StepFailure (which step failed) and
// the errors below it the payloads of errors.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/sshconv/connection.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::sshconv {

// A byte sink that keeps its first cap bytes and drops the rest silently; a
// write never fails, so a talkative command cannot stall a conversation.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t cap) : cap_(cap) {}
  void Write(std::string_view bytes);
  const std::string& bytes() const { return kept_; }

 private:
  size_t cap_;
  std::string kept_;
};

struct ConversationSpec {
  std::string host;  // the endpoint host (EndpointHost) and port
  int port = 22;
  base::Clock::Duration connect_timeout = std::chrono::seconds(30);
  // One deadline for the whole conversation, on the context's clock; the
  // connection is shut when it passes. None: only the context bounds it.
  std::optional<base::Clock::TimePoint> deadline;
  HandshakeOptions handshake;  // pinned_name defaults to KnownHostsName(host, port)
  std::string command;
  std::string input;
  // Standard output beyond stdout_cap bytes fails with ReplyTooLarge (at most
  // stdout_cap + 1 bytes are taken); standard error keeps its first
  // stderr_cap bytes.
  size_t stdout_cap = 64 * 1024;
  size_t stderr_cap = 64 * 1024;
};

struct Reply {
  std::string out;
  std::string err;  // the kept beginning of standard error
  // The exit status; nothing when the session ended without one.
  std::optional<int> exit_status;
  // Without a status: the signal that ended the command, when the server
  // named one.
  std::optional<Channel::ExitSignal> exit_signal;
  // Set when the connection broke after the whole reply had been read but
  // before an exit status came (a TransportFailure); exit_status is then
  // empty. A protocol may still accept a complete reply.
  std::optional<base::Error> lost_after_reply;
};

// Runs one conversation. The connection is shut at once when ctx ends; the
// blocked step then fails with a TransportFailure whose text names the
// context's error. Step failures: kConnect "connect: %w", kHandshake
// "handshake: %w", kSession "open session: %w", kExec "exec: %w", kReply
// "reply: %w" (ReplyTooLarge: "reply exceeds %d bytes").
[[nodiscard]] base::Result<Reply> Converse(const base::Context& ctx, const ConversationSpec& spec);

// The error for a reply whose command did not succeed: RemoteExit
// "remote command exited with status %d" for a non-zero status,
// TransportFailure kNoExitStatus "session ended without exit status" when
// there was none (or lost_after_reply itself when the connection broke);
// Ok for status 0.
[[nodiscard]] base::Status ExitError(const Reply& reply);

// As ExitError, except that a command the server reports as ended by a
// signal is a RemoteExit (status -1, the signal's name) "remote command
// ended by signal %s", followed by ": %s" and the server's message when it
// sent one, rather than a session without exit status. For protocols that
// treat a killed command as the server's answer, not as an interruption.
[[nodiscard]] base::Status ExitReport(const Reply& reply);

}  // namespace tavrel::sshconv
