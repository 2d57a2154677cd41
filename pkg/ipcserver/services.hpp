// services.hpp: the interfaces of the services wired into the contract
// server, and the optional interfaces its handlers look for on them.
//
// Each slot of the server holds one of these (as a shared pointer or a plain
// function) or nothing. An empty slot is a normal state: the commands of its
// family answer their "unavailable" body and the capability list leaves the
// family out. An optional interface is found with dynamic_cast on the wired
// value and used only when the value offers it.
//
// Context arguments bound the call; handlers pass a fresh deadline of their
// own, never the connection's. Texts are passed in the order the commands
// name them (server, repository, then the rest).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/activity/journal.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/historyexport/runner.hpp"
#include "pkg/historyindex/index.hpp"

namespace tavrel::ipcserver {

namespace cv1 = ::tavrel::contract::v1;
using Ctx = base::Context;

// ---- sources read by system.status and the status commands ----

// The recent-activity journal's entries (repo.activity).
using ActivitySource = activity::Lister;

// The detached or refused servers of the detachment records.
class DetachmentSource {
 public:
  virtual ~DetachmentSource() = default;
  virtual std::vector<cv1::Detachment> List() = 0;
};

// The public-share listing cache (repo.public_share_list_all).
class PublicShareSource {
 public:
  virtual ~PublicShareSource() = default;
  virtual std::vector<cv1::PublicShareSummary> List() = 0;
};

// Offered by a PublicShareSource that keeps a whole cached answer; without
// it the plain list is answered, marked stale.
class PublicShareSnapshotSource {
 public:
  virtual ~PublicShareSnapshotSource() = default;
  virtual cv1::PublicShareListResult Snapshot() = 0;
};

// Notices of the user's servers (notice.list, notice.ack).
class ServerNoticeSource {
 public:
  virtual ~ServerNoticeSource() = default;
  virtual std::vector<cv1::Notice> Notices() = 0;
  [[nodiscard]] virtual base::Status Ack(const std::string& notice_id) = 0;
};

// ---- self-update ----

// The update state alone: the installation variant whose updates come from
// elsewhere wires only this.
class UpdateStatusSource {
 public:
  virtual ~UpdateStatusSource() = default;
  [[nodiscard]] virtual base::Result<cv1::UpdateStatus> Status(const Ctx& ctx) = 0;
};

// The client update service; wiring it also makes it the status source.
class UpdateService : public UpdateStatusSource {
 public:
  [[nodiscard]] virtual base::Result<cv1::UpdateApplyResult> Apply(const Ctx& ctx) = 0;
  [[nodiscard]] virtual base::Result<cv1::UpdatePlanResult> Plan(const Ctx& ctx) = 0;
};

// The payload of the update service's error while the bundle is still being
// fetched: found anywhere in a Plan failure with base::As.
struct UpdateDownloading {
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
};

// ---- the daemon itself ----

// Stops or restarts the daemon. Called once per answered request, after the
// answer was written; returns at once, the stop proceeds on its own.
class SystemLifecycleService {
 public:
  virtual ~SystemLifecycleService() = default;
  virtual void Restart() = 0;
  virtual void Shutdown() = 0;
};

// ---- large files ----

class VozuvService {
 public:
  virtual ~VozuvService() = default;
  [[nodiscard]] virtual base::Result<cv1::VozuvOperation> BeginGet(const Ctx& ctx,
                                                                   const cv1::VozuvGetBeginPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::VozuvOperation> BeginPut(const Ctx& ctx,
                                                                   const cv1::VozuvPutBeginPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::VozuvOperation> Cancel(const Ctx& ctx, const std::string& operation_id,
                                                                 bool discard) = 0;
  [[nodiscard]] virtual base::Result<cv1::VozuvOperation> ConfirmGet(const Ctx& ctx,
                                                                     const std::string& operation_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::VozuvOperation> Get(const Ctx& ctx, const std::string& operation_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::VozuvOperation> Retry(const Ctx& ctx, const std::string& operation_id) = 0;
  [[nodiscard]] virtual base::Result<std::vector<cv1::VozuvOperation>> List(const Ctx& ctx) = 0;
};

// ---- repository lifecycle ----

class RepositoryLifecycleService {
 public:
  virtual ~RepositoryLifecycleService() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> ApproveAttach(const std::string& operation_id,
                                                                             const std::string& server_id,
                                                                             const std::string& repo_id,
                                                                             const std::string& url,
                                                                             const std::string& access) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginAttach(const std::string& server_id,
                                                                           const std::string& repo_id,
                                                                           const std::string& local_path,
                                                                           bool required) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginCreate(const std::string& server_id,
                                                                           const std::string& name,
                                                                           const std::string& local_path) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginDelete(const Ctx& ctx, const std::string& server_id,
                                                                           const std::string& repo_id,
                                                                           const std::string& confirm) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginDetach(const Ctx& ctx, const std::string& server_id,
                                                                           const std::string& repo_id,
                                                                           bool delete_repository,
                                                                           bool delete_local) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginLoadDump(const std::string& server_id,
                                                                             const std::string& repo_id, bool replace,
                                                                             std::optional<int64_t> revision) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginLocate(const std::string& server_id,
                                                                           const std::string& repo_id,
                                                                           const std::string& local_path) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginRelocate(const std::string& server_id,
                                                                             const std::string& repo_id,
                                                                             const std::string& local_path,
                                                                             bool move_contents) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> Repair(const Ctx& ctx, const std::string& server_id,
                                                                      const std::string& repo_id,
                                                                      const std::string& operation_id,
                                                                      const std::string& action) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> Status(const std::string& operation_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoRecoveryDismissResult> DismissRecovery(
      const std::string& server_id, const std::string& repo_id, const std::string& operation_id) = 0;
};

// Optional interfaces of the repository lifecycle service.
class ArchiveCreator {
 public:
  virtual ~ArchiveCreator() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginCreateArchive(const std::string& server_id,
                                                                                  const std::string& name,
                                                                                  const std::string& local_path,
                                                                                  const std::string& archive_path) = 0;
};

// A relocation that moves the existing working copy and records the user's
// consent to keep its recovery material.
class RecoveryRelocator {
 public:
  virtual ~RecoveryRelocator() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginRecoveryRelocate(const std::string& server_id,
                                                                                     const std::string& repo_id,
                                                                                     const std::string& local_path) = 0;
};

class ShelfFetchService {
 public:
  virtual ~ShelfFetchService() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginShelfFetch(const std::string& server_id,
                                                                               const std::string& repo_id,
                                                                               const std::string& shelf_url,
                                                                               const std::string& local_path,
                                                                               const cv1::ShelfItem& item) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> InspectShelf(const std::string& server_id,
                                                                            const std::string& repo_id) = 0;
};

// Optional beside ShelfFetchService: places a shelf item into a folder of the
// authority repository's working copy.
class ShelfImporter {
 public:
  virtual ~ShelfImporter() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginShelfImport(
      const std::string& server_id, const std::string& repo_id, const std::string& shelf_url,
      const std::string& local_path, const cv1::ShelfItem& item, const cv1::RepoSummary& parent,
      const std::string& destination_folder) = 0;
};

class AnchorAttacher {
 public:
  virtual ~AnchorAttacher() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginAnchorAttach(const std::string& server_id,
                                                                                 const std::string& repo_id,
                                                                                 const std::string& local_path,
                                                                                 bool required) = 0;
};

class SparseAttacher {
 public:
  virtual ~SparseAttacher() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoLifecycleResult> BeginSparseAttach(const std::string& server_id,
                                                                                 const std::string& repo_id,
                                                                                 const std::string& local_path,
                                                                                 const std::string& path,
                                                                                 bool required) = 0;
};

class FullDepthRecorder {
 public:
  virtual ~FullDepthRecorder() = default;
  [[nodiscard]] virtual base::Status MarkFullDepth(const std::string& server_id, const std::string& repo_id) = 0;
};

// ---- servers, enrolment and pairing ----

class MobilePairingService {
 public:
  virtual ~MobilePairingService() = default;
  [[nodiscard]] virtual base::Result<cv1::MobilePairingBeginResult> Begin(const Ctx& ctx,
                                                                          const std::string& server_id) = 0;
};

class ServerDetachService {
 public:
  virtual ~ServerDetachService() = default;
  [[nodiscard]] virtual base::Status Detach(const Ctx& ctx, const std::string& server_id) = 0;
};

// Optional interface of the server detach service (server.force_drop).
class ServerForceDropService {
 public:
  virtual ~ServerForceDropService() = default;
  [[nodiscard]] virtual base::Status ForceDrop(const Ctx& ctx, const std::string& server_id) = 0;
};

class SessionTimeoutService {
 public:
  virtual ~SessionTimeoutService() = default;
  // Stores the time-out in minutes; returns the value stored.
  [[nodiscard]] virtual base::Result<int64_t> SetSessionTimeout(const Ctx& ctx, const std::string& server_id,
                                                                int64_t minutes) = 0;
};

class ActivationService {
 public:
  virtual ~ActivationService() = default;
  [[nodiscard]] virtual base::Result<cv1::ActivationCommandResult> Begin(const Ctx& ctx,
                                                                         const cv1::ActivationBeginPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::ActivationCommandResult> Finish(const Ctx& ctx,
                                                                          const cv1::ActivationFinishPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::ActivationCommandResult> Resume(const Ctx& ctx,
                                                                          const cv1::ActivationResumePayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::ActivationPendingResult> Pending(const Ctx& ctx,
                                                                           const cv1::ActivationPendingPayload& p) = 0;
};

// ---- realms ----

// Whether this installation created the repository (server id, repository
// id): until the server's next client view names its owner, such a
// repository is taken as the activated realm's own.
using RepositoryCreatedHere = std::function<bool(const std::string& server_id, const std::string& repo_id)>;

class RealmRemovalService {
 public:
  virtual ~RealmRemovalService() = default;
  [[nodiscard]] virtual base::Result<cv1::RealmRemoveBeginResult> Begin(const Ctx& ctx, const std::string& server_id,
                                                                        const std::string& realm_id,
                                                                        const cv1::RealmRemoveBeginPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::RealmRemoveConfirmResult> Confirm(
      const Ctx& ctx, const cv1::RealmRemoveConfirmPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::RecoveryDownloadResult> Download(const Ctx& ctx,
                                                                           const cv1::RecoveryDownloadPayload& p) = 0;
  [[nodiscard]] virtual base::Result<std::vector<cv1::RecoveryStatus>> List(const Ctx& ctx) = 0;
};

class RealmAliasService {
 public:
  virtual ~RealmAliasService() = default;
  // Returns the alias claimed.
  [[nodiscard]] virtual base::Result<std::string> Claim(const Ctx& ctx, const std::string& server_id,
                                                        const std::string& alias) = 0;
};

class RealmGrantService {
 public:
  virtual ~RealmGrantService() = default;
  [[nodiscard]] virtual base::Result<cv1::RealmGrantResult> Grant(const Ctx& ctx, const std::string& server_id,
                                                                  const std::string& repo_id,
                                                                  const std::string& recipient,
                                                                  const std::string& role) = 0;
  [[nodiscard]] virtual base::Result<cv1::RealmGrantResult> Revoke(const Ctx& ctx, const std::string& server_id,
                                                                   const std::string& repo_id,
                                                                   const std::string& recipient) = 0;
  [[nodiscard]] virtual base::Result<std::vector<cv1::RealmGrantRecipient>> ListRecipients(
      const Ctx& ctx, const std::string& server_id, const std::string& realm_id) = 0;
  // Returns the visibility stored.
  [[nodiscard]] virtual base::Result<std::string> SetVisibility(const Ctx& ctx, const std::string& server_id,
                                                                const std::string& visibility) = 0;
};

class RealmPublicBrandingService {
 public:
  virtual ~RealmPublicBrandingService() = default;
  [[nodiscard]] virtual base::Result<cv1::Branding> GetPublicBranding(const Ctx& ctx, const std::string& server_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::Branding> SetPublicBranding(const Ctx& ctx, const std::string& server_id,
                                                                      const cv1::Branding& branding) = 0;
};

class EditingPolicyService {
 public:
  virtual ~EditingPolicyService() = default;
  // Returns the policy stored.
  [[nodiscard]] virtual base::Result<std::string> SetEditingPolicy(const Ctx& ctx, const std::string& server_id,
                                                                   const std::string& repo_id,
                                                                   const std::string& policy) = 0;
};

class PublicShareService {
 public:
  virtual ~PublicShareService() = default;
  [[nodiscard]] virtual base::Result<cv1::PublicShareResult> CreatePublicShare(
      const Ctx& ctx, const std::string& server_id, const cv1::PublicShareDeclaration& declaration) = 0;
  [[nodiscard]] virtual base::Result<cv1::PublicShareResult> UpdatePublicShare(
      const Ctx& ctx, const std::string& server_id, const std::string& share_id,
      const cv1::PublicShareDeclaration& declaration, bool rotate) = 0;
  [[nodiscard]] virtual base::Result<cv1::PublicShareResult> RevokePublicShare(const Ctx& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& share_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::PublicShareResult> DeletePublicShare(const Ctx& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& share_id) = 0;
  [[nodiscard]] virtual base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(
      const Ctx& ctx, const std::string& server_id, const std::string& repo_id) = 0;
};

// Offered by a PublicShareService that lists one repository's shares with
// their invitation data and whether this client may manage invitations;
// without it the plain list is answered with the flag false.
class PublicShareInvitationLister {
 public:
  virtual ~PublicShareInvitationLister() = default;
  [[nodiscard]] virtual base::Result<cv1::PublicShareListResult> ListPublicSharesWithInvitations(
      const Ctx& ctx, const std::string& server_id, const std::string& repo_id) = 0;
};

class UploadChannelService {
 public:
  virtual ~UploadChannelService() = default;
  [[nodiscard]] virtual base::Result<cv1::UploadChannelResult> CreateUploadChannel(
      const Ctx& ctx, const std::string& server_id, const cv1::UploadChannelDeclaration& declaration) = 0;
  [[nodiscard]] virtual base::Result<cv1::UploadChannelResult> UpdateUploadChannel(
      const Ctx& ctx, const std::string& server_id, const std::string& channel_id,
      const cv1::UploadChannelDeclaration& declaration) = 0;
  [[nodiscard]] virtual base::Result<cv1::UploadChannelResult> RevokeUploadChannel(const Ctx& ctx,
                                                                                   const std::string& server_id,
                                                                                   const std::string& channel_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::UploadChannelResult> DeleteUploadChannel(const Ctx& ctx,
                                                                                   const std::string& server_id,
                                                                                   const std::string& channel_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::UploadChannelListResult> ListUploadChannels(const Ctx& ctx,
                                                                                      const std::string& server_id,
                                                                                      const std::string& repo_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::ShelfListResult> ListShelf(const Ctx& ctx, const std::string& server_id,
                                                                     const std::string& channel_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::QuarantineListResult> ListQuarantine(const Ctx& ctx,
                                                                               const std::string& server_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::QuarantineHideResult> HideQuarantine(const Ctx& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& item_id) = 0;
  [[nodiscard]] virtual base::Result<cv1::QuarantineFetchResult> FetchQuarantine(const Ctx& ctx,
                                                                                 const std::string& server_id,
                                                                                 const std::string& item_id) = 0;
};

// Readable names of lock holders: owner identifier to label.
class OwnerLabelResolver {
 public:
  virtual ~OwnerLabelResolver() = default;
  [[nodiscard]] virtual base::Result<std::map<std::string, std::string>> Resolve(
      const Ctx& ctx, const std::string& server_id, const std::vector<std::string>& owner_ids) = 0;
};

class LockReleaseService {
 public:
  virtual ~LockReleaseService() = default;
  [[nodiscard]] virtual base::Result<cv1::LockReleaseRequest> Request(const Ctx& ctx,
                                                                      const cv1::LockReleaseRequestPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::LockReleaseRequest> Accept(const Ctx& ctx,
                                                                     const cv1::LockReleaseDecisionPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::LockReleaseRequest> Dismiss(const Ctx& ctx,
                                                                      const cv1::LockReleaseDecisionPayload& p) = 0;
};

// The desktop interface state of a realm: read (no write) or compare-and-set.
class GUIBlobService {
 public:
  virtual ~GUIBlobService() = default;
  [[nodiscard]] virtual base::Result<cv1::State> GUIBlob(const Ctx& ctx, const std::string& realm_id,
                                                         const std::optional<cv1::Write>& write) = 0;
};

// ---- HEAD browsing and history ----

// url is the repository's URL, path relative to it ("" is the root).
class HeadService {
 public:
  virtual ~HeadService() = default;
  // The absolute path of a fresh read-only preview of the file.
  [[nodiscard]] virtual base::Result<std::string> HeadCat(const Ctx& ctx, const std::string& server_id,
                                                          const std::string& url, const std::string& path) = 0;
  [[nodiscard]] virtual base::Result<std::vector<cv1::RepoHeadEntry>> HeadList(const Ctx& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& url,
                                                                               const std::string& path) = 0;
};

// A revision and the date text of its commit.
struct HistoryRevision {
  int64_t Revision = 0;
  std::string Date;
};

// One commit as the history commands need it.
struct HistoryLogEntry {
  int64_t Revision = 0;
  std::string Date;  // RFC 3339
  std::string Author;
  // The announcement the commit message carries; empty when none.
  std::string Shout;
  std::vector<cv1::RepoHistoryChange> Changes;
};

// "history: path was not a folder at that revision": a listed path that is
// no folder at the asked revision (history.cpp).
const base::Error& ErrHistoryPathAbsent();

// The history reads of a repository on one of the user's servers. The
// repository URL and the other arguments reach the server as given.
class HistoryService {
 public:
  virtual ~HistoryService() = default;
  // Whether history reads are possible on this installation at all.
  virtual bool HistoryEnabled() = 0;
  // The folder's entries at revision; path is relative to the repository
  // root ("" for the root). ErrHistoryPathAbsent when it is no folder then.
  [[nodiscard]] virtual base::Result<std::vector<cv1::RepoHistoryEntry>> HistoryList(const Ctx& ctx,
                                                                                     const std::string& server_id,
                                                                                     const std::string& repo_url,
                                                                                     const std::string& path,
                                                                                     int64_t revision) = 0;
  // Revisions newest..oldest, newest first, at most limit.
  [[nodiscard]] virtual base::Result<std::vector<HistoryLogEntry>> HistoryLog(const Ctx& ctx,
                                                                              const std::string& server_id,
                                                                              const std::string& repo_url,
                                                                              int64_t newest, int64_t oldest,
                                                                              int64_t limit) = 0;
  [[nodiscard]] virtual base::Result<std::string> HistoryRepositoryUUID(const Ctx& ctx, const std::string& server_id,
                                                                        const std::string& repo_url) = 0;
  // The newest revision dated at or before moment (0 and no date when none).
  [[nodiscard]] virtual base::Result<HistoryRevision> HistoryRevisionAt(const Ctx& ctx, const std::string& server_id,
                                                                        const std::string& repo_url,
                                                                        base::WallTime moment) = 0;
};

// History exports: the records of the export runner. Begin, Confirm and
// Cancel start or stop the runner's own tasks; none of them waits for a
// server.
class HistoryExportService {
 public:
  virtual ~HistoryExportService() = default;
  [[nodiscard]] virtual base::Result<historyexport::Record> Begin(const historyexport::Request& r) = 0;
  [[nodiscard]] virtual base::Result<historyexport::Record> Cancel(const std::string& operation_id) = 0;
  [[nodiscard]] virtual base::Result<historyexport::Record> Confirm(const std::string& operation_id) = 0;
  [[nodiscard]] virtual base::Result<historyexport::Record> Get(const std::string& operation_id) = 0;
};

// The density of a repository's history: what the local index holds and
// how its background indexing stands.
struct HistoryDensity {
  historyindex::Result Index;
  // Newest revision the last finished indexing run saw; 0 before one.
  int64_t Head = 0;
  // An indexing run of the repository is going on.
  bool Indexing = false;
  // Error text of the last run; empty when it succeeded.
  std::string Diagnostic;
};

class HistoryDensityService {
 public:
  virtual ~HistoryDensityService() = default;
  // Never waits for the server: the answer is what the index holds now.
  [[nodiscard]] virtual base::Result<ipcserver::HistoryDensity> HistoryDensity(const Ctx& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& repo_url,
                                                                               const std::string& repo_uuid,
                                                                               const historyindex::Query& query) = 0;
};

// ---- Explorer anchors ----

// The Explorer provider's check of a folder for an anchor.
using AnchorPrecheck = std::function<base::Status(const std::string& local_path)>;
// Fetches a path of a repository through the anchor; true when the anchor
// handled it (false: nothing was fetched, the working copy should).
using AnchorDownload = std::function<base::Result<bool>(const Ctx& ctx, const std::string& server_id,
                                                        const std::string& repo_id, const std::string& path)>;
using AnchorRelease = std::function<base::Status(const Ctx& ctx, const std::string& server_id,
                                                 const std::string& repo_id, const std::string& path)>;
using AnchorConsent = std::function<base::Status(const Ctx& ctx, const cv1::RepoAnchorConsentPayload& p)>;

class AnchorBatchService {
 public:
  virtual ~AnchorBatchService() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoAnchorBatchResult> Execute(const Ctx& ctx,
                                                                         const cv1::RepoAnchorBatchPayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoAnchorPlan> Plan(const Ctx& ctx, const cv1::RepoAnchorPlanPayload& p) = 0;
};

// Optional interfaces of the anchor batch service.
class AnchorReleaseQueueService {
 public:
  virtual ~AnchorReleaseQueueService() = default;
  [[nodiscard]] virtual base::Result<cv1::RepoAnchorQueueResult> Queue(const Ctx& ctx,
                                                                       const cv1::RepoAnchorQueuePayload& p) = 0;
  // Every stored release, in queue order.
  virtual std::vector<cv1::RepoAnchorQueueResult> QueuedReleases() = 0;
};

// "local", "remote" or "hybrid".
using RepoHeadAvailability = std::string;

class HeadAvailabilityService {
 public:
  virtual ~HeadAvailabilityService() = default;
  // The marks by entry name, and whether the marks are known at all.
  [[nodiscard]] virtual base::Result<std::pair<std::map<std::string, RepoHeadAvailability>, bool>> HeadAvailability(
      const Ctx& ctx, const std::string& server_id, const std::string& repo_id, const std::string& path,
      const std::vector<cv1::RepoHeadEntry>& entries) = 0;
};

class AnchorMoveService {
 public:
  virtual ~AnchorMoveService() = default;
  [[nodiscard]] virtual base::Status MoveExecute(const Ctx& ctx, const cv1::RepoAnchorMovePayload& p) = 0;
  [[nodiscard]] virtual base::Result<cv1::RepoAnchorMovePlan> MovePlan(const Ctx& ctx,
                                                                       const cv1::RepoAnchorMoveSelection& s) = 0;
  [[nodiscard]] virtual base::Status MoveRecover(const Ctx& ctx, const std::string& server_id,
                                                 const std::string& repo_id) = 0;
};

class ExplorerShortcutService {
 public:
  virtual ~ExplorerShortcutService() = default;
  // visible absent: read without changing. A change carries wc_id, the
  // working-copy id an earlier read answered.
  [[nodiscard]] virtual base::Result<cv1::RepoExplorerShortcutStatus> ExplorerShortcut(const Ctx& ctx,
                                                                                       const std::string& server_id,
                                                                                       const std::string& repo_id,
                                                                                       std::optional<bool> visible,
                                                                                       const std::string& wc_id) = 0;
  // The saved choice the repository list shows; absent when the repository
  // is no attached virtual folder that could show a shortcut.
  [[nodiscard]] virtual std::optional<bool> ListedExplorerShortcut(const std::string& server_id,
                                                                   const std::string& repo_id) = 0;
};

class VirtualFoldersService {
 public:
  virtual ~VirtualFoldersService() = default;
  // enabled absent: read the preference without changing it; an empty
  // server identifier asks for every server.
  [[nodiscard]] virtual base::Result<cv1::VirtualFoldersStatus> VirtualFolders(const Ctx& ctx,
                                                                               const std::string& server_id,
                                                                               std::optional<bool> enabled) = 0;
};

class WCConversionService {
 public:
  virtual ~WCConversionService() = default;
  [[nodiscard]] virtual base::Result<cv1::WCConversionStatus> WCConversion(const Ctx& ctx,
                                                                           const cv1::WCConversionPayload& p) = 0;
  // The conversion of a repository, or none when it has none.
  virtual std::optional<cv1::WCConversionStatus> WCConversionStatus(const std::string& server_id,
                                                                    const std::string& repo_id) = 0;
};

}  // namespace tavrel::ipcserver
