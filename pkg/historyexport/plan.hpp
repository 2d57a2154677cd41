// plan.hpp: what a history export will write, decided before anything is fetched.
//
// Build turns the tree of one repository at one revision into the folders to
// create and the files to fetch under names a Windows peer can hold: names
// Windows forbids are left out with their reason, names that collide without
// regard to letter case are renamed, and the totals are counted. FolderName
// gives the result folder its name. Nothing here touches a disk or a server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::historyexport {

inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindDir = "dir";

// Skip reason of the Subversion, product and helper administrative names;
// the other reasons are the tokens of portablepath.
inline constexpr std::string_view kReasonWorkingCopyName = "working_copy_name";

// One entry of a repository tree at the export's revision (JSON keys path,
// kind, size); stored inside export records.
struct Node {
  std::string Path;   // repository path, "/"-separated, no leading "/"
  std::string Kind;   // "file" or "dir"
  int64_t Size = -1;  // bytes of a file; folders carry -1
  friend bool operator==(const Node&, const Node&) = default;
};
void to_json(base::json::Value& j, const Node& n);
// Unknown members are ignored; path, kind and size are required.
[[nodiscard]] base::Result<Node> DecodeNode(const base::json::Value& j);

struct Options {
  // Names that differ only in letter case collide.
  bool FoldCase = false;
  // Names already taken at the top of the export.
  std::vector<std::string> Reserved;
};

// A file to fetch (not serialised).
struct File {
  std::string RepoPath;
  std::string LocalPath;
  int64_t Size = 0;
  friend bool operator==(const File&, const File&) = default;
};

// An entry whose own local name differs from its repository name (JSON keys
// repo_path, local_path): full paths of both.
struct Rename {
  std::string RepoPath;
  std::string LocalPath;
  friend bool operator==(const Rename&, const Rename&) = default;
};
void to_json(base::json::Value& j, const Rename& r);
[[nodiscard]] base::Result<Rename> DecodeRename(const base::json::Value& j);

// An entry left out because of its name (JSON keys repo_path, reason, files,
// bytes), with the files and bytes left out with it.
struct Skip {
  std::string RepoPath;
  std::string Reason;
  int64_t Files = 0;
  int64_t Bytes = 0;
  friend bool operator==(const Skip&, const Skip&) = default;
};
void to_json(base::json::Value& j, const Skip& s);
[[nodiscard]] base::Result<Skip> DecodeSkip(const base::json::Value& j);

// The plan of one export; held in memory only.
struct Plan {
  std::vector<std::string> Dirs;  // local paths, every folder before its contents
  std::vector<File> Files;        // ascending local path
  std::vector<Rename> Renamed;    // ascending repository path
  std::vector<Skip> Skipped;      // ascending repository path
  int64_t Bytes = 0;              // sum of the sizes of Files
  bool VozuvExcluded = false;     // the large-file folder at the top was left out
  int64_t VozuvFiles = 0;
  int64_t VozuvBytes = 0;
};

// The plan of a flat list of nodes, in any order; every node below the top
// needs its folder among them. The plan's local paths are relative to the
// folder the export fills, "/"-separated. Fails on the first node it cannot
// plan, with no partial plan.
[[nodiscard]] base::Result<Plan> Build(std::span<const Node> nodes, const Options& opts);

// The base name of the result folder: the display name made portable, the
// moment in its own zone and the revision, as in
// "Projekt_ Alpha_2024-05-01_14-30-00_r42". The moment is required
// (nullopt is refused), the revision must not be negative.
[[nodiscard]] base::Result<std::string> FolderName(std::string_view display_name,
                                                   const std::optional<base::ZonedTime>& moment, int64_t revision);

namespace detail {

// Not empty, no leading "/", and no part empty, "." or "..".
bool validRepoPath(std::string_view path);

// The local name chosen for one name of a folder, or why it is left out:
// exactly one of the two is set.
struct placement {
  std::string local;
  std::string reason;
  friend bool operator==(const placement&, const placement&) = default;
};

// The placements of the names of one folder; kinds names each one's kind
// ("dir" names have no extension). Reserved names are taken before any.
std::unordered_map<std::string, placement> place(std::span<const std::string> names,
                                                 const std::unordered_map<std::string, std::string>& kinds,
                                                 std::span<const std::string> reserved, bool fold);

}  // namespace detail
}  // namespace tavrel::historyexport
