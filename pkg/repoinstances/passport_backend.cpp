/*
 * Opens the passport manager of one repository over its SVN client and a control connection. For
 * each request the opener makes the control backend first, then fills a passport::Config with
 * callbacks bound to that repository, opens the manager and returns it adapted; a failed step
 * returns before the later ones run. The backend's transport looks the client profile up again at
 * every exchange and refuses one that no longer matches what was bound at the start.
 */
#include "pkg/repoinstances/passport_backend.hpp"

#include <utility>

#include "pkg/base/uuid.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/passport/control_backend.hpp"
#include "pkg/repoinstances/passport_adapter.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances {
namespace detail {

namespace {

base::Error unavailable(std::optional<base::Error> cause = std::nullopt) {
  return errcat::New("passport.replacement_unavailable", {}, std::move(cause)).Err();
}

base::Error conflict() { return errcat::New("passport.replacement_request_conflict").Err(); }

}  // namespace

// A missing lookup, a missing profile and a failed validation end as unavailable; a valid profile
// that differs from the repository ends as a conflict. An empty clientID, address or key file name
// and a zero port mean nothing is fixed yet, so that comparison is skipped. With port bound to
// 2222, a later profile with SSHPort 22 is a conflict; with port still 0 the same profile passes
// this test.
base::Result<clientprofile::Profile> passportProfileTransport::profile() const {
  if (!profiles) return base::Fail(unavailable());
  std::optional<clientprofile::Profile> found = profiles(repo.ServerID);
  if (!found) return base::Fail(unavailable());
  if (auto st = found->Validate(); !st) return base::Fail(unavailable(st.error()));
  const clientprofile::Profile& p = *found;
  // The record's files, when it names them, are the ones the repository was
  // set up with; a profile pointing elsewhere is not this repository's.
  if (p.ServerID != repo.ServerID || (!clientID.empty() && p.ClientID != clientID) ||
      (!address.empty() && p.Address != address) || (port != 0 && p.SSHPort != port) ||
      (!repo.SSHIdentityFile.empty() && p.IdentityFile != repo.SSHIdentityFile) ||
      (!repo.SSHKnownHosts.empty() && p.KnownHosts != repo.SSHKnownHosts)) {
    return base::Fail(conflict());
  }
  return std::move(*found);
}

base::Result<control::v1::Result> passportProfileTransport::Exchange(const base::Context& ctx,
                                                                     const control::v1::Ticket& ticket) {
  // Looked up per exchange, not kept from the build, so a profile removed or changed in between
  // fails this exchange before a control client is made.
  const clientprofile::Profile p = TAVREL_TRY(profile());
  if (ticket.ClientID != p.ClientID) return base::Fail(conflict());
  const controlclient::Config cfg{.Address = p.Address,
                                  .IdentityFile = p.IdentityFile,
                                  .KnownHosts = p.KnownHosts,
                                  .Port = p.SSHPort,
                                  .Timeout = kPassportControlTimeout};
  std::shared_ptr<controlclient::Exchanger> control;
  if (build) {
    control = TAVREL_TRY(build(cfg));
    if (!control) return base::Fail(unavailable());
  } else {
    controlclient::Client made = TAVREL_TRY(controlclient::Client::New(cfg));
    control = std::make_shared<controlclient::Client>(std::move(made));
  }
  return control->Exchange(ctx, ticket);
}

base::Result<std::shared_ptr<passport::Backend>> newControlPassportBackend(const config::Repo& repo,
                                                                           std::shared_ptr<client::Client> svn,
                                                                           passportProfileLookup profiles,
                                                                           passportControlBuilder build) {
  // Only the form is tested: the parsed value is dropped and repo.ID goes on to the backend as
  // written.
  if (auto id = base::Uuid::Parse(repo.ID); !id) return base::Fail(unavailable(id.error()));
  if (client::Offering(svn.get(), client::Operation::kConfirmLock) == nullptr) {
    return base::Fail("SVN client cannot confirm local passport token");
  }
  auto transport = std::make_shared<passportProfileTransport>();
  transport->repo = repo;
  transport->profiles = std::move(profiles);
  transport->build = std::move(build);
  // This first lookup runs while clientID, address and port are still empty or 0, so it compares
  // only the server ID and the key files the record names. Its result then fixes those three
  // fields, and each later lookup is held to them.
  const clientprofile::Profile p = TAVREL_TRY(transport->profile());
  // Bound for the life of this backend: a profile of the same server with
  // another client, address or port is refused until the repository
  // instance is built again.
  transport->clientID = p.ClientID;
  transport->address = p.Address;
  transport->port = p.SSHPort;

  auto backend = std::make_shared<passport::ControlSVNBackend>();
  backend->FenceAcquisitions = true;
  backend->Client = std::move(svn);
  backend->WC = repo.LocalPath;
  backend->RepoID = repo.ID;
  backend->ClientID = p.ClientID;
  backend->Transport = std::move(transport);
  return std::shared_ptr<passport::Backend>(std::move(backend));
}

// Each report becomes a complete new list, so an empty report hands over an empty list; without a
// state the report is dropped. With ServerID s1, repository r1 and line ID 7 the issue ID is
// passport:s1:r1:7, which keeps equal line IDs of different repositories apart.
std::function<void(const std::vector<passport::PendingStatus>&)> passportPendingObserver(
    std::shared_ptr<ipcserver::RepoState> state, config::Repo repo) {
  return [state = std::move(state), repo = std::move(repo)](const std::vector<passport::PendingStatus>& lines) {
    if (!state) return;
    std::vector<contract::v1::PassportIssue> issues;
    issues.reserve(lines.size());
    for (const passport::PendingStatus& line : lines) {
      contract::v1::PassportIssue issue;
      issue.ID = "passport:" + repo.ServerID + ":" + repo.ID + ":" + line.ID;
      issue.Path = line.Path;
      issue.Since = line.Since;
      issue.Phase = line.Phase;
      issue.Code = "LOCK-2103";
      issue.Message = "passport.replacement_uncertain";
      issues.push_back(std::move(issue));
    }
    state->SetPassportIssues(std::move(issues));
  };
}

}  // namespace detail

