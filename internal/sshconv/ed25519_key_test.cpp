// ed25519_key_test.cpp: our key files against ssh-keygen, signatures against RFC 8032.
#include "internal/sshconv/ed25519_key.hpp"

#include <gtest/gtest.h>

#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

RandomSource Counting() {
  return [n = 0](std::span<unsigned char> out) mutable {
    for (auto& b : out) b = static_cast<unsigned char>(n++);
    return base::Ok();
  };
}

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
    "4655141438e7a100b";

TEST(Ed25519Key, SignsAsTheStandardSays) {
  auto key = Ed25519Key::FromSeed(Unhex(kSeedHex));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->public_key(), Unhex(kPublicHex));
  auto sig = key->Sign("");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, Unhex(kSignatureHex));

  auto blob = key->SignBlob("message");
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(VerifyEd25519(key->PublicBlob(), "message", *blob));
  EXPECT_FALSE(VerifyEd25519(key->PublicBlob(), "messagE", *blob));
  auto other = Ed25519Key::Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(VerifyEd25519(other->PublicBlob(), "message", *blob));
  EXPECT_FALSE(VerifyEd25519(key->PublicBlob(), "message", blob->substr(0, blob->size() - 1)));

  EXPECT_THAT(Ed25519Key::FromSeed("short"), FailsWith("ed25519 seed must be 32 bytes"));
}

TEST(Ed25519Key, WritesFilesThatSshKeygenReads) {
  TempDir dir;
  auto key = Ed25519Key::Generate(Counting());
  ASSERT_TRUE(key.has_value());
  auto pem = key->EncodeOpenSSH("tavrel-reconnect:0b5f6c2e-1111-4222-8333-444455556666");
  ASSERT_TRUE(pem.has_value()) << pem.error().Message();
  EXPECT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  WriteFile(dir / "k", *pem);
  ASSERT_EQ(::chmod((dir / "k").c_str(), 0600), 0);
  auto derived = svntest::RunCommandOk({"ssh-keygen", "-y", "-f", (dir / "k").string()});
  ASSERT_TRUE(derived.has_value()) << derived.error().Message();
  EXPECT_EQ(Trim(derived->out), key->AuthorizedKey() + " tavrel-reconnect:0b5f6c2e-1111-4222-8333-444455556666");

  WriteFile(dir / "k.pub", key->AuthorizedKey() + "\n");
  auto fp = svntest::RunCommandOk({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir / "k.pub").string()});
  ASSERT_TRUE(fp.has_value());
  EXPECT_NE(fp->out.find(key->Fingerprint() + " "), std::string::npos) << fp->out;

  // Our own reader gets the same key and comment back, and so does libssh.
  auto back = Ed25519Key::ParseOpenSSH(*pem);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->public_key(), key->public_key());
  EXPECT_EQ(back->comment(), "tavrel-reconnect:0b5f6c2e-1111-4222-8333-444455556666");
  auto identity = key->ToIdentity();
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  EXPECT_EQ(identity->type(), "ssh-ed25519");
}

TEST(Ed25519Key, ReadsSshKeygenFilesAndTellsRefusalsApart) {
  TempDir dir;
  auto gen = [&](const std::string& name, const std::string& type, const std::string& pass) {
    std::vector<std::string> cmd = {"ssh-keygen",         "-q", "-t", type, "-N", pass, "-C", "made by keygen", "-f",
                                    (dir / name).string()};
    if (type == "rsa") cmd.insert(cmd.end(), {"-b", "2048"});
    EXPECT_TRUE(svntest::RunCommandOk(cmd).has_value());
    return ReadFile(dir / name);
  };
  std::string ed = gen("ed", "ed25519", "");
  auto key = Ed25519Key::ParseOpenSSH(ed);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->comment(), "made by keygen");
  EXPECT_EQ(key->AuthorizedKey() + " made by keygen", Trim(ReadFile(dir / "ed.pub")));

  struct Case {
    std::string text;
    KeyFileProblem problem;
    std::string message;
  } cases[] = {
      {gen("rsa", "rsa", ""), KeyFileProblem::kNotEd25519, "private key type ssh-rsa is not ssh-ed25519"},
      {gen("enc", "ed25519", "pass phrase"), KeyFileProblem::kEncrypted, "private key is encrypted"},
      {"not a key", KeyFileProblem::kMalformed, "not an OpenSSH private key"},
      {ReadFile(dir / "ed.pub"), KeyFileProblem::kMalformed, "not an OpenSSH private key"},
      // A damaged body (one base64 group changed) must not parse as some other key.
      {ed.substr(0, 120) + (ed[120] == 'A' ? "B" : "A") + ed.substr(121), KeyFileProblem::kMalformed,
       "not an OpenSSH private key"},
  };
  for (const auto& c : cases) {
    auto r = Ed25519Key::ParseOpenSSH(c.text);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    ASSERT_NE(base::As<KeyFileFailure>(r.error()), nullptr);
    EXPECT_EQ(base::As<KeyFileFailure>(r.error())->problem, c.problem) << c.message;
  }
}

TEST(AuthorizedKey, ParsesEntriesAndBareKeys) {
  auto key = Ed25519Key::FromSeed(Unhex(kSeedHex));
  ASSERT_TRUE(key.has_value());
  const std::string line = key->AuthorizedKey();
  const std::string rsa_blob = [] {
    std::string b("\0\0\0\x07ssh-rsa\0\0\0\x01\x03", 16);
    return b;
  }();
  const std::string rsa_line = "ssh-rsa " + base::json::Base64Encode(rsa_blob);

  auto plain = ParseAuthorizedKey(line);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->blob, key->PublicBlob());
  EXPECT_EQ(plain->comment, "");

  auto full = ParseAuthorizedKey("# note\n\n  from=\"10.0.0.1 x\",no-pty " + line + "  tavrel:client \r\nnext line");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->options, "from=\"10.0.0.1 x\",no-pty");
  EXPECT_EQ(full->type, "ssh-ed25519");
  EXPECT_EQ(full->comment, "tavrel:client");
  EXPECT_EQ(full->rest, "next line");

  EXPECT_THAT(ParseAuthorizedKey("ssh-ed25519 !!!!"), FailsWith("ssh: no key found"));
  // The blob must name the line's type.
  EXPECT_THAT(ParseAuthorizedKey("ssh-rsa " + line.substr(12)), FailsWith("ssh: no key found"));

  EXPECT_THAT(ParseBareEd25519("  " + line + "\n"), IsOk());
  for (const std::string& bad :
       {line + " comment", "no-pty " + line, line + "\n" + line, rsa_line, std::string(), std::string("ssh-ed25519")}) {
    EXPECT_THAT(ParseBareEd25519(bad), FailsWith("not one bare ssh-ed25519 key")) << bad;
  }
  EXPECT_EQ(AuthorizedKeyOf(key->PublicBlob()), line);
  EXPECT_EQ(FingerprintOf(key->PublicBlob()), key->Fingerprint());
}

}  // namespace
}  // namespace tavrel::sshconv
