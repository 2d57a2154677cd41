// manifest_test.cpp: invitation texts and password verifiers, accepted forms
// and each refusal.
#include "pkg/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::manifest {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

constexpr const char* kTooLong = "invitation message must be UTF-8 and at most 2000 characters";
constexpr const char* kControl = "invitation message contains a control character";

// A count of zero or less gives empty text, since the loop body then never runs.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(InvitationMessage, Table) {
  struct Case {
    std::string text;
    // Exact message of the refusal, or nullptr where the text must pass; the loop below picks its
    // matcher by this.
    const char* want;  // nullptr: accepted
  };
  // The limit counts code points, not bytes: U+0105 takes two bytes in UTF-8, so 2000 copies are
  // 4000 bytes and pass, and one more copy fails. U+0085 is a control character although it is
  // encoded in two bytes, while U+2028 lies outside both control ranges and passes.
  const Case cases[] = {
      {"", nullptr},
      {"Dzie\u0144 dobry,\tzobacz\r\nplik\n", nullptr},
      {Repeat("\u0105", 2000), nullptr},
      {Repeat("\u0105", 2001), kTooLong},
      {"a\xff", kTooLong},
      {"a\x7f", kControl},
      {"a\u0085", kControl},
      {"a\x01", kControl},
      {"a\u2028b", nullptr},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(ValidateInvitationMessage(c.text), IsOk()) << c.text;
    } else {
      EXPECT_THAT(ValidateInvitationMessage(c.text), FailsWith(c.want)) << c.text;
    }
  }
}

constexpr const char* kSalt = "MDEyMzQ1Njc4OWFiY2RlZg";                         // 16 bytes
constexpr const char* kDigest = "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg";  // 32 bytes

// The default salt and digest are valid, so a row that replaces one argument is refused because of
// that argument alone.
std::string Verifier(std::string params, std::string salt = kSalt, std::string digest = kDigest) {
  return "$argon2id$v=19$" + params + "$" + salt + "$" + digest;
}

TEST(PasswordVerifier, Table) {
  constexpr const char* kUnsupported = "password_hash is not a supported Argon2id verifier";
  constexpr const char* kParams = "password_hash parameters are invalid";
  constexpr const char* kBounds = "password_hash parameters are outside supported bounds";
  constexpr const char* kSaltDigest = "password_hash salt or digest is invalid";
  struct Case {
    std::string text;
    const char* want;
  };
  // The leading "x" row still splits into six fields and fails only because the first is not
  // empty, while "$extra" makes seven. The salt ending in "Zh" differs from kSalt in one fill bit:
  // two base64 characters carry 12 bits for an 8-bit byte, and the four left over must be zero.
  const Case cases[] = {
      {Verifier("m=65536,t=3,p=4"), nullptr},
      {Verifier("m=131072,t=8,p=8"), nullptr},
      {Verifier("m=8192,t=1,p=1"), nullptr},
      {Verifier("m=0065536,t=3,p=4"), nullptr},
      {Verifier("m=65536,t=3,p=4") + "$extra", kUnsupported},
      {"$argon2i$v=19$m=65536,t=3,p=4$" + std::string(kSalt) + "$" + kDigest, kUnsupported},
      {"$argon2id$v=18$m=65536,t=3,p=4$" + std::string(kSalt) + "$" + kDigest, kUnsupported},
      {"x$argon2id$v=19$m=65536,t=3,p=4$" + std::string(kSalt) + "$" + kDigest, kUnsupported},
      {"", kUnsupported},
      {Verifier("m=65536,t=3"), kParams},
      {Verifier("m=65536,t=3,p=4,x=1"), kParams},
      {Verifier("t=3,m=65536,p=4"), kBounds},
      {Verifier("m=8191,t=3,p=4"), kBounds},
      {Verifier("m=65536,t=0,p=4"), kBounds},
      {Verifier("m=65536,t=3,p=9"), kBounds},
      {Verifier("m=+65536,t=3,p=4"), kBounds},
      {Verifier("m=,t=3,p=4"), kBounds},
      {Verifier("m=99999999999,t=3,p=4"), kBounds},
      {Verifier("m=65536,t=3,p=4", "c3Nzc3Nzc3Nzc3Nzc3Nz"), kSaltDigest},                                 // 15 bytes
      {Verifier("m=65536,t=3,p=4", kSalt, "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZA"), kSaltDigest},    // 31
      {Verifier("m=65536,t=3,p=4", kSalt, "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRk"), kSaltDigest},  // 33
      {Verifier("m=65536,t=3,p=4", std::string(kSalt) + "=="), kSaltDigest},
      {Verifier("m=65536,t=3,p=4", "MDEyMzQ1Njc4OWFiY2RlZh"), kSaltDigest},  // nonzero fill bits
      {Verifier("m=65536,t=3,p=4", "MDEyMzQ1Njc4OWFiY2Rl*g"), kSaltDigest},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(ValidatePasswordVerifier(c.text), IsOk()) << c.text;
    } else {
      EXPECT_THAT(ValidatePasswordVerifier(c.text), FailsWith(c.want)) << c.text;
    }
  }
}

// Calls PasswordParameter directly, because ValidatePasswordVerifier replaces its separate reasons
// with the bounds text.
TEST(PasswordVerifier, ParameterReasons) {
  EXPECT_THAT(PasswordParameter("t=3", "m=", 1, 8), FailsWith("password_hash parameter name is invalid"));
  EXPECT_THAT(PasswordParameter("m=3x", "m=", 1, 8), FailsWith("password_hash parameter value is invalid"));
  // 4294967296 is one more than 32 bits hold, so the digit loop refuses it as a value before the
  // range 1 to 8 is looked at.
  EXPECT_THAT(PasswordParameter("m=4294967296", "m=", 1, 8), FailsWith("password_hash parameter value is invalid"));
  EXPECT_THAT(PasswordParameter("m=9", "m=", 1, 8), FailsWith("password_hash parameters are outside supported bounds"));
  // Leading zeros leave the running value at 0, so "0008" is 8, and the upper bound itself is
  // allowed.
  auto v = PasswordParameter("m=0008", "m=", 1, 8);
  // Must be an ASSERT: the next line dereferences the result.
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(*v, 8u);
}

}  // namespace
}  // namespace tavrel::manifest
