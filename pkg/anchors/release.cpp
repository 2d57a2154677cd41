// release.cpp: the anchor manager's side of a file release: the contract's
// entry, the operations of the coordinator built from the anchor's helper
// connection and Subversion client, the run inside the working copy's
// release section with the local-intent lock held, the note in the anchor
// tree file, and the resumption after every connection.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchors/workitems.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchors {

namespace ar = anchorrelease;
namespace at = anchortree;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One static value serves every caller, so the errors PreEffect builds all wrap the same marker.
const base::Error& ErrAnchorReleasePreEffectBusy() {
  static const base::Error e = base::Error::New("release writer refused before entering the operation");
  return e;
}

namespace {

// The pause in recoverAnchorRelease between two looks, whether or not a release is pending.
constexpr auto kResumeEvery = 5s;
constexpr std::string_view kErrSelectFile = "select one published file for release";
constexpr std::string_view kErrProvider = "release requires the active retained Tavrel provider";
constexpr std::string_view kErrNoSeed = "released path is not a confirmed remote seed";
constexpr std::string_view kErrRestoreRevision = "restoration revision unavailable";
constexpr std::string_view kErrTreeSeed = "restored tree seed unavailable";

base::Error ReleaseNotRunning() { return ipcserver::ErrDepthUnavailable(); }

// Wraps both errors, the marker first, so the refusal underneath stays in the chain. Use it only
// where the release operation has not begun; an error from a started operation must go back
// unmarked.
base::Error PreEffect(const base::Error& refusal) {
  return base::Errorf("%w: %w", ErrAnchorReleasePreEffectBusy(), refusal);
}

}  // namespace

// Takes the local-intent lock without waiting: if it is held elsewhere the caller gets the busy
// error at once. The caller must keep the returned value alive for as long as the release runs.
// With no localIntent configured an empty value is returned and the run goes on without the lock.
base::Result<provisioner::LocalIntentRelease> anchorManager::enterReleaseIntent() {
  if (!opts_.localIntent) return provisioner::LocalIntentRelease();
  std::optional<provisioner::LocalIntentRelease> held = opts_.localIntent->TryEnter();
  if (!held) return base::Fail(commit::ErrLocalStatusBusy());
  return std::move(*held);
}

// Returns the folder that holds the release journals, beside the profiles folder, and creates it
// when it is absent. The parent chain is checked before the mkdir, and its guards stay in scope
// until the return.
base::Result<std::string> anchorManager::releaseStore() {
  const std::string root = opts_.profiles.parent_path().string();
  anchorguard::AnchorReleaseGuards chain = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), root, ""));
  const fs::path store = fs::path(root) / "explorer-release";
  // An existing entry of that name is accepted here, whatever it is; the guard call that follows
  // checks the store itself.
  if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir", store.string(), errno));
  }
  anchorguard::AnchorReleaseGuards own =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), store.string(), ""));
  base::IgnoreError(anchorguard::CloseAnchorReleaseGuards(own), "the store's chain was only checked");
  return store.string();
}

// Only a record that is an anchor, attached and of the same server and repository is served. If
// none matches, or there is no lifecycle, the answer is the same not-running error.
base::Status anchorManager::release(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                    const std::string& path) {
  if (!opts_.lifecycle) return base::Fail(ReleaseNotRunning());
  for (const localrepo::Record& rec : opts_.lifecycle->List()) {
    if (rec.ServerID == server_id && rec.RepoID == repo_id && rec.Anchor && rec.State == localrepo::kStateAttached) {
      return releaseFile(ctx, path, rec);
    }
  }
  return base::Fail(ReleaseNotRunning());
}

// The lock is held in intent until releaseFileHeld has returned. A refusal to enter is marked as
// pre-effect, because nothing has been touched yet.
base::Status anchorManager::releaseFile(const base::Context& ctx, const std::string& path,
                                        const localrepo::Record& record) {
  base::Result<provisioner::LocalIntentRelease> intent = enterReleaseIntent();
  if (!intent) return base::Fail(PreEffect(intent.error()));
  return releaseFileHeld(ctx, path, record);
}

