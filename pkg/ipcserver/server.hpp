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
#include <functional>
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
  // END registry section

  // ---- activations and lock-release requests (activations.cpp) ----
  // BEGIN activations section
  // The storage capacity of one server as the reservation lane knows it, or
  // none. It runs with mu_ released and may take locks of its own.
  using ServerCapacitySource =
      std::function<std::optional<contract::v1::StorageCapacityStatus>(const std::string& server_id)>;
  void SetServerCapacitySource(ServerCapacitySource source);

  // Stores the whole record under its server (the broker's own name, when
  // known, replaces its display name) and announces it.
  void RegisterActivation(contract::v1::ActivationStatus status);
  // Copies the eight view freshness fields of observed into the stored
  // activation of its server and announces it, changed or not; nothing
  // without an activation.
  void SetActivationFreshness(const contract::v1::ActivationStatus& observed);
  // The name the server publishes for itself; it outlives the activation's
  // own display name and is applied to later registrations too.
  void SetBrokerServerDisplayName(const std::string& server_id, const std::string& name);
  // Silent: the next status read shows it.
  void SetActivationRepositoryReadiness(const std::string& server_id, bool ready, int64_t pending);
  // Forgets the server's activation, broker name, lock-release requests and
  // repository records; "projection.changed" goes out in every case.
  void RemoveServer(const std::string& server_id);
  // Copies of every activation (no defined order); those not detached carry
  // the capacity source's answer.
  std::vector<contract::v1::ActivationStatus> allActivations() const;

  // Replaces the server's requests, announcing only a real change.
  void SetLockReleaseProjection(const std::string& server_id, std::vector<contract::v1::LockReleaseRequest> requests);
  // The server's requests for one repository, in projection order.
  std::vector<contract::v1::LockReleaseRequest> LockReleaseRequests(const std::string& server_id,
                                                                    const std::string& repo_id) const;
  // Every server's requests, the most recently updated first.
  std::vector<contract::v1::LockReleaseRequest> allLockReleaseRequests() const;
  // END activations section

  // ---- local repository presentation (local_repositories.cpp) ----
  // BEGIN local repositories section
  // The daemon's view of local folders bound to repositories that neither a
  // projection nor a running instance may know yet; null empties the slot.
  void SetLocalRepositorySource(std::shared_ptr<LocalRepositorySource> source);
  // The source's rows, called with mu_ released; empty without a source.
  std::vector<contract::v1::RepoSummary> localRepositorySummaries() const;
  // The registered summaries in their order, each given its local copy
  // where the folder is the one it names, then the local-only rows as
  // unattached repositories that are still initialising.
  std::vector<contract::v1::RepoSummary> mergeLocalRepositories(
      std::vector<contract::v1::RepoSummary> registered) const;
  // The minimal status of a repository known only locally (matched by
  // repository identifier alone), or none.
  std::optional<contract::v1::RepoStatus> localRepositoryStatus(const std::string& repo_id) const;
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
  std::map<std::string, std::shared_ptr<RepoState>> repos_;
  std::mutex projection_mu_;
  std::set<std::string> dismissed_local_copies_;
  // END registry fields

  // BEGIN activations fields
  ServerCapacitySource server_capacity_source_;
  std::map<std::string, contract::v1::ActivationStatus> activations_;
  std::map<std::string, std::string> broker_server_names_;
  std::map<std::string, std::vector<contract::v1::LockReleaseRequest>> lock_release_requests_;
  // END activations fields

  // BEGIN local repositories fields
  std::shared_ptr<LocalRepositorySource> local_repositories_;
  // END local repositories fields
};

}  // namespace tavrel::ipcserver
