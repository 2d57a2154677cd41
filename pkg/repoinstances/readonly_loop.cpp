// readonly_loop.cpp: the update loop of a read-only working copy and the
// shout scan that follows each of its updates.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/ticker.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/update_conflicts.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/repoinstances/readonly_instance.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::repoinstances::detail {

namespace {

using namespace std::chrono_literals;

constexpr base::Clock::Duration kDefaultPollInterval = 30s;
// How often the loop looks for the working copy's metadata between updates.
constexpr base::Clock::Duration kPresenceInterval = 250ms;

// Clients show the cycle in the user's own time zone, so the offset is the
// local one of that instant (not UTC as the other records write).
std::string cycleTimeText(std::optional<base::WallTime> t) {
  if (!t) return "";
  return base::FormatRFC3339Nano(base::LocalZoned(*t));
}

enum class cycleOutcome { kContinue, kStop };

// One run of the loop: the values the cycles share.
struct readOnlyLoop {
  const base::Context& ctx;
  const config::Repo& repo;
  ipcserver::RepoState& state;
  client::Client* client;
  errmap::Sink* sink;
  const talk::Logger& logger;
  const receivedFunc& received;
  const svnUpdateFunc& svnUpdate;
  runtime::SyncPause* pause;
  base::Clock::Duration interval;
  uint64_t cycle = 0;

  base::WallTime now() const { return ctx.GetClock()->WallNow(); }

  void setCycle(const std::string& phase, std::optional<base::WallTime> last, std::optional<base::WallTime> next) {
    state.SetCycle(contract::v1::CycleStatus{
        .CycleID = cycle, .Phase = phase, .LastTickAt = cycleTimeText(last), .NextTickAt = cycleTimeText(next)});
  }

  cycleOutcome runCycle(base::WallTime tick) {
    auto pull = runtime::EnterPull(pause, ctx, repo.ID);
    if (!pull) return ctx.IsDone() ? cycleOutcome::kStop : cycleOutcome::kContinue;
    auto operation = runtime::EnterOperation(ctx);
    if (!operation) {
      pull->leave();
      return cycleOutcome::kStop;
    }
    if (!workingCopyMetadataAvailable(repo.LocalPath)) {
      markWorkingCopyMissing(state);
      (*operation)();
      pull->leave();
      return cycleOutcome::kStop;
    }

    ++cycle;
    setCycle("running", tick, std::nullopt);
    state.SetCurrentOp(std::string("update"));
    base::Result<std::string> updated = svnUpdate(pull->ctx, repo.LocalPath);
    if (!updated) {
      const base::Error& err = updated.error();
      // A pause, a local mutation or a recovery that waits are not failures
      // of the server: the next tick simply tries again.
      const bool expected = base::Is(err, client::ErrPullPaused()) || commit::IsLocalMutationPending(err) ||
                            commit::IsWorkingCopyRecoveryWaiting(err) || ctx.IsDone();
      if (!expected) {
        recordSyncFailure(sink, logger, "svn update failed", err);
        // What Subversion and the tunnel said is the only account of why.
        if (const client::NativeFailure* failed = base::As<client::NativeFailure>(err);
            failed && !base::TrimSpace(failed->Output).empty()) {
          logger.Warnf("svn update output: %s", failed->Output);
        }
        state.SetConnectivity("offline");
        state.SetState("offline");
      }
    } else {
      state.SetConnectivity("online");
      state.SetState("active");
      state.SetLastSyncAt(now());
      commit::reportLeftOut(sink, logger, *updated);
      if (received) received(ctx, *updated);
      scanShoutsAfterUpdate(ctx, client, repo, state, logger);
    }

    state.SetCurrentOp(std::nullopt);
    setCycle("waiting", tick, tick + interval);
    (*operation)();
    pull->leave();
    return cycleOutcome::kContinue;
  }

