// detach.cpp: ending an attachment, deleting the server repository, and the
// recovery offer a deletion leaves behind.
#include <string>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {

// Starts a detach or, with delete_repository, a deletion. The deletion branch leaves before mu_ is
// taken, because BeginDelete locks it itself and the call would otherwise lock it twice.
base::Result<Record> Store::BeginDetach(const std::string& server_id, const std::string& repo_id,
                                        bool delete_repository) {
  if (delete_repository) return BeginDelete(server_id, repo_id, "");
  std::lock_guard lock(mu_);
  return beginDetachLocked(server_id, repo_id, false);
}

// The caller must hold mu_. Moves the live record of this repository to detaching or deleting, and
// is shared by the three public calls that begin an end.
base::Result<Record> Store::beginDetachLocked(const std::string& server_id, const std::string& repo_id,
                                              bool delete_repository) {
  const Record* found = nullptr;
  for (const auto& [id, r] : records_) {
    // Ended records stay in records_ under the same server and repository IDs, so they have to be
    // skipped to reach the live one.
    if (r.ServerID == server_id && r.RepoID == repo_id && !detail::terminal(r.State)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return base::Fail(ErrNotExist());
  // A reserved conversion leaves the state at attached, so the state check further down would let
  // it through.
  if (!found->ConversionID.empty()) return base::Fail("finish or roll back the working-copy conversion before detach");
  if (!found->RelocationCopyJournal.empty()) {
    return base::Fail("cross-volume transfer or cleanup must finish before detach");
  }
  std::string_view target = delete_repository ? kStateDeleting : kStateDetaching;
  // A repeat of the same request returns the stored record with its DetachOperationID and writes
  // nothing. Asking for deletion while a plain detach runs does not match here and is refused by
  // the next check.
  if (found->State == target && found->DeleteRepository == delete_repository && !found->DetachOperationID.empty()) {
    return *found;
  }
  if (found->State != kStateAttached) return base::Fail("only an attached repository can be detached");
  // The changes go into a copy, so the entry in records_ stays as it was until storeLocked takes
  // the new one.
  Record next = *found;
  next.State = target;
  next.DetachOperationID = base::Uuid::NewRandom().String();
  next.DeleteRepository = delete_repository;
  // A queued move is dropped, since the copy is about to be given up.
  next.PendingLocalPath.clear();
  next.RelocationQueued = false;
  next.RelocationAdoptExisting = false;
  next.RelocationMoveExisting = false;
  next.RelocationPreserveRecovery = false;
  // The receipts start blank, because the Mark calls treat one that is already set as a repeat and
  // compare against it.
  next.ServerDeleteCompleted = false;
  next.RecoveryPrepared = false;
  next.RecoveryDismissed = false;
  next.LocalCleanupCompleted = false;
  next.RetainUntil.clear();
  next.RecoveryKitPath.clear();
  next.LastError.clear();
  next.LastErrorKey.clear();
  next.UpdatedAt = now();
  return storeLocked(std::move(next));
}

base::Result<Record> Store::BeginDetachDeletingLocal(const std::string& server_id, const std::string& repo_id) {
  std::lock_guard lock(mu_);
  // Both writes happen under one lock, so no other call that takes mu_ sees the state between
  // them. Calling again after the second write failed gets the begun detach back here and then
  // adds the mark.
  Record begun = TAVREL_TRY(beginDetachLocked(server_id, repo_id, false));
  if (begun.DeleteLocal) return begun;
  // When this write fails the detach stays begun without the recycle-bin
  // mark: the record goes back to what the first step stored.
  begun.DeleteLocal = true;
  begun.UpdatedAt = now();
  return storeLocked(std::move(begun));
}

base::Result<Record> Store::BeginDelete(const std::string& server_id, const std::string& repo_id,
                                        const std::string& display_name) {
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : records_) {
    if (r.ServerID == server_id && r.RepoID == repo_id && !detail::terminal(r.State)) {
      // With a live record the deletion goes through the same checks as a detach, and display_name
      // is not used.
      return beginDetachLocked(server_id, repo_id, true);
    }
  }
  // A repository without a local copy: the deletion record has no folder.
  Record r;
  r.OperationID = base::Uuid::NewRandom().String();
  r.ServerID = server_id;
  r.RepoID = repo_id;
  r.DisplayName = std::string(base::TrimSpace(display_name));
  // Together with the state and DeleteRepository, this ID is what the repeat check in
  // beginDetachLocked looks for.
  r.DetachOperationID = base::Uuid::NewRandom().String();
  r.State = kStateDeleting;
  r.DeleteRepository = true;
  r.CreatedAt = now();
  r.UpdatedAt = r.CreatedAt;
  return storeLocked(std::move(r));
}

base::Result<Record> Store::MarkServerDeleted(const std::string& operation_id, const std::string& retain_until) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.State != kStateDeleting || !r.DeleteRepository) return base::Fail("repository deletion is not in progress");
    auto deadline = base::ParseRFC3339(base::TrimSpace(retain_until));
    if (!deadline) return base::Fail("repository deletion retention deadline is invalid");
    // Compares and stores one normalised form, so a repeated receipt that writes the same time
    // differently, say with a zero fraction, is not taken for a conflict.
    std::string normalised = base::FormatRFC3339Nano(deadline->time);
    // The first deadline stands. A repeat with the same one succeeds without touching the record,
    // and a different one is refused.
    if (r.ServerDeleteCompleted) {
      if (normalised != r.RetainUntil) return base::Fail("repository deletion retention conflicts with prior receipt");
      return base::Ok();
    }
    r.ServerDeleteCompleted = true;
    r.RetainUntil = normalised;
    r.LastError.clear();
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

