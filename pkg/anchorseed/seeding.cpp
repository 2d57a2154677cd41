// seeding.cpp: preparing an anchor before a connection attempt, and seeding
// its placeholder tree once at one revision.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchorguard/work_folder.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchorseed {

namespace at = anchortree;

namespace {

// Folders in the order their placeholders are created: the top level, then
// fewer slashes first, then byte order, so every folder exists before its
// own entries are made.
bool parentBefore(const std::string& a, const std::string& b) {
  if (a.empty() != b.empty()) return a.empty();
  const auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
  if (depth(a) != depth(b)) return depth(a) < depth(b);
  return a < b;
}

std::string lastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void decorate(const Dependencies& deps, const localrepo::Record& record) {
  auto icon = folderdecor::AnchorFolderIconPath();
  if (!icon) {
    deps.log.Warnf("prepare folder icon: %v", icon.error());
    return;
  }
  if (auto marked = folderdecor::MarkManagedFolder(record.LocalPath, *icon); !marked) {
    deps.log.Warnf("mark anchor folder: %v", marked.error());
  }
}

// Whether the anchor at root is seeded: its record's existence says so.
// One that is there but does not read fails, since the placeholders it
// marks seeded have no revision to be fetched at and must not be made
// again either.
base::Result<bool> seeded(const std::string& root) {
  struct stat st {};
  if (::lstat(anchorSeedPath(root).c_str(), &st) != 0) return false;
  if (auto record = readAnchorSeed(root); !record) {
    return base::Fail(base::Errorf("%w; the folder is seeded again once that file is removed", record.error()));
  }
  return true;
}

}  // namespace

base::Status prepare(const Dependencies& deps, const base::Context& ctx, const localrepo::Record& record) {
  const std::string& root = record.LocalPath;
  const anchorbridge::cfapiAnswer info = TAVREL_TRY(deps.call(ctx, "", {"info", "--root", root}));
  if (info.ok && !info.ours) return base::Fail(base::Errorf("%s is registered by %s", root, info.provider));
  if (!info.ok && info.error == "sync_root_boundary") {
    return base::Fail(base::Errorf("cannot verify sync root: %s (%s)", info.error, info.hresult));
  }
  if (commit::HasPendingLocalMutation(root)) {
    // Local recovery must meet the registration it was started under; a new
    // one, a new decoration or a seed would change what it is recovering.
    if (!info.ok) {
      return base::Fail(base::Errorf("local recovery requires its existing Tavrel registration: %w (provider: %s %s)",
                                     commit::LocalMutationPendingError(root), info.error, info.hresult));
    }
    // A folder never seeded would be served without its entries, and
    // nothing seeds a folder while it stays connected: it waits until the
    // recovery is done and is seeded then.
    if (!TAVREL_TRY(seeded(root))) return base::Fail(commit::LocalMutationPendingError(root));
    return base::Ok();
  }
  if (!info.ok) {
    const std::string identity = record.ServerID + "\x1f" + record.RepoID;
    const anchorbridge::cfapiAnswer reg =
        TAVREL_TRY(deps.call(ctx, "", {"register", "--root", root, "--identity", identity}));
    if (!reg.ok) return base::Fail(base::Errorf("register: %s %s", reg.error, reg.hresult));
  }
  decorate(deps, record);
  if (deps.virtualEnabled && deps.virtualEnabled(record.ServerID) && deps.queueShell && deps.queueShell(record)) {
    if (deps.wake) deps.wake();
  }
  if (!TAVREL_TRY(seeded(root))) return seed(deps, ctx, record);
  return base::Ok();
}

