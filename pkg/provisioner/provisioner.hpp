// provisioner.hpp: the daemon's repository provisioner.
//
// The lifecycle service only writes durable lifecycle records and hands their
// operation identifiers over; the provisioner's single worker task reads each
// record and carries out what its state calls for (create a repository,
// attach a working copy, reconcile it after a dump load, detach or delete
// it, and, through hooks installed by the later parts of the daemon,
// relocate, fetch shelf items, convert), then hands every repository it leaves attached to the dynamic
// supervisor. Everything an operation needs to resume is in the two stores,
// so a restart loses nothing: the restoration enqueues every unfinished
// operation again and hands every attached repository over.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/client.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/lifecycle_svn.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/provisioning/import.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/repoinstances/deps.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/statelane/attachment.hpp"

namespace tavrel::provisioner {

// Room in the operation queue; Enqueue drops beyond it.
inline constexpr size_t kProvisionerQueueCapacity = 32;
// The worker's timers.
inline constexpr std::chrono::seconds kRelocationRetryInterval{2};
inline constexpr std::chrono::seconds kCleanupRetryInterval{30};
// A deletion whose server step failed (the server ended the exchange with a
// failure, refused it, or had no profile here) is sent again inside the
// running daemon: first after kDeletionResendFirst, then after twice the
// previous wait up to kDeletionResendCap, kDeletionResendAttempts times in
// all. After that it keeps its last error until a repair or the next start.
inline constexpr std::chrono::seconds kDeletionResendFirst{30};
inline constexpr std::chrono::minutes kDeletionResendCap{15};
inline constexpr int kDeletionResendAttempts = 8;
// Test setting: a duration text ("200ms") from 1 ms to kDeletionResendFirst
// that replaces the first wait, so that end-to-end tests need not wait it
// out; the back-off doubles from it.
inline constexpr char kDeletionResendEnv[] = "TAVREL_TEST_DELETION_RESEND";

// The setting's value (value null: unset); a text that is not such a
// duration is none too, and logged.
std::optional<base::Clock::Duration> DeletionResendSetting(const char* value);

// Per import commit of a new repository.
inline constexpr int kCreationBatchFiles = 100;
inline constexpr int64_t kCreationBatchBytes = int64_t{512} << 20;
// The folder of the conversion journals in the daemon's state folder.
inline constexpr char kConversionFolderName[] = "wc-conversions";
// One control exchange of a creation.
inline constexpr std::chrono::seconds kCreationControlTimeout{30};

namespace detail {

// "queued creation intent no longer active": nothing is left to do.
const base::Error& errCreationIntentEnded();

// A recovery kit as the deletion sees it. A draft holds the detach
// operation, the recovery server's address, the pinned host key and a fresh
// key pair; a final kit also holds the realm and the archive manifest. Kit
// carries the kit package's own value from one hook to the next.
struct recoveryKitView {
  std::string OperationID;
  std::string ServerAddress;
  std::string PublicKey;  // the public-key line
  std::any Kit;
};

// The registry entry of a final kit (the schema is the registry's own).
struct recoveryRegistryEntry {
  std::string OperationID;  // the detach operation identifier
  std::string ServerID;
  std::string ServerName;  // the profile's display name
  std::string KitPath;
  std::string AdminContact;  // empty here
  int64_t ArchiveCount = 0;
  std::string DownloadUntil;
  std::string AdminGraceUntil;
};

// What a deletion needs of the recovery kits. Until every member is set the
// kit cannot be made: a deletion whose server keeps archives then stays
// durable in "deleting" and is logged once.
struct recoveryKitHooks {
  // The kit stored at path; an error for which base::IsNotExist holds when
  // there is no file.
  std::function<base::Result<recoveryKitView>(const std::string& path)> loadDraft;
  // A new draft with a fresh key pair and no realm.
  std::function<base::Result<recoveryKitView>(const std::string& operation_id, const std::string& server_address,
                                              const std::string& host_key)>
      createDraft;
  // The final kit; refuses a manifest of another operation or realm.
  std::function<base::Result<recoveryKitView>(const recoveryKitView& draft,
                                              const control::v1::RealmRecoveryManifest& manifest)>
      finalize;
  std::function<base::Status(const std::string& path, const recoveryKitView& kit)> store;
  std::function<base::Status(const std::string& registry_root, const recoveryRegistryEntry& entry)> put;

