// relocation_run.cpp: the relocation run of one record in "relocating", its
// move of the existing working copy, its rollback, the quiesce of the
// repository's runtime and the rename with retry.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/ticker.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/provisioner/relocation.hpp"
#include "pkg/provisioning/preflight.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/statelane/runtime_quiesce.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner {

using statelane::ConversionQuiesceIntent;
using statelane::ExchangeAttachment;
using statelane::ProvisionedAttachment;
using wcidentity::WorkingCopyIdentity;
using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;

namespace {

namespace lr = localrepo;

// lstat of path: present when it is a directory (a link never is); an error
// only when the lookup failed for another reason than a missing entry.
bool directoryPresent(const std::string& path, std::string* err = nullptr) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder counts as absent, and so does a plain file;
  // neither sets err.
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // errno is copied first because building the message may change it. ENOENT leaves err untouched,
  // so a caller can read an empty string as "the answer is certain".
  const int code = errno;
  if (err != nullptr && code != ENOENT) *err = base::ErrnoError("lstat", path, code).Message();
  return false;
}

// The key travels with the error into the record: a copy of another repository ends with
// LastErrorKey "repo.locate_other_repository", while the cause keeps the detail.
base::Error locateFault(const char* key, base::Error cause) { return errcat::New(key, {}, std::move(cause)).Err(); }

}  // namespace

// One rename call moves the whole tree, so the working copy is complete at either the old or the
// new path and never split between them. Across file systems the kernel refuses with EXDEV, which
// the retry loop and runMoveExisting treat apart from other errors.
base::Status detail::renameWorkingCopy(const std::string& source, const std::string& target) {
  // Never onto an existing folder, not even an empty one: what sits at the
  // destination is not ours to replace.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::ErrnoError("rename", source, errno));
  }
  return base::Ok();
}

// Tries at once, then again on each tick until the rename succeeds, the deadline passes or ctx
// ends. With a tick of 100 ms and a deadline of 5 s, a folder that stays busy gets about 50 tries,
// and the last rename error is returned.
base::Status detail::moveWorkingCopyWithRetry(const base::Context& ctx, const std::string& source,
                                              const std::string& target, const renameFunc& rename) {
  if (!rename) return base::Fail("working-copy rename function is unavailable");
  const std::shared_ptr<base::Clock>& clock = ctx.GetClock();
  // The deadline hangs on a background context rather than on ctx, so running out of time and
  // being stopped remain two different outcomes. It shares the clock of ctx, which lets a fake
  // clock drive both the ticks and the deadline.
  auto [deadline, stop] = base::Context::WithTimeout(base::Context::Background(clock), kWorkingCopyRenameDeadline);
  base::Ticker tick(clock, kWorkingCopyRenameRetry);
  // Releases the timer and the ticker on every way out of the loop, including the early returns
  // hidden in TAVREL_TRY.
  struct stopAll {
    base::CancelFunc& stop;
    base::Ticker& tick;
    ~stopAll() {
      stop();
      tick.Stop();
    }
  } stopped{stop, tick};
  for (;;) {
    TAVREL_TRY(ctx.Err());
    base::Status st = rename(source, target);
    if (st) return base::Ok();
    // Waiting cannot turn two file systems into one, so EXDEV goes back after the first try with
    // its errno intact for the caller to recognise.
    if (base::ErrnoOf(st.error()) == EXDEV) return st;
    const base::Signal& next = tick.Fired();
    const base::Signal& expired = deadline.Done();
    // The result is the index in the list: 0 is the next tick, 1 the deadline. A failed wait means
    // ctx ended, and then both the rename error and the stop are reported.
    base::Result<size_t> woke = base::Wait(ctx, {&next, &expired});
    if (!woke) return base::Fail(base::Join({st.error(), woke.error()}));
    if (*woke == 1) return st;
    tick.Take();
  }
}

