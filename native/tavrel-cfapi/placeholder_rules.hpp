// placeholder_rules.hpp: paths relative to a sync root, the ownership of an
// item, one reading of an item's placeholder state, and the content check.
//
// Every placeholder operation names its item by a path relative to the root
// and decides from a fresh reading of the item's state; a difference from
// what the daemon sent is reported as a changed state, never repaired.
//
// On Linux an item is held by a descriptor opened through the mount without
// following a final link (O_PATH | O_NOFOLLOW: attributes only). The
// platform answers placeholder information by path, so a reading asks for
// the handle's current path and checks that the answer is about the same
// file index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {

inline constexpr HRESULT kErrorRetryResult = 0x800704d5;        // the item's state changed
inline constexpr HRESULT kSharingViolationResult = 0x80070020;  // another program has the item open

// File attributes and reparse tags a reading reports.
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kFileAttributeRecallOnOpen = 0x40000;
inline constexpr uint32_t kFileAttributeRecallOnDataAccess = 0x400000;
inline constexpr uint32_t kReparseTagCloud = 0x9000001a;
inline constexpr uint32_t kReparseTagSymlink = 0xa000000c;

// The identity of a file whose bytes are local and complete.
inline constexpr std::string_view kLocalMarker = "tavrel.local/v1";
inline constexpr std::string_view kRemotePrefix = "tavrel.remote/v1:";

// Placeholder identities are stored as on Windows: UTF-16LE with a
// terminating zero unit, so their byte lengths count the terminator.
// utf8 must be valid UTF-8.
std::string IdentityBytes(std::string_view utf8);
// The text of a stored identity of 2 to 1024 bytes, even, ending in its
// only zero unit; none for any other form. ok is false when such a stored
// identity does not convert strictly to UTF-8.
std::optional<std::string> IdentityText(std::string_view stored, bool* ok);

// One reading of one open item.
struct PlaceholderState {
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;
  bool placeholder = false;
  bool partial = false;
  bool in_sync = false;
  bool local = false;
  bool directory = false;
  int64_t on_disk = 0;
  int64_t modified = 0;
  int64_t usn = 0;
  int64_t size = 0;
  std::string identity;  // UTF-8, at most 2047 bytes
  std::string binding;   // "%lu:%llu"
};

// S_OK or E_INVALIDARG: the rules of a path relative to the root.
// Components are separated by slashes or backslashes; a backslash is an
// ordinary name character to the Linux file system, so it is checked like a
// separator here and opened as given.
HRESULT CheckRelativePath(std::string_view rel);

// The full path of rel below root: the root must pass the ownership check
// (its HRESULT unchanged), rel the relative path rules (E_INVALIDARG), and
// the joined path stay under 1024 UTF-16 units (E_INVALIDARG).
HRESULT Resolve(winlayer::cloudfiles::Platform& platform, const std::string& root, std::string_view rel,
                std::string* full);

// Resolve without its check of the root, for a caller that made it once
// for many paths.
HRESULT ResolveBelowCheckedRoot(const std::string& root, std::string_view rel, std::string* full);

// Opens path for reading attributes only, not following a final link
// (after the long-path rule). The HRESULT of the system error on failure.
HRESULT OpenAttributes(const std::string& path, base::UniqueFd* out);

// S_OK when the open item lies in the sync root whose folder is root,
// E_ACCESSDENIED when it lies in another, the failing call's HRESULT else.
HRESULT ItemOwnership(winlayer::cloudfiles::Platform& platform, int fd, const std::string& root);

// One reading of the item held by fd (ownership first).
HRESULT ReadState(winlayer::cloudfiles::Platform& platform, int fd, const std::string& root, PlaceholderState* out);

// ReadState of each open item of fds, the platform asked for all of them
// in as few requests as it takes: each result and state is what ReadState
// gives for that item.
void ReadStates(winlayer::cloudfiles::Platform& platform, const std::vector<int>& fds, const std::string& root,
                std::vector<HRESULT>* results, std::vector<PlaceholderState>* out);

// Resolve, open for attributes and read; a directory is E_INVALIDARG.
HRESULT StateAtRelative(winlayer::cloudfiles::Platform& platform, const std::string& root, std::string_view rel,
                        PlaceholderState* out);

// The item's bytes from offset 0 are exactly size bytes with the SHA-256
// expected (64 lower-case hex digits, else E_INVALIDARG); E_FAIL when they
// differ, are shorter or longer.
HRESULT ContentCheck(int fd, int64_t size, std::string_view expected);

}  // namespace tavrel::cfapi
