// known_hosts_test.cpp: the pinned-file reader.
#include "internal/sshconv/known_hosts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;

// Two distinct "keys": any bytes do for the reader, which compares blobs.
const std::string kKeyA = "key-a-blob-bytes";
const std::string kKeyB = "key-b-blob-bytes";
const std::string kA = base::json::Base64Encode(kKeyA);
const std::string kB = base::json::Base64Encode(kKeyB);

std::string Hashed(std::string_view name, std::string_view salt) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  return "|1|" + base::json::Base64Encode(salt) + "|" +
         base::json::Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(KnownHosts, Verdicts) {
  const std::string text =
      "# pins\n"
      "\n"
      "plain.example ssh-ed25519 " +
      kA +
      " comment words\n"
      "[ported.example]:2222 ssh-ed25519 " +
      kA +
      "\n"
      "one.example,two.example ssh-ed25519 " +
      kA + "\n" + Hashed("hashed.example", "saltsaltsaltsaltsalt") + " ssh-ed25519 " + kA +
      "\n"
      "rsa.example ssh-rsa " +
      kB +
      "\n"
      "*.wild.example,!bad.wild.example ssh-ed25519 " +
      kA +
      "\n"
      "revoked.example ssh-ed25519 " +
      kA +
      "\n"
      "@revoked revoked.example ssh-ed25519 " +
      kA +
      "\n"
      "@cert-authority *.example ssh-ed25519 " +
      kB + "\n";
  auto kh = KnownHosts::Parse(text);
  ASSERT_TRUE(kh.has_value()) << kh.error().Message();
  struct Case {
    const char* name;
    std::string type;
    std::string blob;
    HostKeyVerdict want;
  } cases[] = {
      {"plain.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kMatch},
      {"PLAIN.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kMatch},
      {"plain.example", "ssh-ed25519", kKeyB, HostKeyVerdict::kChanged},
      {"[plain.example]:2222", "ssh-ed25519", kKeyA, HostKeyVerdict::kUnknown},
      {"[ported.example]:2222", "ssh-ed25519", kKeyA, HostKeyVerdict::kMatch},
      {"ported.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kUnknown},
      {"two.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kMatch},
      {"hashed.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kMatch},
      {"hashed.example", "ssh-ed25519", kKeyB, HostKeyVerdict::kChanged},
      {"other.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kUnknown},
      // A key of another type pinned for the name means the key changed.
      {"rsa.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kChanged},
      {"a.wild.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kMatch},
      {"bad.wild.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kUnknown},
      {"revoked.example", "ssh-ed25519", kKeyA, HostKeyVerdict::kRevoked},
      // Certificate authorities are not host keys.
      {"ca.example", "ssh-ed25519", kKeyB, HostKeyVerdict::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kh->Check(c.name, c.type, c.blob), c.want) << c.name << " " << c.type << " " << c.blob;
  }
  EXPECT_TRUE(kh->Knows("hashed.example"));
  EXPECT_FALSE(kh->Knows("ca.example"));
}

TEST(KnownHosts, MalformedLinesFailTheFile) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"host ssh-ed25519\n", "pins line 1: want names, key type and key"},
      {"ok ssh-ed25519 " + kA + "\nhost ssh-ed25519 !!!notbase64\n", "pins line 2: key is not base64"},
      {"@bogus host ssh-ed25519 " + kA + "\n", "pins line 1: unknown marker \"@bogus\""},
      {"@revoked host\n", "want names, key type and key"},
      {"|2|abc|def ssh-ed25519 " + kA + "\n", "unknown hashed name form"},
  };
  for (const auto& c : cases) EXPECT_THAT(KnownHosts::Parse(c.text, "pins"), FailsContaining(c.want)) << c.text;
  EXPECT_TRUE(KnownHosts::Parse("").has_value());
  EXPECT_TRUE(KnownHosts::Parse("host ssh-ed25519 " + kA + "\r\n").has_value());
}

}  // namespace
}  // namespace tavrel::sshconv
