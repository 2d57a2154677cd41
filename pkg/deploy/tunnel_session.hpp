// tunnel_session.hpp: the record an activation tunnel sends on the
// standard input of the server's "tavrel tunnel-v1".
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kTunnelSessionSchema = "tavrel.tunnel-session/v2";

// JSON keys, all always present, in this order: schema, deploy_request_id,
// helper_host_public_key, reconnect_public_key.
struct TunnelSession {
  std::string Schema;
  std::string DeployRequestID;
  std::string HelperHostPublicKey;
  std::string ReconnectPublicKey;

  // Errors: "unsupported tunnel session schema %q", "deploy_request_id must
  // be a UUID", "helper_host_public_key must be one bare ssh-ed25519 key",
  // "reconnect_public_key must be one bare ssh-ed25519 key".
  [[nodiscard]] base::Status Validate() const;
};
// Validates, then compact JSON and one line feed.
[[nodiscard]] base::Result<std::string> EncodeTunnelSession(const TunnelSession& session);
// The server's strict reading (unknown keys and trailing data refused),
// validated.
[[nodiscard]] base::Result<TunnelSession> DecodeTunnelSession(std::string_view bytes);

}  // namespace tavrel::deploy
