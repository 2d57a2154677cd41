// poll.cpp: the update poller: one poll, its ticker and the working-copy recovery mark.
#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/update_poller.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusyKey = "sync.working_copy_busy";
// A cleanup after an update the stop ended takes well under a second; the
// limit only bounds a stuck one, so a stop never waits long for it.
constexpr auto kStopCleanupLimit = std::chrono::seconds(30);
// Polls in a row whose status, read without the working-copy lock, was
// overtaken by a writer before the next one reads it under the lock.
constexpr int kUnlockedStatusPolls = 3;

// Recovery that waits rather than failed: nothing to report for it.
bool RecoveryWaiting(const base::Error& err) {
  return base::As<client::ProjectionConflictError>(err) != nullptr || base::Is(err, ErrWorkingCopyRecoveryPending()) ||
         base::Is(err, ErrLocalStatusBusy()) || base::Is(err, client::ErrPullPaused());
}

// True when ctx has ended and err is its error.
bool EndedWith(const base::Context& ctx, const base::Error& err) {
  auto st = ctx.Err();
  return !st && base::Is(err, st.error());
}

}  // namespace

base::Status UpdatePoller::setWorkingCopyRecovery(const std::string& wc, const std::string& phase,
                                                  const std::optional<base::Error>& cause) {
  s_.guards().workingRecoveryRequired.store(true);
  // The same layout the recovery writes and reads back, so a restart sees
  // the pause it left.
  WorkingCopyRecoveryStatus status{.Phase = phase};
  if (cause) status.Detail = cause->Message();
  return atomicWriteStringInExistingDir(StateDir(wc) / kWorkingCopyRecoveryMarker, EncodeRecoveryMarker(wc, status));
}

void UpdatePoller::runPoller(const base::Context& ctx, const std::string& wc) {
  if (!s_.workingCopyAvailable(wc)) return;
  const fs::path head_file = StateDir(wc) / "head.rev";
  base::Signal changes = runtime::Changes(s_.Pause);
  bool paused = runtime::Paused(s_.Pause, s_.boundRepo());
  pollOnce(ctx, wc, head_file);

  const Duration period = s_.Rules.PollInterval;
  auto next = s_.clock()->Now() + period;
  for (;;) {
    base::Signal tick;
    base::Timer timer = s_.clock()->AfterFunc(next, [tick] { tick.Fire(); });
    auto woke = base::Wait(ctx, {&tick, &changes});
    timer.Stop();
    if (!woke) return;
    if (*woke == 0) {
      if (!s_.workingCopyAvailable(wc)) return;
      if (s_.connectivity().isOfflineBackoff()) {
        s_.Logger.Debugf("poll: offline — skipping");
      } else {
        pollOnce(ctx, wc, head_file);
      }
      // Ticks missed while a poll ran are dropped, not run in a burst: a
      // poll longer than the period must not start the next one at once.
      const auto now_tp = s_.clock()->Now();
      while (next <= now_tp) next += period;
      continue;
    }
    changes = runtime::Changes(s_.Pause);
    const bool now_paused = runtime::Paused(s_.Pause, s_.boundRepo());
    if (paused && !now_paused && s_.workingCopyAvailable(wc) && !s_.connectivity().isOfflineBackoff())
      pollOnce(ctx, wc, head_file);
    paused = now_paused;
  }
}

void UpdatePoller::pollOnce(const base::Context& in_ctx, const std::string& wc, const fs::path& head_file) {
  if (!runtime::HoldPoint(in_ctx, runtime::kHoldPoll)) return;
  const std::string repo = s_.boundRepo();
  auto pull = runtime::EnterPull(s_.Pause, in_ctx, repo);
  if (!pull) return;
  base::ScopeExit pull_exit([leave = pull->leave] { leave(); });
  const base::Context ctx = pull->ctx;

  auto release = runtime::EnterContext(s_.Admission, ctx);
  if (!release) return;
  base::ScopeExit admission_exit([fn = *release] { fn(); });

  auto op = s_.guards().lockOperation();
  if (!finishInterruptedUpdate(ctx, repo, wc)) return;
  if (auto handled = s_.recoverCommit(ctx, wc); !handled) return;
  if (s_.scanner() && s_.scanner()->SyncHeld()) return;
  // Staged changes that are clean again would otherwise wait for an attempt
  // that has nothing to publish.
  s_.reconcileCleanPending(ctx, wc);

  std::optional<std::pair<int64_t, int64_t>> revisions = readRevisions(ctx, wc);
  if (!revisions) return;
  const auto [head, local] = *revisions;
  if (local >= head) return confirmHead(ctx, wc, head_file, local);
  if (!updateAllowed(ctx, op, wc, head, local)) return;

  auto clear_op = s_.setOperation("sync");
  base::ScopeExit op_exit([&clear_op] { clear_op(); });
  base::Result<std::string> out = runUpdate(ctx, wc);
  if (!out) return;
  completeUpdate(ctx, repo, wc, head_file, head, *out);
}

