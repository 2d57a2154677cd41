// release.hpp: a release's files as the distribution repository holds them, and hostile variants.
//
// A release is the channel envelope "channels/<channel>.v2.json", the
// component's manifest "releases/<release_id>/<platform>/manifest.json", a
// detached signify signature beside each, and the bundle beside the
// manifest. The documents are written as a release maker writes them: JSON
// indented by two spaces with a final line feed, members in record order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/testing/releasegen/signing.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::releasegen {

struct ReleaseSpec {
  std::string channel = "stable";
  std::string release_id = "tavrel-0.3.0";
  uint64_t sequence = 1;
  uint64_t security_epoch = 1;
  std::string key_id;  // empty: the build test key's identifier
  std::string version = "0.3.0";
  std::string component = "desktop";
  std::string platform = "linux-amd64";
  // RFC 3339; empty: 30 days after now.
  std::string expires_at;
  std::string bundle;  // the bundle's bytes (PackTarGz)
  std::string bundle_name = "tavrel-bundle.tar.gz";
  std::string bundle_kind = "bundle";
};

// What a generated release is and how it lies in the repository.
struct Release {
  std::map<std::string, std::string> files;  // repository path -> bytes
  std::string envelope_path;                 // channels/<channel>.v2.json
  std::string manifest_path;                 // releases/<id>/<platform>/manifest.json
  std::string bundle_path;                   // beside the manifest
};

// Faults of a release the resolver must refuse (or, for the artifact
// faults, the bundle stager).
enum class Hostile {
  kOtherKey,                   // envelope and manifest signed by a key nobody trusts
  kEnvelopeNamesOtherKey,      // signed by the trusted key, "key_id" names another
  kManifestOtherKey,           // the manifest alone signed by another key
  kManifestSequenceOff,        // the manifest's "sequence" one above the envelope's
  kExpired,                    // "expires_at" one second in the past
  kCRLFSignature,              // the envelope's signature with CR LF line ends
  kKeyNumberOff,               // the trusted key's signature under another key number
  kEnvelopeTampered,           // a byte of the envelope changed after signing
  kOversizeEnvelope,           // envelope one byte over 1 MiB (signed)
  kOversizeEnvelopeSignature,  // signature file one byte over 2048
  kOversizeManifest,           // manifest one byte over 1 MiB (signed)
  kTrailingValue,              // a second JSON object after the envelope (signed)
  kDuplicateMember,            // "sequence" twice in the envelope (signed)
  kWrongBundleDigest,          // the manifest names another SHA-256 for the bundle
  kWrongBundleSize,            // the manifest names another size for the bundle
  kTwoBundles,                 // a "bundle" and a "bundle-native-files" artifact
  kNoBundle,                   // the one artifact of another kind
};

// The release described, signed by key; its envelope and manifest name the
// described key_id, else the build test key's identifier.
[[nodiscard]] base::Result<Release> MakeRelease(const ReleaseSpec& spec, const SigningKey& key);

// The same with one fault; the faults that need another key make a fresh one.
[[nodiscard]] base::Result<Release> MakeHostileRelease(const ReleaseSpec& spec, const SigningKey& key, Hostile fault);

// The envelope and manifest texts of a described release (unsigned), for
// tests that edit them.
std::string EnvelopeText(const ReleaseSpec& spec);
std::string ManifestText(const ReleaseSpec& spec);

}  // namespace tavrel::releasegen
