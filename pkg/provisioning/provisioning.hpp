// provisioning.hpp: the durable records of repository creation.
//
// Creating a repository on a server is a conversation of several steps
// (storage preflight, repository creation, the initial import of a local
// folder, the initial-commit acknowledgement) that must survive crashes and
// restarts without sending any request twice under another identity. The
// store keeps one file per create operation in the folder
// "repository-provisioning" of the per-user data folder and owns the
// validated state machine of that record: every step that talks to the
// server first registers a request in the record, then builds its ticket
// from the stored record alone, and finally applies the server's answer,
// remembering the answer's digest so that a repeated answer is recognised.
//
// A creation from a Subversion dump file carries an archive part: the dump is
// staged privately under "archives/<operation id>/carrier" (archive.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::provisioning {

inline constexpr char kSchema[] = "tavrel.provisioning/v1";
inline constexpr char kStoreFolderName[] = "repository-provisioning";
inline constexpr char kArchivesFolderName[] = "archives";
inline constexpr char kArchiveFileName[] = "tavrel-archive.svndump";

// The state of an operation.
using State = std::string;
inline constexpr std::string_view kStateLocalValidated = "local_validated";
inline constexpr std::string_view kStateStoragePreflightRequested = "storage_preflight_requested";
inline constexpr std::string_view kStateStorageApproved = "storage_approved";
inline constexpr std::string_view kStateStoragePreflightFailed = "storage_preflight_failed";
inline constexpr std::string_view kStateProvisioningRequested = "provisioning_requested";
inline constexpr std::string_view kStateRepositoryReady = "repository_ready";
inline constexpr std::string_view kStateRepositoryRequestFailed = "repository_request_failed";
inline constexpr std::string_view kStateInitialCommitInProgress = "initial_commit_in_progress";
inline constexpr std::string_view kStateInitialSnapshotPublished = "initial_snapshot_published";
inline constexpr std::string_view kStateInitialCommitFailed = "initial_commit_failed";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateAbandoned = "abandoned";

// The status of a registered request.
using RequestStatus = std::string;
inline constexpr std::string_view kRequestPending = "pending";
inline constexpr std::string_view kRequestOK = "ok";
inline constexpr std::string_view kRequestError = "error";

// One control request ever registered for an operation.
struct RequestRecord {
  std::string Type;  // "STORAGE_PREFLIGHT", "CREATE_REPOSITORY" or "INITIAL_COMMIT"
  RequestStatus Status;
  std::string ResultDigest;                     // omitted when empty
  std::optional<control::v1::ErrorBody> Error;  // omitted when absent
};

// The create-from-archive part of an operation.
struct ArchiveImport {
  std::string Source;  // absolute, links resolved
  std::string Target;  // absolute, cleaned: the folder the repository is attached to
  int64_t Size = 0;    // above zero
  std::string Modified;
  std::string Digest;      // omitted when empty
  std::string LoadedUUID;  // omitted when empty
  bool Completed = false;  // omitted when false
};

// The largest operation file a reader takes; an operation is a few
// kilobytes.
inline constexpr size_t kMaxOperationBytes = 1 << 20;

// One create operation: the file "<operation id>.json" of the store.
struct Operation {
  std::string Schema;
  std::string OperationID;
  std::string ClientID;
  std::string LocalPath;
  std::string Name;
  provisioning::State State;
  std::string RepoID;                             // omitted when empty
  std::string RepoURL;                            // omitted when empty
  int64_t Revision = 0;                           // omitted when zero
  int64_t Paths = 0;                              // omitted when zero
  int64_t SnapshotBytes = 0;                      // omitted when zero
  int64_t SnapshotPaths = 0;                      // omitted when zero
  std::map<std::string, RequestRecord> Requests;  // omitted when empty
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<ArchiveImport> Archive;  // omitted when absent

  // An archive part whose import is not completed yet.
  bool ArchivePending() const { return Archive.has_value() && !Archive->Completed; }
};