// Asks for a .svn directory and not just for a folder, so an empty folder that appeared at the
// destination is not mistaken for a copy that has already moved.
bool detail::movedRootPresent(const std::string& folder) {
  return !folder.empty() && directoryPresent(base::JoinPath(folder, ".svn"));
}

bool detail::workingCopyRootPresent(const std::string& folder) { return !folder.empty() && directoryPresent(folder); }

// Checks the target, stops the runtime, checks for unfinished work and only then touches files. A
// failure ends in one of three ways: back to waiting through deferQueuedRelocation, back to the
// old folder through rollbackRelocation, or, when the old folder is gone, a log line with the
// record left in "relocating" for a later run.
void DaemonProvisioner::runRelocate(const base::Context& ctx, const lr::Record& record,
                                    const clientprofile::Profile& profile) {
  if (ctx.IsDone() || !record.ConversionID.empty()) return;
  const std::string& id = record.OperationID;
  const talk::Logger log = talk::With("relocation:" + id);
  const bool moving = record.RelocationMoveExisting;
  // Once the old folder has been renamed there is no old runtime to go back to.
  const auto rollbackPossible = [&] { return !moving || detail::workingCopyRootPresent(record.LocalPath); };

  // True when a copy is expected at the destination: the user put it there, or an earlier run was
  // cut short after its rename. In the second case the old folder is gone and <destination>/.svn
  // exists, so the stricter preflight and the "must not exist" test would wrongly refuse to finish
  // the move.
  const bool resume = record.RelocationAdoptExisting || (moving && detail::movedRootPresent(record.PendingLocalPath));
  base::Result<provisioning::LocalPathCheck> checked = provisioning::PreflightLocalPath(
      record.PendingLocalPath, resume ? provisioning::kLocalPathAttachResume : provisioning::kLocalPathAttach,
      otherRoots(id));
  // The path must still resolve to itself. A destination reached through a link, such as
  // linked/link/wc where link points to linked/moved, resolves to linked/moved/wc and is refused.
  if (checked && checked->CanonicalPath != record.PendingLocalPath) {
    checked = base::Fail("relocation target location changed while queued");
  }
  if (!checked) {
    if (rollbackPossible()) return rollbackRelocation(ctx, checked.error(), record, profile);
    log.Errorf("moved working-copy target cannot be verified; pending intent preserved: %v", checked.error());
    return;
  }
  const std::string destination = checked->CanonicalPath;
  // Tested before the quiesce, so a move that cannot succeed does not stop the runtime first.
  if (moving && !resume && checked->Exists) {
    return rollbackRelocation(ctx, base::Error::New("move destination must not exist"), record, profile);
  }

  // Files may be touched only after the runtime has let go of them. Deferring is tried before
  // rolling back: a busy writer puts a queued move back to waiting, while another error with no
  // pending local work ends it.
  if (base::Status st = quiesceAttachment(ctx, record); !st) {
    if (deferQueuedRelocation(ctx, st.error(), record)) return;
    if (rollbackPossible()) return rollbackRelocation(ctx, st.error(), record, profile);
    log.Errorf("cannot quiesce post-move attachment; pending intent preserved: %v", st.error());
    return;
  }
  if (relocationCut(kRelocationStepQuiesced)) return;

  if (record.Anchor) {
    // A missing hook counts as a failure, so an anchor is not relocated without its provider
    // having been drained.
    base::Status drained = anchorHooks_.quiesceAnchor
                               ? anchorHooks_.quiesceAnchor(ctx, record)
                               : base::Status(base::Fail("Cloud Files provider drain is unavailable"));
    if (!drained) {
      if (!deferQueuedRelocation(ctx, drained.error(), record)) {
        rollbackRelocation(ctx, base::Errorf("stop Cloud Files provider before relocation: %w", drained.error()),
                           record, profile);
      }
      return;
    }
  }
  // This has to follow the quiesce even though runQueuedRelocation asked the same question
  // earlier: the runtime was still running then and could have begun new local work since.
  if (detail::relocationMutationBlocked(record)) {
    const base::Error cause = commit::LocalMutationPendingError(record.LocalPath);
    if (!deferQueuedRelocation(ctx, cause, record)) rollbackRelocation(ctx, cause, record, profile);
    return;
  }

  const std::shared_ptr<detail::attachmentSVN> svn = newAttachmentSVN_(profile, id);
  if (moving) return runMoveExisting(ctx, *svn, destination, record, profile);

  // Neither remaining strategy changes the old folder, so every failure from here on can roll back
  // to it.
  const bool checkout = !record.RelocationAdoptExisting;
  if (checkout) {
    if (base::Result<std::string> r = svn->Checkout(ctx, record.RepoURL, destination); !r) {
      return rollbackRelocation(ctx, base::Errorf("checkout relocated repository: %w", r.error()), record, profile);
    }
  }
  base::Result<std::string> info = svn->GetInfo(ctx, destination);
  if (!info) return rollbackRelocation(ctx, info.error(), record, profile);
  // Matters most for an adopted folder, which the user chose and which may belong to another
  // repository. It comes before the identity step, so a foreign copy is not bound to this record.
  if (!detail::infoHasURL(*info, record.RepoURL)) {
    return rollbackRelocation(
        ctx,
        locateFault("repo.locate_other_repository",
                    base::Error::New("relocated working copy URL does not match projected repository")),
        record, profile);
  }
  base::Result<std::vector<client::StatusEntry>> entries = svn->Status(ctx, destination, {});
  if (!entries) return rollbackRelocation(ctx, entries.error(), record, profile);
  // Only a fresh checkout must be unmodified. An adopted copy may hold local edits, and they are
  // kept.
  if (checkout) {
    for (const client::StatusEntry& e : *entries) {
      // The identity file of the working copy lies in its private control
      // folder, which is never versioned.
      if (detail::isTavrelControlPath(destination, e.Path)) continue;
      if (e.Item == "normal" || e.Item == "none" || e.Item == "external") continue;
      return rollbackRelocation(ctx,
                                base::Errorf("relocated checkout is incomplete or modified at %s (%s)", e.Path, e.Item),
                                record, profile);
    }
  }
  if (base::Status st = EnsureWorkingCopyIdentity(
          destination, ExpectedWorkingCopyIdentity(record.ServerID, record.RepoID, record.RepoURL));
      !st) {
    return rollbackRelocation(
        ctx, locateFault("repo.locate_no_identity", base::Errorf("validate working-copy identity: %w", st.error())),
        record, profile);
  }
  // The store is updated before the runtime is started, so a stop between the two is made good at
  // the next start from a record that already names the new folder.
  base::Result<lr::Record> done = local_->CompleteRelocation(id);
  if (!done) return rollbackRelocation(ctx, done.error(), record, profile);
  if (relocationCut(kRelocationStepCompleted)) return;
  publishLocalRecord(ctx, *done, profile);
  if (anchorHooks_.anchorChanged) anchorHooks_.anchorChanged();
}

