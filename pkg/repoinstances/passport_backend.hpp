// passport_backend.hpp: the daemon's wiring of edit passports for one
// read-write repository.
//
//   - passportProfileTransport: where every control ticket of the
//     repository's passports goes; one fresh control client per ticket,
//     always with the client profile the daemon currently holds for the
//     repository's server, refused when that profile no longer matches the
//     one the backend was built with.
//   - newControlPassportBackend: the control-fenced lock backend over that
//     transport.
//   - passportPendingObserver: the manager's report of unfinished intents
//     and releases, shown as the repository's passport issues.
//   - NewPassportOpener: the opener a read-write start calls, which builds
//     all of the above and opens the passport manager of the working copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/config/config.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/passport/backend.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"

namespace tavrel::repoinstances {

// The time budget of each passport ticket's control client.
inline constexpr base::Duration kPassportControlTimeout = std::chrono::seconds(30);

namespace detail {

// The client profile the daemon holds for a server; none when it has none.
using passportProfileLookup = std::function<std::optional<clientprofile::Profile>(const std::string& server_id)>;

// Builds the control client of one ticket.
using passportControlBuilder =
    std::function<base::Result<std::shared_ptr<controlclient::Exchanger>>(const controlclient::Config&)>;

// The control transport of one repository's passports. Once bound (clientID,
// address and port set) it holds nothing that changes, so exchanges may run
// side by side.
class passportProfileTransport final : public controlclient::Exchanger {
 public:
  // The repository record; ID, LocalPath, ServerID, SSHIdentityFile and
  // SSHKnownHosts are read.
  config::Repo repo;
  // The binding: the profile's client identifier, address and SSH port when
  // the backend was built; empty and zero before.
  std::string clientID;
  std::string address;
  int64_t port = 0;
  passportProfileLookup profiles;
  // Absent: controlclient::Client::New.
  passportControlBuilder build;

  // The current profile of the repository's server, validated and checked
  // against the record and the binding. Failures:
  // passport.replacement_unavailable (no lookup, no profile, an invalid one
  // as its cause), passport.replacement_request_conflict (another server,
  // client, address, port, identity file or known-hosts file).
  [[nodiscard]] base::Result<clientprofile::Profile> profile() const;

  // Sends ticket through a new control client of the current profile with a
  // time-out of 30 seconds. A ticket of another client than the profile's is
  // not sent (passport.replacement_request_conflict); the profile's, the
  // client's construction's and the exchange's failures are returned
  // unchanged.
  [[nodiscard]] base::Result<control::v1::Result> Exchange(const base::Context& ctx,
                                                           const control::v1::Ticket& ticket) override;
};

// The control-fenced backend of repo: ID must be a UUID
// (passport.replacement_unavailable with the parser's failure), svn must
// confirm lock receipts ("SVN client cannot confirm local passport token"),
// and the server's profile must pass the transport's checks; the transport
// is then bound to that profile. build stands in for the control client's
// constructor when given.
[[nodiscard]] base::Result<std::shared_ptr<passport::Backend>> newControlPassportBackend(
    const config::Repo& repo, std::shared_ptr<client::Client> svn, passportProfileLookup profiles,
    passportControlBuilder build = nullptr);

// The manager's pending observer for repo: each status line becomes a
// passport issue "passport:<server>:<repo>:<line id>" with code "LOCK-2103"
// and message "passport.replacement_uncertain", and the whole list replaces
// the repository's passport issues in state (an empty list clears them).
std::function<void(const std::vector<passport::PendingStatus>&)> passportPendingObserver(
    std::shared_ptr<ipcserver::RepoState> state, config::Repo repo);

// A repository's ownership observation through its Subversion client.
using passportOwnershipSource = std::function<base::Result<passport::OwnershipView>(
    const base::Context&, const std::shared_ptr<client::Client>&, const config::Repo&)>;

}  // namespace detail

// What the daemon gives the passport opener; every member may be absent.
struct PassportOpenerDeps {
  detail::passportProfileLookup profiles;
  // The server's path ownership; absent: every observation fails with
  // passport.path_owner_unavailable, so ownership mode is always on.
  detail::passportOwnershipSource ownership;
  // The observation that lets the heartbeat skip inspections; absent: the
  // heartbeat inspects each lock.
  detail::passportOwnershipSource heartbeatOwnership;
  // The mutation fence of a repository; the function it gives ends it.
  std::function<std::function<void()>(const reposupervisor::Key&)> beginMutation;
  // Told of each passport released by receipt.
  std::function<void(const reposupervisor::Key&, const std::string& wc, const std::string& path,
                     const std::string& token)>
      observeRelease;
  // Stands in for the control client's constructor (tests).
  detail::passportControlBuilder build;
};

// The opener of read-write starts: the control-fenced backend of the
// request's repository, and the manager at req.store for instance
// req.instanceID over the working copy, its pending report shown in
// req.state and its heartbeat failures written to req.errors.
detail::passportOpener NewPassportOpener(PassportOpenerDeps deps);

}  // namespace tavrel::repoinstances