  void run() {
    const std::string& wc = repo.LocalPath;
    if (!workingCopyMetadataAvailable(wc)) {
      markWorkingCopyMissing(state);
      return;
    }
    cycle = 0;
    state.SetState("active");

    base::Signal changes = runtime::Changes(pause);
    bool paused = runtime::Paused(pause, repo.ID);

    // A working copy seen for the first time records its shout baseline
    // before its first update, so a shout that update brings is announced;
    // one seen before catches up on what it reached while no loop ran.
    scanShoutsAfterUpdate(ctx, client, repo, state, logger);
    if (runCycle(now()) == cycleOutcome::kStop) {
      // Stopped before its first update could start: the instance is
      // stopping, not active.
      if (ctx.IsDone()) state.SetState("stopping");
      return;
    }

    base::Ticker every(ctx.GetClock(), interval);
    base::Ticker presence(ctx.GetClock(), kPresenceInterval);
    // A cycle cut short because the instance stops leaves it stopping too,
    // not active.
    auto finish = [&] {
      every.Stop();
      presence.Stop();
      if (ctx.IsDone()) state.SetState("stopping");
      setCycle("stopped", now(), std::nullopt);
    };

    while (true) {
      base::Result<size_t> woke = base::Wait(ctx, {&every.Fired(), &presence.Fired(), &changes});
      if (!woke) {
        state.SetState("stopping");
        finish();
        return;
      }
      switch (*woke) {
        case 0:
          every.Take();
          if (runCycle(now()) == cycleOutcome::kStop) {
            finish();
            return;
          }
          break;
        case 1:
          presence.Take();
          if (!workingCopyMetadataAvailable(wc)) {
            markWorkingCopyMissing(state);
            finish();
            return;
          }
          break;
        default: {
          changes = runtime::Changes(pause);
          const bool paused_now = runtime::Paused(pause, repo.ID);
          if (paused && !paused_now && runCycle(now()) == cycleOutcome::kStop) {
            finish();
            return;
          }
          paused = paused_now;
          break;
        }
      }
    }
  }
};

}  // namespace

void runReadOnlyRepoWithUpdate(const base::Context& ctx, const config::Repo& repo, ipcserver::RepoState& state,
                               client::Client* client, errmap::Sink* sink, const talk::Logger& logger,
                               const receivedFunc& received, const svnUpdateFunc& svnUpdate,
                               const std::vector<runtime::SyncPause*>& pauses) {
  readOnlyLoop loop{.ctx = ctx,
                    .repo = repo,
                    .state = state,
                    .client = client,
                    .sink = sink,
                    .logger = logger,
                    .received = received,
                    .svnUpdate = svnUpdate,
                    .pause = pauses.empty() ? nullptr : pauses.front(),
                    .interval = repo.PollInterval > base::Clock::Duration::zero()
                                    ? std::chrono::duration_cast<base::Clock::Duration>(repo.PollInterval)
                                    : kDefaultPollInterval};
  loop.run();
}

void scanShoutsAfterUpdate(const base::Context& ctx, client::Client* client, const config::Repo& repo,
                           ipcserver::RepoState& state, const talk::Logger& logger) {
  auto* reader = client::Offering(client, client::Operation::kLogMessages);
  if (reader == nullptr) return;
  const std::string& wc = repo.LocalPath;
  base::Result<int64_t> revision = client->Revision(ctx, wc);
  if (!revision) return;
  shout::LogReader log = [&](int64_t from, int64_t to) -> base::Result<std::vector<shout::LogEntry>> {
    std::vector<client::LogMessage> messages = TAVREL_TRY(reader->LogMessages(ctx, wc, from, to));
    std::vector<shout::LogEntry> entries;
    entries.reserve(messages.size());
    for (client::LogMessage& m : messages) {
      entries.push_back(shout::LogEntry{.Revision = m.Revision, .Message = std::move(m.Message)});
    }
    return entries;
  };
  base::Result<std::vector<shout::Notice>> added =
      shout::Advance(wc, repo.ID, *revision, log, ctx.GetClock()->WallNow());
  if (!added) {
    logger.Warnf("shout inbox: %v", added.error());
    return;
  }
  for (const shout::Notice& n : *added) {
    base::json::Value payload = base::json::Value::object();
    payload["notice_id"] = n.ID;
    payload["title"] = n.Title;
    state.EmitEvent("notice.created", std::move(payload));
  }
}

}  // namespace tavrel::repoinstances::detail
