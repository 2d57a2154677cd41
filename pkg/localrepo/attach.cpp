// attach.cpp: creating repositories from local folders, attaching server
// repositories, and the error, retry and abandon steps of every operation.
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {
namespace {

// Emptiness is tested on its own, so an empty ID is refused whatever cleanID makes of it.
bool validID(std::string_view id) { return !id.empty() && detail::cleanID(id); }

// A missing cause and a message of blanks alone both count as no error text.
bool causeText(const std::optional<base::Error>& cause) { return cause && !base::TrimSpace(cause->Message()).empty(); }

// The relocation target and modes and the reconcile fields: what an
// abandoned operation must not keep.
void clearPendingWork(Record& r) {
  // State, repository identity and LocalPath are left alone, so the abandoned record still tells
  // what it was for.
  r.LastError.clear();
  r.LastErrorKey.clear();
  r.PendingLocalPath.clear();
  r.ReconcileOperationID.clear();
  r.RelocationQueued = false;
  r.RelocationAdoptExisting = false;
  r.RelocationMoveExisting = false;
  r.RelocationPreserveRecovery = false;
  r.LoadDumpApplyIgnorePolicy = false;
  r.LoadDumpKeepLastRevisions.reset();
}

// Text and key go together because MarkError writes them as a pair; a key left behind would
// classify an error that is gone.
void clearError(Record& r) {
  r.LastError.clear();
  r.LastErrorKey.clear();
}

Record attachRecord(const std::string& server_id, const std::string& repo_id, const std::string& local_path,
                    bool approval_required) {
  Record r;
  r.ServerID = server_id;
  r.RepoID = repo_id;
  r.LocalPath = local_path;
  r.DisplayName = detail::folderName(local_path);
  // Both states are accepted by ApproveAttach, which also supplies the URL and access left empty
  // here.
  r.State = approval_required ? kStatePolicyPending : kStateUnattached;
  return r;
}

}  // namespace

base::Result<Record> Store::BeginCreate(const std::string& server_id, const std::string& display_name,
                                        const std::string& local_path) {
  // A caller that must know the operation ID before the record exists uses BeginCreateOperation
  // instead.
  return BeginCreateOperation(base::Uuid::NewRandom().String(), server_id, display_name, local_path);
}

base::Result<Record> Store::BeginCreateOperation(const std::string& operation_id, const std::string& server_id,
                                                 const std::string& display_name, const std::string& local_path) {
  Record r;
  r.OperationID = operation_id;
  r.ServerID = server_id;
  r.DisplayName = std::string(base::TrimSpace(display_name));
  r.LocalPath = local_path;
  // No repository ID is set yet. Until MarkRepositoryCreated supplies one, the server's outcome is
  // unknown and Abandon refuses the record.
  r.State = kStateRequestPending;
  return begin(std::move(r));
}

base::Result<Record> Store::BeginAttach(const std::string& server_id, const std::string& repo_id,
                                        const std::string& local_path, bool approval_required) {
  return begin(attachRecord(server_id, repo_id, local_path, approval_required));
}

base::Result<Record> Store::BeginSparseAttach(const std::string& server_id, const std::string& repo_id,
                                              const std::string& local_path, const std::string& sparse_path,
                                              bool approval_required) {
  // Blanks and slashes are peeled off the ends until none is left there, so a
  // path of nothing else ("/ /") is as empty as it looks.
  std::string first = sparse_path;
  // One round is not enough, since removing slashes can expose blanks. For "/ /" the first round
  // leaves " ", the second leaves nothing, and the third sees no change and stops.
  for (;;) {
    std::string next(base::TrimChars(base::TrimSpace(first), "/"));
    if (next == first) break;
    first = std::move(next);
  }
  if (first.empty()) return base::Fail("a sparse attachment needs its first path");
  Record r = attachRecord(server_id, repo_id, local_path, approval_required);
  r.Sparse = true;
  r.SparsePath = std::move(first);
  return begin(std::move(r));
}

base::Result<Record> Store::BeginAnchorAttach(const std::string& server_id, const std::string& repo_id,
                                              const std::string& local_path, bool approval_required) {
  // An Explorer point always starts as a sparse working copy.
  Record r = attachRecord(server_id, repo_id, local_path, approval_required);
  // Unlike BeginSparseAttach, this requires no first path and leaves SparsePath empty.
  r.Sparse = true;
  r.Anchor = true;
  return begin(std::move(r));
}

base::Result<Record> Store::BeginShelfAttach(const std::string& server_id, const std::string& repo_id,
                                             const std::string& repo_url, const std::string& local_path) {
  // The lock is held from the first change to the possible rollback. Otherwise another thread
  // could see the plain attachment abandoned while the shelf is not yet stored.
  std::lock_guard lock(mu_);
  // A plain attachment of the same repository that still waits for its
  // approval is superseded by the shelf; it comes back if the shelf is refused.
  std::vector<Record> kept;
  for (auto& [id, r] : records_) {
    // The conditions pick out an attachment on which nothing has happened yet. A URL or access
    // would mean that approval already went through, and a record in kStatePolicyPending does not
    // match either.
    bool waiting_plain = r.ServerID == server_id && r.RepoID == repo_id && r.State == kStateUnattached &&
                         r.Purpose.empty() && r.RepoURL.empty() && r.Access.empty() && !r.Anchor && !r.Sparse &&
                         r.SparsePath.empty() && !r.RemoteDeletionObserved && !r.RemoteCleanupStarted &&
                         r.PendingLocalPath.empty() && r.ShelfFetch == ShelfFetch{};
    if (!waiting_plain) continue;
    // The copy is taken before the state and the time change, so a rollback brings back both.
    kept.push_back(r);
    r.State = kStateAbandoned;
    r.UpdatedAt = now();
  }
  Record shelf;
  shelf.ServerID = server_id;
  shelf.RepoID = repo_id;
  shelf.RepoURL = repo_url;
  shelf.LocalPath = local_path;
  shelf.DisplayName = detail::folderName(local_path);
  shelf.Access = "r";
  shelf.Purpose = kPurposeUploadShelf;
  // A shelf starts directly in the attaching state, with its URL and read access already set. It
  // does not pass through ApproveAttach, which refuses this purpose.
  shelf.State = kStateAttaching;
  auto stored = beginLocked(std::move(shelf));
  if (!stored) {
    // The copies return under their own operation IDs and so overwrite the abandoned versions.
    for (Record& r : kept) records_[r.OperationID] = std::move(r);
  }
  return stored;
}

base::Result<EnsuredRecord> Store::EnsureConfiguredAttached(const std::string& server_id, const std::string& repo_id,
                                                            const std::string& repo_url, const std::string& access,
                                                            const std::string& local_path,
                                                            const std::string& display_name) {
  std::lock_guard lock(mu_);
  // Remembers the latest finished record while the search goes on for an unfinished one. The
  // pointer stays valid because nothing is added to records_ before it is used.
  const Record* finished = nullptr;
  for (const auto& [id, r] : records_) {
    if (r.ServerID != server_id || r.RepoID != repo_id) continue;
    // A failed or abandoned record does not stand in the way of a new attachment.
    if (r.State == kStateError || r.State == kStateAbandoned) continue;
    // An unfinished or attached record wins at once, whatever finished ones exist. The false tells
    // the caller that no record was made by this call.
    if (!detail::terminal(r.State)) return EnsuredRecord{r, false};
    if (finished == nullptr || r.UpdatedAt > finished->UpdatedAt) finished = &r;
  }
  // A repository that was detached or deleted is not attached again here.
  if (finished != nullptr) return EnsuredRecord{*finished, false};
  Record r;
  r.OperationID = base::Uuid::NewRandom().String();
  r.ServerID = server_id;
  r.RepoID = repo_id;
  r.RepoURL = repo_url;
  r.Access = access;
  r.LocalPath = local_path;
  r.DisplayName = std::string(base::TrimSpace(display_name));
  // The record enters as attached right away, without the request and approval steps.
  r.State = kStateAttached;
  Record stored = TAVREL_TRY(beginLocked(std::move(r)));
  return EnsuredRecord{std::move(stored), true};
}

base::Result<Record> Store::MarkRepositoryCreated(const std::string& operation_id, const std::string& repo_id,
                                                  const std::string& repo_url) {
  // Trimming comes before the comparison, so a repeated report with stray blanks is still
  // recognised as the same one.
  std::string id(base::TrimSpace(repo_id));
  std::string url(base::TrimSpace(repo_url));
  return update(operation_id, [&](Record& r) -> base::Status {
    // An identical repeat succeeds without touching the record. A repeat with another ID or URL
    // goes on to the checks below and, if valid, replaces the stored values.
    if (r.State == kStateRepositoryCreated && r.RepoID == id && r.RepoURL == url) return base::Ok();
    if (r.State != kStateRequestPending && r.State != kStateRepositoryCreated && r.State != kStateError) {
      return base::Fail("local repository operation cannot record a created repository");
    }
    if (!validID(id)) return base::Fail("created repository ID is invalid");
    if (!url.starts_with("svn+ssh://")) return base::Fail("created repository URL is invalid");
    r.RepoID = id;
    r.RepoURL = url;
    r.Access = "rw";
    r.State = kStateRepositoryCreated;
    clearError(r);
    return base::Ok();
  });
}

base::Result<Record> Store::ResumeCreate(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    // MarkError leaves a created repository in this state, so a failed import shows only in the
    // error fields. Clearing them is all that resuming needs here; the state stays.
    if (r.State != kStateRepositoryCreated) return base::Fail("only a created repository can resume initial import");
    clearError(r);
    return base::Ok();
  });
}

