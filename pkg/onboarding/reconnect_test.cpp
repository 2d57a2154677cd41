// reconnect_test.cpp: the reconnect challenge and the signed answer, checked
// the way the server checks it.
#include <gtest/gtest.h>

#include <string>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

constexpr std::string_view kDeployID = "9d2f4a10-5b6c-4e7f-8a9b-0c1d2e3f4a5b";

std::string Nonce() {
  std::string nonce;
  for (int i = 0; i < 32; ++i) nonce.push_back(static_cast<char>(i * 7 + 3));
  return nonce;
}

sshconv::Ed25519Key Key() { return sshconv::Ed25519Key::FromSeed(std::string(32, '\x11')).value(); }

TEST(ReconnectChallenge, AcceptsTheQuestionForms) {
  const std::string nonce = Nonce();
  for (const std::string& question : {
           ReconnectChallenge(nonce),
           ReconnectChallenge(nonce) + "\n",
           ReconnectChallenge(nonce, "(home-server) "),
           ReconnectChallenge(nonce, "(" + std::string(253, 'x') + ") "),
       }) {
    auto parsed = ParseReconnectChallenge(question);
    ASSERT_THAT(parsed, IsOk()) << question;
    EXPECT_EQ(*parsed, nonce);
  }
}

TEST(ReconnectChallenge, RefusesOtherQuestions) {
  const std::string nonce = Nonce();
  const std::string good = ReconnectChallenge(nonce);
  const std::string cases[] = {
      ReconnectChallenge(nonce, "(" + std::string(254, 'x') + ") "),  // 257 bytes
      ReconnectChallenge(nonce, "home-server) "),
      ReconnectChallenge(nonce, "(home\nserver) "),
      ReconnectChallenge(nonce, "(home-server)"),
      ReconnectChallenge(nonce.substr(0, 31)),
      ReconnectChallenge(nonce + "x"),
      good.substr(0, good.size() - 1),
      good + "\n\n",
      good + " ",
      "Password:",
      std::string(kReconnectMarker) + base::json::Base64Encode(nonce) + ":",
      std::string(kReconnectMarker) + ":",
  };
  for (const std::string& question : cases) {
    EXPECT_THAT(ParseReconnectChallenge(question), FailsWith("invalid reconnect challenge")) << question;
  }
}

TEST(ReconnectResponse, AnswerVerifiesAgainstTheKeyAndTheChallenge) {
  const sshconv::Ed25519Key key = Key();
  const std::string nonce = Nonce();
  const std::string question = ReconnectChallenge(nonce, "(home-server) ") + "\n";
  auto answer = EncodeReconnectResponse(question, kDeployID, &key);
  ASSERT_THAT(answer, IsOk());
  EXPECT_TRUE(answer->starts_with("TAVREL-R1." + std::string(kDeployID) + "."));
  // Ed25519 signatures are deterministic: the same challenge, identifier and
  // key give the same answer.
  EXPECT_EQ(EncodeReconnectResponse(question, kDeployID, &key).value(), *answer);

  auto decoded = DecodeReconnectResponse(*answer);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->DeployRequestID, kDeployID);
  EXPECT_TRUE(sshconv::VerifyEd25519(key.PublicBlob(), ReconnectMessage(nonce, kDeployID), decoded->SignatureBlob));

  // The signature binds the nonce, the identifier and the key.
  std::string other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_FALSE(
      sshconv::VerifyEd25519(key.PublicBlob(), ReconnectMessage(other_nonce, kDeployID), decoded->SignatureBlob));
  EXPECT_FALSE(sshconv::VerifyEd25519(key.PublicBlob(), ReconnectMessage(nonce, "9d2f4a10-5b6c-4e7f-8a9b-0c1d2e3f4a5c"),
                                      decoded->SignatureBlob));
  const sshconv::Ed25519Key stranger = sshconv::Ed25519Key::FromSeed(std::string(32, '\x22')).value();
  EXPECT_FALSE(
      sshconv::VerifyEd25519(stranger.PublicBlob(), ReconnectMessage(nonce, kDeployID), decoded->SignatureBlob));
}

TEST(ReconnectResponse, EncodingRefusesBadInput) {
  const sshconv::Ed25519Key key = Key();
  const sshconv::Ed25519Key empty;
  const std::string question = ReconnectChallenge(Nonce());
  EXPECT_THAT(EncodeReconnectResponse("Password:", kDeployID, &key), FailsWith("invalid reconnect challenge"));
  EXPECT_THAT(EncodeReconnectResponse(question, "deploy-1", &key), FailsWith("deploy_request_id must be a UUID"));
  EXPECT_THAT(EncodeReconnectResponse(question, kDeployID, nullptr), FailsWith("reconnect signer must be Ed25519"));
  EXPECT_THAT(EncodeReconnectResponse(question, kDeployID, &empty), FailsWith("reconnect signer must be Ed25519"));
}

TEST(ReconnectResponse, DecodingRefusesMalformedAnswers) {
  const std::string blob = base::json::Base64UrlEncode("blob");
  const std::string id(kDeployID);
  for (const std::string& answer : {
           std::string(),
           "TAVREL-R2." + id + "." + blob,
           "TAVREL-R1." + id,
           "TAVREL-R1.deploy." + blob,
           "TAVREL-R1." + id + ".",
           "TAVREL-R1." + id + "." + blob + "=",
           "TAVREL-R1." + id + "." + blob + ".x",
       }) {
    EXPECT_THAT(DecodeReconnectResponse(answer), FailsWith("invalid reconnect response")) << answer;
  }
}

}  // namespace
}  // namespace tavrel::onboarding
