// directory_states.cpp: the in-sync state of each folder of a connected
// anchor. A few folders per call, deepest first, each decided from the
// helper's states of everything below it and the working copy's status of
// its subtree, and told to the helper with "directory-set" while the
// working copy's guard holds, so nothing changes between the look and the
// command.
#include "pkg/anchors/directory_states.hpp"

#include <algorithm>
#include <filesystem>

#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;
namespace ab = anchorbridge;
namespace fs = std::filesystem;
using anchortree::AnchorRemoteNode;

constexpr size_t kDirectoriesPerCall = 8;
constexpr auto kCallBudget = 500ms;
constexpr auto kStateQueryLimit = 2s;
constexpr auto kConfirmLimit = 2s;

constexpr std::string_view kErrMetadataUnavailable = "directory metadata unavailable";
constexpr std::string_view kErrManifestChanged = "directory manifest identity changed";
constexpr std::string_view kErrWriterUnavailable = "directory writer unavailable";

bool InsideWorkingCopyMetadata(std::string_view rel) {
  for (std::string_view top : {".svn", ".tavrel"}) {
    if (rel == top || (rel.starts_with(top) && rel.size() > top.size() && rel[top.size()] == '/')) return true;
  }
  return false;
}

// A status row's path relative to the anchor, "." for the anchor itself;
// none when it lies outside. On this platform a backslash is part of a
// name, never a separator, so it is kept (and then matches no state).
std::optional<std::string> StatusRowPath(const std::string& anchor, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) {
    p = p.lexically_relative(fs::path(anchor));
    if (p.empty()) return std::nullopt;
  }
  std::string rel = p.lexically_normal().generic_string();
  while (rel.size() > 1 && rel.ends_with('/')) rel.pop_back();
  if (rel.empty()) rel = ".";
  if (rel == ".." || rel.starts_with("../") || rel.starts_with('/')) return std::nullopt;
  return rel;
}

size_t FolderDepth(std::string_view dir) { return static_cast<size_t>(std::count(dir.begin(), dir.end(), '/')); }

}  // namespace

base::Result<std::vector<std::string>> anchorDirectoryOrder(const std::vector<AnchorRemoteNode>& nodes) {
  TAVREL_TRY(anchortree::ValidateAnchorRemoteNodes(nodes));
  std::vector<std::string> order;
  for (const AnchorRemoteNode& n : nodes) {
    if (n.Kind == "dir") order.push_back(n.Path);
  }
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const size_t da = FolderDepth(a), db = FolderDepth(b);
    if (da != db) return da > db;
    return a < b;
  });
  order.emplace_back(".");
  return order;
}

base::Result<std::vector<AnchorRemoteNode>> anchorDirectorySelection(const std::vector<AnchorRemoteNode>& nodes,
                                                                     const std::string& directory) {
  if (directory != "." && !anchortree::AnchorBatchSafePath(directory)) {
    return base::Fail("invalid directory selection");
  }
  const std::string prefix = directory == "." ? std::string() : directory + "/";
  std::vector<AnchorRemoteNode> out;
  for (const AnchorRemoteNode& n : nodes) {
    if (!n.Path.starts_with(prefix)) continue;
    if (out.size() == kDirectoryDescendantBudget) {
      return base::Fail("directory observation exceeds bounded object budget");
    }
    out.push_back(n);
  }
  return out;
}

bool anchorDirectorySVNClean(const std::string& anchor, const std::string& directory,
                             const std::vector<client::StatusEntry>& rows,
                             const std::map<std::string, ab::cfapiAnswer>& states) {
  bool own = false;
  for (const client::StatusEntry& row : rows) {
    const std::optional<std::string> rel = StatusRowPath(anchor, row.Path);
    if (!rel) return false;
    if (InsideWorkingCopyMetadata(*rel)) continue;
    if (directory != "." && *rel != directory && !rel->starts_with(directory + "/")) return false;
    auto state = states.find(*rel);
    if (state == states.end() || row.Conflicted) return false;
    const std::string_view props = base::TrimSpace(row.Props);
    if (props != "none" && props != "normal") return false;
    const bool own_row = *rel == directory;
    if (own_row) own = true;
    const std::string_view item = base::TrimSpace(row.Item);
    if (item == "normal") continue;
    if (item == "none" || item == "unversioned" || item == "excluded") {
      // An entry the working copy does not hold is clean as a remote
      // placeholder the helper shows in sync. The folder's own in-sync
      // state is what is being decided: asking it of its own row would keep
      // a folder once shown out of sync so for good.
      const ab::cfapiAnswer& s = state->second;
      if (s.placeholder && !s.local && (s.in_sync || own_row)) continue;
    }
    return false;
  }
  return own;
}

