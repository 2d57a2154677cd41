// remote_refresh.cpp: commits made elsewhere carried into the placeholders
// of a connected anchor.
//
// At most once a period a plan compares the server's tree at HEAD with the
// anchor tree file; its changes go to the helper as tree-set commands, one
// batch per turn inside the working copy's local status lock. The tree file
// is rewritten only when the whole plan is applied, so it is the receipt of
// the plan: a plan dropped, or a daemon ended halfway, plans again from the
// file and the server, and the changes already applied are answered by the
// helper as already in place.
#include <algorithm>
#include <unordered_set>

#include "pkg/anchors/manager.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;
namespace at = anchortree;
using at::AnchorRemoteTree;
using at::AnchorTreeChange;

constexpr auto kTurnLimit = 30s;
// The batch limit of the working copy's local status operation.
constexpr size_t kTreeSetBatch = 64;

constexpr std::string_view kErrSeedUnavailable = "remote tree seed unavailable";
constexpr std::string_view kErrSeedChanged = "remote tree seed changed during listing";
constexpr std::string_view kErrRevisionRegressed = "remote tree revision regressed";

// The helper's answers that leave the entry as it is ("S_FALSE": a local,
// modified or otherwise not ours to replace), and a folder that is not
// empty and stays.
constexpr std::string_view kLeftAsIs = "0x00000001";
constexpr std::string_view kFolderNotEmpty = "0x80070091";
// The helper's answer for an entry that another open keeps it from taking.
constexpr std::string_view kSharingViolation = "0x80070020";

std::filesystem::path ReprojectionPath(const localrepo::Record& record) {
  return std::filesystem::path(record.LocalPath) / at::kMetadataFolderName / at::kReprojectionFileName;
}

// The seed record's bytes, kept whole so that a second read can be
// compared with them, and the tree they describe before its listing.
struct seedBaseline {
  std::string bytes;
  AnchorRemoteTree tree;
};

base::Result<std::string> ReadSeedBytes(const localrepo::Record& record) {
  return base::ReadFilePrefix(anchorseed::anchorSeedPath(record.LocalPath), anchorseed::kSeedMaxBytes + 1);
}

base::Result<seedBaseline> SeedBaseline(const localrepo::Record& record, const at::AnchorReleaseFileID& root) {
  seedBaseline out;
  out.bytes = TAVREL_TRY(ReadSeedBytes(record));
  base::Result<anchorseed::anchorSeed> seed = out.bytes.size() > anchorseed::kSeedMaxBytes
                                                  ? base::Fail(std::string(kErrSeedUnavailable))
                                                  : anchorseed::decodeAnchorSeed(out.bytes);
  if (!seed) return base::Fail(std::string(kErrSeedUnavailable));
  out.tree.Schema = std::string(at::kTreeSchema);
  out.tree.Operation = record.OperationID;
  out.tree.URL = record.RepoURL;
  out.tree.Root = root;
  out.tree.Revision = seed->revision;
  return out;
}

// Whether every entry already carries the remote identity the server's
// listing at revision would give it. Revisions never change, so a tree
// whose entries all name its own revision is that revision's listing.
bool IdentitiesAtRevision(const AnchorRemoteTree& tree) {
  return std::ranges::all_of(tree.Nodes, [&](const at::AnchorRemoteNode& n) {
    const at::ParsedAnchorIdentity p = at::ParseAnchorRemoteIdentity(n.Identity);
    return p.ok && p.revision == tree.Revision && p.path == n.Path && p.size == (n.Kind == "dir" ? 0 : n.Size);
  });
}

// Whether no reprojection asks for entries afresh: no record, or one
// already consumed (no nodes, no mark). Anything else is left to the plan,
// which consumes it or reports why it cannot be read.
bool NoReprojection(winlayer::cloudfiles::Platform& platform, const at::AnchorReleaseFileID& root,
                    const localrepo::Record& record) {
  base::Result<AnchorRemoteTree> r = at::LoadAnchorRemoteTreeAt(platform, root, ReprojectionPath(record), record);
  if (!r) return base::IsNotExist(r.error());
  return r->Nodes.empty() && r->Projection.empty();
}

