// view_model.hpp: the desktop program's whole presentation state at one
// moment, as immutable values: servers and their repositories, reservations,
// errors, activity, announcements, the user's pending actions, the update
// offer and the tray icon, with the questions the windows ask of them.
//
// A ViewModel is built once, on the presentation runner's task, and only read
// afterwards: a change builds a new value (copying what it edits), and its
// holders share one value as a ViewModelRef, reading it from their own tasks
// without locks. The records the daemon sends are kept as the contract
// defines them (pkg/contract/v1); times the daemon sends stay its RFC 3339
// texts.
//
// Where the questions live: the small predicates of one record in
// view_model.cpp; the display state, tray icon state and icon causes in
// display_state.cpp; the capability predicates, which decide whether the
// daemon can carry out a gesture, in capabilities.cpp. The questions that
// look across the view's lists for one repository (FolderProblem,
// CanFoldInactive, ShelfParent) are in view_index.cpp: a caller asking them
// for every repository builds a ViewIndex once and asks it instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/app/pending_action.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::app {

namespace cv1 = contract::v1;

// The tray icon state of one repository or of the whole view; the last two
// belong to the whole view only.
enum class IconState {
  kActive,
  kBusy,
  kOffline,
  kError,
  kDisconnected,  // no daemon session
  kShout,         // unread announcements
};
// "active", "busy", "offline", "error", "disconnected" or "shout".
std::string_view IconStateName(IconState s);

// Progress of the daemon's first scan of the repositories' queues.
struct QueueScan {
  int64_t Observed = 0;  // repositories whose first status has arrived
  int64_t Total = 0;     // repositories in the view
  int64_t Files = 0;     // pending files (every kind) of the observed ones
  int64_t Bytes = 0;     // their pending bytes
  bool operator==(const QueueScan&) const = default;
};
// {"observed":…,"total":…,"files":…,"bytes":…}, as the page reads it.
base::json::Value ToJSON(const QueueScan& q);

struct RepoViewModel {
  std::optional<cv1::WCConversionStatus> Conversion;
  std::optional<cv1::LocalCopySummary> LocalCopy;
  std::vector<cv1::AnchorDownloadBlock> AnchorDownloadBlocks;
  std::optional<cv1::AnchorDamage> AnchorDamage;
  std::optional<cv1::AnchorRuntimeStatus> AnchorRuntime;  // absent: no anchor
  std::string ID;
  std::string DisplayName;
  std::string ServerID;
  bool Attached = false;
  std::string Access;  // "rw" or "r"
  std::string OwnerRealmID;
  std::string AttachmentPolicy;  // "optional": the user chooses whether to attach
  std::string EditingPolicy;     // "lock_required": lock before editing
  std::string Purpose;           // empty, or "upload_shelf"
  std::string ParentRepoID;      // for a shelf, the repository it serves
  bool Sparse = false;
  std::optional<bool> ExplorerShortcut;  // absent: not reported
  std::string URL;
  std::string LocalPath;
  std::string State;         // the daemon's repository state word
  std::string Connectivity;  // "offline": the server cannot be reached
  int64_t LocalRev = 0;
  int64_t HeadRev = 0;
  int64_t WorkingCopyBytes = 0;
  bool WorkingCopySizeKnown = false;
  cv1::PendingStats Pending;
  std::optional<cv1::ChangeStormStatus> ChangeStorm;
  cv1::RepoPauseStatus SyncPause;
  std::optional<cv1::PublishProgress> PublishProgress;
  std::optional<cv1::ReconcileProgress> ReconcileProgress;
  std::optional<cv1::WorkingCopyRecoveryStatus> WorkingCopyRecovery;
  int64_t Conflicts = 0;
  std::vector<cv1::UnportableName> UnportableNames;
  std::string LastSyncAt;
  std::string LastCommitAt;
  std::optional<std::string> CurrentOp;  // absent: no operation running
  int64_t ReservationCount = 0;
  cv1::CycleStatus Cycle;
  bool ServerDeleted = false;  // only the local copy remains
  bool LocalCopyPreserved = false;
  std::string LocalCopyStatus;  // of the preserved copy: "clean", "changed", or unknown
  bool LocalCleanupPending = false;
  std::string RetainUntil;
  std::string RecoveryOperationID;
  bool RecoveryAvailable = false;
  bool RecoveryPending = false;
  std::string CleanupError;
  std::string LifecycleOperationID;  // empty: no unfinished lifecycle operation
  std::string LifecycleError;
  bool CanRetryLifecycle = false;
  bool CanAbandonLifecycle = false;
  bool CommitRecoveryRequired = false;  // an interrupted publication must be resolved first

