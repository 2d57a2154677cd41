// server.hpp: the daemon's contract server.
//
// One Server per daemon process. It owns the socket transport (see
// socket_server.hpp), the repository registry of live states, the per-server
// activations and lock-release requests, the operation admission and the
// synchronisation pause of the whole daemon, and about forty service slots
// that the daemon wires at start-up. Handlers do almost no domain work: they
// validate a request, look up a record or a wired service, call it outside
// every lock of the server and build the one answer. A command whose service
// is not wired answers the "unavailable" body of its family.
//
// Lock order: projection mutex, server lock (mu_), record lock, event
// subscribers. Services are always called with mu_ released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/local_repository_source.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/socket_server.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {

class RepoState;
struct ProjectedRepo;

class Server {
 public:
  // New: records the path and the creation time; nothing is started. The
  // clock drives uptime and event stamps; the real clock when null. Tests
  // shorten the connection limits.
  explicit Server(std::filesystem::path socket_path, std::shared_ptr<base::Clock> clock = nullptr, Limits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // ---- transport (server.cpp) ----
  // Starts serving on the socket (see SocketServer::Start); requests go to
  // dispatchAdmitted, the after-answer actions to the lifecycle service.
  [[nodiscard]] base::Status Start(const base::Context& ctx);
  void Stop();
  void Emit(contract::v1::Event ev);
  // Builds an event (no identifier, sequence 0) and emits it.
  void NewRepoEvent(std::string repo_id, std::string type, std::optional<base::json::Value> payload = std::nullopt);
  [[nodiscard]] base::Result<runtime::Resume> QuiesceRequests(const base::Context& ctx);
  const std::filesystem::path& socket_path() const { return sock_path_; }
  base::Clock& clock() const { return *clock_; }
  // The daemon's operation admission and synchronisation pause, owned here
  // for the whole process.
  runtime::Admission& OperationAdmission() { return operation_admission_; }
  runtime::SyncPause& SyncPause() { return sync_pause_; }

  // ---- dispatch (dispatch.cpp) ----
  // The one answer to an admitted request.
  contract::v1::Response dispatchAdmitted(const contract::v1::Request& req);

  // ---- wiring, capabilities, version, uptime, memory safety (wiring.cpp) ----
  // BEGIN wiring section
  // END wiring section

  // ---- repository registry and projections (registry.cpp) ----
  // BEGIN registry section
  // Inside Server, RepoState names the lookup below: the record type is
  // spelled ipcserver::RepoState here.
  //
  // A fresh attached record under id, replacing any earlier one (its
  // projected metadata and hooks are gone until the next projection and
  // instance start).
  std::shared_ptr<ipcserver::RepoState> RegisterRepoAccess(const std::string& id, const std::string& url,
                                                           const std::string& local_path, const std::string& server_id,
                                                           const std::string& access);
  // Finds or creates the record of id and applies the projected metadata.
  // An id registered for another server is refused (null, logged): one
  // server's view never rewrites another server's record.
  std::shared_ptr<ipcserver::RepoState> RegisterProjectedRepoPolicy(
      const std::string& id, const std::string& display_name, const std::string& url, const std::string& server_id,
      const std::string& access, const std::string& state, const std::string& owner_realm_id,
      const std::string& attachment_policy, bool attached);
  // Applies the complete projection of one server: every listed entry, and
  // the removal of that server's records the list no longer names (then one
  // "projection.changed").
  void ReconcileProjectedRepos(const std::string& server_id, const std::vector<ProjectedRepo>& repos);
  // Turns the record of that server into an unattached one.
  void MarkRepoDetached(const std::string& server_id, const std::string& repo_id);
  // Forgets a server-deleted repository the user dismissed; with local_copy
  // later projections skip the pair for the life of the process.
  void dismissDeletedProjection(const std::string& server_id, const std::string& repo_id, bool local_copy);
  // The record of repo_id when it belongs to server_id.
  std::shared_ptr<ipcserver::RepoState> RepoState(const std::string& server_id, const std::string& repo_id);
  std::shared_ptr<ipcserver::RepoState> repoByID(const std::string& id);
  // Every record, in no defined order.
  std::vector<std::shared_ptr<ipcserver::RepoState>> allRepos();
  // END registry section

  // ---- activations and lock-release requests (activations.cpp) ----
  // BEGIN activations section
  // Copies of every activation (storage capacity filled in) and every
  // pending lock-release request, for system.status.
  std::vector<contract::v1::ActivationStatus> allActivations();
  std::vector<contract::v1::LockReleaseRequest> allLockReleaseRequests();
  // END activations section

  // ---- local repository presentation (local_repositories.cpp) ----
  // BEGIN local repositories section
  // END local repositories section

 private:
  std::filesystem::path sock_path_;
  std::shared_ptr<base::Clock> clock_;
  base::Clock::TimePoint start_time_;
  talk::Logger lg_;
  runtime::Admission operation_admission_;
  runtime::SyncPause sync_pause_;
  std::unique_ptr<SocketServer> transport_;

  // Guards the registries and every wiring slot.
  mutable std::shared_mutex mu_;

  // BEGIN wiring fields
  // END wiring fields

  // BEGIN registry fields
  std::map<std::string, std::shared_ptr<ipcserver::RepoState>> repos_;
  std::mutex projection_mu_;
  std::set<std::string> dismissed_local_copies_;
  // END registry fields

  // BEGIN activations fields
  // END activations fields

  // BEGIN local repositories fields
  // END local repositories fields
};

}  // namespace tavrel::ipcserver