void UpdatePoller::report(const base::Error& err) {
  if (s_.ErrSink) s_.ErrSink->Emit(errmap::Classify(err));
}

// An interrupted update is finished before anything else runs over it;
// false while it cannot be.
bool UpdatePoller::finishInterruptedUpdate(const base::Context& ctx, const std::string& repo, const std::string& wc) {
  if (!s_.guards().workingRecoveryRequired.load() && !HasPendingWorkingCopyRecovery(wc)) return true;
  base::Result<std::string> out = s_.recovery()
                                      ? s_.recovery()->RecoverWorkingCopy(ctx, wc)
                                      : base::Result<std::string>(base::Fail("working copy recovery is unavailable"));
  if (!out) {
    const base::Error& err = out.error();
    if (!ctx.IsDone() && !RecoveryWaiting(err) && err.Message() != workingRecoveryLastError_) {
      workingRecoveryLastError_ = err.Message();
      s_.Logger.Warnf("local SVN recovery remains pending: %v", err);
      report(err);
    }
    return false;
  }
  workingRecoveryLastError_.clear();
  s_.RecordUpdate(ctx, repo, wc, *out);
  return true;
}

// The server's head and the working copy's revision; none when either
// cannot be read (an unreachable server takes the repository offline).
std::optional<std::pair<int64_t, int64_t>> UpdatePoller::readRevisions(const base::Context& ctx,
                                                                       const std::string& wc) {
  auto head = svn::Revision(s_.Cli.get(), ctx, s_.RepoURL);
  if (!head) {
    if (client::IsNetworkError(head.error())) {
      s_.connectivity().goOffline(base::Errorf("poll HEAD revision: %w", head.error()));
    } else {
      s_.Logger.Warnf("poll: HEAD revision: %v", head.error());
    }
    return std::nullopt;
  }
  auto local = svn::Revision(s_.Cli.get(), ctx, wc);
  if (!local) {
    s_.Logger.Warnf("poll: local revision: %v", local.error());
    return std::nullopt;
  }
  s_.connectivity().goOnline();
  return std::pair{*head, *local};
}

// The copy is at the head: owned access and the head marker only.
void UpdatePoller::confirmHead(const base::Context& ctx, const std::string& wc, const fs::path& head_file,
                               int64_t local) {
  s_.ReconcileOwnedAccess(ctx, wc);
  const std::string marker = base::Sprintf("%d\n", local);
  if (!headWritten_.Holds(head_file, marker)) {
    if (auto st = s_.writeStateString(head_file, marker); !st) {
      s_.Logger.Warnf("poll: persist local revision: %v", st.error());
    } else {
      headWritten_.Remember(head_file, marker);
    }
  }
  if (s_.observer()) s_.observer()->OnHeadRevision(local);
}

// Whether an update may run now: not over local removals, a virtual folder
// whose integrity check holds it, or a held synchronisation.
bool UpdatePoller::updateAllowed(const base::Context& ctx, WorkingCopyGuards::OperationLock& op, const std::string& wc,
                                 int64_t head, int64_t local) {
  base::Result<std::vector<svn::StatusEntry>> status = base::Fail("poll status not read");
  const auto read = [&] {
    if (auto held = runtime::HoldPoint(ctx, runtime::kHoldPollStatus); !held) {
      status = base::Fail(held.error());
      return;
    }
    status = svn::Status(s_.Cli.get(), ctx, wc, {});
  };
  // A virtual folder's status is read through its mount, and while a file
  // delete there waits for its decision the kernel holds the file's folder:
  // the read cannot end before the decision, which needs the working-copy
  // lock. So it is read without the lock, and the update waits for the next
  // poll when a writer took the lock meanwhile. After a few such polls in a
  // row it is read under the lock, so that steady local work never holds
  // the copy back from the server for good; deletes and moves do not count
  // towards them, since the read under the lock would hold their decisions.
  if (s_.Anchor && deferredUpdates_ < kUnlockedStatusPolls) {
    const auto meanwhile = s_.guards().readReleased(op, read);
    if (meanwhile != WorkingCopyGuards::TakenMeanwhile::kNothing) {
      if (meanwhile == WorkingCopyGuards::TakenMeanwhile::kOtherWriters) ++deferredUpdates_;
      s_.Logger.Debugf("poll: update deferred: the working copy was written while its status was read");
      return false;
    }
  } else {
    read();
  }
  deferredUpdates_ = 0;
  if (!status) {
    s_.Logger.Warnf("poll: svn status before update failed: %v — update deferred", status.error());
    return false;
  }
  if (BlocksUpdate(wc, *status)) {
    s_.Logger.Infof("poll: update deferred while working copy contains local removals");
    return false;
  }
  s_.Logger.Infof("poll: HEAD r%d > local r%d — running svn update", head, local);
  if (s_.anchors()) {
    if (auto st = s_.anchors()->AnchorIntegrityCheck(ctx, wc, "."); !st) {
      s_.Logger.Warnf("poll update held: %v", st.error());
      return false;
    }
  }
  return !(s_.scanner() && s_.scanner()->SyncHeld());
}

