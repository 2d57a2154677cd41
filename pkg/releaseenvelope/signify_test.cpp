/*
 * Exercises signature checking, key canonicalisation, keyring lookup and the identifier rule with
 * generated keys, then compares results with the signify-openbsd command. The signature refusal
 * table starts from one valid key, message and signature and replaces one of the three per row, so
 * the expected text shows which check refused. The interop test passes files through a temporary
 * directory and needs signify-openbsd to be installed.
 */
#include "pkg/releaseenvelope/signify.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/svntest/command.hpp"
#include "internal/testing/releasegen/signing.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::releaseenvelope {
namespace {

using releasegen::SigningKey;
using testing::FailsWith;
using testing::IsOk;

// No test parses this as an envelope; to the signature code it is just bytes.
constexpr std::string_view kMessage = "{\"schema_version\":2}\n";

// Failure aborts the whole test program, because gtest's fatal assertions cannot be used in a
// function that returns a value.
SigningKey Key() {
  auto k = SigningKey::Generate();
  if (!k) std::abort();
  return std::move(*k);
}

// A signify file with the given comment and payload.
std::string File(std::string_view payload, std::string_view comment = "c") {
  // Neither argument is checked, so callers can build files that are well formed except for a NUL,
  // an excessive length or a wrong payload.
  return "untrusted comment: " + std::string(comment) + "\n" + base::json::Base64Encode(payload) + "\n";
}

TEST(SignifySignatureTest, OurSignatureVerifies) {
  const SigningKey key = Key();
  EXPECT_THAT(VerifySignifySignature(key.PublicKeyFile(), kMessage, key.Sign(kMessage)), IsOk());
}

TEST(SignifySignatureTest, Refusals) {
  const SigningKey key = Key();
  const std::string pub = key.PublicKeyFile();
  const std::string sig = key.Sign(kMessage);
  std::string other_number = key.key_number();
  // XOR with a nonzero mask changes the last of the eight bytes whatever was generated, so the two
  // key numbers are sure to differ.
  other_number[7] = static_cast<char>(other_number[7] ^ 0x40);
  // Cuts out the payload line without its LF: the 2 accounts for the first LF and the final one.
  // For "c\nQUJD\n" the size is 7 and the first LF is at 1, so 7 - 1 - 2 = 4 characters are taken
  // from index 2.
  const std::string sig_payload =
      *base::json::Base64Decode(sig.substr(sig.find('\n') + 1, sig.size() - sig.find('\n') - 2));
  // A bit of the signature itself, not of the text's last character: that
  // one also carries padding bits, which a flip may change alone.
  std::string flipped_payload = sig_payload;
  // Length, algorithm and key number stay intact, so this file gets through parsing and is refused
  // only by the Ed25519 check.
  flipped_payload.back() = static_cast<char>(flipped_payload.back() ^ 0x01);
  const std::string flipped = File(flipped_payload);
  const std::string pub_payload =
      *base::json::Base64Decode(pub.substr(pub.find('\n') + 1, pub.size() - pub.find('\n') - 2));
  // Several rows are built to get past earlier checks. "Xd" keeps the payload length, so the
  // algorithm test is what refuses it. The NUL comment passes its length 3 explicitly, since a
  // plain literal would end at the NUL. The last row gives a different key the same number, so
  // only the Ed25519 check can tell them apart.
  const struct {
    const char* name;
    std::string key, message, signature;
    const char* want;
  } cases[] = {
      {"CR LF signature", pub, std::string(kMessage), key.Sign(kMessage, /*crlf=*/true),
       "parse release signature: invalid signify comment"},
      {"no final LF", pub, std::string(kMessage), sig.substr(0, sig.size() - 1),
       "parse release signature: invalid signify file"},
      {"empty signature", pub, std::string(kMessage), "", "parse release signature: invalid signify file"},
      {"over 2048 bytes", pub, std::string(kMessage), File(sig_payload, std::string(2048, 'c')),
       "parse release signature: invalid signify file"},
      {"NUL byte", pub, std::string(kMessage), File(sig_payload, std::string("a\0b", 3)),
       "parse release signature: invalid signify file"},
      {"empty comment", pub, std::string(kMessage), "untrusted comment: \n" + sig.substr(sig.find('\n') + 1),
       "parse release signature: invalid signify comment"},
      {"three lines", pub, std::string(kMessage), sig + "extra\n", "parse release signature: invalid signify comment"},
      {"key payload as signature", pub, std::string(kMessage), File(pub_payload),
       "parse release signature: invalid signify base64 payload"},
      {"not base64", pub, std::string(kMessage), "untrusted comment: c\n!!!!\n",
       "parse release signature: invalid signify base64 payload"},
      {"other algorithm", pub, std::string(kMessage), File("Xd" + sig_payload.substr(2)),
       "parse release signature: unsupported signify algorithm"},
      {"key of other algorithm", File("Xd" + pub_payload.substr(2)), std::string(kMessage), sig,
       "parse release key: unsupported signify algorithm"},
      {"other key number", pub, std::string(kMessage), key.WithKeyNumber(other_number).Sign(kMessage),
       "release signature was made with a different key"},
      {"changed message", pub, std::string(kMessage) + " ", sig, "release signature verification failed"},
      {"changed signature", pub, std::string(kMessage), flipped, "release signature verification failed"},
      {"another key, same number", Key().WithKeyNumber(key.key_number()).PublicKeyFile(), std::string(kMessage), sig,
       "release signature verification failed"},
  };
  for (const auto& c : cases) {
    // Streaming the row's name identifies the failing case, since all rows share this one line.
    EXPECT_THAT(VerifySignifySignature(c.key, c.message, c.signature), FailsWith(c.want)) << c.name;
  }
}

TEST(CanonicalSignifyPublicKeyTest, LineEndsAndRefusals) {
  const std::string pub = Key().PublicKeyFile();
  std::string crlf = pub;
  // Inserting the CR moves the LF to at + 1, so the search resumes at at + 2; from at + 1 it would
  // find the same LF forever. "a\nb\n" becomes "a\r\nb\n" after the first pass, and the next LF is
  // found at 4.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // The generated file is already canonical, so comparing with it also shows that comment and
  // base64 text survive unchanged.
  EXPECT_EQ(*CanonicalSignifyPublicKey(pub), pub);
  EXPECT_EQ(*CanonicalSignifyPublicKey(crlf), pub);
  EXPECT_EQ(*CanonicalSignifyPublicKey(pub.substr(0, pub.size() - 1)), pub);

  // Keeps its final LF, so a row only has to supply the first line.
  const std::string payload = pub.substr(pub.find('\n') + 1);
  // Sizes sit on the limits: 2049 characters is one over the maximum. Forty-two 'E' bytes have the
  // right length but not the "Ed" start, while "Ed" + 40 + 1 = 43 bytes starts correctly and is
  // one too long.
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "invalid signify public key"},
      {std::string(2049, 'a'), "invalid signify public key"},
      {pub + std::string(1, '\0'), "invalid signify public key"},
      {"untrusted comment: c\r" + payload, "invalid signify public key line ending"},
      {"untrusted comment: \n" + payload, "invalid signify public key comment"},
      {"comment: c\n" + payload, "invalid signify public key comment"},
      {pub + "more\n", "invalid signify public key comment"},
      {"untrusted comment: c\n" + base::json::Base64Encode(std::string(42, 'E')) + "\n",
       "invalid signify public key payload"},
      {"untrusted comment: c\n" + base::json::Base64Encode("Ed" + std::string(40, 'k') + "x") + "\n",
       "invalid signify public key payload"},
  };
  for (const auto& c : cases) EXPECT_THAT(CanonicalSignifyPublicKey(c.text), FailsWith(c.want)) << c.text;
}

