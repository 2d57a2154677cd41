// repo_state.hpp: the live record of one repository in the contract server.
//
// A RepoState holds what the server's projection says about a repository,
// what its running instance reports, and the working-copy port and status
// hooks through which contract handlers and the Explorer provider reach
// that instance without knowing it. Nothing here is durable: records are
// rebuilt from projections and instance callbacks after every start, and
// the few files a snapshot reads belong to the publication engine.
//
// Locking: one read/write lock per record guards every field but the two
// identities. The port and the hooks are copied under the lock and always
// called after it is released, so they may read the record itself. State
// events of one record leave in the order of the changes (SetState and
// SetPassportIssues emit while holding the lock; emitting never blocks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::ipcserver {

class Server;

// No working-copy port, or one without the operation: "working copy is not
// running".
const base::Error& ErrDepthUnavailable();
// The refusals of the rename hook.
const base::Error& ErrRenameNameUnportable();
const base::Error& ErrRenameTargetExists();
const base::Error& ErrRenameBlockedInUse();

// The server-side locks of one repository as last projected, with the flags
// of how far they can be trusted.
struct ReservationSnapshot {
  std::vector<contract::v1::Reservation> Reservations;
  bool Stale = false;
  bool Offline = false;
  bool Detached = false;
  bool NotActive = false;
  bool Unknown = false;
  base::WallTime AsOf{};
  std::string Generation;
  friend bool operator==(const ReservationSnapshot&, const ReservationSnapshot&) = default;
};

// One repository as a server's projection presents it (no wire form).
struct ProjectedRepo {
  std::string ID;
  std::string DisplayName;
  std::string URL;
  std::string Access;
  std::string State;
  std::string OwnerRealmID;
  std::string AttachmentPolicy;
  std::string EditingPolicy;
  std::string Purpose;
  std::string ParentRepoID;
  bool Attached = false;
  std::string PendingLocalPath;
  bool ServerDeleted = false;
  bool LocalCleanupPending = false;
  bool LocalCopyPreserved = false;
  std::string LocalCopyStatus;
  std::string RetainUntil;
  std::string RecoveryOperationID;
  bool RecoveryAvailable = false;
  bool RecoveryPending = false;
  std::string CleanupError;
  std::string LifecycleOperationID;
  std::string LifecycleError;
  bool CanRetryLifecycle = false;
  bool CanAbandonLifecycle = false;
};

// The hook types. An empty function is "not installed".
using Operation = std::function<base::Status()>;
using RenameUnportableFunc =
    std::function<base::Status(const base::Context&, const std::string& path, const std::string& new_name)>;
using AnchorBlocksSource = std::function<std::vector<contract::v1::AnchorDownloadBlock>()>;
using AnchorDamageSource = std::function<std::optional<contract::v1::AnchorDamage>()>;
using AnchorRuntimeSource = std::function<std::optional<contract::v1::AnchorRuntimeStatus>()>;
// Answers the holder text of the lock or unlock.
using LockFunc = std::function<base::Result<std::string>(const base::Context&, const std::vector<std::string>& paths)>;
using ReservationListFunc = std::function<base::Result<ReservationSnapshot>(const base::Context&)>;
using ReservationReleaseFunc = std::function<base::Status(const base::Context&, const std::string& path,
                                                          const std::string& expected_token, bool confirm_risk)>;
using RecoveryStatsFunc = std::function<contract::v1::RecoveryStats()>;
// (bytes, known) as the scanner last measured them.
using WorkingCopySizeFunc = std::function<std::pair<int64_t, bool>()>;
using ChangeStormFunc = std::function<std::optional<contract::v1::ChangeStormStatus>()>;
// What keeps the scanner of the working copy from doing its work, if anything.
using ScannerFaultFunc = std::function<std::optional<std::string>()>;
using LocalStatusConfirm = std::function<base::Status(const std::vector<client::StatusEntry>&)>;
using FileDeleteOperation = std::function<base::Status(const watcher::FileDeleteSnapshot&)>;
using TreeMoveOperation = std::function<base::Status(const watcher::TreeMoveSnapshot&)>;
using IntentPlanFunc = std::function<base::Result<contract::v1::IntentPlan>(const base::Context&)>;
using IntentApplyFunc = std::function<base::Result<contract::v1::IntentApplyResult>(
    const base::Context&, const std::string& plan_id, const std::string& choice)>;
