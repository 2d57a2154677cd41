// supervisor_loop.hpp: the daemon's main loop over the repositories it runs.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "cmd/tavrel/repo_runtime.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/config/config.hpp"
#include "pkg/detachment/detachment.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/host_gate.hpp"

namespace tavrel::cmd {

// How long the instances get to stop when the daemon stops, unless it stops
// for memory safety (then they get as long as they need).
inline constexpr std::chrono::seconds kInstanceStopDeadline{35};

struct supervisorLoopInputs {
  std::vector<config::Repo> repos;               // the attached repositories of config.json
  std::vector<clientprofile::Profile> profiles;  // the kept client profiles
  ipcserver::Server* ipc = nullptr;              // required
  detachment::Store* detachments = nullptr;      // may be absent
  std::shared_ptr<runtime::Gate> gate;
  std::shared_ptr<runtime::RepoMutex> mutex;
  std::shared_ptr<activity::Journal> activityJournal;
};

// Registers the configured repositories, applies each server's desired list
// at generation 1 (servers in byte order of their identifiers; a server with
// a current detachment record is skipped), runs until ctx ends and then stops
// every instance. A failed first application stops everything and answers
// its error.
[[nodiscard]] base::Status runDynamicSupervisedRepositories(const base::Context& ctx, const supervisorLoopInputs& in);

}  // namespace tavrel::cmd