void DropPlan(anchorTreeRefresh& refresh) {
  refresh.target.reset();
  refresh.baseline.reset();
  refresh.changes.clear();
  refresh.cursor = 0;
  refresh.aside.clear();
  refresh.reprojection.clear();
}

// The plan from a fresh reading, made under the refresh lock (root is the
// binding it pinned); false when the turn ends without one.
bool MakePlan(winlayer::cloudfiles::Platform& platform, const talk::Logger& log, const at::AnchorReleaseFileID& root,
              anchorManager::treeRefreshRead read, anchorTreeRefresh& refresh, const localrepo::Record& record) {
  // The file changed after it was read: a new plan follows after the pause.
  base::Result<AnchorRemoteTree> now = at::LoadAnchorRemoteTree(platform, root, record);
  if (!now || root != read.baseline.Root || *now != read.baseline) return false;

  std::optional<AnchorRemoteTree> reprojection;
  if (base::Result<AnchorRemoteTree> r = at::LoadAnchorRemoteTreeAt(platform, root, ReprojectionPath(record), record);
      r) {
    reprojection = std::move(*r);
  } else if (!base::IsNotExist(r.error())) {
    log.Warnf("remote reprojection evidence unavailable: %v", r.error());
    return false;
  }
  refresh.reprojection = reprojection ? reprojection->Projection : "";

  // The entries the reprojection names and the server still holds are
  // planned as new, so their placeholders are written afresh.
  std::vector<at::AnchorRemoteNode> from = read.baseline.Nodes;
  if (reprojection && !reprojection->Nodes.empty()) {
    std::unordered_set<std::string_view> named, held;
    for (const auto& n : reprojection->Nodes) named.insert(n.Path);
    for (const auto& n : read.target.Nodes) held.insert(n.Path);
    std::erase_if(from, [&](const at::AnchorRemoteNode& n) { return named.contains(n.Path) && held.contains(n.Path); });
  }
  refresh.changes = at::AnchorTreeChanges(from, read.target.Nodes);
  refresh.baseline = std::move(read.baseline);
  refresh.target = std::move(read.target);
  refresh.cursor = 0;
  return true;
}

// A batch stopped by something that only holds an entry or the working
// copy for now keeps its plan and is sent again at the next turn: a file
// being fetched, a working copy busy with the daemon's own status or update,
// an entry another program holds open (a sharing violation, as a folder
// while a directory walk is inside it). Dropping the plan would throw away
// every batch applied so far, since the tree file is saved only for a whole
// plan: a large folder would start again from its first change each time
// and never finish while its working copy is busy now and then.
bool InUseForNow(const base::Error& err) {
  return anchorProviderFetchBusy(err) || base::Is(err, commit::ErrLocalStatusBusy()) ||
         err.Message().ends_with(kSharingViolation);
}

// One tree-set of a change, sent while its parent's chain is pinned.
base::Status SendChange(winlayer::cloudfiles::Platform& platform, const base::Context& ctx,
                        anchorbridge::anchorBridge& bridge, const AnchorTreeChange& c,
                        const localrepo::Record& record) {
  const std::string parent = (std::filesystem::path(record.LocalPath) / c.node.Path).parent_path().string();
  base::Result<anchorguard::AnchorReleaseGuards> pins =
      anchorguard::GuardAnchorReleaseDirectories(platform, parent, record.LocalPath);
  // Nothing is left to remove below a folder that is gone.
  if (!pins && c.remove && base::IsNotExist(pins.error())) return base::Ok();
  if (!pins) return base::Fail(pins.error());
  const bool dir = c.node.Kind == "dir";
  base::Status sent = bridge.connectedCommand(ctx, "tree-set", "tree-set",
                                              {c.node.Path, dir ? "d" : "f", std::to_string(dir ? 0 : c.node.Size),
                                               c.previous, c.node.Identity, c.remove ? "1" : "0"});
  base::IgnoreError(anchorguard::CloseAnchorReleaseGuards(*pins), "the pins only held the chain while it was sent");
  if (sent) return sent;
  const std::string text = sent.error().Message();
  if (text.ends_with(kLeftAsIs) || (c.remove && text.ends_with(kFolderNotEmpty))) return base::Ok();
  return sent;
}

