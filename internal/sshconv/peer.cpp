// peer.cpp: checking and loading a protocol client's settings.
#include "internal/sshconv/peer.hpp"

#include <filesystem>
#include <utility>

#include "internal/sshconv/endpoint.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::sshconv {

base::Result<Peer> OpenPeer(std::string_view protocol, const PeerConfig& config, base::Duration default_timeout) {
  const std::string p(protocol);
  if (!std::filesystem::path(config.identity_file).is_absolute() ||
      !std::filesystem::path(config.known_hosts).is_absolute()) {
    return base::Fail(p + " client identity and known_hosts must be absolute");
  }
  if (config.port < 1 || config.port > 65535) return base::Fail(p + " client SSH port is invalid");
  auto host = EndpointHost(config.address);
  if (!host) return base::Fail(p + " client server address is invalid");

  Peer peer;
  // LoadIdentity wipes the bytes it read on every path.
  auto identity = LoadIdentity(std::string(config.identity_file));
  if (!identity) {
    const auto* why = base::As<IdentityFailure>(identity.error());
    if (why == nullptr || why->problem == IdentityProblem::kUnreadable) {
      return base::Fail(base::Errorf("read %s identity: %w", p, identity.error()));
    }
    return base::Fail(p + " identity must be Ed25519");
  }
  if (!RequireEd25519(*identity)) return base::Fail(p + " identity must be Ed25519");
  peer.identity = std::move(*identity);

  auto pins = KnownHosts::Load(std::string(config.known_hosts));
  if (!pins) return base::Fail(base::Errorf("load %s host pin: %w", p, pins.error()));
  peer.known_hosts = std::move(*pins);

  peer.host = std::move(*host);
  peer.port = static_cast<int>(config.port);
  peer.address = DialAddress(peer.host, peer.port);
  peer.timeout = config.timeout > base::Duration::zero() ? config.timeout : default_timeout;
  return peer;
}

ConversationSpec Peer::Spec(const base::Context& ctx, std::string user, std::string command) const {
  ConversationSpec spec;
  spec.host = host;
  spec.port = port;
  spec.connect_timeout = timeout;
  auto deadline = ctx.GetClock()->Now() + timeout;
  if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
  spec.deadline = deadline;
  spec.handshake.user = std::move(user);
  spec.handshake.known_hosts = &known_hosts;
  spec.handshake.pinned_name = KnownHostsName(host, port);
  spec.handshake.identity = &identity;
  spec.command = std::move(command);
  return spec;
}

}  // namespace tavrel::sshconv
