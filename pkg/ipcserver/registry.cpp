// The repository registry: attached repositories registered by the
// supervisor and the repositories every server's projection names.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pkg/base/lexical_path.hpp"
#include "pkg/ipcserver/event_names.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace {

using detail::kProjectionChanged;

// Keeps one record per repository identifier in `repos_`, whichever server it belongs to, so
// lookups for a server find the record by identifier and then compare its server. `mu_` guards the
// map and is held briefly, while `projection_mu_` lets one reconciliation or dismissal run at a
// time and is taken first. A reconciliation updates or creates the listed records, then drops the
// server's others. Dismissed local copies are remembered as server and repository joined by a NUL
// byte, so that `a` with `bc` and `ab` with `c` give different keys, and later projections skip
// them.
std::string DismissKey(const std::string& server_id, const std::string& repo_id) {
  std::string key = server_id;
  key.push_back('\0');
  key += repo_id;
  return key;
}

// The last element of the cleaned path, or the identifier when there is
// no usable one.
std::string DisplayNameOf(const std::string& local_path, const std::string& id) {
  // `/home/u/Docs` gives `Docs`. For `/` nothing follows the slash, so the identifier is used.
  const std::string clean = base::CleanPath(local_path);
  const auto slash = clean.rfind('/');
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == "." || name == "\\" || name == "/") return id;
  return name;
}

}  // namespace

// Fills the record before putting it into the map, so no reader meets it half set up. An earlier
// record under the same identifier is replaced, and whoever still holds that one keeps the old
// object.
std::shared_ptr<RepoState> Server::RegisterRepoAccess(const std::string& id, const std::string& url,
                                                      const std::string& local_path, const std::string& server_id,
                                                      const std::string& access) {
  auto rec = std::make_shared<ipcserver::RepoState>(this, id, server_id);
  rec->initAttached(url, local_path, access, DisplayNameOf(local_path, id));
  std::unique_lock lock(mu_);
  repos_[id] = rec;
  return rec;
}

// Finds or creates the record and refreshes its metadata. Returns null when the identifier already
// belongs to another server, whose record is then left untouched.
std::shared_ptr<RepoState> Server::RegisterProjectedRepoPolicy(const std::string& id, const std::string& display_name,
                                                               const std::string& url, const std::string& server_id,
                                                               const std::string& access, const std::string& state,
                                                               const std::string& owner_realm_id,
                                                               const std::string& attachment_policy, bool attached) {
  std::shared_ptr<ipcserver::RepoState> rec;
  {
    // Search and insertion share one exclusive lock, so two callers cannot both create a record
    // for the same identifier.
    std::unique_lock lock(mu_);
    auto it = repos_.find(id);
    if (it != repos_.end()) {
      rec = it->second;
    } else {
      rec = std::make_shared<ipcserver::RepoState>(this, id, server_id);
      rec->initProjected();
      repos_.emplace(id, rec);
    }
  }
  if (rec->ServerID() != server_id) {
    lg_.Warnf("projection of server %s names repository %s of server %s; entry ignored", server_id, id,
              rec->ServerID());
    return nullptr;
  }
  rec->SetProjectedMetadata(display_name, url, access, state, owner_realm_id, attachment_policy, attached);
  return rec;
}