// Builds the operations for one release after checking that the bridge retains local files and
// serves exactly this record's folder. The callbacks and io.svn use the client through a raw
// pointer that ops.svn keeps alive, so the returned struct must outlive every use of its io. The
// bridge is captured as a shared pointer and needs no such care.
base::Result<anchorManager::releaseOperations> anchorManager::releaseIO(
    const std::shared_ptr<anchorbridge::anchorBridge>& bridge, const localrepo::Record& record) {
  if (!bridge || !bridge->retainLocal || bridge->root != record.LocalPath) {
    return base::Fail(std::string(kErrProvider));
  }
  if (!ports_.svn) return base::Fail("conditional file release is unavailable");
  releaseOperations ops;
  ops.svn = TAVREL_TRY(ports_.svn(record.ServerID));
  if (!ops.svn) return base::Fail("conditional file release is unavailable");
  if (client::Offering(ops.svn.get(), client::Operation::kHistory) == nullptr) {
    return base::Fail("independent release verification is unavailable");
  }
  client::Client* svn = ops.svn.get();
  ar::AnchorReleaseIO& io = ops.io;
  io.helper = opts_.helper.string();
  io.svn = svn;
  io.platform = &platform();
  io.retainBaseProof = true;
  const std::string root = record.LocalPath;
  io.inspect = [this, root](const base::Context& c, const std::string& rel) {
    return call(c, "", {"file-state", "--root", root, "--rel", rel});
  };
  // Volume and index are joined into one file id in decimal: volume 7 and index 42 become "7:42".
  io.prepare = [bridge](const base::Context& c, const std::string& rel, const std::string& usn, uint32_t volume,
                        uint64_t index, int64_t size, const std::string& sha256) {
    return bridge->prepareRelease(c, rel, usn, std::to_string(volume) + ":" + std::to_string(index), size, sha256);
  };
  // The revision to restore comes from the working copy as it is now, and only when the path is
  // excluded, idle and has a revision above zero. Otherwise nothing is restored, and a failed
  // inspection is joined to the reason so that neither is lost.
  io.restore = [bridge, svn, root](const base::Context& c, const std::string& rel, int64_t size) -> base::Status {
    base::Result<client::PathExclusion> ex = svn->InspectPathExclusion(c, root, rel);
    if (ex && ex->Excluded && ex->Idle && ex->Revision > 0) {
      return bridge->restoreReleasePinned(c, rel, ex->Revision, size);
    }
    base::Error why = base::Error::New(std::string(kErrRestoreRevision));
    if (!ex) return base::Fail(base::Join({ex.error(), std::move(why)}));
    return base::Fail(std::move(why));
  };
  io.remoteReceipt = [this, record](const base::Context& c, const ar::AnchorReleaseRecord& r) {
    return noteReleasedRemote(c, record, r);
  };
  return ops;
}

// Records the released file in the anchor tree file, as a file node with the revision and size of
// the release. The folder guards are held in pins until the function returns, so they cover both
// the load and the save.
base::Status anchorManager::noteReleasedRemote(const base::Context& ctx, const localrepo::Record& record,
                                               const ar::AnchorReleaseRecord& released) {
  anchorguard::AnchorReleaseGuards pins =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), record.LocalPath, record.LocalPath));
  const anchorguard::AnchorReleaseFileID root = pins.back().info.ID();
  base::Result<at::AnchorRemoteTree> tree = at::LoadAnchorRemoteTree(platform(), root, record);
  // Only a missing tree file is rebuilt, from the seed baseline and the server's tree at that
  // baseline's revision. Any other load error is returned below, so a file that exists but cannot
  // be read is not overwritten.
  if (!tree && base::IsNotExist(tree.error())) {
    base::Result<at::AnchorRemoteTree> seeded = anchorSeedBaseline(record, root);
    if (!seeded || seeded->Revision < 1) return base::Fail(std::string(kErrTreeSeed));
    std::shared_ptr<client::Client> svn;
    if (ports_.svn) svn = TAVREL_TRY(ports_.svn(record.ServerID));
    seeded->Nodes = TAVREL_TRY(at::ReadRemoteTree(ctx, svn.get(), seeded->Revision, true, record));
    tree = std::move(seeded);
  }
  if (!tree) return base::Fail(tree.error());
  const ar::AnchorReleaseIdentity& id = released.Identity;
  const std::string identity = TAVREL_TRY(at::AnchorRemoteIdentity(id.Rel, id.Revision, released.Size));
  const at::AnchorRemoteNode node{.Path = id.Rel, .Kind = "file", .Size = released.Size, .Identity = identity};
  // A node with the same path is replaced, not added to, so noting the same release twice leaves
  // one node for it.
  auto it = std::ranges::find_if(tree->Nodes, [&](const at::AnchorRemoteNode& n) { return n.Path == id.Rel; });
  if (it != tree->Nodes.end()) {
    *it = node;
  } else {
    tree->Nodes.push_back(node);
  }
  // Checked before the save, so a list that fails validation leaves the stored tree as it was.
  TAVREL_TRY(at::ValidateAnchorRemoteNodes(tree->Nodes));
  return at::SaveAnchorRemoteTree(platform(), record, *tree);
}

