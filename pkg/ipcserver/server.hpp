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
#include "pkg/base/signal.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/history.hpp"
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
  // Every setter stores its value under mu_ (an empty value empties the
  // slot, a later call replaces an earlier one); every getter copies it out
  // under the read lock, so a service is never called with mu_ held. Any of
  // them may run while the server is serving.
  void SetVersion(std::string version);
  // The stored version, or "dev" when none was set.
  std::string version() const;
  // Whole seconds since the server was created, fractions cut off.
  int64_t uptime() const;
  // The memory watchdog's latest measurement, replacing the previous one.
  void SetMemorySafety(std::string phase, uint64_t private_bytes, uint64_t physical_bytes, std::string measured_at,
                       std::string last_restart_at);
  // A copy of the stored measurement; none before the first one.
  std::optional<contract::v1::MemorySafetyStatus> MemorySafety() const;
  // What system.hello advertises: the base capabilities, then those of the
  // wired services, computed afresh from the slots as they are now.
  std::vector<std::string> capabilities() const;

  void SetServerNoticeSource(std::shared_ptr<ServerNoticeSource> s);
  void SetGUIBlobService(std::shared_ptr<GUIBlobService> s);
  void SetActivationService(std::shared_ptr<ActivationService> s);
  void SetRealmAliasService(std::shared_ptr<RealmAliasService> s);
  void SetRealmGrantService(std::shared_ptr<RealmGrantService> s);
  void SetRealmPublicBrandingService(std::shared_ptr<RealmPublicBrandingService> s);
  void SetEditingPolicyService(std::shared_ptr<EditingPolicyService> s);
  void SetPublicShareService(std::shared_ptr<PublicShareService> s);
  void SetPublicShareSource(std::shared_ptr<PublicShareSource> s);
  void SetUploadChannelService(std::shared_ptr<UploadChannelService> s);
  void SetOwnerLabelResolver(std::shared_ptr<OwnerLabelResolver> s);
  void SetLockReleaseService(std::shared_ptr<LockReleaseService> s);
  void SetRepositoryLifecycleService(std::shared_ptr<RepositoryLifecycleService> s);
  void SetHistoryService(std::shared_ptr<HistoryService> s);
  void SetHeadService(std::shared_ptr<HeadService> s);
  void SetAnchorPrecheck(AnchorPrecheck fn);
  void SetAnchorDownload(AnchorDownload fn);
  void SetAnchorRelease(AnchorRelease fn);
  void SetAnchorBatch(std::shared_ptr<AnchorBatchService> s);
  void SetAnchorMove(std::shared_ptr<AnchorMoveService> s);
  void SetAnchorConsent(AnchorConsent fn);
  void SetWCConversionService(std::shared_ptr<WCConversionService> s);
  void SetVirtualFoldersService(std::shared_ptr<VirtualFoldersService> s);
  void SetExplorerShortcutService(std::shared_ptr<ExplorerShortcutService> s);
  void SetPartialAnchorMode(bool on);
  void SetHistoryExportService(std::shared_ptr<HistoryExportService> s);
  void SetHistoryDensityService(std::shared_ptr<HistoryDensityService> s);
  void SetMobilePairingService(std::shared_ptr<MobilePairingService> s);
  void SetServerDetachService(std::shared_ptr<ServerDetachService> s);
  void SetSessionTimeoutService(std::shared_ptr<SessionTimeoutService> s);
  void SetRealmRemovalService(std::shared_ptr<RealmRemovalService> s);
  // Also makes the service the status source.
  void SetUpdateService(std::shared_ptr<UpdateService> s);
  // The status source alone: also empties the update-service slot.
  void SetUpdateStatusSource(std::shared_ptr<UpdateStatusSource> s);
  void SetVozuvService(std::shared_ptr<VozuvService> s);
  void SetActivitySource(std::shared_ptr<ActivitySource> s);
  void SetDetachmentSource(std::shared_ptr<DetachmentSource> s);
  void SetSystemLifecycleService(std::shared_ptr<SystemLifecycleService> s);
  // Which repositories this installation created; unset, none counts as
  // created here.
  void SetRepositoryCreatedHere(RepositoryCreatedHere fn);

  std::shared_ptr<ServerNoticeSource> serverNoticeSource() const;
  std::shared_ptr<GUIBlobService> guiBlobService() const;
  std::shared_ptr<ActivationService> activationService() const;
  std::shared_ptr<RealmAliasService> realmAliasService() const;
  std::shared_ptr<RealmGrantService> realmGrantService() const;
  std::shared_ptr<RealmPublicBrandingService> realmPublicBrandingService() const;
  std::shared_ptr<EditingPolicyService> editingPolicyService() const;
  std::shared_ptr<PublicShareService> publicShareService() const;
  std::shared_ptr<PublicShareSource> publicShareSource() const;
  std::shared_ptr<UploadChannelService> uploadChannelService() const;
  std::shared_ptr<OwnerLabelResolver> ownerLabelResolver() const;
  std::shared_ptr<LockReleaseService> lockReleaseService() const;
  std::shared_ptr<RepositoryLifecycleService> lifecycleService() const;
  std::shared_ptr<HistoryService> historyService() const;
  std::shared_ptr<HeadService> headService() const;
  AnchorPrecheck anchorPrecheck() const;
  AnchorDownload anchorDownload() const;
  AnchorRelease anchorRelease() const;
  std::shared_ptr<AnchorBatchService> anchorBatchService() const;
  std::shared_ptr<AnchorMoveService> anchorMoveService() const;
  AnchorConsent anchorConsent() const;
  std::shared_ptr<WCConversionService> wcConversionService() const;
  std::shared_ptr<VirtualFoldersService> virtualFoldersService() const;
  std::shared_ptr<ExplorerShortcutService> explorerShortcutService() const;
  bool partialAnchorMode() const;
  std::shared_ptr<HistoryExportService> historyExportService() const;
  std::shared_ptr<HistoryDensityService> historyDensityService() const;
  std::shared_ptr<MobilePairingService> mobilePairingService() const;
  std::shared_ptr<ServerDetachService> serverDetachService() const;
  std::shared_ptr<SessionTimeoutService> sessionTimeoutService() const;
  std::shared_ptr<RealmRemovalService> realmRemovalService() const;
  std::shared_ptr<UpdateService> updateService() const;
  std::shared_ptr<UpdateStatusSource> updateStatusSource() const;
  std::shared_ptr<VozuvService> vozuvService() const;
  std::shared_ptr<ActivitySource> activitySource() const;
  std::shared_ptr<DetachmentSource> detachmentSource() const;
  std::shared_ptr<SystemLifecycleService> systemLifecycleService() const;
  RepositoryCreatedHere repositoryCreatedHere() const;
  // The number of live repository states (local-only ones not counted).
  size_t repoCount() const;
  // A context on the server's clock that ends only when the server stops
  // (the context given to Start ends, or Stop): the parent of the time
  // budgets of service calls, which must not end with the client's
  // connection, yet must not keep a stopping daemon waiting for a helper or
  // a server exchange either.
  base::Context background() const { return background_; }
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
  // The owner realm of the summary's repository as every command judges
  // it: the one the summary names; else, for a repository this
  // installation created, activated_realm (the realm of its server's
  // activation), since the server's next client view may come much later;
  // else empty (no owner known). A view that names another owner wins. The
  // created-here predicate runs with mu_ released.
  std::string OwnerRealmOf(const contract::v1::RepoSummary& sum, const std::string& activated_realm) const;
  // END registry section

  // ---- deletion admission (delete_handlers.cpp) ----
  // Nothing when this installation may delete the repository on its server;
  // else the fault "proto.repo_not_found" (not that server's repository) or
  // "repo.delete_forbidden" (already deleted there, required, or the server's
  // activation is not a creating writer of the owning realm). A snapshot of
  // the registries: callers that waited check again.
  [[nodiscard]] base::Status ValidateRepositoryDeletion(const std::string& server_id, const std::string& repo_id);

  // ---- large files (vozuv_handlers.cpp) ----
  // Whether the registry holds repo_id and it belongs to server_id, both
  // matched exactly as given: the guard of the two begin commands.
  bool vozuvRepoMatches(const std::string& server_id, const std::string& repo_id);

  // ---- history snapshots (history.cpp) ----
  // The snapshots the history commands resolve and name; memory only.
  detail::historySnapshotStore& historySnapshots() { return history_snaps_; }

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
  // Sets the session time-out shown in the stored activation of the server
  // and announces it; false (nothing announced) when the server has no
  // activation any more. Other fields stay as they are stored now, so a
  // change that landed since the caller read the record is kept.
  bool SetActivationSessionTimeout(const std::string& server_id, int64_t minutes);
  // Sets the realm alias of the stored activation of the server and
  // announces it, in the same way; false without an activation.
  bool SetActivationRealmAlias(const std::string& server_id, const std::string& alias);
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
  // The stored activation of one server, as registered (no capacity asked).
  std::optional<contract::v1::ActivationStatus> activationOf(const std::string& server_id) const;

  // Replaces the server's requests, announcing only a real change.
  void SetLockReleaseProjection(const std::string& server_id, std::vector<contract::v1::LockReleaseRequest> requests);
  // The server's requests for one repository, in projection order.
  std::vector<contract::v1::LockReleaseRequest> LockReleaseRequests(const std::string& server_id,
                                                                    const std::string& repo_id) const;
  // Every server's requests, the most recently updated first.
  std::vector<contract::v1::LockReleaseRequest> allLockReleaseRequests() const;
  // Fires at the next change of any server's requests; ask again after each
  // firing.
  base::Signal LockReleaseChanges() const;
  // The first of the server's requests with that request identifier, or
  // none.
  std::optional<contract::v1::LockReleaseRequest> projectedLockRelease(const std::string& server_id,
                                                                       const std::string& request_id) const;
  // END activations section

  // ---- lifecycle admission (lifecycle_admission.cpp) ----
  // Whether the server still authorises a queued relocation of repo_id at
  // repo_url: the repository belongs to the activated server, is projected
  // "active" with access "r" or "rw", is no upload shelf, and its URL is
  // repo_url byte for byte. Refusal: "repository relocation authority is no
  // longer available". A snapshot of the registries; nothing is held across.
  [[nodiscard]] base::Status ValidateRelocationAdmission(const std::string& server_id, const std::string& repo_id,
                                                         const std::string& repo_url);
  // Whether the server's view of repo_id has settled enough for an in-place
  // conversion of its working copy: the repository belongs to the activated
  // server and has a projected state other than "initializing". False means
  // not yet, never refused for good.
  [[nodiscard]] bool ConversionAuthorityReady(const std::string& server_id, const std::string& repo_id);
  // Whether an Explorer anchor may be recorded for repo_id now: the access
  // rule of the server-tree commands admits it, it is not attached, its
  // projected state is "active" and an anchor precheck is wired. Refusal:
  // the fault "head.folder_unavailable". The lifecycle service asks it while
  // it holds the local-intent lock, so it takes only read locks.
  [[nodiscard]] base::Status ValidateAnchorAdmission(const std::string& server_id, const std::string& repo_id);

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
  base::Context background_;
  base::CancelFunc end_background_;
  base::Subscription background_ends_;
  base::Clock::TimePoint start_time_;
  talk::Logger lg_;
  runtime::Admission operation_admission_;
  runtime::SyncPause sync_pause_;
  std::unique_ptr<SocketServer> transport_;

  // Guards the registries and every wiring slot.
  mutable std::shared_mutex mu_;

  // BEGIN wiring fields
  std::shared_ptr<ServerNoticeSource> server_notices_;
  std::string daemon_version_;
  std::shared_ptr<GUIBlobService> gui_blobs_;
  std::optional<contract::v1::MemorySafetyStatus> memory_safety_;
  std::shared_ptr<ActivationService> activation_;
  std::shared_ptr<RealmAliasService> realm_alias_;
  std::shared_ptr<RealmGrantService> realm_grants_;
  std::shared_ptr<RealmPublicBrandingService> realm_branding_;
  std::shared_ptr<EditingPolicyService> editing_policy_;
  std::shared_ptr<PublicShareService> public_shares_;
  std::shared_ptr<PublicShareSource> public_share_aggregate_;
  std::shared_ptr<UploadChannelService> upload_channels_;
  std::shared_ptr<OwnerLabelResolver> owner_labels_;
  std::shared_ptr<LockReleaseService> lock_releases_;
  std::shared_ptr<RepositoryLifecycleService> lifecycle_;
  std::shared_ptr<HistoryService> history_reads_;
  std::shared_ptr<HeadService> head_reads_;
  AnchorPrecheck anchor_check_;
  AnchorDownload anchor_download_;
  AnchorRelease anchor_release_;
  std::shared_ptr<AnchorBatchService> anchor_batch_;
  std::shared_ptr<AnchorMoveService> anchor_move_;
  AnchorConsent anchor_consent_;
  std::shared_ptr<WCConversionService> wc_conversion_;
  std::shared_ptr<VirtualFoldersService> virtual_folders_;
  std::shared_ptr<ExplorerShortcutService> explorer_shortcut_;
  bool partial_anchor_ = false;
  std::shared_ptr<HistoryExportService> history_exports_;
  std::shared_ptr<HistoryDensityService> history_density_;
  std::shared_ptr<MobilePairingService> mobile_pair_;
  std::shared_ptr<ServerDetachService> server_detach_;
  std::shared_ptr<SessionTimeoutService> session_timeout_;
  std::shared_ptr<RealmRemovalService> realm_removal_;
  std::shared_ptr<UpdateService> updates_;
  std::shared_ptr<UpdateStatusSource> update_info_;
  std::shared_ptr<VozuvService> whales_;
  std::shared_ptr<ActivitySource> activity_;
  std::shared_ptr<DetachmentSource> detachments_;
  std::shared_ptr<SystemLifecycleService> lifecycle_fn_;
  RepositoryCreatedHere created_here_;
  // END wiring fields

  // BEGIN registry fields
  std::map<std::string, std::shared_ptr<ipcserver::RepoState>> repos_;
  std::mutex projection_mu_;
  std::set<std::string> dismissed_local_copies_;
  // END registry fields

  // BEGIN activations fields
  ServerCapacitySource server_capacity_source_;
  std::map<std::string, contract::v1::ActivationStatus> activations_;
  std::map<std::string, std::string> broker_server_names_;
  std::map<std::string, std::vector<contract::v1::LockReleaseRequest>> lock_release_requests_;
  base::Signal lock_release_changed_;
  // END activations fields

  detail::historySnapshotStore history_snaps_;

  // BEGIN local repositories fields
  std::shared_ptr<LocalRepositorySource> local_repositories_;
  // END local repositories fields
};

}  // namespace tavrel::ipcserver