TEST(Ed25519VerifierTest, TrustedKeysOnly) {
  const SigningKey key = Key();
  const SigningKey other = Key();
  Ed25519Verifier v;
  v.Keys["tavrel-test-01"] = *CanonicalSignifyPublicKey(key.PublicKeyFile());
  // The identifier is present but has no key text, and must be refused just like an absent one.
  v.Keys["empty"] = "";
  const base::Context ctx = base::Context::Background();
  // The spaces around the identifier are deliberate: Verify trims it before the lookup.
  EXPECT_THAT(v.Verify(ctx, " tavrel-test-01 ", kMessage, key.Sign(kMessage)), IsOk());
  EXPECT_THAT(v.Verify(ctx, "tavrel-test-02", kMessage, key.Sign(kMessage)),
              FailsWith("release key \"tavrel-test-02\" is not trusted"));
  EXPECT_THAT(v.Verify(ctx, "empty", kMessage, key.Sign(kMessage)), FailsWith("release key \"empty\" is not trusted"));
  // The expected text relies on the two generated keys having different key numbers; with equal
  // numbers the later verification failure would be reported.
  EXPECT_THAT(v.Verify(ctx, "tavrel-test-01", kMessage, other.Sign(kMessage)),
              FailsWith("release key \"tavrel-test-01\": release signature was made with a different key"));

  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // Key, message and signature are all valid here, so only the ended context can cause the
  // refusal.
  EXPECT_THAT(v.Verify(ended, "tavrel-test-01", kMessage, key.Sign(kMessage)), FailsWith("context canceled"));
}

