// remote_tree.cpp: the server's tree as a node list, the changes between
// two lists in walk order, and seeding under a guarded folder chain.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "pkg/anchorguard/work_folder.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/client/history_tree.hpp"

namespace tavrel::anchortree {

namespace ag = anchorguard;

// The client writes the listing to a file in a private work folder, which is then read back node
// by node, so the budget can stop the reading early. The finished list must pass the full
// validation before it is returned.
base::Result<std::vector<AnchorRemoteNode>> ReadRemoteTree(const base::Context& ctx, client::Client* svn,
                                                           int64_t revision, bool plain_identities,
                                                           const localrepo::Record& record) {
  auto* reader = client::Offering(svn, client::Operation::kHistoryTree);
  if (!reader) return base::Fail(std::string(kErrReaderUnavailable));
  const std::filesystem::path work = TAVREL_TRY(anchorguard::MakeWorkFolder("tavrel-remote-tree-"));
  // Set up as soon as the folder exists, so each return below removes it, the early ones inside
  // TAVREL_TRY included. The error code form keeps a failed removal from throwing or changing the
  // result.
  base::ScopeExit remove_work([&] {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  });
  const std::string plan = (work / "tree.jsonl").string();
  TAVREL_TRY(reader->HistoryListTree(ctx, record.RepoURL, revision, plan));

  std::vector<AnchorRemoteNode> nodes;
  int64_t path_bytes = 0;
  TAVREL_TRY(client::EachHistoryTreeNode(plan, [&](const client::HistoryTreeNode& n) -> base::Status {
    if (ctx.IsDone()) return ctx.Err();
    path_bytes += static_cast<int64_t>(n.Path.size());
    // The current node is not in the list yet, hence the + 1. Checking at each node keeps the list
    // from growing past the budget.
    TAVREL_TRY(CheckAnchorTreeBudget(static_cast<int64_t>(nodes.size()) + 1, path_bytes));
    // Built even when plain identities are wanted, because this call also refuses unsafe paths and
    // identities that are too long.
    std::string identity = TAVREL_TRY(AnchorRemoteIdentity(n.Path, revision, n.Kind == "dir" ? 0 : n.Size));
    nodes.push_back({n.Path, n.Kind, n.Size, plain_identities ? n.Path : std::move(identity)});
    return base::Ok();
  }));
  // Clashing paths and missing parents only show once the whole list is there.
  TAVREL_TRY(ValidateAnchorRemoteNodes(nodes));
  return nodes;
}

// Compares component by component, because as plain strings "a.txt" sorts before "a/b" ('.' is
// below '/') and would split a folder from its contents. Here "a" against "a.txt" decides, so
// "a/b" comes first. Equal paths give false, as std::sort requires.
bool AnchorWalkBefore(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t ea = a.find('/'), eb = b.find('/');
    const std::string_view ca = a.substr(0, ea), cb = b.substr(0, eb);
    if (ca != cb) return ca < cb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      // One path has run out: the shorter one (the ancestor) comes first.
      return ea == std::string_view::npos && eb != std::string_view::npos;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

std::vector<AnchorTreeChange> AnchorTreeChanges(const std::vector<AnchorRemoteNode>& baseline,
                                                const std::vector<AnchorRemoteNode>& target) {
  // One index of both lists by path; both kinds of change are sorted after,
  // so the index's own order does not matter.
  struct Entry {
    const AnchorRemoteNode* before = nullptr;
    const AnchorRemoteNode* after = nullptr;
  };
  // Keys and pointers refer into the two input lists, which must not change while the index is in
  // use. The changes returned hold their own nodes.
  std::unordered_map<std::string_view, Entry> index;
  index.reserve(std::max(baseline.size(), target.size()));
  for (const auto& n : baseline) index[n.Path].before = &n;
  for (const auto& n : target) index[n.Path].after = &n;

  std::vector<AnchorTreeChange> removals, upserts;
  // Stands in for the old node of a new path. Its empty Kind differs from "file" and "dir", so
  // such a path is always an upsert, with an empty previous identity.
  const AnchorRemoteNode none;
  for (const auto& [path, e] : index) {
    // A path that changes between file and folder gets both a removal and an upsert.
    if (e.before && (!e.after || e.after->Kind != e.before->Kind)) {
      removals.push_back({*e.before, e.before->Identity, true});
    }
    if (!e.after) continue;
    const AnchorRemoteNode& old = e.before ? *e.before : none;
    // A remote identity contains the revision, so an untouched entry listed at a later revision
    // still counts as changed.
    if (old.Identity == e.after->Identity && old.Kind == e.after->Kind && old.Size == e.after->Size) continue;
    upserts.push_back({*e.after, old.Identity, false});
  }
  // Removals in reverse walk order: children before their folder, later
  // siblings before earlier ones; upserts in walk order, folders first.
  std::sort(removals.begin(), removals.end(), [](const AnchorTreeChange& x, const AnchorTreeChange& y) {
    return AnchorWalkBefore(y.node.Path, x.node.Path);
  });
  std::sort(upserts.begin(), upserts.end(), [](const AnchorTreeChange& x, const AnchorTreeChange& y) {
    return AnchorWalkBefore(x.node.Path, y.node.Path);
  });
  // Removals stay in front, so a path that changed its kind is gone before it is made anew.
  removals.insert(removals.end(), std::make_move_iterator(upserts.begin()), std::make_move_iterator(upserts.end()));
  return removals;
}

// create runs only if the guards could be taken, and they are held until it returns. Its status is
// the result even when closing the guards fails.
base::Status GuardAnchorSeedDirectory(winlayer::cloudfiles::Platform& platform, const std::filesystem::path& root,
                                      std::string_view relative, const std::function<base::Status()>& create) {
  const std::filesystem::path dir = relative.empty() ? root : root / relative;
  auto guards = TAVREL_TRY(ag::GuardAnchorReleaseDirectories(platform, dir.string(), root.string()));
  base::Status created = create();
  base::IgnoreError(ag::CloseAnchorReleaseGuards(guards), "the create operation's outcome is the answer");
  return created;
}

}  // namespace tavrel::anchortree