namespace {

// One call's walk over the folder order: everything it needs, looked up
// once, and the cursor it moves.
struct directoryWalk {
  anchorManager& manager;
  ab::anchorBridge& bridge;
  const localrepo::Record& record;
  ipcserver::RepoState& live;
  const std::vector<AnchorRemoteNode>& nodes;
  std::map<std::string, const AnchorRemoteNode*> folders;

  // The helper's states of the folder and then of each selected node, in
  // that order.
  base::Result<std::vector<ab::cfapiAnswer>> states(const base::Context& ctx, const std::string& directory,
                                                    const std::vector<AnchorRemoteNode>& selection) {
    std::string input = directory + "\n";
    for (const AnchorRemoteNode& n : selection) input += n.Path + "\n";
    auto [limited, cancel] = base::Context::WithTimeout(ctx, kStateQueryLimit);
    base::Result<ab::cfapiAnswer> answer = manager.call(limited, input, {"tree-states", "--root", record.LocalPath});
    cancel();
    if (!answer || !answer->ok || answer->states.size() != selection.size() + 1) {
      return base::Fail(std::string(kErrMetadataUnavailable));
    }
    return std::move(answer->states);
  }

  // One folder: its states proven against the tree file, then the decision
  // and the command under the working copy's guard.
  base::Status handle(const base::Context& ctx, const std::string& directory) {
    base::Result<std::vector<AnchorRemoteNode>> selected = anchorDirectorySelection(nodes, directory);
    const bool over_budget = !selected;
    const std::vector<AnchorRemoteNode> selection = selected ? std::move(*selected) : std::vector<AnchorRemoteNode>{};
    TAVREL_TRY(runtime::HoldPoint(ctx, runtime::kHoldAnchorFolderLook));
    std::vector<ab::cfapiAnswer> answers = TAVREL_TRY(states(ctx, directory, selection));
    const ab::cfapiAnswer own = answers.front();
    if (!own.ok || !own.directory) return base::Fail(std::string(kErrMetadataUnavailable));
    if (directory != ".") {
      auto node = folders.find(directory);
      if (node == folders.end() || !ab::anchorDirectoryStateMatches(*node->second, own)) {
        return base::Fail(std::string(kErrManifestChanged));
      }
    }
    std::map<std::string, ab::cfapiAnswer> by_path;
    by_path.emplace(directory, own);
    bool candidate = !over_budget;
    for (size_t i = 0; i < selection.size(); i++) {
      const ab::cfapiAnswer& s = answers[i + 1];
      if (!ab::anchorDirectoryStateMatches(selection[i], s) || !s.in_sync) candidate = false;
      by_path.emplace(selection[i].Path, s);
    }
    auto [limited, cancel] = base::Context::WithTimeout(ctx, kConfirmLimit);
    auto confirm = [&](const std::vector<client::StatusEntry>& rows) -> base::Status {
      const bool clean = candidate && anchorDirectorySVNClean(record.LocalPath, directory, rows, by_path);
      // The folder shows what it is already: nothing to tell the helper.
      if (clean == own.in_sync) return base::Ok();
      provisioner::LocalIntentRelease intent = TAVREL_TRY(manager.enterObserverIntent());
      TAVREL_TRY(manager.currentReleaseRecord(record));
      if (commit::HasPendingLocalMutation(record.LocalPath)) {
        return base::Fail(commit::LocalMutationPendingError(record.LocalPath));
      }
      return bridge.setDirectoryState(limited, directory, clean, selection, own, by_path);
    };
    base::Status done = over_budget ? live.WithLocalMetadataGuard(limited, [&] { return confirm({}); })
                                    : live.WithLocalSubtreeStatus(limited, directory, confirm);
    cancel();
    return done;
  }
};

}  // namespace

