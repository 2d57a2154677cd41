// signify.hpp: release keys and detached signatures in the signify format, and the keyring that checks them.
//
// Package releaseenvelope holds the signed documents of a release channel
// (envelope.hpp), the signatures that protect them (this file) and the
// resolver that reads and checks one release (resolver.hpp). A signify file
// is two lines: "untrusted comment: <text>" and the standard base64 of a
// payload, "Ed" + an 8-byte key number + the Ed25519 public key (42 bytes)
// or signature (74 bytes) over the exact bytes of the signed file, as the
// OpenBSD signify tool writes them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::releaseenvelope {

// The largest signify file (key or signature) read or parsed.
inline constexpr size_t kMaxSignifyBytes = 2048;

// The key file in canonical form: comment line, LF, payload line, LF. CR LF
// line ends and a missing final LF are accepted. Failures: "invalid signify
// public key", "invalid signify public key line ending", "invalid signify
// public key comment", "invalid signify public key payload".
[[nodiscard]] base::Result<std::string> CanonicalSignifyPublicKey(std::string_view key_file);

// Checks signature_file (a whole signify signature) over message with
// key_file (a whole signify public key). The key numbers are compared in
// constant time before any Ed25519 computation. Failures: "parse release
// key: %w", "parse release signature: %w" (with "invalid signify file",
// "invalid signify comment", "invalid signify base64 payload", "unsupported
// signify algorithm"), "release signature was made with a different key",
// "release signature verification failed".
[[nodiscard]] base::Status VerifySignifySignature(std::string_view key_file, std::string_view message,
                                                  std::string_view signature_file);

// Checks a signature under the release key a key identifier names.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  [[nodiscard]] virtual base::Status Verify(const base::Context& ctx, std::string_view key_id, std::string_view message,
                                            std::string_view signature) const = 0;
};

// The trusted keyring: release key identifier -> canonical public-key text.
// Built once at start-up and only read afterwards.
struct Ed25519Verifier final : SignatureVerifier {
  std::map<std::string, std::string, std::less<>> Keys;

  // Fails with the context's error when it has ended, "release key %q is not
  // trusted" for an identifier (trimmed) without a key, else "release key
  // %q: %w" around VerifySignifySignature's failure.
  [[nodiscard]] base::Status Verify(const base::Context& ctx, std::string_view key_id, std::string_view message,
                                    std::string_view signature) const override;
};

// The identifier rule of release key identifiers and of every identifier of
// the release documents: ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$.
bool ValidIdentifier(std::string_view s);

}  // namespace tavrel::releaseenvelope
