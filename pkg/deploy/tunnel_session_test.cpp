// The tunnel session record: its rules in their order, the exact bytes sent
// to the server, and the server's strict reading.
#include "pkg/deploy/tunnel_session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/testing/result_matchers.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

constexpr char kSessionDeployID[] = "0f4c1b7e-2a55-4f6e-9a31-3c1d2e4f5a6b";

std::string NewAuthorizedKey() {
  auto key = sshconv::Ed25519Key::Generate();
  EXPECT_THAT(key, IsOk());
  return key ? key->AuthorizedKey() : std::string();
}

TunnelSession ValidSession() {
  return TunnelSession{std::string(kTunnelSessionSchema), kSessionDeployID, NewAuthorizedKey(), NewAuthorizedKey()};
}

TEST(TunnelSessionTest, EncodesFourMembersCompactWithOneLineFeed) {
  TunnelSession s = ValidSession();
  auto bytes = EncodeTunnelSession(s);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(*bytes, "{\"schema\":\"tavrel.tunnel-session/v2\",\"deploy_request_id\":\"" + s.DeployRequestID +
                        "\",\"helper_host_public_key\":\"" + s.HelperHostPublicKey + "\",\"reconnect_public_key\":\"" +
                        s.ReconnectPublicKey + "\"}\n");
  auto back = DecodeTunnelSession(*bytes);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->DeployRequestID, s.DeployRequestID);
  EXPECT_EQ(back->HelperHostPublicKey, s.HelperHostPublicKey);
  EXPECT_EQ(back->ReconnectPublicKey, s.ReconnectPublicKey);
}

TEST(TunnelSessionTest, RulesInOrder) {
  const std::string key = NewAuthorizedKey();
  const struct {
    const char* name;
    TunnelSession session;
    std::string error;  // empty: valid
  } cases[] = {
      {"surrounding blanks are trimmed",
       {std::string(kTunnelSessionSchema), kSessionDeployID, "  " + key + "\n", key},
       ""},
      {"schema first",
       {"tavrel.tunnel-session/v1", "x", "", ""},
       "unsupported tunnel session schema \"tavrel.tunnel-session/v1\""},
      {"identifier", {std::string(kTunnelSessionSchema), "not-a-uuid", "", ""}, "deploy_request_id must be a UUID"},
      {"helper key with comment",
       {std::string(kTunnelSessionSchema), kSessionDeployID, key + " host@example", ""},
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"helper key with options",
       {std::string(kTunnelSessionSchema), kSessionDeployID, "restrict " + key, key},
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"helper key of two lines",
       {std::string(kTunnelSessionSchema), kSessionDeployID, key + "\n" + key, key},
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"reconnect key missing",
       {std::string(kTunnelSessionSchema), kSessionDeployID, key, ""},
       "reconnect_public_key must be one bare ssh-ed25519 key"},
      {"reconnect key of another type",
       {std::string(kTunnelSessionSchema), kSessionDeployID, key, "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDJ"},
       "reconnect_public_key must be one bare ssh-ed25519 key"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_THAT(c.session.Validate(), IsOk()) << c.name;
      EXPECT_THAT(EncodeTunnelSession(c.session), IsOk()) << c.name;
    } else {
      EXPECT_THAT(c.session.Validate(), FailsWith(c.error)) << c.name;
      EXPECT_THAT(EncodeTunnelSession(c.session), FailsWith(c.error)) << c.name;
    }
  }
}

TEST(TunnelSessionTest, ServerReadingIsStrict) {
  auto bytes = EncodeTunnelSession(ValidSession());
  ASSERT_THAT(bytes, IsOk());
  std::string extra = *bytes;
  extra.insert(extra.rfind('}'), ",\"more\":1");
  EXPECT_THAT(DecodeTunnelSession(extra), FailsContaining("unknown member \"more\""));
  EXPECT_THAT(DecodeTunnelSession(*bytes + *bytes), FailsContaining("decode tunnel session: json: trailing data"));
  EXPECT_THAT(DecodeTunnelSession("{\"schema\":\"tavrel.tunnel-session/v2\"}"), FailsContaining("is required"));
}

}  // namespace
}  // namespace tavrel::deploy