  bool Available() const { return loadDraft && createDraft && finalize && store && put; }
};

}  // namespace detail

// The operations that later parts of the daemon carry out. A branch whose
// hook is empty leaves the durable record as it is (so the operation resumes
// once the hook exists) and logs a warning; nothing is faked.
struct ProvisionerOperationHooks {
  // Dispatch branches, each on the operation's own context.
  std::function<base::Status(const base::Context&, const localrepo::Record&)> runConversion;
  std::function<base::Status(const base::Context&, const localrepo::Record&)> runQueuedRelocation;
  std::function<base::Status(const base::Context&, const localrepo::Record&, const clientprofile::Profile&)>
      runRelocate;
  std::function<base::Status(const base::Context&, const localrepo::Record&, const clientprofile::Profile&)>
      runShelfFetch;
  // The worker's timers.
  std::function<void(const base::Context&)> requeuePendingRelocations;
  std::function<base::Status(const base::Context&, const localrepo::Record&)> cleanupCrossVolumeMove;
  // The recovery kit of a deletion.
  detail::recoveryKitHooks recoveryKit;
};

// The hooks of the Explorer provider and of the contract server that the
// later parts of the lifecycle operations call; each may be empty.
struct ProvisionerAnchorHooks {
  std::function<void(const std::string& operation_id)> conversionChanged;
  std::function<bool(const localrepo::Record&)> conversionReady;
  std::function<base::Status(const base::Context&, const localrepo::Record&)> detachAnchor;
  std::function<base::Status(const base::Context&, const localrepo::Record&)> quiesceAnchor;
  std::function<void(const base::Context&, const localrepo::Record&, const std::string& phase)> traceAnchorRelocation;
  std::function<void()> anchorChanged;
  std::function<bool(const std::string& server_id)> anchorEnabled;
  repoinstances::ProjectWorkItemFunc projectAnchorWorkItem;
  repoinstances::CompleteWorkItemsFunc completeAnchorWorkItems;
  // The revision a read-write anchor's publication merges at.
  repoinstances::AnchorBoundRevisionFunc anchorBoundRevision;
  std::function<base::Status(const localrepo::Record&)> relocationCheck;
  // Absent: the plain rename.
  std::function<base::Status(const std::string& source, const std::string& target)> moveWorkingCopy;
};

namespace detail {

// The Subversion client of one creation (log scope "svn:provisioning:" and
// the operation identifier).
using provisioningSVNFactory =
    std::function<std::shared_ptr<client::Client>(const clientprofile::Profile&, const std::string& operation_id)>;
// The control client of one creation.
using controlFactory =
    std::function<base::Result<std::shared_ptr<controlclient::Exchanger>>(const clientprofile::Profile&)>;
// The control client of a deletion's tickets: the SSH client of the profile
// with the long time-out of server work that can outlast a connection.
base::Result<std::shared_ptr<controlclient::Exchanger>> defaultDeletionControl(const clientprofile::Profile& profile);

}  // namespace detail

// Lock order of the provisioner. A thread holding one of these mutexes may
// take only those further down the list, never one above it;
// base::OrderedMutex checks this in debug builds and aborts naming both:
//   1. detachMu_    the detach turn: one detach, deletion or clean-up retry
//                   at a time; outermost, held across the whole run (the
//                   supervisor's quiesce, the Explorer hook, the server's
//                   tickets, the recovery kit); the kit's warning takes
//                   kitWarnedMu_ under it
//   2. mu_          profiles, the queue and the running operations; shared
//                   for reading
//   3. kitWarnedMu_ the deletions whose missing kit was reported
//   4. resendMu_    the resend schedule of failed deletions
//   5. importMu_    the progress of initial imports
// Ranks 2 to 5 are leaves: under them only the stores, the wake-ups and the
// cancel functions are called, which take none of these. The local-intent
// lock is not among them: no provisioner mutex is held while it is waited
// for.
inline constexpr int kRankProvisionerDetach = 1;
inline constexpr int kRankProvisionerState = 2;
inline constexpr int kRankProvisionerKitWarned = 3;
inline constexpr int kRankProvisionerResend = 4;
inline constexpr int kRankProvisionerImport = 5;

class DaemonProvisioner {
 public:
  // The detach turn, held.
  using DetachLock = std::unique_lock<base::OrderedMutex>;

  // One running operation.
  struct provisionerOperation {
    std::string serverID;
    std::string repoID;
    base::CancelFunc cancel;
    base::Signal done;  // fired once the entry is gone
  };

