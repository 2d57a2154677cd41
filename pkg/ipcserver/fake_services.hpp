// fake_services.hpp: stand-ins of every wired service for this package's
// tests. Each refuses every call with "fake: not used" unless the test gives
// it behaviour; their presence in a slot is what most tests look at.
#pragma once

#include <memory>

#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver::fakes {

// Lets a test fill a service slot with an object that does no work. Methods that return a
// base::Result or base::Status fail through NotUsed, whose std::unexpected converts to either,
// whatever the value type. Plain return types have no room for an error, so there a list comes
// back empty, an optional comes back as nullopt and a void call does nothing. A few structs answer
// from a public field that the test sets; for other behaviour a test derives from a struct and
// overrides the method it needs.
inline std::unexpected<base::Error> NotUsed() { return base::Fail("fake: not used"); }

// List hands out a copy of the field, so a test may change list between calls and the next call
// shows it, while vectors returned earlier stay as they were.
struct Detachments : DetachmentSource {
  std::vector<cv1::Detachment> list;
  std::vector<cv1::Detachment> List() override { return list; }
};

// Reports no shares and no failure. This is the plain listing interface; Shares below stands in
// for the service that creates and changes shares, and its listing fails instead.
struct PublicShares : PublicShareSource {
  std::vector<cv1::PublicShareSummary> List() override { return {}; }
};

// The two methods differ: reading gives an empty list, while Ack fails for whatever id it gets.
struct NoticeSource : ServerNoticeSource {
  std::vector<cv1::Notice> Notices() override { return {}; }
  base::Status Ack(const std::string&) override { return NotUsed(); }
};

// An empty activity list counts as a normal answer, so code that reads it takes its success path.
struct Activity : ActivitySource {
  std::vector<activity::Entry> List() override { return {}; }
};

// Implements the status interface alone, for a test that needs a source without Apply and Plan;
// Updates below has all three.
struct UpdateStatusOnly : UpdateStatusSource {
  base::Result<cv1::UpdateStatus> Status(const Ctx&) override { return NotUsed(); }
};

struct Updates : UpdateService {
  base::Result<cv1::UpdateStatus> Status(const Ctx&) override { return NotUsed(); }
  base::Result<cv1::UpdateApplyResult> Apply(const Ctx&) override { return NotUsed(); }
  base::Result<cv1::UpdatePlanResult> Plan(const Ctx&) override { return NotUsed(); }
};

// Both calls return at once and leave no trace, so a dispatched restart or shutdown does not end
// the test process. A test that must know whether one was called has to override it.
struct Lifecycle : SystemLifecycleService {
  void Restart() override {}
  void Shutdown() override {}
};

