// supervisor_loop.cpp: the daemon's main loop over the repositories it runs.
#include "cmd/tavrel/supervisor_loop.hpp"

#include <map>
#include <string>

#include "cmd/tavrel/repo_deps.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd {

base::Status runDynamicSupervisedRepositories(const base::Context& ctx, const supervisorLoopInputs& in) {
  if (in.ipc == nullptr) return base::Fail("repository supervisor needs the contract server");

  std::map<std::string, base::Duration> timeouts;
  for (const clientprofile::Profile& p : in.profiles) {
    timeouts[p.ServerID] =
        p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : clientprofile::kDefaultSessionTimeout;
  }

  // The runtimes live as long as the loop; the starter reads them inside the
  // supervisor's calls, which all run on this task.
  repoRuntimes runtimes;
  std::map<std::string, std::vector<reposupervisor::Desired>> initial;
  for (config::Repo r : in.repos) {
    if (r.Purpose == "upload_shelf") continue;
    if (r.SessionTimeout <= base::Duration::zero()) {
      auto t = timeouts.find(r.ServerID);
      r.SessionTimeout = t != timeouts.end() ? t->second : base::Duration::zero();
    }
    std::shared_ptr<ipcserver::RepoState> state =
        in.ipc->RegisterRepoAccess(r.ID, r.RepoURL, r.LocalPath, r.ServerID, r.Access);
    const reposupervisor::Key key{r.ServerID, r.ID};
    initial[r.ServerID].push_back(reposupervisor::Desired{.Key = key,
                                                          .Access = r.Access,
                                                          .State = "active",
                                                          .URL = r.RepoURL,
                                                          .DisplayName = r.ID,
                                                          .EditingPolicy = "",
                                                          .SessionTimeout = r.SessionTimeout});
    runtimes[key] = repoRuntime{std::move(r), std::move(state)};
  }

  readWriteDependencies rw;
  rw.gate = in.gate;
  rw.mutex = in.mutex;
  rw.ipc = in.ipc;
  rw.activity = in.activityJournal;
  readOnlyDependencies ro;
  ro.pause = &in.ipc->SyncPause();
  ro.activity = in.activityJournal;
  ro.ipc = in.ipc;
  std::shared_ptr<daemonRepoStarter> starter =
      makeDaemonRepoStarter(ctx, &runtimes, repoSVNFactory({}), rw, ro, nullptr);
  reposupervisor::Supervisor supervisor(starter);

  const auto stop_all = [&]() -> base::Status {
    if (runtime::MemoryStopping(ctx)) return supervisor.Stop(base::Context::Background());
    auto [sctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kInstanceStopDeadline);
    base::Status st = supervisor.Stop(sctx);
    cancel();
    return st;
  };

  // std::map keeps the servers in byte order of their identifiers.
  for (const auto& [server_id, desired] : initial) {
    if (in.detachments != nullptr && in.detachments->Current(server_id)) continue;
    if (base::Status st = supervisor.ApplyWithTransition(ctx, server_id, 1, desired); !st) {
      base::IgnoreError(stop_all(), "the failed application is the answer");
      return st;
    }
  }

  ctx.Done().WaitForever();
  return stop_all();
}

}  // namespace tavrel::cmd
