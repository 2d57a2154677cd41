// controlclient.hpp: how this installation reaches one of the user's servers
// with control tickets, and the operations that need more than one plain
// exchange.
//
// Every user of control tickets talks to a server through Exchanger: one
// ticket in, the server's validated result out. The SSH-backed exchanger is
// built from the server's client profile (Config); tests and the services
// above use any implementation of the same shape.
//
// Two families of operations live here:
//   - the passport operations (passport.hpp): the edit-lease tickets, whose
//     refusals become catalogue faults, and the typed failure that lets the
//     passport manager recognise its own refused preparation after a
//     restart;
//   - the resumable deletion (deletion.hpp): a repository deletion or a
//     recovery preparation, resent unchanged through broken connections until
//     an answer that can be trusted arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::controlclient {

namespace v1 = control::v1;

// One control exchange with one server. On success the result has passed
// the result validation of the control protocol and echoes the ticket's
// operation identifier, request identifier and type; its status may be "ok"
// or "error" and the caller reads it. Implementations may serve any number
// of exchanges at once and never retry: a caller that must survive a lost
// connection resends the same ticket, which the server recognises.
class Exchanger {
 public:
  virtual ~Exchanger() = default;
  [[nodiscard]] virtual base::Result<v1::Result> Exchange(const base::Context& ctx, const v1::Ticket& ticket) = 0;
};

// "control identity refused by pinned server": the server whose pinned host
// key was verified no longer accepts this installation's key. Compared by
// identity (base::Is); exchangers wrap it, never copy it.
const base::Error& ErrIdentityRefused();

// What a caller fills from the server's client profile to build the SSH
// exchanger.
struct Config {
  // The server address as stored in the profile; a port written in it is
  // ignored.
  std::string Address;
  // Absolute path of the installation's private key (OpenSSH, unencrypted
  // Ed25519).
  std::string IdentityFile;
  // Absolute path of the server's pinned known-hosts file.
  std::string KnownHosts;
  // SSH port, 1 to 65535.
  int64_t Port = 0;
  // Time budget of one exchange; zero or less means 30 s. Work that can run
  // long on the server (deletion, recovery preparation, dump loading, realm
  // removal, client deactivation) asks for kLongExchangeTimeout.
  base::Duration Timeout{};
};

inline constexpr base::Duration kDefaultExchangeTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kLongExchangeTimeout = std::chrono::minutes(45);

// The SSH exchanger: one conversation per Exchange with the pinned server,
// as "_tavrel-client" running "tavrel control-v1", the ticket and a newline
// on its standard input and the result read from its standard output.
// Immutable once built, so any number of tasks may share one.
class Client final : public Exchanger {
 public:
  // Validates the configuration, reads the identity (its bytes are wiped
  // whatever happens) and loads the pinned host keys; no network traffic.
  // Errors, first match: "control client identity and known_hosts must be
  // absolute", "control client SSH port is invalid", "control client server
  // address is invalid", "read control identity: %w", "control identity must
  // be Ed25519", "load control host pin: %w".
  [[nodiscard]] static base::Result<Client> New(const Config& config);

  // One conversation, never retried. Errors: the ticket's validation error;
  // ErrTicketTooLarge before dialling; "connect repository control: %w";
  // ErrIdentityRefused wrapped ("%w: <library text>") when the verified
  // server refused the key, or let it in only to say that it detached this
  // client ("proof does not match one live staged or active client"); "repository control SSH handshake: %w"; "start
  // repository control: %w"; ErrResultTooLarge; "read repository control
  // result: %w"; ErrTicketTooLarge wrapped ("%w: server refused the
  // request"); "repository control failed: %w: %s" (exit report, error
  // stream); "repository control result interrupted: %w"; "parse repository
  // control result: %w"; "repository control result does not match ticket".
  // Transport failures stay attached, so interruptedControlTransport reads
  // them. A complete valid result read before the transport broke stands.
  [[nodiscard]] base::Result<v1::Result> Exchange(const base::Context& ctx, const v1::Ticket& ticket) override;

  // "host:port", or "[host]:port" for an IPv6 literal.
  const std::string& address() const;
  base::Duration timeout() const;

 private:
  struct State;
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// True when err tells that the transport broke before a complete answer
// arrived, so the server may or may not have carried the ticket out and an
// identical resend is the way to find out: a failed connect or any later
// network error (a connection deadline included), an end of stream, a
// session that ended without an exit status, wherever they sit in the
// chain. An answer is never an interruption, even when a transport failure
// is found further down: a refused identity, a host-key failure, a refused
// authentication, a non-zero exit and an oversized reply.
bool interruptedControlTransport(const base::Error& err);

}  // namespace tavrel::controlclient
