// projection.hpp: what one server's client view means for this daemon.
//
// The view says which repositories the server offers, the lifecycle store
// which of them are attached, being created, repaired or deleted here, and
// the runtimes which are attached on this computer. From these three come
// the desired set of the repository supervisor (AttachedProjection) and
// everything the contract server shows of that server's repositories: the
// projected list, the lock-release requests, the states of upload shelves
// and the readiness of the required repositories (SyncProjectionKnowledge).
// All of it runs on the dynamic supervisor's single task; nothing here
// fails or logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::statelane {

// Gives every attached repository of the view the view's realm, the
// repository's owner realm and its editing policy.
void ApplyRealmOwnership(const std::string& server_id, const clientview::View& view,
                         repoinstances::RepoRuntimes& attachments);

// The repositories that must run for the server: every attached view
// repository but upload shelves, with the view's access, state, address,
// name and editing policy; and every local attachment of the server that the
// view no longer lists (upload shelves aside), which keeps running as
// "active" under its configured identifier, with the editing policy a view
// last gave it (ApplyRealmOwnership). Sorted by "<server>/<repo>".
std::vector<reposupervisor::Desired> AttachedProjection(const std::string& server_id, const clientview::View& view,
                                                        const repoinstances::RepoRuntimes& attachments);

// Hands the contract server everything it shows of the server's
// repositories (see the file comment). Without a contract server only the
// realm ownership is applied; without a lifecycle store there are no
// pending creations, repairs, upload shelves or deleted entries. clock
// decides what lies within a deletion's retention (the real clock when
// null).
void SyncProjectionKnowledge(ipcserver::Server* ipc, const std::string& server_id, const clientview::View& view,
                             repoinstances::RepoRuntimes& attachments, const localrepo::Store* lifecycle,
                             const std::shared_ptr<base::Clock>& clock = nullptr);

namespace detail {

// A lifecycle record the user can act on, and what the user may do.
struct lifecycleRepairProjection {
  localrepo::Record record;
  bool canRetry = false;
  bool canAbandon = false;
};

// The view's requests as the contract carries them, in order, with the
// server identifier and the times in UTC.
std::vector<contract::v1::LockReleaseRequest> projectLockReleaseRequests(
    const std::string& server_id, const std::vector<clientview::LockReleaseRequest>& requests);

// The server's records of repositories created on the server but not yet
// attached, by repository identifier (the later record wins).
std::map<std::string, localrepo::Record> pendingRepositoryCreations(const std::string& server_id,
                                                                    const localrepo::Store* lifecycle);

// The server's records that wait for the user (failed, stuck deleting,
// detaching, attaching or created), by repository identifier; of two for
// one repository the later updated one wins.
std::map<std::string, lifecycleRepairProjection> repairableRepositoryLifecycle(const std::string& server_id,
                                                                               const localrepo::Store* lifecycle);

}  // namespace detail
}  // namespace tavrel::statelane
