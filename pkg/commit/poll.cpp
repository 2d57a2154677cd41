// poll.cpp: the update poller: one poll, its ticker and the working-copy recovery mark.
#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusyKey = "sync.working_copy_busy";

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

base::Status Service::setWorkingCopyRecovery(const std::string& wc, const std::string& phase,
                                             const std::optional<base::Error>& cause) {
  workingRecoveryRequired.store(true);
  base::json::Value v = base::json::Value::object();
  v["schema"] = "tavrel.working-copy-recovery/v1";
  v["phase"] = phase;
  if (cause) v["cause"] = cause->Message();
  return atomicWriteJSONSliceInExistingDir(StateDir(wc) / kWorkingCopyRecoveryMarker, v);
}

void Service::runPoller(const base::Context& ctx, const std::string& wc) {
  if (!workingCopyAvailable(wc)) return;
  const fs::path head_file = StateDir(wc) / "head.rev";
  base::Signal changes = runtime::Changes(Pause);
  bool paused = runtime::Paused(Pause, boundRepo());
  pollOnce(ctx, wc, head_file);

  const Duration period = Rules.PollInterval;
  auto next = clock()->Now() + period;
  for (;;) {
    base::Signal tick;
    base::Timer timer = clock()->AfterFunc(next, [tick] { tick.Fire(); });
    auto woke = base::Wait(ctx, {&tick, &changes});
    timer.Stop();
    if (!woke) return;
    if (*woke == 0) {
      // Ticks missed while a poll ran are dropped, not run in a burst.
      const auto now_tp = clock()->Now();
      while (next <= now_tp) next += period;
      if (!workingCopyAvailable(wc)) return;
      if (isOfflineBackoff()) {
        Logger.Debugf("poll: offline — skipping");
      } else {
        pollOnce(ctx, wc, head_file);
      }
      continue;
    }
    changes = runtime::Changes(Pause);
    const bool now_paused = runtime::Paused(Pause, boundRepo());
    if (paused && !now_paused && workingCopyAvailable(wc) && !isOfflineBackoff()) pollOnce(ctx, wc, head_file);
    paused = now_paused;
  }
}

