// readonly_instance.cpp: the start and stop of a read-only repository
// instance, its hooks, and the depth and adoption operations.
#include "pkg/repoinstances/readonly_instance.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/commit/recovery_host.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/repoinstances/error_sink.hpp"
#include "pkg/repoinstances/status.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::repoinstances::detail {

namespace {

using namespace std::chrono_literals;

// A depth change or adoption that finds the working copy locked by another
// Subversion operation tries again this many times, this far apart.
constexpr int kLockedAttempts = 5;
constexpr base::Clock::Duration kLockedRetryWait = 2s;
// Acknowledged notices the notice list keeps beside the unacknowledged ones.
constexpr int kAckedNoticesListed = 20;

bool workingCopyLocked(const base::Error& err) {
  const std::string text = base::ToLower(err.Message());
  return text.find("e155004") != std::string::npos || text.find("locked") != std::string::npos;
}

// Runs attempt until it succeeds, fails otherwise than with a locked working
// copy, or has failed kLockedAttempts times; the wait after each locked
// failure runs on the context's clock.
base::Status retryWhileLocked(const base::Context& ctx, const std::function<base::Status()>& attempt) {
  std::optional<base::Error> last;
  for (int i = 0; i < kLockedAttempts; ++i) {
    base::Status st = attempt();
    if (st) return st;
    if (!workingCopyLocked(st.error())) return st;
    last = st.error();
    TAVREL_TRY(ctx.Sleep(kLockedRetryWait));
  }
  return base::Fail(*last);
}

// The publication service that is never run: the working copy's write guard
// and the holder of its recovery.
struct readOnlyGuard {
  commit::Service service;
  std::shared_ptr<commit::ServiceRecoveryHost> host;
  std::unique_ptr<commit::WorkingCopyRecovery> recovery;
};

std::shared_ptr<readOnlyGuard> newGuard(const std::shared_ptr<client::Client>& client, const config::Repo& repo,
                                        const std::shared_ptr<ipcserver::RepoState>& state) {
  auto guard = std::make_shared<readOnlyGuard>();
  guard->service.Cli = client;
  guard->service.BindWorkingCopy(repo.ID, repo.LocalPath);
  guard->host = std::make_shared<commit::ServiceRecoveryHost>(&guard->service);
  guard->recovery = std::make_unique<commit::WorkingCopyRecovery>(guard->host, workingCopyRecoveryStatusHook(state));
  // Whatever an earlier process left half done, the first update of this
  // one is the recovery; until then the guard refuses working-copy writes.
  guard->recovery->DeferWorkingCopyRecovery();
  return guard;
}

// What a read-only working copy offers: depth, adoption, the local status
// reads and the file release, each under the guard's write lock, and the
// notices it keeps. Nothing that writes to the server.
class readOnlyPort final : public ipcserver::WorkingCopyPort {
 public:
  readOnlyPort(std::shared_ptr<readOnlyGuard> guard, const std::shared_ptr<client::Client>& client, std::string wc)
      : guard_(std::move(guard)),
        depth_(readOnlyDepthFunc(client, wc)),
        adopt_(readOnlyAdoptFunc(client, wc)),
        wc_(std::move(wc)) {}

  base::Status SetDepth(const base::Context& ctx, const std::string& path, const std::string& depth) override {
    return guard_->service.WithWorkingCopyWrite(ctx, wc_, [&] { return depth_(ctx, path, depth); });
  }
  base::Status Adopt(const base::Context& ctx, const std::string& path, int64_t revision) override {
    return guard_->service.WithWorkingCopyWrite(ctx, wc_, [&] { return adopt_(ctx, path, revision); });
  }
  base::Status WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                               const ipcserver::LocalStatusConfirm& confirm) override {
    return guard_->service.WithLocalStatus(ctx, wc_, paths, confirm);
  }
  base::Status WithLocalSubtreeStatus(const base::Context& ctx, const std::string& path,
                                      const ipcserver::LocalStatusConfirm& confirm) override {
    return guard_->service.WithLocalSubtreeStatus(ctx, wc_, path, confirm);
  }
  base::Status WithLocalMetadataGuard(const base::Context& ctx, const ipcserver::Operation& operation) override {
    return guard_->service.WithLocalMetadataGuard(ctx, wc_, operation);
  }
  base::Status WithFileRelease(const base::Context& ctx, const std::string& path, bool recovery,
                               const ipcserver::Operation& operation, const ipcserver::Operation& completion) override {
    std::vector<std::function<base::Status()>> completions;
    if (completion) completions.push_back(completion);
    return guard_->service.WithFileRelease(ctx, wc_, path, recovery, operation, completions);
  }
  base::Result<std::vector<contract::v1::Notice>> Notices() override {
    std::vector<shout::Notice> notices = TAVREL_TRY(shout::RecentNotices(wc_, kAckedNoticesListed));
    std::vector<contract::v1::Notice> out;
    out.reserve(notices.size());
    for (const shout::Notice& n : notices) out.push_back(contractNotice(n));
    return out;
  }
  base::Status AckNotice(const std::string& id) override { return shout::Ack(wc_, id); }

 private:
  std::shared_ptr<readOnlyGuard> guard_;
  depthOperation depth_;
  adoptOperation adopt_;
  std::string wc_;
};

