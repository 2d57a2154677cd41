// history_tree.hpp: whole folders of a repository at one revision: plan files and tree fetches.
//
// HistoryListTree (a member of Client) lists a folder's tree into a plan file (one JSON object a
// line, written by the helper), HistoryFetchTree fetches a chosen set of files into a local
// folder; EachHistoryTreeNode walks a plan file a node at a time. Both need
// the helper feature "history_tree_v1"; receipts are checked against the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

struct HistoryTreeSummary {
  int64_t Revision = 0;
  int64_t Dirs = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  friend bool operator==(const HistoryTreeSummary&, const HistoryTreeSummary&) = default;
};

struct HistoryTreeNode {
  std::string Path;   // relative to the listed folder, "/" separators
  std::string Kind;   // "dir" or "file"
  int64_t Size = -1;  // -1 for a folder
  friend bool operator==(const HistoryTreeNode&, const HistoryTreeNode&) = default;
};

// What to fetch (relative to the fetch URL) and where to put it (relative
// to the destination).
struct HistoryTreePair {
  std::string RepoPath;
  std::string LocalPath;
};

struct HistoryTreeFile {
  std::string LocalPath;
  int64_t Bytes = 0;
  friend bool operator==(const HistoryTreeFile&, const HistoryTreeFile&) = default;
};

struct HistoryTreeSkip {
  std::string LocalPath;
  std::string Reason;
  friend bool operator==(const HistoryTreeSkip&, const HistoryTreeSkip&) = default;
};

struct HistoryTreeReceipt {
  std::vector<HistoryTreeFile> Files;
  std::vector<HistoryTreeSkip> Skipped;
};

// Largest number of pairs of one fetch, and largest manifest.
inline constexpr size_t kHistoryTreeMaxPairs = 32768;
inline constexpr size_t kHistoryTreeMaxManifest = 16u << 20;
// Largest plan line, its line feed included.
inline constexpr size_t kHistoryPlanMaxLine = 1u << 20;

// Calls visit once per line of the plan file, in order; stops at the first
// error (the reader's, a line's, or visit's) and returns it. Failures:
// "native SVN: invalid plan line: %w" (the strict decoder's refusal, a member
// named twice at any depth among them), "native SVN: unsafe plan path %q"
// (the whole line), "native SVN: plan entry %q has kind %q and size %v",
// "native SVN: plan line exceeds 1 MiB".
[[nodiscard]] base::Status EachHistoryTreeNode(const std::string& plan_file,
                                               const std::function<base::Status(const HistoryTreeNode&)>& visit);

}  // namespace tavrel::client
