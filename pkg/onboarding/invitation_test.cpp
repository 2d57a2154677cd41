// invitation_test.cpp: the invitation string and its one refusal for every
// fault.
#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Checks that an invitation survives encoding and decoding, and that faults of prefix, alphabet,
// JSON and fields all end in one message. The tests start from one valid invitation and either
// change a single field before encoding or damage the encoded text or its JSON. The token check is
// also tried alone, around its length and its alphabet.
constexpr std::string_view kHostLine =
    "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGk1bC3o0E6cQ1Q0x2d3Yc4N6dM8Z0b8mQ4h7sQp5Jx9";

// The 0xFB bytes use both characters in which base64url differs from standard base64: three of
// them encode as "-_v7".
Invitation Good() {
  return Invitation{.Schema = std::string(kInvitationSchema),
                    .Token = base::json::Base64UrlEncode(std::string(32, '\xfb')),
                    .ServerID = "home-server",
                    .ServerAddress = "127.0.0.1:2222",
                    .KnownHost = std::string(kHostLine)};
}

std::string Wrap(const std::string& json) { return std::string(kInvitationPrefix) + base::json::Base64UrlEncode(json); }

TEST(Invitation, RoundTripsThroughItsString) {
  const std::string text = EncodeInvitation(Good());
  // The token's bytes make "-" and "_" appear: the text is URL-safe.
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  auto decoded = DecodeInvitation("  \n" + text + " \r\n");
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->Token, Good().Token);
  EXPECT_EQ(decoded->ServerID, "home-server");
  EXPECT_EQ(decoded->ServerAddress, "127.0.0.1:2222");
  EXPECT_EQ(decoded->KnownHost, kHostLine);
}

TEST(Invitation, EveryFaultGivesTheSameRefusal) {
  // Changes one field of a fresh valid invitation, so a refusal can only come from that field. It
  // relies on EncodeInvitation not checking what it writes.
  auto with = [](auto change) {
    Invitation i = Good();
    change(i);
    return EncodeInvitation(i);
  };
  const std::string good = EncodeInvitation(Good());
  std::string upper_prefix = good;
  upper_prefix.replace(0, 6, "TAVREL");
  // A comment of "~" characters puts "+" and "/" into the standard alphabet.
  const std::string tilde = with([](Invitation& i) { i.KnownHost = std::string(kHostLine) + " ~~~~~~"; });
  // The host line with its comment has to be valid itself; otherwise the case built from it would
  // be refused for the wrong reason.
  ASSERT_THAT(DecodeInvitation(tilde), IsOk());
  std::string standard = tilde.substr(kInvitationPrefix.size());
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Six "~" hold a whole group of three wherever the base64 grouping falls, and such a group
  // encodes as "fn5-". So at least one character was swapped; an unchanged text would be accepted.
  ASSERT_NE(standard, tilde.substr(kInvitationPrefix.size()));
  // The bare JSON of the valid invitation, so that cases can add a member or a second value before
  // the encoding.
  const std::string json = base::json::Encode(base::json::Value{{"schema", Good().Schema},
                                                                {"token", Good().Token},
                                                                {"server_id", Good().ServerID},
                                                                {"server_address", Good().ServerAddress},
                                                                {"known_host", Good().KnownHost}});
  const std::string cases[] = {
      upper_prefix,
      std::string(kInvitationPrefix) + standard,
      good + "==",
      std::string(kInvitationPrefix),
      Wrap(json.substr(0, json.size() - 1) + ",\"extra\":1}"),
      Wrap(json + json),
      Wrap("[]"),
      Wrap(std::string(16385, ' ')),
      with([](Invitation& i) { i.Schema = "tavrel.invitation/v2"; }),
      with([](Invitation& i) { i.Token = base::json::Base64UrlEncode(std::string(31, 'a')); }),
      with([](Invitation& i) { i.ServerID = ""; }),
      with([](Invitation& i) { i.ServerID = ".."; }),
      with([](Invitation& i) { i.ServerID = "home server"; }),
      with([](Invitation& i) { i.ServerID = "a\\b"; }),
      with([](Invitation& i) { i.ServerAddress = " 127.0.0.1"; }),
      with([](Invitation& i) { i.ServerAddress = "user@host"; }),
      with([](Invitation& i) { i.ServerAddress = "host/x"; }),
      with([](Invitation& i) { i.KnownHost = "[127.0.0.1]:2222 ssh-rsa AAAAB3NzaC1yc2E"; }),
      with([](Invitation& i) { i.KnownHost = std::string(kHostLine) + "\nhost ssh-ed25519 AAAA"; }),
      with([](Invitation& i) { i.KnownHost = std::string(kHostLine) + " "; }),
  };
  for (const std::string& text : cases) {
    EXPECT_THAT(DecodeInvitation(text), FailsWith("onboarding invitation is invalid")) << text;
  }
}

TEST(Invitation, TokenIsBase64UrlOfExactly32Bytes) {
  // The check counts decoded bytes and does not look at their values, so 32 NULs pass.
  EXPECT_THAT(ValidateInvitationToken(base::json::Base64UrlEncode(std::string(32, '\0'))), IsOk());
  for (const std::string& token :
       {base::json::Base64UrlEncode(std::string(33, 'x')), std::string(),
        base::json::Base64Encode(std::string(32, '\xfb')), base::json::Base64UrlEncode(std::string(32, 'x')) + "="}) {
    EXPECT_THAT(ValidateInvitationToken(token), FailsWith("onboarding invitation is invalid")) << token;
  }
}

}  // namespace
}  // namespace tavrel::onboarding
