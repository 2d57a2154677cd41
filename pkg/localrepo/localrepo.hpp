// localrepo.hpp: the lifecycle store of the local repositories.
//
// One file, repository-lifecycle.json in the daemon's state folder, records
// every creation of a repository from a local folder, every attachment of a
// server repository to a local folder, and each later relocation, reconcile,
// detach and deletion. Every record is checked as a state machine before it is
// stored and when the file is opened; the store is safe from every task.
#pragma once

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
#include "pkg/base/error.hpp"
#include "pkg/localrepo/conversion.hpp"

namespace tavrel::localrepo {

inline constexpr char kLifecycleFileName[] = "repository-lifecycle.json";
inline constexpr char kLifecycleSchema[] = "tavrel.local-repository-lifecycle/v1";
// Open reads no further than this; persist refuses a document that would not
// fit, so the store never writes a file it could not open again.
inline constexpr size_t kLifecycleReadLimit = 1 << 20;

// The lifecycle state of a record.
using State = std::string;
inline constexpr std::string_view kStateRequestPending = "request_pending";
inline constexpr std::string_view kStateRepositoryCreated = "repository_created";
inline constexpr std::string_view kStatePolicyPending = "policy_pending";
inline constexpr std::string_view kStateUnattached = "unattached";
inline constexpr std::string_view kStateAttaching = "attaching";
inline constexpr std::string_view kStateAttached = "attached";
inline constexpr std::string_view kStateRelocating = "relocating";
inline constexpr std::string_view kStateReconciling = "reconciling";
inline constexpr std::string_view kStateDetaching = "detaching";
inline constexpr std::string_view kStateDeleting = "deleting";
inline constexpr std::string_view kStateDetached = "detached";
inline constexpr std::string_view kStateDeleted = "deleted";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateAbandoned = "abandoned";

inline constexpr std::string_view kPurposeUploadShelf = "upload_shelf";

// The not-found error of every operation that needs an existing record: one
// value, compared by identity (base::Is); it is also a missing-file error
// (base::IsNotExist).
const base::Error& ErrNotExist();

// Whether path names an item of an upload shelf in the server's form: a
// non-empty relative path of "/"-separated segments without backslash, colon
// or NUL, whose every segment is non-empty, neither "." nor "..", neither
// ".svn" nor ".tavrel" in any letter case, and ends in neither a blank nor a
// dot.
bool ValidShelfPath(std::string_view path);

// Where a fetched upload-shelf item goes.
struct ShelfPlacement {
  std::string ParentRepoID;
  std::string ParentRoot;
  std::string ParentURL;
  std::string RelativePath;
  friend bool operator==(const ShelfPlacement&, const ShelfPlacement&) = default;
};

// A pending download of one upload-shelf item on an upload-shelf record.
struct ShelfFetch {
  ShelfPlacement Placement;
  std::string ID;
  std::string UploadID;
  std::string RepoPath;
  std::string SHA256;
  int64_t Size = 0;
  std::string State;  // "queued", "running", "complete" or "failed"
  std::string Error;
  friend bool operator==(const ShelfFetch&, const ShelfFetch&) = default;
};

// One lifecycle record; the fields in the order the file writes them.
struct Record {
  localrepo::ShelfFetch ShelfFetch;
  std::string OperationID;
  std::string ServerID;
  std::string RepoID;
  std::string RepoURL;
  std::string Access;  // "r" or "rw"
  std::string Purpose;
  bool Sparse = false;
  std::string SparsePath;
  bool Anchor = false;
  bool ExplorerShortcut = false;
  std::string DisplayName;
  std::string LocalPath;
  std::string PendingLocalPath;
  bool RelocationQueued = false;
  std::string ConversionID;
  bool RelocationAdoptExisting = false;
  bool RelocationMoveExisting = false;
  bool RelocationPreserveRecovery = false;
  std::string PublicationRelocationSource;
  std::string PublicationRelocationProof;
  std::string RelocationCopyJournal;
  std::string DetachOperationID;
  bool DeleteRepository = false;
  bool DeleteLocal = false;
  bool ServerDeleteCompleted = false;
  std::string RetainUntil;
  bool RecoveryPrepared = false;
  std::string RecoveryKitPath;
  bool RecoveryDismissed = false;
  bool LocalCleanupCompleted = false;
  bool RemoteDeletionObserved = false;
  bool RemoteCleanupStarted = false;
  bool LocalProjectionDismissed = false;
  std::string PreservedCopyStatus;
  std::string PreservedAlternatePath;
  std::string ReconcileOperationID;
  bool LoadDumpApplyIgnorePolicy = false;
  std::optional<int64_t> LoadDumpKeepLastRevisions;
  localrepo::State State;
  std::string LastError;
  std::string LastErrorKey;
  base::Clock::WallTime CreatedAt{};
  base::Clock::WallTime UpdatedAt{};

