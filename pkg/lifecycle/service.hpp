// service.hpp: the daemon's entry point for every request that
// changes which local folder belongs to which repository.
//
// The contract handlers of the lifecycle commands call the service; it never
// talks to a server. Each request serialises against other local-folder
// changes through the local-intent lock where it needs to, refuses while an
// earlier local mutation of the repository's working copy awaits recovery,
// checks a prospective folder against every folder already in use, writes the
// durable lifecycle record and hands the operation to the provisioner (or
// runs the provisioner's step inside the request).
//
// The service is a plain record of dependencies and hooks, filled once at
// start-up and read-only afterwards; every hook may be absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/config/config.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/provisioning/preflight.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::lifecycle {

// What onAttach receives for an approved attachment.
struct AttachmentRequest {
  std::string OperationID;
  std::string ServerID;
  std::string RepoID;
  std::string RepoURL;
  std::string Access;
  friend bool operator==(const AttachmentRequest&, const AttachmentRequest&) = default;
};

// How long a request waits for the local-intent lock.
inline constexpr std::chrono::seconds kAnchorAdmissionWait{4};
inline constexpr std::chrono::seconds kRepairWait{30};

// Repair strategies, exactly.
inline constexpr std::string_view kRepairRetry = "retry";
inline constexpr std::string_view kRepairAbandon = "abandon";

