// creation_run.cpp: a repository made on a server from a local folder (or a
// dump archive), its initial import, and the hand-over of the new working
// copy. A creation never forgets a repository the server already made: every
// failure after that point leaves the record "repository_created".
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/time.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioning/content.hpp"
#include "pkg/provisioning/orchestrator.hpp"
#include "pkg/provisioning/preflight.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {

using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::WorkingCopyIdentity;

namespace lr = localrepo;

// Marks a creation that has no work left, matched with base::Is. runCreation ends on it without
// putting an error on the record. The static keeps the returned reference valid for later calls.
const base::Error& detail::errCreationIntentEnded() {
  static const base::Error err = base::Error::New("queued creation intent no longer active");
  return err;
}

// Checks the local record, the activated profile and the provisioning journal against one another
// before anything is sent. The turn taken first ends when this method returns, so the import
// itself runs outside it.
base::Result<std::pair<lr::Record, clientprofile::Profile>> DaemonProvisioner::prepareQueuedCreation(
    const base::Context& ctx, const std::string& operation_id) {
  LocalIntentRelease held = TAVREL_TRY(waitForCreationTurn(ctx));
  std::optional<lr::Record> rec = local_->Get(operation_id);
  // A record with a LastError counts as ended. This is why recordCreateFailureContext must not
  // store a cancellation as an error: the creation could not resume.
  if (!rec || rec->RemoteDeletionObserved || !rec->LastError.empty() ||
      !detail::stateIn(rec->State, {lr::kStateRequestPending, lr::kStateRepositoryCreated})) {
    return base::Fail(detail::errCreationIntentEnded());
  }
  std::optional<clientprofile::Profile> profile = Profile(rec->ServerID);
  if (!profile) return base::Fail("activated client profile is unavailable");
  if (!provisioning_) return base::Fail("repository provisioning journal is unavailable");
  const provisioning::Operation op = TAVREL_TRY(provisioning_->Get(operation_id));
  if (op.ClientID != profile->ClientID) return base::Fail("queued creation belongs to another activation");
  std::string mode;
  if (op.Archive) {
    if (op.Archive->Target != rec->LocalPath) return base::Fail("archive target does not match durable local intent");
    // An archive that already has a LoadedUUID skips the path preflight; runCreation makes the
    // same exception.
    if (!op.Archive->LoadedUUID.empty()) {
      TAVREL_TRY(ctx.Err());
      return std::pair{*rec, *profile};
    }
    mode = provisioning::kLocalPathAttach;
  } else {
    if (base::CleanPath(op.LocalPath) != rec->LocalPath) {
      return base::Fail("creation target does not match durable local intent");
    }
    // A RepoID in the journal means an earlier run got as far as the repository, so the folder is
    // checked for a resume and not for a new creation.
    mode = op.RepoID.empty() ? provisioning::kLocalPathCreate : provisioning::kLocalPathCreateResume;
  }
  const provisioning::LocalPathCheck checked =
      TAVREL_TRY(provisioning::PreflightLocalPath(rec->LocalPath, mode, otherRoots(operation_id)));
  // The preflight may resolve the path to another place than the record names. Going on would
  // import a folder that the stored intent does not cover.
  if (checked.CanonicalPath != rec->LocalPath) return base::Fail("queued creation target location changed");
  TAVREL_TRY(ctx.Err());
  return std::pair{*rec, *profile};
}

// Order matters: the journal's repository is copied to the local record before the error is
// marked, so the failure lands on a record that knows its RepoID. If that copy cannot be stored,
// the error is logged and not marked.
void DaemonProvisioner::recordCreateFailure(const std::string& operation_id, const base::Error& cause) {
  const talk::Logger log = talk::With("provisioning:" + operation_id);
  if (provisioning_) {
    if (base::Result<provisioning::Operation> op = provisioning_->Get(operation_id); op && !op->RepoID.empty()) {
      if (base::Result<lr::Record> r = local_->MarkRepositoryCreated(operation_id, op->RepoID, op->RepoURL); !r) {
        log.Errorf("persist repository-created boundary after failure: %v", r.error());
        return;
      }
    }
  }
  base::IgnoreError(local_->MarkError(operation_id, cause), "the failure is logged below");
  log.Warnf("create failed: %v", cause);
}

