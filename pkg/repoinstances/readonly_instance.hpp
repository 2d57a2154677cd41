// readonly_instance.hpp: the instance of a repository this client may only
// read: no scanner, no publication, one update loop at the poll interval.
//
// A publication service is still kept beside the loop, never run: it is the
// working copy's write guard (depth changes and adoptions never overlap the
// loop's updates) and the holder of working-copy recovery, which the loop's
// first update always runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {

// Called after every successful update with its output.
using receivedFunc = std::function<void(const base::Context&, const std::string& output)>;
// One update of the working copy; answers its output.
using svnUpdateFunc = std::function<base::Result<std::string>(const base::Context&, const std::string& wc)>;

// The update loop of a read-only working copy; returns when ctx ends or the
// working copy's metadata goes. pauses: the first entry (if any) is the
// pause the loop honours. client is used only to read revisions and log
// messages for shouts; sink and received may be null.
void runReadOnlyRepoWithUpdate(const base::Context& ctx, const config::Repo& repo, ipcserver::RepoState& state,
                               client::Client* client, errmap::Sink* sink, const talk::Logger& logger,
                               const receivedFunc& received, const svnUpdateFunc& svnUpdate,
                               const std::vector<runtime::SyncPause*>& pauses);

// Turns the log messages that arrived with an update into notices
// ("notice.created" events of the repository).
void scanShoutsAfterUpdate(const base::Context& ctx, client::Client* client, const config::Repo& repo,
                           ipcserver::RepoState& state, const talk::Logger& logger);

// The instance for access "r".
[[nodiscard]] base::Result<std::shared_ptr<reposupervisor::ManagedInstance>> startReadOnly(
    const base::Context& lifecycle, const ReadOnlyDependencies& deps, const RepoRuntime& runtime,
    std::shared_ptr<client::Client> client, const reposupervisor::Desired& desired);

// The depth and adoption operations of a read-only working copy: the
// client's optional capability, retried while another operation holds the
// working copy (at most 5 attempts, 2 seconds apart).
using depthOperation =
    std::function<base::Status(const base::Context&, const std::string& path, const std::string& depth)>;
using adoptOperation = std::function<base::Status(const base::Context&, const std::string& path, int64_t revision)>;
depthOperation readOnlyDepthFunc(std::shared_ptr<client::Client> client, const std::string& wc);
adoptOperation readOnlyAdoptFunc(std::shared_ptr<client::Client> client, const std::string& wc);

}  // namespace tavrel::repoinstances::detail