base::Result<Record> Store::ApproveAttach(const std::string& operation_id, const std::string& server_id,
                                          const std::string& repo_id, const std::string& repo_url,
                                          const std::string& access) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.Purpose == kPurposeUploadShelf) return base::Fail("upload shelf cannot use ordinary attachment approval");
    if (r.ServerID != server_id || r.RepoID != repo_id) {
      return base::Fail("attachment approval does not match the persisted intent");
    }
    // Repeating the same approval succeeds. A different URL or access for a record that is already
    // attaching falls through to the state check and is refused.
    if (r.State == kStateAttaching && r.RepoURL == repo_url && r.Access == access) return base::Ok();
    if (r.State != kStateUnattached && r.State != kStatePolicyPending && r.State != kStateError) {
      return base::Fail("local repository operation cannot start attachment");
    }
    r.State = kStateAttaching;
    r.RepoURL = repo_url;
    r.Access = access;
    clearError(r);
    return base::Ok();
  });
}

base::Result<Record> Store::MarkAttached(const std::string& operation_id, const std::string& repo_id) {
  return update(operation_id, [&](Record& r) -> base::Status {
    // A repeat for the same repository succeeds; an attached record with another ID is refused by
    // the next check.
    if (r.State == kStateAttached && r.RepoID == repo_id) return base::Ok();
    if (r.State != kStateRequestPending && r.State != kStateRepositoryCreated && r.State != kStateAttaching &&
        r.State != kStateError) {
      return base::Fail("local repository operation cannot become attached");
    }
    // The ID is stored as given, without trimming, so one made of blanks has to be refused here.
    if (base::TrimSpace(repo_id).empty() || !validID(repo_id)) return base::Fail("repository ID is invalid");
    r.RepoID = repo_id;
    r.State = kStateAttached;
    clearError(r);
    return base::Ok();
  });
}

