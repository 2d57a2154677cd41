// sharegate_test.cpp: verifiers against the manifest's rules and against
// Debian's argon2 command, the password limits and the random source.
#include "pkg/sharegate/sharegate.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"
#include "pkg/manifest/manifest.hpp"

namespace tavrel::sharegate {
namespace {

// Hands out the given bytes, at most chunk at a time, then reports its end.
RandomSource FixedSource(std::string bytes, size_t chunk = 64) {
  // The offset sits behind a shared_ptr because the lambda's call operator is const and the
  // callable may be copied: a size_t captured by value could not be advanced here, and a copy
  // would count from its own position.
  auto offset = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), chunk, offset](std::span<unsigned char> out) -> base::Result<size_t> {
    // To a caller that keeps asking for the rest of 16 bytes, a source of 15 with chunk 4 gives 4,
    // 4, 4, 3 and then 0, which is its end. The offset never passes bytes.size(), so the
    // subtraction cannot wrap.
    const size_t n = std::min({out.size(), chunk, bytes.size() - *offset});
    std::memcpy(out.data(), bytes.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// Debian's argon2 command with the gate's parameters (-m is log2 of KiB).
std::string ArgonCommand(const std::string& password, const std::string& salt) {
  // The salt travels as a program argument, which cannot hold a NUL, so the salts compared here
  // have none. -m 16 is 65536 KiB, the m=65536 of the verifier, and -e prints only the encoded
  // form.
  base::ProcessSpec spec{.program = "argon2",
                         .args = {salt, "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-e"}};
  base::RunOptions opts;
  opts.stdin_data = password;
  base::RunResult r = base::Run(base::Context::Background(), spec, opts);
  EXPECT_TRUE(r.Check().has_value()) << base::ErrorText(r.Check()) << r.stderr_data;
  // The command ends its output with a line feed that the verifier does not have; left in place,
  // it would break the equality.
  std::string out = r.stdout_data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HashPassword, EqualsTheArgon2CommandAndPassesTheManifestCheck) {
  struct Case {
    std::string password;
    std::string salt;  // 16 bytes; the command takes it on its command line
  };
  // Bytes 0x80 to 0x8f all have the top bit set, so an encoder that treated char as signed would
  // produce a different salt field.
  std::string high_salt;
  for (int b = 0x80; b < 0x90; ++b) high_salt.push_back(static_cast<char>(b));
  // The inputs cover multi-byte letters, line feeds, quotes and shell characters: the password
  // must reach the hash byte for byte, without trimming or expansion.
  const std::vector<Case> cases = {
      {"password", "saltsaltsaltsalt"},
      {"correct horse battery staple", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"},
      {"zażółć gęślą jaźń 🔑", high_salt},
      {"line one\nline two\n", "saltsaltsaltsalt"},
      {" \"quoted\" $HOME \\ %s ", "0123456789abcdef"},
      {std::string(127, 'p'), "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    ASSERT_EQ(c.salt.size(), 16u);
    auto verifier = HashPassword(c.password, FixedSource(c.salt));
    ASSERT_TRUE(verifier.has_value()) << verifier.error().Message();
    EXPECT_EQ(*verifier, ArgonCommand(c.password, c.salt));
    EXPECT_TRUE(manifest::ValidatePasswordVerifier(*verifier).has_value()) << *verifier;
  }
}

TEST(HashPassword, RefusesPasswordsOutsideTheLimits) {
  struct Case {
    std::string password;
    bool ok;
  };
  // Both limits are tried on either side: 7 and 8, 1024 and 1025. The two strings with a NUL are 9
  // bytes long, within the limits, so only the NUL rule can refuse them; their explicit length
  // keeps the literal from ending at the NUL.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {std::string("pass\0word", 9), false},
      {std::string("\0abcdefgh", 9), false},
      // Bytes are counted, not characters: four two-byte letters are eight.
      {"żółć", true},
      {"żółtą", true},
      {"ąę", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.size());
    // The source holds exactly the 16 bytes a salt takes, so a refusal can only come from the
    // password.
    auto verifier = HashPassword(c.password, FixedSource(std::string(16, '\0')));
    if (c.ok) {
      ASSERT_TRUE(verifier.has_value()) << verifier.error().Message();
      EXPECT_TRUE(manifest::ValidatePasswordVerifier(*verifier).has_value());
    } else {
      ASSERT_FALSE(verifier.has_value());
      EXPECT_EQ(verifier.error().Message(), "public share password must contain 8 to 1024 bytes and no NUL");
    }
  }
}

TEST(HashPassword, TheSaltComesFromTheSource) {
  const std::string zeros(16, '\0');
  auto a = HashPassword("password", FixedSource(zeros));
  // The same salt arriving a byte at a time is the same salt.
  auto b = HashPassword("password", FixedSource(zeros, 1));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Unpadded base64 carries 6 bits a character: the 16 salt bytes take 22 characters and the 32
  // hash bytes take 43, with one '$' between them.
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=65536,t=3,p=1$AAAAAAAAAAAAAAAAAAAAAA$", 0), 0u) << *a;
  EXPECT_EQ(a->size(), std::string("$argon2id$v=19$m=65536,t=3,p=1$").size() + 22 + 1 + 43);
  EXPECT_EQ(*a, *b);
  // Only 16 bytes are taken; what follows them changes nothing.
  auto c = HashPassword("password", FixedSource(zeros + "more bytes"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*a, *c);
  // With the salt held equal, the changed capital letter alone must alter the verifier.
  auto other = HashPassword("Password", FixedSource(zeros));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*a, *other);
}

TEST(HashPassword, ASourceThatFailsOrRunsShortGivesNoVerifier) {
  // The reads add up to 15 bytes before the source ends, and the message reports that total rather
  // than the size of the last read.
  auto short_source = HashPassword("password", FixedSource(std::string(15, 'x'), 4));
  ASSERT_FALSE(short_source.has_value());
  EXPECT_EQ(short_source.error().Message(), "random source gave 15 of 16 salt bytes");
  const RandomSource failing = [](std::span<unsigned char>) -> base::Result<size_t> {
    return base::Fail("read /dev/urandom: input/output error");
  };
  // The source's own error comes through word for word, with no prefix added.
  auto failed = HashPassword("password", failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "read /dev/urandom: input/output error");
}

TEST(HashPassword, TheSystemSourceGivesAFreshSaltEachTime) {
  auto a = HashPassword("password");
  auto b = HashPassword("password");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The password is the same in both calls, so only a different salt can make the verifiers
  // differ.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(manifest::ValidatePasswordVerifier(*a).has_value()) << *a;
}

TEST(ShareGateErrors, AMismatchIsADenial) {
  EXPECT_EQ(ErrDenied().Message(), "public share access denied");
  EXPECT_EQ(ErrPasswordMismatch().Message(), "public share access denied: password mismatch");
  // The relation runs one way: a caller that handles denials also catches a mismatch, while a
  // plain denial does not pass for a mismatch.
  EXPECT_TRUE(base::Is(ErrPasswordMismatch(), ErrDenied()));
  EXPECT_FALSE(base::Is(ErrDenied(), ErrPasswordMismatch()));
}

}  // namespace
}  // namespace tavrel::sharegate
