// ed25519_key.hpp: Ed25519 keys as the enrolment writes and reads them.
//
// The installation generates several keys for a server (the installation
// identity, the reconnect key, the deploy endpoint's host key) and must write
// them in the OpenSSH private-key format with a comment that names their
// purpose, sign arbitrary messages with them and compare public halves by
// their wire encoding. The SSH library neither writes comments nor signs
// arbitrary data, so the keys are held here (OpenSSL does the curve
// arithmetic) and handed to the library only as PEM text (ToIdentity).
//
// The private seed is overwritten with zeros when a key is destroyed; PEM
// text returned by EncodeOpenSSH is the caller's to wipe (sshconv::Wipe).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/sshconv/identity.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::sshconv {

inline constexpr std::string_view kEd25519Type = "ssh-ed25519";

// Fills a buffer with random bytes. Tests pass a deterministic one; an empty
// function means the system's secure source (SecureRandom).
using RandomSource = std::function<base::Status(std::span<unsigned char>)>;
[[nodiscard]] base::Status SecureRandom(std::span<unsigned char> out);

// Why a private-key file was refused, for callers that word the cases apart.
enum class KeyFileProblem {
  kMalformed,   // not an OpenSSH private key, or damaged
  kEncrypted,   // protected by a pass phrase
  kNotEd25519,  // a well-formed key of another type
};
struct KeyFileFailure {
  KeyFileProblem problem = KeyFileProblem::kMalformed;
};

class Ed25519Key {
 public:
  Ed25519Key() = default;
  Ed25519Key(Ed25519Key&& o) noexcept;
  Ed25519Key& operator=(Ed25519Key&& o) noexcept;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  ~Ed25519Key();

  // A new key from 32 bytes of the random source.
  [[nodiscard]] static base::Result<Ed25519Key> Generate(const RandomSource& random = {});
  // The key of a 32-byte seed. Error: "ed25519 seed must be 32 bytes".
  [[nodiscard]] static base::Result<Ed25519Key> FromSeed(std::string_view seed);
  // Parses "-----BEGIN OPENSSH PRIVATE KEY-----" text. Failures carry
  // KeyFileFailure: "not an OpenSSH private key" (kMalformed), "private key
  // is encrypted" (kEncrypted), "private key type %s is not ssh-ed25519"
  // (kNotEd25519). Surrounding white space is ignored.
  [[nodiscard]] static base::Result<Ed25519Key> ParseOpenSSH(std::string_view pem);

  bool empty() const { return seed_.empty(); }

  // The OpenSSH private-key file of this key (unencrypted, PEM armour, lines
  // of 70 characters, final line feed) with the given comment.
  [[nodiscard]] base::Result<std::string> EncodeOpenSSH(std::string_view comment,
                                                        const RandomSource& random = {}) const;
  // The comment of a parsed key file (empty for generated keys).
  const std::string& comment() const { return comment_; }

  // The raw 32-byte public key.
  const std::string& public_key() const { return public_; }
  // The wire encoding: string "ssh-ed25519", string 32-byte key.
  std::string PublicBlob() const;
  // "ssh-ed25519 " and the base64 of the wire encoding; no comment.
  std::string AuthorizedKey() const;
  // "SHA256:" and the unpadded base64 of SHA-256 of the wire encoding.
  std::string Fingerprint() const;

  // The raw 64-byte Ed25519 signature of message.
  [[nodiscard]] base::Result<std::string> Sign(std::string_view message) const;
  // The SSH signature blob: string "ssh-ed25519", string the raw signature.
  [[nodiscard]] base::Result<std::string> SignBlob(std::string_view message) const;

  // The key as the SSH library's identity (for a client login or a host key).
  [[nodiscard]] base::Result<Identity> ToIdentity() const;

 private:
  std::string seed_;     // 32 bytes; wiped on destruction
  std::string public_;   // 32 bytes
  std::string comment_;  // from a parsed file
};

// One authorized-keys entry: "[options] type base64 [comment]".
struct AuthorizedKeyEntry {
  std::string options;  // the options field as written; empty when none
  std::string type;
  std::string blob;     // the decoded wire encoding
  std::string comment;  // the rest of the line, trimmed
  std::string rest;     // the text after the entry's line (further lines)
};

// Parses the first entry of text (blank lines and "#" lines before it are
// skipped). The blob must decode and name the entry's type. Error: "ssh: no
// key found".
[[nodiscard]] base::Result<AuthorizedKeyEntry> ParseAuthorizedKey(std::string_view text);

// The wire encoding of text that is, after trimming, exactly one bare
// "ssh-ed25519 base64" entry: no options, no comment, nothing after it, and a
// 32-byte key. Error: "not one bare ssh-ed25519 key".
[[nodiscard]] base::Result<std::string> ParseBareEd25519(std::string_view text);

// The authorized-keys text ("ssh-ed25519 base64") of a wire encoding.
std::string AuthorizedKeyOf(std::string_view blob);
// "SHA256:" and the unpadded base64 of SHA-256 of a wire encoding.
std::string FingerprintOf(std::string_view blob);

// Whether signature_blob (an SSH "ssh-ed25519" signature blob) is a valid
// signature of message by the Ed25519 key whose wire encoding is public_blob.
bool VerifyEd25519(std::string_view public_blob, std::string_view message, std::string_view signature_blob);

}  // namespace tavrel::sshconv
