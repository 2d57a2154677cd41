// identity.hpp: the daemon's side of a placeholder's identity string: the
// clean anchor-relative path, the remote identity of one entry at one
// revision with one size, its parser (which also takes the plain path that
// seeded placeholders carry), and the validation of a whole node list.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::anchortree {

inline constexpr std::string_view kRemoteIdentityPrefix = "tavrel.remote/v1:";
inline constexpr int64_t kTreeMaxEntries = 250000;
inline constexpr int64_t kTreeMaxPathBytes = 33554432;
inline constexpr int64_t kTreeMaxIdentityBytes = 67108864;
inline constexpr size_t kRemoteIdentityMaxUnits = 511;  // UTF-16 code units

inline constexpr std::string_view kErrInvalidIdentity = "invalid remote tree identity";
inline constexpr std::string_view kErrIdentityTooLong = "remote tree identity too long";
inline constexpr std::string_view kErrInvalidTree = "invalid or oversized remote tree";
inline constexpr std::string_view kErrAmbiguousTree = "ambiguous remote tree";
inline constexpr std::string_view kErrParentMissing = "remote tree parent missing";

// One entry of a remote tree: the Subversion tree node (Path relative to
// the anchor's root, Kind "file" or "dir", Size, -1 for a folder listed
// from the server) and the placeholder identity given to it.
struct AnchorRemoteNode {
  std::string Path;
  std::string Kind;
  int64_t Size = 0;
  std::string Identity;
  friend bool operator==(const AnchorRemoteNode&, const AnchorRemoteNode&) = default;
};

// The clean form of an anchor-relative path: backslashes become slashes,
// leading and trailing slashes go; nullopt for an empty result, NUL, TAB or
// LF, or a component that is empty, ".", ".." or (any case) ".svn" or
// ".tavrel".
std::optional<std::string> CleanAnchorIdentity(std::string_view text);

// True for a path already in clean form that holds no backslash, colon or
// CR and no component ending with a dot or a blank.
bool AnchorBatchSafePath(std::string_view path);

// "tavrel.remote/v1:<revision>:<size>:<path>". Failures: "invalid remote
// tree identity" (path not safe, revision below 1, negative size), "remote
// tree identity too long" (512 UTF-16 code units or more).
[[nodiscard]] base::Result<std::string> AnchorRemoteIdentity(std::string_view path, int64_t revision, int64_t size);

// The pieces of a placeholder identity.
struct ParsedAnchorIdentity {
  std::string path;
  int64_t revision = 0;
  int64_t size = 0;
  bool ok = false;
  friend bool operator==(const ParsedAnchorIdentity&, const ParsedAnchorIdentity&) = default;
};

// The remote form reports its pieces, ok only when it is canonical; any
// other text is the seed form: its clean path, revision 0, size -1.
ParsedAnchorIdentity ParseAnchorRemoteIdentity(std::string_view identity);

// "CFAPI tree exceeds inventory limit: entries %d/%d, path bytes %d/%d"
// beyond 250,000 entries or 32 MiB of path bytes.
[[nodiscard]] base::Status CheckAnchorTreeBudget(int64_t entries, int64_t path_bytes);

// Kinds, sizes, safe and unique (ignoring case) paths, identities that name
// their own path, parents that are folders, and the budgets.
[[nodiscard]] base::Status ValidateAnchorRemoteNodes(const std::vector<AnchorRemoteNode>& nodes);

namespace detail {

// The simple (one-to-one) lower-case form of every character.
std::string anchorFoldCase(std::string_view s);

}  // namespace detail
}  // namespace tavrel::anchortree