// Every step can be repeated, since the run works out from the disk how far an earlier one came.
// It rolls back when a folder lookup or the rename fails; where the state is uncertain it only
// logs and leaves the record in "relocating", because guessing could start the repository in the
// wrong folder.
void DaemonProvisioner::runMoveExisting(const base::Context& ctx, detail::attachmentSVN& svn,
                                        const std::string& destination, const lr::Record& record,
                                        const clientprofile::Profile& profile) {
  const talk::Logger log = talk::With("relocation:" + record.OperationID);
  // The proof is stored before the rename so that it can be compared afterwards. From here on rec
  // replaces record, which may lack the proof and its source.
  base::Result<lr::Record> bound = bindPublicationRelocation(record);
  if (!bound) {
    log.Errorf("publication relocation snapshot refused: %v", bound.error());
    return;
  }
  const lr::Record& rec = *bound;
  if (relocationCut(kRelocationStepBound)) return;
  if (!rec.RelocationCopyJournal.empty()) {
    // A journal is only ever written by a move across file systems, which
    // this daemon does not make; the record waits for one that can.
    log.Errorf("%s; pending intent preserved", kCrossVolumeUnavailable);
    return;
  }

  std::string sourceErr, targetErr;
  const bool sourcePresent = directoryPresent(rec.LocalPath, &sourceErr);
  const bool targetPresent = directoryPresent(destination, &targetErr);
  // A failed lookup also returns false, so it must be ruled out before the two flags are compared;
  // otherwise an unreadable folder would pass for a missing one.
  if (!sourceErr.empty() || !targetErr.empty()) {
    return rollbackRelocation(
        ctx, base::Errorf("inspect moved working copy: source=%v target=%v", sourceErr, targetErr), rec, profile);
  }
  // Source only means not yet renamed, target only means renamed by an earlier run. Both or
  // neither gives no way to tell which copy counts, so nothing is touched.
  if (sourcePresent == targetPresent) {
    log.Errorf("move requires exactly one working-copy root; source present=%v target present=%v", sourcePresent,
               targetPresent);
    return;
  }
  const std::string root = sourcePresent ? rec.LocalPath : destination;
  const WorkingCopyIdentity expected = ExpectedWorkingCopyIdentity(rec.ServerID, rec.RepoID, rec.RepoURL);
  if (base::Status st = ValidateWorkingCopyIdentity(root, expected); !st) {
    log.Errorf("moved working-copy identity is uncertain: %v", st.error());
    return;
  }
  base::Result<std::string> info = svn.GetInfo(ctx, root);
  if (!info || !detail::infoHasURL(*info, rec.RepoURL)) {
    log.Errorf("moved working-copy URL is uncertain: %v",
               info ? base::Error::New("working copy URL does not match lifecycle authority") : info.error());
    return;
  }

  // Skipped on a resumed run whose rename is already done; the checks below then run on the
  // destination as usual.
  if (sourcePresent) {
    if (rec.Anchor && anchorHooks_.traceAnchorRelocation) anchorHooks_.traceAnchorRelocation(ctx, rec, "move_before");
    const detail::renameFunc rename = anchorHooks_.moveWorkingCopy ? detail::renameFunc(anchorHooks_.moveWorkingCopy)
                                                                   : detail::renameFunc(detail::renameWorkingCopy);
    if (base::Status st = detail::moveWorkingCopyWithRetry(ctx, rec.LocalPath, destination, rename); !st) {
      if (base::ErrnoOf(st.error()) == EXDEV) {
        // Nothing has been copied: the working copy is still whole in its
        // old folder and runs there again.
        return rollbackRelocation(ctx, base::Error::WithCauses(kCrossVolumeUnavailable, {st.error()}), rec, profile);
      }
      return rollbackRelocation(ctx, base::Errorf("move working copy within one volume: %w", st.error()), rec, profile);
    }
    // Between here and CompleteRelocation the disk shows the new folder while the store still
    // names the old one. A run that stops in this gap is picked up by movedRootPresent.
    runtime::KillPoint(runtime::kKillRelocationRenamed);
    if (rec.Anchor && anchorHooks_.traceAnchorRelocation) anchorHooks_.traceAnchorRelocation(ctx, rec, "move_after");
    if (relocationCut(kRelocationStepRenamed)) return;
  }

  // The old folder no longer exists, so no failure from here on rolls back; the intent stays for
  // another run.
  if (base::Status st = EnsureWorkingCopyIdentity(destination, expected); !st) {
    log.Errorf("moved working-copy validation failed; pending intent preserved: %v", st.error());
    return;
  }
  if (relocationCut(kRelocationStepIdentity)) return;
  // Computes the proof again from the files in the new folder and compares it with the stored one.
  // An empty proof means that no publication was bound, and there is nothing to compare.
  if (!rec.PublicationRelocationProof.empty() && !detail::publicationRelocationAllowed(destination, rec)) {
    log.Errorf("publication changed during move; pending intent retained");
    return;
  }
  base::Result<lr::Record> done = local_->CompleteRelocation(rec.OperationID);
  if (!done) {
    log.Errorf("persist moved working-copy location: %v", done.error());
    return;
  }
  if (relocationCut(kRelocationStepCompleted)) return;
  publishLocalRecord(ctx, *done, profile);
  if (anchorHooks_.anchorChanged) anchorHooks_.anchorChanged();
}

