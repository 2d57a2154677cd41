#include "pkg/deploy/tunnel_session.hpp"

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::deploy {
namespace json = base::json;
namespace {

// The record is four short members; anything near this size is not one.
constexpr size_t kMaxTunnelSessionBytes = 16384;

}  // namespace

base::Status TunnelSession::Validate() const {
  if (Schema != kTunnelSessionSchema) return base::Fail(base::Errorf("unsupported tunnel session schema %q", Schema));
  if (!base::Uuid::Parse(DeployRequestID)) return base::Fail("deploy_request_id must be a UUID");
  if (!sshconv::ParseBareEd25519(HelperHostPublicKey)) {
    return base::Fail("helper_host_public_key must be one bare ssh-ed25519 key");
  }
  if (!sshconv::ParseBareEd25519(ReconnectPublicKey)) {
    return base::Fail("reconnect_public_key must be one bare ssh-ed25519 key");
  }
  return base::Ok();
}

base::Result<std::string> EncodeTunnelSession(const TunnelSession& session) {
  TAVREL_TRY(session.Validate());
  json::Value v = json::Value::object();
  v["schema"] = session.Schema;
  v["deploy_request_id"] = session.DeployRequestID;
  v["helper_host_public_key"] = session.HelperHostPublicKey;
  v["reconnect_public_key"] = session.ReconnectPublicKey;
  json::EncodeOptions opts;
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

base::Result<TunnelSession> DecodeTunnelSession(std::string_view bytes) {
  json::DecodeOptions opts;
  opts.max_bytes = kMaxTunnelSessionBytes;
  auto value = json::Decode(bytes, opts);
  if (!value) return base::Fail(base::Errorf("decode tunnel session: %w", value.error()));
  json::ObjectReader r(*value, "tunnel session");
  TunnelSession s;
  s.Schema = TAVREL_TRY(r.String("schema"));
  s.DeployRequestID = TAVREL_TRY(r.String("deploy_request_id"));
  s.HelperHostPublicKey = TAVREL_TRY(r.String("helper_host_public_key"));
  s.ReconnectPublicKey = TAVREL_TRY(r.String("reconnect_public_key"));
  TAVREL_TRY(r.Finish(/*strict=*/true));
  TAVREL_TRY(s.Validate());
  return s;
}

}  // namespace tavrel::deploy
