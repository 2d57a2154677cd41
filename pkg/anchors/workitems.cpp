// workitems.cpp: what the daemon answers when a cleanup or update of an
// anchor's working copy is about to remove a placeholder. Local bytes are
// never discarded: a placeholder without bytes goes, a downloaded one keeps
// its bytes, and a local file stays only when the fetch road proved it. Every
// entry touched is noted in the reprojection record before the helper acts,
// so that the completion (workitems_completion.cpp) can put the
// placeholders back after a crash as well.
#include "pkg/anchors/workitems.hpp"

#include <set>

#include "pkg/anchoredit/move_state.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/config/config.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchors {

namespace fs = std::filesystem;
namespace at = anchortree;

namespace {

// The mark names the last work item noted, such as "abc:3" for operation abc and sequence 3. The
// completion reads it twice and stops when it changed in between.
std::string ProjectionMark(const client::ProjectionRemoval& item) {
  return item.Operation + ":" + std::to_string(item.Sequence);
}

// The bound tree's nodes of the item's path and of its folders, added to the
// record once each, in the bound tree's order.
base::Status ExtendReprojection(winlayer::cloudfiles::Platform& platform, const at::AnchorReleaseFileID& root,
                                const localrepo::Record& record, const at::AnchorRemoteTree& bound,
                                const client::ProjectionRemoval& item) {
  const fs::path path = fs::path(record.LocalPath) / at::kMetadataFolderName / at::kReprojectionFileName;
  at::AnchorRemoteTree kept;
  // Only a missing record starts a new one, as a copy of the bound tree with its nodes and mark
  // emptied, so that its other fields carry over. Any other load error ends the item: saving over
  // a record that could not be read would lose the entries earlier items noted.
  if (auto loaded = at::LoadAnchorRemoteTreeAt(platform, root, path, record); loaded) {
    kept = std::move(*loaded);
  } else if (base::IsNotExist(loaded.error())) {
    kept = bound;
    kept.Nodes.clear();
    kept.Projection.clear();
  } else {
    return base::Fail(loaded.error());
  }
  // The revision in the record never falls: 12 kept and 15 bound gives 15. The completion refuses
  // a server revision below it.
  kept.Revision = std::max(kept.Revision, bound.Revision);
  std::set<std::string> listed;
  for (const at::AnchorRemoteNode& n : kept.Nodes) listed.insert(n.Path);
  for (const at::AnchorRemoteNode& n : bound.Nodes) {
    // The added slash keeps the match to whole folder names: for the item "a/b/c.txt" the folder
    // "a/b" is taken and a folder "a/b/c" is not. A path already listed fails the insert, so its
    // earlier node stays as it was.
    const bool touched = n.Path == item.Path || (n.Kind == "dir" && item.Path.starts_with(n.Path + "/"));
    if (touched && listed.insert(n.Path).second) kept.Nodes.push_back(n);
  }
  TAVREL_TRY(at::ValidateAnchorRemoteNodes(kept.Nodes));
  // The mark is replaced even when no node was added, since an item on an already listed path is
  // still a new step.
  kept.Projection = ProjectionMark(item);
  return at::SaveAnchorRemoteTreeAt(platform, path, record, kept);
}

}  // namespace

// ---- the rules ----

bool anchorProjectionRetainState(const anchoredit::AnchorDeleteFileState& s) {
  const anchorbridge::cfapiAnswer& a = s.state;
  const at::ParsedAnchorIdentity id = at::ParseAnchorRemoteIdentity(a.identity);
  // The bytes on disk must lie between 1 and the identity's size. Of 100 bytes, 40 on disk qualify
  // and 0 do not; an empty remote file can never qualify here.
  return id.ok && id.revision > 0 && s.sizesKnown && a.ok && a.placeholder && !a.directory && !a.local && a.in_sync &&
         a.on_disk > 0 && a.on_disk <= id.size && a.modified == 0 && a.size.has_value() && *a.size == id.size &&
         anchoredit::AnchorCanonicalUSN(a.usn);
}

bool anchorProjectionLocalState(const anchoredit::AnchorDeleteFileState& s) {
  const anchorbridge::cfapiAnswer& a = s.state;
  // Size and bytes on disk must be equal, and zero is allowed, so an empty local file passes when
  // both are 0.
  return a.ok && s.sizesKnown && a.placeholder && a.local && a.identity == kAnchorLocalMarker && !a.directory &&
         !a.partial && a.in_sync && a.modified == 0 && a.size.has_value() && *a.size >= 0 && *a.size == a.on_disk &&
         anchoredit::AnchorCanonicalUSN(a.usn);
}