base::Result<Record> Store::MarkError(const std::string& operation_id, const std::optional<base::Error>& cause) {
  return update(operation_id, [&](Record& r) -> base::Status {
    // Checked before any change, and it also guarantees that cause holds a value for the lines
    // below.
    if (!causeText(cause)) return base::Fail("local repository error is required");
    // A created repository stays known, so that its import can resume.
    if (r.State != kStateRepositoryCreated) r.State = kStateError;
    r.LastError = cause->Message();
    const errcat::Fault* fault = errcat::Find(*cause);
    // An error without a catalogue entry clears the key, so the key of an earlier error does not
    // stay beside the new text.
    r.LastErrorKey = fault != nullptr ? fault->Spec.Key.str() : "";
    return base::Ok();
  });
}

base::Result<Record> Store::Retry(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    if (r.State == kStateError) {
      // An attachment can only restart with a known repository, URL and access. A create request
      // that failed before the server answered has none of these and is refused.
      if (r.RepoID.empty() || r.RepoURL.empty() || (r.Access != "r" && r.Access != "rw")) {
        return base::Fail("failed local operation has no resumable repository authority");
      }
      r.State = kStateAttaching;
      clearError(r);
      return base::Ok();
    }
    // These operations keep their state and only lose the error, so the work goes on from where it
    // stood.
    for (std::string_view s : {kStateRequestPending, kStateRepositoryCreated, kStateAttaching, kStateRelocating,
                               kStateReconciling, kStateDetaching, kStateDeleting}) {
      if (r.State == s) {
        clearError(r);
        return base::Ok();
      }
    }
    return base::Fail("local repository operation does not require repair");
  });
}

base::Result<Record> Store::Abandon(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    if (r.State == kStateAbandoned) return base::Ok();
    // Without an identifier the server may still have created the repository.
    if (r.RepoID.empty()) return base::Fail("local operation with unknown server outcome cannot be abandoned");
    // The state check lets only created or failed records through, so an attached copy cannot be
    // dropped this way.
    if (r.State != kStateRepositoryCreated && r.State != kStateError) {
      return base::Fail("only a failed create or attach operation can be abandoned");
    }
    r.State = kStateAbandoned;
    clearPendingWork(r);
    return base::Ok();
  });
}

base::Result<Record> Store::AbandonForDroppedServer(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    if (r.State == kStateAbandoned) return base::Ok();
    // This list names the states to refuse, where Abandon names those to accept. Pending requests,
    // running attachments and moves therefore pass, and so does a record without a repository ID,
    // which Abandon would refuse.
    for (std::string_view s : {kStateAttached, kStateDetaching, kStateDeleting, kStateDetached, kStateDeleted}) {
      if (r.State == s) return base::Fail("only an unfinished create, attach or move can be abandoned with its server");
    }
    r.State = kStateAbandoned;
    clearPendingWork(r);
    return base::Ok();
  });
}

base::Result<Record> Store::MarkFullDepth(const std::string& server_id, const std::string& repo_id) {
  std::string operation_id;
  // Only an attached record counts, and the first match is taken. Its operation ID is what update
  // needs, as it does not look records up by repository.
  for (const Record& r : List()) {
    if (r.ServerID == server_id && r.RepoID == repo_id && r.State == kStateAttached) {
      operation_id = r.OperationID;
      break;
    }
  }
  if (operation_id.empty()) return base::Fail("no attached working copy for this repository");
  return update(operation_id, [](Record& r) -> base::Status {
    // Both fields change together: a full copy has no first path to remember.
    r.Sparse = false;
    r.SparsePath.clear();
    return base::Ok();
  });
}

}  // namespace tavrel::localrepo
