// tree_file.hpp: the anchor tree file and its changes.
//
// Every anchor keeps, in its metadata folder, the remote tree it last
// projected into its sync root ("anchor-tree.json"; the reprojection
// record "anchor-reprojection.json" is the same record). It is compact
// JSON, replaced whole by a rename, loaded strictly (a size cap, no unknown
// or repeated members, no trailing data) and refused when it no longer
// describes the anchor it is read for: another operation, URL or root
// folder (a folder made anew has another binding). The server's tree at one
// revision becomes a node list through the Subversion helper, and two node
// lists give the ordered placeholder changes between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::anchortree {

inline constexpr std::string_view kTreeSchema = "tavrel.anchor-tree/v1";
inline constexpr std::string_view kTreeFileName = "anchor-tree.json";
inline constexpr std::string_view kReprojectionFileName = "anchor-reprojection.json";
inline constexpr std::string_view kMetadataFolderName = ".tavrel";
inline constexpr int64_t kTreeFileMaxBytes = 134217728;  // 128 MiB

inline constexpr std::string_view kErrTreeTooLarge = "remote tree metadata exceeds limit";
inline constexpr std::string_view kErrTrailingData = "trailing remote tree data";
inline constexpr std::string_view kErrBindingChanged = "remote tree binding changed";
inline constexpr std::string_view kErrEncodingFailed = "remote tree encoding failed or too large";
inline constexpr std::string_view kErrReaderUnavailable = "remote tree reader unavailable";

using anchorguard::AnchorReleaseFileID;

// The whole record of one tree file.
struct AnchorRemoteTree {
  std::string Projection;  // left out when empty
  std::string Schema;
  std::string Operation;
  std::string URL;
  AnchorReleaseFileID Root;
  int64_t Revision = 0;
  std::vector<AnchorRemoteNode> Nodes;  // an empty list is written as null
  friend bool operator==(const AnchorRemoteTree&, const AnchorRemoteTree&) = default;
};

// One planned placeholder change.
struct AnchorTreeChange {
  AnchorRemoteNode node;  // as it is to be projected; for a removal, as it was
  std::string previous;   // the baseline's identity, empty when it had none
  bool remove = false;
  friend bool operator==(const AnchorTreeChange&, const AnchorTreeChange&) = default;
};

// The compact JSON of a tree, and its strict decoding (unknown and repeated
// members refused; revision -1 when absent). The decoding's errors are the
// JSON reader's, and "trailing remote tree data".
[[nodiscard]] base::Result<std::string> EncodeAnchorRemoteTree(const AnchorRemoteTree& tree);
[[nodiscard]] base::Result<AnchorRemoteTree> DecodeAnchorRemoteTree(std::string_view bytes);

// <record.LocalPath>/.tavrel/anchor-tree.json
std::filesystem::path AnchorTreeFilePath(const localrepo::Record& record);

// Reads the tree file of the record's folder (or the file at path) through
// the pinned open, decodes it and checks it against root (the binding of
// the anchor's pinned root folder) and the record, then validates its
// nodes. The opening error is returned unchanged (IsNotExist for a missing
// file). decoded, when given, receives a decoded tree even when the binding
// check or the validation refuses it.
[[nodiscard]] base::Result<AnchorRemoteTree> LoadAnchorRemoteTree(winlayer::cloudfiles::Platform& platform,
                                                                  const AnchorReleaseFileID& root,
                                                                  const localrepo::Record& record,
                                                                  AnchorRemoteTree* decoded = nullptr);
[[nodiscard]] base::Result<AnchorRemoteTree> LoadAnchorRemoteTreeAt(winlayer::cloudfiles::Platform& platform,
                                                                    const AnchorReleaseFileID& root,
                                                                    const std::filesystem::path& path,
                                                                    const localrepo::Record& record,
                                                                    AnchorRemoteTree* decoded = nullptr);

// The decoded tree file of one anchor kept between loads, with what the
// file looked like when it was decoded (device, inode, size and change
// times). A loop that reads the same file turn after turn keeps one.
struct AnchorRemoteTreeCache {
  struct Seen {
    uint64_t dev = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::filesystem::path path;
  Seen seen;
  std::shared_ptr<const AnchorRemoteTree> tree;  // none: nothing kept
};

// LoadAnchorRemoteTree that decodes only when the file is not the one the
// cache holds; the binding check runs on every load. A failed load empties
// the cache.
[[nodiscard]] base::Result<std::shared_ptr<const AnchorRemoteTree>> LoadAnchorRemoteTreeCached(
    winlayer::cloudfiles::Platform& platform, const AnchorReleaseFileID& root, const localrepo::Record& record,
    AnchorRemoteTreeCache& cache);

// Writes the tree file while the chain down to the metadata folder is
// guarded (the anchor's root the one sync root allowed), replacing the old
// file by one rename; a failed save leaves the old file and no temporary
// ".anchor-tree-*" file behind.
[[nodiscard]] base::Status SaveAnchorRemoteTree(winlayer::cloudfiles::Platform& platform,
                                                const localrepo::Record& record, const AnchorRemoteTree& tree);
[[nodiscard]] base::Status SaveAnchorRemoteTreeAt(winlayer::cloudfiles::Platform& platform,
                                                  const std::filesystem::path& path, const localrepo::Record& record,
                                                  const AnchorRemoteTree& tree);

// The server's tree at revision below the record's URL, listed through the
// client's tree reader into a plan file of a "tavrel-remote-tree-*" work
// folder (removed on every path) and read entry by entry under the
// inventory budget. Folders keep size -1 and get identities formed with
// size 0; plain_identities stores each entry's path as its identity.
[[nodiscard]] base::Result<std::vector<AnchorRemoteNode>> ReadRemoteTree(const base::Context& ctx, client::Client* svn,
                                                                         int64_t revision, bool plain_identities,
                                                                         const localrepo::Record& record);

// The changes that turn baseline into target: removals first (children
// before their folder, later siblings before earlier ones), then upserts in
// walk order.
std::vector<AnchorTreeChange> AnchorTreeChanges(const std::vector<AnchorRemoteNode>& baseline,
                                                const std::vector<AnchorRemoteNode>& target);

// The order of a walk that lists each folder's names in byte order and
// visits each folder's contents right after it.
bool AnchorWalkBefore(std::string_view a, std::string_view b);

// Runs create while the chain from "/" down to root/relative is guarded
// (root the one sync root allowed); a failed guard runs nothing.
[[nodiscard]] base::Status GuardAnchorSeedDirectory(winlayer::cloudfiles::Platform& platform,
                                                    const std::filesystem::path& root, std::string_view relative,
                                                    const std::function<base::Status()>& create);

}  // namespace tavrel::anchortree
