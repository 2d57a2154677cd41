#include "pkg/repoinstances/startup_update.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/scope_exit.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::repoinstances::detail {

namespace {

// The step failed only because ctx ended: the error is, or wraps, ctx's own.
bool endedWith(const base::Context& ctx, const base::Error& err) {
  if (!ctx.IsDone()) return false;
  base::Status cause = ctx.Err();
  return !cause && base::Is(err, cause.error());
}

// What the helper printed before it failed, when the error carries it.
std::string outputOf(const base::Error& err) {
  if (const auto* f = base::As<client::NativeFailure>(err)) return f->Output;
  return "";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

bool recoverReadWriteWorkingCopy(const base::Context& ctx, client::Client& client, const std::string& wc,
                                 const startupUpdateTarget& target, errmap::Sink* sink, const talk::Logger& logger,
                                 const std::vector<std::function<void(const std::string&)>>& record) {
  commit::Service* svc = target.service;
  auto defer = [&] {
    if (target.recovery != nullptr) target.recovery->DeferWorkingCopyRecovery();
  };

  auto pull = runtime::EnterPull(svc != nullptr ? svc->Pause : nullptr, ctx, target.repoID);
  if (!pull) {
    // A paused repository updates once the pause ends, through the service's
    // recovery: nothing may write to the working copy before that.
    if (base::Is(pull.error(), runtime::ErrSyncPaused())) defer();
    return false;
  }
  base::ScopeExit leave([l = std::move(pull->leave)] { l(); });
  const base::Context& pctx = pull->ctx;

  if (commit::HasUnresolvedCommit(wc) || commit::HasPendingLocalTransaction(wc)) {
    logger.Infof("startup update deferred: durable local operation recovery pending");
    return false;
  }
  if (target.syncHeld && target.syncHeld()) {
    logger.Infof("startup update deferred: mass changes are still settling");
    return false;
  }
  struct stat st {};
  if (::lstat((std::filesystem::path(wc) / ".svn").c_str(), &st) != 0) return false;

  auto done = [&](const std::string& output) {
    for (const auto& fn : record) {
      if (fn) fn(output);
    }
    return true;
  };

  if (target.anchor) {
    if (target.recovery == nullptr) return false;
    auto out = target.recovery->RecoverWorkingCopy(pctx, wc);
    if (out) return done(*out);
    if (!endedWith(pctx, out.error()) && !commit::IsWorkingCopyRecoveryWaiting(out.error())) {
      recordSyncFailure(sink, logger, "unfinished local SVN recovery", out.error());
    }
    return false;
  }

  if (auto cleaned = client.Cleanup(pctx, wc); !cleaned) {
    if (endedWith(pctx, cleaned.error())) return false;
    // A clean-up that cannot run is no reason to stay behind the server.
    logger.Warnf("svn cleanup failed: %v %s", cleaned.error(), outputOf(cleaned.error()));
  }

  auto status = client.Status(pctx, wc, {});
  if (!status) {
    if (endedWith(pctx, status.error())) return false;
    logger.Warnf("svn status before update failed: %v — update deferred", status.error());
    return false;
  }
  if (commit::BlocksUpdate(wc, *status)) {
    // The update would bring the removed files back before their removal
    // is published.
    logger.Infof("svn update deferred: working copy contains local removals");
    return false;
  }

  auto updated = client.Update(pctx, wc);
  if (!updated) {
    const base::Error err = updated.error();
    if (base::Is(err, client::ErrPullPaused())) {
      defer();
      return false;
    }
    if (endedWith(pctx, err)) return false;
    const std::string output = outputOf(err);
    if (svc != nullptr) svc->ReconcileUpdateConflicts(pctx, wc, output);
    recordSyncFailure(sink, logger, "svn update failed (startup recovery)", err);
    if (!blank(output)) logger.Warnf("svn update output: %s", output);
    return false;
  }
  if (svc != nullptr) svc->ReconcileUpdateConflicts(pctx, wc, *updated);
  return done(*updated);
}

}  // namespace tavrel::repoinstances::detail
