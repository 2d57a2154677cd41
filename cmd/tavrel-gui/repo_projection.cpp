// repo_projection.cpp: one repository of a rendered view as the dashboard's
// folder list shows it.
#include "cmd/tavrel-gui/repo_projection.hpp"

#include <unordered_map>

#include "internal/gui/app/view_index.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::gui {

namespace {

// Turns each repository of a view into one row of copied state and ready-made permission flags.
// ProjectRepositories finds the repository's server in the view and in the snapshot, then
// projectRepo fills the row, asking one ViewIndex shared by the whole pass. Several flags also
// need a live view, meaning connected and not stale, so a lost connection withdraws those gestures
// while the row itself stays listed.
bool liveView(const app::ViewModel& v) { return v.Connected && !v.Stale; }

// Both realm IDs must be known before they are compared: server "A" with owner "B" gives "guest",
// while a null server or an empty ID on either side gives "unclassified".
std::string ownership(const app::ServerViewModel* s, const app::RepoViewModel& p) {
  if (s != nullptr && !s->RealmID.empty() && !p.OwnerRealmID.empty()) {
    return s->RealmID == p.OwnerRealmID ? "owned" : "guest";
  }
  return "unclassified";
}

// Stricter than !Attached: a repository with a purpose or a recorded local copy does not count,
// whatever its display state.
bool unattached(const app::RepoViewModel& p) {
  return p.Purpose.empty() && !p.LocalCopy && !p.Attached && p.DisplayState() == "unattached";
}

RepoProjection projectRepo(const app::ViewModel& v, app::ViewIndex& index, const app::ServerViewModel* s,
                           const ServerProjection* sp, const app::RepoViewModel& p) {
  const bool is_live = liveView(v);
  // Common base of the lock, unlock and publish flags below; a repository with a purpose gets none
  // of them.
  const bool writable_here = p.Purpose.empty() && is_live && p.Attached && p.CanOpenLocalFolder() && p.CanWrite();
  RepoProjection r;
  r.SyncPause = p.SyncPause;
  r.CanPause = v.CanPauseRepository(p);
  r.Conversion = p.Conversion;
  if (auto problem = index.FolderProblem(p.ID)) r.Problem = problem->Kind;
  r.CanDetachLocalCopy = v.CanDetachDeletedCopy(p);
  r.ID = p.ID;
  r.ServerID = p.ServerID;
  r.DisplayName = p.DisplayName;
  r.LocalPath = p.LocalPath;
  r.URL = p.URL;
  r.Attached = p.Attached;
  r.LocalProvisioning = p.LocallyProvisioning();
  if (p.LocalCopy) {
    r.LocalCopyPresence = p.LocalCopy->Presence;
    r.LocalCopyKind = p.LocalCopy->Kind;
  }
  // Reads the presence copied just above, so it must stay after that block. Without a server
  // projection only the repository's own connectivity decides.
  r.LocalCopyWaitingConnection = r.LocalCopyPresence == "present" &&
                                 (p.Connectivity == "offline" || (sp != nullptr && sp->Health == "server_unavailable"));
  r.Access = p.Access;
  r.Ownership = ownership(s, p);
  r.AttachmentPolicy = p.AttachmentPolicy;
  r.State = p.State;
  r.DisplayState = std::string(p.DisplayState());
  r.Connectivity = p.Connectivity;
  r.LocalRevision = p.LocalRev;
  r.HeadRevision = p.HeadRev;
  r.WorkingCopyBytes = p.WorkingCopyBytes;
  r.WorkingCopySizeKnown = p.WorkingCopySizeKnown;
  // Uncertain renames count too: 2 added, 1 modified and 1 uncertain give 4.
  r.PendingFiles =
      p.Pending.Added + p.Pending.Modified + p.Pending.Deleted + p.Pending.Renamed + p.Pending.RenameUncertain;
  r.PendingBytes = p.Pending.TotalBytes;
  if (p.PublishProgress) {
    r.PublishFilesDone = p.PublishProgress->FilesDone;
    r.PublishFilesTotal = p.PublishProgress->FilesTotal;
    r.PublishBytesSent = p.PublishProgress->BytesSent;
    r.PublishBytesTotal = p.PublishProgress->BytesTotal;
  }
  // Progress is dropped unless the view is live, the phase is one of these two and the counts
  // agree: 0 of 0 passes, 5 of 3 does not.
  if (p.ReconcileProgress && is_live &&
      (p.ReconcileProgress->Phase == "planning" || p.ReconcileProgress->Phase == "adopting") &&
      p.ReconcileProgress->Done >= 0 && p.ReconcileProgress->Done <= p.ReconcileProgress->Total) {
    r.ReconcileProgress = p.ReconcileProgress;
  }
  if (p.WorkingCopyRecovery) {
    r.WorkingCopyRecovery = p.WorkingCopyRecovery;
    // Unlike reconcile progress, recovery stays on the row without a live view, but its phase
    // reads "waiting".
    if (!is_live) r.WorkingCopyRecovery->Phase = "waiting";
  }
  const bool here = p.Attached && !p.ServerDeleted;
  r.IntentResolutionRequired = here && p.Pending.RenameUncertain > 0;
  r.CommitRecoveryRequired = here && p.CommitRecoveryRequired;
  r.LastCommitAt = p.LastCommitAt;
  r.CanFoldInactive = index.CanFoldInactive(p);
  r.Conflicts = p.Conflicts;
  r.UnportableNames.reserve(p.UnportableNames.size());
  for (const auto& u : p.UnportableNames) r.UnportableNames.push_back({u.Path, u.Kind, u.Detail});
  if (p.CurrentOp) r.CurrentOperation = *p.CurrentOp;
  r.ChangeStorm = p.ChangeStorm;
  r.ReservationCount = p.ReservationCount;
  r.CanAttach = unattached(p) && is_live && v.HasCap("repo.attach_intent") && v.HasCap("repo.attach_approve");
  r.CanCreateAnchor = CanCreateAnchor(v, p);
  r.AnchorDamageEntries = AnchorDamageEntries(p);
  r.AnchorRuntime = p.AnchorRuntime;
  // An attached repository qualifies only when sparse; an unattached one needs just the access,
  // the live view and the capability.
  r.CanBrowseHead = p.Purpose.empty() && !p.ServerDeleted && (p.Access == "r" || p.Access == "rw") &&
                    (!p.Attached || p.Sparse) && is_live && v.HasCap("repo.head_browse");
  r.CanBrowseShelf = p.Purpose == "upload_shelf" && index.ShelfParent(p.ServerID, p.ID) != nullptr;
  r.Sparse = p.Attached && p.Sparse;
  r.CanOpen = p.CanOpenLocalFolder();
  // A server with a realm needs the realm's alias claimed before locks.
  const bool alias_rule = s == nullptr || s->RealmID.empty() || !s->NeedsRealmAliasClaim();
  r.CanLock = writable_here && v.HasCap("repo.lock") && alias_rule;
  // The alias rule is left out here, so existing reservations can be released before the alias is
  // claimed.
  r.CanUnlock = writable_here && v.HasCap("repo.unlock") && p.ReservationCount > 0;
  r.CanPublish = writable_here && v.HasCap("repo.publish") && !p.SyncPause.Paused && !p.ChangeStorm;
  // Depends on r.Ownership set earlier; "unclassified" is refused just like "guest".
  r.CanReviewQuarantine = r.Ownership == "owned" && is_live && v.HasCap("repo.quarantine_list") &&
                          v.HasCap("repo.quarantine_hide") && v.HasCap("repo.quarantine_fetch") &&
                          p.Purpose == "upload_trash";
  r.Cycle = p.Cycle;
  r.ServerDeleted = p.ServerDeleted;
  r.LocalCopyPreserved = p.LocalCopyPreserved;
  r.LocalCopyStatus = p.LocalCopyStatus;
  r.LocalCleanupPending = p.LocalCleanupPending;
  r.RetainUntil = p.RetainUntil;
  r.RecoveryOperationID = p.RecoveryOperationID;
  r.RecoveryAvailable = p.RecoveryAvailable;
  r.CanDismissRecovery = is_live && v.HasCap("repo.recovery_dismiss") && p.ServerDeleted && p.RecoveryAvailable &&
                         !p.RecoveryOperationID.empty();
  r.RecoveryPending = p.RecoveryPending;
  r.CleanupError = p.CleanupError;
  r.CanRetryLifecycle = p.ServerDeleted && p.CanRetryLifecycle && !p.LifecycleOperationID.empty() && is_live &&
                        v.HasCap("repo.lifecycle_repair");
  r.Purpose = p.Purpose;
  r.ParentRepoID = p.ParentRepoID;
  return r;
}

}  // namespace

