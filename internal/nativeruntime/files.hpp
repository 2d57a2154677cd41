// files.hpp: the installed helper folder and its native-file manifest.
//
// Package nativeruntime holds the files the Subversion helper needs to run:
// the manifest that names them, the installed folder named after the
// manifest's digest, the unpacked runtimes of an embedded archive in a per-user
// cache, the cross-process leases that keep a runtime in use from being
// removed, and the sweep that removes the rest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::nativeruntime {

// The manifest's schema and the platform word of this build's runtimes.
inline constexpr std::string_view kFileManifestSchema = "tavrel.native-files/v1";
inline constexpr std::string_view kPlatform = "linux-amd64";
// The helper executable of a Linux runtime (no extension).
inline constexpr std::string_view kExecutable = "tavrel-svn";

// One file of the set.
struct FileDigest {
  std::string name;    // relative entry path with "/" separators
  std::string sha256;  // lower-case hexadecimal SHA-256 of the bytes
  int64_t size = 0;    // byte length, above 0
};

// The validated manifest.
struct FileManifest {
  std::string schema;
  std::string platform;
  std::vector<FileDigest> files;  // strictly ascending byte order of name
};

// The lower-case hexadecimal SHA-256 of bytes (64 characters).
std::string ID(std::string_view bytes);

// Decodes and validates raw manifest bytes (at most 1 MiB, one JSON object,
// no members beyond the record's, schema and platform exact, 2 to 128 files
// in ascending order, valid distinct names, lower-case digests, positive sizes
// within 256 MiB, and every required file present). Failures: "native file
// manifest too large", the decoding error, "trailing native file manifest",
// "invalid native file manifest identity", "invalid native file %q", "Windows
// file in Linux runtime", "missing native file %s".
[[nodiscard]] base::Result<FileManifest> ParseFileManifest(std::string_view raw);

// base/native-svn/<ID of the raw manifest bytes>: where the set described by
// this manifest is installed under base. Every byte counts: a reformatted
// manifest names another folder.
std::filesystem::path FilesRoot(const std::filesystem::path& base, std::string_view raw_manifest);

// Proves that root (absolute, with no symbolic link or irregular object on its
// way to "/") holds exactly the manifest's files, each a regular file of the
// listed size and digest, with "notices" the only subfolder; returns
// root/tavrel-svn. Failures: the manifest's error, "native directory must be
// absolute", "native runtime requires a plain directory: %s", "unexpected
// native file %s", "native size mismatch: %s", "native hash mismatch: %s",
// "native runtime files are missing", or a read error of the walk.
[[nodiscard]] base::Result<std::filesystem::path> VerifyFiles(const std::filesystem::path& root,
                                                              std::string_view raw_manifest);

// Installs the set found in source (which must verify) into FilesRoot(base):
// staged in base/native-svn/.install-<random> (removed on every way out) and
// renamed into place. An existing target is verified and never rewritten; a
// lost race against another installer of the same set is accepted once the
// winner's folder verifies. Folders are 0755, files 0644, the executable
// 0755. Failures: any verification error, "native source changed during
// install", write errors, "publish native files: %w (%v)".
[[nodiscard]] base::Status PublishFiles(const std::filesystem::path& source, const std::filesystem::path& base,
                                        std::string_view raw_manifest);

namespace detail {

// The notices every Windows runtime carries, in this order.
inline constexpr std::array<std::string_view, 12> kRequiredNotices = {
    "Tavrel-LICENSE.txt",    "Subversion-LICENSE.txt", "Subversion-NOTICE.txt",  "MSVC-Redist.txt",
    "RUNTIME-NOTICE.txt",    "apr-copyright.txt",      "apr-util-copyright.txt", "expat-copyright.txt",
    "openssl-copyright.txt", "serf-copyright.txt",     "sqlite3-copyright.txt",  "zlib-copyright.txt"};
// The notices every Linux runtime carries, in this order.
inline constexpr std::array<std::string_view, 3> kLinuxRequiredNotices = {"Tavrel-LICENSE.txt", "RUNTIME-NOTICE.txt",
                                                                          "LIBRARY-LICENSES.txt"};

// True when text is 64 characters of 0-9 and a-f (the form of an ID).
bool RuntimeID(std::string_view text);

// The entry-name rule of runtimes: one segment (the executable of either
// platform, a ".dll", or a Linux shared library "lib*.so[.N...]") or
// "notices/<name>"; no reserved device name, no trailing full stop, no "..".
bool ValidName(std::string_view name);

// True when a one-segment name is a Linux shared library name.
bool LinuxLibraryName(std::string_view name);

// Walks from path up to "/": a missing component is skipped, an existing one
// must be a real directory (not a symbolic link or other object), else
// "native runtime requires a plain directory: %s". Other status errors are
// returned as they are.
[[nodiscard]] base::Status PlainPath(const std::filesystem::path& path);

// Reads a whole regular file without following a final symbolic link,
// refusing more than max_bytes.
[[nodiscard]] base::Result<std::string> ReadWhole(const std::filesystem::path& path, size_t max_bytes);

// Removes a folder tree we created ourselves (staging), without following
// links; errors are ignored.
void RemoveTree(const std::filesystem::path& path) noexcept;

}  // namespace detail

}  // namespace tavrel::nativeruntime
