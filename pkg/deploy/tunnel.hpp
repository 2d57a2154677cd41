// tunnel.hpp: the activation tunnel, the one SSH conversation in which a
// server completes an enrolment.
//
// The client logs in to the server's tunnel account with one keyboard-
// interactive answer (the e-mailed one-time code, or on a resume a
// signature of the reconnect key), asks for a remote forward from a loopback
// port on the server to the local deploy endpoint, and runs the server's
// tunnel command with the tunnel session record on its standard input.
// While the command runs, the server's worker reaches the endpoint through
// the forward; exit status 0 is success. A keep-alive link gives the
// connection up after two unanswered probes or when the context ends, and
// its cause is what a failure reports. Nothing is written to disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/sshconv/connection.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/server_profile.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kTunnelAccount = "_tavrel-tunnel";
inline constexpr std::string_view kTunnelCommand = "tavrel tunnel-v1";
inline constexpr std::string_view kBootstrapTunnelLabel = "bootstrap SSH tunnel";
inline constexpr std::string_view kReconnectTunnelLabel = "reconnect SSH tunnel";
inline constexpr std::chrono::seconds kTunnelDialTimeout{30};
inline constexpr std::chrono::seconds kTunnelAliveInterval{15};
inline constexpr int kTunnelAliveMisses = 2;
inline constexpr size_t kTunnelDiagnosticLimit = 16384;
inline constexpr size_t kMaxOneTimeCodeBytes = 1024;

struct TunnelSpec {
  int RemotePort = 0;  // the loopback port on the server, 1..65535
  deploy::HelperEndpoint HelperEndpoint;
  std::string DeployRequestID;
  std::string ReconnectPublicKey;  // "ssh-ed25519 base64", no comment
  deploy::ServerProfile ServerProfile;
};

// The first activation, answering the server's question with the code.
// Errors without the label: "bootstrap OTP must contain 1..1024 bytes
// without newlines", and those of resolveTunnel below.
[[nodiscard]] base::Status RunActivationTunnel(const base::Context& ctx, const TunnelSpec& spec, std::string_view code);
// A resumed activation, answering with a signature of the reconnect key at
// key_path. Errors without the label: LoadReconnectSigner's, "reconnect
// private key does not match tunnel binding".
[[nodiscard]] base::Status RunReconnectTunnel(const base::Context& ctx, const TunnelSpec& spec,
                                              const std::filesystem::path& key_path);

namespace detail {

// The answer to the server's question (the question's text in).
using tunnelAnswer = std::function<base::Result<std::string>(std::string_view question)>;

struct tunnelEndpoints {
  std::string server;  // host:port to dial, an IPv6 host in square brackets
  std::string host;
  std::string port;
  int port_number = 22;
  std::string remote;  // "127.0.0.1:" and the remote port
  int remote_port = 0;
  std::string helper;  // the endpoint's host:port
  std::string helper_host;
  int helper_port = 0;
  std::string knownHosts;  // cleaned, absolute
};

// Errors, in this order: the profile's, the tunnel session record's, "bootstrap
// remote port is outside 1..65535", "helper endpoint: %w", "reverse tunnel
// destination must be loopback", "helper endpoint port is invalid", "pinned
// known_hosts path must be absolute".
[[nodiscard]] base::Result<tunnelEndpoints> resolveTunnel(const TunnelSpec& spec);

// The conversation both tunnels share; label starts its error texts.
[[nodiscard]] base::Status runSSHTunnel(const base::Context& ctx, std::string_view label, const TunnelSpec& spec,
                                        const tunnelAnswer& answer);

// A keyboard-interactive responder that offers an answer once per
// connection: a prompt without questions is answered with no answers, the
// first prompt with one question gets answer's result, and a prompt with
// several questions or any question after the first fails with "Permission
// denied (keyboard-interactive).".
sshconv::KbdResponder oneQuestion(tunnelAnswer answer);

// The handshake failure as an OpenSSH client words it (host-key problems,
// refused logins); anything else unchanged.
base::Error handshakeError(const tunnelEndpoints& endpoints, const base::Error& err);
// "%s: %w: %s" (label, err, diagnostic), or "%s: %w" without a diagnostic.
base::Error tunnelCommandError(std::string_view label, const base::Error& err, std::string_view diagnostic);

// Keeps the first limit bytes written to it and drops the rest; writing
// never fails.
class boundedDiagnostic {
 public:
  explicit boundedDiagnostic(size_t limit) : limit_(limit) {}
  // The whole length, always.
  size_t Write(std::string_view bytes);
  // The kept bytes as child-process text, trimmed.
  std::string String() const;

 private:
  size_t limit_;
  std::string kept_;
};

}  // namespace detail
}  // namespace tavrel::deploy
