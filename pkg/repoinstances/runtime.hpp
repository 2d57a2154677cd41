// runtime.hpp: what every repository instance of the daemon is built
// from, and the few steps the read-write and read-only instances share.
//
// The instances themselves live beside this file:
//   starter.hpp             the starter the repository supervisor calls
//   readwrite_instance.hpp  scanner, publication service and hooks of a read-write copy
//   readonly_instance.hpp   the update loop and hooks of a read-only copy
//   rw_settings.hpp         scanner options, publication rules, the service's assembly
//   startup_update.hpp      the first pull of a read-write start
//   editing_policy.hpp      the needs-lock migration that follows the editing policy
//   lock_wiring.hpp         lock, unlock and reservation-release hooks
//
// Edit passports and the reservation projection are other subsystems; an
// instance reaches them only through the two narrow interfaces below, and
// works without either (passports then cannot be turned on).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/activity/journal.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/shout/shout.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::repoinstances {

// One attached repository as the daemon runs it. A runtime without a state
// cannot be started.
struct RepoRuntime {
  config::Repo config;
  std::shared_ptr<ipcserver::RepoState> state;
};
using RepoRuntimes = std::map<reposupervisor::Key, RepoRuntime>;

namespace detail {

// One repository's Subversion client.
using svnFactory = std::function<std::shared_ptr<client::Client>(const config::Repo&)>;

}  // namespace detail

// ---- edit passports (the passport subsystem implements these) ----

// One passport as the lock hooks and the reservation rows read it.
struct PassportView {
  std::string Path;  // absolute
  std::string FencingToken;
  std::string State;  // "active", "pending", "releasing", ...
};

// The passport manager of one working copy.
class PassportManager {
 public:
  virtual ~PassportManager() = default;
  // The heartbeat, until ctx ends.
  virtual void Run(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Status ReleaseAll(const base::Context& ctx) = 0;
  // Output text of the lock command.
  [[nodiscard]] virtual base::Result<std::string> Acquire(const base::Context& ctx,
                                                          const std::vector<std::string>& paths,
                                                          const std::string& realm) = 0;
  [[nodiscard]] virtual base::Result<std::string> Release(const base::Context& ctx,
                                                          const std::vector<std::string>& paths) = 0;
  [[nodiscard]] virtual base::Status AcquireOwned(const base::Context& ctx, const std::vector<std::string>& paths,
                                                  const std::string& realm) = 0;
  [[nodiscard]] virtual base::Result<std::function<void()>> BeginPublish(const base::Context& ctx,
                                                                         const std::vector<std::string>& paths) = 0;
  [[nodiscard]] virtual base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc,
                                                     const std::string& realm) = 0;
  virtual void Touch(const std::string& path) = 0;
  virtual void MarkPublished(const std::vector<std::string>& paths) = 0;
  virtual void ForgetRemoved(const std::vector<std::string>& paths) = 0;
  virtual std::vector<PassportView> Snapshot() = 0;
};

// What the read-write start hands the passport subsystem to open a
// working copy's manager.
struct PassportOpenRequest {
  config::Repo repo;  // as the starter prepared it
  std::shared_ptr<client::Client> client;
  std::string instanceID;                // client.uuid
  std::filesystem::path store;           // .tavrel/passports/passports.json
  std::shared_ptr<errmap::Sink> errors;  // scope "passport:<repo>"
  std::shared_ptr<ipcserver::RepoState> state;
};

namespace detail {

using passportOpener = std::function<base::Result<std::shared_ptr<PassportManager>>(const PassportOpenRequest&)>;

}  // namespace detail

// ---- the reservation projection of each server ----
class ReservationCoordinator {
 public:
  virtual ~ReservationCoordinator() = default;
  virtual void AttachLocal(const reposupervisor::Key& key, std::shared_ptr<client::Client> client,
                           const std::string& wc, std::shared_ptr<PassportManager> passports) = 0;
  virtual void DetachLocal(const reposupervisor::Key& key) = 0;
  virtual void RequestRefresh(const std::string& server_id, bool invalidate) = 0;
  // The end function of a local mutation fence.
  virtual std::function<void()> BeginMutation(const reposupervisor::Key& key) = 0;
  virtual void ObserveRelease(const reposupervisor::Key& key, const std::string& wc, const std::string& path,
                              const std::string& token) = 0;
  [[nodiscard]] virtual base::Status CheckStorage(const base::Context& ctx, const reposupervisor::Key& key) = 0;
};

// ---- dependencies ----

// Shared by every read-write start; built once by the daemon.
struct ReadWriteDependencies {
  // An Explorer anchor's bound revision for the virtual-folder merge.
  std::function<base::Result<int64_t>(const config::Repo&)> anchorMergeRevision;
  // Hides the working copy's .tavrel folder from the file manager; a
  // failure is logged and the start goes on. Absent: left as it is.
  std::function<base::Status(const std::filesystem::path&)> hideMetadataFolder;
  // The server rebuild that keeps local files; absent: no canonical hooks.
  std::function<base::Status(const base::Context&, const config::Repo&, std::shared_ptr<client::Client>)>
      canonicalRebuild;
  // Opens the passport manager of a working copy whose policy needs
  // passports; absent: such a start fails with passport.replacement_unavailable.
  detail::passportOpener openPassports;
  // Whether a working copy's passport store is settled (passports off);
  // absent: only a missing store counts as settled.
  std::function<base::Status(const std::filesystem::path& store)> checkSettledPassports;
  std::shared_ptr<runtime::Gate> gate;
  std::shared_ptr<runtime::RepoMutex> mutex;
  ipcserver::Server* ipc = nullptr;
  std::shared_ptr<activity::Journal> activity;
  std::shared_ptr<ReservationCoordinator> reservations;
  // The second client of a repository, for the HEAD read of its durable
  // commits beside the first client's commands; absent: none.
  detail::svnFactory newHeadSVN;
};

// What a read-only start uses of the starter.
struct ReadOnlyDependencies {
  runtime::SyncPause* pause = nullptr;
  std::shared_ptr<ReservationCoordinator> reservations;
  std::shared_ptr<activity::Journal> activity;
  ipcserver::Server* ipc = nullptr;
};

namespace detail {

// ---- shared steps ----

// The working copy's .svn entry exists and is a folder.
bool workingCopyMetadataAvailable(const std::string& wc);
// The same look in two steps, for a caller that looks again and again: the
// path of wc's .svn, and whether a folder is there.
std::string workingCopyMetadataPath(const std::string& wc);
bool metadataFolderPresent(const std::string& metadata);

// Takes out the working copy's port and shows the repository as waiting
// for it ("interaction_required", "working_copy_missing").
void markWorkingCopyMissing(ipcserver::RepoState& state);

// Classifies err; unless it is "NET-4007" writes it to sink (may be null);
// always logs "<label> [<code>]: <err>" as a warning.
void recordSyncFailure(errmap::Sink* sink, const talk::Logger& logger, std::string_view label, const base::Error& err);

// A received announcement as the notice commands answer it.
contract::v1::Notice contractNotice(const shout::Notice& n);

// The metadata folder of a working copy and the files the instances keep there.
std::filesystem::path tavrelDir(const std::string& wc);
std::filesystem::path stateDir(const std::string& wc);

// Writes "<pid>\n" to state/daemon.pid (0644, atomically).
[[nodiscard]] base::Status writeDaemonPID(const std::string& wc);
// Removes it; a missing file is no error.
[[nodiscard]] base::Status removeDaemonPID(const std::string& wc);

}  // namespace detail
}  // namespace tavrel::repoinstances
