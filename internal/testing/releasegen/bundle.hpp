// bundle.hpp: update bundles (tar + gzip) from this build tree's programs, and hostile archives.
//
// A bundle holds "VERSION", "SHA256SUMS", the programs under "bin/" and the
// native inventory "bin/native-svn.json" with the folder it names,
// "bin/native-svn/<SHA-256 of the inventory>/", as the bundle stager and
// internal/nativeruntime read them. Hostile archives are the same bundle
// with one entry the stager must refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::releasegen {

// One archive entry, in archive order.
struct TarEntry {
  std::string name;
  std::string data;  // a file's bytes, a link's target
  char type = '0';   // '0' file, '5' folder, '2' symbolic link, '1' hard link, 'g' pax global header, others
  int mode = 0644;
};

// The archive, gzip-compressed. Entries of the types libarchive writes
// (files, folders, links) are libarchive's pax records; a global header or
// another type is written as a plain ustar header, which no library offers.
[[nodiscard]] base::Result<std::string> PackTarGz(const std::vector<TarEntry>& entries);

// Where a bundle's programs and native folder come from.
struct BundleSources {
  // Bundle path ("bin/tavrel") -> program file.
  std::vector<std::pair<std::string, std::filesystem::path>> programs;
  // A folder that holds exactly a native runtime's files; empty: none.
  std::filesystem::path native_folder;
  std::string version;
  // Entries added after the rest (other files, or a hostile entry).
  std::vector<TarEntry> extra;
};

// This build tree's programs: bin/tavrel, bin/tavrel-gui, bin/tavrel-cfapi
// (where built) and its installed native folder, or the given programs
// (such as the same programs linked one version up).
BundleSources BuildTreeSources(std::string version);
// The same from another folder of programs laid out as this tree's bin/.
BundleSources BuildTreeSources(std::string version, const std::filesystem::path& bin);

// The entries of a bundle, in order: VERSION, the programs, the native
// inventory and its files, SHA256SUMS over all files, then extra.
[[nodiscard]] base::Result<std::vector<TarEntry>> BundleEntries(const BundleSources& sources);

// The native inventory (tavrel.native-files/v1, linux-amd64) of a folder,
// in the compact form; its SHA-256 names the folder in the bundle.
[[nodiscard]] base::Result<std::string> NativeInventory(const std::filesystem::path& folder);

// Archive-level faults the bundle stager must refuse.
enum class HostileTar {
  kSymlink,            // bin/tavrel as a symbolic link
  kHardLink,           // a hard link entry
  kParentPath,         // "../escape"
  kAbsolutePath,       // "/etc/escape"
  kPaxGlobalHeader,    // a global extended header first
  kVendorType,         // an entry of type 'X'
  kDuplicate,          // bin/tavrel twice
  kDotSlashDuplicate,  // bin/tavrel and ./bin/tavrel
};

// entries with the fault added (or put first, for a global header).
std::vector<TarEntry> WithHostile(std::vector<TarEntry> entries, HostileTar fault);

// A regular file entry of size bytes (zeros), for the stager's size limits.
TarEntry ZeroFile(std::string name, int64_t size);

}  // namespace tavrel::releasegen
