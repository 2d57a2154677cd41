// workitems_completion.cpp: the completion a working-copy recovery runs
// after its cleanup and update of an anchor. Each local file a work item
// kept is first proven to hold exactly the server's current BASE; a file
// that cannot be is a decision for the user (a projection conflict), and
// nothing is removed or published. Then every entry the work items touched
// gets its placeholder back from the bound tree.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "pkg/anchoredit/move_state.hpp"
#include "pkg/anchors/workitems.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/remote_mutations.hpp"
#include "pkg/config/config.hpp"
#include "pkg/provisioner/local_intent.hpp"

namespace tavrel::anchors {

namespace fs = std::filesystem;
namespace at = anchortree;

namespace {

fs::path ReprojectionPath(const std::string& local_path) {
  // This must stay the path that the work items write in ExtendReprojection, or the completion
  // would find no record and report success.
  return fs::path(local_path) / at::kMetadataFolderName / at::kReprojectionFileName;
}

// Whether something is at path, not following a link; an error other than
// its absence.
base::Result<bool> Exists(const fs::path& path) {
  // Because links are not followed, a link with no target still counts as present.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError("inspect", path.string(), errno));
}

base::Error Conflict(int64_t revision, std::vector<client::ProjectionConflict> files) {
  return client::NewProjectionConflict(revision, std::move(files)).Err();
}

// Revision 0 stands for a conflict found for one file alone. The loop over the candidates takes
// only the file list from it and reports all of them under the real server revision.
base::Error OneConflict(const std::string& path, const char* reason) { return Conflict(0, {{path, reason}}); }

std::string BindingText(const anchorguard::AnchorReleaseFileID& id) {
  // For volume 3 and index 4711 this gives "3:4711". The text is compared with the file id the
  // helper reported, so its form must not change.
  return std::to_string(id.Volume) + ":" + std::to_string(id.Index);
}

// What the reconciliation reads once under the local-intent lock.
struct reprojectionView {
  localrepo::Record record;
  // This is the reprojection record with the touched nodes, not the bound tree.
  at::AnchorRemoteTree tree;
};

}  // namespace

// ---- the completion ----

base::Status anchorManager::completeSVNWorkItems(const base::Context& ctx, const config::Repo& repo) {
  TAVREL_TRY(ctx.Err());
  // Without a record no work item touched anything, so the completion ends before it takes a lock
  // or asks the server.
  if (!TAVREL_TRY(Exists(ReprojectionPath(repo.LocalPath)))) return base::Ok();
  // This runs before the intent is taken below, because it takes the intent itself for its first
  // read and then talks to the server without it. Any conflict returns from here, before a single
  // placeholder is put back.
  TAVREL_TRY(reconcileSVNProjectionLocals(ctx, repo));

  provisioner::LocalIntentRelease intent = TAVREL_TRY(enterObserverIntent());
  const localrepo::Record record = TAVREL_TRY(svnProjectionRecord(repo));
  const anchoredit::AnchorMoveState pins = TAVREL_TRY(anchoredit::GuardAnchorMoveState(platform(), record));
  // The record is loaded again, since it may have changed while the reconciliation ran without the
  // lock.
  const at::AnchorRemoteTree touched =
      TAVREL_TRY(at::LoadAnchorRemoteTreeAt(platform(), pins.binding, ReprojectionPath(record.LocalPath), record));
  if (touched.Nodes.empty()) return base::Ok();
  const at::AnchorRemoteTree bound = TAVREL_TRY(at::LoadAnchorRemoteTree(platform(), pins.binding, record));
  auto scope = TAVREL_TRY(projectionConnection(ctx, record, "SVN reprojection provider is not connected"));

  std::set<std::string> listed;
  for (const at::AnchorRemoteNode& n : touched.Nodes) listed.insert(n.Path);
  // The record only selects paths; the nodes put back come from the bound tree. A touched path
  // that the bound tree no longer has is therefore not recreated.
  for (const at::AnchorTreeChange& change : at::AnchorTreeChanges({}, bound.Nodes)) {
    const at::AnchorRemoteNode& node = change.node;
    if (!listed.contains(node.Path)) continue;
    const fs::path local = fs::path(record.LocalPath) / node.Path;
    const anchorguard::AnchorReleaseGuards chain = TAVREL_TRY(
        anchorguard::GuardAnchorReleaseDirectories(platform(), local.parent_path().string(), record.LocalPath));
    const bool folder = node.Kind == "dir";
    const std::string size = folder ? "0" : std::to_string(node.Size);
    // A file that is present but not local falls through to the ordinary "tree-set" below.
    if (!folder && TAVREL_TRY(Exists(local))) {
      const anchoredit::AnchorDeleteFileState s =
          TAVREL_TRY(anchoredit::InspectAnchorDeleteFileState(scope->ctx, opts_.helper, record.LocalPath, node.Path));
      if (s.state.local) {
        // The earlier proof was made before this lock was taken, so the file is proven again on
        // its present state. A refusal ends the completion and the bytes stay.
        TAVREL_TRY(anchorProjectionLocalProof(node, record, s));
        TAVREL_TRY(anchorProjectionProviderResult(scope->connection.bridge->connectedCommand(
            scope->ctx, "recovery-retain-local", "tree-set",
            {node.Path, s.state.identity, std::to_string(s.state.size.value_or(-1)), s.state.file_id, s.state.usn})));
        // A retained local file must not reach "tree-set", which would put the remote placeholder
        // in its place.
        continue;
      }
    }
    // A folder "a/b" is sent as type "d" with size "0"; a file of 100 bytes as "f" with "100".
    base::Status put = scope->connection.bridge->connectedCommand(
        scope->ctx, "tree-set", "tree-set", {node.Path, folder ? "d" : "f", size, "", node.Identity, "0"});
    // A folder the helper left as it was is already in place.
    if (!put && folder && std::string_view(put.error().Message()).ends_with("0x00000001")) continue;
    TAVREL_TRY(anchorProjectionProviderResult(std::move(put)));
  }
  // If the provider ended during the loop, its cancelled context turns the result into an error
  // here.
  return scope->ctx.Err();
}

// ---- the retained local files ----

base::Status anchorManager::reconcileSVNProjectionLocals(const base::Context& ctx, const config::Repo& repo) {
  // The records are read under the lock; the server and the bytes are not,
  // so that no move or registration waits for them.
  auto read = [&]() -> base::Result<reprojectionView> {
    // The intent and the pins are locals of this lambda and end with it; only the record and the
    // tree are moved out.
    provisioner::LocalIntentRelease intent = TAVREL_TRY(enterObserverIntent());
    localrepo::Record record = TAVREL_TRY(svnProjectionRecord(repo));
    const anchoredit::AnchorMoveState pins = TAVREL_TRY(anchoredit::GuardAnchorMoveState(platform(), record));
    at::AnchorRemoteTree tree =
        TAVREL_TRY(at::LoadAnchorRemoteTreeAt(platform(), pins.binding, ReprojectionPath(record.LocalPath), record));
    return reprojectionView{std::move(record), std::move(tree)};
  };
  const reprojectionView view = TAVREL_TRY(read());
  const localrepo::Record& record = view.record;

  std::vector<client::ProjectionConflict> conflicts;
  std::vector<at::AnchorRemoteNode> candidates;
  for (const at::AnchorRemoteNode& node : view.tree.Nodes) {
    // Folders and missing entries hold no local bytes, so there is nothing to prove for them.
    if (node.Kind != "file" || !TAVREL_TRY(Exists(fs::path(record.LocalPath) / node.Path))) continue;
    const anchoredit::AnchorDeleteFileState s =
        TAVREL_TRY(anchoredit::InspectAnchorDeleteFileState(ctx, opts_.helper, record.LocalPath, node.Path));
    if (!s.state.local) continue;
    // A refused proof becomes a conflict for the user and does not end the loop, so that the other
    // files are still judged.
    if (anchorProjectionLocalProof(node, record, s)) {
      candidates.push_back(node);
    } else {
      conflicts.push_back({node.Path, "unverified"});
    }
  }
  // With no proven file left there is nothing to compare with the server, so the result is settled
  // offline. If there are candidates, the conflicts found so far are kept and reported together
  // with theirs.
  if (candidates.empty()) return conflicts.empty() ? base::Ok() : base::Status(base::Fail(Conflict(0, conflicts)));

  std::shared_ptr<client::Client> svn;
  if (ports_.svn) svn = TAVREL_TRY(ports_.svn(record.ServerID));
  // Status, Revision and LocalFileDeletePreflight have no offer of their
  // own: a client without them answers client::ErrUnsupported.
  if (!svn || !svn->Offers(client::Operation::kAdoptPath) || !svn->Offers(client::Operation::kHistory))
    return base::Fail(std::string(kErrReconcileUnavailable));
  TAVREL_TRY(fetchAuthority(record));
  const int64_t revision = TAVREL_TRY(svn->Revision(ctx, record.RepoURL));
  // The record holds the highest bound revision noted. With 25 there, a server at 20 is refused,
  // while 25 or more goes on.
  if (revision < view.tree.Revision) return base::Fail(std::string(kErrReconcileRegressed));
  std::map<std::string, at::AnchorRemoteNode> server;
  for (at::AnchorRemoteNode& n : TAVREL_TRY(at::ReadRemoteTree(ctx, svn.get(), revision, false, record)))
    server.emplace(n.Path, std::move(n));
  const std::string uuid = TAVREL_TRY(svn->HistoryRepositoryUUID(ctx, record.RepoURL));

  for (const at::AnchorRemoteNode& node : candidates) {
    const auto it = server.find(node.Path);
    if (it == server.end()) {
      conflicts.push_back({node.Path, "remote_deleted"});
      continue;
    }
    // A different size is enough to call the file changed. An equal size proves nothing yet, so
    // such a file goes on to the checksum.
    if (it->second.Kind != "file" || it->second.Size != node.Size) {
      conflicts.push_back({node.Path, "remote_changed"});
      continue;
    }
    // Authority, pins and record are read afresh for each candidate, because the server calls for
    // the previous one took time.
    TAVREL_TRY(fetchAuthority(record));
    const anchoredit::AnchorMoveState pins = TAVREL_TRY(anchoredit::GuardAnchorMoveState(platform(), record));
    const at::AnchorRemoteTree again =
        TAVREL_TRY(at::LoadAnchorRemoteTreeAt(platform(), pins.binding, ReprojectionPath(record.LocalPath), record));
    // Another mark means that a work item was noted since the first read, for example "abc:3"
    // became "abc:4". The candidates were chosen from the older record, so the whole run stops.
    if (again.Projection != view.tree.Projection) return base::Fail(std::string(kErrReconcileGeneration));
    base::Status one = reconcileSVNProjectionLocal(ctx, *svn, revision, uuid, record, node);
    if (one) continue;
    // Conflicts are collected so that the user sees all affected files at once; any other error
    // ends the run.
    const auto* conflict = base::As<client::ProjectionConflictError>(one.error());
    if (conflict == nullptr) return one;
    conflicts.insert(conflicts.end(), conflict->Files.begin(), conflict->Files.end());
  }
  if (!conflicts.empty()) return base::Fail(Conflict(revision, std::move(conflicts)));
  return ctx.Err();
}

base::Status anchorManager::reconcileSVNProjectionLocal(const base::Context& ctx, client::Client& svn, int64_t revision,
                                                        const std::string& uuid, const localrepo::Record& record,
                                                        const at::AnchorRemoteNode& node) {
  // The file id from this inspection is handed to the byte check, which demands the same object at
  // the end.
  const anchoredit::AnchorDeleteFileState before =
      TAVREL_TRY(anchoredit::InspectAnchorDeleteFileState(ctx, opts_.helper, record.LocalPath, node.Path));
  if (!anchorProjectionLocalProof(node, record, before)) return base::Fail(OneConflict(node.Path, "unverified"));

  bool tracked = false, unversioned = false;
  for (const client::StatusEntry& e : TAVREL_TRY(svn.Status(ctx, record.LocalPath, {node.Path}))) {
    fs::path p(e.Path);
    // The client may report absolute or relative paths. Under the root "/w/a", the entry
    // "/w/a/d/x.txt" becomes "d/x.txt" before it is compared.
    if (p.is_absolute()) p = p.lexically_relative(record.LocalPath);
    if (p.generic_string() != node.Path) continue;
    if (e.Item == "unversioned") {
      unversioned = true;
    } else if (anchorSVNLocalState(e.Item, e.Props, e.Conflicted).value_or(false)) {
      tracked = true;
    } else {
      return base::Fail(OneConflict(node.Path, "unverified"));
    }
  }
  // No entry for the path says nothing about the file, so this is an error and not a decision for
  // the user.
  if (!tracked && !unversioned) return base::Fail(std::string(kErrReconcileStatus));
  // Only an unversioned file is adopted, at the very revision that the preflight below then asks
  // for.
  if (!tracked) TAVREL_TRY(svn.UpdateAdoptPath(ctx, record.LocalPath, node.Path, revision));

  // The delete preflight is used for its proof alone: it yields the BASE revision and checksum of
  // the file. No delete is sent from here.
  const client::RemoteFileDelete check{.RootURL = record.RepoURL,
                                       .UUID = uuid,
                                       .BaseRevision = revision,
                                       .OperationID = record.OperationID,
                                       .Source = node.Path,
                                       .Message = "Verify retained SVN recovery file"};
  const client::LocalFileDeleteProof proof = TAVREL_TRY(svn.LocalFileDeletePreflight(ctx, record.LocalPath, check));
  // An empty checksum is refused, because the byte check would have nothing to compare with.
  if (proof.BaseRevision != revision || proof.ChecksumSHA1.empty()) return base::Fail(std::string(kErrReconcileBase));
  return verifySVNProjectionLocalBytes(ctx, before.state.file_id, proof.ChecksumSHA1, record, node);
}

base::Status anchorManager::verifySVNProjectionLocalBytes(const base::Context& ctx, const std::string& binding,
                                                          const std::string& sha1, const localrepo::Record& record,
                                                          const at::AnchorRemoteNode& node) {
  const fs::path local = fs::path(record.LocalPath) / node.Path;
  // Held until the proof ends: the filter keeps writers, renamers and
  // deleters of the file out meanwhile.
  anchorguard::AnchorReleasePinnedFile held =
      TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform(), local, /*local_placeholder=*/true));
  // The state is read after the file is held, so that what is proven here still applies while the
  // bytes are read.
  const anchoredit::AnchorDeleteFileState now =
      TAVREL_TRY(anchoredit::InspectAnchorDeleteFileState(ctx, opts_.helper, record.LocalPath, node.Path));
  if (now.state.file_id != binding) return base::Fail(std::string(kErrReconcileReplaced));
  TAVREL_TRY(anchorProjectionLocalProof(node, record, now));
  anchorguard::AnchorReleasePinnedFile read =
      TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform(), local, /*local_placeholder=*/true));
  // The object actually opened must be the inspected one, not merely have the same path. A second
  // hard link is refused, since the same bytes could then be reached under another name.
  if (BindingText(read.info().ID()) != binding || read.info().stat.nlink != 1)
    return base::Fail(std::string(kErrReconcileBinding));
  base::Status same = anchoredit::VerifyAnchorDeleteContents(ctx, read.fd(), node.Size, sha1);
  // Differing bytes are a conflict for the user. A failure to read or compare them is an ordinary
  // error, which the caller does not collect.
  if (!same) {
    if (base::Is(same.error(), anchoredit::ErrAnchorDeleteBytesDiffer()))
      return base::Fail(OneConflict(node.Path, "remote_changed"));
    return base::Fail(base::Errorf("SVN recovery: retained bytes differ from current server BASE; publication held: %w",
                                   same.error()));
  }
  return ctx.Err();
}

}  // namespace tavrel::anchors
