// envelope.hpp: the channel envelope and the artifact manifest of a release, and one verified release choice.
//
// The envelope says which release is current on a channel, its anti-rollback
// numbers (sequence, security epoch), the key that signed it, until when it is
// valid and where each component's artifact manifest lies; the manifest lists
// the artifacts of one component of that release. Both are strict JSON: one
// object, no unknown or repeated members, nothing after it. Neither is parsed
// before its signature was checked over its raw bytes (resolver.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::releaseenvelope {

// The largest envelope or manifest read or parsed.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

// One component of an envelope: JSON "name", "platform", "manifest".
struct Component {
  std::string Name;      // identifier ("desktop")
  std::string Platform;  // identifier ("linux-amd64")
  std::string Manifest;  // canonical relative path ending in "/manifest.json"
  friend bool operator==(const Component&, const Component&) = default;
};

// The channel envelope (JSON keys in parentheses).
struct Envelope {
  int64_t SchemaVersion = 0;          // "schema_version", 2
  std::string ReleaseID;              // "release_id"
  uint64_t Sequence = 0;              // "sequence", non-zero
  uint64_t SecurityEpoch = 0;         // "security_epoch", non-zero
  std::string KeyID;                  // "key_id"
  std::string ExpiresAt;              // "expires_at", RFC 3339 as written
  base::WallTime Expires{};           // ExpiresAt parsed
  std::vector<Component> Components;  // "components", at least one

  // The first component of that name and platform (exact match). Failure:
  // "release has no component %s/%s".
  [[nodiscard]] base::Result<Component> Select(std::string_view name, std::string_view platform) const;
};

// One artifact of a manifest: JSON "source", "sha256", "size", "kind".
struct Artifact {
  std::string Source;  // canonical relative path, relative to the manifest's folder
  std::string SHA256;  // 64 lower-case hexadecimal characters
  int64_t Size = 0;    // bytes, above 0
  std::string Kind;    // identifier: "bundle", "bundle-native-files", ...
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The artifact manifest of one component of one release.
struct ArtifactManifest {
  int64_t SchemaVersion = 0;        // "schema_version", 2
  std::string ReleaseID;            // "release_id"
  uint64_t Sequence = 0;            // "sequence"
  uint64_t SecurityEpoch = 0;       // "security_epoch"
  std::string KeyID;                // "key_id"
  std::string Component;            // "component"
  std::string Platform;             // "platform"
  std::string Version;              // "version": the version this release installs
  std::vector<Artifact> Artifacts;  // "artifacts", at least one
};

// One verified release choice: the envelope, the selected component (its
// manifest path cleaned), its manifest and the trusted key that verified
// both documents.
struct Resolved {
  releaseenvelope::Envelope Envelope;
  releaseenvelope::Component Component;
  ArtifactManifest Manifest;
  std::string SigningKeyID;
};

// Parses and checks an envelope. A zero now skips the expiry test; an expiry
// not later than now is expired. Failures, in the order checked: the strict
// decoding's ("document contains trailing JSON value", "document contains
// trailing data: %w", the decoder's), "unsupported envelope schema_version
// %d", "%s is invalid" (release_id, key_id), "sequence and security_epoch must
// be positive", "expires_at must be RFC3339: %w", "release envelope expired at
// %s", "release envelope has no components", "component %d: %w", "component
// %d manifest must be a safe path ending in /manifest.json", "duplicate
// component %s/%s".
[[nodiscard]] base::Result<Envelope> ParseEnvelope(std::string_view bytes, base::WallTime now);

// Parses and checks a manifest. Failures: the strict decoding's,
// "unsupported artifact manifest schema_version %d", "%s is invalid",
// "sequence and security_epoch must be positive", "artifact manifest has no
// artifacts", "artifact %d source: %w", "artifact %d sha256 must be 64
// lowercase hexadecimal characters", "artifact %d size must be positive",
// "artifact %d: %w", "duplicate artifact source %q".
[[nodiscard]] base::Result<ArtifactManifest> ParseArtifactManifest(std::string_view bytes);

// Where an artifact lies in the distribution repository: its source taken
// relative to the folder of the component's manifest, cleaned
// ("a/b/manifest.json" and "x.tar.gz" give "a/b/x.tar.gz").
std::string ArtifactPath(std::string_view manifest_path, std::string_view source);

// The safe relative path rule: backslashes become "/", blanks around are
// trimmed, and the text must already be the clean relative form (not empty,
// ".", "..", "../…" or "/…"). Returns the clean form; failure: "must be a
// canonical relative path".
[[nodiscard]] base::Result<std::string> SafeRelativePath(std::string_view path);

}  // namespace tavrel::releaseenvelope