using CommitRecoveryPlanFunc = std::function<base::Result<contract::v1::CommitRecoveryPlan>(const base::Context&)>;
using CommitRecoveryApplyFunc = std::function<base::Result<contract::v1::CommitRecoveryApplyResult>(
    const base::Context&, const std::string& plan_id, const std::string& choice)>;

// What a port answers for an operation it does not offer; the record then
// answers as it does without a port.
const base::Error& ErrNotOffered();

// The operations a running instance offers on its working copy. A record
// holds one port: the instance installs it once its working copy is ready
// and takes it out whole when the copy goes missing or the instance stops,
// so no operation outlives the copy it reaches.
//
// Every default offers nothing: the operations that name the repository in
// their refusal fail with ErrNotOffered, the others answer as the record
// does without a port. The record calls a port without holding its lock, so
// an operation may read or change the record.
class WorkingCopyPort {
 public:
  virtual ~WorkingCopyPort() = default;

  // Answers the holder text of the lock or unlock.
  virtual base::Result<std::string> Lock(const base::Context& ctx, const std::vector<std::string>& paths);
  virtual base::Result<std::string> Unlock(const base::Context& ctx, const std::vector<std::string>& paths);
  virtual base::Status ReleaseReservation(const base::Context& ctx, const std::string& path,
                                          const std::string& expected_token, bool confirm_risk);
  // Answers the revision of the commit that carried the comment.
  virtual base::Result<int64_t> Publish(const base::Context& ctx, const std::string& comment);

  // Without the offer these fail with ErrDepthUnavailable.
  virtual base::Status SetDepth(const base::Context& ctx, const std::string& path, const std::string& depth);
  virtual base::Status Adopt(const base::Context& ctx, const std::string& path, int64_t revision);
  // The same for a file a program wrote over its remote placeholder: its
  // bytes are the user's change of the file at revision, with no delivery
  // to prove.
  virtual base::Status AdoptWritten(const base::Context& ctx, const std::string& path, int64_t revision);
  // Many files at one revision: each path's own outcome, or a failure for
  // what stopped them all. Without a batch of its own, one Adopt a path.
  virtual base::Result<std::vector<base::Status>> AdoptPaths(const base::Context& ctx,
                                                             const std::vector<std::string>& paths, int64_t revision);
  virtual base::Status WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                                       const LocalStatusConfirm& confirm);
  virtual base::Status WithLocalSubtreeStatus(const base::Context& ctx, const std::string& path,
                                              const LocalStatusConfirm& confirm);
  virtual base::Status WithLocalMetadataGuard(const base::Context& ctx, const Operation& operation);
  // completion may be empty.
  virtual base::Status WithFileRelease(const base::Context& ctx, const std::string& path, bool recovery,
                                       const Operation& operation, const Operation& completion);
  // recovery is null outside a recovery; completion may be empty.
  virtual base::Status WithFileDelete(const base::Context& ctx, const std::string& source,
                                      const watcher::FileDeleteSnapshot* recovery, const FileDeleteOperation& operation,
                                      const Operation& completion);
  virtual base::Status WithTreeMutation(const base::Context& ctx, const std::string& source,
                                        const std::string& destination, const watcher::TreeMoveSnapshot* recovery,
                                        const TreeMoveOperation& operation, const Operation& completion);

  // The two resolutions are asked before their commands read a payload:
  // Offers... says whether the plan and apply below may be called.
  virtual bool OffersIntents() const { return false; }
  virtual base::Result<contract::v1::IntentPlan> PlanIntents(const base::Context& ctx);
  virtual base::Result<contract::v1::IntentApplyResult> ApplyIntents(const base::Context& ctx,
                                                                     const std::string& plan_id,
                                                                     const std::string& choice);
  virtual bool OffersCommitRecovery() const { return false; }
  // Shown in the status whether or not the resolution is offered.
  virtual bool CommitRecoveryRequired() { return false; }
  virtual base::Result<contract::v1::CommitRecoveryPlan> PlanCommitRecovery(const base::Context& ctx);
  virtual base::Result<contract::v1::CommitRecoveryApplyResult> ApplyCommitRecovery(const base::Context& ctx,
                                                                                    const std::string& plan_id,
                                                                                    const std::string& choice);

  // Without the offer: no notices, and an acknowledgement succeeds.
  virtual base::Result<std::vector<contract::v1::Notice>> Notices();
  virtual base::Status AckNotice(const std::string& notice_id);
};