class Store {
 public:
  // root: absolute; cleaned and created owner-only with its parents.
  // Errors: "provisioning store root must be absolute", "create provisioning
  // store: %w".
  [[nodiscard]] static base::Result<std::shared_ptr<Store>> New(const std::filesystem::path& root,
                                                                std::shared_ptr<base::Clock> clock = nullptr);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // A missing record is a not-found error (base::IsNotExist).
  [[nodiscard]] base::Result<Operation> Get(const std::string& operation_id) const;
  // Every record, by created_at then operation_id.
  [[nodiscard]] base::Result<std::vector<Operation>> List() const;

  // Creates the record of a new operation in "local_validated", or returns
  // the existing one when every parameter agrees.
  [[nodiscard]] base::Result<Operation> CreateValidated(const std::string& operation_id, const std::string& client_id,
                                                        const std::string& local_path, const std::string& name,
                                                        int64_t snapshot_bytes, int64_t snapshot_paths,
                                                        const std::optional<ArchiveImport>& archive = std::nullopt);
  [[nodiscard]] base::Result<Operation> AbandonInitialImport(const std::string& operation_id,
                                                             const std::string& repo_id);

  // Request registration.
  [[nodiscard]] base::Result<Operation> RequestStoragePreflight(const std::string& operation_id,
                                                                const std::string& request_id);
  [[nodiscard]] base::Result<Operation> RequestRepository(const std::string& operation_id,
                                                          const std::string& request_id);
  [[nodiscard]] base::Result<Operation> StartInitialCommit(const std::string& operation_id,
                                                           const std::string& request_id);

  // Tickets built from the stored record alone; a resend repeats every field
  // but the creation time.
  [[nodiscard]] base::Result<control::v1::Ticket> StoragePreflightTicket(const std::string& operation_id,
                                                                         const std::string& request_id) const;
  [[nodiscard]] base::Result<control::v1::Ticket> CreateRepositoryTicket(const std::string& operation_id,
                                                                         const std::string& request_id) const;
  [[nodiscard]] base::Result<control::v1::Ticket> InitialCommitTicket(const std::string& operation_id,
                                                                      const std::string& request_id) const;

  // Result application; a repeated identical result changes nothing.
  [[nodiscard]] base::Result<Operation> ApplyStoragePreflightResult(const control::v1::Result& result);
  [[nodiscard]] base::Result<Operation> ApplyRepositoryResult(const control::v1::Result& result);
  [[nodiscard]] base::Result<Operation> ApplyInitialCommitResult(const control::v1::Result& result);

  // The initial import's outcome.
  [[nodiscard]] base::Result<Operation> FailInitialCommit(const std::string& operation_id,
                                                          const std::string& request_id, const std::string& code,
                                                          const std::string& message);
  [[nodiscard]] base::Result<Operation> MarkInitialSnapshotPublished(const std::string& operation_id,
                                                                     const std::string& request_id, int64_t revision,
                                                                     int64_t paths);

  // Create from archive (archive.cpp).
  [[nodiscard]] base::Result<Operation> CreateValidatedArchive(const std::string& operation_id,
                                                               const std::string& client_id, const std::string& target,
                                                               const std::string& name, const std::string& source);
  [[nodiscard]] base::Result<Operation> PrepareArchive(const base::Context& ctx, const std::string& operation_id);
  [[nodiscard]] base::Result<Operation> MarkArchiveLoaded(const std::string& operation_id,
                                                          const std::string& loaded_uuid);
  [[nodiscard]] base::Result<Operation> CompleteArchive(const std::string& operation_id);
  [[nodiscard]] base::Status DiscardCompletedArchive(const std::string& operation_id);

 private:
  using Change = std::function<base::Status(Operation&)>;

  Store(std::filesystem::path root, std::shared_ptr<base::Clock> clock);

  // The shared change step: re-read, change, write only when the encoding
  // changed (then updated_at is stamped).
  [[nodiscard]] base::Result<Operation> mutate(const std::string& operation_id, const Change& change);
  [[nodiscard]] base::Result<Operation> loadLocked(const std::string& operation_id) const;
  [[nodiscard]] base::Status saveLocked(const Operation& op) const;
  std::string nowText() const;

  std::filesystem::path root_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
};

// Every invariant of a record, in a fixed order; the first that fails.
[[nodiscard]] base::Status ValidateOperation(const Operation& op);

}  // namespace tavrel::provisioning
