// signing.cpp: signify key files and signatures over OpenSSL's Ed25519.
#include "internal/testing/releasegen/signing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "release/test_release_key.hpp"

namespace tavrel::releasegen {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// TwoLines writes this prefix and LoadSignifySecret requires it, trailing space included, so a
// change here alters both the files made and the files accepted.
constexpr std::string_view kCommentPrefix = "untrusted comment: ";

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("RAND_bytes failed");
  }
  return out;
}

base::Result<Pkey> PrivateKey(std::string_view seed) {
  // OpenSSL takes exactly 32 bytes as an Ed25519 private key and returns null for any other
  // length, which becomes the error below.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size()));
  if (!key) return base::Fail("Ed25519 key from seed failed");
  return key;
}

base::Result<std::string> PublicOf(EVP_PKEY* key) {
  std::string pub(32, '\0');
  size_t len = pub.size();
  // len goes in as the room in pub and comes back as the number of bytes written, hence the second
  // check.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return base::Fail("Ed25519 public key failed");
  }
  return pub;
}

// The comment is copied as it stands and must hold no line break, since LoadSignifySecret looks
// for the Base64 payload right after the first one.
std::string TwoLines(std::string_view comment, std::string_view payload, bool crlf = false) {
  const char* end = crlf ? "\r\n" : "\n";
  return std::string(kCommentPrefix) + std::string(comment) + end + base::json::Base64Encode(payload) + end;
}

}  // namespace

base::Result<SigningKey> SigningKey::Generate() {
  std::string seed = TAVREL_TRY(RandomBytes(32));
  std::string number = TAVREL_TRY(RandomBytes(8));
  Pkey key = TAVREL_TRY(PrivateKey(seed));
  std::string pub = TAVREL_TRY(PublicOf(key.get()));
  return SigningKey(std::move(seed), std::move(pub), std::move(number));
}

// The layout of signify's secret key payload: "Ed", "BK", rounds (4), salt
// (16), checksum (8), key number (8), secret key (64: seed, public key).
base::Result<SigningKey> SigningKey::LoadSignifySecret(const std::filesystem::path& path) {
  const std::string text = TAVREL_TRY(base::ReadFileLimited(path, 2048));
  const size_t nl = text.find('\n');
  if (nl == std::string::npos || !text.starts_with(kCommentPrefix) || !text.ends_with('\n')) {
    return base::Fail(base::Sprintf("%s: not a signify secret key", path.string()));
  }
  // The count leaves out both line feeds: for "c\nAB\n" the size is 5 and nl is 1, so 2 characters
  // are taken, "AB". If the only line feed is the last character, the count wraps round to the
  // largest size_t, the view is empty, and no key comes of it.
  const std::string payload =
      TAVREL_TRY(base::json::Base64Decode(std::string_view(text).substr(nl + 1, text.size() - nl - 2)));
  if (payload.size() != 104 || !payload.starts_with("EdBK")) {
    return base::Fail(base::Sprintf("%s: not a signify Ed25519 secret key", path.string()));
  }
  // A non-zero round count means the secret half is encrypted, so the bytes read below would not
  // be the seed.
  if (payload.substr(4, 4) != std::string(4, '\0')) {
    return base::Fail(base::Sprintf("%s: the secret key has a passphrase", path.string()));
  }
  // Offsets follow from the layout: 2 + 2 + 4 + 16 + 8 puts the key number at 32, the seed at 40
  // and the public key at 72.
  SigningKey k(payload.substr(40, 32), payload.substr(72, 32), payload.substr(32, 8));
  Pkey key = TAVREL_TRY(PrivateKey(k.seed_));
  // The public half is derived again from the seed, because a mismatched pair would sign with one
  // key while PublicKeyFile gives out another.
  if (TAVREL_TRY(PublicOf(key.get())) != k.public_key_) {
    return base::Fail(base::Sprintf("%s: secret and public halves differ", path.string()));
  }
  return k;
}

base::Result<SigningKey> SigningKey::BuildTestKey() {
  if (release::kTestReleaseSecretKeyFile.empty()) return base::Fail("this build has no test release key");
  return LoadSignifySecret(std::filesystem::path(std::string(release::kTestReleaseSecretKeyFile)));
}

std::string SigningKey::BuildTestKeyID() { return std::string(release::kTestReleaseKeyID); }

std::string SigningKey::PublicKeyFile(std::string_view comment) const {
  return TwoLines(comment, "Ed" + key_number_ + public_key_);
}

std::string SigningKey::SecretKeyFile() const {
  std::string secret = seed_ + public_key_;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  // The checksum field is the first 8 bytes of the SHA-512 of seed and public key together.
  SHA512(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  // Zero rounds mark the key as unencrypted, which LoadSignifySecret demands. The zero bytes are
  // built by count because a string literal would end at the first one.
  const std::string payload = "EdBK" + std::string(4, '\0') + std::string(16, '\0') +
                              std::string(reinterpret_cast<const char*>(digest), 8) + key_number_ + secret;
  return TwoLines("signify secret key", payload);
}

std::string SigningKey::Sign(std::string_view message, bool crlf) const {
  auto key = PrivateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The order matters: key and md are tested before they are used. The digest argument is null
  // because Ed25519 does its own hashing, and OpenSSL signs with it only in one shot, over the
  // whole message.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    // A test key that cannot sign is a broken build: no test may go on.
    std::abort();
  }
  return TwoLines("verify with tavrel release public key", "Ed" + key_number_ + sig, crlf);
}

SigningKey SigningKey::WithKeyNumber(std::string key_number) const {
  // The number goes into the payloads as given; it must be 8 bytes to keep the fields after it at
  // their offsets.
  return SigningKey(seed_, public_key_, std::move(key_number));
}

}  // namespace tavrel::releasegen
