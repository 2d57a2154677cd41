#include "internal/sshconv/ed25519_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::sshconv {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic("openssh-key-v1\0", 15);
constexpr size_t kSeedBytes = 32;
constexpr size_t kPublicBytes = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads the SSH wire format: big-endian lengths and length-prefixed strings.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = static_cast<uint32_t>(static_cast<unsigned char>(data_[0])) << 24 |
        static_cast<uint32_t>(static_cast<unsigned char>(data_[1])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(data_[2])) << 8 |
        static_cast<uint32_t>(static_cast<unsigned char>(data_[3]));
    data_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view& s) {
    uint32_t n = 0;
    if (!U32(n) || data_.size() < n) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool Bytes(std::string_view& s, size_t n) {
    if (data_.size() < n) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return data_; }
  bool done() const { return data_.empty(); }

 private:
  std::string_view data_;
};

base::Error KeyFileError(KeyFileProblem problem, std::string text) {
  return base::Error::WithPayload(KeyFileFailure{problem}, std::move(text));
}
base::Error Malformed() { return KeyFileError(KeyFileProblem::kMalformed, "not an OpenSSH private key"); }

base::Result<std::string> PublicOfSeed(std::string_view seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) return base::Fail("ed25519: cannot load private key");
  std::string pub(kPublicBytes, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kPublicBytes) {
    return base::Fail("ed25519: cannot derive public key");
  }
  return pub;
}

std::string BlobOf(std::string_view public_key) {
  std::string blob;
  PutString(blob, kEd25519Type);
  PutString(blob, public_key);
  return blob;
}

// The raw key of an Ed25519 wire encoding, or nothing.
std::optional<std::string_view> Ed25519OfBlob(std::string_view blob) {
  Reader r(blob);
  std::string_view type, key;
  if (!r.String(type) || type != kEd25519Type || !r.String(key) || key.size() != kPublicBytes || !r.done()) {
    return std::nullopt;
  }
  return key;
}

base::Status FillRandom(const RandomSource& random, std::span<unsigned char> out) {
  if (random) return random(out);
  return SecureRandom(out);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsKeyAlgorithm(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "ssh-rsa",
      "ssh-dss",
      "ssh-ed25519",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "sk-ssh-ed25519@openssh.com",
      "ssh-rsa-cert-v01@openssh.com",
      "ssh-dss-cert-v01@openssh.com",
      "ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "sk-ssh-ed25519-cert-v01@openssh.com",
  };
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The end of the first field, where an options field may hold quoted blanks.
size_t FieldEnd(std::string_view line, bool quoted) {
  bool in_quote = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\' && in_quote && i + 1 < line.size()) {
      ++i;
      continue;
    }
    if (quoted && c == '"') in_quote = !in_quote;
    if (!in_quote && (c == ' ' || c == '\t')) return i;
  }
  return line.size();
}

// One "type base64 [comment]" line (options already removed).
std::optional<AuthorizedKeyEntry> ParseKeyLine(std::string_view line) {
  size_t end = FieldEnd(line, false);
  std::string_view type = line.substr(0, end);
  if (!IsKeyAlgorithm(type)) return std::nullopt;
  std::string_view rest = TrimSpace(line.substr(end));
  size_t b64_end = FieldEnd(rest, false);
  auto blob = base::json::Base64Decode(rest.substr(0, b64_end));
  if (!blob.has_value() || blob->empty()) return std::nullopt;
  Reader r(*blob);
  std::string_view named;
  if (!r.String(named) || named != type) return std::nullopt;
  if (type == kEd25519Type && !Ed25519OfBlob(*blob)) return std::nullopt;
  AuthorizedKeyEntry e;
  e.type = std::string(type);
  e.blob = std::move(*blob);
  e.comment = std::string(TrimSpace(rest.substr(b64_end)));
  return e;
}

}  // namespace

base::Status SecureRandom(std::span<unsigned char> out) {
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return base::Fail("secure random source failed");
  return base::Ok();
}

Ed25519Key::Ed25519Key(Ed25519Key&& o) noexcept
    : seed_(std::move(o.seed_)), public_(std::move(o.public_)), comment_(std::move(o.comment_)) {
  o.seed_.clear();
}