// Drops a failure caused by the run being stopped and passes the rest on. Both conditions must
// hold: a deadline error under a live context is recorded, and so is a path mismatch found after
// the context ended.
void DaemonProvisioner::recordCreateFailureContext(const base::Context& ctx, const std::string& operation_id,
                                                   const base::Error& cause) {
  if (base::Status ended = ctx.Err(); !ended) {
    // The operation was cancelled or the daemon stops: the creation resumes
    // at the next start or requeue.
    if (base::Is(cause, ended.error()) || base::Is(cause, base::ErrCanceled()) ||
        base::Is(cause, base::ErrDeadlineExceeded())) {
      return;
    }
  }
  recordCreateFailure(operation_id, cause);
}

void DaemonProvisioner::discardCompletedArchive(const provisioning::Operation& op) {
  if (!op.Archive || !provisioning_) return;
  if (base::Status st = provisioning_->DiscardCompletedArchive(op.OperationID); !st) {
    talk::With("provisioning:" + op.OperationID).Warnf("completed archive staging cleanup deferred: %v", st.error());
  }
}

// Takes a queued creation through a fixed order: checks, archive staging, content check, server
// and import work, archive load, local attachment, hand-over.
void DaemonProvisioner::runCreation(const base::Context& ctx, const std::string& operation_id) {
  base::Result<std::pair<lr::Record, clientprofile::Profile>> prepared = prepareQueuedCreation(ctx, operation_id);
  if (!prepared) {
    if (base::Is(prepared.error(), detail::errCreationIntentEnded())) return;
    return recordCreateFailureContext(ctx, operation_id, prepared.error());
  }
  const lr::Record record = prepared->first;
  const clientprofile::Profile profile = prepared->second;

  // The client and target checks repeat those of prepareQueuedCreation on a fresh read, since that
  // method's turn is over by now.
  if (base::Result<provisioning::Operation> op = provisioning_->Get(operation_id); op && op->ArchivePending()) {
    if (op->ClientID != profile.ClientID) {
      return recordCreateFailure(operation_id, base::Error::New("archive creation belongs to another activation"));
    }
    if (op->Archive->Target != record.LocalPath) {
      return recordCreateFailure(operation_id, base::Error::New("archive target does not match durable local intent"));
    }
    if (op->Archive->LoadedUUID.empty()) {
      base::Result<provisioning::LocalPathCheck> checked =
          provisioning::PreflightLocalPath(record.LocalPath, provisioning::kLocalPathAttach, otherRoots(operation_id));
      if (!checked) return recordCreateFailure(operation_id, checked.error());
    }
    if (base::Result<provisioning::Operation> staged = provisioning_->PrepareArchive(ctx, operation_id); !staged) {
      return recordCreateFailureContext(ctx, operation_id, staged.error());
    }
  }
  // Once the initial snapshot is published the content is not checked again, so later edits in the
  // folder cannot fail a resumed creation here.
  if (base::Result<provisioning::Operation> op = provisioning_->Get(operation_id);
      op && !detail::stateIn(op->State, {provisioning::kStateInitialSnapshotPublished, provisioning::kStateActive})) {
    if (base::Status st = provisioning::CheckInitialContent(record.LocalPath); !st) {
      return recordCreateFailure(operation_id, st.error());
    }
  }

  base::Result<std::shared_ptr<controlclient::Exchanger>> control = newControl_(profile);
  if (!control) {
    base::IgnoreError(local_->MarkError(operation_id, control.error()), "the record keeps its state otherwise");
    return;
  }

  const std::shared_ptr<client::Client> svn = newProvisioningSVN_(profile, operation_id);
  const std::shared_ptr<provisioning::Store> store = provisioning_;
  const std::shared_ptr<lr::Store> local = local_;
  const std::string server_id = profile.ServerID;
  // Tells lifecycleSVN which identity the working copy must have. Both stores are read at call
  // time, because the RepoID may not exist yet when the lambda is made.
  auto expected = [store, local, server_id, operation_id](
                      const std::string& url, const std::string& folder) -> base::Result<WorkingCopyIdentity> {
    const provisioning::Operation op = TAVREL_TRY(store->Get(operation_id));
    std::optional<lr::Record> rec = local->Get(operation_id);
    // The journal, the record and the arguments must agree. The empty RepoID needs its own test:
    // before the repository exists both stores can hold an empty id, and two empty ids compare
    // equal.
    if (!rec || rec->ServerID != server_id || rec->RepoID != op.RepoID || rec->RepoURL != url || op.RepoURL != url ||
        base::CleanPath(op.LocalPath) != base::CleanPath(folder) || op.RepoID.empty()) {
      return base::Fail("initial import does not match durable provisioning authority");
    }
    return ExpectedWorkingCopyIdentity(rec->ServerID, op.RepoID, op.RepoURL);
  };

  provisioning::Orchestrator orchestrator;
  orchestrator.Store = provisioning_;
  orchestrator.Control = *control;
  orchestrator.SVN = std::make_shared<detail::lifecycleSVN>(svn, std::move(expected));
  orchestrator.Limits = {.MaxBatchFiles = kCreationBatchFiles, .MaxBatchBytes = kCreationBatchBytes};
  // Copies the repository's id and URL into the local record. The identity lambda above compares
  // both stores, so it would refuse a new repository's import without this step.
  orchestrator.OnRepositoryReady = [local, operation_id](const provisioning::Operation& op) -> base::Status {
    TAVREL_TRY(local->MarkRepositoryCreated(operation_id, op.RepoID, op.RepoURL));
    return base::Ok();
  };
  const std::string started_at = base::FormatRFC3339(ctx.GetClock()->WallNow());
  orchestrator.OnImportProgress = [this, operation_id, started_at](const provisioning::ImportProgress& p) {
    setImportProgress(operation_id, p, started_at);
  };
  base::ScopeExit clear([this, operation_id] { clearImportProgress(operation_id); });

  provisioning::CreateOutcome outcome = orchestrator.RunCreate(ctx, operation_id);
  // Err is a Status that tests false on failure, so this branch is the failing one.
  if (!outcome.Err) return recordCreateFailureContext(ctx, operation_id, outcome.Err.error());
  const provisioning::Operation& op = outcome.Operation;

  // A pending archive is loaded before the attachment is recorded. The import's progress is
  // cleared first so that it does not linger during the load; the scope exit clears it once more.
  if (op.ArchivePending()) {
    clearImportProgress(operation_id);
    if (base::Status st = finishArchiveCreationWithLoad(ctx, op, profile); !st) {
      return recordCreateFailureContext(ctx, operation_id, st.error());
    }
  }
  // The attachment is stored before it is published. If storing fails, nothing is handed over and
  // the staged archive is kept.
  if (base::Result<lr::Record> marked = local_->MarkAttached(operation_id, op.RepoID); !marked) {
    talk::With("provisioning:" + operation_id).Errorf("publish local attachment: %v", marked.error());
    return;
  }
  // The archive load may have moved the journal past the copy in outcome, so the newest entry is
  // published; if it cannot be read, the older copy serves.
  std::optional<provisioning::Operation> finished;
  if (base::Result<provisioning::Operation> again = provisioning_->Get(operation_id)) finished = *again;
  publishAttachment(ctx, finished.value_or(op));
  discardCompletedArchive(finished.value_or(op));
}

