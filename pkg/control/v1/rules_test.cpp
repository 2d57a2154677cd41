// rules_test.cpp: the field rules shared by control records, as golden
// tables of values and the exact texts they fail with.
#include "pkg/control/v1/rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::control::v1::rules {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// The canonical spelling; the other identifiers below vary its case, wrapping or characters.
constexpr const char* kID = "0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10";
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

// Each refused row spells out the whole error: the label passed in, the fixed words, then the
// parser's reason quoting the value unchanged.
TEST(Rules, UUIDForms) {
  struct Case {
    std::string value;
    const char* want;  // nullptr: accepted
  };
  // The accepted rows cover lengths 36, 36, 38, 45 (a 9-byte prefix plus 36) and 32. Among the
  // refused ones, "(...)" and "x...}" have the braced length of 38, so length alone cannot reject
  // them; later rows drop a digit, use a non-hexadecimal "g" and replace a hyphen with "+".
  const Case cases[] = {
      {kID, nullptr},
      {"0B7C1F5E-2D7A-4C55-9A41-3F3C1E2D9B10", nullptr},
      {"{0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10}", nullptr},
      {"URN:uuid:0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10", nullptr},
      {"0B7C1F5E2D7A4C559A413F3C1E2D9B10", nullptr},
      // Braces are examined: any other pair of outer characters is refused.
      {"(0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10)",
       "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID \"(0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10)\""},
      {"x0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10}",
       "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID \"x0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10}\""},
      {"0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b1",
       "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID \"0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b1\""},
      {"0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b1g",
       "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID \"0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b1g\""},
      {"0b7c1f5e+2d7a-4c55-9a41-3f3c1e2d9b10",
       "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID \"0b7c1f5e+2d7a-4c55-9a41-3f3c1e2d9b10\""},
      {"", "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID \"\""},
  };
  for (const auto& c : cases) {
    auto got = ValidateUUID("GRANT_ACCESS payload.repo_id", c.value);
    if (c.want == nullptr) {
      EXPECT_THAT(got, IsOk()) << c.value;
    } else {
      EXPECT_THAT(got, FailsWith(c.want)) << c.value;
    }
  }
}

TEST(Rules, CanonicalUUIDIsTheLowerCaseHyphenatedSpelling) {
  EXPECT_TRUE(IsCanonicalUUID(kID));
  // Apart from "x", these spellings all parse as the same UUID as kID, so it is the comparison
  // with the printed form that refuses them.
  for (std::string v : {"0B7C1F5E-2D7A-4C55-9A41-3F3C1E2D9B10", "{0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10}",
                        "0b7c1f5e2d7a4c559a413f3c1e2d9b10", "urn:uuid:0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10", "x"}) {
    EXPECT_FALSE(IsCanonicalUUID(v)) << v;
  }
}

