// snapshot.hpp: the dashboard's Snapshot: one immutable, page-friendly
// record of the rendered view model at one moment, with the exact JSON the
// pages read (keys in record order, omitted members, null against empty).
//
// The projection only copies and derives: it never calls the daemon and
// never reads files. The bridge (gui_service.hpp) then fills what only it
// knows (revision, accent colours, local allocation) before it publishes the
// record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/app/view_model.hpp"
#include "internal/gui/journal/journal.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::gui {

namespace cv1 = contract::v1;

// What the local disk-allocation meter reports for one server.
struct AllocationValue {
  int64_t Bytes = 0;
  bool Known = false;
  std::string State;       // "ready", "stale", "waiting" or "partial"
  std::string MeasuredAt;  // RFC 3339; left out when empty
  bool operator==(const AllocationValue&) const = default;
};

struct ServerProjection {
  std::optional<AllocationValue> LocalAllocation;  // filled by the bridge
  std::optional<cv1::StorageCapacityStatus> StorageCapacity;
  std::optional<cv1::VirtualFoldersStatus> VirtualFolders;
  std::string RealmID;  // not written: the host's own readers need it
  std::string GUIScope;
  std::string ID;
  std::string DisplayName;
  std::string Address;
  std::string ClientRole;
  std::string RealmAlias;
  std::string AccentColor;  // filled by the bridge
  std::string Health;
  int64_t RepositoryCount = 0;
  bool RepositoriesReady = false;
  int64_t PendingRequiredRepos = 0;
  int64_t ReservationCount = 0;
  int64_t SessionTimeoutMinutes = 0;
  bool operator==(const ServerProjection&) const = default;
};

struct UnportableNameProjection {
  std::string Path;
  std::string Kind;
  std::string Detail;
  bool operator==(const UnportableNameProjection&) const = default;
};

struct RepoProjection {
  cv1::RepoPauseStatus SyncPause;
  bool CanPause = false;
  std::optional<cv1::WCConversionStatus> Conversion;
  std::string Problem;
  bool CanDetachLocalCopy = false;
  std::string ID;
  std::string ServerID;
  std::string DisplayName;
  std::string OwnName;
  std::string LocalPath;
  std::string URL;
  bool Attached = false;
  bool LocalProvisioning = false;
  std::string LocalCopyPresence;
  std::string LocalCopyKind;
  bool LocalCopyWaitingConnection = false;
  std::string Access;
  std::string Ownership;
  std::string AttachmentPolicy;
  std::string State;
  std::string DisplayState;
  std::string Connectivity;
  int64_t LocalRevision = 0;
  int64_t HeadRevision = 0;
  int64_t WorkingCopyBytes = 0;
  bool WorkingCopySizeKnown = false;
  int64_t PendingFiles = 0;
  int64_t PendingBytes = 0;
  int64_t PublishFilesDone = 0;
  std::optional<cv1::ReconcileProgress> ReconcileProgress;
  std::optional<cv1::WorkingCopyRecoveryStatus> WorkingCopyRecovery;
  int64_t PublishFilesTotal = 0;
  int64_t PublishBytesSent = 0;
  int64_t PublishBytesTotal = 0;
  bool IntentResolutionRequired = false;
  bool CommitRecoveryRequired = false;
  std::string LastCommitAt;
  bool CanFoldInactive = false;
  int64_t Conflicts = 0;
  std::vector<UnportableNameProjection> UnportableNames;
  std::string CurrentOperation;
  std::optional<cv1::ChangeStormStatus> ChangeStorm;
  int64_t ReservationCount = 0;
  bool CanAttach = false;
  bool CanCreateAnchor = false;
  int64_t AnchorDamageEntries = 0;
  std::optional<cv1::AnchorRuntimeStatus> AnchorRuntime;
  bool CanBrowseHead = false;
  bool CanBrowseShelf = false;
  bool Sparse = false;
  bool CanOpen = false;
  bool CanLock = false;
  bool CanUnlock = false;
  bool CanPublish = false;
  bool CanReviewQuarantine = false;
  cv1::CycleStatus Cycle;
  bool ServerDeleted = false;
  bool LocalCopyPreserved = false;
  std::string LocalCopyStatus;
  bool LocalCleanupPending = false;
  std::string RetainUntil;
  std::string RecoveryOperationID;
  bool RecoveryAvailable = false;
  bool CanDismissRecovery = false;
  bool RecoveryPending = false;
  std::string CleanupError;
  bool CanRetryLifecycle = false;
  std::string Purpose;
  std::string ParentRepoID;
  bool operator==(const RepoProjection&) const = default;
};

