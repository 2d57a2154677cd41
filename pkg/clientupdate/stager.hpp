// stager.hpp: the update bundle stager: the download cache of verified
// bundles and their unpacking into private staging folders.
//
// Package clientupdate is the daemon's side of self-update: the update state
// that refuses rollbacks (state.hpp), the bundle stager (this file) and the
// installer that swaps the program files of the installation folder
// (installer.hpp). The stager never holds a bundle in memory: a cached
// bundle is read once, from one descriptor, for its digest and its
// unpacking together, and what was unpacked is used only once the digest
// over the whole file matched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientupdate/tar_reader.hpp"
#include "pkg/releaseenvelope/resolver.hpp"

namespace tavrel::clientupdate {

// One artifact of a release's signed artifact manifest ("source", "sha256",
// "size", "kind"), as the resolver verified it.
struct Artifact {
  std::string Source;  // canonical relative path beside the manifest
  std::string SHA256;  // 64 lower-case hexadecimal characters
  int64_t Size = 0;
  std::string Kind;  // the stager reads "bundle" and "bundle-native-files"
};

// What the stager and the installer read of a resolved, verified release:
// the component's manifest path in the distribution repository (its
// "manifest") and the manifest's artifacts in their order.
struct Resolved {
  std::string ManifestPath;
  std::vector<Artifact> Artifacts;
};

// Reads files of the distribution repository. Cat answers a whole file;
// a fetcher that can stream a file to disk offers CatToFile and is then
// always used that way (it may keep destination + ".part" while it works).
class ArtifactFetcher {
 public:
  virtual ~ArtifactFetcher() = default;
  [[nodiscard]] virtual base::Result<std::string> Cat(const base::Context& ctx, std::string_view path) = 0;
  [[nodiscard]] virtual bool OffersCatToFile() const { return false; }
  [[nodiscard]] virtual base::Status CatToFile(const base::Context& ctx, std::string_view path,
                                               const std::filesystem::path& destination);
};

// The distribution reader the resolver reads with, as the stager's
// fetcher: files stream to disk, and a whole-file read stops past the
// largest bundle.
std::unique_ptr<ArtifactFetcher> DistributionArtifacts(std::unique_ptr<releaseenvelope::Fetcher> reader);

// The default limits: the bundle file and, apart, the unpacked regular
// files (512 MiB); the archive's entries.
inline constexpr int64_t kDefaultMaxBundleSize = int64_t{512} << 20;
inline constexpr int kDefaultMaxFiles = 4096;

// One file an update may place in the installation folder.
struct ManagedFile {
  std::string Source;            // inside the unpacked bundle, relative, "/" separators
  std::filesystem::path Target;  // absolute, in the installation folder
  std::string Detail;            // shown in the plan
  bool Optional = false;
};

// An unpacked bundle in its private folder; the folder is removed with its
// owner (or by Remove).
class StagedBundle {
 public:
  StagedBundle() = default;
  StagedBundle(std::filesystem::path root, clientupdate::Artifact artifact)
      : root_(std::move(root)), artifact_(std::move(artifact)) {}
  StagedBundle(StagedBundle&& o) noexcept;
  StagedBundle& operator=(StagedBundle&& o) noexcept;
  StagedBundle(const StagedBundle&) = delete;
  StagedBundle& operator=(const StagedBundle&) = delete;
  ~StagedBundle();

  const std::filesystem::path& Root() const { return root_; }
  const clientupdate::Artifact& Artifact() const { return artifact_; }
  // Removes the folder with everything in it; nothing when already gone.
  [[nodiscard]] base::Status Remove();

 private:
  std::filesystem::path root_;
  clientupdate::Artifact artifact_;
};

struct DownloadProgressReport {
  int64_t Have = 0;
  int64_t Total = 0;
  bool Done = false;
};

// Downloads, verifies and unpacks bundles. Root is the staging root (blank:
// the daemon's private work folder); the cache is Root/downloads (0700),
// its bundles 0600, each staging folder Root/tavrel-client-bundle-* (0700).
struct BundleStager {
  std::unique_ptr<ArtifactFetcher> Fetcher;
  std::string Root;
  int64_t MaxBundleSize = 0;  // <= 0: kDefaultMaxBundleSize
  int MaxFiles = 0;           // <= 0: kDefaultMaxFiles

  // Makes sure a verified copy of the release's bundle lies in the cache and
  // returns its path. A fetch is stopped once it holds more bytes than the
  // signed size. Errors: "bundle stager is incomplete", "artifact manifest
  // contains more than one bundle", "artifact manifest contains no bundle",
  // "bundle size %d exceeds limit %d", "bundle SHA-256 %q is malformed",
  // "fetch bundle: %w" (a fetch past the signed size: "bundle download
  // exceeds its signed size %d"), "bundle size mismatch: got %d, want %d",
  // "bundle SHA-256 mismatch", file-system errors.
  [[nodiscard]] base::Result<std::filesystem::path> Download(const base::Context& ctx, const Resolved& release) const;
  // How far the download has come, from file sizes alone.
  [[nodiscard]] DownloadProgressReport DownloadProgress(const Resolved& release) const;
  // Downloads when needed, then reads the cached file once: its size and
  // SHA-256 over every byte are checked while the archive is unpacked into a
  // new staging folder, and the folder is handed out only when they match
  // (a mismatch removes it, and removes the cached file for a digest).
  // A native-files bundle's native folder is checked through VerifyFiles.
  // Errors: those of Download, "bundle size mismatch: got %d, want %d",
  // "bundle SHA-256 mismatch", "open bundle gzip: %w", "read bundle tar: %w",
  // "unsafe bundle path %q", "duplicate bundle entry %q", "bundle contains
  // more than %d entries", "expanded bundle exceeds size limit", "bundle
  // entry %q has forbidden type %d", "native-files bundle has no inventory:
  // %w", the native checks' errors.
  [[nodiscard]] base::Result<StagedBundle> Stage(const base::Context& ctx, const Resolved& release) const;
};

// Stage's step after the download: reads the cached bundle from one
// descriptor, unpacking it into a new folder root/tavrel-client-bundle-*
// while its size and SHA-256 are taken over every byte, and hands the folder
// out only when both match the artifact's. A digest mismatch wins over an
// unpacking error, removes the folder and the cached file; a size mismatch
// leaves the file for the next download to replace.
[[nodiscard]] base::Result<StagedBundle> StageCachedBundle(const std::filesystem::path& cached,
                                                           const Artifact& artifact, const std::filesystem::path& root,
                                                           int max_files, int64_t max_bytes);

// Reads bundle_dir/bin/native-svn.json (none: no native files), checks the
// staged native folder with VerifyFiles and lists where each file goes in
// install_dir/native-svn/<id>.
[[nodiscard]] base::Result<std::vector<ManagedFile>> NativeBundleFiles(const std::filesystem::path& bundle_dir,
                                                                       const std::filesystem::path& install_dir);

// An archive entry's name as it is unpacked, or "unsafe bundle path %q".
[[nodiscard]] base::Result<std::string> SafeArchivePath(std::string_view name, bool directory);

// Unpacks the gzip-compressed tar archive read from raw into destination
// (an existing, empty, private folder) under the entry and byte limits.
// raw is read only as far as the end-of-archive marker.
[[nodiscard]] base::Status ExtractTarGzip(ByteSource& raw, const std::filesystem::path& destination, int max_entries,
                                          int64_t max_bytes);

}  // namespace tavrel::clientupdate