// Whether a failed change may wait aside while the plan goes on: a file's
// upsert that something holds for now. A program that keeps one file open
// would otherwise hold every change after it, and one that opens the
// folder's files over and over meets a different one at each turn, so the
// plan could end only when the program stops. Folders and removals keep
// their order: what follows them may need them done.
bool MayWaitAside(const AnchorTreeChange& c, const base::Error& err) {
  return !c.remove && c.node.Kind != "dir" && InUseForNow(err);
}

// The first `retry` changes set aside earlier, then the batch from the
// cursor up to end. A change that may wait aside goes (back) aside; any
// other failure stops the batch, with the cursor at that change and the
// changes not yet tried again still aside.
base::Status ApplyBatch(winlayer::cloudfiles::Platform& platform, const base::Context& ctx,
                        anchorbridge::anchorBridge& bridge, anchorTreeRefresh& refresh, size_t retry, size_t end,
                        const localrepo::Record& record) {
  std::vector<size_t> again(refresh.aside.begin(), refresh.aside.begin() + static_cast<std::ptrdiff_t>(retry));
  refresh.aside.erase(refresh.aside.begin(), refresh.aside.begin() + static_cast<std::ptrdiff_t>(retry));
  for (size_t k = 0; k < again.size(); k++) {
    const size_t i = again[k];
    base::Status sent = SendChange(platform, ctx, bridge, refresh.changes[i], record);
    if (sent) continue;
    if (!MayWaitAside(refresh.changes[i], sent.error())) {
      refresh.aside.insert(refresh.aside.begin(), again.begin() + static_cast<std::ptrdiff_t>(k), again.end());
      return sent;
    }
    refresh.aside.push_back(i);
  }
  for (; refresh.cursor < end; refresh.cursor++) {
    base::Status sent = SendChange(platform, ctx, bridge, refresh.changes[refresh.cursor], record);
    if (sent) continue;
    if (!MayWaitAside(refresh.changes[refresh.cursor], sent.error())) return sent;
    refresh.aside.push_back(refresh.cursor);
  }
  return base::Ok();
}

// The whole plan is applied: the target becomes the tree file (its
// receipt), and the reprojection the plan consumed is emptied unless a
// newer projection wrote the record meanwhile. The plan goes either way.
void FinishPlan(winlayer::cloudfiles::Platform& platform, const talk::Logger& log, const at::AnchorReleaseFileID& root,
                anchorTreeRefresh& refresh, const localrepo::Record& record) {
  base::ScopeExit drop([&] { DropPlan(refresh); });
  // The file was proven equal to the baseline under this lock: a target
  // that is the baseline is already there, and writing it again only costs.
  if (*refresh.target != *refresh.baseline) {
    if (base::Status saved = at::SaveAnchorRemoteTree(platform, record, *refresh.target); !saved) {
      log.Warnf("remote tree receipt unavailable: %v", saved.error());
      return;
    }
  }
  if (refresh.reprojection.empty()) return;
  const std::filesystem::path path = ReprojectionPath(record);
  base::Result<AnchorRemoteTree> r = at::LoadAnchorRemoteTreeAt(platform, root, path, record);
  if (!r || r->Projection != refresh.reprojection) return;
  r->Nodes.clear();
  r->Projection.clear();
  if (base::Status saved = at::SaveAnchorRemoteTreeAt(platform, path, record, *r); !saved) {
    log.Warnf("remote reprojection receipt unavailable: %v", saved.error());
  }
}

}  // namespace