Ed25519Key& Ed25519Key::operator=(Ed25519Key&& o) noexcept {
  if (this != &o) {
    Wipe(seed_);
    seed_ = std::move(o.seed_);
    public_ = std::move(o.public_);
    comment_ = std::move(o.comment_);
    o.seed_.clear();
  }
  return *this;
}

Ed25519Key::~Ed25519Key() { Wipe(seed_); }

base::Result<Ed25519Key> Ed25519Key::Generate(const RandomSource& random) {
  std::array<unsigned char, kSeedBytes> seed{};
  base::Status st = FillRandom(random, seed);
  if (!st.has_value()) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return base::Fail(st.error());
  }
  auto key = FromSeed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

base::Result<Ed25519Key> Ed25519Key::FromSeed(std::string_view seed) {
  if (seed.size() != kSeedBytes) return base::Fail("ed25519 seed must be 32 bytes");
  Ed25519Key key;
  key.seed_.reserve(kSeedBytes);  // one buffer, so no stale copy is left by a reallocation
  key.seed_.assign(seed);
  key.public_ = TAVREL_TRY(PublicOfSeed(seed));
  return key;
}

base::Result<Ed25519Key> Ed25519Key::ParseOpenSSH(std::string_view pem) {
  std::string_view text = TrimSpace(pem);
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return base::Fail(Malformed());
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string b64;
  b64.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) b64 += c;
  }
  auto decoded = base::json::Base64Decode(b64);
  if (!decoded.has_value()) return base::Fail(Malformed());
  std::string raw = std::move(*decoded);
  base::ScopeExit guard([&secret = raw] { Wipe(secret); });

  std::string_view body(raw);
  if (!body.starts_with(kMagic)) return base::Fail(Malformed());
  Reader r(body.substr(kMagic.size()));
  std::string_view cipher, kdf, kdf_options, public_blob, private_section;
  uint32_t count = 0;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdf_options) || !r.U32(count)) return base::Fail(Malformed());
  if (cipher != "none" || kdf != "none") {
    return base::Fail(KeyFileError(KeyFileProblem::kEncrypted, "private key is encrypted"));
  }
  if (count != 1 || !r.String(public_blob) || !r.String(private_section) || !r.done()) {
    return base::Fail(Malformed());
  }
  Reader pub_reader(public_blob);
  std::string_view type;
  if (!pub_reader.String(type)) return base::Fail(Malformed());
  if (type != kEd25519Type) {
    return base::Fail(KeyFileError(KeyFileProblem::kNotEd25519,
                                   base::Sprintf("private key type %s is not ssh-ed25519", std::string(type))));
  }
  auto pub_of_blob = Ed25519OfBlob(public_blob);
  if (!pub_of_blob) return base::Fail(Malformed());

  Reader p(private_section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view priv_type, pub, priv, comment;
  if (!p.U32(check1) || !p.U32(check2) || check1 != check2 || !p.String(priv_type) || priv_type != kEd25519Type ||
      !p.String(pub) || pub != *pub_of_blob || !p.String(priv) || priv.size() != kSeedBytes + kPublicBytes ||
      priv.substr(kSeedBytes) != pub || !p.String(comment)) {
    return base::Fail(Malformed());
  }
  // Padding is 1, 2, 3, ... up to the cipher's block size.
  std::string_view pad = p.rest();
  if (pad.size() >= 8) return base::Fail(Malformed());
  for (size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<unsigned char>(pad[i]) != i + 1) return base::Fail(Malformed());
  }
  auto key = FromSeed(priv.substr(0, kSeedBytes));
  if (!key.has_value() || key->public_ != pub) return base::Fail(Malformed());
  key->comment_ = std::string(comment);
  return key;
}