  // Whether the record still stands in the way of a release without Explorer
  // point support: a conversion is reserved or running, or it is a point
  // that is neither deleted nor a finished detach.
  bool NeedsAnchorRetirement() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// What EnsureConfiguredAttached found or made.
struct EnsuredRecord {
  localrepo::Record Record;
  bool Created = false;
};

class Store {
 public:
  struct Options {
    // The store's only time source; the system clock when empty.
    std::shared_ptr<base::Clock> clock;
    // Takes the place of the final rename of a write (tests inject failures).
    std::function<base::Status(const std::filesystem::path& temp, const std::filesystem::path& target)> replace;
  };

  // Opens the store kept in the file at path (absolute). A missing file is an
  // empty store; nothing is written before the first change.
  [[nodiscard]] static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& path,
                                                                 Options options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads. Results are copies.
  std::vector<Record> List() const;
  std::optional<Record> Get(const std::string& operation_id) const;
  // The single active record of the repository: ErrNotExist with none,
  // "repository has multiple active lifecycle records" with several.
  [[nodiscard]] base::Result<Record> CurrentLifecycle(const std::string& server_id, const std::string& repo_id) const;
  // Whether a record of the repository carries the server's withdrawal.
  bool RemoteDeleted(const std::string& server_id, const std::string& repo_id) const;