void anchorManager::releaseGuardChanged(const std::string& repo_id) {
  if (opts_.contract != nullptr) opts_.contract->NewRepoEvent(repo_id, "repo.state_changed");
}

// The caller must already hold the local-intent lock. Preparation comes first, then operation and
// finish run through the repository state's release section; both capture this function's locals
// by reference.
base::Status anchorManager::releaseFileHeld(const base::Context& ctx, const std::string& path,
                                            const localrepo::Record& record) {
  const std::optional<std::string> clean = at::CleanAnchorIdentity(path);
  // A path that cleaning would alter is refused, not corrected, because this same string goes on
  // to the exclusion check, the section and the journal's identity.
  if (!clean || *clean != path) return base::Fail(std::string(kErrSelectFile));
  TAVREL_TRY(currentReleaseRecord(record));
  std::optional<anchorConnection> live = connection(record.ServerID, record.RepoID);
  if (!live || live->ctx.IsDone()) return base::Fail(ReleaseNotRunning());
  // The release ends with the request or with the connection.
  anchorProjectionScope scope;
  scope.connection = std::move(*live);
  std::tie(scope.ctx, scope.cancel) = base::Context::WithCancel(ctx);
  scope.ended = scope.connection.ctx.Done().OnFire([cancel = scope.cancel] { cancel(); });
  const base::Context& rctx = scope.ctx;

  releaseOperations ops = TAVREL_TRY(releaseIO(scope.connection.bridge, record));
  const std::string store = TAVREL_TRY(releaseStore());
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract ? opts_.contract->RepoState(record.ServerID, record.RepoID) : nullptr;
  if (!state) return base::Fail(ReleaseNotRunning());

  std::optional<ar::AnchorReleaseJournal> journal;
  std::optional<ar::AnchorReleaseFence> fence;
  // The release's process guard from its start to its retirement, which
  // then finds the copy still pinned as it was proven.
  std::optional<ar::AnchorReleaseJournal::Lock> hold;
  // Called back with the journal during the release. The journal is stored before the fence is
  // persisted, so if persisting fails, finish still has the journal and passes a null fence. The
  // state change is announced only once the fence is on disk.
  ops.io.retained = [&](const base::Context& c, const ar::AnchorReleaseJournal& j) -> base::Status {
    journal = j;
    fence = TAVREL_TRY(ar::PersistFence(platform(), j, c));
    runtime::KillPoint(runtime::kKillReleaseFenced);
    releaseGuardChanged(record.RepoID);
    return base::Ok();
  };
  // Tells a refusal by the section itself from an error inside the operation; the two can carry
  // the same busy error.
  bool started = false;
  const ipcserver::Operation operation = [&]() -> base::Status {
    started = true;
    // The record is checked again here, since it may have changed between the first check and
    // entry to the section.
    TAVREL_TRY(currentReleaseRecord(record));
    const client::PathExclusion ex = TAVREL_TRY(ops.svn->InspectPathExclusion(rctx, record.LocalPath, path));
    const ar::AnchorReleaseIdentity identity{.ServerID = record.ServerID,
                                             .RepoID = record.RepoID,
                                             .RepoURL = record.RepoURL,
                                             .RepoUUID = ex.RepositoryUUID,
                                             .WC = record.LocalPath,
                                             .Rel = path,
                                             .Revision = ex.Revision};
    ar::StartedRelease run = ar::StartAnchorRelease(rctx, store, identity, ops.io);
    // Journal and hold are taken over before the error is looked at, so a start that fails after
    // creating them does not lose them.
    if (run.journal) journal = run.journal;
    if (run.hold) hold = std::move(run.hold);
    if (run.error) return base::Fail(*run.error);
    // A run without an error can still lack a seed, and that counts as a failure too.
    if (!run.seed) return base::Fail(std::string(kErrNoSeed));
    return base::Ok();
  };
  const ipcserver::Operation finish = [&]() -> base::Status {
    if (!journal) return base::Fail(std::string(kErrNoSeed));
    return ar::FinishManagedAnchorRelease(rctx, *journal, fence ? &*fence : nullptr, ops.svn.get(), ops.io);
  };
  base::Status result = state->WithFileRelease(rctx, path, false, operation, {finish});
  // Let go only after the section has returned, so the guard covers finish as well as the
  // operation.
  hold.reset();
  // Marked as pre-effect only if the operation never ran and the refusal is one of these two. A
  // busy error raised after started was set is returned as it is, since the release may already
  // have left a journal or a fence.
  if (!result && !started &&
      (base::Is(result.error(), commit::ErrLocalStatusBusy()) ||
       base::Is(result.error(), commit::ErrFileReleaseLocalWork()))) {
    return base::Fail(PreEffect(result.error()));
  }
  // The second announcement, matching the one made when the fence appeared. While a release is
  // still pending it is left out, and recoverAnchorRelease announces the change once it sees the
  // pending state end.
  if (fence && !commit::HasPendingFileRelease(record.LocalPath)) releaseGuardChanged(record.RepoID);
  return result;
}