void Service::pollOnce(const base::Context& in_ctx, const std::string& wc, const fs::path& head_file) {
  const std::string repo = boundRepo();
  auto pull = runtime::EnterPull(Pause, in_ctx, repo);
  if (!pull) return;
  struct PullExit {
    runtime::Leave leave;
    ~PullExit() { leave(); }
  } pull_exit{pull->leave};
  const base::Context ctx = pull->ctx;

  auto release = runtime::EnterContext(Admission, ctx);
  if (!release) return;
  struct AdmissionExit {
    runtime::Release release;
    ~AdmissionExit() { release(); }
  } admission_exit{*release};

  std::lock_guard op(wcOpMu_);

  auto report = [&](const base::Error& err) {
    if (ErrSink) ErrSink->Emit(errmap::Classify(err));
  };

  // An interrupted update is finished before anything else runs over it.
  if (workingRecoveryRequired.load() || HasPendingWorkingCopyRecovery(wc)) {
    base::Result<std::string> out = recovery()
                                        ? recovery()->RecoverWorkingCopy(ctx, wc)
                                        : base::Result<std::string>(base::Fail("working copy recovery is unavailable"));
    if (!out) {
      const base::Error& err = out.error();
      if (!ctx.IsDone() && !RecoveryWaiting(err) && err.Message() != workingRecoveryLastError_) {
        workingRecoveryLastError_ = err.Message();
        Logger.Warnf("local SVN recovery remains pending: %v", err);
        report(err);
      }
      return;
    }
    workingRecoveryLastError_.clear();
    RecordUpdate(ctx, repo, wc, *out);
  }

  if (auto handled = recoverCommit(ctx, wc); !handled) return;
  if (scanner() && scanner()->SyncHeld()) return;
  // Staged changes that are clean again would otherwise wait for an attempt
  // that has nothing to publish.
  reconcileCleanPending(ctx, wc);

  auto head = svn::Revision(Cli.get(), ctx, RepoURL);
  if (!head) {
    if (client::IsNetworkError(head.error())) {
      goOffline(base::Errorf("poll HEAD revision: %w", head.error()));
    } else {
      Logger.Warnf("poll: HEAD revision: %v", head.error());
    }
    return;
  }
  auto local = svn::Revision(Cli.get(), ctx, wc);
  if (!local) {
    Logger.Warnf("poll: local revision: %v", local.error());
    return;
  }
  goOnline();

  if (*local >= *head) {
    ReconcileOwnedAccess(ctx, wc);
    if (auto st = writeStateString(head_file, base::Sprintf("%d\n", *local)); !st) {
      Logger.Warnf("poll: persist local revision: %v", st.error());
    }
    if (observer()) observer()->OnHeadRevision(*local);
    return;
  }

  auto status = svn::Status(Cli.get(), ctx, wc, {});
  if (!status) {
    Logger.Warnf("poll: svn status before update failed: %v — update deferred", status.error());
    return;
  }
  if (BlocksUpdate(wc, *status)) {
    Logger.Infof("poll: update deferred while working copy contains local removals");
    return;
  }
  Logger.Infof("poll: HEAD r%d > local r%d — running svn update", *head, *local);
  if (anchors()) {
    if (auto st = anchors()->AnchorIntegrityCheck(ctx, wc, "."); !st) {
      Logger.Warnf("poll update held: %v", st.error());
      return;
    }
  }
  if (scanner() && scanner()->SyncHeld()) return;
  auto clear_op = setOperation("sync");
  struct OpExit {
    std::function<void()> clear;
    ~OpExit() { clear(); }
  } op_exit{clear_op};

  auto update = [&]() -> base::Result<std::string> {
    if (Anchor) {
      if (!recovery()) return base::Fail("working copy recovery is unavailable");
      return recovery()->RecoverWorkingCopy(ctx, wc);
    }
    if (!Cli) return base::Fail(svn::ErrUnsupported());
    return Cli->Update(ctx, wc);
  };
  auto mark_waiting = [&] {
    if (auto st = setWorkingCopyRecovery(wc, "waiting", std::nullopt); !st) report(st.error());
  };

  base::Result<std::string> out = update();
  if (!out) {
    const base::Error err = out.error();
    if (base::Is(err, client::ErrPullPaused())) return mark_waiting();
    if (EndedWith(ctx, err)) return;
    if (client::IsNetworkError(err)) {
      goOffline(base::Errorf("poll update: %w", err));
      return;
    }
    if (!Anchor && errmap::Classify(err).Key.str() == kBusyKey && Cli) {
      if (auto cleaned = Cli->Cleanup(ctx, wc); cleaned) out = Cli->Update(ctx, wc);
    }
  }
  if (!out) {
    const base::Error err = out.error();
    if (base::Is(err, client::ErrPullPaused())) return mark_waiting();
    if (EndedWith(ctx, err)) return;
    Logger.Warnf("poll: svn update failed: %v\n%s", err, std::string());
    report(err);
    return;
  }

  if (!Anchor) ReconcileUpdateConflicts(ctx, wc, *out);
  ReconcileOwnedAccess(ctx, wc);
  Logger.Infof("poll: updated to r%d", *head);
  RecordUpdate(ctx, repo, wc, *out);
  reconcileShouts(ctx, wc);
  base::IgnoreError(writeStateString(head_file, base::Sprintf("%d\n", *head)),
                    "the head marker is rewritten by the next poll");
  if (commit::Observer* obs = observer()) {
    obs->OnHeadRevision(*head);
    obs->OnLastSync(now());
    base::json::Value payload = base::json::Value::object();
    payload["revision"] = *head;
    obs->Emit("sync.completed", payload);
  }
}

}  // namespace tavrel::commit