// The update (through recovery for a virtual folder), once more after a
// cleanup when the working copy was left locked; its output, or the failure
// already handled.
base::Result<std::string> UpdatePoller::runUpdate(const base::Context& ctx, const std::string& wc) {
  auto update = [&]() -> base::Result<std::string> {
    if (s_.Anchor) {
      if (!s_.recovery()) return base::Fail("working copy recovery is unavailable");
      return s_.recovery()->RecoverWorkingCopy(ctx, wc);
    }
    if (!s_.Cli) return base::Fail(svn::ErrUnsupported());
    return s_.Cli->Update(ctx, wc);
  };
  // A paused pull marks the copy waiting for its recovery; an update the
  // stop ended is cleaned up after. Either ends the poll.
  auto interrupted = [&](const base::Error& err) {
    if (base::Is(err, client::ErrPullPaused())) {
      if (auto st = setWorkingCopyRecovery(wc, "waiting", std::nullopt); !st) report(st.error());
      return true;
    }
    if (!EndedWith(ctx, err)) return false;
    cleanUpAfterStop(wc);
    return true;
  };

  base::Result<std::string> out = update();
  if (!out) {
    const base::Error err = out.error();
    if (interrupted(err)) return out;
    if (client::IsNetworkError(err)) {
      s_.connectivity().goOffline(base::Errorf("poll update: %w", err));
      return out;
    }
    // A lock or a work queue that an interrupted command left behind refuses
    // every later update until a cleanup takes it away.
    const bool leftBehind = errmap::Classify(err).Key.str() == kBusyKey || client::UnfinishedWorkQueue(err);
    if (!s_.Anchor && leftBehind && s_.Cli) {
      if (auto cleaned = s_.Cli->Cleanup(ctx, wc); cleaned) out = s_.Cli->Update(ctx, wc);
    }
  }
  if (!out) {
    const base::Error err = out.error();
    if (interrupted(err)) return out;
    s_.Logger.Warnf("poll: svn update failed: %v\n%s", err, std::string());
    report(err);
  }
  return out;
}

// An update that the stop ended died inside the library and may hold the
// working copy's lock: a cleanup, bounded on its own since the poll's
// context has ended, leaves a stopped copy that plain svn can use. A virtual
// folder's update is its recovery, which finishes at the next start.
void UpdatePoller::cleanUpAfterStop(const std::string& wc) {
  if (s_.Anchor || !s_.Cli) return;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopCleanupLimit);
  base::ScopeExit cancelled([&cancel] { cancel(); });
  if (auto cleaned = s_.Cli->Cleanup(ctx, wc); !cleaned) {
    s_.Logger.Warnf("poll: cleanup after an update the stop ended: %v", cleaned.error());
  }
}

void UpdatePoller::completeUpdate(const base::Context& ctx, const std::string& repo, const std::string& wc,
                                  const fs::path& head_file, int64_t head, const std::string& output) {
  if (!s_.Anchor) reconcileUpdateConflicts(ctx, wc, output);
  s_.ReconcileOwnedAccess(ctx, wc);
  s_.Logger.Infof("poll: updated to r%d", head);
  s_.RecordUpdate(ctx, repo, wc, output);
  s_.reconcileShouts(ctx, wc);
  base::IgnoreError(s_.writeStateString(head_file, base::Sprintf("%d\n", head)),
                    "the head marker is rewritten by the next poll");
  if (commit::Observer* obs = s_.observer()) {
    obs->OnHeadRevision(head);
    obs->OnLastSync(s_.now());
    base::json::Value payload = base::json::Value::object();
    payload["revision"] = head;
    obs->Emit("sync.completed", payload);
  }
  // What the update's output and its activity took is free again: returned,
  // as after a publication.
  memoryguard::ReleaseFreeHeap();
}

}  // namespace tavrel::commit
