// checks.hpp: what a server's repository holds against what the model says
// it should hold (test-only). The repository is read directly (svn and
// svnlook over file://, svnadmin verify), never through the daemon under
// test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/syncharness/log.hpp"
#include "internal/syncharness/model.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::syncharness {

// The revision property every commit of the daemon carries.
inline constexpr char kCommitIDProperty[] = "tavrel:commit-id";

// The head of a repository: each file's SHA-256 and each folder, by path
// relative to the root.
struct HeadTree {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};

// The standard output of the tool argv (argv[0] found on PATH), at most
// max_stdout bytes; a failure carries its exit and standard error.
[[nodiscard]] base::Result<std::string> RunTool(std::vector<std::string> argv, size_t max_stdout = 256 << 20);
// The youngest revision of repo.
[[nodiscard]] base::Result<int64_t> Youngest(const std::filesystem::path& repo);
// The head of repo, exported into scratch (an absent or disposable folder).
[[nodiscard]] base::Result<HeadTree> ReadHead(const std::filesystem::path& repo, const std::filesystem::path& scratch);
// The revisions from..to of repo (to < from: none) with paths and revision
// properties; paths lose their leading "/".
[[nodiscard]] base::Result<std::vector<LogEntry>> ReadLog(const std::filesystem::path& repo, int64_t from, int64_t to);
// svnadmin verify of the revisions from..to; its report when it fails.
[[nodiscard]] base::Status Verify(const std::filesystem::path& repo, int64_t from, int64_t to);

// The head against the model.
struct HeadDiff {
  std::vector<std::string> missing;     // in the model, not in the head
  std::vector<std::string> wrong;       // a file of both whose bytes differ
  std::vector<std::string> unexpected;  // in the head, in neither the model nor its gone paths
  std::vector<std::string> lingering;   // a gone path the head still holds
  // Whether the head is the model. Unless strict, paths the model does not
  // hold pass: a deletion the daemon has not noticed yet stays in the head,
  // and so does what a folder renamed meanwhile carried of it to its new
  // place (unexpected then, gone only once that deletion is published).
  bool Matches(bool strict) const {
    return missing.empty() && wrong.empty() && (!strict || (unexpected.empty() && lingering.empty()));
  }
  std::string Describe() const;
};
HeadDiff CompareHead(const Model& model, const HeadTree& head);

// The history of revisions against the writes of the test.
struct HistoryFindings {
  // A commit identifier on more than one revision: identifier -> revisions.
  std::map<std::string, std::vector<int64_t>> doubled_ids;
  // Revisions without a commit identifier.
  std::vector<int64_t> unidentified;
  // A path added or changed by more revisions than the test wrote it, or
  // deleted more than once: path -> how often.
  std::map<std::string, int> doubled_changes;
  bool Clean() const { return doubled_ids.empty() && unidentified.empty() && doubled_changes.empty(); }
  std::string Describe() const;
};
// log: the revisions the daemon made (after the repository's creation).
HistoryFindings CheckHistory(const Model& model, const std::vector<LogEntry>& log);

// How many revisions of log add, replace or change path itself.
int Touches(const std::vector<LogEntry>& log, const std::string& path);

// The paths one batch must have put into the history exactly once: the new
// and changed files, the targets of renames, the new folders.
std::vector<std::string> WrittenPaths(const Batch& batch);

}  // namespace tavrel::syncharness