base::Result<AnchorRemoteTree> anchorSeedBaseline(const localrepo::Record& record,
                                                  const at::AnchorReleaseFileID& root) {
  seedBaseline seed = TAVREL_TRY(SeedBaseline(record, root));
  return std::move(seed.tree);
}

void applyTreeRefreshSetting(managerOptions& options, const char* value) {
  const std::optional<std::chrono::nanoseconds> every = config::TestDurationSetting(
      kTreeRefreshEnv, value, std::chrono::milliseconds(1), std::chrono::hours(24), options.log);
  if (!every) return;
  options.treeRefreshEvery = std::chrono::duration_cast<base::Clock::Duration>(*every);
  options.treeRefreshFirstWaits = true;
}

base::Result<anchorManager::treeRefreshLock> anchorManager::lockAnchorTreeRefresh(const localrepo::Record& record) {
  // Every failure below drops what was taken before it.
  treeRefreshLock lock;
  lock.intent = TAVREL_TRY(enterObserverIntent());
  TAVREL_TRY(currentReleaseRecord(record));
  if (commit::HasPendingLocalMutation(record.LocalPath)) return base::Fail(commit::ErrLocalStatusBusy());
  lock.pins = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), record.LocalPath, record.LocalPath));
  lock.root = lock.pins.back().info.ID();
  return lock;
}

base::Result<anchorManager::treeRefreshRead> anchorManager::readAnchorTreeRefresh(const base::Context& ctx,
                                                                                  const localrepo::Record& record) {
  treeRefreshRead read;
  std::optional<std::string> seedBytes;
  bool noReprojection = false;
  at::AnchorReleaseFileID root;
  {
    treeRefreshLock lock = TAVREL_TRY(lockAnchorTreeRefresh(record));
    root = lock.root;
    base::Result<AnchorRemoteTree> loaded = at::LoadAnchorRemoteTree(platform(), root, record);
    base::Status failed = base::Ok();
    if (loaded) {
      read.baseline = std::move(*loaded);
      noReprojection = NoReprojection(platform(), root, record);
    } else if (base::IsNotExist(loaded.error())) {
      base::Result<seedBaseline> seed = SeedBaseline(record, root);
      if (seed) {
        read.baseline = std::move(seed->tree);
        seedBytes = std::move(seed->bytes);
      } else {
        failed = base::Fail(seed.error());
      }
    } else {
      failed = base::Fail(loaded.error());
    }
    if (!failed) {
      opts_.log.Warnf("remote tree metadata unavailable: %v", failed.error());
      return base::Fail(failed.error());
    }
  }

  std::shared_ptr<client::Client> svn;
  if (ports_.svn) {
    if (auto got = ports_.svn(record.ServerID); got) svn = std::move(*got);
  }
  if (seedBytes) {
    // Revision 0 of a repository is always empty: nothing to list.
    if (read.baseline.Revision > 0) {
      base::Result<std::vector<at::AnchorRemoteNode>> nodes =
          at::ReadRemoteTree(ctx, svn.get(), read.baseline.Revision, true, record);
      if (!nodes) {
        opts_.log.Warnf("remote tree metadata unavailable: %v", nodes.error());
        return base::Fail(nodes.error());
      }
      read.baseline.Nodes = std::move(*nodes);
    }
    // Saved only while the tree file is still absent and the seed record
    // is the one listed: a release or a new seed meanwhile wins.
    treeRefreshLock lock = TAVREL_TRY(lockAnchorTreeRefresh(record));
    base::Result<AnchorRemoteTree> again = at::LoadAnchorRemoteTree(platform(), lock.root, record);
    base::Result<std::string> seedAgain = ReadSeedBytes(record);
    if (ctx.IsDone() || lock.root != root || again || !base::IsNotExist(again.error()) || !seedAgain ||
        *seedAgain != *seedBytes) {
      return base::Fail(std::string(kErrSeedChanged));
    }
    TAVREL_TRY(at::SaveAnchorRemoteTree(platform(), record, read.baseline));
  }

  if (client::Offering(svn.get(), client::Operation::kHistoryTree) == nullptr) {
    return base::Fail(std::string(at::kErrReaderUnavailable));
  }
  const int64_t head = TAVREL_TRY(svn->Revision(ctx, record.RepoURL));
  if (head < read.baseline.Revision) return base::Fail(std::string(kErrRevisionRegressed));
  if (head == read.baseline.Revision && noReprojection && IdentitiesAtRevision(read.baseline)) {
    read.quiet = true;
    return read;
  }
  read.target = read.baseline;
  read.target.Revision = head;
  read.target.Nodes = TAVREL_TRY(at::ReadRemoteTree(ctx, svn.get(), head, false, record));
  return read;
}