base::Status anchorManager::refreshDirectoryStates(const base::Context& ctx, ab::anchorBridge& bridge,
                                                   anchorDirectoryCursor& cursor, const localrepo::Record& record,
                                                   const std::optional<anchorWalkDigest>& walked) {
  // The local-intent lock is taken only for each folder's command: the
  // look before it reads the folder through the mount, where a file delete
  // waiting for that lock holds the folder in the kernel.
  if (intentWaiters()) return base::Fail(commit::ErrLocalStatusBusy());
  TAVREL_TRY(currentReleaseRecord(record));
  if (commit::HasPendingLocalMutation(record.LocalPath)) {
    return base::Fail(commit::LocalMutationPendingError(record.LocalPath));
  }
  // Read before anything is looked at: a change made during a look leaves
  // that look under a key that no longer matches.
  const anchorQuietKey key = anchorReadQuietKey(record.LocalPath, bridge.changes(), verbChanges());
  // Held for the whole call: the anchor and the folders above it stay
  // where the tree file's binding says they are.
  anchorguard::AnchorReleaseGuards pins =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), record.LocalPath, record.LocalPath));
  // Decoded again only when the file changed: a quiet anchor's turn would
  // otherwise decode the whole tree every few seconds.
  const std::shared_ptr<const anchortree::AnchorRemoteTree> tree =
      TAVREL_TRY(anchortree::LoadAnchorRemoteTreeCached(platform(), pins.back().info.ID(), record, cursor.tree));
  const anchortree::AnchorRemoteTreeCache::Seen tree_seen = cursor.tree.seen;
  auto same = [&](const anchorDirectoryCursor::look& l) {
    return walked && l.key.matches(key) && l.tree == tree_seen && l.walked == *walked;
  };
  if (cursor.allQuiet && same(*cursor.allQuiet)) return ctx.Err();
  cursor.allQuiet.reset();
  const std::vector<std::string> order = TAVREL_TRY(anchorDirectoryOrder(tree->Nodes));
  std::shared_ptr<ipcserver::RepoState> live = opts_.contract->RepoState(record.ServerID, record.RepoID);
  if (!live) return base::Fail(std::string(kErrWriterUnavailable));

  directoryWalk walk{*this, bridge, record, *live, tree->Nodes, {}};
  for (const AnchorRemoteNode& n : tree->Nodes) {
    if (n.Kind == "dir") walk.folders.emplace(n.Path, &n);
  }
  size_t at = 0;
  if (!cursor.after.empty()) {
    auto found = std::find(order.begin(), order.end(), cursor.after);
    if (found != order.end()) at = static_cast<size_t>(found - order.begin()) + 1;
  }
  // Folders of another tree file are looked at again in any case.
  if (!cursor.looked.empty() && !(cursor.looked.begin()->second.tree == tree_seen)) cursor.looked.clear();
  auto quiet = [&](const std::string& directory) {
    auto it = cursor.looked.find(directory);
    return it != cursor.looked.end() && same(it->second);
  };
  const bool from_start = at == 0;
  const base::Clock::TimePoint deadline = opts_.clock->Now() + kCallBudget;
  size_t handled = 0;
  for (; handled < kDirectoriesPerCall && at < order.size(); at++) {
    if (intentWaiters()) return base::Fail(commit::ErrLocalStatusBusy());
    cursor.after = order[at];
    if (quiet(order[at])) continue;
    cursor.looked.erase(order[at]);
    TAVREL_TRY(walk.handle(ctx, order[at]));
    if (walked && key.known) cursor.looked[order[at]] = {key, tree_seen, *walked};
    handled++;
    if (opts_.clock->Now() >= deadline) break;
  }
  if (from_start && at == order.size() && handled == 0 && walked && key.known) {
    cursor.allQuiet = anchorDirectoryCursor::look{key, tree_seen, *walked};
  }
  // The root is the last folder: the next call begins again with the
  // deepest.
  if (cursor.after == ".") cursor.after.clear();
  return ctx.Err();
}

}  // namespace tavrel::anchors