TEST(ValidIdentifierTest, Rule) {
  EXPECT_TRUE(ValidIdentifier(std::string(128, 'a')));
  EXPECT_TRUE(ValidIdentifier("0.3.0_rc-1"));
  // 129 characters is one past the limit. The leading '.', '-' and '_' are refused although the
  // same characters are accepted after the first position.
  for (const std::string& bad :
       {std::string(129, 'a'), std::string(), std::string(".a"), std::string("-a"), std::string("_a"),
        std::string("a b"), std::string(" a"), std::string("a+r1"), std::string("a/b")}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
}

// Debian's signify-openbsd reads our key and signature files, and we read
// its: the format is the standard one, both ways.
TEST(SignifyInteropTest, SignifyOpenBSDAgrees) {
  testing::TempDir dir;
  const SigningKey key = Key();
  const std::string message = "a release envelope\n";
  testing::WriteFile(dir / "key.pub", key.PublicKeyFile());
  testing::WriteFile(dir / "message", message);
  testing::WriteFile(dir / "message.sig", key.Sign(message));
  // With -V, signify reads the signature named by -x; with -S further down, the same option names
  // the file it writes.
  auto checked = svntest::RunCommand({"signify-openbsd", "-V", "-q", "-p", (dir / "key.pub").string(), "-x",
                                      (dir / "message.sig").string(), "-m", (dir / "message").string()});
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_TRUE(checked->ok()) << checked->Describe();

  testing::WriteFile(dir / "tampered", message + "!");
  auto refused = svntest::RunCommand({"signify-openbsd", "-V", "-q", "-p", (dir / "key.pub").string(), "-x",
                                      (dir / "message.sig").string(), "-m", (dir / "tampered").string()});
  // Checked before the outcome, so that an error in running the command cannot pass for a refused
  // signature.
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->ok());

  // Our secret key file is signify's own: it signs with it, we verify.
  testing::WriteFile(dir / "key.sec", key.SecretKeyFile());
  auto signed_by_signify = svntest::RunCommand({"signify-openbsd", "-S", "-s", (dir / "key.sec").string(), "-m",
                                                (dir / "message").string(), "-x", (dir / "theirs.sig").string()});
  ASSERT_TRUE(signed_by_signify) << signed_by_signify.error().Message();
  // Fatal, because the next line reads the signature this command should have written.
  ASSERT_TRUE(signed_by_signify->ok()) << signed_by_signify->Describe();
  EXPECT_THAT(VerifySignifySignature(key.PublicKeyFile(), message, testing::ReadFile(dir / "theirs.sig")), IsOk());
}

// The build's own test key pair is what signify-openbsd made at configure
// time: its secret half signs what the public half, as the build trusts it,
// verifies.
TEST(SignifyInteropTest, BuildTestKey) {
  auto key = SigningKey::BuildTestKey();
  // Only this exact message skips the test; other errors fail at the assertion below. Rewording
  // the message in BuildTestKey would turn the skip into a failure.
  if (!key && key.error().Message() == "this build has no test release key")
    GTEST_SKIP() << "a build with a key of its own";
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(SigningKey::BuildTestKeyID(), "tavrel-test-01");
  EXPECT_THAT(VerifySignifySignature(key->PublicKeyFile(), kMessage, key->Sign(kMessage)), IsOk());
}

}  // namespace
}  // namespace tavrel::releaseenvelope
