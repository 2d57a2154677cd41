// messages_test.cpp: the canonical e-mail address and the strict request and
// response decoders of the bootstrap account.
#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Exercises address canonicalisation, the request and response codecs and the default branding
// through the package's public functions. The encoders are compared with literal JSON, which pins
// the member order and the members left out, and the results are decoded again. Refusals are
// listed next to the message each must give, so a case that fails at the wrong stage is noticed.
// Limits are mostly tried on both sides: the longest accepted input and the first refused one.
constexpr std::string_view kRequestID = "5f0c7f43-2b8e-4d6a-9a53-1d2e3f405162";
constexpr std::string_view kRealmID = "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";

// A token of the given number of bytes, for trying lengths around the required 32. The byte 0x5A
// encodes in groups of "Wlpa", so the text needs no JSON escapes; 32 bytes give 43 characters.
std::string Token(size_t bytes) { return base::json::Base64UrlEncode(std::string(bytes, '\x5a')); }

TEST(CanonicalEmail, KeepsTheLocalPartAndLowersTheDomain) {
  EXPECT_EQ(CanonicalEmail("  Ala.Kot+Tag@Example.ORG \n").value(), "Ala.Kot+Tag@example.org");
  // 64 bytes is the longest local part, and a domain of one label without a dot is accepted.
  EXPECT_EQ(CanonicalEmail(std::string(64, 'a') + "@host").value(), std::string(64, 'a') + "@host");
  // Uses the whole set of allowed special characters. The "x" at the end is needed because a local
  // part may not end in a dot.
  EXPECT_EQ(CanonicalEmail("!#$%&'*+-/=?^_`{|}~.x@a-b.c").value(), "!#$%&'*+-/=?^_`{|}~.x@a-b.c");
  // Two labels of 63 bytes each, the longest a label may be.
  EXPECT_THAT(CanonicalEmail("x@" + std::string(63, 'd') + "." + std::string(63, 'e')), IsOk());
}

TEST(CanonicalEmail, RefusesWhatIsNotAPlainMailbox) {
  // Each label keeps within 63 bytes, so only the total can be at fault: 3 * 63 + 62 + 3 dots =
  // 254, one more than the limit of 253.
  const std::string long_domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(62, 'd');  // 254 bytes
  ASSERT_EQ(long_domain.size(), 254u);
  // Each address breaks a rule of the "@" count, the local part or the domain. The lengths 65 and
  // 64 lie just past the limits for a local part and a label, and the bytes C5 82 are a UTF-8
  // letter outside ASCII.
  for (const std::string& address : {
           std::string("a@b@c"),
           std::string("@example.org"),
           std::string(65, 'a') + "@example.org",
           std::string("a..b@example.org"),
           std::string(".ab@example.org"),
           std::string("ab.@example.org"),
           std::string("\xc5\x82ucja@example.org"),
           std::string("a b@example.org"),
           std::string("ab@-example.org"),
           std::string("ab@example-.org"),
           std::string("ab@example..org"),
           std::string("ab@") + std::string(64, 'l') + ".org",
           std::string("ab@") + long_domain,
           std::string("ab@"),
           std::string("ab@ex_ample.org"),
           std::string("plain"),
       }) {
    EXPECT_THAT(CanonicalEmail(address), FailsWith("email must be a plain mailbox address")) << address;
  }
}

TEST(OnboardRequest, EncodesInKeyOrderAndDecodesBack) {
  const OnboardRequest invitation{.Schema = std::string(kInvitationRequestSchema),
                                  .InvitationToken = Token(32),
                                  .ProposedRealmID = std::string(kRealmID),
                                  .OnboardingRequestID = std::string(kRequestID)};
  const std::string encoded = EncodeOnboardRequest(invitation);
  // The unset address and server identifier must not appear as empty members.
  EXPECT_EQ(encoded, "{\"schema\":\"tavrel.onboard-request/v2\",\"invitation_token\":\"" + Token(32) +
                         "\",\"proposed_realm_id\":\"" + std::string(kRealmID) + "\",\"onboarding_request_id\":\"" +
                         std::string(kRequestID) + "\"}");
  // A line feed after the value is white space and does not count as trailing data, so a request
  // can be sent as a line.
  auto decoded = DecodeOnboardRequest(encoded + "\n");
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->InvitationToken, invitation.InvitationToken);
  EXPECT_EQ(decoded->ProposedRealmID, invitation.ProposedRealmID);
  EXPECT_TRUE(decoded->Email.empty());

  const OnboardRequest email{.Schema = std::string(kEmailRequestSchema),
                             .Email = "Ala@EXAMPLE.org",
                             .OnboardingRequestID = std::string(kRequestID)};
  EXPECT_EQ(EncodeOnboardRequest(email),
            "{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"Ala@EXAMPLE.org\","
            "\"onboarding_request_id\":\"" +
                std::string(kRequestID) + "\"}");
  // The server accepts an address that is not yet canonical.
  auto legacy = DecodeOnboardRequest(EncodeOnboardRequest(email));
  ASSERT_THAT(legacy, IsOk());
  // The address comes back with its capitals: decoding checks that it can be made canonical but
  // does not replace it.
  EXPECT_EQ(legacy->Email, "Ala@EXAMPLE.org");

  // The server identifier is optional in an e-mail request and is written last, after the request
  // identifier.
  OnboardRequest named = email;
  named.ServerID = "home";
  const std::string named_encoded = EncodeOnboardRequest(named);
  EXPECT_EQ(named_encoded,
            "{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"Ala@EXAMPLE.org\","
            "\"onboarding_request_id\":\"" +
                std::string(kRequestID) + "\",\"server_id\":\"home\"}");
  auto named_decoded = DecodeOnboardRequest(named_encoded);
  ASSERT_THAT(named_decoded, IsOk());
  EXPECT_EQ(named_decoded->ServerID, "home");
}

