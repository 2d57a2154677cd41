// release_documents_fuzz.cpp: an envelope, a manifest and a signify file as a
// distribution repository may hold them, parsed as the resolver parses them.
// Whatever is accepted keeps the rules a reader of the result relies on: a
// component's manifest and an artifact's source are canonical relative paths
// (the manifest's ending in "/manifest.json"), identifiers hold, numbers are
// positive, and a canonical key is canonical again.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/releaseenvelope/envelope.hpp"
#include "pkg/releaseenvelope/signify.hpp"

namespace {

using namespace tavrel::releaseenvelope;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Canonical(const std::string& path) {
  auto again = SafeRelativePath(path);
  return again.has_value() && *again == path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto e = ParseEnvelope(bytes, {})) {
    Check(e->SchemaVersion == 2 && e->Sequence > 0 && e->SecurityEpoch > 0 && !e->Components.empty());
    Check(ValidIdentifier(e->ReleaseID) && ValidIdentifier(e->KeyID));
    for (const Component& c : e->Components) {
      Check(ValidIdentifier(c.Name) && ValidIdentifier(c.Platform));
      Check(Canonical(c.Manifest) && c.Manifest.ends_with("/manifest.json"));
    }
  }
  if (auto m = ParseArtifactManifest(bytes)) {
    Check(m->SchemaVersion == 2 && !m->Artifacts.empty() && ValidIdentifier(m->Version));
    for (const Artifact& a : m->Artifacts) Check(Canonical(a.Source) && a.Size > 0 && a.SHA256.size() == 64);
  }
  if (auto key = CanonicalSignifyPublicKey(bytes)) {
    auto again = CanonicalSignifyPublicKey(*key);
    Check(again.has_value() && *again == *key);
  }
  (void)VerifySignifySignature(bytes, bytes, bytes);
  return 0;
}