  // provisioning may be null. A later profile of the same server replaces an
  // earlier one. conversion_root: the folder of the conversion journals.
  DaemonProvisioner(std::shared_ptr<localrepo::Store> local, std::shared_ptr<provisioning::Store> provisioning,
                    const std::vector<clientprofile::Profile>& profiles, std::string conversion_root = "");
  DaemonProvisioner(const DaemonProvisioner&) = delete;
  DaemonProvisioner& operator=(const DaemonProvisioner&) = delete;

  // Wiring, before Run.
  void SetAdmission(runtime::Admission* admission) { admission_ = admission; }
  void SetAttachments(std::shared_ptr<statelane::AttachmentQueue> q) { attachments_ = std::move(q); }
  void SetRecoveryRegistryRoot(std::string root) { recoveryRoot_ = std::move(root); }
  void SetAttachmentSVNFactory(detail::attachmentSVNFactory f) { newAttachmentSVN_ = std::move(f); }
  void SetProvisioningSVNFactory(detail::provisioningSVNFactory f) { newProvisioningSVN_ = std::move(f); }
  void SetControlFactory(detail::controlFactory f) { newControl_ = std::move(f); }
  void SetDeletionControlFactory(detail::controlFactory f) { newDeletionControl_ = std::move(f); }
  void SetOperationHooks(ProvisionerOperationHooks h) { hooks_ = std::move(h); }
  void SetAnchorHooks(ProvisionerAnchorHooks h) { anchorHooks_ = std::move(h); }
  // The first wait before a failed deletion is sent again.
  void SetDeletionResendFirst(base::Clock::Duration d) { deletionResendFirst_ = d; }

  const ProvisionerAnchorHooks& AnchorHooks() const { return anchorHooks_; }
  const std::string& RecoveryRegistryRoot() const { return recoveryRoot_; }
  const std::string& ConversionRoot() const { return conversionRoot_; }
  // Waits for the detach turn that every detach, deletion and clean-up
  // retry runs in; while the caller holds it, none of them runs.
  [[nodiscard]] DetachLock lockDetach() { return DetachLock(detachMu_); }
  // The local-intent lock shared with the lifecycle service and the
  // Explorer provider; it counts the creation waiters.
  const std::shared_ptr<LocalIntentLock>& LocalIntent() const { return localIntent_; }
  const std::shared_ptr<localrepo::Store>& Local() const { return local_; }
  const std::shared_ptr<provisioning::Store>& Provisioning() const { return provisioning_; }

  // The worker task; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Asks the worker to run an operation; never blocks. Not while mu_ is held.
  void Enqueue(const std::string& operation_id);

  void AddProfile(const clientprofile::Profile& profile);
  // Forgets the server's profile and cancels its running operations without
  // waiting.
  void RemoveProfile(const std::string& server_id);
  std::optional<clientprofile::Profile> Profile(const std::string& server_id) const;
  std::string ClientID(const std::string& server_id) const;
  // Cancels every running operation of the repository and waits until each
  // has ended, or for ctx.
  [[nodiscard]] base::Status StopRepository(const base::Context& ctx, const std::string& server_id,
                                            const std::string& repo_id);
  // The latest progress of the operation's initial import.
  std::optional<contract::v1::PublishProgress> ImportProgress(const std::string& operation_id) const;

  // Takes the local-intent lock in the creation turn.
  [[nodiscard]] base::Result<LocalIntentRelease> waitForCreationTurn(const base::Context& ctx);
  // The folders of every other live operation.
  std::vector<std::string> otherRoots(const std::string& operation_id) const;

  // Hand-over.
  void publishLocalRecord(const base::Context& ctx, const localrepo::Record& record,
                          const clientprofile::Profile& profile);
  void publishAttachment(const base::Context& ctx, const provisioning::Operation& op);
  static config::Repo repoFromRecord(const localrepo::Record& record, const clientprofile::Profile& profile);

  // Repair and the start-up boundary.
  [[nodiscard]] base::Result<localrepo::Record> RepairLifecycle(const base::Context& ctx,
                                                                const std::string& operation_id,
                                                                const std::string& strategy);
  [[nodiscard]] base::Status reconcileLocalBoundary(const provisioning::Operation& op);

