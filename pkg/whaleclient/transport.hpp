// transport.hpp: one Vozuv exchange over a fresh SSH connection.
//
// Each Do dials the server, logs in as "_tavrel-client" with the
// installation's Ed25519 key against the pinned host key, runs "tavrel
// whale-v1" once, streams the request frame and a PUT window's bytes on its
// standard input and reads the result frames and a GET window's bytes from
// its standard output, waits for its exit status and closes everything.
// Nothing is reused between exchanges, and nothing is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/duration.hpp"
#include "pkg/whaleclient/exchanger.hpp"

namespace tavrel::whaleclient {

// The login account and the deadline of one exchange when none is set.
inline constexpr std::string_view kTransportAccount = "_tavrel-client";
inline constexpr base::Duration kDefaultTransportTimeout = std::chrono::minutes(30);

// The settings of one server's transport, as its client profile holds them.
struct TransportConfig {
  std::string Address;       // host, optionally bracketed; a port in it is ignored
  std::string IdentityFile;  // absolute path of an OpenSSH Ed25519 private key
  std::string KnownHosts;    // absolute path of the pinned known-hosts file (never written)
  int64_t Port = 0;          // 1 to 65535
  base::Duration Timeout{};  // the whole exchange; zero or less: 30 minutes
};

class Transport final : public Exchanger {
 public:
  // One exchange (see Exchanger). Failures, besides the request rules and
  // RemoteError: "connect Vozuv endpoint: %w", "Vozuv SSH handshake: %w",
  // "start Vozuv session: %w", "write Vozuv request: %w", "read Vozuv
  // response: %w", "parse Vozuv response: %w", "Vozuv response does not
  // match request", "Vozuv server did not confirm the requested durable
  // offset", "send Vozuv window after %d of %d bytes: %w", "receive Vozuv
  // window after %d of %d bytes: %w", the argument checks ("Vozuv PUT window
  // requires payload", ...), and "Vozuv session failed: %w: %s" (the exit
  // failure and the first 65536 bytes of standard error) when the command
  // did not end with status 0 after the final answer.
  [[nodiscard]] base::Result<vozuv::v1::Response> Do(const base::Context& ctx, const vozuv::v1::Request& request,
                                                     vozuv::v1::Reader* payload,
                                                     const std::vector<vozuv::v1::Writer*>& destinations) override;

  // "host:port", the host bracketed when it holds a colon.
  const std::string& address() const;
  base::Duration timeout() const;

  struct State;
  explicit Transport(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  // Tests against a stock sshd log in as the rig's own user instead.
  friend class TransportTestPeer;
  std::shared_ptr<const State> state_;
  std::string account_ = std::string(kTransportAccount);
};

// Checks the settings, reads the key (its bytes are zeroed on every path)
// and the pins. Errors, in this order: "Vozuv client identity and
// known_hosts must be absolute", "Vozuv client SSH port is invalid", "Vozuv
// client server address is invalid", "read Vozuv identity: %w", "Vozuv
// identity must be Ed25519", "load Vozuv host pin: %w". The transport is
// immutable and may serve several exchanges at once.
[[nodiscard]] base::Result<std::shared_ptr<Transport>> NewTransport(const TransportConfig& config);

namespace detail {

// Keeps the first 65536 bytes written to it; every write reports its full
// length and never fails, so the remote's diagnostics can neither block nor
// break an exchange.
class limitedBuffer {
 public:
  static constexpr size_t kCap = 65536;
  size_t Write(std::string_view bytes);
  const std::string& String() const { return kept_; }

 private:
  std::string kept_;
};

// Reads one result frame and matches it to the request: "read Vozuv
// response: %w", "parse Vozuv response: %w", "Vozuv response does not match
// request", and a RemoteError for status "error".
[[nodiscard]] base::Result<vozuv::v1::Response> readResponse(vozuv::v1::BufferedReader& out,
                                                             const vozuv::v1::Request& request);

}  // namespace detail

}  // namespace tavrel::whaleclient