void Server::ReconcileProjectedRepos(const std::string& server_id, const std::vector<ProjectedRepo>& repos) {
  std::lock_guard projection(projection_mu_);
  std::set<std::string> present;
  for (const auto& e : repos) {
    // A skipped entry is not counted as present, so a record it still has under this server is
    // dropped by the sweep below.
    if (dismissed_local_copies_.contains(DismissKey(server_id, e.ID))) continue;
    auto rec = RegisterProjectedRepoPolicy(e.ID, e.DisplayName, e.URL, server_id, e.Access, e.State, e.OwnerRealmID,
                                           e.AttachmentPolicy, e.Attached);
    if (!rec) continue;
    present.insert(e.ID);
    // An empty path leaves the one set earlier in place.
    if (!e.PendingLocalPath.empty()) rec->SetPendingLocalPath(e.PendingLocalPath);
    rec->SetDeletionMetadata(e.ServerDeleted, e.LocalCleanupPending, e.RetainUntil, e.RecoveryOperationID,
                             e.RecoveryAvailable, e.RecoveryPending, e.CleanupError);
    rec->SetLocalCopyPreservation(e.LocalCopyPreserved, e.LocalCopyStatus);
    rec->SetLifecycleRepairMetadata(e.LifecycleOperationID, e.LifecycleError, e.CanRetryLifecycle,
                                    e.CanAbandonLifecycle);
    rec->SetEditingPolicy(e.EditingPolicy);
    rec->SetPurpose(e.Purpose);
    rec->SetParentRepoID(e.ParentRepoID);
  }
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    // With `a` and `b` on `s1` and `c` on `s2`, a projection of `s1` that lists only `a` erases
    // `b` and keeps `c`. An empty list erases all records of the server, attached ones included.
    for (auto it = repos_.begin(); it != repos_.end();) {
      if (it->second->ServerID() == server_id && !present.contains(it->first)) {
        it = repos_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  // Sent after `mu_` is released, and once however many records went.
  if (removed) NewRepoEvent("", kProjectionChanged);
}

// The record stays in the map; only its state changes. An unknown pair is ignored without an
// event.
void Server::MarkRepoDetached(const std::string& server_id, const std::string& repo_id) {
  auto rec = repoByID(repo_id);
  if (!rec || rec->ServerID() != server_id) return;
  rec->markDetached();
  NewRepoEvent("", kProjectionChanged);
}

void Server::dismissDeletedProjection(const std::string& server_id, const std::string& repo_id, bool local_copy) {
  std::lock_guard projection(projection_mu_);
  // Remembered even if no record is found below, so that a later projection cannot bring the copy
  // back.
  if (local_copy) dismissed_local_copies_.insert(DismissKey(server_id, repo_id));
  auto rec = repoByID(repo_id);
  if (!rec || rec->ServerID() != server_id) return;
  auto summary = rec->Summary();
  if (summary.LocalCleanupPending) {
    // The clean-up is still shown; only the recovery offer goes.
    rec->SetDeletionMetadata(true, true, summary.RetainUntil, summary.RecoveryOperationID, false, false,
                             summary.CleanupError);
  } else {
    std::unique_lock lock(mu_);
    auto it = repos_.find(repo_id);
    // `mu_` was free since the lookup, and `RegisterRepoAccess` does not take `projection_mu_`, so
    // the identifier may hold a newer record by now. Only the one examined above is erased.
    if (it != repos_.end() && it->second == rec) repos_.erase(it);
  }
  NewRepoEvent("", kProjectionChanged);
}

std::shared_ptr<RepoState> Server::RepoState(const std::string& server_id, const std::string& repo_id) {
  auto rec = repoByID(repo_id);
  if (!rec || rec->ServerID() != server_id) return nullptr;
  return rec;
}

// The shared pointer keeps the record alive after the lock is gone, even if it is erased from the
// map meanwhile.
std::shared_ptr<RepoState> Server::repoByID(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = repos_.find(id);
  return it == repos_.end() ? nullptr : it->second;
}

// A snapshot: callers can walk it without holding `mu_`, and later changes to the map do not show
// in it.
std::vector<std::shared_ptr<RepoState>> Server::allRepos() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ipcserver::RepoState>> out;
  out.reserve(repos_.size());
  for (const auto& [id, rec] : repos_) out.push_back(rec);
  return out;
}

// An owner named by the summary wins. Otherwise the activated realm is returned only if the
// predicate says this installation created the repository; with no realm or no predicate the owner
// stays unknown, as an empty string.
std::string Server::OwnerRealmOf(const contract::v1::RepoSummary& sum, const std::string& activated_realm) const {
  if (!sum.OwnerRealmID.empty()) return sum.OwnerRealmID;
  if (activated_realm.empty()) return "";
  // The predicate reads this installation's own stores: never under mu_.
  const RepositoryCreatedHere created_here = repositoryCreatedHere();
  if (created_here && created_here(sum.ServerID, sum.ID)) return activated_realm;
  return "";
}

}  // namespace tavrel::ipcserver