  bool operator==(const RepoViewModel&) const = default;

  // Files must be locked before they are edited.
  bool RequiresLock() const;
  // This client may write.
  bool CanWrite() const;
  // The attached repository's local folder is gone and must be located.
  bool NeedsLocate() const;
  // The local folder exists where the view says it is.
  bool CanOpenLocalFolder() const;

  // The one word shown on the repository's card and row (display_state.cpp):
  // "active", "busy", "attention", "offline", "paused", "deleted", "revoked",
  // "disabled", "stopping", "baselining", "unattached", "initializing" or
  // "unknown". The text is static.
  std::string_view DisplayState() const;
  // The icon state this repository alone gives the tray ("busy" while it
  // works, ...).
  IconState Icon() const;
  // Not attached yet, but its local folder is being prepared.
  bool LocallyProvisioning() const;
  // Its tray icon state is busy.
  bool ShowsBusy() const;
};

struct ServerViewModel {
  std::optional<cv1::StorageCapacityStatus> StorageCapacity;
  std::string ID;
  std::string DisplayName;  // the identifier when known only through repositories
  std::string ClientRole;   // "ro": read-only
  std::string RealmID;      // empty: no realm
  std::string RealmAlias;   // empty: not yet claimed
  std::string Address;
  std::string ClientID;
  int64_t SSHPort = 0;
  bool CanCreateRepositories = false;
  bool RepositoriesReady = false;
  int64_t PendingRequiredRepos = 0;
  int64_t SessionTimeoutMin = 0;
  int64_t ReservationCount = 0;
  bool ReservationsKnown = false;  // a listing, live or mirrored, exists
  int64_t ViewGeneration = 0;
  std::string ViewGeneratedAt;
  std::string ViewSyncedAt;  // empty: never synchronised
  std::string ViewSyncError;
  bool Detached = false;
  int64_t ViewSyncFailures = 0;
  std::string ServerViewProducedAt;
  std::string ReservationProjection;  // "fresh", "stale", "offline" or "unknown"
  std::string ReservationAsOf;        // empty: no source answered
  std::vector<RepoViewModel> Repos;   // copies of the view's entries

  bool operator==(const ServerViewModel&) const = default;

  // The client may be offered to create a repository here.
  bool CanOfferRepositoryCreation() const;
  // The server's realm owns the repository (never when the realm is empty).
  bool Owns(const RepoViewModel& repo) const;
  // The user has a realm here whose alias is not claimed yet.
  bool NeedsRealmAliasClaim() const;
};

// One reservation (lock) of a file, of any server.
struct Reservation {
  std::string ID;  // stable, from server, repository, working copy, path and token
  std::string ServerID;
  std::string RepoID;
  std::string WorkingCopy;
  std::string Path;
  std::string Token;
  std::string OwnerLabel;
  std::string CreatedAt;
  bool CanRelease = false;  // the user's own
  bool LocalChanges = false;
  bool ActivePassport = false;
  bool operator==(const Reservation&) const = default;
};

// A lock-release request, kept as the daemon sends it; its identifier is
// RequestID and Role tells this client's side.
using LockReleaseRequest = cv1::LockReleaseRequest;

struct RecoveryViewModel {
  std::string OperationID;
  std::string ServerID;
  std::string ServerName;
  std::string KitPath;
  std::string AdminContact;
  int64_t ArchiveCount = 0;
  std::string DownloadUntil;
  std::string AdminGraceUntil;
  bool CanDownload = false;  // now is before DownloadUntil
  bool operator==(const RecoveryViewModel&) const = default;
};

struct ErrorViewModel {
  std::string ID;
  std::string RepoID;
  std::string Timestamp;
  std::string Code;
  std::string Severity;
  std::string Hint;
  std::string MessageKey;     // a catalogue key; empty when Message is plain text
  std::string MessageDetail;  // the value that goes with the key (for passport issues: the path)
  std::string Message;
  std::string Details;
  // The daemon's named parameters of a refusal, which fill the placeholders
  // of the key's message; empty for entries that carry none.
  std::map<std::string, std::string, std::less<>> Params;
  bool operator==(const ErrorViewModel&) const = default;
};

