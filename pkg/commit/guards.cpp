// guards.cpp: the working-copy operation guards and the guarded remote mutations.
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

namespace {
// Runs callers' callbacks on the bound working copy under the operation lock, and refuses them
// while recovery is pending or the writer is blocked. Service methods check arguments and hand
// callbacks to WorkingCopyGuards. Writes and remote mutations hold the lock throughout their
// callback. Status observations take it twice, read in between without it, and use the taken_
// counter to detect interference. Remote mutations also pass the pause and admission gates before
// they lock.
constexpr size_t kMaxStatusBatch = 64;
}  // namespace

base::Status Service::WithWorkingCopyWrite(const base::Context& ctx, const std::string& wc,
                                           const std::function<base::Status()>& operation) {
  return guards().withWorkingCopyWrite(ctx, wc, operation);
}

// Takes the operation lock, so the flag cannot change in the middle of an operation that holds it.
void WorkingCopyGuards::setCommitWriterBlocked(bool blocked) {
  auto op = lockOperation();
  commitWriterBlocked_ = blocked;
}

// The caller holds the operation lock, which keeps commitWriterBlocked_ stable. The transaction
// record is read last, only when the cheaper tests pass.
bool WorkingCopyGuards::remoteWriterBusyLocked(const std::string& wc) {
  return wc != s_.boundRoot() || !s_.Cli || commitWriterBlocked_ || HasUnresolvedCommit(wc);
}

base::Status WorkingCopyGuards::withWorkingCopyWrite(const base::Context& ctx, const std::string& wc,
                                                     const std::function<base::Status()>& operation) {
  TAVREL_TRY(ctx.Err());
  auto op = lockOperation();
  // Waiting for the lock may take long, so a context cancelled meanwhile must not start the
  // operation.
  TAVREL_TRY(ctx.Err());
  if (wc != s_.boundRoot() || commitWriterBlocked_ || !operation) return base::Fail(ErrLocalStatusBusy());
  // The flag in memory refuses even when no journal is on disk.
  if (workingRecoveryRequired.load()) return base::Fail(ErrWorkingCopyRecoveryPending());
  if (HasPendingLocalMutation(wc)) return base::Fail(LocalMutationPendingError(wc));
  return operation();
}

// Called with the lock held, once before and once after the status read, because a journal may
// appear or the binding change in between.
base::Status WorkingCopyGuards::statusRefusalLocked(const std::string& wc) {
  if (wc != s_.boundRoot() || commitWriterBlocked_ || !s_.Cli) return base::Fail(ErrLocalStatusBusy());
  if (workingRecoveryRequired.load()) return base::Fail(ErrWorkingCopyRecoveryPending());
  if (HasPendingLocalMutation(wc)) return base::Fail(LocalMutationPendingError(wc));
  return base::Ok();
}

base::Status WorkingCopyGuards::withLocalStatus(
    const base::Context& ctx, const std::string& wc,
    const std::function<base::Result<std::vector<svn::StatusEntry>>()>& read, const Service::StatusConfirm& confirm) {
  TAVREL_TRY(ctx.Err());
  uint64_t before = 0;
  {
    auto op = tryLockObserving();
    // An observation never waits here: a held lock is answered as busy at once.
    if (!op.owns_lock()) return base::Fail(ErrLocalStatusBusy());
    TAVREL_TRY(statusRefusalLocked(wc));
    before = taken_;
  }
  // The status is read without the lock: while a file delete waits for its
  // decision the kernel holds the file's folder, a read there cannot end
  // before the decision does, and the delete needs the lock. The answer is
  // confirmed only if no other operation took the lock meanwhile.
  auto entries = read();
  if (!entries) return base::Fail(entries.error());
  TAVREL_TRY(ctx.Err());
  auto op = tryLockObserving();
  // If the first locking left taken_ at 7, an undisturbed second one makes it 8. Had another
  // operation locked in between it would be 9, and the entries could be outdated.
  if (!op.owns_lock() || taken_ != before + 1) return base::Fail(ErrLocalStatusBusy());
  TAVREL_TRY(statusRefusalLocked(wc));
  // Runs with the lock still held, so no other operation can start between the confirmation and
  // the use of the entries.
  return confirm(*entries);
}

base::Status Service::WithLocalStatus(const base::Context& ctx, const std::string& wc,
                                      const std::vector<std::string>& paths, const StatusConfirm& confirm) {
  TAVREL_TRY(ctx.Err());
  // Accepts 1 to 64 paths; an empty list or 65 is refused before the lock is tried.
  if (paths.empty() || paths.size() > kMaxStatusBatch || !confirm) return base::Fail("invalid local status batch");
  return guards().withLocalStatus(
      ctx, wc, [&] { return svn::Status(Cli.get(), ctx, wc, paths); }, confirm);
}

base::Status Service::WithLocalSubtreeStatus(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                             const StatusConfirm& confirm) {
  // The lambda below uses Cli only after the first refusal check has found it non-null.
  if (rel.empty() || !confirm) return base::Fail("invalid subtree observation");
  return guards().withLocalStatus(
      ctx, wc, [&] { return svn::SubtreeStatus(Cli.get(), ctx, wc, rel); }, confirm);
}

