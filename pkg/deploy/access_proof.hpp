// access_proof.hpp: the proof that this installation holds the private half
// of the identity it has just reported to a server.
//
// During an activation the server's worker asks the local deploy endpoint to
// prove service access: the installation logs in to the server's client
// account "_tavrel-client" with the installation identity key, checks the
// server's host key against the pinned file, and runs "tavrel-proof/v1" with
// empty input. The login's signature and the command's exit status 0 are
// the proof; nothing else is exchanged, written or retried.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/server_profile.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kProofAccount = "_tavrel-client";
inline constexpr std::string_view kProofCommand = "tavrel-proof/v1";
inline constexpr std::chrono::seconds kProofTimeout{10};

class SSHAccessProver : public ServiceAccessProver {
 public:
  std::string Address;                            // host:port, an IPv6 host in square brackets
  std::string HostPublicKey;                      // a bare ssh-ed25519 pin, only when KnownHostsPath is empty
  std::string KnownHostsPath;                     // absolute
  std::string IdentityRoot;                       // absolute: the server's identity folder
  base::Clock::Duration Timeout = kProofTimeout;  // the whole conversation; <= 0: the default

  // Refused before any connection unless identity.json is the active
  // identity of exactly this operation and client. Errors: LoadIdentity's,
  // "installation identity does not match service proof", the key file's
  // read error, "installation private key is not Ed25519", "load service
  // host pin: %w", "service host key pin is invalid", "service proof
  // connect: %w", "service proof SSH: %w" ("service host key mismatch"
  // against a HostPublicKey pin), the session's, "service access proof: %w".
  [[nodiscard]] base::Status ProveServiceAccess(const base::Context& ctx, std::string_view operation_id,
                                                std::string_view client_id) override;
};

// A prover for the profile's server, always pinned by the profile's
// known-hosts file. Errors: the profile's, "service proof identity and
// known_hosts paths must be absolute", "load service host pin: %w".
[[nodiscard]] base::Result<SSHAccessProver> NewServiceAccessProver(const ServerProfile& profile,
                                                                   const std::filesystem::path& identity_root);

}  // namespace tavrel::deploy