struct ActivityViewModel {
  std::string RepoID;
  std::string Path;
  std::string Kind;
  std::string Stage;
  std::string UpdatedAt;
  std::string ErrorID;
  int64_t Revision = 0;
  std::optional<int64_t> Size;  // absent: unknown
  bool operator==(const ActivityViewModel&) const = default;
};

struct UpdateViewModel {
  std::string State;  // "available": an update can be planned and applied
  std::string Channel;
  std::string CurrentVersion;
  std::string AvailableVersion;
  std::string ReleaseID;
  std::string Summary;
  bool RestartRequired = false;
  std::string Download;
  int64_t DownloadedBytes = 0;
  int64_t DownloadTotal = 0;
  bool operator==(const UpdateViewModel&) const = default;
};

// A server this client was detached from, kept as the daemon sends it.
using DetachmentViewModel = cv1::Detachment;

struct NoticeViewModel {
  std::string ServerID;
  std::string Source;
  std::string Status;
  std::string Severity;
  std::string ObservedAt;
  bool Stale = false;
  std::string ID;
  std::string RepoID;
  std::string Title;
  std::string CreatedAt;
  int64_t Revision = 0;
  bool Acked = false;  // the user has read it
  bool operator==(const NoticeViewModel&) const = default;
};

struct PublicShareViewModel {
  std::string ObservedAt;
  bool Stale = false;
  std::string ChannelID;
  std::string ServerID;
  std::string RepoID;
  std::string RepoDisplayName;
  std::string Alias;
  std::string Slug;
  std::string State;
  std::string SourceRoot;
  std::string UpdatedAt;
  int64_t RecipientCount = 0;
  int64_t ObjectCount = 0;
  bool PasswordProtected = false;
  bool FollowHead = false;
  bool operator==(const PublicShareViewModel&) const = default;
};

// One repository behind the tray icon's state, or the whole view's reason
// (then ServerID and RepoID are empty).
struct IconCause {
  std::string ServerID;
  std::string RepoID;
  std::string Reason;
  bool operator==(const IconCause&) const = default;
};

// What a repository's changes are waiting for.
struct FolderProblem {
  std::string Kind;  // "borrow_pending": a file's edit passport is not issued yet
  std::string Path;  // the file that has waited longest
  int64_t More = 0;  // how many further files wait
  std::string Since;
  std::string Code;    // of the repository's latest passport error
  std::string Reason;  // that error's plain message, if it has one
  std::string Holder;  // the other party holding the file's reservation
  std::string HolderSince;
  bool operator==(const FolderProblem&) const = default;
};

struct ViewModel {
  std::optional<app::QueueScan> QueueScan;  // present only while the first scan runs
  std::optional<cv1::VirtualFoldersStatus> VirtualFolders;
  cv1::SyncPauseStatus SyncPause;
  std::optional<cv1::MemorySafetyStatus> MemorySafety;
  bool Connected = false;
  bool Stale = false;  // not confirmed by a complete refresh of the current session
  std::string DaemonState;
  int64_t UptimeSec = 0;
  base::WallTime LastRefresh{};                           // the epoch when never refreshed
  std::map<std::string, bool, std::less<>> Capabilities;  // a missing name is false
  std::vector<RepoViewModel> Repos;
  std::vector<ServerViewModel> Servers;
  std::vector<app::Reservation> Reservations;
  std::vector<LockReleaseRequest> LockReleaseRequests;
  std::vector<RecoveryViewModel> Recoveries;
  std::vector<ErrorViewModel> Errors;
  std::vector<cv1::RepoAnchorQueueResult> AnchorReleaseQueue;
  std::vector<ActivityViewModel> Activity;
  std::vector<cv1::SessionRecord> Sessions;
  std::vector<NoticeViewModel> Notices;
  std::vector<DetachmentViewModel> Detachments;
  std::vector<PublicShareViewModel> PublicShares;
  bool PublicSharesKnown = false;    // loaded at least once
  bool PublicSharesLoading = false;  // a listing runs
  bool PublicSharesStale = false;    // not confirmed by the current session
  std::vector<PendingAction> PendingActions;
  std::optional<UpdateViewModel> Update;      // absent when the daemon reports none
  IconState Icon = IconState::kDisconnected;  // as a view without a session shows

  bool operator==(const ViewModel&) const = default;