base::Status Service::WithLocalMetadataGuard(const base::Context& ctx, const std::string& wc,
                                             const std::function<base::Status()>& operation) {
  // Reuses the status protocol with an empty read: the operation takes the place of the confirm
  // step and so runs under the lock after both refusal checks.
  if (!operation) return base::Fail("missing metadata operation");
  return guards().withLocalStatus(
      ctx, wc, [] { return base::Result<std::vector<svn::StatusEntry>>(std::vector<svn::StatusEntry>{}); },
      [&](const std::vector<svn::StatusEntry>&) { return operation(); });
}

// ---- guarded remote mutations ----

base::Status WorkingCopyGuards::withRemoteMutation(const base::Context& ctx, const std::string& wc, bool recovery,
                                                   bool tree, const std::function<base::Status()>& operation) {
  if (!operation) {
    return base::Fail(tree ? "missing remote tree operation" : "missing remote file deletion operation");
  }
  auto leave = runtime::Enter(s_.Pause, ctx, s_.boundRepo(), false);
  if (!leave) return base::Fail(leave.error());
  auto release = runtime::EnterContext(s_.Admission, ctx);
  // Exit does not exist yet, so a refused admission must leave the pause gate by hand.
  if (!release) {
    (*leave)();
    return base::Fail(release.error());
  }
  // Undoes the gates in reverse order on every return. It is declared before op, so the operation
  // lock is released first, then admission, then pause.
  struct Exit {
    runtime::Leave leave;
    runtime::Release release;
    ~Exit() {
      release();
      leave();
    }
  } exit{*leave, *release};

  auto op = lockOperation();
  ++remoteTaken_;
  TAVREL_TRY(ctx.Err());
  if (remoteWriterBusyLocked(wc)) return base::Fail(ErrLocalStatusBusy());
  if (tree) {
    // Comparing with recovery covers both directions: recovery needs the tree journal, and a new
    // move needs it absent.
    if (HasPendingRemoteFileDelete(wc) || HasPendingFileRelease(wc) || HasPendingRemoteTree(wc) != recovery) {
      return base::Fail(LocalMutationPendingError(wc));
    }
  } else {
    if (HasPendingFileRelease(wc) || HasPendingRemoteTree(wc)) return base::Fail(LocalMutationPendingError(wc));
    // Either mismatch gives the deletion refusal, even when recovery was requested and no journal
    // exists.
    if (HasPendingRemoteFileDelete(wc) != recovery) return base::Fail(ErrRemoteFileDeletePending());
  }
  if (recovery) return operation();
  // Only a new mutation needs an empty staging queue; recovery has already returned and proceeds
  // with events staged.
  if (s_.stagingLen() > 0) return base::Fail(ErrLocalStatusBusy());
  return operation();
}

base::Status Service::WithRemoteTreeMove(const base::Context& ctx, const std::string& wc, const std::string& source,
                                         const std::string& destination, const watcher::TreeMoveSnapshot* recovery,
                                         const std::function<base::Status(const watcher::TreeMoveSnapshot&)>& operation,
                                         const std::vector<std::function<base::Status()>>& completions) {
  // The list stands for an optional completion, so more than one entry is refused.
  if (!operation || completions.size() > 1) return base::Fail("missing tree move coordinator");
  std::function<base::Status()> completion = completions.empty() ? nullptr : completions.front();
  return guards().withRemoteMutation(ctx, wc, recovery != nullptr, true, [&]() -> base::Status {
    if (recovery) {
      // A snapshot for another root, source or destination must not steer this recovery.
      if (recovery->WC != wc || recovery->Source != source || recovery->Destination != destination) {
        return base::Fail("tree recovery selection differs from its bound snapshot");
      }
      if (!scanner()) return base::Fail("unsupported operation");
      TAVREL_TRY(scanner()->RecoverTreeMove(ctx, *recovery, [&] { return operation(*recovery); }));
    } else {
      if (!scanner()) return base::Fail("unsupported operation");
      TAVREL_TRY(scanner()->FenceTreeMove(ctx, source, destination, operation));
    }
    // The completion runs only after the scanner step succeeded and the context is still live,
    // with the lock held.
    TAVREL_TRY(ctx.Err());
    if (completion) return completion();
    return base::Ok();
  });
}

base::Status Service::WithRemoteFileDelete(
    const base::Context& ctx, const std::string& wc, const std::string& source,
    const watcher::FileDeleteSnapshot* recovery,
    const std::function<base::Status(const watcher::FileDeleteSnapshot&)>& operation,
    const std::function<base::Status()>& completion) {
  if (!operation) return base::Fail("missing file deletion coordinator");
  return guards().withRemoteMutation(ctx, wc, recovery != nullptr, false, [&]() -> base::Status {
    if (recovery) {
      // Unlike a tree move, recovering a deletion requires a completion.
      if (recovery->WC != wc || recovery->Source != source || !scanner() || !completion) {
        return base::Fail("file deletion recovery selection or coordinator differs");
      }
      if (passports()) TAVREL_TRY(passports()->CheckPublication(ctx));
      TAVREL_TRY(scanner()->RecoverFileDelete(ctx, *recovery, [&] { return operation(*recovery); }));
      TAVREL_TRY(ctx.Err());
      return completion();
    }
    if (!scanner() || completion) return base::Fail("unsupported operation");
    // When passports exist, a failed publication check stops the deletion before the scanner
    // fences the file.
    if (passports()) TAVREL_TRY(passports()->CheckPublication(ctx));
    return scanner()->FenceFileDelete(ctx, source, operation);
  });
}

}  // namespace tavrel::commit