struct ReservationProjection {
  std::string ID;
  std::string ServerID;
  std::string RepoID;
  std::string Repository;
  std::string Path;
  std::string OwnerLabel;
  std::string CreatedAt;
  bool CanRelease = false;
  bool LocalChanges = false;
  bool ActivePassport = false;
  std::string LockReleaseRequestID;
  std::string LockReleaseState;
  bool CanRequestRelease = false;
  bool operator==(const ReservationProjection&) const = default;
};

struct LockReleaseProjection {
  std::string ID;
  std::string ServerID;
  std::string RepoID;
  std::string Repository;
  std::string Path;
  std::string Role;
  std::string CounterpartyRealmAlias;
  std::string State;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ExpiresAt;
  bool CanDismiss = false;
  bool CanAccept = false;
  bool operator==(const LockReleaseProjection&) const = default;
};

struct ErrorProjection {
  std::string ID;
  std::string RepoID;
  std::string Timestamp;
  std::string Code;
  std::string Severity;
  std::string Hint;
  std::string Message;
  bool operator==(const ErrorProjection&) const = default;
};

struct ActivityProjection {
  std::string RepoID;
  std::string Path;
  std::string Kind;
  std::string Stage;
  std::string UpdatedAt;
  int64_t Revision = 0;
  std::string ErrorID;
  std::optional<int64_t> Size;
  bool operator==(const ActivityProjection&) const = default;
};

struct PendingActionProjection {
  std::string ID;
  std::string Kind;
  std::string RepoID;
  std::string ServerID;
  std::string Label;
  std::string Phase;
  std::string StartedAt;
  bool operator==(const PendingActionProjection&) const = default;
};

struct NoticeProjection {
  std::string ServerID;
  std::string Source;
  std::string Status;
  std::string Severity;
  bool Stale = false;
  std::string ObservedAt;
  std::string ID;
  std::string RepoID;
  int64_t Revision = 0;
  std::string Title;
  std::string CreatedAt;
  bool Acked = false;
  bool CanAck = false;
  bool operator==(const NoticeProjection&) const = default;
};

struct DetachmentProjection {
  std::string Timestamp;
  std::string ServerID;
  std::string Name;
  std::string Address;
  std::string Cause;
  std::string RelativeTime;
  std::string ExactTime;
  std::string Summary;
  bool NeedsReactivation = false;
  std::vector<std::string> WorkingCopies;
  bool operator==(const DetachmentProjection&) const = default;
};

struct DashboardPublicShareProjection {
  std::string ObservedAt;
  bool Stale = false;
  std::string ChannelID;
  std::string ServerID;
  std::string RepoID;
  std::string Repository;
  std::string Address;
  std::string State;
  std::string SourceRoot;
  std::string UpdatedAt;
  int64_t RecipientCount = 0;
  int64_t ObjectCount = 0;
  bool PasswordProtected = false;
  bool FollowHead = false;
  bool CanOpen = false;
  bool CanRevoke = false;
  bool operator==(const DashboardPublicShareProjection&) const = default;
};

struct UpdateProjection {
  std::string State;
  std::string Channel;
  std::string CurrentVersion;
  std::string AvailableVersion;
  std::string Summary;
  bool RestartRequired = false;
  std::string Download;
  int64_t DownloadedBytes = 0;
  int64_t DownloadTotal = 0;
  bool operator==(const UpdateProjection&) const = default;
};

struct FreshnessProjection {
  std::string State;
  std::string ServerName;
  std::string Since;
  std::string Reason;
  int64_t AdditionalServers = 0;
  bool operator==(const FreshnessProjection&) const = default;
};

