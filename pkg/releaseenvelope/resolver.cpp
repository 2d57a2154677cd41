// resolver.cpp: signatures first, then the envelope, the component and its manifest.
#include "pkg/releaseenvelope/resolver.hpp"

#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::releaseenvelope {
namespace {

// The first trusted key (in list order) whose signature over message holds.
base::Result<std::string> FindSigningKey(const base::Context& ctx, const SignatureVerifier& verifier,
                                         const std::vector<std::string>& trusted, std::string_view message,
                                         std::string_view signature) {
  // Holds trimmed IDs, so "k1" and " k1" in the list cost one verification.
  std::set<std::string, std::less<>> tried;
  for (const std::string& given : trusted) {
    const std::string id(base::TrimSpace(given));
    // A malformed entry ends the search with an error instead of being skipped, even if a later
    // key would match. An earlier key that verifies returns before the entry is reached.
    if (!ValidIdentifier(id)) return base::Fail(base::Errorf("trusted key ID %q is invalid", id));
    if (!tried.insert(id).second) continue;
    // Why one key failed is dropped; if none verifies, the caller gets the single message below.
    if (verifier.Verify(ctx, id, message, signature)) return id;
  }
  return base::Fail("signature does not match any trusted release key");
}

// ParseArtifactManifest checks a manifest only by itself; this ties it to the envelope. A
// well-signed manifest with sequence 6 fails under an envelope with sequence 7. The manifest's
// version has no counterpart in the envelope and is not compared.
bool SameRelease(const Envelope& e, const Component& c, const ArtifactManifest& m) {
  return m.ReleaseID == e.ReleaseID && m.Sequence == e.Sequence && m.SecurityEpoch == e.SecurityEpoch &&
         m.KeyID == e.KeyID && m.Component == c.Name && m.Platform == c.Platform;
}

}  // namespace

// The default for fetchers that do not override it: it touches neither path nor destination.
base::Status Fetcher::CatToFile(const base::Context&, std::string_view, const std::filesystem::path&) {
  return base::Fail(std::string(kFileReadsNotOffered));
}

// Joins text without checking it: "stable" gives "channels/stable.v2.json". Resolve applies the
// path rule to whatever it is given.
std::string ChannelPath(std::string_view channel) { return "channels/" + std::string(channel) + ".v2.json"; }

base::Result<Resolved> Resolver::Resolve(const base::Context& ctx, std::string_view channel_path,
                                         std::string_view component, std::string_view platform) const {
  if (Fetcher == nullptr || Verifier == nullptr || TrustedKeys.empty()) {
    return base::Fail("release resolver requires fetcher, verifier and trusted keyring");
  }
  // The clean form is used from here on, for the envelope and for its ".sig" beside it.
  auto channel = SafeRelativePath(channel_path);
  if (!channel) return base::Fail(base::Errorf("channel path: %w", channel.error()));

  auto envelope_bytes = Fetcher->Cat(ctx, *channel, kMaxDocumentBytes);
  if (!envelope_bytes) return base::Fail(base::Errorf("fetch release envelope: %w", envelope_bytes.error()));
  auto envelope_sig = Fetcher->Cat(ctx, *channel + ".sig", kMaxSignifyBytes);
  if (!envelope_sig) return base::Fail(base::Errorf("fetch release envelope signature: %w", envelope_sig.error()));
  // Runs over the same bytes that are parsed below, so the text that was signed is the text that
  // is read.
  auto key = FindSigningKey(ctx, *Verifier, TrustedKeys, *envelope_bytes, *envelope_sig);
  if (!key) return base::Fail(base::Errorf("verify release envelope: %w", key.error()));

  // Read after the fetches, so time spent on them counts towards the expiry.
  const base::WallTime now = Now != nullptr ? Now->WallNow() : base::Clock::Real()->WallNow();
  auto envelope = ParseEnvelope(*envelope_bytes, now);
  if (!envelope) return base::Fail(base::Errorf("parse release envelope: %w", envelope.error()));
  // key_id is the envelope's own claim. It must name the key that really verified it, even when
  // both keys are in the trusted list.
  if (envelope->KeyID != *key) {
    return base::Fail(base::Errorf("release envelope key_id %q does not match signing key %q", envelope->KeyID, *key));
  }
  // Select matches exactly, hence the trimming here. Its error is passed on without a prefix,
  // unlike those of the other steps.
  Component selected = TAVREL_TRY(envelope->Select(base::TrimSpace(component), base::TrimSpace(platform)));

  auto manifest_bytes = Fetcher->Cat(ctx, selected.Manifest, kMaxDocumentBytes);
  if (!manifest_bytes) return base::Fail(base::Errorf("fetch artifact manifest: %w", manifest_bytes.error()));
  auto manifest_sig = Fetcher->Cat(ctx, selected.Manifest + ".sig", kMaxSignifyBytes);
  if (!manifest_sig) return base::Fail(base::Errorf("fetch artifact manifest signature: %w", manifest_sig.error()));
  // The manifest counts only under the key that signed its envelope.
  if (base::Status st = Verifier->Verify(ctx, *key, *manifest_bytes, *manifest_sig); !st) {
    return base::Fail(base::Errorf("verify artifact manifest: %w", st.error()));
  }
  auto manifest = ParseArtifactManifest(*manifest_bytes);
  if (!manifest) return base::Fail(base::Errorf("parse artifact manifest: %w", manifest.error()));
  // The signature shows who signed the manifest, not that it belongs to this release and
  // component.
  if (!SameRelease(*envelope, selected, *manifest)) {
    return base::Fail("artifact manifest identity does not match release envelope");
  }
  // The moves come last because the comparison above still reads these objects. No installed
  // high-water mark is consulted in Resolve; CheckHighWater takes the envelope for that.
  return Resolved{.Envelope = std::move(*envelope),
                  .Component = std::move(selected),
                  .Manifest = std::move(*manifest),
                  .SigningKeyID = std::move(*key)};
}

}  // namespace tavrel::releaseenvelope
