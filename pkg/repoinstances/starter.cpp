#include "pkg/repoinstances/starter.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/repoinstances/readonly_instance.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::repoinstances::detail {

using wcidentity::AcquireWorkingCopyGuard;
using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;
using wcidentity::WorkingCopyGuard;
using canonicalrebuild::InfoHasURL;
using canonicalrebuild::ResumeCanonicalRecoveryAtStart;

namespace {

constexpr std::string_view kLockRequired = "lock_required";
constexpr char kWorkingCopyMissingOp[] = "working_copy_missing";

talk::Logger repoLogger(const std::string& repo_id) { return talk::With("repo:" + repo_id); }

// Gives a started working copy the folder icon of its kind (the anchor icon
// for an anchor). A failure only warns: the icon never stops a start.
void decorateWorkingCopy(const config::Repo& repo) {
  const talk::Logger logger = repoLogger(repo.ID);
  base::Result<std::string> icon = folderdecor::RepositoryFolderIconPath(repo.Anchor);
  if (!icon) {
    logger.Warnf("prepare folder icon: %v", icon.error());
    return;
  }
  if (base::Status st = folderdecor::MarkManagedFolder(repo.LocalPath, *icon); !st) {
    logger.Warnf("mark managed folder: %v", st.error());
  }
}

// The context an instance lives under: its tasks carry the repository's
// name, so that a stop that waits for one of them says which.
base::Context instanceContext(const base::Context& daemon, const reposupervisor::Desired& desired) {
  return runtime::WithTaskName(daemon, "the repository instance " + desired.Key.String());
}

base::Status joined(std::vector<base::Error> errors) {
  if (errors.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errors)));
}

// The running instance together with the hold on its working-copy root: the
// hold lives exactly as long as the instance.
class guardedRepoInstance final : public reposupervisor::Instance {
 public:
  guardedRepoInstance(std::shared_ptr<reposupervisor::Instance> inner, WorkingCopyGuard guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

  base::Status Stop(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    std::vector<base::Error> errors;
    if (inner_) {
      if (auto st = inner_->Stop(ctx); !st) errors.push_back(st.error());
    }
    if (auto st = guard_.Close(); !st) errors.push_back(st.error());
    return joined(std::move(errors));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<reposupervisor::Instance> inner_;
  WorkingCopyGuard guard_;
};

// Stands in for an instance whose working copy is missing or foreign, and
// starts the real one once the folder is back. Its task runs under its own
// waiting context, so the instance it starts ends with it.
class waitingWorkingCopyInstance final : public reposupervisor::Instance {
 public:
  waitingWorkingCopyInstance(base::CancelFunc cancel, std::shared_ptr<ipcserver::RepoState> state)
      : cancel_(std::move(cancel)), state_(std::move(state)) {}

  base::Status Stop(const base::Context& ctx) override {
    cancel_();
    TAVREL_TRY(base::Wait(ctx, {&done_}));
    std::shared_ptr<reposupervisor::Instance> inner;
    {
      std::lock_guard lock(mu_);
      inner = inner_;
    }
    state_->SetCurrentOp(std::nullopt);
    if (inner) return inner->Stop(ctx);
    state_->SetState("stopping");
    return base::Ok();
  }

  void setInner(std::shared_ptr<reposupervisor::Instance> inner) {
    std::lock_guard lock(mu_);
    inner_ = std::move(inner);
  }
  const base::Signal& done() const { return done_; }

 private:
  base::CancelFunc cancel_;
  base::Signal done_;
  std::shared_ptr<ipcserver::RepoState> state_;
  std::mutex mu_;
  std::shared_ptr<reposupervisor::Instance> inner_;  // guarded by mu_
};

// The wait of one repository: ticks until the working copy validates and its
// instance starts, or until the waiting context ends.
void runWorkingCopyWait(const base::Context& ctx, std::shared_ptr<DaemonRepoStarter> starter, RepoRuntime runtime,
                        std::shared_ptr<client::Client> client, reposupervisor::Desired desired,
                        std::chrono::nanoseconds interval, const std::shared_ptr<waitingWorkingCopyInstance>& waiting) {
  const talk::Logger logger = repoLogger(runtime.config.ID);
  const std::string& wc = runtime.config.LocalPath;
  while (ctx.Sleep(std::chrono::duration_cast<base::Clock::Duration>(interval))) {
    if (!validateAttachedWorkingCopy(ctx, *client, wc, desired)) continue;
    runtime.state->SetCurrentOp(std::nullopt);
    auto started = starter->startConfigured(ctx, runtime, client, desired);
    if (started) {
      waiting->setInner(std::move(*started));
      logger.Infof("working copy restored at %s", wc);
      return;
    }
    runtime.state->SetCurrentOp(std::string(kWorkingCopyMissingOp));
    runtime.state->SetState("degraded");
    logger.Warnf("working copy returned but pipeline start failed: %v", started.error());
  }
}

}  // namespace

base::Status validateAttachedWorkingCopy(const base::Context& ctx, client::Client& client, const std::string& wc,
                                         const reposupervisor::Desired& desired) {
  if (auto st = winlayer::StatNoFollow(std::filesystem::path(wc) / ".svn"); !st) {
    return base::Fail(base::Errorf("working copy metadata is missing: %w", st.error()));
  }
  auto info = client.GetInfo(ctx, wc);
  if (!info) return base::Fail(base::Errorf("working copy is invalid: %w", info.error()));
  if (!InfoHasURL(*info, desired.URL)) return base::Fail("working copy URL does not match projected repository");
  return ValidateWorkingCopyIdentity(
      wc, ExpectedWorkingCopyIdentity(desired.Key.ServerID, desired.Key.RepoID, desired.URL));
}

}  // namespace tavrel::repoinstances::detail