TEST(OnboardRequest, RefusesMalformedRequests) {
  const std::string id = std::string(kRequestID);
  const std::string realm = std::string(kRealmID);
  // Builds an invitation request around the given members. The text must end in a comma when it is
  // not empty, because the request identifier follows it directly.
  auto v2 = [&](const std::string& extra) {
    return "{\"schema\":\"tavrel.onboard-request/v2\"," + extra + "\"onboarding_request_id\":\"" + id + "\"}";
  };
  // A complete valid request; what is appended to it below is then the only possible fault.
  const std::string good_v2 = v2("\"invitation_token\":\"" + Token(32) + "\",\"proposed_realm_id\":\"" + realm + "\",");
  struct Case {
    std::string input;
    std::string error;
  };
  // The rows follow the decoding stages only loosely, so the message tells where a row stopped.
  // Faults in the fields give the bare message of the schema check, while faults in the JSON carry
  // the "decode onboard request" prefix. The row with the identifier "42" needs a valid address,
  // since the address is checked first. The row with two schemas is refused during parsing, before
  // either of them can choose a set of rules.
  const Case cases[] = {
      {v2("\"invitation_token\":\"" + Token(32) + "\",\"proposed_realm_id\":\"" + realm + "\",\"email\":\"a@b\","),
       "invitation onboarding request is invalid"},
      {v2("\"invitation_token\":\"" + Token(31) + "\",\"proposed_realm_id\":\"" + realm + "\","),
       "invitation onboarding request is invalid"},
      {v2("\"invitation_token\":\"" + Token(33) + "\",\"proposed_realm_id\":\"" + realm + "\","),
       "invitation onboarding request is invalid"},
      {v2("\"invitation_token\":\"" + Token(32) + "=\",\"proposed_realm_id\":\"" + realm + "\","),
       "invitation onboarding request is invalid"},
      {v2("\"invitation_token\":\"" + Token(32) + "\",\"proposed_realm_id\":\"realm-1\","),
       "invitation onboarding request is invalid"},
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\",\"proposed_realm_id\":\"" + realm +
           "\",\"onboarding_request_id\":\"" + id + "\"}",
       "legacy onboarding request is invalid"},
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@@b\",\"onboarding_request_id\":\"" + id + "\"}",
       "legacy onboarding request is invalid"},
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\",\"server_id\":\"a/b\",\"onboarding_request_id\":\"" +
           id + "\"}",
       "legacy onboarding request is invalid"},
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\",\"server_id\":\"..\",\"onboarding_request_id\":\"" +
           id + "\"}",
       "legacy onboarding request is invalid"},
      {v2("\"invitation_token\":\"" + Token(32) + "\",\"proposed_realm_id\":\"" + realm + "\",\"server_id\":\"home\","),
       "invitation onboarding request is invalid"},
      {"{\"schema\":\"tavrel.onboard-request/v3\",\"onboarding_request_id\":\"" + id + "\"}",
       "unsupported onboard request schema \"tavrel.onboard-request/v3\""},
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\",\"onboarding_request_id\":\"42\"}",
       "onboarding_request_id must be a UUID"},
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\",\"colour\":\"x\",\"onboarding_request_id\":\"" +
           id + "\"}",
       "decode onboard request: json: unknown member \"colour\""},
      // A member named twice is refused whole, not read as its last value.
      {"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"ann@example.org\",\"email\":\"eve@example.org\","
       "\"onboarding_request_id\":\"" +
           id + "\"}",
       "decode onboard request: json: duplicate member \"email\""},
      {"{\"schema\":\"tavrel.onboard-request/v2\",\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\","
       "\"onboarding_request_id\":\"" +
           id + "\"}",
       "decode onboard request: json: duplicate member \"schema\""},
      {"{\"schema\":1}", "decode onboard request: json: member \"schema\" must be a string"},
      {good_v2 + good_v2, "decode onboard request: trailing JSON value"},
      {good_v2 + " x", "decode onboard request: trailing JSON value"},
      {"{\"schema\":", "decode onboard request: json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(DecodeOnboardRequest(c.input), FailsWith(c.error)) << c.input;
  }
  // Shows that the valid request passes with white space after it, so the two refusals above come
  // from the second value and the "x".
  EXPECT_THAT(DecodeOnboardRequest(good_v2 + " \r\n\t"), IsOk());
}

