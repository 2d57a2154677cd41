// errors.hpp: how an SSH conversation failed, as payloads the callers can test for.
//
// Every client of a user's server words its failures itself, but they all
// decide the same questions: was the transport interrupted (the request may
// or may not have been carried out, so an identical resend is safe), was the
// server not the enrolled one, or did the enrolled server refuse this
// installation's key. The conversation attaches one of these payloads to the
// error it returns; wrapping keeps it reachable through base::As.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::sshconv {

enum class TransportKind {
  kNetwork,       // connect, reset, socket error, a deadline that cut the connection
  kEndOfStream,   // the peer closed before the conversation was complete
  kNoExitStatus,  // the session ended without an exit status
};

struct TransportFailure {
  TransportKind kind = TransportKind::kNetwork;
};

enum class HostKeyProblem {
  kUnknown,            // the pinned file has no key for the name
  kChanged,            // the pinned file has other keys for the name
  kNoCommonAlgorithm,  // the server offers no Ed25519 host key
  kRevoked,            // the pinned file marks the presented key revoked (callers treat it as kChanged)
};

struct HostKeyFailure {
  HostKeyProblem problem = HostKeyProblem::kUnknown;
  std::string name;  // the name the key was looked up under
};

// The host key was verified, then the server accepted none of the offered
// authentication methods.
struct AuthRefused {
  std::string method;  // "publickey" or "keyboard-interactive"
};

// The remote command ended with a non-zero status, or by a signal.
struct RemoteExit {
  int status = -1;     // -1 when it ended by a signal
  std::string signal;  // the signal name when it did
};

// The reply on standard output was longer than the conversation's cap; the
// session was closed without waiting for the exit status.
struct ReplyTooLarge {
  size_t cap = 0;
};

// The step of a conversation that failed, on the outermost error of a
// conversation, so a protocol can word each step its own way.
enum class Step {
  kConnect,    // the TCP connection
  kHandshake,  // key exchange, host key check and authentication
  kSession,    // opening the session channel
  kExec,       // the exec request
  kReply,      // writing the request, reading the reply and the exit status
};
struct StepFailure {
  Step step = Step::kConnect;
};

template <typename Payload>
[[nodiscard]] base::Error Failure(Payload payload, std::string message, std::vector<base::Error> causes = {}) {
  return base::Error::WithPayload(std::move(payload), std::move(message), std::move(causes));
}

// True when err, or an error it wraps, is a transport interruption.
[[nodiscard]] bool IsTransportFailure(const base::Error& err);

}  // namespace tavrel::sshconv