void anchorManager::refreshRemoteTree(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                                      anchorTreeRefresh& refresh, const localrepo::Record& record) {
  if (!refresh.next && opts_.treeRefreshFirstWaits) refresh.next = opts_.clock->Now() + opts_.treeRefreshEvery;
  if (!refresh.target && refresh.next && opts_.clock->Now() < *refresh.next) return;
  auto [turn, cancel] = base::Context::WithTimeout(ctx, kTurnLimit);
  base::ScopeExit stop([&] { cancel(); });

  std::optional<treeRefreshRead> read;
  if (!refresh.target) {
    base::Result<treeRefreshRead> got = readAnchorTreeRefresh(turn, record);
    // A busy working copy is tried again at the next turn.
    if (!got && base::Is(got.error(), commit::ErrLocalStatusBusy())) return;
    refresh.next = opts_.clock->Now() + opts_.treeRefreshEvery;
    if (!got || got->quiet) return;
    read = std::move(*got);
  }

  base::Result<treeRefreshLock> lock = lockAnchorTreeRefresh(record);
  if (!lock) {
    // The same busy working copy as above, met a moment later (the
    // daemon's own update after a commit elsewhere): planned again at the
    // next turn, not a period later.
    if (read && base::Is(lock.error(), commit::ErrLocalStatusBusy())) refresh.next = opts_.clock->Now();
    return;
  }
  refresh.next = opts_.clock->Now() + opts_.treeRefreshEvery;
  if (turn.IsDone()) return;

  if (read) {
    if (!MakePlan(platform(), opts_.log, lock->root, std::move(*read), refresh, record)) return;
  } else {
    // A release, delete or move rewrote the file between two batches: the
    // next plan starts from the new file.
    base::Result<AnchorRemoteTree> now = at::LoadAnchorRemoteTree(platform(), lock->root, record);
    if (!now || *now != *refresh.baseline) return DropPlan(refresh);
  }
  if (lock->root != refresh.target->Root) return DropPlan(refresh);

  // The changes set aside are tried first; together with the next ones
  // they make one batch.
  const size_t retry = std::min(refresh.aside.size(), kTreeSetBatch);
  const size_t end = std::min(refresh.cursor + (kTreeSetBatch - retry), refresh.changes.size());
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract != nullptr ? opts_.contract->RepoState(record.ServerID, record.RepoID) : nullptr;
  if (!state) return;
  if (retry > 0 || end > refresh.cursor) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < retry; k++) paths.push_back(refresh.changes[refresh.aside[k]].node.Path);
    for (size_t i = refresh.cursor; i < end; i++) paths.push_back(refresh.changes[i].node.Path);
    base::Status applied = state->WithLocalStatus(turn, paths, [&](const std::vector<client::StatusEntry>&) {
      return ApplyBatch(platform(), turn, bridge, refresh, retry, end, record);
    });
    if (!applied) {
      if (InUseForNow(applied.error())) return;
      opts_.log.Warnf("remote tree refresh deferred: %v", applied.error());
      return DropPlan(refresh);
    }
  }
  if (refresh.cursor < refresh.changes.size() || !refresh.aside.empty()) return;
  FinishPlan(platform(), opts_.log, lock->root, refresh, record);
}

}  // namespace tavrel::anchors
