#include "pkg/repoinstances/editing_policy.hpp"

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/needs_lock.hpp"

namespace tavrel::repoinstances::detail {
namespace {

// The direction words of the log lines.
constexpr const char* kEnabling = "włączenie";
constexpr const char* kDisabling = "wyłączenie";

// The record of a migration that waits for local changes to be published.
errmap::Entry DeferredPolicyEntry(const base::Error& err) {
  return errmap::Entry{"POLICY-2201",
                       "policy.deferred",
                       errcat::kSeverityWarn,
                       errcat::kHintRetryBackoff,
                       "Zmiana polityki blokad czeka na opublikowanie lokalnych zmian",
                       err.Message()};
}

}  // namespace

bool applyEditingPolicyMigration(const base::Context& ctx, const config::Repo& repo, client::Client& client,
                                 const std::string& wc, const std::filesystem::path& state_dir,
                                 const std::string& instance_id, bool passports, errmap::Sink* sink,
                                 const talk::Logger& logger) {
  const int64_t batch = repo.MaxBatchFiles > 0 ? repo.MaxBatchFiles : passport::kDefaultNeedsLockBatch;
  const char* direction = passports ? kEnabling : kDisabling;
  passport::NeedsLockOutcome out = passports ? passport::EnsureNeedsLock(ctx, &client, wc, instance_id, batch)
                                             : passport::ClearNeedsLock(ctx, &client, wc, instance_id, batch);
  if (!out.Err) {
    const base::Error& err = out.Err.error();
    // A stop in the middle is no failure of the policy.
    if (base::Status ended = ctx.Err(); !ended && base::Is(err, ended.error())) return false;
    reportEditingPolicyBlocked(err, direction, sink, logger);
    // Only a dirty working copy clears up by itself (after the next
    // publication); any other failure waits for the next start.
    return base::Is(err, passport::ErrWorkingCopyDirty());
  }
  if (out.Skipped == 0) {
    writeAppliedEditingPolicy(state_dir, passports ? "lock_required" : "", logger);
    return false;
  }
  logger.Infof("%s polityki blokad częściowe: %d ścieżek jest wypożyczonych, dokończy się po ich zwolnieniu", direction,
               out.Skipped);
  return true;
}

void retryEditingPolicyMigration(const base::Context& ctx, base::WakeOne& wake, runtime::Gate* gate,
                                 runtime::RepoMutex* mutex, const std::string& repo_url, const writeGuardFunc& guard,
                                 const migrateFunc& migrate, const talk::Logger& logger) {
  for (;;) {
    const base::Signal ready = wake.Ready();
    if (ctx.IsDone() || !base::Wait(ctx, {&ready}) || ctx.IsDone()) return;
    wake.Take();

    bool deferred = true;
    const std::function<base::Status()> operation = [&]() -> base::Status {
      TAVREL_TRY(ctx.Err());
      runtime::Release slot;
      if (gate != nullptr) slot = TAVREL_TRY(gate->Acquire(ctx));
      // The slot and the repository lock are given back on every road out.
      base::ScopeExit give_slot([slot] { slot(); });
      runtime::Release held;
      if (mutex != nullptr) held = TAVREL_TRY(mutex->Lock(ctx, repo_url));
      base::ScopeExit unlock([held] { held(); });
      deferred = migrate(ctx);
      return base::Ok();
    };
    const base::Status st = guard ? guard(ctx, operation) : operation();
    // A busy writer, a refused slot or lock, or a migration that still
    // cannot finish: the next published batch wakes it again.
    if (!st || deferred) continue;
    logger.Infof("polityka blokad dokończona po publikacji");
    return;
  }
}

void writeAppliedEditingPolicy(const std::filesystem::path& state_dir, const std::string& policy,
                               const talk::Logger& logger) {
  base::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (base::Status st = base::WriteFileAtomic(state_dir / kEditingPolicyFile, policy + "\n", opts); !st) {
    logger.Warnf("persist applied editing policy: %v", st.error());
  }
}

void reportEditingPolicyBlocked(const base::Error& err, const std::string& direction, errmap::Sink* sink,
                                const talk::Logger& logger) {
  if (base::Is(err, passport::ErrWorkingCopyDirty())) {
    logger.Warnf("%s polityki blokad odłożone: kopia robocza ma niezapisane zmiany (%v)", direction, err);
    if (sink != nullptr) sink->Emit(DeferredPolicyEntry(err));
    return;
  }
  logger.Warnf("%s polityki blokad nie powiodło się: %v", direction, err);
  if (sink != nullptr) sink->Emit(errmap::Classify(err));
}

}  // namespace tavrel::repoinstances::detail
