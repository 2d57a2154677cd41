// signify.cpp: signify key and signature files, Ed25519 through OpenSSL.
#include "pkg/releaseenvelope/signify.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::releaseenvelope {
namespace {

// Turns signify text files into raw payload bytes and checks Ed25519 signatures with them.
// Ed25519Verifier::Verify finds a key's text and hands it to VerifySignifySignature, which parses
// key and signature through ParseSignifyFile, compares their key numbers and then runs the OpenSSL
// check. CanonicalSignifyPublicKey stands apart: it accepts looser line ends and rewrites them to
// the two LF-ended lines that ParseSignifyFile demands, so it belongs before a key enters the
// keyring.
constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::string_view kAlgorithm = "Ed";
constexpr size_t kKeyPayload = 42;        // "Ed", key number, public key
constexpr size_t kSignaturePayload = 74;  // "Ed", key number, signature
// Offsets into the decoded payload: bytes 0-1 algorithm, 2-9 key number, 10 onward the body. That
// leaves 42 - 10 = 32 bytes of public key or 74 - 10 = 64 bytes of signature.
constexpr size_t kKeyNumberAt = 2, kKeyNumberSize = 8, kBodyAt = 10;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The views point into text's buffer, which must outlive them. A final LF yields an extra empty
// line ("a\nb\n" gives three entries), so callers strip it before they count lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

bool ValidComment(std::string_view line) {
  return line.starts_with(kCommentPrefix) && line.size() > kCommentPrefix.size();
}

// The payload of a signify file whose payload has want bytes.
base::Result<std::string> ParseSignifyFile(std::string_view file, size_t want) {
  // The test for a final LF also refuses an empty file, so the suffix removal below has a byte to
  // remove.
  if (file.size() > kMaxSignifyBytes || file.find('\0') != std::string_view::npos || !file.ends_with('\n')) {
    return base::Fail("invalid signify file");
  }
  file.remove_suffix(1);
  const std::vector<std::string_view> lines = SplitLines(file);
  // A CR LF file fails here, because its CR stays at the end of the comment line.
  if (lines.size() != 2 || !ValidComment(lines[0]) || lines[0].find('\r') != std::string_view::npos) {
    return base::Fail("invalid signify comment");
  }
  // signify's own decoder skips a CR in the payload line.
  std::string text(lines[1]);
  std::erase(text, '\r');
  auto payload = base::json::Base64Decode(text);
  // The exact length is what makes the later fixed offsets valid. It also stops a 42-byte key
  // payload from being taken for a signature.
  if (!payload || payload->size() != want) return base::Fail("invalid signify base64 payload");
  if (!std::string_view(*payload).starts_with(kAlgorithm)) return base::Fail("unsupported signify algorithm");
  return std::move(*payload);
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument is null and the message goes in whole,
  // with no update calls. A key or allocation failure gives the same false as a bad signature.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

bool ValidIdentifier(std::string_view s) {
  const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 128 || !alnum(s.front())) return false;
  // A one-character identifier leaves an empty range here, which all_of accepts.
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

base::Result<std::string> CanonicalSignifyPublicKey(std::string_view key_file) {
  if (key_file.empty() || key_file.size() > kMaxSignifyBytes || key_file.find('\0') != std::string_view::npos) {
    return base::Fail("invalid signify public key");
  }
  std::string text;
  for (size_t i = 0; i < key_file.size(); ++i) {
    if (key_file[i] == '\r') {
      // A CR is dropped only directly before an LF. Any other CR, one at the very end included, is
      // refused.
      if (i + 1 < key_file.size() && key_file[i + 1] == '\n') continue;
      return base::Fail("invalid signify public key line ending");
    }
    text += key_file[i];
  }
  std::string_view body = text;
  // Only one LF is removed, so a file ending in two of them has three lines and is refused.
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::vector<std::string_view> lines = SplitLines(body);
  if (lines.size() != 2 || !ValidComment(lines[0])) return base::Fail("invalid signify public key comment");
  auto payload = base::json::Base64Decode(lines[1]);
  if (!payload || payload->size() != kKeyPayload || !std::string_view(*payload).starts_with(kAlgorithm)) {
    return base::Fail("invalid signify public key payload");
  }
  // The payload text is copied, not encoded again, so input already in canonical form comes back
  // byte for byte.
  return std::string(lines[0]) + "\n" + std::string(lines[1]) + "\n";
}

base::Status VerifySignifySignature(std::string_view key_file, std::string_view message,
                                    std::string_view signature_file) {
  auto key = ParseSignifyFile(key_file, kKeyPayload);
  if (!key) return base::Fail(base::Errorf("parse release key: %w", key.error()));
  auto sig = ParseSignifyFile(signature_file, kSignaturePayload);
  if (!sig) return base::Fail(base::Errorf("parse release signature: %w", sig.error()));
  // The key number only tells keys apart and proves nothing; a match still has to pass the Ed25519
  // check below.
  if (CRYPTO_memcmp(key->data() + kKeyNumberAt, sig->data() + kKeyNumberAt, kKeyNumberSize) != 0) {
    return base::Fail("release signature was made with a different key");
  }
  if (!Ed25519Verify(std::string_view(*key).substr(kBodyAt), message, std::string_view(*sig).substr(kBodyAt))) {
    return base::Fail("release signature verification failed");
  }
  return base::Ok();
}

base::Status Ed25519Verifier::Verify(const base::Context& ctx, std::string_view key_id, std::string_view message,
                                     std::string_view signature) const {
  TAVREL_TRY(ctx.Err());
  const std::string id(base::TrimSpace(key_id));
  const auto it = Keys.find(id);
  // An entry with empty key text counts as a missing key, not as a parse failure.
  if (it == Keys.end() || it->second.empty()) return base::Fail(base::Errorf("release key %q is not trusted", id));
  if (base::Status st = VerifySignifySignature(it->second, message, signature); !st) {
    return base::Fail(base::Errorf("release key %q: %w", id, st.error()));
  }
  return base::Ok();
}

}  // namespace tavrel::releaseenvelope
