// resolver.hpp: which release this installation should run, as one verified answer.
//
// The resolver reads the channel envelope and its signature, checks the
// signature over the envelope's raw bytes against the trusted keyring before
// anything is parsed, parses and checks the envelope, selects this
// installation's component, then reads, checks (with the envelope's key
// only) and parses its artifact manifest and holds it to the envelope's
// identity. Every read is capped: a signature at kMaxSignifyBytes, an
// envelope or manifest at kMaxDocumentBytes; a file one byte longer is
// refused and its read stops there. Nothing of a release runs here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/releaseenvelope/envelope.hpp"
#include "pkg/releaseenvelope/signify.hpp"

namespace tavrel::releaseenvelope {

// Reads files of the update distribution repository by their path relative
// to the repository (svnfetch::SVN over Subversion; a test's stand-in).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The whole file, at most max_bytes: a longer file fails with "%s: file
  // exceeds %d bytes" (the path, max_bytes) and is read no further than one
  // byte past the cap.
  [[nodiscard]] virtual base::Result<std::string> Cat(const base::Context& ctx, std::string_view path,
                                                      size_t max_bytes) = 0;
  // Streams the file into dest (for bundles); a fetcher that cannot answers
  // "distribution file reads are not offered".
  [[nodiscard]] virtual base::Status CatToFile(const base::Context& ctx, std::string_view path,
                                               const std::filesystem::path& dest);
};

// The one refusal of a fetcher without file reads.
inline constexpr std::string_view kFileReadsNotOffered = "distribution file reads are not offered";

// One verified release of a channel: what the update service asks on every
// status refresh, plan and installation.
class ReleaseResolver {
 public:
  virtual ~ReleaseResolver() = default;
  [[nodiscard]] virtual base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view channel_path,
                                                       std::string_view component, std::string_view platform) const = 0;
};

// The resolver over a distribution repository. Fields as the system names
// them; the pointers are not owned and must outlive every Resolve.
struct Resolver final : ReleaseResolver {
  releaseenvelope::Fetcher* Fetcher = nullptr;
  const SignatureVerifier* Verifier = nullptr;
  std::vector<std::string> TrustedKeys;  // tried in this order
  // The clock of the expiry test; null: the system clock.
  base::Clock* Now = nullptr;

  // One verified release. Failures (each the first one met, in this order):
  // "release resolver requires fetcher, verifier and trusted keyring",
  // "channel path: %w", "fetch release envelope: %w", "fetch release
  // envelope signature: %w", "verify release envelope: %w" (with "trusted key
  // ID %q is invalid" or "signature does not match any trusted release
  // key"), "parse release envelope: %w", "release envelope key_id %q does not
  // match signing key %q", "release has no component %s/%s", "fetch artifact
  // manifest: %w", "fetch artifact manifest signature: %w", "verify artifact
  // manifest: %w", "parse artifact manifest: %w", "artifact manifest identity
  // does not match release envelope".
  [[nodiscard]] base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view channel_path,
                                               std::string_view component, std::string_view platform) const override;
};

// "channels/" + channel + ".v2.json": where a channel's envelope lies.
std::string ChannelPath(std::string_view channel);

}  // namespace tavrel::releaseenvelope