// The contract's lifecycle service and the optional interfaces it offers.
class RepositoryLifecycleService final : public ipcserver::RepositoryLifecycleService,
                                         public ipcserver::ArchiveCreator,
                                         public ipcserver::SparseAttacher,
                                         public ipcserver::AnchorAttacher,
                                         public ipcserver::FullDepthRecorder,
                                         public ipcserver::RecoveryRelocator,
                                         public ipcserver::ShelfFetchService,
                                         public ipcserver::ShelfImporter {
 public:
  // The provisioner's local-intent lock; absent: every lock step succeeds at
  // once and releases nothing. Its waiter counter is the one shared with the
  // provisioner's creation waiters.
  std::shared_ptr<provisioner::LocalIntentLock> localIntentMu;
  // The daemon's work context: bounds every wait; when it ends, waits end.
  std::optional<base::Context> anchorAdmissionCtx;
  // May an anchor be created for this repository now.
  std::function<base::Status(const std::string& server_id, const std::string& repo_id)> anchorAdmissionCheck;
  // May this client delete this repository.
  std::function<base::Status(const std::string& server_id, const std::string& repo_id)> deleteAdmissionCheck;
  // Are virtual folders enabled for the server.
  std::function<bool(const std::string& server_id)> anchorEnabled;
  // The durable lifecycle records; always set by the daemon.
  std::shared_ptr<localrepo::Store> store;
  // The durable create operations.
  std::shared_ptr<provisioning::Store> provisioning;
  // The client identifier of the server's activated profile, "" when none.
  std::function<std::string(const std::string& server_id)> clientID;
  // Further folders that always count as taken.
  std::vector<std::string> existingRoots;
  // Start a queued create or shelf download.
  std::function<void(const std::string& operation_id)> onCreate;
  // Start an approved attachment.
  std::function<void(const AttachmentRequest&)> onAttach;
  // Start a relocation or locate.
  std::function<void(const std::string& operation_id)> onRelocate;
  // Run a detach or delete to its end.
  std::function<base::Result<localrepo::Record>(const base::Context&, const std::string& operation_id)> onDetach;
  // Start a load-dump reconciliation.
  std::function<void(const std::string& operation_id)> onLoadDump;
  // Retry or abandon a stuck operation, to its end.
  std::function<base::Result<localrepo::Record>(const base::Context&, const std::string& operation_id,
                                                const std::string& strategy)>
      onRepair;
  // Retry the initial import of a created repository.
  std::function<base::Result<localrepo::Record>(const base::Context&, const localrepo::Record&)> onRetryCreate;
  // Live progress of an initial import, or nothing.
  std::function<std::optional<contract::v1::PublishProgress>(const std::string& operation_id)> importProgress;
  // The folder "shelf-cache" that holds the shelf copies made for imports;
  // empty: beside DefaultRepositoryLifecyclePath().
  std::string shelfCacheRoot;

  // ---- RepositoryLifecycleService ----
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> ApproveAttach(const std::string& operation_id,
                                                                              const std::string& server_id,
                                                                              const std::string& repo_id,
                                                                              const std::string& url,
                                                                              const std::string& access) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginAttach(const std::string& server_id,
                                                                            const std::string& repo_id,
                                                                            const std::string& local_path,
                                                                            bool required) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginCreate(const std::string& server_id,
                                                                            const std::string& name,
                                                                            const std::string& local_path) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginDelete(const base::Context& ctx,
                                                                            const std::string& server_id,
                                                                            const std::string& repo_id,
                                                                            const std::string& confirm) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginDetach(const base::Context& ctx,
                                                                            const std::string& server_id,
                                                                            const std::string& repo_id,
                                                                            bool delete_repository,
                                                                            bool delete_local) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginLoadDump(const std::string& server_id,
                                                                              const std::string& repo_id, bool replace,
                                                                              std::optional<int64_t> revision) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginLocate(const std::string& server_id,
                                                                            const std::string& repo_id,
                                                                            const std::string& local_path) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginRelocate(const std::string& server_id,
                                                                              const std::string& repo_id,
                                                                              const std::string& local_path,
                                                                              bool move_contents) override;
  // strategy: exactly "retry" or "abandon".
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> Repair(const base::Context& ctx,
                                                                       const std::string& server_id,
                                                                       const std::string& repo_id,
                                                                       const std::string& operation_id,
                                                                       const std::string& strategy) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> Status(const std::string& operation_id) override;
  // detach_operation_id: the detach operation the delete recorded, which the
  // repository summary offers as its recovery operation.
  [[nodiscard]] base::Result<contract::v1::RepoRecoveryDismissResult> DismissRecovery(
      const std::string& server_id, const std::string& repo_id, const std::string& detach_operation_id) override;

  // ---- optional interfaces ----
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginCreateArchive(
      const std::string& server_id, const std::string& name, const std::string& local_path,
      const std::string& archive_path) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginSparseAttach(const std::string& server_id,
                                                                                  const std::string& repo_id,
                                                                                  const std::string& local_path,
                                                                                  const std::string& path,
                                                                                  bool required) override;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginAnchorAttach(const std::string& server_id,
                                                                                  const std::string& repo_id,
                                                                                  const std::string& local_path,
                                                                                  bool required) override;
  [[nodiscard]] base::Status MarkFullDepth(const std::string& server_id, const std::string& repo_id) override;
  // A move of the existing working copy that keeps its recovery data with it.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginRecoveryRelocate(
      const std::string& server_id, const std::string& repo_id, const std::string& local_path) override;

  // ---- upload shelves (lifecycle_shelf.cpp) ----
  // The shelf's record, or only server_id, repo_id and state "unattached"
  // when the shelf has none.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> InspectShelf(const std::string& server_id,
                                                                             const std::string& repo_id) override;
  // Queues a download of the item into the shelf's own copy; local_path may
  // be empty when the shelf already has one.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginShelfFetch(
      const std::string& server_id, const std::string& repo_id, const std::string& shelf_url,
      const std::string& local_path, const contract::v1::ShelfItem& item) override;
  // Queues a download of the item and its placement into destination_folder
  // of the parent working copy; with no local_path the shelf's copy is used,
  // or a new one is made in the shelf cache.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> BeginShelfImport(
      const std::string& server_id, const std::string& repo_id, const std::string& shelf_url,
      const std::string& local_path, const contract::v1::ShelfItem& item, const contract::v1::RepoSummary& parent,
      const std::string& destination_folder) override;

 private:
  // The lifecycle store, or the refusal when the daemon gave none.
  [[nodiscard]] base::Result<localrepo::Store*> lifecycleStore() const;
  // One attempt at the local-intent lock: ErrLocalStatusBusy when taken.
  [[nodiscard]] base::Result<provisioner::LocalIntentRelease> enterLocalIntent() const;
  // Polls the lock every 25 ms while counted among its waiters, until ctx
  // (which carries the caller's deadline) ends.
  [[nodiscard]] base::Result<provisioner::LocalIntentRelease> waitForAnchorTurn(const base::Context& ctx) const;
  // Whether a working copy of the repository has a local mutation awaiting
  // recovery, and the refusal that names it.
  bool fileReleasePending(const std::string& server_id, const std::string& repo_id) const;
  [[nodiscard]] base::Status localMutationPendingError(const std::string& server_id, const std::string& repo_id) const;
  // Refuses while fileReleasePending.
  [[nodiscard]] base::Status refusePendingLocalMutation(const std::string& server_id, const std::string& repo_id) const;
  // The folders a prospective folder must not overlap, leaving out the record
  // of excluded_operation_id ("" leaves none out).
  std::vector<std::string> allRootsExcept(const std::string& excluded_operation_id) const;
  [[nodiscard]] base::Result<provisioning::LocalPathCheck> preflight(const std::string& local_path,
                                                                     std::string_view mode,
                                                                     const std::string& excluded_operation_id) const;
  // The created repository of the server whose folder the path names, for a
  // create that resumes it.
  std::optional<localrepo::Record> recoverableCreate(const std::string& server_id, const std::string& local_path) const;
  // The client identifier of the server's activated profile, or the refusal.
  [[nodiscard]] base::Result<std::string> activatedClient(const std::string& server_id) const;
  // Marks a create whose provisioning operation could not be written.
  void failCreate(const std::string& operation_id, const base::Error& cause) const;
  // Runs a begun detach or delete to its end through onDetach. A failure
  // carries the record as it then stands (a RepoLifecycleResult payload).
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> finishDetach(
      const base::Context& ctx, const base::Result<localrepo::Record>& begun) const;
  // The lock for a delete, once the repository's records are as they were
  // when the request came and the admission check agrees.
  [[nodiscard]] base::Result<provisioner::LocalIntentRelease> waitForDeleteTurn(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& repo_id) const;
  // The relocation requests (lifecycle_relocation.cpp): a fresh copy at the
  // new folder, or a queued move of the existing one with or without the
  // consent to keep its recovery data.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> beginRelocate(const std::string& server_id,
                                                                              const std::string& repo_id,
                                                                              const std::string& local_path, bool move,
                                                                              bool preserve_recovery);
  // The shelf requests' common part: a shelf record with a local folder
  // (made when the shelf has none), the fetch recorded on it, the operation
  // queued.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> beginShelfFetch(
      const std::string& server_id, const std::string& repo_id, const std::string& shelf_url,
      const std::string& local_path, const contract::v1::ShelfItem& item,
      const std::optional<localrepo::ShelfPlacement>& placement);
  // The folder of shelf copies made for imports.
  std::string shelfCacheFolder() const;
};