base::Result<Record> Store::MarkRecoveryPrepared(const std::string& operation_id,
                                                 const std::string& recovery_kit_path) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.State != kStateDeleting || !r.ServerDeleteCompleted) {
      return base::Fail("server repository deletion is not complete");
    }
    // An empty path is accepted and means that there is no recovery kit; DismissRecovery then
    // finds no archive to dismiss.
    if (!recovery_kit_path.empty() && !base::IsAbsPath(recovery_kit_path)) {
      return base::Fail("repository recovery kit path must be absolute");
    }
    if (r.RecoveryPrepared) {
      if (recovery_kit_path != r.RecoveryKitPath) {
        return base::Fail("repository recovery capability conflicts with prior receipt");
      }
      return base::Ok();
    }
    r.RecoveryPrepared = true;
    r.RecoveryKitPath = recovery_kit_path.empty() ? "" : detail::cleanPath(recovery_kit_path);
    r.LastError.clear();
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

base::Result<Record> Store::MarkLocalCleanupCompleted(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    // RecoveryPrepared is not asked for, so the clean-up and the recovery kit can be reported in
    // either order once the server deletion is recorded.
    if (r.State != kStateDeleting || !r.ServerDeleteCompleted) {
      return base::Fail("server repository deletion is not complete");
    }
    r.LocalCleanupCompleted = true;
    return base::Ok();
  });
}

base::Result<Record> Store::CompleteDetach(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    // An ended record counts as success, so a caller that lost the first answer can repeat the
    // call.
    if (r.State == kStateDetached || r.State == kStateDeleted) return base::Ok();
    if (r.State == kStateDetaching) {
      r.State = kStateDetached;
    } else if (r.State == kStateDeleting) {
      r.State = kStateDeleted;
    } else {
      return base::Fail("repository detach is not in progress");
    }
    r.LastError.clear();
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

base::Result<Record> Store::RecordDetachError(const std::string& operation_id,
                                              const std::optional<base::Error>& cause) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.State != kStateDetaching && r.State != kStateDeleting) {
      return base::Fail("repository detach is not in progress");
    }
    // A missing or blank cause is refused, so this call cannot clear an error. CompleteDetach and
    // the first server and recovery receipts do that.
    if (!cause || base::TrimSpace(cause->Message()).empty()) return base::Fail("repository detach error is required");
    r.LastError = cause->Message();
    // A key left from an earlier error would not belong to the new message.
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

base::Result<Record> Store::DismissRecovery(const std::string& server_id, const std::string& repo_id,
                                            const std::string& detach_operation_id) {
  std::lock_guard lock(mu_);
  const Record* found = nullptr;
  for (const auto& [id, r] : records_) {
    // Ended records are searched too, as the offer outlives the deletion. The detach operation ID
    // tells apart several records of the same repository.
    if (r.ServerID == server_id && r.RepoID == repo_id && r.DetachOperationID == detach_operation_id) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return base::Fail(ErrNotExist());
  if (!found->ServerDeleteCompleted || !found->RecoveryPrepared || found->RecoveryKitPath.empty() ||
      (found->State != kStateDeleting && found->State != kStateDeleted)) {
    return base::Fail("repository recovery archive is not available");
  }
  auto deadline = base::ParseRFC3339(found->RetainUntil);
  // The comparison is strict, so the offer has already expired at the deadline itself. As this
  // comes before the repeat check below, a repeated dismissal also fails once the deadline has
  // passed.
  if (!deadline || !(now() < deadline->time)) return base::Fail("repository recovery archive has expired");
  if (found->RecoveryDismissed) return *found;
  Record next = *found;
  next.RecoveryDismissed = true;
  next.UpdatedAt = now();
  return storeLocked(std::move(next));
}

}  // namespace tavrel::localrepo
