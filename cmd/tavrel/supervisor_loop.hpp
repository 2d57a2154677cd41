// supervisor_loop.hpp: the daemon's main loop over the repositories it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/activity/journal.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/config/config.hpp"
#include "pkg/detachment/detachment.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/publicshares/refresh.hpp"
#include "pkg/repoinstances/deps.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/serverdetach/removal_mailbox.hpp"
#include "pkg/statelane/attachment.hpp"
#include "pkg/statelane/server_monitor.hpp"

namespace tavrel::cmd::detail {

// How long the instances get to stop when the daemon stops, unless it stops
// for memory safety (then they get as long as they need).
inline constexpr std::chrono::seconds kInstanceStopDeadline{35};
// The capacities of the loop's input queues that the daemon creates.
inline constexpr size_t kProfileEventCapacity = 8;
inline constexpr size_t kPublicShareEventCapacity = 16;

struct supervisorLoopInputs {
  std::vector<config::Repo> repos;               // the attached repositories of config.json
  config::ClientView activation;                 // the configuration's own server section
  std::vector<clientprofile::Profile> profiles;  // the kept client profiles
  // Filled by the activation service, the session time-out service, the
  // server detach service, the public-share service and the provisioner
  // (each may be absent).
  std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> profileEvents;
  std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> timeoutEvents;
  std::shared_ptr<serverdetach::RemovalMailbox> removedEvents;
  std::shared_ptr<base::BoundedQueue<std::string>> publicShareEvents;
  std::shared_ptr<statelane::AttachmentQueue> attachmentEvents;
  ipcserver::Server* ipc = nullptr;                       // required
  std::shared_ptr<localrepo::Store> lifecycle;            // may be absent
  detachment::Store* detachments = nullptr;               // may be absent
  std::function<void(const std::string&)> forgetProfile;  // may be absent
  // The folder of the client profiles (empty: the default one).
  std::string profileRoot;
  std::shared_ptr<runtime::Gate> gate;
  std::shared_ptr<runtime::RepoMutex> mutex;
  std::shared_ptr<activity::Journal> activityJournal;
  statelane::RealmAliasProjector projectRealmAlias;                  // may be absent
  std::shared_ptr<publicshares::PublicShareLister> shareLister;      // may be absent
  std::shared_ptr<publicshares::PublicShareCacheSetter> shareCache;  // may be absent
  // Starts a server's alert task (may be absent; see MonitorLoop).
  decltype(statelane::MonitorLoop::startAlerts) startAlerts;
  // The provisioner's end of a repository the server withdrew (may be
  // absent).
  std::function<base::Status(const base::Context&, const std::string& server_id, const std::string& repo_id)>
      stopProvisioning;
  // The provisioner's Explorer anchor work-item hooks of every repository's
  // Subversion client (each may be absent).
  repoinstances::ProjectWorkItemFunc projectWorkItem;
  repoinstances::CompleteWorkItemsFunc completeWorkItems;
  // The bound revision of an anchor, which its publication merges at (may
  // be absent: an anchor's merge is then refused).
  repoinstances::AnchorBoundRevisionFunc anchorBoundRevision;
};

// Registers the configured repositories, starts a monitor per enrolled
// server (and the configured one), applies the desired list of every server
// no monitor covers at generation 1 (in byte order of the identifiers; a
// server with a current detachment record is skipped), then follows the
// servers' views, activations, session time-outs, removals, share changes
// and the attach, quiesce and detach messages of the provisioner until ctx
// ends, and stops every instance. A failed first application stops
// everything and answers its error.
[[nodiscard]] base::Status runDynamicSupervisedRepositories(const base::Context& ctx, const supervisorLoopInputs& in);

}  // namespace tavrel::cmd::detail