detail::passportOpener NewPassportOpener(PassportOpenerDeps deps) {
  return [deps = std::move(deps)](const PassportOpenRequest& req) -> base::Result<std::shared_ptr<PassportManager>> {
    std::shared_ptr<passport::Backend> backend =
        TAVREL_TRY(detail::newControlPassportBackend(req.repo, req.client, deps.profiles, deps.build));
    const reposupervisor::Key key{req.repo.ServerID, req.repo.ID};
    // req is only a reference for the length of this call, while the callbacks below go into the
    // manager's configuration; they capture these copies instead.
    const std::shared_ptr<client::Client> svn = req.client;
    const config::Repo repo = req.repo;

    passport::Config cfg;
    cfg.WorkingCopy = repo.LocalPath;
    cfg.TTL = repo.EditPassportTTL;
    cfg.HeartbeatInterval = repo.EditPassportHeartbeat;
    cfg.MaxSession = repo.EditPassportMaxSession;
    cfg.CloseGrace = repo.EditPassportCloseGrace;
    // Without a hook the field stays as passport::Config leaves it; wrapping an empty hook in a
    // lambda would make it look set and fail when called.
    if (deps.beginMutation) {
      cfg.BeginMutation = [begin = deps.beginMutation, key] { return begin(key); };
    }
    if (deps.observeRelease) {
      cfg.OnReleased = [observe = deps.observeRelease, key, wc = repo.LocalPath](
                           const std::string& path, const std::string& token) { observe(key, wc, path, token); };
    }
    if (deps.ownership) {
      cfg.Ownership = [source = deps.ownership, svn, repo](const base::Context& ctx) { return source(ctx, svn, repo); };
    } else {
      // Unlike the optional hooks, Ownership is set in both cases: without a source, each request
      // for it fails with this fault.
      cfg.Ownership = [](const base::Context&) -> base::Result<passport::OwnershipView> {
        return base::Fail(errcat::New("passport.path_owner_unavailable").Err());
      };
    }
    if (deps.heartbeatOwnership) {
      cfg.HeartbeatOwnership = [source = deps.heartbeatOwnership, svn, repo](const base::Context& ctx) {
        return source(ctx, svn, repo);
      };
    }
    cfg.OnPending = detail::passportPendingObserver(req.state, repo);
    cfg.OnError = [errors = req.errors, logger = talk::With("passport:" + repo.ID)](const base::Error& err) {
      detail::recordSyncFailure(errors.get(), logger, "passport heartbeat", err);
    };

    std::unique_ptr<passport::Manager> manager =
        TAVREL_TRY(passport::Manager::Open(req.store.string(), req.instanceID, std::move(backend), std::move(cfg)));
    return detail::adaptPassportManager(std::shared_ptr<passport::Manager>(std::move(manager)));
  };
}

}  // namespace tavrel::repoinstances
