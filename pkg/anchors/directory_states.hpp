// directory_states.hpp: the rules by which a folder of a connected anchor is
// shown in sync: the order in which folders are looked at, the entries a
// folder's state stands for, and whether Subversion reports nothing local
// in it. The refresh itself is anchorManager::refreshDirectoryStates.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/operations.hpp"

namespace tavrel::anchors {

// At most this many descendants of one folder are looked at; a larger
// folder is never shown in sync.
inline constexpr size_t kDirectoryDescendantBudget = 4096;

// "." and every folder of the nodes (validated as the tree file's are),
// deepest first, equal depths in byte order, the root last: each folder
// comes after every folder below it.
[[nodiscard]] base::Result<std::vector<std::string>> anchorDirectoryOrder(
    const std::vector<anchortree::AnchorRemoteNode>& nodes);

// The nodes below directory ("." for all), in node order. Failures:
// "invalid directory selection" for a path that is not batch-safe,
// "directory observation exceeds bounded object budget" beyond 4096.
[[nodiscard]] base::Result<std::vector<anchortree::AnchorRemoteNode>> anchorDirectorySelection(
    const std::vector<anchortree::AnchorRemoteNode>& nodes, const std::string& directory);

// Whether the Subversion status rows of directory's subtree show nothing
// local: every row (the working copy's own metadata folders aside) inside
// the directory, known to the helper (states by path), unconflicted, with
// plain properties, and either normal or, unversioned, an in-sync remote
// placeholder (the directory itself a remote placeholder in or out of
// sync); and the directory's own row among them. anchor is the
// folder that absolute row paths are relative to.
bool anchorDirectorySVNClean(const std::string& anchor, const std::string& directory,
                             const std::vector<client::StatusEntry>& rows,
                             const std::map<std::string, anchorbridge::cfapiAnswer>& states);

}  // namespace tavrel::anchors