  // Detach and delete, each under the detach lock. Detach runs the operation
  // to its end and answers the latest stored record with the failures of
  // this run; the caller records them.
  [[nodiscard]] base::Result<localrepo::Record> Detach(const base::Context& ctx, const std::string& operation_id);
  // profile: empty when the server has none (a plain detach still runs).
  [[nodiscard]] base::Result<localrepo::Record> runDetach(const base::Context& ctx, const localrepo::Record& record,
                                                          const clientprofile::Profile& profile);
  // After each detach or delete run: a deletion left with a server step open
  // is due again after the next wait of its back-off; one that moved on
  // leaves the schedule. Wakes the worker.
  void followDeletion(const base::Context& ctx, const std::string& operation_id);
  // Forgets the back-off of an operation (an explicit retry starts it anew).
  void forgetDeletionResend(const std::string& operation_id);
  // The earliest due resend, if any.
  std::optional<base::Clock::TimePoint> nextDeletionResend() const;
  // Enqueues every deletion due at now; each waits for its next outcome.
  void resendDueDeletions(base::Clock::TimePoint now);
  // The 30-second retry of a deletion's metadata removal.
  void retryLocalCleanup(const base::Context& ctx, const std::string& operation_id);
  // The server's deletion: the repository identifier and the retention
  // deadline it answered.
  [[nodiscard]] base::Result<std::pair<std::string, std::string>> deleteServerRepository(
      const base::Context& ctx, const localrepo::Record& record, const clientprofile::Profile& profile);
  // The recovery kit's path, empty when the server keeps no archive.
  [[nodiscard]] base::Result<std::string> prepareRepositoryRecovery(const base::Context& ctx,
                                                                    const localrepo::Record& record,
                                                                    const clientprofile::Profile& profile);

  // The explicit retry of a created repository's initial import.
  [[nodiscard]] base::Result<localrepo::Record> queueInitialImportRetry(const base::Context& ctx,
                                                                        const localrepo::Record& record);

  // The worker's steps; public so that the timers and the queue can be driven
  // one step at a time.
  bool restoreOperations(const base::Context& ctx);
  void retryPendingCleanup(const base::Context& ctx);
  void requeuePendingCreations();
  void runOne(const base::Context& ctx, const std::string& operation_id);
  // The oldest waiting identifier, leaving the queue; nothing when empty.
  std::optional<std::string> nextQueued();
  size_t queuedCount() const;

  // Import progress writers.
  void setImportProgress(const std::string& operation_id, const provisioning::ImportProgress& progress,
                         const std::string& started_at);
  void clearImportProgress(const std::string& operation_id);

  // The runs.
  void runAttach(const base::Context& ctx, const localrepo::Record& record, const clientprofile::Profile& profile);
  [[nodiscard]] base::Status checkoutSparseAttachment(const base::Context& ctx, detail::attachmentSVN& svn,
                                                      const std::string& folder, bool resuming,
                                                      const localrepo::Record& record);
  void failAttach(const std::string& operation_id, const base::Error& err);
  static void discardFailedAttachMetadata(const std::string& folder);

  void runCreation(const base::Context& ctx, const std::string& operation_id);
  [[nodiscard]] base::Result<std::pair<localrepo::Record, clientprofile::Profile>> prepareQueuedCreation(
      const base::Context& ctx, const std::string& operation_id);
  void recordCreateFailure(const std::string& operation_id, const base::Error& cause);
  void recordCreateFailureContext(const base::Context& ctx, const std::string& operation_id, const base::Error& cause);
  void discardCompletedArchive(const provisioning::Operation& op);

  // Relocation (relocation_run.cpp, relocation_queue.cpp,
  // relocation_guards.cpp; relocation.hpp says what each step does).
  void runRelocate(const base::Context& ctx, const localrepo::Record& record, const clientprofile::Profile& profile);
  void runMoveExisting(const base::Context& ctx, detail::attachmentSVN& svn, const std::string& destination,
                       const localrepo::Record& record, const clientprofile::Profile& profile);
  void rollbackRelocation(const base::Context& ctx, const base::Error& cause, const localrepo::Record& record,
                          const clientprofile::Profile& profile);
  // Stops the repository's runtime through the supervisor (and detaches it
  // for a detach or delete); waits for the answer or for ctx.
  [[nodiscard]] base::Status quiesceAttachment(const base::Context& ctx, const localrepo::Record& record);
  void requeuePendingRelocations();
  void runQueuedRelocation(const base::Context& ctx, const std::string& operation_id);
  bool deferQueuedRelocation(const base::Context& ctx, const base::Error& cause, const localrepo::Record& record);
  [[nodiscard]] base::Result<localrepo::Record> bindPublicationRelocation(const localrepo::Record& record);
  // Tests only: asked after each durable step of a relocation with the
  // step's name; true ends the run there, as a crash would.
  void SetRelocationStepHook(std::function<bool(std::string_view step)> hook) { relocationStep_ = std::move(hook); }
  // The completion of a creation from an archive once the orchestrator has
  // made the repository: the server loads the staged dump, then the target
  // receives a working copy of the loaded generation (archive_completion.cpp).
  [[nodiscard]] base::Status finishArchiveCreationWithLoad(const base::Context& ctx, const provisioning::Operation& op,
                                                           const clientprofile::Profile& profile);
  // The reconcile of a working copy with its repository rebuilt from a dump
  // (reconcile_run.cpp).
  void runReconcile(const base::Context& ctx, const localrepo::Record& record, const clientprofile::Profile& profile);
  [[nodiscard]] base::Result<control::v1::LoadRepositoryDumpResult> issueLoadRepositoryDump(
      const base::Context& ctx, const localrepo::Record& record, const clientprofile::Profile& profile);