// Every mismatch gives the same refusal, an unreadable receipt included. Callers learn only that
// the bytes are unproven, and must then leave the file alone.
base::Status anchorProjectionLocalProof(const at::AnchorRemoteNode& node, const localrepo::Record& record,
                                        const anchoredit::AnchorDeleteFileState& s) {
  const auto refused = [] { return base::Fail(std::string(kErrProjectionProvenance)); };
  if (!anchorProjectionLocalState(s)) return refused();
  const at::ParsedAnchorIdentity id = at::ParseAnchorRemoteIdentity(node.Identity);
  // The node's identity is checked against the node itself before the receipt is compared with
  // both; otherwise a receipt could match an identity that speaks of another path or size.
  if (!id.ok || id.revision <= 0 || id.path != node.Path || id.size != node.Size) return refused();
  if (!s.state.size || *s.state.size != node.Size) return refused();
  auto receipt = commit::ReadAnchorIntegrity(record.LocalPath, node.Path);
  // The file id ties the receipt to one object on disk. A file put at the same path with the same
  // size but another file id is refused.
  if (!receipt || receipt->phase != "verified" || receipt->path != node.Path || receipt->url != record.RepoURL ||
      receipt->identity != node.Identity || receipt->revision != id.revision || receipt->size != node.Size ||
      receipt->file_id != s.state.file_id) {
    return refused();
  }
  return base::Ok();
}

base::Status anchorProjectionProviderResult(base::Status result) {
  // A success passes through as well. Only the busy answer is rewrapped, so that a caller can
  // recognise it by its error identity and wait instead of treating it as a failure.
  if (result || !anchorProviderFetchBusy(result.error())) return result;
  return base::Fail(base::Errorf("%w: SVN projection waits for an active file transfer: %v",
                                 commit::ErrLocalStatusBusy(), result.error()));
}

// ---- the record and the connection ----

base::Result<localrepo::Record> anchorManager::svnProjectionRecord(const config::Repo& repo) {
  // An unset virtualEnabled port counts as disabled.
  if (!repo.Anchor || !opts_.lifecycle || !ports_.virtualEnabled || !ports_.virtualEnabled(repo.ServerID))
    return base::Fail(std::string(kErrProjectionNotEnabled));
  std::optional<localrepo::Record> found;
  // The whole list is searched even after a match. Two attached records for the same server,
  // repository, folder and address are refused, because neither could be chosen with certainty.
  // The folder is compared as text here, without cleaning the path.
  for (const localrepo::Record& r : opts_.lifecycle->List()) {
    if (r.State != localrepo::kStateAttached || !r.Anchor || r.ServerID != repo.ServerID || r.RepoID != repo.ID ||
        r.LocalPath != repo.LocalPath || r.RepoURL != repo.RepoURL) {
      continue;
    }
    if (found) return base::Fail(std::string(kErrProjectionAmbiguous));
    found = r;
  }
  // A pending local transaction makes the record unavailable until that transaction is over.
  if (!found || !currentReleaseRecord(*found) || commit::HasPendingLocalTransaction(found->LocalPath))
    return base::Fail(std::string(kErrProjectionUnavailable));
  return *found;
}

base::Result<std::unique_ptr<anchorProjectionScope>> anchorManager::projectionConnection(
    const base::Context& ctx, const localrepo::Record& record, std::string_view what) {
  std::optional<anchorConnection> live;
  {
    // The connection is copied under the mutex and judged after it is released, so that the lock
    // is not held while a helper command runs.
    std::lock_guard lock(mu_);
    auto it = running_.find(anchorKey(record));
    if (it != running_.end()) live = it->second;
  }
  // Both the connection's own context and its provider's must still be running, and the connection
  // must serve the folder and address of this record. Anything else is reported as busy.
  if (!live || live->ctx.IsDone() || !live->providerCtx || live->providerCtx->IsDone() || !live->bridge ||
      live->root != record.LocalPath || live->repoURL != record.RepoURL) {
    return base::Fail(base::Errorf("%w: %s", commit::ErrLocalStatusBusy(), what));
  }
  auto scope = std::make_unique<anchorProjectionScope>();
  scope->connection = std::move(*live);
  std::tie(scope->ctx, scope->cancel) = base::Context::WithCancel(ctx);
  // The subscription comes after cancel is set, because the callback takes its own copy of it. The
  // scope's destructor drops the subscription before it cancels.
  scope->ended = scope->connection.providerCtx->Done().OnFire([cancel = scope->cancel] { cancel(); });
  return scope;
}

// ---- one work item ----

base::Status anchorManager::projectSVNWorkItem(const base::Context& ctx, const config::Repo& repo,
                                               const client::ProjectionRemoval& item) {
  TAVREL_TRY(ctx.Err());
  // Linux folders differ by letter case: only the same cleaned path is the
  // same root.
  if (!repo.Anchor || !opts_.lifecycle || base::CleanPath(repo.LocalPath) != base::CleanPath(item.Root))
    return base::Fail(std::string(kErrProjectionAttachmentDiffers));
  if (!ports_.virtualEnabled || !ports_.virtualEnabled(repo.ServerID))
    return base::Fail(std::string(kErrProjectionVirtualOff));
  // The intent is taken before the record is read and kept until the held part returns, so the
  // record is read and acted on under the same lock.
  provisioner::LocalIntentRelease intent = TAVREL_TRY(enterObserverIntent());
  const localrepo::Record record = TAVREL_TRY(svnProjectionRecord(repo));
  return projectSVNWorkItemHeld(ctx, record, item);
}

