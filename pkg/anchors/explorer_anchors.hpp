// explorer_anchors.hpp: the Explorer anchors of one daemon, built once at
// start-up: the manager with everything it owns (the folder preparation, the
// shell's queue, the virtual-folder preference, the registration evidence)
// and the wiring of its services into the contract server and its hooks
// into the provisioner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/anchors/manager.hpp"
#include "pkg/base/context.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {
class DaemonProvisioner;
}
namespace tavrel::activity {
class Journal;
}

namespace tavrel::anchors {

struct explorerAnchorsDeps {
  ipcserver::Server* contract = nullptr;
  std::shared_ptr<localrepo::Store> lifecycle;
  std::shared_ptr<provisioner::DaemonProvisioner> provisioner;
  // The per-server profile root; the preference and the evidence live in
  // its parent folder.
  std::filesystem::path profiles;
  // The native Subversion helper (empty or relative: the svn command line).
  std::string nativeSVN;
  std::string daemonVersion;
  // The daemon's own program: the cloud-files helper is looked for beside it.
  std::filesystem::path executable;
  // Where downloads of anchor files are recorded; none: they are not.
  std::shared_ptr<activity::Journal> journal;
  talk::Logger log = talk::With("anchor");
};

// What the daemon keeps for as long as it runs: the owner of the anchors'
// parts and the task body to start.
struct explorerAnchorsTask {
  std::shared_ptr<void> owner;
  std::function<void(const base::Context&)> run;
};

// The cloud-files helper: TAVREL_CFAPI with surrounding white space removed
// when that is not empty (used as it is), else "tavrel-cfapi" beside the
// daemon's own program when that is a file, else empty.
std::filesystem::path anchorHelperPath(const std::filesystem::path& executable);

// Builds the anchors after the contract server, the lifecycle store and the
// provisioner exist and before the provisioner's task starts. The partial
// anchor mode of the contract server is set in every case. Without a usable
// helper only that is wired, and the task shows every attached anchor as
// failed with the reason; without a lifecycle store there is no task then.
std::optional<explorerAnchorsTask> explorerAnchors(const base::Context& ctx, explorerAnchorsDeps deps);

}  // namespace tavrel::anchors
