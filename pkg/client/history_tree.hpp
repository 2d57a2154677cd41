// history_tree.hpp: whole folders of a repository at one revision: plan files and tree fetches.
//
// HistoryTreeReader lists a folder's tree into a plan file (one JSON object a
// line, written by the helper) and fetches a chosen set of files into a local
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

class HistoryTreeReader {
 public:
  virtual ~HistoryTreeReader() = default;
  // Lists the tree of the folder at url as of revision into plan_file
  // (absolute, must not exist; left for the caller) and checks the plan
  // against the receipt's counts.
  [[nodiscard]] virtual base::Result<HistoryTreeSummary> HistoryListTree(const base::Context& ctx,
                                                                         const std::string& url, int64_t revision,
                                                                         const std::string& plan_file) = 0;
  // Fetches 1..32768 pairs from root_url as of revision under dest
  // (absolute). Every asked local path must be accounted for once, as a
  // written file of the receipt's size or as a skipped special file absent
  // from disk. Files already written stay on any failure.
  [[nodiscard]] virtual base::Result<HistoryTreeReceipt> HistoryFetchTree(
      const base::Context& ctx, const std::string& root_url, int64_t revision, const std::string& dest,
      const std::vector<HistoryTreePair>& pairs) = 0;
};

// Calls visit once per line of the plan file, in order; stops at the first
// error (the reader's, a line's, or visit's) and returns it. Failures:
// "native SVN: invalid plan line: %w" (the strict decoder's refusal, a member
// named twice at any depth among them), "native SVN: unsafe plan path %q"
// (the whole line), "native SVN: plan entry %q has kind %q and size %v",
// "native SVN: plan line exceeds 1 MiB".
[[nodiscard]] base::Status EachHistoryTreeNode(const std::string& plan_file,
                                               const std::function<base::Status(const HistoryTreeNode&)>& visit);

}  // namespace tavrel::client
