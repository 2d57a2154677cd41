// cloudfiles.hpp: what the daemon asks of one local path before it touches
// a file inside an anchor: a placeholder, a sync root, bytes not on disk, a
// local file turned into a placeholder, a read that would fetch.
//
// The answers come from the cloud-files layer (the tavrel-cloudfs service at
// its default socket, bound once per process on the first query), never
// from the helper program. No query fails: whatever cannot be asked or
// answered is false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::cloudfiles {

// The identity the helper gives a local file it turns into a placeholder:
// "tavrel.local/v1" in UTF-16 little-endian and a two-byte NUL, 32 bytes.
inline constexpr std::string_view kLocalIdentity{"t\0a\0v\0r\0e\0l\0.\0l\0o\0c\0a\0l\0/\0v\0001\0\0\0", 32};

// Windows file attributes that make a read fetch data from the provider.
inline constexpr uint32_t kFileAttributeOffline = 0x1000;
inline constexpr uint32_t kFileAttributeRecallOnOpen = 0x40000;
inline constexpr uint32_t kFileAttributeRecallOnDataAccess = 0x400000;
inline constexpr uint32_t kRecallAttributes =
    kFileAttributeOffline | kFileAttributeRecallOnOpen | kFileAttributeRecallOnDataAccess;

// Information of one directory entry. Only information that comes from the
// cloud-files layer carries Windows file attributes; a stat of the Linux
// file system has none.
struct EntryInformation {
  std::string name;
  std::optional<uint32_t> windows_attributes;
};

// LocalState's answer.
struct LocalFileState {
  bool marker = false;   // a placeholder with all its bytes and the local identity
  bool in_sync = false;  // then: its in-sync state; else false
  bool operator==(const LocalFileState&) const = default;
};

// A placeholder, not the root of a sync root.
bool IsPlaceholder(const std::string& path);
// The root of a sync root.
bool IsSyncRoot(const std::string& path);
// A placeholder some of whose bytes are not on disk.
bool NotOnDisk(const std::string& path);
LocalFileState LocalState(const std::string& path);
// True when info carries Windows file attributes with a recall attribute
// set; false for information without them and for none.
bool RecallsOnRead(const EntryInformation* info);

// The process's own binding to the cloud-files layer, made on first use.
winlayer::cloudfiles::Platform& DefaultPlatform();

// The same queries against a given platform (the forms above use the
// process's own).
bool IsPlaceholder(winlayer::cloudfiles::Platform& platform, const std::string& path);
bool IsSyncRoot(winlayer::cloudfiles::Platform& platform, const std::string& path);
bool NotOnDisk(winlayer::cloudfiles::Platform& platform, const std::string& path);
LocalFileState LocalState(winlayer::cloudfiles::Platform& platform, const std::string& path);

// Gives the folder at path the hidden attribute, keeping its other ones;
// a folder already hidden is left as it is. Outside every sync root (also
// where no cloud-files layer runs) there is nothing to set: success.
// Failures name the attribute read or write that failed.
[[nodiscard]] base::Status HideFolder(winlayer::cloudfiles::Platform& platform, const std::string& path);

}  // namespace tavrel::cloudfiles
