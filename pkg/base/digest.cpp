// digest.cpp: SHA-256 through OpenSSL.
#include "pkg/base/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "pkg/base/hex.hpp"

namespace tavrel::base {

namespace {

// Hashes bytes with SHA-256, in one call or piece by piece through an OpenSSL context, and turns
// the 32 raw bytes into hex text. The parameter is a reference to an array, so sizeof yields the
// digest's length and not that of a pointer.
std::string Hex(const unsigned char (&d)[SHA256_DIGEST_LENGTH]) {
  return LowerHex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return Hex(d);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256Stream::HexDigest() {
  unsigned char d[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, d, &n);
  // A finalised context takes no more data until it is initialised again; this lets Update follow.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return Hex(d);
}

}  // namespace tavrel::base
