// lifecycle_repair.cpp: the user's repair of a stuck or failed lifecycle
// operation, and the start-up boundary that teaches a lifecycle record what
// its creation operation proves.
#include <sys/stat.h>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioning/content.hpp"

namespace tavrel::provisioner {

namespace lr = localrepo;

namespace {

// Settles a lifecycle record that the user asks to retry or abandon, and carries a creation
// operation's progress from the provisioning journal into the local record. An abandon first looks
// for a working copy of the recorded repository in the folder and, when it finds one, attaches the
// record instead. The journal is closed before the local record changes, so a failure between the
// two leaves the record as it was.
bool hasSvnFolder(const std::string& folder) {
  struct stat st {};
  const std::string meta = base::JoinPath(folder, ".svn");
  // lstat does not follow links, so a symbolic link named ".svn" does not count as the folder.
  return ::lstat(meta.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool contentUnavailable(const base::Status& st) {
  if (st) return false;
  const errcat::Fault* fault = errcat::Find(st.error());
  return fault != nullptr && fault->Spec.Key == "repo.initial_content_unavailable";
}

}  // namespace

base::Result<lr::Record> DaemonProvisioner::RepairLifecycle(const base::Context& ctx, const std::string& operation_id,
                                                            const std::string& strategy) {
  std::optional<lr::Record> rec = local_->Get(operation_id);
  if (!rec) return base::Fail(lr::ErrNotExist());

  if (strategy == "retry") {
    // A record whose repository exists goes back through queueInitialImportRetry; the other states
    // are retried by local_ and queued here, once Retry has succeeded.
    if (rec->State == lr::kStateRepositoryCreated) return queueInitialImportRetry(ctx, *rec);
    lr::Record updated = TAVREL_TRY(local_->Retry(operation_id));
    // The user's retry begins a failed deletion's back-off anew.
    forgetDeletionResend(operation_id);
    Enqueue(operation_id);
    return updated;
  }
  if (strategy != "abandon") return base::Fail("repository lifecycle repair strategy is invalid");

  TAVREL_TRY(ctx.Err());
  // A repeated abandon returns the record as it stands, without reading the journal or running
  // Subversion.
  if (rec->State == lr::kStateAbandoned) return *rec;
  std::optional<provisioning::Operation> op;
  if (rec->State == lr::kStateRepositoryCreated) {
    if (!provisioning_) return base::Fail("repository provisioning journal is unavailable");
    base::Result<provisioning::Operation> read = provisioning_->Get(operation_id);
    if (!read) return base::Fail(base::Errorf("read repository provisioning journal: %w", read.error()));
    // Both the id and the URL must agree, or the abandon below would close the journal of a
    // different repository.
    if (read->RepoID != rec->RepoID || read->RepoURL != rec->RepoURL) {
      return base::Fail("repository provisioning journal does not match local lifecycle");
    }
    op = *read;
  }

  // The folder may already be a working copy of the repository (the failure
  // came after the checkout); then the record is attached instead.
  std::optional<clientprofile::Profile> adoptWith;
  // An anchored record skips the content check, and an operation whose archive is still pending is
  // not adopted.
  bool adopt = !rec->RepoURL.empty() &&
               (rec->Anchor || !contentUnavailable(provisioning::CheckInitialContent(rec->LocalPath))) &&
               !(op && op->ArchivePending()) && hasSvnFolder(rec->LocalPath);
  if (adopt) {
    std::optional<clientprofile::Profile> profile = Profile(rec->ServerID);
    if (!profile || !newAttachmentSVN_) {
      return base::Fail("activated client profile is unavailable for working-copy verification");
    }
    const std::shared_ptr<detail::attachmentSVN> svn = newAttachmentSVN_(*profile, operation_id);
    base::Result<std::string> info = svn->GetInfo(ctx, rec->LocalPath);
    // Tested before info is judged: without it, a cancelled read on an unanchored record would
    // count as "not a working copy" and the record would be abandoned.
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    if (!info && rec->Anchor) return base::Fail(base::Errorf("verify existing anchor before repair: %w", info.error()));
    adopt = info && detail::infoHasURL(*info, rec->RepoURL);
    if (adopt) adoptWith = *profile;
  }

  if (op && op->State != provisioning::kStateAbandoned) {
    TAVREL_TRY(provisioning_->AbandonInitialImport(operation_id, rec->RepoID));
  }
  if (!adopt) return local_->Abandon(operation_id);
  lr::Record attached = TAVREL_TRY(local_->MarkAttached(operation_id, rec->RepoID));
  // adoptWith is set whenever adopt is still true here, so the dereference holds.
  publishLocalRecord(ctx, attached, *adoptWith);
  return attached;
}

base::Status DaemonProvisioner::reconcileLocalBoundary(const provisioning::Operation& op) {
  if (op.RepoID.empty()) return base::Ok();
  std::optional<lr::Record> rec = local_->Get(op.OperationID);
  if (!rec) return base::Fail(lr::ErrNotExist());
  // A record already being deleted, detached, relocated or reconciled for this repository keeps
  // its state; creation news must not pull it back.
  if (rec->RepoID == op.RepoID &&
      detail::stateIn(rec->State, {lr::kStateDeleted, lr::kStateDeleting, lr::kStateDetached, lr::kStateDetaching,
                                   lr::kStateRelocating, lr::kStateReconciling})) {
    return base::Ok();
  }
  if (base::Result<lr::Record> created = local_->MarkRepositoryCreated(op.OperationID, op.RepoID, op.RepoURL);
      !created) {
    // The refusal is passed over only when the copy read earlier was already attached to this same
    // repository.
    if (!(rec->State == lr::kStateAttached && rec->RepoID == op.RepoID)) return base::Fail(created.error());
  }
  if (op.State == provisioning::kStateActive && !op.ArchivePending()) {
    TAVREL_TRY(local_->MarkAttached(op.OperationID, op.RepoID));
  }
  return base::Ok();
}

}  // namespace tavrel::provisioner