  // Derived states (display_state.cpp; FolderProblem in view_index.cpp).

  // Why the tray icon shows Icon: the whole view's one reason, or one cause
  // per repository in that state, in the order of Repos.
  std::vector<IconCause> IconCauses() const;
  // The folder problem card of one repository; none when no file waits.
  std::optional<app::FolderProblem> FolderProblem(std::string_view repo_id) const;

  // Capability predicates (capabilities.cpp). "Live" below means a
  // connected, fresh view; the others answer from the last announced
  // capabilities even while the view is disconnected or stale.

  // The daemon announced the name.
  bool HasCap(std::string_view name) const;
  bool CanExplorerAnchor() const;
  bool CanExplorerShortcut() const;
  bool CanLock() const;
  bool CanUnlock() const;
  bool CanListErrors() const;
  bool CanListActivity() const;
  bool CanPublish() const;
  bool CanResolveIntents() const;
  bool CanResolveCommitRecovery() const;
  bool CanAckNotices() const;
  bool SupportsReservationListing() const;
  // Live, and the daemon announced what the gesture needs.
  bool CanMutateLock() const;
  bool CanMutateUnlock() const;
  bool CanPlanUpdate() const;   // also: an update is available
  bool CanApplyUpdate() const;  // also: an update is available
  bool CanConvertWorkingCopy() const;
  bool CanListReservations() const;
  bool CanReleaseReservations() const;
  bool CanRequestLockRelease() const;
  bool CanDismissLockRelease() const;
  bool CanAcceptLockRelease() const;
  bool CanDetachRepository() const;
  bool CanDeleteRepository() const;
  bool CanDismissRecovery() const;
  bool CanAttachRepository() const;
  bool CanRepairRepositoryLifecycle() const;
  bool CanLocateRepository() const;
  bool CanRelocateRepository() const;
  bool CanClaimRealmAlias() const;
  bool CanManageRealmGrants() const;
  bool CanSetEditingPolicy() const;
  bool CanManagePublicShares() const;
  bool CanManageUploadChannels() const;
  bool CanReviewQuarantine() const;
  bool CanBrowseHistory() const;
  bool CanSetRealmVisibility() const;
  bool CanSetRealmBranding() const;
  bool CanSetSessionTimeout() const;
  bool CanDetachServer() const;
  bool CanForceDropServer() const;
  bool CanRestartTavrel() const;
  bool CanShutdownTavrel() const;

  // Live, reservations can be listed, and some server reported one.
  bool CanBrowseReservations() const;
  // Live, pairing is announced, and there is a server to pair with.
  bool CanPairMobile() const;
  // The server a mobile pairing goes to: the first one; null when none.
  // Points into this view.
  const ServerViewModel* PairableServer() const&;
  const ServerViewModel* PairableServer() const&& = delete;
  bool CanPauseRepository(const RepoViewModel& repo) const;
  bool CanDetachDeletedCopy(const RepoViewModel& repo) const;
  // A move keeps the repository's unfinished recovery or publication (so the
  // user confirms that kind of move); asked whether or not the view is live.
  bool MovePreservesRecovery(const RepoViewModel& repo) const;
  bool CanMoveRepository(const RepoViewModel& repo) const;
  // The page may fold the quiet repository into the inactive group.
  bool CanFoldInactive(const RepoViewModel& repo) const;
  // The repository whose upload channel the shelf serves; null when it is
  // not found or cannot be managed. Points into this view.
  const RepoViewModel* ShelfParent(std::string_view server_id, std::string_view shelf_id) const&;
  const RepoViewModel* ShelfParent(std::string_view, std::string_view) const&& = delete;
};

// A view model shared, unchanged, between its holders.
using ViewModelRef = std::shared_ptr<const ViewModel>;

// Predicates of a detachment record.
bool SelfDetached(const DetachmentViewModel& d);       // this client detached itself, confirmed
bool NeedsReactivation(const DetachmentViewModel& d);  // the server disconnected this client
bool ForceDropped(const DetachmentViewModel& d);       // removed here without the server's word
bool Current(const DetachmentViewModel& d);            // not reattached since
// The display name without surrounding white space, else the server's
// identifier.
std::string Name(const DetachmentViewModel& d);

// An update is offered: reported, in state "available", with a version.
bool Available(const std::optional<UpdateViewModel>& update);

}  // namespace tavrel::app