// Puts a creation that stopped after the repository was made back in the queue. The record passed
// in is the caller's snapshot; the decision is made on a fresh copy under mu_.
base::Result<lr::Record> DaemonProvisioner::queueInitialImportRetry(const base::Context& ctx,
                                                                    const lr::Record& record) {
  bool queue = false;
  // As a lambda, a failing TAVREL_TRY ends just the check, and its return releases the lock.
  base::Result<lr::Record> updated = [&]() -> base::Result<lr::Record> {
    std::unique_lock lock(mu_);
    TAVREL_TRY(ctx.Err());
    std::optional<lr::Record> current = local_->Get(record.OperationID);
    if (!current || current->State != lr::kStateRepositoryCreated || current->RemoteDeletionObserved ||
        current->RepoID != record.RepoID || current->ServerID != record.ServerID) {
      return base::Fail(detail::errCreationIntentEnded());
    }
    // A creation that is already running is reported as a success with nothing queued, so a
    // repeated retry does not start a second run.
    if (running_.contains(record.OperationID)) return *current;
    if (!provisioning_) return base::Fail("repository provisioning journal is unavailable");
    const provisioning::Operation op = TAVREL_TRY(provisioning_->Get(record.OperationID));
    if (op.State == provisioning::kStateAbandoned || op.RepoID != current->RepoID || op.RepoURL != current->RepoURL ||
        base::CleanPath(op.LocalPath) != base::CleanPath(current->LocalPath)) {
      return base::Fail("initial import no longer matches durable provisioning authority");
    }
    lr::Record resumed = TAVREL_TRY(local_->ResumeCreate(record.OperationID));
    queue = true;
    return resumed;
  }();
  // Enqueue takes mu_ itself, so it runs after the check has let go of it.
  if (updated && queue) Enqueue(record.OperationID);
  return updated;
}

}  // namespace tavrel::provisioner