base::Status anchorManager::projectSVNWorkItemHeld(const base::Context& ctx, const localrepo::Record& record,
                                                   const client::ProjectionRemoval& item) {
  auto scope = TAVREL_TRY(projectionConnection(ctx, record, "SVN projection provider is not connected"));
  // The pins and the folder guards are named locals so that they last until the helper has
  // answered. The pins also supply the binding under which both trees are loaded.
  const anchoredit::AnchorMoveState pins = TAVREL_TRY(anchoredit::GuardAnchorMoveState(platform(), record));
  const std::string parent = (fs::path(record.LocalPath) / item.Path).parent_path().string();
  const anchorguard::AnchorReleaseGuards chain =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), parent, record.LocalPath));
  const at::AnchorRemoteTree bound = TAVREL_TRY(at::LoadAnchorRemoteTree(platform(), pins.binding, record));
  const anchoredit::AnchorDeleteFileState s =
      TAVREL_TRY(anchoredit::InspectAnchorDeleteFileState(scope->ctx, opts_.helper, record.LocalPath, item.Path));

  const anchorbridge::cfapiAnswer& a = s.state;
  const at::ParsedAnchorIdentity id = at::ParseAnchorRemoteIdentity(a.identity);
  const bool retain = anchorProjectionRetainState(s);
  const bool local = anchorProjectionLocalState(s);
  // A file that says it is local but fails the strict test ends here, before the record is
  // touched.
  if (a.local && !local) return base::Fail(std::string(kErrProjectionLocalDirty));
  // A local placeholder carries only the marker, with no path, revision or size. These are filled
  // from the item, the bound tree and the inspected state, so the path and revision tests below
  // hold by construction for it; its real check is the provenance proof.
  const std::string claimed_path = local ? item.Path : id.path;
  const int64_t claimed_revision = local ? bound.Revision : id.revision;
  const int64_t claimed_size = local ? a.size.value_or(-1) : id.size;
  const bool identity_valid = id.ok || local;
  const bool path_matches = claimed_path == item.Path;
  const bool file_id_matches = a.file_id == item.FileID;
  const bool clean_remote = anchoredit::AnchorDeleteRemoteState(s, a.identity);
  // A remote revision may be older than the bound one but not newer: 5 against a bound 7 passes, 9
  // is refused. The file id must also be the one the item named.
  if (!identity_valid || !path_matches || claimed_revision > bound.Revision || !file_id_matches ||
      !(clean_remote || retain || local)) {
    return base::Fail(
        base::Errorf("SVN projection refused: identity_valid=%t path_matches=%t revision=%d bound_revision=%d "
                     "file_id_matches=%t placeholder=%t local=%t in_sync=%t on_disk=%d modified=%d metrics_known=%t",
                     identity_valid, path_matches, claimed_revision, bound.Revision, file_id_matches, a.placeholder,
                     a.local, a.in_sync, a.on_disk, a.modified, s.sizesKnown));
  }
  const at::AnchorRemoteNode* node = nullptr;
  for (const at::AnchorRemoteNode& n : bound.Nodes) {
    // The size must agree too, so a bound node of the same path but another size counts as absent.
    if (n.Path == item.Path && n.Kind == "file" && n.Size == claimed_size) node = &n;
  }
  if (node == nullptr) return base::Fail(std::string(kErrProjectionAbsent));
  if (local) TAVREL_TRY(anchorProjectionLocalProof(*node, record, s));

  // Everything that can refuse the item stands above this line. If the save fails, the helper is
  // not called and the file stays as it is.
  TAVREL_TRY(ExtendReprojection(platform(), pins.binding, record, bound, item));
  // Crash tests stop here: the record names the entry, the helper has not
  // acted, the Subversion helper waits for its acknowledgement.
  TAVREL_TRY(runtime::HoldPoint(scope->ctx, runtime::kHoldProjectionSaved));
  TAVREL_TRY(scope->ctx.Err());

  // Retaining wins over removing. A remote file of 100 bytes with 40 on disk gets
  // "recovery-retain" even if it also passes as a clean remote one; "recovery-remove" is left for
  // the clean remote state that has no bytes to keep.
  const std::string_view command = local ? "recovery-retain-local" : retain ? "recovery-retain" : "recovery-remove";
  // The command carries the identity, size, file id and change number that were checked, not only
  // the path.
  return anchorProjectionProviderResult(scope->connection.bridge->connectedCommand(
      scope->ctx, command, "tree-set", {item.Path, a.identity, std::to_string(claimed_size), item.FileID, a.usn}));
}

}  // namespace tavrel::anchors
