// peer.hpp: the settings a protocol client keeps for one user's server.
//
// Every client of a user's server (control tickets, reservations) is built
// from the same five settings of the server's client profile and checks
// them the same way; only the protocol's name in the failures differs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::sshconv {

struct PeerConfig {
  std::string_view address;        // host, optionally bracketed and with a port (ignored)
  std::string_view identity_file;  // absolute path of the Ed25519 key
  std::string_view known_hosts;    // absolute path of the pinned known-hosts file
  int64_t port = 0;                // 1 to 65535
  base::Duration timeout{};        // zero or less: the protocol's default
};

struct Peer {
  std::string host;
  int port = 0;
  std::string address;  // host and port joined for dialling
  base::Duration timeout{};
  Identity identity;
  KnownHosts known_hosts;

  // The conversation of one call as `user` running `command`: connect
  // time-out and the whole call's deadline from the time-out, or the
  // context's deadline when that comes first; the pinned host and the key.
  ConversationSpec Spec(const base::Context& ctx, std::string user, std::string command) const;
};

// Checks the settings and loads the key and the pins. `protocol` names the
// client in its failures: "<protocol> client identity and known_hosts must
// be absolute", "<protocol> client SSH port is invalid", "<protocol> client
// server address is invalid", "read <protocol> identity: %w", "<protocol>
// identity must be Ed25519", "load <protocol> host pin: %w". The key's bytes
// are wiped on every path once read.
[[nodiscard]] base::Result<Peer> OpenPeer(std::string_view protocol, const PeerConfig& config,
                                          base::Duration default_timeout);

}  // namespace tavrel::sshconv