// What the intent and commit-recovery commands read of a record in one
// look: whether it may be resolved at all, and the two operations (empty
// when the record's port does not offer them).
template <class Plan, class Apply>
struct ResolutionHooks {
  bool attached = false;
  std::string access;
  bool server_deleted = false;
  Plan plan;
  Apply apply;
};
using IntentHooks = ResolutionHooks<IntentPlanFunc, IntentApplyFunc>;
using CommitRecoveryHooks = ResolutionHooks<CommitRecoveryPlanFunc, CommitRecoveryApplyFunc>;

class RepoState {
 public:
  // server may be null: the record then stores every value but emits
  // nothing.
  RepoState(Server* server, std::string id, std::string server_id)
      : server_(server), id_(std::move(id)), server_id_(std::move(server_id)) {}
  RepoState(const RepoState&) = delete;
  RepoState& operator=(const RepoState&) = delete;

  // Fixed at creation; read without the lock.
  const std::string& ID() const { return id_; }
  const std::string& ServerID() const { return server_id_; }
  std::string ProjectedState() const;

  // ---- plain setters (no event) ----
  void SetProjection(std::string url, std::string access);
  void SetEditingPolicy(std::string policy);
  void SetPurpose(std::string purpose);
  void SetParentRepoID(std::string id);
  void SetSparse(bool sparse);
  void SetConnectivity(std::string connectivity);
  void SetHeadRev(int64_t revision);
  void SetConflicts(int64_t count);
  void SetLastSyncAt(base::WallTime at);
  void SetUnportableNames(std::vector<contract::v1::UnportableName> names);
  void SetCurrentOp(std::optional<std::string> op);
  // Only while not attached; an attached record keeps its working copy.
  void SetPendingLocalPath(std::string path);
  void SetDeletionMetadata(bool server_deleted, bool cleanup_pending, std::string retain_until,
                           std::string recovery_operation_id, bool recovery_available, bool recovery_pending,
                           std::string cleanup_error);
  void SetLocalCopyPreservation(bool preserved, std::string status);
  // Also bumps the repair generation, so an unfinished repair presentation
  // goes stale.
  void SetLifecycleRepairMetadata(std::string operation_id, std::string error, bool can_retry, bool can_abandon);
  // The projection's view of the record (see repo_state.cpp).
  void SetProjectedMetadata(std::string display_name, std::string url, std::string access, std::string projected_state,
                            std::string owner_realm_id, std::string attachment_policy, bool attached);

  // ---- pushed values with events ----
  void SetState(std::string state);
  void SetCycle(contract::v1::CycleStatus cycle);
  void SetPublishProgress(std::optional<contract::v1::PublishProgress> progress);
  void SetReconcileProgress(std::optional<contract::v1::ReconcileProgress> progress);
  void EmitEvent(std::string type, std::optional<base::json::Value> payload = std::nullopt);
  // Emits a payload-less "repo.state_changed" when the status changed.
  void SetWorkingCopyRecovery(std::optional<contract::v1::WorkingCopyRecoveryStatus> status);
  // Emits "repo.state_changed" with the effective states on every change.
  void SetPassportIssues(std::vector<contract::v1::PassportIssue> issues);

  // ---- the working copy ----
  // The instance's working copy is ready: every working-copy operation goes
  // through port from now on. Null takes them all out at once.
  void SetWorkingCopyPort(std::shared_ptr<WorkingCopyPort> port);
  // The working copy went missing: the port goes, and the reservation list
  // of the attached record answers unknown until a port is installed again
  // (there is no local state to show its rows against). Shows the record as
  // waiting for the copy ("interaction_required", "working_copy_missing").
  void MarkWorkingCopyMissing();