namespace tavrel::repoinstances {

base::Result<std::shared_ptr<reposupervisor::Instance>> DaemonRepoStarter::Start(
    const base::Context& ctx, const reposupervisor::Desired& desired) {
  using namespace detail;  // the start is made of the room's private steps
  TAVREL_TRY(ctx.Err());
  const RepoRuntime* known = nullptr;
  if (repos != nullptr) {
    if (auto it = repos->find(desired.Key); it != repos->end()) known = &it->second;
  }
  if (known == nullptr) {
    return base::Fail(base::Errorf("repository attachment %s is not configured", desired.Key.String()));
  }
  if (!daemonCtx || !newSVN || !known->state) return base::Fail("repository starter is incomplete");

  // The projection, not the configuration file, says how this client may
  // use the repository; passports follow the editing policy alone.
  RepoRuntime runtime = *known;
  runtime.config.Access = desired.Access;
  runtime.config.RepoURL = desired.URL;
  runtime.config.EditingPolicy = desired.EditingPolicy;
  runtime.config.EditPassports = desired.EditingPolicy == kLockRequired;

  if (preparePublicationLocation) TAVREL_TRY(preparePublicationLocation(runtime.config));
  std::shared_ptr<client::Client> client = newSVN(runtime.config);
  if (!client) return base::Fail("repository starter is incomplete");
  // An accepted server rebuild that did not finish is finished before any
  // instance touches the working copy.
  TAVREL_TRY(ResumeCanonicalRecoveryAtStart(ctx, runtime.config, *client));

  if (auto valid = validateAttachedWorkingCopy(ctx, *client, runtime.config.LocalPath, desired); !valid) {
    return waitForWorkingCopy(runtime, std::move(client), desired, valid.error());
  }
  return startConfigured(instanceContext(*daemonCtx, desired), runtime, std::move(client), desired);
}

base::Result<std::shared_ptr<reposupervisor::Instance>> DaemonRepoStarter::startConfigured(
    const base::Context& lifecycle, const RepoRuntime& runtime, std::shared_ptr<client::Client> client,
    const reposupervisor::Desired& desired) {
  using namespace detail;  // the start is made of the room's private steps
  // The admission covers the start only: a drain for a restart waits for
  // starts in progress, not for running instances.
  runtime::Release leave = TAVREL_TRY(runtime::EnterOperation(lifecycle));
  struct Leave {
    runtime::Release& fn;
    ~Leave() { fn(); }
  } leave_on_exit{leave};

  const std::string& wc = runtime.config.LocalPath;
  TAVREL_TRY(EnsureWorkingCopyIdentity(
      wc, ExpectedWorkingCopyIdentity(desired.Key.ServerID, desired.Key.RepoID, desired.URL)));
  WorkingCopyGuard guard = TAVREL_TRY(AcquireWorkingCopyGuard(wc));

  auto start = [&]() -> base::Result<std::shared_ptr<reposupervisor::Instance>> {
    if (desired.Access == "rw") {
      if (!startReadWrite) return base::Fail("read-write pipeline factory is not connected yet");
      return startReadWrite(lifecycle, runtime, client, desired);
    }
    if (desired.Access == "r") {
      const ReadOnlyDependencies deps{.pause = pause, .reservations = reservations, .activity = activity, .ipc = ipc};
      return std::shared_ptr<reposupervisor::Instance>(
          TAVREL_TRY(startReadOnly(lifecycle, deps, runtime, client, desired)));
    }
    return base::Fail("repository access is invalid");
  };
  decorateWorkingCopy(runtime.config);
  auto inner = start();
  if (!inner) {
    base::IgnoreError(guard.Close(), "the start already failed; the hold only has to go");
    return base::Fail(inner.error());
  }
  return std::shared_ptr<reposupervisor::Instance>(
      std::make_shared<guardedRepoInstance>(std::move(*inner), std::move(guard)));
}

std::shared_ptr<reposupervisor::Instance> DaemonRepoStarter::waitForWorkingCopy(const RepoRuntime& runtime,
                                                                                std::shared_ptr<client::Client> client,
                                                                                const reposupervisor::Desired& desired,
                                                                                const base::Error& cause) {
  using namespace detail;  // the wait is made of the room's private steps
  auto [wait_ctx, cancel] =
      base::Context::WithCancel(instanceContext(daemonCtx.value_or(base::Context::Background()), desired));
  auto waiting = std::make_shared<waitingWorkingCopyInstance>(cancel, runtime.state);

  runtime.state->SetConnectivity("online");
  // No hook of an earlier instance may reach a working copy that is gone.
  markWorkingCopyMissing(*runtime.state);
  repoLogger(runtime.config.ID).Warnf("working copy unavailable at %s: %v", runtime.config.LocalPath, cause);

  const std::chrono::nanoseconds interval = retryInterval > std::chrono::nanoseconds::zero()
                                                ? retryInterval
                                                : std::chrono::nanoseconds(kWorkingCopyRetryInterval);
  // The task outlives this call: it works from its own copy of the starter.
  auto self = std::make_shared<DaemonRepoStarter>(*this);
  self->repos = nullptr;
  runtime::Go(wait_ctx, [wait_ctx, self, runtime, client = std::move(client), desired, interval, waiting] {
    runWorkingCopyWait(wait_ctx, self, runtime, client, desired, interval, waiting);
    waiting->done().Fire();
  });
  return waiting;
}

}  // namespace tavrel::repoinstances