namespace {

base::Status seedWithClient(const Dependencies& deps, const base::Context& ctx, std::optional<int64_t> revision,
                            const localrepo::Record& record) {
  std::shared_ptr<client::Client> svn = TAVREL_TRY(deps.svn(record.ServerID));
  auto* reader = client::Offering(svn.get(), client::Operation::kHistoryTree);
  if (!reader) return base::Fail("SVN client cannot list the repository tree");
  if (!revision) revision = TAVREL_TRY(svn->Revision(ctx, record.RepoURL));
  return seedTreeAt(deps, ctx, *reader, *revision, record);
}

// The helper's listing of the entries of one folder, from..to in its order.
std::string folderListing(const std::vector<at::AnchorRemoteNode>& nodes, const std::vector<size_t>& entries,
                          size_t from, size_t to) {
  std::string listing;
  for (size_t i = from; i < to; i++) {
    const at::AnchorRemoteNode& node = nodes[entries[i]];
    const bool dir = node.Kind == "dir";
    listing += dir ? "d\t0\t" : "f\t" + std::to_string(node.Size) + "\t";
    listing += node.Identity;
    listing += '\t';
    listing += lastComponent(node.Path);
    listing += '\n';
  }
  return listing;
}

// The placeholders of one folder's entries, in commands of at most
// kSeedBatch lines under its pinned folder chain.
base::Status seedFolder(const Dependencies& deps, const base::Context& ctx, const localrepo::Record& record,
                        const std::vector<at::AnchorRemoteNode>& nodes, const std::string& parent,
                        const std::vector<size_t>& entries) {
  for (size_t from = 0; from < entries.size(); from += kSeedBatch) {
    if (ctx.IsDone()) return ctx.Err();
    const std::string listing = folderListing(nodes, entries, from, std::min(entries.size(), from + kSeedBatch));
    // The helper takes Linux paths: --rel keeps its slashes.
    std::vector<std::string> args = {"placeholders", "--root", record.LocalPath};
    if (!parent.empty()) args.insert(args.end(), {"--rel", parent});
    TAVREL_TRY(at::GuardAnchorSeedDirectory(*deps.platform, record.LocalPath, parent, [&]() -> base::Status {
      const anchorbridge::cfapiAnswer answer = TAVREL_TRY(deps.call(ctx, listing, args));
      if (!answer.ok)
        return base::Fail(base::Errorf("placeholders in %q: %s %s", parent, answer.error, answer.hresult));
      return base::Ok();
    }));
    runtime::KillPoint(runtime::kKillSeedCommandDone);
  }
  return base::Ok();
}

// The folders in parents' order, those of one depth side by side: a folder
// exists once the depth above it is done. The first failure in that order
// is the answer, and no folder later in the order starts after one; those
// already running finish, and their placeholders stay as after any interrupted seed.
base::Status seedFolders(const Dependencies& deps, const base::Context& ctx, const localrepo::Record& record,
                         const std::vector<at::AnchorRemoteNode>& nodes,
                         const std::map<std::string, std::vector<size_t>>& children,
                         const std::vector<const std::string*>& parents) {
  const auto depth = [](const std::string& s) {
    return s.empty() ? -1 : static_cast<int64_t>(std::count(s.begin(), s.end(), '/'));
  };
  for (size_t first = 0; first < parents.size();) {
    size_t end = first + 1;
    while (end < parents.size() && depth(*parents[end]) == depth(*parents[first])) end++;
    std::vector<std::optional<base::Error>> failures(end - first);
    // Only a failure earlier in the order stops a folder: one later may
    // finish first under load, and the answer must not depend on who ran
    // first.
    std::atomic<size_t> first_failed{SIZE_MAX};
    runtime::ForEachSideBySide("anchor-seed.folders", end - first, kSeedFoldersAtOnce, [&](size_t i) {
      if (first_failed.load() < i) return;
      const std::string& parent = *parents[first + i];
      if (base::Status st = seedFolder(deps, ctx, record, nodes, parent, children.at(parent)); !st) {
        failures[i] = st.error();
        size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    });
    for (auto& f : failures) {
      if (f) return base::Fail(std::move(*f));
    }
    first = end;
  }
  return base::Ok();
}

}  // namespace

base::Status seed(const Dependencies& deps, const base::Context& ctx, const localrepo::Record& record) {
  return seedWithClient(deps, ctx, std::nullopt, record);
}

base::Status seedAt(const Dependencies& deps, const base::Context& ctx, int64_t revision,
                    const localrepo::Record& record) {
  if (revision < 0) return base::Fail("conversion seed requires an explicit nonnegative revision");
  return seedWithClient(deps, ctx, revision, record);
}

base::Status seedTreeAt(const Dependencies& deps, const base::Context& ctx, client::Client& reader, int64_t revision,
                        const localrepo::Record& record) {
  if (revision < 0) return base::Fail("anchor seed revision is invalid");
  if (!deps.platform) return base::Fail("anchor seeding needs the cloud-files platform");
  const std::filesystem::path work = TAVREL_TRY(anchorguard::MakeWorkFolder(kPlanFolderPrefix));
  base::ScopeExit remove_work([&] {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  });
  const client::HistoryTreeSummary summary =
      TAVREL_TRY(reader.HistoryListTree(ctx, record.RepoURL, revision, (work / kPlanFile).string()));
  if (summary.Revision != revision || summary.Dirs < 0 || summary.Files < 0) {
    return base::Fail("seed listing differs from the bound revision");
  }

  std::vector<at::AnchorRemoteNode> nodes;
  // Positions in nodes, per parent folder path ("" for the top level), in
  // listing order.
  std::map<std::string, std::vector<size_t>> children;
  int64_t path_bytes = 0, dirs = 0, files = 0;
  TAVREL_TRY(
      client::EachHistoryTreeNode((work / kPlanFile).string(), [&](const client::HistoryTreeNode& n) -> base::Status {
        if (ctx.IsDone()) return ctx.Err();
        path_bytes += static_cast<int64_t>(n.Path.size());
        TAVREL_TRY(at::CheckAnchorTreeBudget(static_cast<int64_t>(nodes.size()) + 1, path_bytes));
        const bool dir = n.Kind == "dir";
        (dir ? dirs : files)++;
        // Only proves that the path is safe and that a non-empty tree has a
        // revision above 0; the placeholder carries its plain path.
        TAVREL_TRY(at::AnchorRemoteIdentity(n.Path, revision, dir ? 0 : n.Size));
        nodes.push_back({n.Path, n.Kind, dir ? -1 : n.Size, n.Path});
        const size_t slash = n.Path.rfind('/');
        children[slash == std::string::npos ? std::string() : n.Path.substr(0, slash)].push_back(nodes.size() - 1);
        return base::Ok();
      }));
  TAVREL_TRY(at::ValidateAnchorRemoteNodes(nodes));
  if (summary.Dirs != dirs || summary.Files != files || (revision == 0 && !nodes.empty())) {
    return base::Fail("seed listing counts differ from the bound tree");
  }

  std::vector<const std::string*> parents;
  parents.reserve(children.size());
  for (const auto& [parent, _] : children) parents.push_back(&parent);
  std::sort(parents.begin(), parents.end(), [](const auto* a, const auto* b) { return parentBefore(*a, *b); });
  TAVREL_TRY(seedFolders(deps, ctx, record, nodes, children, parents));
  return writeAnchorSeed(record.LocalPath, {revision, summary.Dirs, summary.Files});
}

}  // namespace tavrel::anchorseed
