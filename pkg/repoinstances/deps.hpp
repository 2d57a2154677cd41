// deps.hpp: what the daemon builds once so that the repository
// supervisor can start instances: the per-repository Subversion client, the
// merge revision of an Explorer anchor, and the starter with its factories.
//
// Nothing here holds state of its own beyond a private copy of a
// repository's settings; the stores and coordinators it is given lock
// themselves, so every function may run on any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/repoinstances/starter.hpp"

namespace tavrel::repoinstances {

// The provisioner's anchor work-item functions (the Explorer provider fills
// them); either may be empty.
using ProjectWorkItemFunc =
    std::function<base::Status(const base::Context&, const config::Repo&, const client::ProjectionRemoval&)>;
using CompleteWorkItemsFunc = std::function<base::Status(const base::Context&, const config::Repo&)>;

namespace detail {

// What every repository's client is wired to.
struct repoSVNHooks {
  ProjectWorkItemFunc projectWorkItem;
  CompleteWorkItemsFunc completeWorkItems;
  // Told of every server mutation; may be null.
  std::shared_ptr<ReservationCoordinator> reservations;
};

// The client settings of repository r: its session time-out (30 minutes
// when not positive), the projection hooks only when r is an anchor ("CFAPI
// projection coordinator is unavailable" without the provisioner's function;
// a completion for another folder than r's, compared lexically cleaned and
// without regard to letter case, fails with "projection completion root
// differs"), the mutation fence of the reservation coordinator, "svn", the
// process's helper, the log scope "svn:<id>" and r's SSH settings.
client::Options repoSVNOptions(const config::Repo& r, const repoSVNHooks& hooks);

// client::New over repoSVNOptions.
std::shared_ptr<client::Client> newRepoSVN(const config::Repo& r, const repoSVNHooks& hooks);

}  // namespace detail

// The starter's client factory over newRepoSVN with hooks.
detail::svnFactory RepoSVNFactory(detail::repoSVNHooks hooks);

// The bound revision of an attached anchor record (the Explorer provider's
// rule); empty without that provider.
using AnchorBoundRevisionFunc = std::function<base::Result<int64_t>(const localrepo::Record&)>;

// The merge revision of an anchor repository: the bound revision of the
// first record of the store, in its order, that is an anchor in state
// "attached" with r's server, identifier, URL and local path (compared
// exactly). "virtual folder merge lifecycle unavailable" when none matches
// or there is no store; "virtual folder merge has no bound remote revision"
// when a record matches but no bound-revision function is given.
std::function<base::Result<int64_t>(const config::Repo&)> AnchorMergeRevisionFrom(
    std::shared_ptr<localrepo::Store> store, AnchorBoundRevisionFunc bound);

// The daemon's starter: daemonCtx, repos and newSVN as given, the read-write
// factory over StartReadWrite with rw, the read-only dependencies from ro,
// the default retry interval. prepare (may be empty) finishes a pending
// relocation of a repository's publication state before its start.
std::shared_ptr<DaemonRepoStarter> MakeDaemonRepoStarter(const base::Context& daemon_ctx, const RepoRuntimes* repos,
                                                         detail::svnFactory new_svn, ReadWriteDependencies rw,
                                                         const ReadOnlyDependencies& ro,
                                                         std::function<base::Status(const config::Repo&)> prepare);

}  // namespace tavrel::repoinstances
