// uuid.cpp: UUID generation (kernel random source, SHA-1 names) and parsing.
#include "pkg/base/uuid.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"

namespace tavrel::base {

namespace {

// Positions of the 16 byte pairs in the canonical 36-character form.
constexpr size_t kPairOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

bool ParseHexPair(std::string_view s, size_t at, uint8_t& out) {
  const int b = HexPairValue(s[at], s[at + 1]);
  if (b < 0) return false;
  out = static_cast<uint8_t>(b);
  return true;
}

void FillRandom(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (done == n) return;
  if (RAND_bytes(p, static_cast<int>(n)) == 1) return;
  // An identifier without a secure random source could collide or be
  // predicted; carrying on would be worse than stopping.
  std::fputs("tavrel: no secure random source for UUIDs\n", stderr);
  std::abort();
}

Uuid MakeConst(const char* text) {
  auto u = Uuid::Parse(text);
  if (!u) std::abort();
  return *u;
}

}  // namespace

Uuid Uuid::NewRandom() {
  Bytes b;
  FillRandom(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::NewSHA1(const Uuid& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.bytes_.data(), ns.bytes_.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1 &&
            len >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // SHA-1 of a memory buffer fails only when the crypto library is broken.
    std::fputs("tavrel: SHA-1 unavailable for UUIDs\n", stderr);
    std::abort();
  }
  Bytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("invalid UUID %q", text)); };
  std::string_view s = text;
  Bytes b{};
  if (s.size() == 32) {
    for (size_t i = 0; i < 16; ++i) {
      if (!ParseHexPair(s, i * 2, b[i])) return invalid();
    }
    return Uuid(b);
  }
  if (s.size() == 36 + 9) {
    if (!EqualFold(s.substr(0, 9), "urn:uuid:")) return invalid();
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    if (s.front() != '{' || s.back() != '}') return invalid();
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return invalid();
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return invalid();
  for (size_t i = 0; i < 16; ++i) {
    if (!ParseHexPair(s, kPairOffsets[i], b[i])) return invalid();
  }
  return Uuid(b);
}

const Uuid& Uuid::NamespaceDNS() {
  static const Uuid u = MakeConst("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  return u;
}

const Uuid& Uuid::NamespaceURL() {
  static const Uuid u = MakeConst("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  return u;
}

const Uuid& Uuid::NamespaceOID() {
  static const Uuid u = MakeConst("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  return u;
}

std::string Uuid::String() const {
  static const char digits[] = "0123456789abcdef";
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kPairOffsets[i]] = digits[bytes_[i] >> 4];
    out[kPairOffsets[i] + 1] = digits[bytes_[i] & 0x0F];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace tavrel::base