void DaemonProvisioner::rollbackRelocation(const base::Context& ctx, const base::Error& cause, const lr::Record& record,
                                           const clientprofile::Profile& profile) {
  const talk::Logger log = talk::With("relocation:" + record.OperationID);
  // With a copy journal on record it is not certain which folder is whole, so the error is noted
  // and no runtime is started.
  if (!record.RelocationCopyJournal.empty()) {
    base::IgnoreError(local_->RecordRelocationCopyError(record.OperationID, cause), "the notice below says it all");
    log.Errorf("cross-volume receipt retained; source runtime not guessed: %v", cause);
    return;
  }
  // A queued move cut short by the daemon's stop runs again after the next
  // start.
  if (record.RelocationQueued && ctx.IsDone()) return;
  if (record.Anchor && anchorHooks_.traceAnchorRelocation) anchorHooks_.traceAnchorRelocation(ctx, record, "rollback");
  if (base::Result<lr::Record> failed = local_->FailRelocation(record.OperationID, cause); !failed) {
    log.Errorf("persist rollback: %v", failed.error());
  }
  // The record passed in still has the old folder as LocalPath, so the repository is started there
  // again.
  publishLocalRecord(ctx, record, profile);
  if (anchorHooks_.anchorChanged) anchorHooks_.anchorChanged();
  log.Warnf("relocation failed; old runtime restored: %v", cause);
}