 private:
  void dispatch(const base::Context& ctx, const localrepo::Record& record);
  // The warning of a branch whose hook is not installed.
  void missingHook(const localrepo::Record& record, const char* what);
  // Whether the test hook ends the relocation after step.
  bool relocationCut(std::string_view step) const { return relocationStep_ && relocationStep_(step); }
  // The download of a shelf record's pending fetch and, for an import, the
  // placement into the parent working copy (shelf_fetch_run.cpp); the
  // outcome is written into the record's fetch.
  void runShelfFetch(const base::Context& ctx, const localrepo::Record& record, const clientprofile::Profile& profile);
  friend void InstallShelfFetchHooks(DaemonProvisioner& p, ProvisionerOperationHooks& hooks);

  runtime::Admission* admission_ = nullptr;
  std::shared_ptr<localrepo::Store> local_;
  std::shared_ptr<provisioning::Store> provisioning_;
  // Guards profiles_, queue_, queued_, running_.
  mutable base::OrderedSharedMutex mu_{kRankProvisionerState, "provisioner state"};
  base::OrderedMutex detachMu_{kRankProvisionerDetach, "provisioner detach"};
  std::shared_ptr<LocalIntentLock> localIntent_ = std::make_shared<LocalIntentLock>();
  std::string conversionRoot_;
  ProvisionerAnchorHooks anchorHooks_;
  ProvisionerOperationHooks hooks_;
  std::map<std::string, clientprofile::Profile> profiles_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  base::WakeOne queueReady_;
  std::shared_ptr<statelane::AttachmentQueue> attachments_;
  detail::attachmentSVNFactory newAttachmentSVN_;
  detail::provisioningSVNFactory newProvisioningSVN_;
  detail::controlFactory newControl_;
  detail::controlFactory newDeletionControl_ = detail::defaultDeletionControl;
  std::string recoveryRoot_;
  // Deletions whose missing recovery kit has been reported.
  base::OrderedMutex kitWarnedMu_{kRankProvisionerKitWarned, "provisioner kit warnings"};
  std::set<std::string> kitWarned_;
  std::map<std::string, provisionerOperation> running_;
  // The resend schedule of failed deletions: how many runs failed in a row,
  // and when the next one is due (none while one is queued or running, or
  // after the last attempt).
  struct deletionResend {
    int failures = 0;
    std::optional<base::Clock::TimePoint> due;
  };
  mutable base::OrderedMutex resendMu_{kRankProvisionerResend, "provisioner deletion resend"};
  std::map<std::string, deletionResend> resends_;
  base::WakeOne resendChanged_;
  base::Clock::Duration deletionResendFirst_ = kDeletionResendFirst;
  mutable base::OrderedMutex importMu_{kRankProvisionerImport, "provisioner import progress"};
  std::map<std::string, contract::v1::PublishProgress> importProgress_;
  std::function<bool(std::string_view)> relocationStep_;
};

// The provisioner with the default Subversion and control factories; an
// empty conversion_root is "wc-conversions" beside the per-server profile
// root.
std::shared_ptr<DaemonProvisioner> NewDaemonProvisioner(std::shared_ptr<localrepo::Store> local,
                                                        std::shared_ptr<provisioning::Store> provisioning,
                                                        const std::vector<clientprofile::Profile>& profiles,
                                                        std::string conversion_root = "");

}  // namespace tavrel::provisioner