  // Create and attach.
  [[nodiscard]] base::Result<Record> BeginCreate(const std::string& server_id, const std::string& display_name,
                                                 const std::string& local_path);
  [[nodiscard]] base::Result<Record> BeginCreateOperation(const std::string& operation_id, const std::string& server_id,
                                                          const std::string& display_name,
                                                          const std::string& local_path);
  [[nodiscard]] base::Result<Record> BeginAttach(const std::string& server_id, const std::string& repo_id,
                                                 const std::string& local_path, bool approval_required);
  [[nodiscard]] base::Result<Record> BeginSparseAttach(const std::string& server_id, const std::string& repo_id,
                                                       const std::string& local_path, const std::string& sparse_path,
                                                       bool approval_required);
  [[nodiscard]] base::Result<Record> BeginAnchorAttach(const std::string& server_id, const std::string& repo_id,
                                                       const std::string& local_path, bool approval_required);
  [[nodiscard]] base::Result<Record> BeginShelfAttach(const std::string& server_id, const std::string& repo_id,
                                                      const std::string& repo_url, const std::string& local_path);
  [[nodiscard]] base::Result<EnsuredRecord> EnsureConfiguredAttached(
      const std::string& server_id, const std::string& repo_id, const std::string& repo_url, const std::string& access,
      const std::string& local_path, const std::string& display_name);
  [[nodiscard]] base::Result<Record> MarkRepositoryCreated(const std::string& operation_id, const std::string& repo_id,
                                                           const std::string& repo_url);
  [[nodiscard]] base::Result<Record> ResumeCreate(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> ApproveAttach(const std::string& operation_id, const std::string& server_id,
                                                   const std::string& repo_id, const std::string& repo_url,
                                                   const std::string& access);
  [[nodiscard]] base::Result<Record> MarkAttached(const std::string& operation_id, const std::string& repo_id);
  // cause: the failure; an absent or blank one is refused.
  [[nodiscard]] base::Result<Record> MarkError(const std::string& operation_id,
                                               const std::optional<base::Error>& cause);
  [[nodiscard]] base::Result<Record> Retry(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> Abandon(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> AbandonForDroppedServer(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> MarkFullDepth(const std::string& server_id, const std::string& repo_id);

  // Relocation and reconcile.
  [[nodiscard]] base::Result<Record> BeginRelocation(const std::string& server_id, const std::string& repo_id,
                                                     const std::string& target, bool move_existing);
  [[nodiscard]] base::Result<Record> BeginLocate(const std::string& server_id, const std::string& repo_id,
                                                 const std::string& target);
  [[nodiscard]] base::Result<Record> QueueRelocation(const std::string& server_id, const std::string& repo_id,
                                                     const std::string& target);
  [[nodiscard]] base::Result<Record> QueueRecoveryRelocation(const std::string& server_id, const std::string& repo_id,
                                                             const std::string& target);
  [[nodiscard]] base::Result<Record> CompleteRelocation(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> FailRelocation(const std::string& operation_id,
                                                    const std::optional<base::Error>& cause);
  [[nodiscard]] base::Result<Record> BeginReconcile(const std::string& server_id, const std::string& repo_id,
                                                    bool apply_ignore_policy,
                                                    std::optional<int64_t> keep_last_revisions);
  [[nodiscard]] base::Result<Record> CompleteReconcile(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> FailReconcile(const std::string& operation_id,
                                                   const std::optional<base::Error>& cause);

  // Detach, deletion and recovery.
  [[nodiscard]] base::Result<Record> BeginDetach(const std::string& server_id, const std::string& repo_id,
                                                 bool delete_repository);
  [[nodiscard]] base::Result<Record> BeginDetachDeletingLocal(const std::string& server_id, const std::string& repo_id);
  [[nodiscard]] base::Result<Record> BeginDelete(const std::string& server_id, const std::string& repo_id,
                                                 const std::string& display_name);
  [[nodiscard]] base::Result<Record> MarkServerDeleted(const std::string& operation_id,
                                                       const std::string& retain_until);
  [[nodiscard]] base::Result<Record> MarkRecoveryPrepared(const std::string& operation_id,
                                                          const std::string& recovery_kit_path);
  [[nodiscard]] base::Result<Record> MarkLocalCleanupCompleted(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> CompleteDetach(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> RecordDetachError(const std::string& operation_id,
                                                       const std::optional<base::Error>& cause);
  [[nodiscard]] base::Result<Record> DismissRecovery(const std::string& server_id, const std::string& repo_id,
                                                     const std::string& detach_operation_id);

  // Conversion reservations. The expected record is the caller's last read
  // copy; an operation refuses when the stored record differs from it, so
  // each step is a compare-and-set.
  [[nodiscard]] base::Result<Record> QueueConversion(const Record& expected, const ConversionRecord& conversion);
  [[nodiscard]] base::Result<Record> StartConversion(const Record& expected);
  // conversion: in its final phase.
  [[nodiscard]] base::Result<Record> FinishConversion(const Record& expected, const ConversionRecord& conversion);
  // cause: the latest failure; none clears the last error.
  [[nodiscard]] base::Result<Record> RecordConversionError(const std::string& operation_id,
                                                           const std::string& conversion_id,
                                                           const std::optional<base::Error>& cause);
  [[nodiscard]] base::Result<Record> DeferConversion(const Record& expected, const ConversionRecord& conversion);

  // A running relocation: the queued move's start and deferral, the journal
  // of a move across file systems, and the binding of a stopped publication
  // to the move.
  [[nodiscard]] base::Result<Record> StartQueuedRelocation(const Record& expected);
  [[nodiscard]] base::Result<Record> DeferQueuedRelocation(const Record& expected);
  // Gives the move its journal path, "moves/<random UUID>.json" beside the
  // lifecycle file, once; a resumed move keeps it.
  [[nodiscard]] base::Result<Record> BeginRelocationCopy(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> CompleteRelocationCopyCleanup(const std::string& operation_id,
                                                                   const std::string& journal_path);
  [[nodiscard]] base::Status RecordRelocationCopyError(const std::string& operation_id,
                                                       const std::optional<base::Error>& cause);
  // proof: 64 lower-case hexadecimal digits.
  [[nodiscard]] base::Result<Record> BindRelocationPublication(const Record& expected, const std::string& proof);
  [[nodiscard]] base::Result<Record> CompletePublicationRelocation(const Record& expected);

  // The server's withdrawal of a repository and the metadata clean-up of its
  // preserved copies. Each holds the lock for its whole run and writes the
  // file itself; a failed write puts back every record it changed.
  [[nodiscard]] base::Status ObserveRemoteDeletion(const std::string& server_id, const std::string& repo_id);
  [[nodiscard]] base::Status RecordPreservedCopyStatus(const std::string& operation_id, const std::string& status);
  [[nodiscard]] base::Status CheckRemoteCleanupPaths(const std::string& operation_id) const;
  [[nodiscard]] base::Status BeginRemoteCleanup(const std::string& operation_id, const std::string& status);
  [[nodiscard]] base::Status RecordRemoteCleanupError(const std::string& operation_id, const base::Error& cause);
  [[nodiscard]] base::Status CompleteRemoteCleanup(const std::string& operation_id);
  [[nodiscard]] base::Result<Record> DismissRemoteDeletedCopy(const std::string& server_id, const std::string& repo_id);

  // Upload-shelf fetches on a shelf's record. sha256: 64 hexadecimal digits
  // of either case (stored in lower case).
  [[nodiscard]] base::Result<Record> QueueShelfFetch(const std::string& operation_id, const std::string& upload_id,
                                                     const std::string& item_path, const std::string& sha256,
                                                     int64_t size,
                                                     const std::optional<ShelfPlacement>& placement = std::nullopt);
  // state: "running", "complete" or "failed"; cause: the failure's text.
  [[nodiscard]] base::Result<Record> SetShelfFetchState(const std::string& operation_id, const std::string& fetch_id,
                                                        const std::string& state,
                                                        const std::optional<base::Error>& cause = std::nullopt);

  // Explorer points.
  [[nodiscard]] base::Result<Record> SetExplorerShortcut(const std::string& operation_id, bool shown);
  [[nodiscard]] base::Status CheckAnchorRetirement() const;
  [[nodiscard]] base::Status CheckServerAnchorRetirement(const std::string& server_id) const;
  // After success no new Explorer point record may begin until the process
  // ends; nothing is written.
  [[nodiscard]] base::Status RetireAnchors();

 private:
  using Mutation = std::function<base::Status(Record&)>;

  Store(std::filesystem::path path, Options options);
  base::Clock::WallTime now() const;

  [[nodiscard]] base::Result<Record> update(const std::string& operation_id, const Mutation& mutate);
  [[nodiscard]] base::Result<Record> begin(Record record);
  [[nodiscard]] base::Result<Record> beginLocked(Record record);
  [[nodiscard]] base::Result<Record> currentLifecycleLocked(const std::string& server_id,
                                                            const std::string& repo_id) const;
  // Validates next, stores it in place of its previous version (or as new)
  // and writes the file; on failure the previous state comes back.
  [[nodiscard]] base::Result<Record> storeLocked(Record next);
  [[nodiscard]] base::Status persist() const;
  [[nodiscard]] base::Result<Record> beginRelocation(const std::string& server_id, const std::string& repo_id,
                                                     const std::string& target, bool adopt, bool move, bool queue,
                                                     bool preserve_recovery);
  [[nodiscard]] base::Result<Record> beginDetachLocked(const std::string& server_id, const std::string& repo_id,
                                                       bool delete_repository);
  [[nodiscard]] base::Status checkAnchorRetirementLocked(const std::string* server_id) const;
  // Puts the changed records in place of their stored versions and writes
  // the file once; on failure every one of them goes back.
  [[nodiscard]] base::Status replaceLocked(const std::vector<Record>& changed);
  // The record of an operation whose withdrawal was observed; ErrNotExist
  // otherwise.
  [[nodiscard]] base::Result<Record> withdrawnLocked(const std::string& operation_id) const;

  bool anchorsRetired_ = false;
  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::map<std::string, Record> records_;
  std::shared_ptr<base::Clock> clock_;
  std::function<base::Status(const std::filesystem::path&, const std::filesystem::path&)> replace_;
};

}  // namespace tavrel::localrepo