// Hands the stop request to the supervisor loop and returns its answer. Without a channel this is
// a failure, not a success, as callers go on to move files on the strength of Ok.
base::Status DaemonProvisioner::quiesceAttachment(const base::Context& ctx, const lr::Record& record) {
  if (!attachments_) return base::Fail("repository supervisor attachment channel is unavailable");
  ProvisionedAttachment msg;
  msg.Repo.ID = record.RepoID;
  msg.Repo.ServerID = record.ServerID;
  msg.Quiesce = true;
  // Set only when the repository is going away; a record in "relocating" leaves it false.
  msg.Detach = record.State == lr::kStateDetaching || record.State == lr::kStateDeleting;
  if (!record.ConversionID.empty()) {
    msg.Conversion = ConversionQuiesceIntent{.AttachmentID = record.OperationID,
                                             .ConversionID = record.ConversionID,
                                             .SourcePath = record.LocalPath,
                                             .URL = record.RepoURL};
  }
  // A started queued move has no runtime after a restart (it is not handed
  // over at start-up); the record itself lets the loop accept the quiesce.
  if (record.RelocationPreserveRecovery ||
      (record.RelocationQueued && record.RelocationMoveExisting && record.State == lr::kStateRelocating)) {
    msg.RecoveryMove = record;
  }
  return ExchangeAttachment(ctx, attachments_.get(), std::move(msg));
}

// The hooks keep a reference to p, so p must outlive them. They return Ok whatever the outcome,
// since the runs report through the record and the log.
void InstallRelocationHooks(DaemonProvisioner& p, ProvisionerOperationHooks& hooks) {
  hooks.runRelocate = [&p](const base::Context& ctx, const lr::Record& record, const clientprofile::Profile& profile) {
    p.runRelocate(ctx, record, profile);
    return base::Ok();
  };
  hooks.runQueuedRelocation = [&p](const base::Context& ctx, const lr::Record& record) {
    // Only the id is passed on: the run reads the record again once it has its turn, as the one
    // given here may be out of date by then.
    p.runQueuedRelocation(ctx, record.OperationID);
    return base::Ok();
  };
  hooks.requeuePendingRelocations = [&p](const base::Context&) { p.requeuePendingRelocations(); };
}

}  // namespace tavrel::provisioner