// Takes out this instance's port (which also ends whatever an earlier
// instance left) and its reservation overlay.
void removeHooks(ipcserver::RepoState& state, const ReadOnlyDependencies& deps, const reposupervisor::Key& key) {
  state.SetWorkingCopyPort(nullptr);
  if (deps.reservations) deps.reservations->DetachLocal(key);
}

}  // namespace

depthOperation readOnlyDepthFunc(std::shared_ptr<client::Client> client, const std::string& wc) {
  return [client = std::move(client), wc](const base::Context& ctx, const std::string& path,
                                          const std::string& depth) -> base::Status {
    auto* setter = client::Offering(client.get(), client::Operation::kSetDepth);
    if (setter == nullptr) return base::Fail("SVN client cannot change working copy depth");
    return retryWhileLocked(ctx, [&]() -> base::Status {
      TAVREL_TRY(setter->UpdateSetDepth(ctx, wc, path, depth));
      return base::Ok();
    });
  };
}

adoptOperation readOnlyAdoptFunc(std::shared_ptr<client::Client> client, const std::string& wc) {
  return [client = std::move(client), wc](const base::Context& ctx, const std::string& path,
                                          int64_t revision) -> base::Status {
    auto* adopter = client::Offering(client.get(), client::Operation::kAdoptPath);
    if (adopter == nullptr) return base::Fail("SVN client cannot adopt a path into the working copy");
    return retryWhileLocked(ctx, [&]() -> base::Status {
      TAVREL_TRY(adopter->UpdateAdoptPath(ctx, wc, path, revision));
      return base::Ok();
    });
  };
}

base::Result<std::shared_ptr<reposupervisor::ManagedInstance>> startReadOnly(const base::Context& lifecycle,
                                                                             const ReadOnlyDependencies& deps,
                                                                             const RepoRuntime& runtime,
                                                                             std::shared_ptr<client::Client> client,
                                                                             const reposupervisor::Desired& desired) {
  if (!runtime.state) return base::Fail("repository runtime has no state record");
  const std::shared_ptr<ipcserver::RepoState> state = runtime.state;
  const config::Repo repo = runtime.config;
  const std::string wc = repo.LocalPath;
  const reposupervisor::Key key = desired.Key;
  const talk::Logger logger = talk::With("readonly:" + key.ServerID + "/" + key.RepoID);

  if (deps.reservations) deps.reservations->AttachLocal(key, client, wc, nullptr);
  logger.Infof("reservation local overlay wired (read-only)");

  std::shared_ptr<readOnlyGuard> guard = newGuard(client, repo, state);
  state->SetSparse(repo.Sparse);
  state->SetWorkingCopyPort(std::make_shared<readOnlyPort>(guard, client, wc));

  // A start that fails from here on leaves nothing behind: no hook that
  // reaches a working copy no instance looks after, no overlay, and no
  // daemon.pid claiming one runs.
  auto unwind = [&](const base::Error& err) -> base::Result<std::shared_ptr<reposupervisor::ManagedInstance>> {
    removeHooks(*state, deps, key);
    base::IgnoreError(removeDaemonPID(wc), "the start's own error is the one to report");
    return base::Fail(err);
  };

  if (auto st = base::MakeDirs(stateDir(wc), 0755); !st) return unwind(st.error());
  if (auto st = writeDaemonPID(wc); !st) return unwind(st.error());
  if (auto st = base::MakeDirs(tavrelDir(wc) / "logs", 0755); !st) return unwind(st.error());

  std::shared_ptr<errmap::Sink> sink;
  if (auto opened = openRepoErrorSink(tavrelDir(wc) / "logs" / "errors.jsonl", "sync:" + repo.ID); opened) {
    sink = std::move(*opened);
  } else {
    logger.Warnf("structured errors disabled: %v", opened.error());
  }

  receivedFunc received;
  if (deps.activity) {
    received = [activity = deps.activity, ipc = deps.ipc, client, repo_id = repo.ID, wc, logger](
                   const base::Context& ctx, const std::string& output) {
      if (commit::RecordIncoming(ctx, activity.get(), client.get(), repo_id, wc, output, &logger) && ipc) {
        ipc->NewRepoEvent(repo_id, "activity.changed");
      }
    };
  }
  svnUpdateFunc update = [guard](const base::Context& ctx, const std::string& root) {
    return guard->recovery->ReceiveWorkingCopy(ctx, root);
  };

  reposupervisor::RunFunc run = [state, repo, client, sink, logger, received, update,
                                 pause = deps.pause](const base::Context& ctx) -> base::Status {
    runReadOnlyRepoWithUpdate(ctx, repo, *state, client.get(), sink.get(), logger, received, update, {pause});
    return base::Ok();
  };
  reposupervisor::CleanupFunc stop = [state, deps, key, wc, logger](const base::Context&) -> base::Status {
    removeHooks(*state, deps, key);
    logger.Infof("reservation listing unwired (instance stopping)");
    return removeDaemonPID(wc);
  };

  auto started = reposupervisor::StartManaged(lifecycle, std::move(run), std::move(stop));
  if (!started) return unwind(started.error());
  return started;
}

}  // namespace tavrel::repoinstances::detail