base::Result<std::string> Ed25519Key::EncodeOpenSSH(std::string_view comment, const RandomSource& random) const {
  if (empty()) return base::Fail("ed25519: empty key");
  std::array<unsigned char, 4> check{};
  TAVREL_TRY(FillRandom(random, check));
  const uint32_t checkint = static_cast<uint32_t>(check[0]) << 24 | static_cast<uint32_t>(check[1]) << 16 |
                            static_cast<uint32_t>(check[2]) << 8 | static_cast<uint32_t>(check[3]);
  // Every buffer that holds the seed is sized up front and wiped.
  std::string section;
  section.reserve(64 + kSeedBytes + 2 * kPublicBytes + comment.size() + 16);
  PutU32(section, checkint);
  PutU32(section, checkint);
  PutString(section, kEd25519Type);
  PutString(section, public_);
  PutU32(section, static_cast<uint32_t>(kSeedBytes + kPublicBytes));
  section += seed_;
  section += public_;
  PutString(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  std::string raw;
  raw.reserve(kMagic.size() + 64 + public_.size() + section.size() + 16);
  raw += kMagic;
  PutString(raw, "none");
  PutString(raw, "none");
  PutString(raw, "");
  PutU32(raw, 1);
  PutString(raw, PublicBlob());
  PutString(raw, section);
  Wipe(section);
  std::string b64 = base::json::Base64Encode(raw);
  Wipe(raw);
  std::string pem;
  pem.reserve(kBegin.size() + kEnd.size() + b64.size() + b64.size() / 70 + 4);
  pem += kBegin;
  pem += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    pem.append(b64, i, 70);
    pem += '\n';
  }
  pem += kEnd;
  pem += '\n';
  Wipe(b64);
  return pem;
}

std::string Ed25519Key::PublicBlob() const { return BlobOf(public_); }
std::string Ed25519Key::AuthorizedKey() const { return AuthorizedKeyOf(PublicBlob()); }
std::string Ed25519Key::Fingerprint() const { return FingerprintOf(PublicBlob()); }

base::Result<std::string> Ed25519Key::Sign(std::string_view message) const {
  if (empty()) return base::Fail("ed25519: empty key");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed_), seed_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return base::Fail("ed25519: cannot load private key");
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(message), message.size()) != 1 ||
      len != sig.size()) {
    return base::Fail("ed25519: signing failed");
  }
  return sig;
}

base::Result<std::string> Ed25519Key::SignBlob(std::string_view message) const {
  std::string sig = TAVREL_TRY(Sign(message));
  std::string blob;
  PutString(blob, kEd25519Type);
  PutString(blob, sig);
  return blob;
}

base::Result<Identity> Ed25519Key::ToIdentity() const {
  std::string pem = TAVREL_TRY(EncodeOpenSSH(""));
  auto identity = ParseIdentity(pem);
  Wipe(pem);
  return identity;
}

base::Result<AuthorizedKeyEntry> ParseAuthorizedKey(std::string_view text) {
  std::string_view in = text;
  while (!in.empty()) {
    std::string_view line = in;
    std::string_view rest;
    if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
      line = in.substr(0, nl);
      rest = in.substr(nl + 1);
    }
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimSpace(line);
    in = rest;
    if (line.empty() || line.front() == '#') continue;
    std::optional<AuthorizedKeyEntry> entry = ParseKeyLine(line);
    std::string options;
    if (!entry) {
      size_t end = FieldEnd(line, true);
      options = std::string(line.substr(0, end));
      entry = ParseKeyLine(TrimSpace(line.substr(end)));
    }
    if (!entry) continue;
    entry->options = std::move(options);
    entry->rest = std::string(rest);
    return *std::move(entry);
  }
  return base::Fail("ssh: no key found");
}

base::Result<std::string> ParseBareEd25519(std::string_view text) {
  auto entry = ParseAuthorizedKey(TrimSpace(text));
  if (!entry.has_value() || entry->type != kEd25519Type || !entry->options.empty() || !entry->comment.empty() ||
      !TrimSpace(entry->rest).empty()) {
    return base::Fail("not one bare ssh-ed25519 key");
  }
  return std::move(entry->blob);
}

std::string AuthorizedKeyOf(std::string_view blob) {
  Reader r(blob);
  std::string_view type;
  if (!r.String(type)) type = kEd25519Type;
  return std::string(type) + " " + base::json::Base64Encode(blob);
}

std::string FingerprintOf(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(U(blob), blob.size(), digest);
  std::string b64 = base::json::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

bool VerifyEd25519(std::string_view public_blob, std::string_view message, std::string_view signature_blob) {
  auto pub = Ed25519OfBlob(public_blob);
  if (!pub) return false;
  Reader r(signature_blob);
  std::string_view type, sig;
  if (!r.String(type) || type != kEd25519Type || !r.String(sig) || sig.size() != 64 || !r.done()) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(*pub), pub->size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), U(sig), sig.size(), U(message), message.size()) == 1;
}

}  // namespace tavrel::sshconv
