/*
 * Binds repository settings, hooks and dependencies into functions that run later, when an
 * instance starts or its client works. RepoSVNFactory yields the client factory that
 * MakeDaemonRepoStarter can place in the starter; each call of it goes through newRepoSVN and
 * repoSVNOptions. The functions own copies or shared pointers of what they capture, but the
 * starter keeps repos as a plain pointer, so that object must outlive its use.
 * AnchorMergeRevisionFrom works separately and lists the store anew on each call, so it sees
 * records attached after it was built.
 */
#include "pkg/repoinstances/deps.hpp"

#include <string>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/repoinstances/readwrite_instance.hpp"

namespace tavrel::repoinstances {
namespace detail {
namespace {

// The comparison is purely textual: the file system is not consulted, so two names for one folder
// through a link do not match.
bool sameRoot(std::string_view a, std::string_view b) {
  return base::ToLower(base::CleanPath(a)) == base::ToLower(base::CleanPath(b));
}

}  // namespace

client::Options repoSVNOptions(const config::Repo& r, const repoSVNHooks& hooks) {
  // The hooks outlive this call and must not see later changes of r.
  auto repo = std::make_shared<const config::Repo>(r);
  client::Options o;
  if (repo->Anchor) {
    o.ProjectionRemove = [repo, project = hooks.projectWorkItem](const base::Context& ctx,
                                                                 const client::ProjectionRemoval& removal) {
      // The hook is installed even when project is empty, so an anchor without a provisioner
      // reports an error instead of looking like a repository that has no projection.
      if (!project) return base::Status(base::Fail("CFAPI projection coordinator is unavailable"));
      return project(ctx, *repo, removal);
    };
    o.ProjectionComplete = [repo, complete = hooks.completeWorkItems](const base::Context& ctx,
                                                                      const std::string& working_copy) {
      if (!complete) return base::Status(base::Fail("CFAPI projection coordinator is unavailable"));
      // complete receives the repository but not working_copy, so a mismatch has to stop here or
      // the wrong folder's items would be completed.
      if (!sameRoot(working_copy, repo->LocalPath))
        return base::Status(base::Fail("projection completion root differs"));
      return complete(ctx, *repo);
    };
  }
  // Without a coordinator BeginMutation stays unset. Otherwise each mutation is announced under
  // the server and repository identifiers, and the returned function marks its end.
  if (hooks.reservations) {
    o.BeginMutation = [repo, reservations = hooks.reservations]() -> client::MutationEndFunc {
      return reservations->BeginMutation(reposupervisor::Key{repo->ServerID, repo->ID});
    };
  }
  o.SvnPath = "svn";
  o.NativeSVNPath = nativesvn::NativeSVNPath();
  o.Timeout = repo->SessionTimeout > base::Duration::zero() ? repo->SessionTimeout
                                                            : std::chrono::nanoseconds(client::kDefaultTimeout);
  o.LogScope = "svn:" + repo->ID;
  o.SSHIdentityFile = repo->SSHIdentityFile;
  o.SSHKnownHosts = repo->SSHKnownHosts;
  o.SSHPort = repo->SSHPort;
  o.SSHHostName = repo->SSHHostName;
  // Only a copy whose changes are published: a read-only one follows the
  // server whole, files removed here included.
  o.KeepMissing = repo->Access == "rw";
  return o;
}

std::shared_ptr<client::Client> newRepoSVN(const config::Repo& r, const repoSVNHooks& hooks) {
  return client::New(repoSVNOptions(r, hooks));
}

}  // namespace detail

detail::svnFactory RepoSVNFactory(detail::repoSVNHooks hooks) {
  // Clients made by one factory share the same reservation coordinator, since copying the hooks
  // copies only its shared pointer.
  return [hooks = std::move(hooks)](const config::Repo& r) { return detail::newRepoSVN(r, hooks); };
}

std::function<base::Result<int64_t>(const config::Repo&)> AnchorMergeRevisionFrom(
    std::shared_ptr<localrepo::Store> store, AnchorBoundRevisionFunc bound) {
  return [store = std::move(store), bound = std::move(bound)](const config::Repo& r) -> base::Result<int64_t> {
    // A missing store is reported when the function is called, not when it is built.
    if (!store) return base::Fail("virtual folder merge lifecycle unavailable");
    for (const localrepo::Record& rec : store->List()) {
      if (!rec.Anchor || rec.State != localrepo::kStateAttached) continue;
      if (rec.ServerID != r.ServerID || rec.RepoID != r.ID || rec.RepoURL != r.RepoURL ||
          rec.LocalPath != r.LocalPath) {
        continue;
      }
      // Tested only after a match, so a repository without an attached record gets the lifecycle
      // error even when bound is empty.
      if (!bound) return base::Fail("virtual folder merge has no bound remote revision");
      // The first match decides: its failure is returned as it is and later records are not tried.
      return bound(rec);
    }
    return base::Fail("virtual folder merge lifecycle unavailable");
  };
}

std::shared_ptr<DaemonRepoStarter> MakeDaemonRepoStarter(const base::Context& daemon_ctx, const RepoRuntimes* repos,
                                                         detail::svnFactory new_svn, ReadWriteDependencies rw,
                                                         const ReadOnlyDependencies& ro,
                                                         std::function<base::Status(const config::Repo&)> prepare) {
  auto s = std::make_shared<DaemonRepoStarter>();
  s->preparePublicationLocation = std::move(prepare);
  s->pause = ro.pause;
  s->daemonCtx = daemon_ctx;
  s->repos = repos;
  // Must come before new_svn is moved from on the next line and before rw is moved into the
  // closure below. A head factory the caller has set is kept.
  if (!rw.newHeadSVN) rw.newHeadSVN = new_svn;
  s->newSVN = std::move(new_svn);
  // The dependencies are moved in once and serve every read-write start, so later changes to the
  // caller's copy have no effect on them.
  s->startReadWrite = [deps = std::move(rw)](const base::Context& lifecycle, const RepoRuntime& runtime,
                                             std::shared_ptr<client::Client> client,
                                             const reposupervisor::Desired& desired) {
    return StartReadWrite(lifecycle, runtime, std::move(client), desired, deps);
  };
  s->reservations = ro.reservations;
  s->activity = ro.activity;
  s->ipc = ro.ipc;
  return s;
}

}  // namespace tavrel::repoinstances