  // ---- hooks kept apart from the port (an empty function removes one) ----
  // Status sources and the rename of an unportable name: they stay through
  // a missing working copy (a status still reads them) and go with the
  // scanner that feeds them when the instance stops.
  void SetRenameUnportableFunc(RenameUnportableFunc fn);
  void SetAnchorBlocksSource(AnchorBlocksSource fn);
  void SetAnchorDamageSource(AnchorDamageSource fn);
  void SetAnchorRuntimeSource(AnchorRuntimeSource fn);
  void SetRecoveryStatsFunc(RecoveryStatsFunc fn);
  void SetWorkingCopySizeFunc(WorkingCopySizeFunc fn);
  void SetChangeStormFunc(ChangeStormFunc fn);
  // An active repository whose scanner reports a fault reads "degraded":
  // its local changes are not seen while it lasts.
  void SetScannerFaultFunc(ScannerFaultFunc fn);
  // The server's reservations as the reservation lane projects them; wired
  // for every repository of a server's view, with or without an instance,
  // and kept through a detachment.
  void SetReservationListFunc(ReservationListFunc fn);

  // ---- hook-calling methods ----
  [[nodiscard]] base::Status RenameUnportable(const base::Context& ctx, const std::string& path,
                                              const std::string& new_name);
  [[nodiscard]] base::Result<std::string> Lock(const base::Context& ctx, const std::vector<std::string>& paths);
  [[nodiscard]] base::Result<std::string> Unlock(const base::Context& ctx, const std::vector<std::string>& paths);
  // Without a list, or while the working copy is missing: a snapshot with
  // only Unknown set, no error.
  [[nodiscard]] base::Result<ReservationSnapshot> ListReservations(const base::Context& ctx);
  [[nodiscard]] base::Status ReleaseReservation(const base::Context& ctx, const std::string& path,
                                                const std::string& expected_token, bool confirm_risk);
  [[nodiscard]] base::Result<int64_t> Publish(const base::Context& ctx, const std::string& comment);
  [[nodiscard]] base::Status SetDepth(const base::Context& ctx, const std::string& path, const std::string& depth);
  [[nodiscard]] base::Status Adopt(const base::Context& ctx, const std::string& path, int64_t revision);
  [[nodiscard]] base::Status AdoptWritten(const base::Context& ctx, const std::string& path, int64_t revision);
  [[nodiscard]] base::Result<std::vector<base::Status>> AdoptPaths(const base::Context& ctx,
                                                                   const std::vector<std::string>& paths,
                                                                   int64_t revision);
  [[nodiscard]] base::Status WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                                             const LocalStatusConfirm& confirm);
  [[nodiscard]] base::Status WithLocalSubtreeStatus(const base::Context& ctx, const std::string& path,
                                                    const LocalStatusConfirm& confirm);
  [[nodiscard]] base::Status WithLocalMetadataGuard(const base::Context& ctx, const Operation& operation);
  // At most one completion; more than one is refused like a missing hook.
  [[nodiscard]] base::Status WithFileRelease(const base::Context& ctx, const std::string& path, bool recovery,
                                             const Operation& operation, const std::vector<Operation>& completions);
  [[nodiscard]] base::Status WithFileDelete(const base::Context& ctx, const std::string& source,
                                            const watcher::FileDeleteSnapshot* recovery,
                                            const FileDeleteOperation& operation, const Operation& completion);
  [[nodiscard]] base::Status WithTreeMutation(const base::Context& ctx, const std::string& source,
                                              const std::string& destination, const watcher::TreeMoveSnapshot* recovery,
                                              const TreeMoveOperation& operation, const Operation& completion);
  // Without a port: no notices, and an acknowledgement succeeds.
  [[nodiscard]] base::Result<std::vector<contract::v1::Notice>> Notices();
  [[nodiscard]] base::Status AckNotice(const std::string& notice_id);

  // ---- records for the contract ----
  contract::v1::RepoStatus Snapshot();
  contract::v1::RepoSummary Summary();

  // ---- package-internal (registry and handlers) ----
  // The fields of a freshly attached record (registry only).
  void initAttached(std::string url, std::string local_path, std::string access, std::string display_name);
  // Connectivity "online", nothing else (registry only).
  void initProjected();
  // Unattached; working copy and current operation gone, lock, unlock and
  // release refused; state "policy_pending" or "unattached".
  void markDetached();
  // (generation, true) when the lifecycle fields still equal before's; the
  // error and both offers are then hidden while the repair runs.
  std::pair<uint64_t, bool> beginLifecycleRepair(const contract::v1::RepoSummary& before);
  // False when another change came in since generation; otherwise restores
  // previous's lifecycle fields, or clears them without previous.
  bool finishLifecycleRepair(uint64_t generation, const std::optional<contract::v1::RepoSummary>& previous);
  IntentHooks intentHooks() const;
  CommitRecoveryHooks commitRecoveryHooks() const;
  // The installed working-copy port, null without one.
  std::shared_ptr<WorkingCopyPort> port() const;

 private:
  // Fills the record's presence into either resolution's hooks and answers
  // the port, both read under one lock (repo_state.cpp).
  template <typename Hooks>
  std::shared_ptr<WorkingCopyPort> presenceInto(Hooks& h) const;
  // The state with passport issues taken into account.
  static std::string effectiveState(const std::string& state, bool has_issues);
  // True for an attached record with a working copy whose state is active
  // and whose working copy has a local mutation in flight, or whose scanner
  // cannot do its work: it then reads "degraded".
  bool degradedLocked(const std::string& state) const;
  // The port for a lock, unlock or release (null after a detachment until
  // a port is installed again), and the access beside it.
  std::shared_ptr<WorkingCopyPort> lockPort(std::string& access) const;
  void emit(std::string type, std::optional<base::json::Value> payload);

  std::optional<contract::v1::WorkingCopyRecoveryStatus> working_copy_recovery_;
  mutable std::shared_mutex mu_;
  Server* server_;
  const std::string id_;
  std::string url_;
  std::string local_path_;
  const std::string server_id_;
  std::string access_;
  std::string display_name_;
  bool attached_ = false;
  std::string owner_realm_id_;
  std::string attachment_policy_;
  std::string editing_policy_;
  std::string purpose_;
  std::string parent_repo_id_;
  std::string projected_state_;
  bool server_deleted_ = false;
  bool local_copy_preserved_ = false;
  std::string local_copy_status_;
  bool local_cleanup_pending_ = false;
  std::string retain_until_;
  std::string recovery_operation_id_;
  bool recovery_available_ = false;
  bool recovery_pending_ = false;
  std::string cleanup_error_;
  std::string lifecycle_operation_id_;
  std::string lifecycle_error_;
  bool can_retry_lifecycle_ = false;
  bool can_abandon_lifecycle_ = false;
  uint64_t lifecycle_repair_generation_ = 0;
  std::string state_;
  std::string connectivity_;
  int64_t head_rev_ = 0;
  int64_t conflicts_ = 0;
  std::vector<contract::v1::UnportableName> unportable_;
  RenameUnportableFunc rename_unportable_fn_;
  base::WallTime last_sync_at_{};
  std::optional<std::string> current_op_;
  contract::v1::CycleStatus cycle_;
  std::optional<contract::v1::PublishProgress> publish_progress_;
  std::optional<contract::v1::ReconcileProgress> reconcile_progress_;
  std::vector<contract::v1::PassportIssue> passport_issues_;
  AnchorBlocksSource anchor_blocks_fn_;
  AnchorDamageSource anchor_damage_fn_;
  AnchorRuntimeSource anchor_runtime_fn_;
  ReservationListFunc reservation_list_fn_;
  std::shared_ptr<WorkingCopyPort> port_;
  bool working_copy_missing_ = false;
  bool locks_withdrawn_ = false;
  RecoveryStatsFunc recovery_stats_fn_;
  WorkingCopySizeFunc working_copy_size_fn_;
  ChangeStormFunc change_storm_fn_;
  ScannerFaultFunc scanner_fault_fn_;
  bool sparse_ = false;
};

// The state files a snapshot reads (package functions, kept here for the
// error list and the tests).
// The revision in a head.rev file; 0 when missing or not a number.
int64_t readRevFile(const std::filesystem::path& path);
// The counts and bytes of a commit cache file; all zero when it cannot be
// read or is not a cache.
contract::v1::PendingStats readPendingStats(const std::filesystem::path& path);
// The last n non-empty lines of an errors.jsonl file, with confirmed
// recoveries resolved; empty when the file cannot be opened.
std::vector<std::string> readLastErrors(const std::filesystem::path& path, size_t n);

}  // namespace tavrel::ipcserver
