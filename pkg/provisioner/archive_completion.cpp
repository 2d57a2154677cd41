// archive_completion.cpp: the end of a creation from a dump archive. The
// orchestrator has made the repository and committed the carrier file that
// holds the dump; the server now loads that dump into the repository, and the
// chosen folder receives a working copy of the loaded generation. Each step is
// recorded before the next begins, so a run that stops anywhere resumes at the
// first step not yet recorded and never asks for a second load.
#include <sys/stat.h>

#include "pkg/base/format.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioner/reconcile_run.hpp"
#include "pkg/provisioning/preflight.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/statelane/svn_info.hpp"

namespace tavrel::provisioner {

using statelane::InfoHasUUID;
using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;

namespace lr = localrepo;

namespace {

// "attach_resume" when the target already holds a working-copy folder.
std::string_view archiveCheckoutMode(const std::string& target) {
  struct stat st {};
  if (::lstat((target + "/.svn").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return provisioning::kLocalPathAttachResume;
  }
  return provisioning::kLocalPathAttach;
}

// The target is a clean working copy of the loaded generation.
base::Status verifyArchiveTarget(const base::Context& ctx, detail::attachmentSVN& svn,
                                 const provisioning::Operation& op) {
  const std::string& target = op.Archive->Target;
  const std::string info = TAVREL_TRY(svn.GetInfo(ctx, target));
  if (!detail::infoHasURL(info, op.RepoURL) || !InfoHasUUID(info, op.Archive->LoadedUUID)) {
    return base::Fail("archive working copy has another repository generation");
  }
  const std::vector<client::StatusEntry> entries = TAVREL_TRY(svn.Status(ctx, target, {}));
  auto clean = [](const std::string& word) { return word == "normal" || word == "none"; };
  for (const client::StatusEntry& e : entries) {
    if (detail::isTavrelControlPath(target, e.Path)) continue;
    if (!clean(e.Item) || (!e.Props.empty() && !clean(e.Props))) {
      return base::Fail("archive target contains local changes; original files preserved");
    }
  }
  return base::Ok();
}

base::Status checkoutArchiveTarget(const base::Context& ctx, detail::attachmentSVN& svn,
                                   const std::vector<std::string>& others, const provisioning::Operation& op) {
  const std::string& target = op.Archive->Target;
  const std::string_view mode = archiveCheckoutMode(target);
  const provisioning::LocalPathCheck checked = TAVREL_TRY(provisioning::PreflightLocalPath(target, mode, others));
  if (checked.CanonicalPath != target) return base::Fail("archive target location changed");
  // A folder that already holds a working copy is proven to be the loaded
  // generation before any Subversion command changes it.
  if (mode == provisioning::kLocalPathAttachResume) TAVREL_TRY(verifyArchiveTarget(ctx, svn, op));
  if (base::Result<std::string> out = svn.Checkout(ctx, op.RepoURL, target); !out) {
    return base::Fail(base::Errorf("checkout imported archive: %w", out.error()));
  }
  return verifyArchiveTarget(ctx, svn, op);
}

}  // namespace

base::Status DaemonProvisioner::finishArchiveCreationWithLoad(const base::Context& ctx,
                                                              const provisioning::Operation& operation,
                                                              const clientprofile::Profile& profile) {
  if (!operation.Archive || operation.Archive->Completed) return base::Ok();
  if (operation.ClientID != profile.ClientID) return base::Fail("archive creation belongs to another activation");
  std::optional<lr::Record> rec = local_->Get(operation.OperationID);
  if (!rec || rec->LocalPath != operation.Archive->Target || rec->RepoID != operation.RepoID ||
      rec->RepoURL != operation.RepoURL) {
    return base::Fail("archive creation no longer owns its target");
  }
  provisioning::Operation op = operation;
  if (op.Archive->LoadedUUID.empty()) {
    // The load is asked for with a copy of the record; the stored record
    // keeps its state.
    lr::Record load = *rec;
    load.ReconcileOperationID = detail::archiveLoadOperationID(op.OperationID);
    load.LoadDumpApplyIgnorePolicy = false;
    base::Result<control::v1::LoadRepositoryDumpResult> answer = issueLoadRepositoryDump(ctx, load, profile);
    if (!answer) return base::Fail(base::Errorf("load selected archive: %w", answer.error()));
    if (answer->RepoID != op.RepoID) return base::Fail("loaded archive identifies another repository");
    op = TAVREL_TRY(provisioning_->MarkArchiveLoaded(op.OperationID, answer->NewUUID));
    runtime::KillPoint(runtime::kKillArchiveLoaded);
    detail::lifecycleFaultPoint("archive-loaded");
  }
  TAVREL_TRY(ctx.Err());
  if (local_->RemoteDeleted(rec->ServerID, rec->RepoID)) return base::Fail("archive repository was deleted");
  const std::shared_ptr<detail::attachmentSVN> svn = newAttachmentSVN_(profile, op.OperationID);
  TAVREL_TRY(checkoutArchiveTarget(ctx, *svn, otherRoots(op.OperationID), op));
  TAVREL_TRY(
      EnsureWorkingCopyIdentity(rec->LocalPath, ExpectedWorkingCopyIdentity(rec->ServerID, rec->RepoID, rec->RepoURL)));
  TAVREL_TRY(provisioning_->CompleteArchive(op.OperationID));
  return base::Ok();
}

}  // namespace tavrel::provisioner