// List returns a Result here, so unlike the plain sources above it fails rather than reporting an
// empty list.
struct Vozuv : VozuvService {
  base::Result<cv1::VozuvOperation> BeginGet(const Ctx&, const cv1::VozuvGetBeginPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::VozuvOperation> BeginPut(const Ctx&, const cv1::VozuvPutBeginPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::VozuvOperation> Cancel(const Ctx&, const std::string&, bool) override { return NotUsed(); }
  base::Result<cv1::VozuvOperation> ConfirmGet(const Ctx&, const std::string&) override { return NotUsed(); }
  base::Result<cv1::VozuvOperation> Get(const Ctx&, const std::string&) override { return NotUsed(); }
  base::Result<cv1::VozuvOperation> Retry(const Ctx&, const std::string&) override { return NotUsed(); }
  base::Result<std::vector<cv1::VozuvOperation>> List(const Ctx&) override { return NotUsed(); }
};

// R and S only shorten the signatures; S is already a reference, so the parameters match the
// interface's const std::string&. Some methods take a Ctx and others do not, and override makes
// the compiler reject a signature that differs from the interface. DismissRecovery has a result
// type of its own and cannot use R.
struct RepoLifecycle : RepositoryLifecycleService {
  using R = base::Result<cv1::RepoLifecycleResult>;
  using S = const std::string&;
  R ApproveAttach(S, S, S, S, S) override { return NotUsed(); }
  R BeginAttach(S, S, S, bool) override { return NotUsed(); }
  R BeginCreate(S, S, S) override { return NotUsed(); }
  R BeginDelete(const Ctx&, S, S, S) override { return NotUsed(); }
  R BeginDetach(const Ctx&, S, S, bool, bool) override { return NotUsed(); }
  R BeginLoadDump(S, S, bool, std::optional<int64_t>) override { return NotUsed(); }
  R BeginLocate(S, S, S) override { return NotUsed(); }
  R BeginRelocate(S, S, S, bool) override { return NotUsed(); }
  R Repair(const Ctx&, S, S, S, S) override { return NotUsed(); }
  R Status(S) override { return NotUsed(); }
  base::Result<cv1::RepoRecoveryDismissResult> DismissRecovery(S, S, S) override { return NotUsed(); }
};

// A lifecycle service that also creates from archives, fetches shelves and
// imports shelf items.
struct RepoLifecycleWithExtras : RepoLifecycle, ArchiveCreator, ShelfFetchService, ShelfImporter {
  // R and S are inherited from RepoLifecycle. One object serves as the lifecycle service and as
  // each of the three extra interfaces, while a plain RepoLifecycle has none of the extras, so a
  // test can compare both situations.
  R BeginCreateArchive(S, S, S, S) override { return NotUsed(); }
  R BeginShelfFetch(S, S, S, S, const cv1::ShelfItem&) override { return NotUsed(); }
  R InspectShelf(S, S) override { return NotUsed(); }
  R BeginShelfImport(S, S, S, S, const cv1::ShelfItem&, const cv1::RepoSummary&, S) override { return NotUsed(); }
};

struct MobilePairing : MobilePairingService {
  base::Result<cv1::MobilePairingBeginResult> Begin(const Ctx&, const std::string&) override { return NotUsed(); }
};

struct SessionTimeout : SessionTimeoutService {
  base::Result<int64_t> SetSessionTimeout(const Ctx&, const std::string&, int64_t) override { return NotUsed(); }
};

// No state links the steps: Confirm and Download fail in the same way whether or not Begin was
// called before. A test of the whole sequence has to override each step it passes through.
struct RealmRemoval : RealmRemovalService {
  base::Result<cv1::RealmRemoveBeginResult> Begin(const Ctx&, const std::string&, const std::string&,
                                                  const cv1::RealmRemoveBeginPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::RealmRemoveConfirmResult> Confirm(const Ctx&, const cv1::RealmRemoveConfirmPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::RecoveryDownloadResult> Download(const Ctx&, const cv1::RecoveryDownloadPayload&) override {
    return NotUsed();
  }
  base::Result<std::vector<cv1::RecoveryStatus>> List(const Ctx&) override { return NotUsed(); }
};

// The string parameters share one type, so the compiler does not notice two of them swapped. An
// override that gives them names must take their order from the service interface.
struct RealmGrants : RealmGrantService {
  using S = const std::string&;
  base::Result<cv1::RealmGrantResult> Grant(const Ctx&, S, S, S, S) override { return NotUsed(); }
  base::Result<cv1::RealmGrantResult> Revoke(const Ctx&, S, S, S) override { return NotUsed(); }
  base::Result<std::vector<cv1::RealmGrantRecipient>> ListRecipients(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<std::string> SetVisibility(const Ctx&, S, S) override { return NotUsed(); }
};

// Nothing is stored: a set fails, and a get after it fails too.
struct BrandingService : RealmPublicBrandingService {
  base::Result<cv1::Branding> GetPublicBranding(const Ctx&, const std::string&) override { return NotUsed(); }
  base::Result<cv1::Branding> SetPublicBranding(const Ctx&, const std::string&, const cv1::Branding&) override {
    return NotUsed();
  }
};

struct EditingPolicy : EditingPolicyService {
  base::Result<std::string> SetEditingPolicy(const Ctx&, const std::string&, const std::string&,
                                             const std::string&) override {
    return NotUsed();
  }
};

struct Shares : PublicShareService {
  using S = const std::string&;
  using R = base::Result<cv1::PublicShareResult>;
  R CreatePublicShare(const Ctx&, S, const cv1::PublicShareDeclaration&) override { return NotUsed(); }
  R UpdatePublicShare(const Ctx&, S, S, const cv1::PublicShareDeclaration&, bool) override { return NotUsed(); }
  R RevokePublicShare(const Ctx&, S, S) override { return NotUsed(); }
  R DeletePublicShare(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const Ctx&, S, S) override { return NotUsed(); }
};

// Channels, shelf and quarantine belong to one interface, so this single object answers for all
// three groups.
struct UploadChannels : UploadChannelService {
  using S = const std::string&;
  using R = base::Result<cv1::UploadChannelResult>;
  R CreateUploadChannel(const Ctx&, S, const cv1::UploadChannelDeclaration&) override { return NotUsed(); }
  R UpdateUploadChannel(const Ctx&, S, S, const cv1::UploadChannelDeclaration&) override { return NotUsed(); }
  R RevokeUploadChannel(const Ctx&, S, S) override { return NotUsed(); }
  R DeleteUploadChannel(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<cv1::UploadChannelListResult> ListUploadChannels(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<cv1::ShelfListResult> ListShelf(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<cv1::QuarantineListResult> ListQuarantine(const Ctx&, S) override { return NotUsed(); }
  base::Result<cv1::QuarantineHideResult> HideQuarantine(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<cv1::QuarantineFetchResult> FetchQuarantine(const Ctx&, S, S) override { return NotUsed(); }
};

// Accept and Dismiss take the same payload type, so the method called is what tells the two
// decisions apart.
struct LockReleases : LockReleaseService {
  base::Result<cv1::LockReleaseRequest> Request(const Ctx&, const cv1::LockReleaseRequestPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::LockReleaseRequest> Accept(const Ctx&, const cv1::LockReleaseDecisionPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::LockReleaseRequest> Dismiss(const Ctx&, const cv1::LockReleaseDecisionPayload&) override {
    return NotUsed();
  }
};

// The optional write is not looked at; a call with one and a call without one fail alike.
struct GUIBlobs : GUIBlobService {
  base::Result<cv1::State> GUIBlob(const Ctx&, const std::string&, const std::optional<cv1::Write>&) override {
    return NotUsed();
  }
};

struct Head : HeadService {
  using S = const std::string&;
  base::Result<std::string> HeadCat(const Ctx&, S, S, S) override { return NotUsed(); }
  base::Result<std::vector<cv1::RepoHeadEntry>> HeadList(const Ctx&, S, S, S) override { return NotUsed(); }
};

// There is no default constructor, so each test has to say whether history is on. The flag affects
// HistoryEnabled alone: with History(true) the service reports itself enabled while its queries
// still fail, which keeps "switched off" apart from "the call failed".
struct History : HistoryService {
  explicit History(bool on) : enabled(on) {}
  // Read again on each HistoryEnabled call, so a test can flip it after the service is in its
  // slot.
  bool enabled;
  using S = const std::string&;
  bool HistoryEnabled() override { return enabled; }
  base::Result<std::vector<cv1::RepoHistoryEntry>> HistoryList(const Ctx&, S, S, S, int64_t) override {
    return NotUsed();
  }
  base::Result<std::vector<HistoryLogEntry>> HistoryLog(const Ctx&, S, S, int64_t, int64_t, int64_t) override {
    return NotUsed();
  }
  base::Result<std::string> HistoryRepositoryUUID(const Ctx&, S, S) override { return NotUsed(); }
  base::Result<HistoryRevision> HistoryRevisionAt(const Ctx&, S, S, base::WallTime) override { return NotUsed(); }
};

// These methods take no Ctx, so no deadline or cancellation reaches them through their arguments.
struct HistoryExports : HistoryExportService {
  using R = base::Result<historyexport::Record>;
  R Begin(const historyexport::Request&) override { return NotUsed(); }
  R Cancel(const std::string&) override { return NotUsed(); }
  R Confirm(const std::string&) override { return NotUsed(); }
  R Get(const std::string&) override { return NotUsed(); }
};

struct Density : HistoryDensityService {
  // The result type needs its namespace because the method has the same name and would otherwise
  // hide the type inside this struct.
  base::Result<ipcserver::HistoryDensity> HistoryDensity(const Ctx&, const std::string&, const std::string&,
                                                         const std::string&, const historyindex::Query&) override {
    return NotUsed();
  }
};

// Plan fails as well as Execute, so a test that wants a plan to succeed must override it. This
// struct has no release queue; the variant below adds one.
struct AnchorBatch : AnchorBatchService {
  base::Result<cv1::RepoAnchorBatchResult> Execute(const Ctx&, const cv1::RepoAnchorBatchPayload&) override {
    return NotUsed();
  }
  base::Result<cv1::RepoAnchorPlan> Plan(const Ctx&, const cv1::RepoAnchorPlanPayload&) override { return NotUsed(); }
};

// A batch service that also keeps a release queue.
struct AnchorBatchWithQueue : AnchorBatch, AnchorReleaseQueueService {
  // Holds just what the test puts in, since Queue fails without adding to it.
  std::vector<cv1::RepoAnchorQueueResult> queued;
  base::Result<cv1::RepoAnchorQueueResult> Queue(const Ctx&, const cv1::RepoAnchorQueuePayload&) override {
    return NotUsed();
  }
  // Gives a copy, so later changes to queued show only in the next call.
  std::vector<cv1::RepoAnchorQueueResult> QueuedReleases() override { return queued; }
};

// MoveExecute and MoveRecover return a bare Status and MovePlan a Result; the same NotUsed value
// converts to both.
struct AnchorMove : AnchorMoveService {
  base::Status MoveExecute(const Ctx&, const cv1::RepoAnchorMovePayload&) override { return NotUsed(); }
  base::Result<cv1::RepoAnchorMovePlan> MovePlan(const Ctx&, const cv1::RepoAnchorMoveSelection&) override {
    return NotUsed();
  }
  base::Status MoveRecover(const Ctx&, const std::string&, const std::string&) override { return NotUsed(); }
};

struct Shortcuts : ExplorerShortcutService {
  base::Result<cv1::RepoExplorerShortcutStatus> ExplorerShortcut(const Ctx&, const std::string&, const std::string&,
                                                                 std::optional<bool>, const std::string&) override {
    return NotUsed();
  }
  // Returns nullopt rather than false, so a caller can tell "nothing known about this folder" from
  // "shortcut hidden".
  std::optional<bool> ListedExplorerShortcut(const std::string&, const std::string&) override { return std::nullopt; }
};

struct Folders : VirtualFoldersService {
  base::Result<cv1::VirtualFoldersStatus> VirtualFolders(const Ctx&, const std::string&, std::optional<bool>) override {
    return NotUsed();
  }
};

// The two methods behave differently: the command fails with an error, while the status lookup
// just has nothing to report.
struct Conversion : WCConversionService {
  base::Result<cv1::WCConversionStatus> WCConversion(const Ctx&, const cv1::WCConversionPayload&) override {
    return NotUsed();
  }
  // The method shares its name with the record type, so the cv1 qualifier is needed to name the
  // type inside this struct.
  std::optional<cv1::WCConversionStatus> WCConversionStatus(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace tavrel::ipcserver::fakes