namespace detail {

// What a delete notices of one record of the repository while it waits.
struct deleteBinding {
  std::string OperationID;
  std::string LocalPath;
  std::string PendingLocalPath;
  std::string State;
  bool Anchor = false;
  friend bool operator==(const deleteBinding&, const deleteBinding&) = default;
};

// The bindings of every record of the repository, active or not, in listing
// order.
std::vector<deleteBinding> deleteBindings(const localrepo::Store& store, const std::string& server_id,
                                          const std::string& repo_id);

}  // namespace detail

// How long a delete waits for the local-intent lock.
inline constexpr std::chrono::seconds kDeleteWait{30};

namespace detail {
// The answer record of a lifecycle record.
contract::v1::RepoLifecycleResult lifecycleResult(const localrepo::Record& record);
}  // namespace detail

// The folders the store's repositories hold or are moving to (every record
// not ended), but those of excluded_operation_id's record: a new folder must
// stay clear of them.
std::vector<std::string> LiveRepositoryRoots(const localrepo::Store& store,
                                             const std::string& excluded_operation_id = "");

// Gives every repository of config.json a lifecycle record, once at start-up
// before the provisioner exists, and answers the repositories that may run,
// in configuration order, with the folder, URL and access of their records.
// A repository the store refuses is logged and left out; only a failure to
// write the store at all ends the reconciliation with an error.
[[nodiscard]] base::Result<std::vector<config::Repo>> ReconcileConfiguredRepositoryLifecycle(
    const std::shared_ptr<localrepo::Store>& store, const std::vector<config::Repo>& repos);

// The daemon's lifecycle files, beside the per-server profiles root.
std::filesystem::path DefaultRepositoryLifecyclePath();
std::filesystem::path DefaultRepositoryProvisioningPath();
std::filesystem::path DefaultActivityJournalPath();

}  // namespace tavrel::lifecycle
