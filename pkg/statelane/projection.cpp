/*
 * Turns one server's client view, the local runtimes and the lifecycle records into two results:
 * the set of repositories to run, and the list and states the contract server shows.
 * ApplyRealmOwnership writes the view's realm and policy into the shared attachments map, and
 * AttachedProjection later reads them back for repositories the view has dropped, so it has to run
 * while the view still lists them. SyncProjectionKnowledge makes that call itself, then builds
 * view entries, local-only entries and deleted entries in that order, each pass skipping what an
 * earlier one projected. The states of upload shelves are set last, on top of the reconciled list.
 */
#include "pkg/statelane/projection.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "pkg/base/time.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/statelane/repository_name.hpp"

namespace tavrel::statelane {

using repoinstances::RepoRuntimes;

namespace {

using reposupervisor::Key;

constexpr std::string_view kUploadShelf = localrepo::kPurposeUploadShelf;
// How a time without a value reads in the contract.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The contract carries times as text, so a missing time becomes a fixed zero time instead of an
// empty string. A set time loses its offset: 10:00+01:00 reads 09:00:00Z.
std::string UTCText(const clientview::Time& t) {
  return t ? base::FormatRFC3339Nano(t->time) : std::string(kZeroTimeText);
}

// The attachments of the server that its view does not list, upload shelves
// aside; in the map's order.
std::vector<Key> unprojectedLocalKeys(const std::string& server_id, const clientview::View& view,
                                      const RepoRuntimes& attachments) {
  // Every repository in the view counts as listed, whatever its state or purpose. A disabled one
  // is therefore not taken for one the server has dropped.
  std::set<std::string> listed;
  for (const auto& r : view.Repositories) listed.insert(r.RepoID);
  std::vector<Key> out;
  for (const auto& [key, runtime] : attachments) {
    // With a and b in the view and attachments srv/a, srv/d, a shelf srv/e and other/f, only srv/d
    // remains for server srv. The purpose comes from the local configuration here, since the view
    // has no entry to ask.
    if (key.ServerID != server_id || listed.contains(key.RepoID) || runtime.config.Purpose == kUploadShelf) continue;
    out.push_back(key);
  }
  return out;
}

// The name of an attachment the server's view does not list: while the view
// is older than the attachment (a folder just made a repository, or
// attached, before the server's next view), the name its newest lifecycle
// record at that folder was created or attached with; once a later view
// leaves it out, the server no longer names it, and neither does this
// installation: its identifier.
std::string unprojectedName(const config::Repo& attachment, const clientview::View& view,
                            const std::vector<localrepo::Record>& records) {
  const localrepo::Record* named = nullptr;
  for (const auto& r : records) {
    // The folder must match as well, so that a record of the same repository at another place
    // cannot lend its name to this attachment.
    if (r.ServerID != attachment.ServerID || r.RepoID != attachment.ID || r.LocalPath != attachment.LocalPath) {
      continue;
    }
    if (named == nullptr || r.UpdatedAt > named->UpdatedAt) named = &r;
  }
  // A view without a generation time counts as older than the record, and one generated at the
  // very instant of the record counts as later. For a record updated at 10:00, a view of 09:59
  // yields the record's name and a view of 10:00 the identifier.
  if (named == nullptr || (view.GeneratedAt && view.GeneratedAt->time >= named->UpdatedAt)) return attachment.ID;
  return DeletedRepositoryName(*named);
}

// Required, active view repositories that are not attached here: while
// there are any, the server is not ready.
int64_t pendingRequiredRepositories(const std::string& server_id, const clientview::View& view,
                                    const RepoRuntimes& attachments) {
  int64_t pending = 0;
  for (const auto& r : view.Repositories) {
    // A required repository in another state, such as initializing or disabled, does not hold
    // readiness back.
    if (r.AttachmentPolicy == "required" && r.State == "active" && !attachments.contains(Key{server_id, r.RepoID})) {
      ++pending;
    }
  }
  return pending;
}

// Fills only the lifecycle fields. State and pending path stay with the caller, because view
// entries and deleted entries choose them differently.
void setRepairFields(ipcserver::ProjectedRepo& p, const detail::lifecycleRepairProjection& repair) {
  p.LifecycleOperationID = repair.record.OperationID;
  p.LifecycleError = repair.record.LastError;
  p.CanRetryLifecycle = repair.canRetry;
  p.CanAbandonLifecycle = repair.canAbandon;
}

// Every other state, a completed fetch and a shelf with no fetch yet included, reads as active.
std::string shelfFetchState(const localrepo::ShelfFetch& fetch) {
  if (fetch.State == "failed") return "interaction_required";
  if (fetch.State == "queued" || fetch.State == "running") return "initializing";
  return "active";
}

}  // namespace

void ApplyRealmOwnership(const std::string& server_id, const clientview::View& view, RepoRuntimes& attachments) {
  for (const auto& r : view.Repositories) {
    // Looked up with find, so a view repository without a runtime does not gain an empty one.
    // Runtimes the view leaves out are not touched and keep the realm and policy they had.
    auto it = attachments.find(Key{server_id, r.RepoID});
    if (it == attachments.end()) continue;
    it->second.config.RealmID = view.RealmID;
    it->second.config.OwnerRealmID = r.OwnerRealmID;
    it->second.config.EditingPolicy = r.EditingPolicy;
  }
}

std::vector<reposupervisor::Desired> AttachedProjection(const std::string& server_id, const clientview::View& view,
                                                        const RepoRuntimes& attachments) {
  std::vector<reposupervisor::Desired> out;
  for (const auto& r : view.Repositories) {
    // Skipping the shelf here is enough: the view lists it, so unprojectedLocalKeys does not bring
    // it back even when a runtime exists for it.
    if (r.Purpose == kUploadShelf) continue;
    auto it = attachments.find(Key{server_id, r.RepoID});
    if (it == attachments.end()) continue;
    // The view decides everything here but the session timeout, which is a local setting.
    out.push_back({.Key = it->first,
                   .Access = r.Access,
                   .State = r.State,
                   .URL = r.URL,
                   .DisplayName = r.DisplayName,
                   .EditingPolicy = r.EditingPolicy,
                   .SessionTimeout = it->second.config.SessionTimeout});
  }
  for (const Key& key : unprojectedLocalKeys(server_id, view, attachments)) {
    const config::Repo& c = attachments.at(key).config;
    out.push_back({.Key = key,
                   .Access = c.Access,
                   .State = "active",
                   .URL = c.RepoURL,
                   .DisplayName = c.ID,
                   // As the view last said: a lock-required copy restarted
                   // without passports could not start while its passport
                   // store still holds one, and the server's withdrawal of the
                   // repository would then never be applied.
                   .EditingPolicy = c.EditingPolicy,
                   .SessionTimeout = c.SessionTimeout});
  }
  // Makes the result independent of the view's order, so the same repositories listed differently
  // give an equal desired set.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Key.String() < b.Key.String(); });
  return out;
}

std::vector<contract::v1::LockReleaseRequest> detail::projectLockReleaseRequests(
    const std::string& server_id, const std::vector<clientview::LockReleaseRequest>& requests) {
  std::vector<contract::v1::LockReleaseRequest> out;
  out.reserve(requests.size());
  for (const auto& q : requests) {
    contract::v1::LockReleaseRequest c;
    c.RequestID = q.RequestID;
    c.ServerID = server_id;
    c.RepoID = q.RepoID;
    c.Path = q.Path;
    c.ObservedLockID = q.ObservedLockID;
    c.Role = q.Role;
    c.CounterpartyRealmAlias = q.CounterpartyRealmAlias;
    c.State = q.State;
    c.CreatedAt = UTCText(q.CreatedAt);
    c.UpdatedAt = UTCText(q.UpdatedAt);
    c.ExpiresAt = UTCText(q.ExpiresAt);
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, localrepo::Record> detail::pendingRepositoryCreations(const std::string& server_id,
                                                                            const localrepo::Store* lifecycle) {
  std::map<std::string, localrepo::Record> out;
  if (lifecycle == nullptr) return out;
  for (auto& r : lifecycle->List()) {
    // Records without a repository identifier are left out, as they would all share one empty key
    // and match no view entry.
    if (r.ServerID != server_id || r.RepoID.empty() || r.State != localrepo::kStateRepositoryCreated) continue;
    out.insert_or_assign(r.RepoID, std::move(r));
  }
  return out;
}

std::map<std::string, detail::lifecycleRepairProjection> detail::repairableRepositoryLifecycle(
    const std::string& server_id, const localrepo::Store* lifecycle) {
  std::map<std::string, lifecycleRepairProjection> out;
  if (lifecycle == nullptr) return out;
  for (auto& r : lifecycle->List()) {
    if (r.ServerID != server_id || r.RepoID.empty()) continue;
    const bool failed = !r.LastError.empty();
    lifecycleRepairProjection p;
    // An error record without an error text offers nothing to act on and is dropped. A retry also
    // needs an address and a valid access mode, while abandoning is possible without them.
    if (r.State == localrepo::kStateError) {
      if (!failed) continue;
      p.canRetry = !r.RepoURL.empty() && (r.Access == "r" || r.Access == "rw");
      p.canAbandon = true;
    } else if (r.State == localrepo::kStateDeleting || r.State == localrepo::kStateDetaching) {
      // A deletion or detachment can be retried once it has failed, but never abandoned; while it
      // runs, the record only supplies its operation identifier.
      p.canRetry = failed;
    } else if (r.State == localrepo::kStateAttaching) {
      // Neither: an attachment in progress only shows where it stands.
    } else if (r.State == localrepo::kStateRepositoryCreated) {
      // A creation without an error is still in progress, so neither choice is offered until it
      // fails.
      p.canRetry = failed;
      p.canAbandon = failed;
    } else {
      continue;
    }
    auto it = out.find(r.RepoID);
    // Only records kept by the branches above compete. On equal update times the one met first
    // stays.
    if (it != out.end() && !(r.UpdatedAt > it->second.record.UpdatedAt)) continue;
    p.record = std::move(r);
    out.insert_or_assign(p.record.RepoID, std::move(p));
  }
  return out;
}

void SyncProjectionKnowledge(ipcserver::Server* ipc, const std::string& server_id, const clientview::View& view,
                             RepoRuntimes& attachments, const localrepo::Store* lifecycle,
                             const std::shared_ptr<base::Clock>& clock) {
  // Done before the check for a contract server, because the runtimes need realm and policy even
  // when nothing is shown to anyone.
  ApplyRealmOwnership(server_id, view, attachments);
  if (ipc == nullptr) return;
  ipc->SetLockReleaseProjection(server_id, detail::projectLockReleaseRequests(server_id, view.LockReleaseRequests));

  const auto pending = detail::pendingRepositoryCreations(server_id, lifecycle);
  const auto repairs = detail::repairableRepositoryLifecycle(server_id, lifecycle);
  const std::vector<localrepo::Record> records =
      lifecycle != nullptr ? lifecycle->List() : std::vector<localrepo::Record>{};
  // Only attached shelf records count, and the loop over the view uses them in place of a runtime.
  std::map<std::string, localrepo::Record> shelves;
  for (const auto& r : records) {
    if (r.ServerID == server_id && r.Purpose == kUploadShelf && r.State == localrepo::kStateAttached) {
      shelves.insert_or_assign(r.RepoID, r);
    }
  }

  std::vector<ipcserver::ProjectedRepo> list;
  for (const auto& r : view.Repositories) {
    // Leaving the repository out here keeps its identifier out of the projected set below, which
    // lets the loop over the records show it as deleted instead.
    if (lifecycle != nullptr && lifecycle->RemoteDeleted(server_id, r.RepoID)) continue;
    bool attached = r.Purpose != kUploadShelf && attachments.contains(Key{server_id, r.RepoID});
    // An upload shelf never has a runtime: the lifecycle record of the
    // attached shelf is what makes it attached, at the record's folder.
    if (auto shelf = shelves.find(r.RepoID);
        shelf != shelves.end() && r.Purpose == kUploadShelf && r.Access == "r" && r.URL == shelf->second.RepoURL) {
      attached = true;
      // Registers only when nothing is registered yet or the folder has changed. Repeated syncs
      // thus keep the same live object, and whoever holds it goes on seeing its updates.
      auto live = ipc->RepoState(server_id, r.RepoID);
      if (!live || live->Summary().LocalPath != shelf->second.LocalPath) {
        ipc->RegisterRepoAccess(r.RepoID, r.URL, shelf->second.LocalPath, server_id, "r");
      }
    }
    std::string state = r.State;
    std::string pending_path;
    // A creation record that outlives the attachment is ignored: once attached, the repository
    // shows the view's own state and no pending path.
    if (auto created = pending.find(r.RepoID); !attached && created != pending.end()) {
      pending_path = created->second.LocalPath;
      state = created->second.LastError.empty() ? "initializing" : "interaction_required";
    }
    ipcserver::ProjectedRepo p{.ID = r.RepoID,
                               .DisplayName = r.DisplayName,
                               .URL = r.URL,
                               .Access = r.Access,
                               .State = state,
                               .OwnerRealmID = r.OwnerRealmID,
                               .AttachmentPolicy = r.AttachmentPolicy,
                               .EditingPolicy = r.EditingPolicy,
                               .Purpose = r.Purpose,
                               .ParentRepoID = r.ParentRepoID,
                               .Attached = attached,
                               .PendingLocalPath = pending_path};
    // Runs after the pending creation so that the repair record's folder and error win. An
    // attached repository gets the lifecycle fields too but keeps its state.
    if (auto repair = repairs.find(r.RepoID); repair != repairs.end()) {
      setRepairFields(p, repair->second);
      if (!attached) {
        p.PendingLocalPath = repair->second.record.LocalPath;
        if (!repair->second.record.LastError.empty()) p.State = "interaction_required";
      }
    }
    list.push_back(std::move(p));
  }
  // Shown as active under the local address and access, matching what AttachedProjection asks to
  // run for the same keys.
  for (const Key& key : unprojectedLocalKeys(server_id, view, attachments)) {
    const config::Repo& c = attachments.at(key).config;
    list.push_back({.ID = key.RepoID,
                    .DisplayName = unprojectedName(c, view, records),
                    .URL = c.RepoURL,
                    .Access = c.Access,
                    .State = "active",
                    .Attached = true});
  }

  // Whatever the view or a local attachment already shows must not appear a second time as
  // deleted.
  std::set<std::string> projected;
  for (const auto& p : list) projected.insert(p.ID);
  if (lifecycle != nullptr) {
    // Read once, so that all records are judged against the same instant.
    const base::Clock::WallTime now = (clock ? clock : base::Clock::Real())->WallNow();
    for (const auto& r : records) {
      if (r.LocalProjectionDismissed || r.ServerID != server_id) continue;
      // A repository withdrawn by the server is shown without regard to any retention, until the
      // user dismisses it.
      if (r.RemoteDeletionObserved && !projected.contains(r.RepoID)) {
        list.push_back({.ID = r.RepoID,
                        .DisplayName = DeletedRepositoryName(r),
                        .State = "deleted",
                        .AttachmentPolicy = "optional",
                        .PendingLocalPath = r.LocalPath,
                        .ServerDeleted = true,
                        .LocalCleanupPending = !r.LocalCleanupCompleted,
                        .LocalCopyPreserved = true,
                        .LocalCopyStatus = r.PreservedCopyStatus,
                        .CleanupError = r.LastError});
        // Keeps a second record of the same repository from adding another entry.
        projected.insert(r.RepoID);
        continue;
      }
      if (!r.ServerDeleteCompleted || projected.contains(r.RepoID)) continue;
      // A retention text that does not parse leaves no value, and the record then counts as not
      // retained.
      const auto retain = base::ParseRFC3339(r.RetainUntil);
      const bool cleanup_pending = r.State == localrepo::kStateDeleting && !r.LocalCleanupCompleted;
      const bool retained = retain.has_value() && now < retain->time;
      // Unfinished clean-up keeps the entry visible even after the retention has ended or the
      // recovery was dismissed. With clean-up done, the entry needs a running retention and a
      // recovery that was not dismissed.
      if (!cleanup_pending && (r.RecoveryDismissed || !retained)) continue;
      // Available and pending exclude each other, since one needs a prepared recovery and the
      // other an unprepared one. Both are false once the retention is over.
      ipcserver::ProjectedRepo p{
          .ID = r.RepoID,
          .DisplayName = DeletedRepositoryName(r),
          .State = "deleted",
          .OwnerRealmID = view.RealmID,
          .PendingLocalPath = r.LocalPath,
          .ServerDeleted = true,
          .LocalCleanupPending = cleanup_pending,
          .RetainUntil = r.RetainUntil,
          .RecoveryOperationID = r.DetachOperationID,
          .RecoveryAvailable = !r.RecoveryDismissed && r.RecoveryPrepared && !r.RecoveryKitPath.empty() && retained,
          .RecoveryPending = !r.RecoveryDismissed && !r.RecoveryPrepared && retained,
          .CleanupError = r.LastError};
      // The record of a running deletion is itself repairable, so the entry also carries its
      // operation identifier and, after a failure, the retry.
      if (auto repair = repairs.find(r.RepoID); repair != repairs.end()) setRepairFields(p, repair->second);
      list.push_back(std::move(p));
    }
  }
  ipc->ReconcileProjectedRepos(server_id, list);

  // Must follow the reconciliation, because it reads the summaries that step has just updated and
  // then replaces their state.
  for (const auto& [repo_id, shelf] : shelves) {
    auto live = ipc->RepoState(server_id, repo_id);
    if (!live) continue;
    const contract::v1::RepoSummary s = live->Summary();
    // The fetch decides the state only where the projected shelf is attached, readable at the
    // recorded address and active. A disabled shelf therefore keeps the server's word.
    if (!s.Attached || s.Purpose != kUploadShelf || s.Access != "r" || s.URL != shelf.RepoURL ||
        live->ProjectedState() != "active") {
      continue;
    }
    live->SetState(shelfFetchState(shelf.ShelfFetch));
  }

  // Counted from the view and the runtimes alone; lifecycle records have no say in readiness.
  const int64_t waiting = pendingRequiredRepositories(server_id, view, attachments);
  ipc->SetActivationRepositoryReadiness(server_id, waiting == 0, waiting);
}

}  // namespace tavrel::statelane