bool CanCreateAnchor(const app::ViewModel& v, const app::RepoViewModel& p) {
  // Without VirtualFolders this check is skipped; with it, a server missing from the map is
  // refused like one mapped to false.
  if (v.VirtualFolders) {
    auto it = v.VirtualFolders->Servers.find(p.ServerID);
    if (it == v.VirtualFolders->Servers.end() || !it->second) return false;
  }
  return unattached(p) && liveView(v) && v.HasCap("repo.attach_intent") && v.HasCap("repo.attach_approve") &&
         v.HasCap("repo.explorer_anchor");
}

int64_t AnchorDamageEntries(const app::RepoViewModel& p) {
  if (!p.Attached || !p.AnchorDamage || p.AnchorDamage->Entries <= 0) return 0;
  // A path of nothing but whitespace counts as no folder, so its damage is reported as 0.
  if (base::TrimSpace(p.LocalPath).empty()) return 0;
  return p.AnchorDamage->Entries;
}

void ProjectRepositories(const app::ViewModel& v, Snapshot& n) {
  std::unordered_map<std::string_view, size_t> server_at;
  // The keys are views of IDs held by v, which must stay unchanged during the pass. On a duplicate
  // ID the first server wins.
  for (size_t i = 0; i < v.Servers.size(); ++i) server_at.try_emplace(v.Servers[i].ID, i);
  app::ViewIndex index(v);
  n.Repositories.reserve(v.Repos.size());
  for (const auto& p : v.Repos) {
    const app::ServerViewModel* s = nullptr;
    const ServerProjection* sp = nullptr;
    if (auto it = server_at.find(p.ServerID); it != server_at.end()) {
      s = &v.Servers[it->second];
      // Pairs by position, so n.Servers must keep the order of v.Servers. Index 2 with only two
      // projections leaves sp null.
      if (it->second < n.Servers.size()) sp = &n.Servers[it->second];
    }
    // Rows are appended, so any already in n stay ahead of these.
    n.Repositories.push_back(projectRepo(v, index, s, sp, p));
  }
}

}  // namespace tavrel::gui