TEST(Rules, PlainEmail) {
  struct Case {
    std::string value;
    std::string want;  // the trimmed address; empty: refused
  };
  // The last two rows sit on either side of the limit: "@b.cd" adds 5 bytes, so 250 letters make
  // 255 and fail, while 249 make 254 and pass. The second row shows that trimming leaves letter
  // case alone.
  const Case cases[] = {
      {"ala@example.org", "ala@example.org"},
      {"  Ala@Example.org\t", "Ala@Example.org"},
      {"a@b", "a@b"},
      {"a@b@c", ""},
      {"@example.org", ""},
      {"ala@", ""},
      {"Ala <ala@example.org>", ""},
      {"ala @example.org", ""},
      {"ala\n@example.org", ""},
      {"", ""},
      {std::string(250, 'a') + "@b.cd", ""},
      {std::string(249, 'a') + "@b.cd", std::string(249, 'a') + "@b.cd"},
  };
  for (const auto& c : cases) {
    auto got = ValidatePlainEmail(c.value);
    if (c.want.empty()) {
      EXPECT_THAT(got, FailsWith("must be a plain mailbox address")) << c.value;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
      // address on failure.
      ASSERT_THAT(got, IsOk()) << c.value;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Rules, RepositoryRelativePaths) {
  constexpr const char* kNotCanonical = "source_root is not a canonical repository-relative path";
  constexpr const char* kRelative = "source_root contains a relative segment";
  struct Case {
    std::string value;
    const char* want;
  };
  // The two texts show which stage refused a value. "docs//a" is caught by the whole-string test,
  // while "docs/" has no double slash and fails later on its empty last segment. Blanks inside a
  // name and non-ASCII letters are accepted. The NUL row needs its length of 5, since without it
  // the string would end at "do", a valid path.
  const Case cases[] = {
      {"docs/a.txt", nullptr},    {"dokumenty/\u017c\u00f3\u0142w.pdf", nullptr},
      {"a b/c", nullptr},         {"docs/", kRelative},
      {"./docs", kRelative},      {"docs/../x", kRelative},
      {"docs/.", kRelative},      {"..", kRelative},
      {"/docs", kNotCanonical},   {"docs//a", kNotCanonical},
      {"docs\\a", kNotCanonical}, {std::string("do\0cs", 5), kNotCanonical},
      {" docs", kNotCanonical},   {"docs ", kNotCanonical},
      {"", kNotCanonical},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(ValidatePublicSharePath("source_root", c.value), IsOk()) << c.value;
    } else {
      EXPECT_THAT(ValidatePublicSharePath("source_root", c.value), FailsWith(c.want)) << c.value;
    }
  }
}

TEST(Rules, LockPathAndObservedLock) {
  // 4,096 bytes is the longest path that passes; one more byte fails.
  EXPECT_THAT(ValidateLockReleasePath(std::string(4096, 'a')), IsOk());
  EXPECT_THAT(ValidateLockReleasePath(std::string(4097, 'a')),
              FailsWith("lock release path is too long or contains a line break"));
  EXPECT_THAT(ValidateLockReleasePath("a\rb"), FailsWith("lock release path is too long or contains a line break"));
  // These two break the shared path rule, so its text appears with the lock label in front.
  EXPECT_THAT(ValidateLockReleasePath("dir/"), FailsWith("lock release path contains a relative segment"));
  EXPECT_THAT(ValidateLockReleasePath("/dir"),
              FailsWith("lock release path is not a canonical repository-relative path"));

  EXPECT_THAT(ValidateObservedLockID("opaquelocktoken:1234"), IsOk());
  EXPECT_THAT(ValidateObservedLockID(std::string(2048, 't')), IsOk());
  // In order: empty, one byte over the limit, trailing blank, leading blank, line break, and a NUL
  // kept in the string by the explicit length.
  for (std::string v : {std::string(), std::string(2049, 't'), std::string("tok "), std::string(" tok"),
                        std::string("t\nk"), std::string("t\0k", 3)}) {
    EXPECT_THAT(ValidateObservedLockID(v), FailsWith("observed_lock_id is invalid")) << v;
  }
}

TEST(Rules, RealmRemovalOTP) {
  struct Case {
    std::string value;
    bool ok;
  };
  // "ABCDEFGH2345" has exactly 12 characters and "ABCDEFGH234" has 11. The rows with a hyphen or
  // an inner blank are 13 long, so it is the character and not the length that fails them. The
  // padded row passes because its outer blanks are trimmed before counting.
  const Case cases[] = {
      {"ABCDEFGH2345", true},        {"  ABCDEFGH2345 ", true}, {std::string(64, 'Q'), true}, {"ABCDEFGH234", false},
      {"abcdefgh2345", false},       {"ABCDEFGH2340", false},   {"ABCDEF-GH2345", false},     {"ABCDEF GH2345", false},
      {std::string(65, 'Q'), false}, {"ABCDEFGH2389", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRealmRemovalOTP(c.value), c.ok) << c.value;
}

TEST(Rules, RecoveryPublicKey) {
  constexpr const char* kBad = "must be one comment-free Ed25519 public key";
  const std::string key = kKey;
  struct Case {
    std::string value;
    bool ok;
  };
  // Rows that pass may have comments, blank lines or lines holding no key before the key. Rows
  // that fail have a key comment, an option, another key type, or anything but white space after
  // the key.
  const Case cases[] = {
      {key, true},
      {"  " + key + "\n", true},
      {"# recovery kit\n\n" + key, true},
      {"not a key line\n" + key, true},
      {key + " recovery@kit", false},
      {"restrict " + key, false},
      {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAABADA/+4=", false},
      {key + "\n" + key, false},
      {key + "\nrest", false},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAAQA=\n" + key, true},
      {"ssh-ed25519 AAAAB3NzaC1yc2EAAAADAQABAAAABADA/+4=", false},
      {"", false},
      {"# only a comment", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_THAT(ValidateRecoveryPublicKey(c.value), IsOk()) << c.value;
    } else {
      EXPECT_THAT(ValidateRecoveryPublicKey(c.value), FailsWith(kBad)) << c.value;
    }
  }
}

}  // namespace
}  // namespace tavrel::control::v1::rules