TEST(OnboardRequest, ReadsOnlyTheFirst16KiB) {
  const std::string request =
      "{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"a@b\",\"onboarding_request_id\":\"" +
      std::string(kRequestID) + "\"}";
  // Blanks up to the cap, then anything: what lies beyond is never read.
  std::string padded = request + std::string(kMaxRequestBytes - request.size(), ' ') + "garbage";
  // The request and its blanks fill exactly 16384 bytes, so "garbage" begins at the first byte
  // past the cap and does not count as trailing data.
  EXPECT_THAT(DecodeOnboardRequest(padded), IsOk());
  // A value that does not end within the cap is malformed.
  std::string long_value = "{\"schema\":\"" + std::string(kMaxRequestBytes, 'x') + "\"}";
  // The cap cuts inside the string: after the 11 bytes that open the object and the value, 16373
  // of the "x" remain and no closing quote is seen.
  EXPECT_THAT(DecodeOnboardRequest(long_value),
              FailsWith("decode onboard request: json: unexpected end of JSON input"));
}

TEST(OnboardResponse, RoundTripsAndRefusesStrangers) {
  const OnboardResponse response{.Schema = std::string(kResponseSchema),
                                 .Status = "accepted",
                                 .OnboardingRequestID = std::string(kRequestID),
                                 .WorkerPublicKey = "ssh-ed25519 AAAA",
                                 .AssignedReversePort = 40123};
  const std::string encoded = EncodeOnboardResponse(response);
  // RetryAfterMinutes is left at zero, so its member must be missing from the text; the decoded
  // record below gets the zero back as the default.
  EXPECT_EQ(encoded, "{\"schema\":\"tavrel.onboard-response/v3\",\"status\":\"accepted\",\"onboarding_request_id\":\"" +
                         std::string(kRequestID) +
                         "\",\"worker_public_key\":\"ssh-ed25519 AAAA\",\"assigned_reverse_port\":40123}");
  auto decoded = DecodeOnboardResponse(encoded);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->AssignedReversePort, 40123);
  EXPECT_EQ(decoded->WorkerPublicKey, "ssh-ed25519 AAAA");
  EXPECT_EQ(decoded->RetryAfterMinutes, 0);

  // The schema "x" is not what is refused here, as the response decoder does not compare it with a
  // known one; the unknown member is.
  EXPECT_THAT(DecodeOnboardResponse("{\"schema\":\"x\",\"extra\":1}"), FailsWith("json: unknown member \"extra\""));
  // The first value past 16 bits; a plain cast would turn it into port 0.
  EXPECT_THAT(DecodeOnboardResponse("{\"assigned_reverse_port\":65536}"),
              FailsWith("json: member \"assigned_reverse_port\" does not fit an unsigned 16-bit integer"));
  EXPECT_THAT(DecodeOnboardResponse("{\"assigned_reverse_port\":-1}"),
              FailsWith("json: member \"assigned_reverse_port\" does not fit an unsigned 16-bit integer"));
  // A response may leave out the other members, which then keep their empty or zero defaults.
  EXPECT_EQ(DecodeOnboardResponse("{\"retry_after_minutes\":5}").value().RetryAfterMinutes, 5);
}

TEST(DefaultBranding, IsTheOrangeThemeWithA96PixelLogo) {
  const realmbranding::Branding& branding = mustDefaultBranding();
  EXPECT_EQ(branding.LeadingColor, "#FF6A00");
  EXPECT_EQ(branding.LogoMediaType, "image/png");
  // The logo is stored as base64 text, so it is decoded before the image is inspected for its real
  // size.
  auto bytes = base::json::Base64Decode(branding.LogoBase64);
  ASSERT_THAT(bytes, IsOk());
  auto info = realmbranding::InspectImage(*bytes);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Width, 96u);
  EXPECT_EQ(info->Height, 96u);
  // Compares addresses, not contents: both calls must return the same object instead of building a
  // new one.
  EXPECT_EQ(&mustDefaultBranding(), &branding);
}

}  // namespace
}  // namespace tavrel::onboarding