struct ServerReferenceProjection {
  std::string ID;
  std::string DisplayName;
  bool operator==(const ServerReferenceProjection&) const = default;
};

struct ReservationAvailabilityProjection {
  std::string State;
  std::vector<ServerReferenceProjection> Unavailable;
  std::vector<ServerReferenceProjection> Offline;
  std::vector<ServerReferenceProjection> Stale;
  bool operator==(const ReservationAvailabilityProjection&) const = default;
};

struct Snapshot {
  std::optional<app::QueueScan> QueueScan;
  cv1::SyncPauseStatus SyncPause;
  std::optional<cv1::MemorySafetyStatus> MemorySafety;
  std::vector<app::IconCause> IconCauses;  // not written: the tray's tooltip reads them
  uint64_t Revision = 0;
  bool Connected = false;
  bool Stale = false;
  std::string DaemonState;
  int64_t UptimeSec = 0;
  std::string LastRefresh;  // RFC 3339, whole seconds; empty: never refreshed
  std::string IconState;
  std::vector<std::string> Capabilities;
  std::vector<ServerProjection> Servers;
  std::vector<RepoProjection> Repositories;
  std::vector<ReservationProjection> Reservations;
  std::vector<LockReleaseProjection> LockReleaseRequests;
  std::vector<ErrorProjection> Errors;
  std::vector<ActivityProjection> Activity;
  std::vector<journal::Entry> Journal;
  // Absent: written as null (the initial Snapshot's form).
  std::optional<std::vector<PendingActionProjection>> PendingActions;
  std::string NextCycleAt;
  bool CycleRunning = false;
  std::vector<NoticeProjection> Notices;
  std::vector<DetachmentProjection> Detachments;
  // Absent: written as null (no public share in the view).
  std::optional<std::vector<DashboardPublicShareProjection>> PublicShares;
  bool PublicSharesKnown = false;
  bool PublicSharesLoading = false;
  bool PublicSharesStale = false;
  std::optional<UpdateProjection> Update;
  std::string ClientVersion;
  FreshnessProjection Projection;
  ReservationAvailabilityProjection ReservationStatus;

  bool operator==(const Snapshot&) const = default;

  // The page's JSON form.
  base::json::Value ToJson() const;
};

// The lookups a projection words its host texts with; either may be absent.
struct ProjectionTexts {
  // (key, Polish default) -> text; an empty answer means the default.
  std::function<std::string(std::string_view key, std::string_view fallback)> Native;
  // A hint code -> its text in the daemon's domain catalogue.
  std::function<std::string(std::string_view hint_code)> DomainHint;
};

// The program's version text: the build's stamp, trimmed.
std::string ClientVersion();

// The Snapshot shown before the first view model arrives.
Snapshot InitialSnapshot();

// The projection of a rendered view model at now; the revision is 0.
Snapshot ProjectViewModelAt(base::WallTime now, const ProjectionTexts& texts, const app::ViewModel& view);
// ProjectViewModelAt at the system clock's now.
Snapshot ProjectViewModel(const ProjectionTexts& texts, const app::ViewModel& view);

// Whether next, projected at now, says nothing that shown does not but that
// time has passed: the revision and the daemon's uptime aside, the refresh
// time while both have one, and a repository's cycle number, tick times and
// the next cycle's time while the cycle's phase and whether one has begun
// stay the same. Of those the pages read only the refresh time, as the time
// of the state they show, and a cycle's phase and whether it has begun.
// So is a listing of the public shares in progress while they are known
// (the page shows the known ones), and measurements taken again while what
// the pages show of them stays: the daemon's memory readings in the same
// phase since the same restart; a folder's disk use of the same bytes and
// state; a server's storage of the same state, total and used share in whole
// percent, while a fresh one shown is within the first half of its validity
// (the page shows it stale once its deadline passes, so a new deadline must
// reach the page before that).
bool OnlyTimeHasPassed(const Snapshot& shown, Snapshot next, base::WallTime now);

// The server health of one server of a view: "daemon_offline",
// "server_unverified", "server_unavailable", "refreshing" or "current".
std::string_view ProjectServerHealth(const app::ViewModel& view, const app::ServerViewModel& server);

}  // namespace tavrel::gui
