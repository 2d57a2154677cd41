// plan.cpp: the plan of an export from the nodes of a tree, and its records.
#include "pkg/historyexport/plan.hpp"

#include <algorithm>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::historyexport {
namespace {

// Turns the flat node list of a tree into an export plan: folders to create, files with their
// local paths, renames and skips. Build first checks each node, then links children to their
// folders and adds up files and bytes for every path, and last walks down from the top, letting
// place choose the local names of one folder at a time. The walk relies on the earlier passes:
// each path is unique and its folder is known. The JSON functions give nodes, renames and skips
// the form in which the journal stores them.
struct Totals {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Parent path and own name of a repository path ("" is the top).
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  // Both parts are views into path, so Build can use them as map keys while the nodes live.
  // "a/b/c" gives "a/b" and "c".
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The top has an empty path and adds no slash, which makes this the inverse of SplitPath.
std::string Join(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append("/").append(name);
  return out;
}

// One folder of the walk: its children in ascending byte order and where
// each of them goes.
struct Folder {
  std::string repo;
  // Path below the export folder, with the renames of all folders above already applied.
  std::string local;
  std::vector<std::string> names;
  std::unordered_map<std::string, detail::placement> placed;
  // Index of the child to visit next; it lets the walk resume here once a subfolder is done.
  size_t next = 0;
};

}  // namespace

namespace detail {

// Every segment must be non-empty and neither "." nor "..". A trailing slash leaves an empty last
// segment, so "a/" fails just as "a//b" does.
bool validRepoPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace detail

void to_json(base::json::Value& j, const Node& n) {
  j = base::json::Value::object();
  j["path"] = n.Path;
  j["kind"] = n.Kind;
  j["size"] = n.Size;
}

// Reads the shape only; an unknown kind or a negative size passes here and is refused by Build.
base::Result<Node> DecodeNode(const base::json::Value& j) {
  base::json::ObjectReader r(j, "history export node");
  Node n;
  n.Path = TAVREL_TRY(r.String("path"));
  n.Kind = TAVREL_TRY(r.String("kind"));
  n.Size = TAVREL_TRY(r.Int("size"));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return n;
}

void to_json(base::json::Value& j, const Rename& r) {
  j = base::json::Value::object();
  j["repo_path"] = r.RepoPath;
  j["local_path"] = r.LocalPath;
}

base::Result<Rename> DecodeRename(const base::json::Value& j) {
  base::json::ObjectReader r(j, "history export rename");
  Rename out;
  out.RepoPath = TAVREL_TRY(r.String("repo_path"));
  out.LocalPath = TAVREL_TRY(r.String("local_path"));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return out;
}

void to_json(base::json::Value& j, const Skip& s) {
  j = base::json::Value::object();
  j["repo_path"] = s.RepoPath;
  j["reason"] = s.Reason;
  j["files"] = s.Files;
  j["bytes"] = s.Bytes;
}

base::Result<Skip> DecodeSkip(const base::json::Value& j) {
  base::json::ObjectReader r(j, "history export skip");
  Skip out;
  out.RepoPath = TAVREL_TRY(r.String("repo_path"));
  out.Reason = TAVREL_TRY(r.String("reason"));
  out.Files = TAVREL_TRY(r.Int("files"));
  out.Bytes = TAVREL_TRY(r.Int("bytes"));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return out;
}

base::Result<Plan> Build(std::span<const Node> nodes, const Options& opts) {
  // Keys and values point into nodes, which stays in place for the whole call.
  std::unordered_map<std::string_view, const Node*> by_path;
  by_path.reserve(nodes.size());
  for (const Node& n : nodes) {
    if (!detail::validRepoPath(n.Path)) return base::Fail(base::Errorf("history export: invalid plan path %q", n.Path));
    if (n.Kind != kKindFile && n.Kind != kKindDir) {
      return base::Fail(base::Errorf("history export: %q has unknown kind %q", n.Path, n.Kind));
    }
    // Only files need a real size; a folder may carry -1.
    if (n.Kind == kKindFile && n.Size < 0) {
      return base::Fail(base::Errorf("history export: %q has a negative size", n.Path));
    }
    if (!by_path.emplace(n.Path, &n).second) {
      return base::Fail(base::Errorf("history export: plan names %q twice", n.Path));
    }
  }

  std::unordered_map<std::string_view, std::vector<std::string>> children;
  std::unordered_map<std::string_view, Totals> totals;
  int64_t all_bytes = 0;
  // A second pass, because a node may be listed before its folder: by now by_path knows them all.
  for (const Node& n : nodes) {
    const auto [parent, name] = SplitPath(n.Path);
    if (!parent.empty()) {
      auto it = by_path.find(parent);
      if (it == by_path.end() || it->second->Kind != kKindDir) {
        return base::Fail(base::Errorf("history export: plan has %q without its folder", n.Path));
      }
    }
    children[parent].emplace_back(name);
    if (n.Kind != kKindFile) continue;
    // Sizes come from the server: a sum that no byte count can hold is
    // refused rather than wrapped. Every total is at most the sum of all.
    if (__builtin_add_overflow(all_bytes, n.Size, &all_bytes)) {
      return base::Fail(base::Errorf("history export: %q takes the plan beyond %d bytes", n.Path, INT64_MAX));
    }
    // Counts the file under its own path and under every folder above it: "a/b/c.txt" adds to
    // "a/b/c.txt", "a/b" and "a", but not to the top. The file's own entry is what a skipped file
    // reports.
    for (std::string_view p = n.Path;; p = SplitPath(p).first) {
      Totals& t = totals[p];
      t.files += 1;
      t.bytes += n.Size;
      if (p.find('/') == std::string_view::npos) break;
    }
  }
  // A folder with no files below it has no entry and counts as zero.
  auto totals_of = [&](std::string_view path) {
    auto it = totals.find(path);
    return it == totals.end() ? Totals{} : it->second;
  };

  Plan plan;
  // The walk keeps its own stack: a tree from the server may nest deeper
  // than the thread's stack would allow.
  std::vector<Folder> stack;
  auto open = [&](std::string repo, std::string local) {
    Folder f{std::move(repo), std::move(local), {}, {}, 0};
    // The list can be moved out because each folder is opened once.
    if (auto it = children.find(f.repo); it != children.end()) f.names = std::move(it->second);
    const bool top = f.repo.empty();
    // Only at the top is the reserved namespace taken out. It goes before names are placed, so it
    // shows up in its own counters and not among the skips, and claims no local name.
    if (top) {
      auto whales = std::find(f.names.begin(), f.names.end(), vozuv::v1::kReservedNamespace);
      if (whales != f.names.end()) {
        const Totals t = totals_of(vozuv::v1::kReservedNamespace);
        plan.VozuvExcluded = true;
        plan.VozuvFiles = t.files;
        plan.VozuvBytes = t.bytes;
        f.names.erase(whales);
      }
    }
    std::sort(f.names.begin(), f.names.end());
    std::unordered_map<std::string, std::string> kinds;
    kinds.reserve(f.names.size());
    // The lookup cannot miss, since each name was split from the path of a node.
    for (const std::string& name : f.names) kinds.emplace(name, by_path.at(Join(f.repo, name))->Kind);
    f.placed = detail::place(f.names, kinds,
                             top ? std::span<const std::string>(opts.Reserved) : std::span<const std::string>(),
                             opts.FoldCase);
    stack.push_back(std::move(f));
  };
  open("", "");
  while (!stack.empty()) {
    Folder& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the child is opened, so that returning to this folder continues
    // with the next one.
    const std::string& name = f.names[f.next++];
    std::string repo = Join(f.repo, name);
    const detail::placement& where = f.placed.at(name);
    // A skipped folder is not opened, so everything below it is left out too; the single entry
    // carries the totals of the whole subtree.
    if (!where.reason.empty()) {
      const Totals t = totals_of(repo);
      plan.Skipped.push_back({std::move(repo), where.reason, t.files, t.bytes});
      continue;
    }
    std::string local = Join(f.local, where.local);
    // Only a change of the node's own name is recorded. What lies below a renamed folder gets the
    // new path but no entry of its own.
    if (where.local != name) plan.Renamed.push_back({repo, local});
    const Node& node = *by_path.at(repo);
    if (node.Kind == kKindDir) {
      // A folder is added before anything below it, and Dirs is not sorted afterwards, so creating
      // the folders in this order finds each parent in place.
      plan.Dirs.push_back(local);
      open(std::move(repo), std::move(local));  // f is not used after this
    } else {
      plan.Bytes += node.Size;  // bounded by all_bytes
      plan.Files.push_back({std::move(repo), std::move(local), node.Size});
    }
  }

  // The walk follows the repository's names, and renames can change the order of the local ones,
  // so the files are sorted again by local path.
  std::sort(plan.Files.begin(), plan.Files.end(),
            [](const File& a, const File& b) { return a.LocalPath < b.LocalPath; });
  std::sort(plan.Renamed.begin(), plan.Renamed.end(),
            [](const Rename& a, const Rename& b) { return a.RepoPath < b.RepoPath; });
  std::sort(plan.Skipped.begin(), plan.Skipped.end(),
            [](const Skip& a, const Skip& b) { return a.RepoPath < b.RepoPath; });
  return plan;
}

}  // namespace tavrel::historyexport