// Carries a release left pending forward from its stored journal and fence. Unlike releaseFile it
// returns a busy lock as a plain error, and recoverAnchorRelease simply tries again on a later
// pass.
base::Status anchorManager::resumeAnchorRelease(const base::Context& ctx,
                                                const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                                                const localrepo::Record& record) {
  provisioner::LocalIntentRelease intent = TAVREL_TRY(enterReleaseIntent());
  TAVREL_TRY(currentReleaseRecord(record));
  const std::string store = TAVREL_TRY(releaseStore());
  // Path, revision and repository UUID are left unset, because the caller does not know which file
  // was being released; the path is taken from the loaded journal.
  const ar::AnchorReleaseIdentity expected{
      .ServerID = record.ServerID, .RepoID = record.RepoID, .RepoURL = record.RepoURL, .WC = record.LocalPath};
  // This first load supplies the path needed to enter the section; the operation then replaces
  // loaded, and finish sees the replacement through the reference.
  ar::LoadedFence loaded = TAVREL_TRY(ar::LoadAnchorReleaseFence(platform(), ctx, store, expected));
  releaseOperations ops = TAVREL_TRY(releaseIO(bridge, record));
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract ? opts_.contract->RepoState(record.ServerID, record.RepoID) : nullptr;
  if (!state) return base::Fail(ReleaseNotRunning());
  const ipcserver::Operation operation = [&]() -> base::Status {
    // The journal and fence advanced are those read inside the section.
    loaded = TAVREL_TRY(ar::LoadAnchorReleaseFence(platform(), ctx, store, expected));
    return ar::AdvanceManagedAnchorRelease(ctx, loaded.journal, ops.svn.get(), ops.io);
  };
  const ipcserver::Operation finish = [&]() -> base::Status {
    return ar::FinishManagedAnchorRelease(ctx, loaded.journal, &loaded.fence, ops.svn.get(), ops.io);
  };
  return state->WithFileRelease(ctx, loaded.journal.identity().Rel, true, operation, {finish});
}

// Runs until the context ends, also while nothing is pending, so it notices a release left behind
// later. Example: pending is false and a release then stays unfinished; the next pass sees now as
// true and announces it, and the pass after the pause resumes it.
void anchorManager::recoverAnchorRelease(const base::Context& ctx,
                                         const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                                         const localrepo::Record& record) {
  bool pending = commit::HasPendingFileRelease(record.LocalPath);
  std::string logged;
  while (!ctx.IsDone()) {
    base::Status resumed = base::Ok();
    if (pending) resumed = resumeAnchorRelease(ctx, bridge, record);
    // Once the connection is over, a failed resumption says nothing about the release, so it is
    // neither logged nor announced.
    if (ctx.IsDone()) return;
    const bool now = commit::HasPendingFileRelease(record.LocalPath);
    if (now != pending) releaseGuardChanged(record.RepoID);
    // The same failure on every pass is logged once; a different message is logged anew. Nothing
    // is logged when no release is pending any more, even if the resumption returned an error.
    if (!resumed && now && resumed.error().Message() != logged) {
      opts_.log.Warnf("Explorer release recovery remains fenced: %v", resumed.error());
      logged = resumed.error().Message();
    }
    if (!ctx.Sleep(kResumeEvery)) return;
    // A pass without a failure forgets the last message, so the same failure coming back later is
    // logged again.
    if (resumed) logged.clear();
    pending = now;
  }
}

}  // namespace tavrel::anchors
