// The typed operations against the answers of the daemon's real handlers:
// each row's method is called over a real socket, the real dispatcher
// answers with its services stood in for, and the row's result record must
// read that answer whole (re-encoded, it is the answer again: no member the
// handler writes is lost or of another type).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/historyexport/runner.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/socket_server.hpp"

namespace tavrel::ipcclient {
namespace {
// Named apart from the other test files of this program, which are compiled
// into one unit with this one.
namespace operations_answers_test {

using ::tavrel::testing::IsOk;
namespace cv1 = contract::v1;
namespace fakes = ipcserver::fakes;
using namespace std::chrono_literals;

constexpr char kServer[] = "s1";
constexpr char kRepo[] = "r1";
constexpr char kGone[] = "r-gone";
constexpr char kFree[] = "r-free";
constexpr char kShelf[] = "r-shelf";
constexpr char kRealm[] = "0b9f6a56-1d52-4d8e-9d11-3c1f2e5a7b90";
// Merely a well-formed UUID. It serves as the version of the GUI blob, as the recipient realm of a
// grant and as the token of a plain draft call.
constexpr char kVersion[] = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";

// ---- services that answer (the package's stand-ins refuse every call) ----

struct Updates : fakes::Updates {
  // The fields are filled with texts other than the empty one, so a member the client's record
  // dropped or mistyped would show in the comparison of CheckRows.
  base::Result<cv1::UpdateStatus> Status(const ipcserver::Ctx&) override {
    return cv1::UpdateStatus{.State = "idle", .Channel = "stable", .CurrentVersion = "1.4.0"};
  }
  // A default record is enough: CheckRows asks that the encoded answer has at least one member,
  // not that it carries particular values.
  base::Result<cv1::UpdatePlanResult> Plan(const ipcserver::Ctx&) override { return cv1::UpdatePlanResult{}; }
  base::Result<cv1::UpdateApplyResult> Apply(const ipcserver::Ctx&) override { return cv1::UpdateApplyResult{}; }
};

// Offers one notice, "n1", the same id the NoticeAck row acknowledges.
struct NoticeFeed : fakes::NoticeSource {
  std::vector<cv1::Notice> Notices() override {
    return {cv1::Notice{.ServerID = kServer, .Source = "server", .Status = "active", .ID = "n1", .Title = "Hello"}};
  }
  base::Status Ack(const std::string&) override { return base::Ok(); }
};

// Every command about one operation answers the same record "v1", whatever it was asked. The rows
// look at how the answer is read back, not at what the command did, so no state is kept.
struct Vozuv : fakes::Vozuv {
  static cv1::VozuvOperation Op() { return cv1::VozuvOperation{.OperationID = "v1"}; }
  using R = base::Result<cv1::VozuvOperation>;
  using S = const std::string&;
  R BeginGet(const ipcserver::Ctx&, const cv1::VozuvGetBeginPayload&) override { return Op(); }
  R BeginPut(const ipcserver::Ctx&, const cv1::VozuvPutBeginPayload&) override { return Op(); }
  R Cancel(const ipcserver::Ctx&, S, bool) override { return Op(); }
  R ConfirmGet(const ipcserver::Ctx&, S) override { return Op(); }
  R Get(const ipcserver::Ctx&, S) override { return Op(); }
  R Retry(const ipcserver::Ctx&, S) override { return Op(); }
  // One entry rather than none, so that the comparison also covers the members of a list's
  // element.
  base::Result<std::vector<cv1::VozuvOperation>> List(const ipcserver::Ctx&) override {
    return std::vector<cv1::VozuvOperation>{Op()};
  }
};

// One object stands for four services. SetUp hands it over once, through
// SetRepositoryLifecycleService, and no separate call registers the shelf, sparse or anchor side;
// taking one of these bases away would therefore change what the daemon is offered.
struct Lifecycle : fakes::RepoLifecycle,
                   ipcserver::ShelfFetchService,
                   ipcserver::SparseAttacher,
                   ipcserver::AnchorAttacher {
  // The common answer to the commands that start, repair or inspect an operation. The state stays
  // "queued", since nothing here carries the operation out.
  static R Op() {
    return cv1::RepoLifecycleResult{.OperationID = "op1", .ServerID = kServer, .RepoID = kRepo, .State = "queued"};
  }
  R ApproveAttach(S, S, S, S, S) override { return Op(); }
  R BeginAttach(S, S, S, bool) override { return Op(); }
  R BeginCreate(S, S, S) override { return Op(); }
  R BeginDelete(const ipcserver::Ctx&, S, S, S) override { return Op(); }
  R BeginDetach(const ipcserver::Ctx&, S, S, bool, bool) override { return Op(); }
  R BeginLoadDump(S, S, bool, std::optional<int64_t>) override { return Op(); }
  R BeginLocate(S, S, S) override { return Op(); }
  R BeginRelocate(S, S, S, bool) override { return Op(); }
  R Repair(const ipcserver::Ctx&, S, S, S, S) override { return Op(); }
  R Status(S) override { return Op(); }
  // The one method here whose answer is not a RepoLifecycleResult, so it cannot use Op.
  base::Result<cv1::RepoRecoveryDismissResult> DismissRecovery(S, S, S) override {
    return cv1::RepoRecoveryDismissResult{};
  }
  R BeginShelfFetch(S, S, S, S, const cv1::ShelfItem&) override { return Op(); }
  R InspectShelf(S, S) override { return Op(); }
  R BeginSparseAttach(S, S, S, S, bool) override { return Op(); }
  R BeginAnchorAttach(S, S, S, bool) override { return Op(); }
};

struct Pairing : fakes::MobilePairing {
  base::Result<cv1::MobilePairingBeginResult> Begin(const ipcserver::Ctx&, const std::string&) override {
    return cv1::MobilePairingBeginResult{};
  }
};

// Both ways of taking a server away sit in one object, registered once through
// SetServerDetachService. They return a bare Ok, so the records the rows read are written by the
// daemon's handlers.
struct Detaching : ipcserver::ServerDetachService, ipcserver::ServerForceDropService {
  base::Status Detach(const ipcserver::Ctx&, const std::string&) override { return base::Ok(); }
  base::Status ForceDrop(const ipcserver::Ctx&, const std::string&) override { return base::Ok(); }
};

// Hands back the minutes it was given, so the 45 the row sends is also the 45 returned to the
// handler.
struct SessionTimeout : fakes::SessionTimeout {
  base::Result<int64_t> SetSessionTimeout(const ipcserver::Ctx&, const std::string&, int64_t minutes) override {
    return minutes;
  }
};

struct Activation : ipcserver::ActivationService {
  static cv1::ActivationCommandResult Done() {
    return cv1::ActivationCommandResult{.ServerID = kServer, .State = "ok"};
  }
  base::Result<cv1::ActivationCommandResult> Begin(const ipcserver::Ctx&, const cv1::ActivationBeginPayload&) override {
    return Done();
  }
  base::Result<cv1::ActivationCommandResult> Finish(const ipcserver::Ctx&,
                                                    const cv1::ActivationFinishPayload&) override {
    return Done();
  }
  base::Result<cv1::ActivationCommandResult> Resume(const ipcserver::Ctx&,
                                                    const cv1::ActivationResumePayload&) override {
    return Done();
  }
  // One target, so the element type of the list is compared as well. Its members are given by
  // position, the server first, so their order in the record matters here.
  base::Result<cv1::ActivationPendingResult> Pending(const ipcserver::Ctx&,
                                                     const cv1::ActivationPendingPayload&) override {
    return cv1::ActivationPendingResult{.Targets = std::vector<cv1::ActivationTarget>{{kServer, "host:22"}}};
  }
};

struct Removal : fakes::RealmRemoval {
  base::Result<cv1::RealmRemoveBeginResult> Begin(const ipcserver::Ctx&, const std::string&, const std::string&,
                                                  const cv1::RealmRemoveBeginPayload&) override {
    return cv1::RealmRemoveBeginResult{};
  }
  base::Result<cv1::RealmRemoveConfirmResult> Confirm(const ipcserver::Ctx&,
                                                      const cv1::RealmRemoveConfirmPayload&) override {
    return cv1::RealmRemoveConfirmResult{};
  }
  base::Result<cv1::RecoveryDownloadResult> Download(const ipcserver::Ctx&,
                                                     const cv1::RecoveryDownloadPayload&) override {
    return cv1::RecoveryDownloadResult{};
  }
  base::Result<std::vector<cv1::RecoveryStatus>> List(const ipcserver::Ctx&) override {
    return std::vector<cv1::RecoveryStatus>{};
  }
};

// The claimed alias is returned as granted, so the row's "north" passes through the handler and
// back into the record.
struct Alias : ipcserver::RealmAliasService {
  base::Result<std::string> Claim(const ipcserver::Ctx&, const std::string&, const std::string& alias) override {
    return alias;
  }
};

struct Grants : fakes::RealmGrants {
  base::Result<cv1::RealmGrantResult> Grant(const ipcserver::Ctx&, S, S, S, S) override {
    return cv1::RealmGrantResult{};
  }
  base::Result<cv1::RealmGrantResult> Revoke(const ipcserver::Ctx&, S, S, S) override {
    return cv1::RealmGrantResult{};
  }
  base::Result<std::vector<cv1::RealmGrantRecipient>> ListRecipients(const ipcserver::Ctx&, S, S) override {
    return std::vector<cv1::RealmGrantRecipient>{cv1::RealmGrantRecipient{}};
  }
  base::Result<std::string> SetVisibility(const ipcserver::Ctx&, S, S visibility) override { return visibility; }
};

// Reading gives a fixed colour, writing gives back the branding it was sent. The row that writes
// sends the same colour, so both rows read the same branding.
struct Branding : fakes::BrandingService {
  base::Result<cv1::Branding> GetPublicBranding(const ipcserver::Ctx&, const std::string&) override {
    return cv1::Branding{.LeadingColor = "#112233"};
  }
  base::Result<cv1::Branding> SetPublicBranding(const ipcserver::Ctx&, const std::string&,
                                                const cv1::Branding& b) override {
    return b;
  }
};

struct Policy : fakes::EditingPolicy {
  base::Result<std::string> SetEditingPolicy(const ipcserver::Ctx&, const std::string&, const std::string&,
                                             const std::string& policy) override {
    return policy;
  }
};

// With w set the answer holds the data just written, without it "{}": the row that reads gets "{}"
// and the row that writes gets {"a":1}. Realm and version are filled in because the client runs
// guiblob::Validate over the state before it returns it.
struct Blobs : fakes::GUIBlobs {
  base::Result<cv1::State> GUIBlob(const ipcserver::Ctx&, const std::string&,
                                   const std::optional<cv1::Write>& w) override {
    return cv1::State{.RealmID = kRealm, .Version = kVersion, .Data = w ? w->Data : "{}"};
  }
};

// An unset enabled answers false. The row sends true, which makes the answer differ from that
// default.
struct Folders : fakes::Folders {
  base::Result<cv1::VirtualFoldersStatus> VirtualFolders(const ipcserver::Ctx&, const std::string& server,
                                                         std::optional<bool> enabled) override {
    return cv1::VirtualFoldersStatus{.ServerID = server, .Enabled = enabled.value_or(false)};
  }
};

struct Shortcuts : fakes::Shortcuts {
  base::Result<cv1::RepoExplorerShortcutStatus> ExplorerShortcut(const ipcserver::Ctx&, const std::string&,
                                                                 const std::string&, std::optional<bool>,
                                                                 const std::string&) override {
    return cv1::RepoExplorerShortcutStatus{};
  }
};

// Creating, changing, revoking and deleting all answer a default result and store nothing, so the
// rows for them may name a channel that was not created before.
struct Shares : fakes::Shares {
  R CreatePublicShare(const ipcserver::Ctx&, S, const cv1::PublicShareDeclaration&) override {
    return cv1::PublicShareResult{};
  }
  R UpdatePublicShare(const ipcserver::Ctx&, S, S, const cv1::PublicShareDeclaration&, bool) override {
    return cv1::PublicShareResult{};
  }
  R RevokePublicShare(const ipcserver::Ctx&, S, S) override { return cv1::PublicShareResult{}; }
  R DeletePublicShare(const ipcserver::Ctx&, S, S) override { return cv1::PublicShareResult{}; }
  // "c1" is the channel that the update, revoke and delete rows name.
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const ipcserver::Ctx&, S, S) override {
    return std::vector<cv1::PublicShareSummary>{cv1::PublicShareSummary{.ChannelID = "c1"}};
  }
};

struct Uploads : fakes::UploadChannels {
  R CreateUploadChannel(const ipcserver::Ctx&, S, const cv1::UploadChannelDeclaration&) override {
    return cv1::UploadChannelResult{};
  }
  R UpdateUploadChannel(const ipcserver::Ctx&, S, S, const cv1::UploadChannelDeclaration&) override {
    return cv1::UploadChannelResult{};
  }
  R RevokeUploadChannel(const ipcserver::Ctx&, S, S) override { return cv1::UploadChannelResult{}; }
  R DeleteUploadChannel(const ipcserver::Ctx&, S, S) override { return cv1::UploadChannelResult{}; }
  // Channel "u1" ties the repository kRepo to the shelf kShelf, which SetUp registers with the
  // purpose "upload_shelf". The ShelfList and ShelfFetch rows name this channel, so the ids here
  // and there must stay the same.
  base::Result<cv1::UploadChannelListResult> ListUploadChannels(const ipcserver::Ctx&, S, S) override {
    return cv1::UploadChannelListResult{.Channels = std::vector<cv1::UploadChannelSummary>{cv1::UploadChannelSummary{
                                            .ChannelID = "u1", .AuthorityRepoID = kRepo, .UploadRepoID = kShelf}}};
  }
  base::Result<cv1::ShelfListResult> ListShelf(const ipcserver::Ctx&, S, S) override { return cv1::ShelfListResult{}; }
  base::Result<cv1::QuarantineListResult> ListQuarantine(const ipcserver::Ctx&, S) override {
    return cv1::QuarantineListResult{};
  }
  base::Result<cv1::QuarantineHideResult> HideQuarantine(const ipcserver::Ctx&, S, S) override {
    return cv1::QuarantineHideResult{};
  }
  base::Result<cv1::QuarantineFetchResult> FetchQuarantine(const ipcserver::Ctx&, S, S) override {
    return cv1::QuarantineFetchResult{};
  }
};

// Asking, accepting and dismissing all answer the same request "q1", which SetUp also projects for
// this server.
struct LockReleases : fakes::LockReleases {
  static cv1::LockReleaseRequest One() {
    return cv1::LockReleaseRequest{.RequestID = "q1", .ServerID = kServer, .RepoID = kRepo};
  }
  base::Result<cv1::LockReleaseRequest> Request(const ipcserver::Ctx&, const cv1::LockReleaseRequestPayload&) override {
    return One();
  }
  base::Result<cv1::LockReleaseRequest> Accept(const ipcserver::Ctx&, const cv1::LockReleaseDecisionPayload&) override {
    return One();
  }
  base::Result<cv1::LockReleaseRequest> Dismiss(const ipcserver::Ctx&,
                                                const cv1::LockReleaseDecisionPayload&) override {
    return One();
  }
};

struct Head : fakes::Head {
  base::Result<std::string> HeadCat(const ipcserver::Ctx&, S, S, S) override { return std::string("text"); }
  base::Result<std::vector<cv1::RepoHeadEntry>> HeadList(const ipcserver::Ctx&, S, S, S) override {
    return std::vector<cv1::RepoHeadEntry>{cv1::RepoHeadEntry{}};
  }
};

// What a running instance offers on its working copy.
struct Port : ipcserver::WorkingCopyPort {
  // No lock is taken and the paths are not looked at; the text stands for the output that the
  // client's Lock returns from the answer.
  base::Result<std::string> Lock(const base::Context&, const std::vector<std::string>&) override {
    return std::string("locked");
  }
  base::Result<std::string> Unlock(const base::Context&, const std::vector<std::string>&) override {
    return std::string("unlocked");
  }
  base::Status ReleaseReservation(const base::Context&, const std::string&, const std::string&, bool) override {
    return base::Ok();
  }
  // Any number does, for CheckRows compares the method's record with the answer and does not look
  // for 42.
  base::Result<int64_t> Publish(const base::Context&, const std::string&) override { return 42; }
  bool OffersIntents() const override { return true; }
  base::Result<cv1::IntentPlan> PlanIntents(const base::Context&) override { return cv1::IntentPlan{}; }
  base::Result<cv1::IntentApplyResult> ApplyIntents(const base::Context&, const std::string&,
                                                    const std::string&) override {
    return cv1::IntentApplyResult{};
  }
  bool OffersCommitRecovery() const override { return true; }
  base::Result<cv1::CommitRecoveryPlan> PlanCommitRecovery(const base::Context&) override {
    return cv1::CommitRecoveryPlan{};
  }
  base::Result<cv1::CommitRecoveryApplyResult> ApplyCommitRecovery(const base::Context&, const std::string&,
                                                                   const std::string&) override {
    return cv1::CommitRecoveryApplyResult{};
  }
};

struct History : fakes::History {
  History() : fakes::History(true) {}
  base::Result<std::vector<cv1::RepoHistoryEntry>> HistoryList(const ipcserver::Ctx&, S, S, S, int64_t) override {
    return std::vector<cv1::RepoHistoryEntry>{cv1::RepoHistoryEntry{}};
  }
  // A single commit, revision 3. Its date lies inside the range the HistoryCommits row asks for;
  // keep the two in step when either is changed.
  base::Result<std::vector<ipcserver::HistoryLogEntry>> HistoryLog(const ipcserver::Ctx&, S, S, int64_t, int64_t,
                                                                   int64_t) override {
    return std::vector<ipcserver::HistoryLogEntry>{
        ipcserver::HistoryLogEntry{.Revision = 3, .Date = "2026-12-01T10:00:00Z", .Author = "ann"}};
  }
  base::Result<std::string> HistoryRepositoryUUID(const ipcserver::Ctx&, S, S) override {
    return std::string("3b1f0c8e-0000-4000-8000-00000000abcd");
  }
  // Resolves any moment to revision 3, the revision of the log entry above and the one the
  // HistoryChanges row asks about.
  base::Result<ipcserver::HistoryRevision> HistoryRevisionAt(const ipcserver::Ctx&, S, S, base::WallTime) override {
    return ipcserver::HistoryRevision{.Revision = 3, .Date = "2026-12-01T10:00:00Z"};
  }
};

// Begin gives back what was asked for, while the other three build a record from the id alone.
// None of them starts an export.
struct Exports : fakes::HistoryExports {
  // The cast to the base assigns the request part alone; the remaining members keep their
  // defaults, apart from the state "planned".
  R Begin(const historyexport::Request& r) override {
    historyexport::Record rec;
    static_cast<historyexport::Request&>(rec) = r;
    rec.State = "planned";
    return rec;
  }
  // Echoes the id and fills in the fixture's server and repository with revision 3. Any id is thus
  // known, including the made-up one of 32 letters e in the last rows of TheTimeMachine.
  static R Known(const std::string& id) {
    historyexport::Record rec;
    rec.ID = id;
    rec.ServerID = kServer;
    rec.RepoID = kRepo;
    rec.Revision = 3;
    rec.State = "planned";
    return rec;
  }
  R Cancel(const std::string& id) override { return Known(id); }
  R Confirm(const std::string& id) override { return Known(id); }
  R Get(const std::string& id) override { return Known(id); }
};

struct Density : fakes::Density {
  base::Result<ipcserver::HistoryDensity> HistoryDensity(const ipcserver::Ctx&, const std::string&, const std::string&,
                                                         const std::string&, const historyindex::Query&) override {
    return ipcserver::HistoryDensity{.Head = 3};
  }
};

// ---- the fixture ----

// The real dispatcher behind a socket of its own that keeps each answer it
// gave, so the answer a row's method decoded can be looked at as it came.
struct Answers : ::testing::Test {
  // Declared first because the daemon's path, the transport's options, the client and wc are all
  // built from it. Members are destroyed in reverse order, so the directory outlives everything
  // that uses it.
  tavrel::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // This path differs from the one the transport listens on: requests arrive at a.sock and are
  // handed to dispatchAdmitted directly, so the fixture does not start a listener of the daemon's
  // own.
  ipcserver::Server daemon{tmp / "unused.sock", clock};
  std::mutex mu;
  // The latest answer of each command. A second call of the same command overwrites the first, as
  // with "repo.detach", which two rows use; CheckRows therefore reads the answer right after the
  // call.
  std::map<std::string, cv1::Response> answered;
  // Options() runs while the fixture is still being built. It reads tmp and captures this, and the
  // handler uses daemon, mu and answered, so transport must stay below these four.
  ipcserver::SocketServer transport{Options()};
  // The socket path has to equal the one in Options(). The ten seconds bound a call that gets no
  // answer, so that a stuck handler fails its row and does not hang the run.
  Client client{.socket_path = tmp / "a.sock", .timeout = 10s, .client_id = "tavrel-gui"};
  base::Context ctx = base::Context::Background();
  std::filesystem::path wc = tmp / "wc";

  ipcserver::SocketOptions Options() {
    ipcserver::SocketOptions o;
    o.socket_path = tmp / "a.sock";
    // Runs for each request the transport hands over. The answer is kept before it is returned, so
    // by the time the client has it, AnswerTo finds it and the tests need no waiting.
    o.handler = [this](const cv1::Request& r) {
      auto resp = daemon.dispatchAdmitted(r);
      // The dispatch above runs outside the lock, so a slow command does not hold up AnswerTo or
      // the storing of another answer.
      std::lock_guard lock(mu);
      answered[r.command] = resp;
      return resp;
    };
    return o;
  }

  // Lays down what the rows of all tests rely on: activation, repositories, services and the
  // working copy's files. The order matters in places: a repository has to be registered before
  // repoByID is asked for it.
  void SetUp() override {
    ASSERT_THAT(transport.Start(ctx), IsOk());
    std::filesystem::create_directories(wc);
    Activate();
    // Two registrations for one repository: this one gives the daemon its address and working
    // copy, the next its display name, realm and policy. The address, the server and the "rw" role
    // are repeated and must agree.
    daemon.RegisterRepoAccess(kRepo, "svn+ssh://one/r1", wc.string(), kServer, "rw");
    daemon.RegisterProjectedRepoPolicy(kRepo, "Repo One", "svn+ssh://one/r1", kServer, "rw", "active", kRealm,
                                       "optional", true);
    daemon.SetUpdateService(std::make_shared<Updates>());
    daemon.SetSystemLifecycleService(std::make_shared<fakes::Lifecycle>());
    daemon.SetServerNoticeSource(std::make_shared<NoticeFeed>());
    daemon.SetActivitySource(std::make_shared<fakes::Activity>());
    daemon.SetVozuvService(std::make_shared<Vozuv>());
    daemon.SetRepositoryLifecycleService(std::make_shared<Lifecycle>());
    daemon.SetMobilePairingService(std::make_shared<Pairing>());
    daemon.SetServerDetachService(std::make_shared<Detaching>());
    daemon.SetSessionTimeoutService(std::make_shared<SessionTimeout>());
    daemon.SetActivationService(std::make_shared<Activation>());
    daemon.SetRealmRemovalService(std::make_shared<Removal>());
    daemon.SetRealmAliasService(std::make_shared<Alias>());
    daemon.SetRealmGrantService(std::make_shared<Grants>());
    daemon.SetRealmPublicBrandingService(std::make_shared<Branding>());
    daemon.SetEditingPolicyService(std::make_shared<Policy>());
    daemon.SetGUIBlobService(std::make_shared<Blobs>());
    daemon.SetVirtualFoldersService(std::make_shared<Folders>());
    daemon.SetExplorerShortcutService(std::make_shared<Shortcuts>());
    daemon.SetPublicShareService(std::make_shared<Shares>());
    daemon.SetPublicShareSource(std::make_shared<fakes::PublicShares>());
    daemon.SetUploadChannelService(std::make_shared<Uploads>());
    daemon.SetLockReleaseService(std::make_shared<LockReleases>());
    daemon.SetHeadService(std::make_shared<Head>());
    daemon.SetHistoryService(std::make_shared<History>());
    daemon.SetHistoryExportService(std::make_shared<Exports>());
    daemon.SetHistoryDensityService(std::make_shared<Density>());
    // Consent, release and precheck are plain callbacks, not service objects. Each says yes to
    // anything, which lets the anchor rows through to their answers.
    daemon.SetAnchorConsent([](const ipcserver::Ctx&, const cv1::RepoAnchorConsentPayload&) { return base::Ok(); });
    daemon.SetAnchorRelease(
        [](const ipcserver::Ctx&, const std::string&, const std::string&, const std::string&) { return base::Ok(); });
    daemon.SetAnchorPrecheck([](const std::string&) { return base::Ok(); });
    // The upload shelf of the repository's channel "u1".
    daemon.RegisterProjectedRepoPolicy(kShelf, "Shelf", "svn+ssh://one/shelf", kServer, "r", "active", kRealm,
                                       "optional", false);
    daemon.repoByID(kShelf)->SetPurpose("upload_shelf");
    // A repository of the server not attached here.
    daemon.RegisterProjectedRepoPolicy(kFree, "Free", "svn+ssh://one/free", kServer, "rw", "active", kRealm, "optional",
                                       false);

    // Everything set below hangs on the record of kRepo. A null would be dereferenced, so the
    // check after this ends the set-up at once.
    auto rec = daemon.repoByID(kRepo);
    ASSERT_NE(rec, nullptr);
    rec->SetWorkingCopyPort(std::make_shared<Port>());
    // "op1" is the operation the RepoLifecycleRepair row names; the text stands for the failure
    // that is to be repaired.
    rec->SetLifecycleRepairMetadata("op1", "the import stopped", true, true);
    // Renaming succeeds without touching a file, so "a:b.txt" need not exist in the working copy.
    rec->SetRenameUnportableFunc(
        [](const base::Context&, const std::string&, const std::string&) { return base::Ok(); });
    // Two reservations: "a.txt" with token "l1" and an owner's label, "b.txt" with token "l2" and
    // leave to release it. The rows LockReleaseRequest and RepoReservationRelease name the first
    // by path and token; the projected request below names the second.
    rec->SetReservationListFunc([](const base::Context&) -> base::Result<ipcserver::ReservationSnapshot> {
      return ipcserver::ReservationSnapshot{
          .Reservations = {cv1::Reservation{.RepoID = kRepo, .Path = "a.txt", .Token = "l1", .OwnerLabel = "Ann"},
                           cv1::Reservation{.RepoID = kRepo, .Path = "b.txt", .Token = "l2", .CanRelease = true}},
          .Generation = "g1"};
    });
    // The request's path and ObservedLockID repeat the second reservation, "b.txt" and "l2". Its
    // id "q1" is the one the accept and dismiss rows send.
    daemon.SetLockReleaseProjection(kServer, {cv1::LockReleaseRequest{.RequestID = "q1",
                                                                      .ServerID = kServer,
                                                                      .RepoID = kRepo,
                                                                      .Path = "b.txt",
                                                                      .ObservedLockID = "l2",
                                                                      .Role = "holder",
                                                                      .State = "pending"}});
    // A repository the server deleted, whose recovery may be dismissed.
    daemon.RegisterRepoAccess(kGone, "svn+ssh://one/gone", (tmp / "gone").string(), kServer, "rw");
    // The record exists because kGone was registered just before. "op-gone" is the operation the
    // RepoRecoveryDismiss row sends, so the two texts have to stay equal.
    daemon.repoByID(kGone)->SetDeletionMetadata(true, false, "", "op-gone", true, false, "");
    // One line of the working copy's structured error log.
    std::filesystem::create_directories(wc / ".tavrel" / "logs");
    // The pieces join into one line of JSON, closed by a single newline. The stream is a
    // temporary: it is closed at the end of the statement, so the line is in the file before any
    // row reads the log.
    std::ofstream(wc / ".tavrel" / "logs" / "errors.jsonl")
        << R"({"ts":"2026-12-30T10:00:00Z","scope":"sync","code":"SYNC-1001","key":"sync.failed",)"
        << R"("severity":"ERROR","hint":"RETRY","msg":"update failed","details":"{}"})"
        << "\n";
  }
  // Stopped before the members go, since the handler works on daemon, mu and answered of this
  // fixture.
  void TearDown() override { transport.Stop(); }

  // The server's activation: a writer of its realm that may create
  // repositories.
  void Activate() {
    // Also called between the stages of EnrolmentServersAndRealms, whose commands take the server
    // away, to put it back.
    daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = kServer,
                                                    .DisplayName = "One",
                                                    .ClientRole = "rw",
                                                    .RealmID = kRealm,
                                                    .RealmAlias = "north",
                                                    .CanCreateRepositories = true,
                                                    .RepositoriesReady = true});
  }

  cv1::Response AnswerTo(const std::string& command) {
    std::lock_guard lock(mu);
    // A copy is returned, taken under the lock, so the caller can read it without one. A command
    // not yet answered gives a default Response.
    auto it = answered.find(command);
    return it == answered.end() ? cv1::Response{} : it->second;
  }
};

// A row's check: the command was answered "ok" with a result that is more
// than an empty object, and the row's record re-encodes to that result.
struct Row {
  // Shows in failure messages and is not looked up, so it may carry a remark, as in "RepoPause
  // (resume)".
  const char* name;
  // The key under which the handler kept the answer. It must be the command the method really
  // sends: with a wrong one, the row would check an older answer or a default Response.
  std::string command;
  // Calls the row's method; its record re-encoded, or none for a method
  // that returns none.
  std::function<base::Result<std::optional<base::json::Value>>(Answers&)> call;
  // The row's result record read from the answer and re-encoded; none for
  // a row whose result is not read.
  std::function<base::Result<base::json::Value>(const std::string& result)> reread;
};

// Builds the check for record R: text to record by Unmarshal, record back to JSON by ToJSON. What
// R cannot hold does not survive the round trip, and CheckRows sees the difference.
template <class R>
std::function<base::Result<base::json::Value>(const std::string&)> Reread() {
  return [](const std::string& result) -> base::Result<base::json::Value> {
    auto r = TAVREL_TRY(cv1::Unmarshal<R>(result));
    return cv1::ToJSON(r);
  };
}

// Turns a typed method's answer into the form a row's call returns. The failure is passed on as it
// is, so CheckRows can report it.
template <class T>
base::Result<std::optional<base::json::Value>> Encoded(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return std::optional<base::json::Value>(cv1::ToJSON(*r));
}

// For methods that return a Status: success gives an empty optional, which makes CheckRows leave
// out the comparison with the method's record.
inline base::Result<std::optional<base::json::Value>> Nothing(base::Status st) {
  if (!st) return base::Fail(st.error());
  return std::optional<base::json::Value>();
}

// Runs the rows one after another in the order given. An ASSERT in here leaves CheckRows and not
// the calling test, so after a failed row the rest of this list is skipped while a later CheckRows
// of the same test still runs.
void CheckRows(Answers& t, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto typed = row.call(t);
    auto answer = t.AnswerTo(row.command);
    // The daemon's answer is printed next to the client's failure, which tells a refusal by the
    // daemon from a result the client could not decode.
    ASSERT_THAT(typed, IsOk()) << row.name << ": " << answer.result
                               << (answer.error ? " " + answer.error->code + " " + answer.error->message_key : "");
    EXPECT_EQ(answer.status, cv1::kStatusOK) << row.name;
    // An empty std::function, as made by the nullptr in the RepoRenameUnportable row, ends the
    // check at the status.
    if (!row.reread) continue;  // the result is not read
    auto raw = base::json::Decode(answer.result);
    ASSERT_THAT(raw, IsOk()) << row.name;
    // An empty object is refused because it would prove nothing: there would be no member whose
    // loss could show.
    EXPECT_TRUE(raw->is_object() && !raw->empty()) << row.name << " answered " << answer.result;
    auto reread = row.reread(answer.result);
    ASSERT_THAT(reread, IsOk()) << row.name;
    // Say the answer is {"a":1,"b":2} and the record knows a alone: it re-encodes to {"a":1}, and
    // the two differ. A member the record writes but the answer lacks shows here too.
    EXPECT_EQ(*reread, *raw) << row.name << ": the row's record does not read the answer whole";
    // The same comparison for what the method itself returned, which also covers the client's own
    // decoding. It is left out for methods without a record.
    if (*typed) {
      EXPECT_EQ(**typed, *raw) << row.name << ": the method's record differs from the answer";
    }
  }
}

TEST_F(Answers, SystemUpdatesAndSettings) {
  CheckRows(
      *this,
      {
          {"Hello", "system.hello", [](Answers& t) { return Encoded(t.client.Hello(t.ctx)); },
           Reread<cv1::HelloResult>()},
          {"SystemStatus", "system.status", [](Answers& t) { return Encoded(t.client.SystemStatus(t.ctx)); },
           Reread<cv1::SystemStatusResult>()},
          {"SystemRestart", "system.restart", [](Answers& t) { return Encoded(t.client.SystemRestart(t.ctx)); },
           Reread<cv1::SystemLifecycleResult>()},
          {"SystemShutdown", "system.shutdown", [](Answers& t) { return Encoded(t.client.SystemShutdown(t.ctx)); },
           Reread<cv1::SystemLifecycleResult>()},
          {"UpdateStatus", "update.status", [](Answers& t) { return Encoded(t.client.UpdateStatus(t.ctx)); },
           Reread<cv1::UpdateStatus>()},
          {"UpdatePlan", "update.plan", [](Answers& t) { return Encoded(t.client.UpdatePlan(t.ctx)); },
           Reread<cv1::UpdatePlanResult>()},
          {"UpdateApply", "update.apply", [](Answers& t) { return Encoded(t.client.UpdateApply(t.ctx)); },
           Reread<cv1::UpdateApplyResult>()},
          {"SyncPause", "sync.pause", [](Answers& t) { return Nothing(t.client.SyncPause(t.ctx, true)); },
           Reread<cv1::SyncPauseStatus>()},
          {"VirtualFolders", "server.virtual_folders",
           [](Answers& t) {
             return Encoded(
                 t.client.VirtualFolders(t.ctx, cv1::VirtualFoldersPayload{.ServerID = kServer, .Enabled = true}));
           },
           Reread<cv1::VirtualFoldersStatus>()},
          {"MobilePairingBegin", "mobile_pairing.begin",
           [](Answers& t) {
             return Encoded(t.client.MobilePairingBegin(t.ctx, cv1::MobilePairingBeginPayload{.ServerID = kServer}));
           },
           Reread<cv1::MobilePairingBeginResult>()},
      });
}

// The first list leaves the server in place. The three commands after it take the server away, so
// each has a list of its own and Activate runs between them.
TEST_F(Answers, EnrolmentServersAndRealms) {
  cv1::ActivationFinishPayload finish{.ServerID = kServer, .ServerAddress = "one:22", .OTP = cv1::Secret("123456")};
  CheckRows(
      *this,
      {
          {"ActivationBegin", "activation.begin",
           [](Answers& t) {
             return Encoded(t.client.ActivationBegin(t.ctx, cv1::ActivationBeginPayload{.ServerID = kServer}));
           },
           Reread<cv1::ActivationCommandResult>()},
          {"ActivationFinish", "activation.finish",
           [&](Answers& t) { return Encoded(t.client.ActivationFinish(t.ctx, finish)); },
           Reread<cv1::ActivationCommandResult>()},
          {"ActivationPending", "activation.pending",
           [](Answers& t) {
             return Encoded(t.client.ActivationPending(t.ctx, cv1::ActivationPendingPayload{.StateRoot = "/state"}));
           },
           Reread<cv1::ActivationPendingResult>()},
          {"ActivationResume", "activation.resume",
           [](Answers& t) {
             return Encoded(t.client.ActivationResume(t.ctx, cv1::ActivationResumePayload{.ServerID = kServer}));
           },
           Reread<cv1::ActivationCommandResult>()},
          {"ServerSetSessionTimeout", "server.set_session_timeout",
           [](Answers& t) {
             return Encoded(t.client.ServerSetSessionTimeout(
                 t.ctx, cv1::ServerSetSessionTimeoutPayload{.ServerID = kServer, .Minutes = 45}));
           },
           Reread<cv1::ServerSetSessionTimeoutResult>()},
          {"RealmRemoveBegin", "realm.remove_begin",
           [&](Answers& t) {
             // The recovery directory is a path under the temporary directory and is not created
             // beforehand; the same goes for the output root of RecoveryDownload.
             return Encoded(t.client.RealmRemoveBegin(
                 t.ctx, cv1::RealmRemoveBeginPayload{.ServerID = kServer,
                                                     .NotificationEmail = "a@b.c",
                                                     .RecoveryDirectory = (t.tmp / "kit").string()}));
           },
           Reread<cv1::RealmRemoveBeginResult>()},
          {"RecoveryDownload", "recovery.download",
           [](Answers& t) {
             return Encoded(t.client.RecoveryDownload(
                 t.ctx, cv1::RecoveryDownloadPayload{.OperationID = "op1", .OutputRoot = (t.tmp / "out").string()}));
           },
           Reread<cv1::RecoveryDownloadResult>()},
          {"RealmAliasClaim", "realm.alias_claim",
           [](Answers& t) {
             return Encoded(
                 t.client.RealmAliasClaim(t.ctx, cv1::RealmAliasClaimPayload{.ServerID = kServer, .Alias = "north"}));
           },
           Reread<cv1::RealmAliasClaimResult>()},
          {"RealmSetVisibility", "realm.set_visibility",
           [](Answers& t) {
             return Encoded(t.client.RealmSetVisibility(
                 t.ctx, cv1::RealmSetVisibilityPayload{.ServerID = kServer, .Visibility = "listed"}));
           },
           Reread<cv1::RealmSetVisibilityResult>()},
          {"RealmPublicBranding", "realm.public_branding_get",
           [](Answers& t) {
             return Encoded(
                 t.client.RealmPublicBranding(t.ctx, cv1::RealmPublicBrandingGetPayload{.ServerID = kServer}));
           },
           Reread<cv1::RealmPublicBrandingResult>()},
          {"RealmSetPublicBranding", "realm.public_branding_set",
           [](Answers& t) {
             return Encoded(t.client.RealmSetPublicBranding(
                 t.ctx, cv1::RealmPublicBrandingSetPayload{.ServerID = kServer,
                                                           .Branding = cv1::Branding{.LeadingColor = "#112233"}}));
           },
           Reread<cv1::RealmPublicBrandingResult>()},
          {"RealmGrantRecipients", "realm.grant_recipients",
           [](Answers& t) {
             return Encoded(t.client.RealmGrantRecipients(
                 t.ctx, cv1::RealmGrantRecipientsPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::RealmGrantRecipientsResult>()},
          {"RepoGrantAccess", "repo.grant_access",
           [](Answers& t) {
             // The recipient is a UUID unlike kRealm, so the grant goes to a realm other than the
             // server's own.
             return Encoded(t.client.RepoGrantAccess(
                 t.ctx, cv1::RepoGrantAccessPayload{
                            .ServerID = kServer, .RepoID = kRepo, .RecipientRealmID = kVersion, .Access = "r"}));
           },
           Reread<cv1::RealmGrantResult>()},
          {"RepoRevokeAccess", "repo.revoke_access",
           [](Answers& t) {
             return Encoded(t.client.RepoRevokeAccess(
                 t.ctx,
                 cv1::RepoRevokeAccessPayload{.ServerID = kServer, .RepoID = kRepo, .RecipientRealmID = kVersion}));
           },
           Reread<cv1::RealmGrantResult>()},
          {"RepoSetEditingPolicy", "repo.set_editing_policy",
           [](Answers& t) {
             return Encoded(t.client.RepoSetEditingPolicy(
                 t.ctx,
                 cv1::RepoSetEditingPolicyPayload{.ServerID = kServer, .RepoID = kRepo, .Policy = "lock_required"}));
           },
           Reread<cv1::RepoSetEditingPolicyResult>()},
          {"GUIBlob", "realm.gui_blob_get", [](Answers& t) { return Encoded(t.client.GUIBlob(t.ctx, kServer)); },
           Reread<cv1::State>()},
          {"GUIBlob (write)", "realm.gui_blob_set",
           [](Answers& t) {
             // Expected names the version Blobs reports, as a caller would pass on the version it
             // last read. Data is a JSON document held in a string, hence the escaped quotes.
             return Encoded(
                 t.client.GUIBlob(t.ctx, kServer, guiblob::Write{.Expected = kVersion, .Data = "{\"a\":1}"}));
           },
           Reread<cv1::State>()},
      });
  // Each of these takes the server away.
  CheckRows(*this, {
                       {"RealmRemoveConfirm", "realm.remove_confirm",
                        [](Answers& t) {
                          return Encoded(t.client.RealmRemoveConfirm(
                              t.ctx, cv1::RealmRemoveConfirmPayload{
                                         .ServerID = kServer, .OperationID = "op1", .OTP = cv1::Secret("1")}));
                        },
                        Reread<cv1::RealmRemoveConfirmResult>()},
                   });
  // The confirmed removal took the server from the daemon; without registering it again, the
  // detach would be asked for a server it no longer has.
  Activate();
  CheckRows(*this, {
                       {"ServerDetach", "server.detach",
                        [](Answers& t) {
                          return Encoded(t.client.ServerDetach(t.ctx, cv1::ServerDetachPayload{.ServerID = kServer}));
                        },
                        Reread<cv1::ServerDetachResult>()},
                   });
  Activate();
  CheckRows(*this,
            {
                {"ServerForceDrop", "server.force_drop",
                 [](Answers& t) {
                   return Encoded(t.client.ServerForceDrop(t.ctx, cv1::ServerForceDropPayload{.ServerID = kServer}));
                 },
                 Reread<cv1::ServerForceDropResult>()},
            });
}

TEST_F(Answers, RepositoriesAndTheirLifecycle) {
  CheckRows(
      *this,
      {
          {"RepoList", "repo.list",
           [](Answers& t) -> base::Result<std::optional<base::json::Value>> {
             // RepoList hands back the bare vector, so it is put back into a RepoListResult before
             // it can be compared with the answer. An answer without that member would come back
             // here as an empty list.
             auto repos = TAVREL_TRY(t.client.RepoList(t.ctx));
             return std::optional<base::json::Value>(cv1::ToJSON(cv1::RepoListResult{.Repos = std::move(repos)}));
           },
           Reread<cv1::RepoListResult>()},
          {"RepoStatus", "repo.status", [](Answers& t) { return Encoded(t.client.RepoStatus(t.ctx, kRepo)); },
           Reread<cv1::RepoStatus>()},
          {"RepoActivity", "repo.activity",
           [](Answers& t) { return Encoded(t.client.RepoActivity(t.ctx, cv1::RepoActivityPayload{.Limit = 5})); },
           Reread<cv1::RepoActivityResult>()},
          {"RepoCreateRequest", "repo.create_request",
           [](Answers& t) {
             return Encoded(t.client.RepoCreateRequest(
                 t.ctx, cv1::RepoCreateRequestPayload{
                            .ServerID = kServer, .DisplayName = "New", .LocalPath = (t.tmp / "new").string()}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoLifecycleStatus", "repo.lifecycle_status",
           [](Answers& t) {
             return Encoded(t.client.RepoLifecycleStatus(t.ctx, cv1::RepoLifecycleStatusPayload{.OperationID = "op1"}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoLoadDump", "repo.load_dump",
           [](Answers& t) {
             return Encoded(
                 t.client.RepoLoadDump(t.ctx, cv1::RepoLoadDumpPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoLifecycleRepair", "repo.lifecycle_repair",
           [](Answers& t) {
             // "op1" and kRepo repeat what SetUp put on the record with
             // SetLifecycleRepairMetadata.
             return Encoded(t.client.RepoLifecycleRepair(
                 t.ctx, cv1::RepoLifecycleRepairPayload{
                            .OperationID = "op1", .ServerID = kServer, .RepoID = kRepo, .Strategy = "retry"}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoRecoveryDismiss", "repo.recovery_dismiss",
           [](Answers& t) {
             // Acts on kGone and its "op-gone", the pair SetUp marked with SetDeletionMetadata;
             // kRepo has no such mark.
             return Encoded(t.client.RepoRecoveryDismiss(
                 t.ctx,
                 cv1::RepoRecoveryDismissPayload{.OperationID = "op-gone", .ServerID = kServer, .RepoID = kGone}));
           },
           Reread<cv1::RepoRecoveryDismissResult>()},
          {"RepoExplorerShortcut", "repo.explorer_shortcut",
           [](Answers& t) {
             return Encoded(t.client.RepoExplorerShortcut(
                 t.ctx, cv1::RepoExplorerShortcutPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::RepoExplorerShortcutStatus>()},
          {"RepoPause", "repo.pause",
           [](Answers& t) { return Nothing(t.client.RepoPause(t.ctx, kServer, kRepo, true)); },
           Reread<cv1::RepoPauseStatus>()},
          {"RepoPause (resume)", "repo.resume",
           [](Answers& t) { return Nothing(t.client.RepoPause(t.ctx, kServer, kRepo, false)); },
           Reread<cv1::RepoPauseStatus>()},
          {"ErrorList", "error.list",
           [](Answers& t) -> base::Result<std::optional<base::json::Value>> {
             // The limit of 10 is above the one line SetUp wrote to errors.jsonl. As with
             // RepoList, the vector is wrapped back into its result record.
             auto errors = TAVREL_TRY(t.client.ErrorList(t.ctx, kRepo, 10));
             return std::optional<base::json::Value>(cv1::ToJSON(cv1::ErrorListResult{.Errors = std::move(errors)}));
           },
           Reread<cv1::ErrorListResult>()},
          {"RepoRenameUnportable", "repo.rename_unportable",
           [](Answers& t) {
             // The old name holds a colon, which Windows does not allow in file names; the new one
             // has an underscore in its place. The method reads no result, so the row ends with
             // nullptr.
             return Nothing(t.client.RepoRenameUnportable(
                 t.ctx, cv1::RepoRenameUnportablePayload{
                            .ServerID = kServer, .RepoID = kRepo, .Path = "a:b.txt", .NewName = "a_b.txt"}));
           },
           nullptr},
          {"RepoIntentPlan", "repo.intent.plan",
           [](Answers& t) { return Encoded(t.client.RepoIntentPlan(t.ctx, kRepo)); }, Reread<cv1::IntentPlan>()},
          {"RepoIntentApply", "repo.intent.apply",
           [](Answers& t) {
             // "p1" was not handed out by the plan row; the port's ApplyIntents takes any plan id
             // and choice.
             return Encoded(
                 t.client.RepoIntentApply(t.ctx, kRepo, cv1::IntentApplyPayload{.PlanID = "p1", .Choice = "keep"}));
           },
           Reread<cv1::IntentApplyResult>()},
          {"RepoCommitRecoveryPlan", "repo.commit_recovery.plan",
           [](Answers& t) { return Encoded(t.client.RepoCommitRecoveryPlan(t.ctx, kRepo)); },
           Reread<cv1::CommitRecoveryPlan>()},
          {"RepoCommitRecoveryApply", "repo.commit_recovery.apply",
           [](Answers& t) {
             return Encoded(t.client.RepoCommitRecoveryApply(
                 t.ctx, kRepo, cv1::CommitRecoveryApplyPayload{.PlanID = "p1", .Choice = "retry"}));
           },
           Reread<cv1::CommitRecoveryApplyResult>()},
          {"RepoDetach", "repo.detach", [](Answers& t) { return Encoded(t.client.RepoDetach(t.ctx, kServer, kRepo)); },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoDetachDeletingLocal", "repo.detach",
           [](Answers& t) { return Encoded(t.client.RepoDetachDeletingLocal(t.ctx, kServer, kRepo, true)); },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoDelete", "repo.delete", [](Answers& t) { return Encoded(t.client.RepoDelete(t.ctx, kServer, kRepo)); },
           Reread<cv1::RepoLifecycleResult>()},
      });
}

// RepoPublish runs here under a context without a draft, so it sends an empty draft token; the
// lease is left to the next test. The lock rows use the reservations and the request that SetUp
// laid down.
TEST_F(Answers, LocksReservationsNoticesAnnouncements) {
  CheckRows(
      *this,
      {
          {"RepoReservationList", "repo.reservation_list",
           [](Answers& t) {
             return Encoded(t.client.RepoReservationList(t.ctx, cv1::RepoReservationListPayload{.ServerID = kServer}));
           },
           Reread<cv1::RepoReservationListResult>()},
          {"LockReleaseRequest", "lock.release-request",
           [](Answers& t) {
             return Encoded(t.client.LockReleaseRequest(
                 t.ctx, cv1::LockReleaseRequestPayload{
                            .ServerID = kServer, .RepoID = kRepo, .Path = "a.txt", .ObservedLockID = "l1"}));
           },
           Reread<cv1::LockReleaseRequest>()},
          {"LockReleaseAccept", "lock.release-request-accept",
           [](Answers& t) {
             return Encoded(t.client.LockReleaseAccept(
                 t.ctx, cv1::LockReleaseDecisionPayload{.ServerID = kServer, .RequestID = "q1"}));
           },
           Reread<cv1::LockReleaseRequest>()},
          {"LockReleaseDismiss", "lock.release-request-dismiss",
           [](Answers& t) {
             return Encoded(t.client.LockReleaseDismiss(
                 t.ctx, cv1::LockReleaseDecisionPayload{.ServerID = kServer, .RequestID = "q1"}));
           },
           Reread<cv1::LockReleaseRequest>()},
          {"Lock", "repo.lock",
           [](Answers& t) -> base::Result<std::optional<base::json::Value>> {
             // An absolute path inside the working copy, though no such file is made: the port
             // does not touch it. The method returns the output alone, so it is wrapped in a
             // LockResult for the comparison.
             auto out = TAVREL_TRY(t.client.Lock(t.ctx, kRepo, {(t.wc / "a.txt").string()}));
             return std::optional<base::json::Value>(cv1::ToJSON(cv1::LockResult{.Output = out}));
           },
           Reread<cv1::LockResult>()},
          {"Unlock", "repo.unlock",
           [](Answers& t) -> base::Result<std::optional<base::json::Value>> {
             auto out = TAVREL_TRY(t.client.Unlock(t.ctx, kRepo, {(t.wc / "a.txt").string()}));
             return std::optional<base::json::Value>(cv1::ToJSON(cv1::LockResult{.Output = out}));
           },
           Reread<cv1::LockResult>()},
          {"RepoReservationRelease", "repo.reservation_release",
           [](Answers& t) {
             // The token "l1" goes with "a.txt" in SetUp's reservations; the two must be kept in
             // step.
             return Nothing(t.client.RepoReservationRelease(
                 t.ctx, cv1::RepoReservationReleasePayload{
                            .ServerID = kServer, .RepoID = kRepo, .Path = "a.txt", .ExpectedToken = "l1"}));
           },
           Reread<cv1::LockResult>()},
          {"RepoPublish", "repo.publish",
           [](Answers& t) { return Encoded(t.client.RepoPublish(t.ctx, kRepo, "note")); },
           Reread<cv1::RepoPublishResult>()},
          {"NoticeList", "notice.list", [](Answers& t) { return Encoded(t.client.NoticeList(t.ctx)); },
           Reread<cv1::NoticeListResult>()},
          {"NoticeAck", "notice.ack", [](Answers& t) { return Nothing(t.client.NoticeAck(t.ctx, "n1")); },
           [](const std::string& result) -> base::Result<base::json::Value> {
             // An object of booleans, as the client checks it.
             return base::json::Decode(result);
           }},
          {"ShoutDraft", "shout.draft",
           [](Answers& t) -> base::Result<std::optional<base::json::Value>> {
             // A plain call without a lease, so nothing renews or ends this draft; the token is
             // kVersion and not a random one.
             auto ready = TAVREL_TRY(t.client.ShoutDraft(t.ctx, kRepo, kVersion, "begin"));
             return std::optional<base::json::Value>(cv1::ToJSON(cv1::ShoutDraftResult{.Ready = ready}));
           },
           Reread<cv1::ShoutDraftResult>()},
      });
}

TEST_F(Answers, TheRealDraftLeaseOfTheDaemon) {
  auto lease = client.BeginShoutDraft(ctx, kRepo);
  ASSERT_THAT(lease, IsOk());
  // The latest answer to "shout.draft" is the "begin" or the "renew" that reported the draft
  // ready. The renewal thread sleeps ten seconds before its first call.
  EXPECT_EQ(AnswerTo("shout.draft").status, cv1::kStatusOK);
  // Stop joins the renewal thread and waits for the "end", so what AnswerTo returns next is the
  // answer to that "end".
  lease->Stop();
  // The lease itself drops a failure of its "end", so the kept answer is the one place where a
  // refusal shows.
  EXPECT_EQ(AnswerTo("shout.draft").status, cv1::kStatusOK) << "the daemon refused the end of the lease";
}

// The payloads are built before the rows, since their declarations are nested records filled
// member by member, and the lambdas hold them by reference until CheckRows returns.
TEST_F(Answers, SharesUploadChannelsQuarantineShelf) {
  cv1::PublicShareCreatePayload create;
  create.ServerID = kServer;
  create.PublicShareDeclaration.RepoID = kRepo;
  create.PublicShareDeclaration.SourceRoot = "/";
  create.PublicShareDeclaration.Slug = "north-docs";
  cv1::PublicShareUpdatePayload update;
  update.ServerID = kServer;
  update.ChannelID = "c1";
  update.PublicShareDeclaration = create.PublicShareDeclaration;
  cv1::UploadChannelCreatePayload upload;
  upload.ServerID = kServer;
  upload.UploadChannelDeclaration.AuthorityRepoID = kRepo;
  upload.UploadChannelDeclaration.Slug = "drop-box";
  upload.UploadChannelDeclaration.Recipients = std::vector<std::string>{"a@b.c"};
  cv1::UploadChannelUpdatePayload upload_update;
  upload_update.ServerID = kServer;
  upload_update.ChannelID = "u1";
  // An update carries a whole declaration plus the channel it applies to, here the same
  // declaration as the creation and "u1".
  upload_update.UploadChannelDeclaration = upload.UploadChannelDeclaration;
  const cv1::PublicShareChannelPayload share_channel{.ServerID = kServer, .RepoID = kRepo, .ChannelID = "c1"};
  const cv1::UploadChannelChannelPayload upload_channel{.ServerID = kServer, .RepoID = kRepo, .ChannelID = "u1"};
  CheckRows(
      *this,
      {
          {"PublicShareListAll", "repo.public_share_list_all",
           [](Answers& t) { return Encoded(t.client.PublicShareListAll(t.ctx)); },
           Reread<cv1::PublicShareListResult>()},
          {"PublicShareList", "repo.public_share_list",
           [](Answers& t) {
             return Encoded(
                 t.client.PublicShareList(t.ctx, cv1::PublicShareListPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::PublicShareListResult>()},
          {"PublicShareCreate", "repo.public_share_create",
           [&](Answers& t) { return Encoded(t.client.PublicShareCreate(t.ctx, create)); },
           Reread<cv1::PublicShareResult>()},
          {"PublicShareUpdate", "repo.public_share_update",
           [&](Answers& t) { return Encoded(t.client.PublicShareUpdate(t.ctx, update)); },
           Reread<cv1::PublicShareResult>()},
          {"PublicShareRevoke", "repo.public_share_revoke",
           [&](Answers& t) { return Encoded(t.client.PublicShareRevoke(t.ctx, share_channel)); },
           Reread<cv1::PublicShareResult>()},
          {"PublicShareDelete", "repo.public_share_delete",
           [&](Answers& t) { return Encoded(t.client.PublicShareDelete(t.ctx, share_channel)); },
           Reread<cv1::PublicShareResult>()},
          {"UploadChannelList", "repo.upload_channel_list",
           [](Answers& t) {
             return Encoded(t.client.UploadChannelList(
                 t.ctx, cv1::UploadChannelListPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::UploadChannelListResult>()},
          {"UploadChannelCreate", "repo.upload_channel_create",
           [&](Answers& t) { return Encoded(t.client.UploadChannelCreate(t.ctx, upload)); },
           Reread<cv1::UploadChannelResult>()},
          {"UploadChannelUpdate", "repo.upload_channel_update",
           [&](Answers& t) { return Encoded(t.client.UploadChannelUpdate(t.ctx, upload_update)); },
           Reread<cv1::UploadChannelResult>()},
          {"UploadChannelRevoke", "repo.upload_channel_revoke",
           [&](Answers& t) { return Encoded(t.client.UploadChannelRevoke(t.ctx, upload_channel)); },
           Reread<cv1::UploadChannelResult>()},
          {"UploadChannelDelete", "repo.upload_channel_delete",
           [&](Answers& t) { return Encoded(t.client.UploadChannelDelete(t.ctx, upload_channel)); },
           Reread<cv1::UploadChannelResult>()},
          {"QuarantineList", "repo.quarantine_list",
           [](Answers& t) {
             return Encoded(t.client.QuarantineList(t.ctx, cv1::QuarantineListPayload{.ServerID = kServer}));
           },
           Reread<cv1::QuarantineListResult>()},
          {"QuarantineHide", "repo.quarantine_hide",
           [](Answers& t) {
             return Encoded(
                 t.client.QuarantineHide(t.ctx, cv1::QuarantineItemPayload{.ServerID = kServer, .UploadID = "x"}));
           },
           Reread<cv1::QuarantineHideResult>()},
          {"QuarantineFetch", "repo.quarantine_fetch",
           [](Answers& t) {
             return Encoded(
                 t.client.QuarantineFetch(t.ctx, cv1::QuarantineItemPayload{.ServerID = kServer, .UploadID = "x"}));
           },
           Reread<cv1::QuarantineFetchResult>()},
          {"ShelfList", "repo.shelf_list",
           [](Answers& t) {
             return Encoded(t.client.ShelfList(t.ctx, cv1::ShelfListPayload{.ServerID = kServer, .ChannelID = "u1"}));
           },
           Reread<cv1::ShelfListResult>()},
      });
}

// The vozuv rows all get the operation "v1" back, so none of them depends on what an earlier one
// did. HeadList and HeadCat are answered by Head with fixed content.
TEST_F(Answers, ServerBrowserHistoryAndLargeFiles) {
  const auto target = (tmp / "big.bin").string();
  CheckRows(
      *this,
      {
          {"HeadList", "repo.head_list",
           [](Answers& t) {
             return Encoded(t.client.HeadList(t.ctx, cv1::RepoHeadListPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::RepoHeadListResult>()},
          {"HeadCat", "repo.head_cat",
           [](Answers& t) {
             return Encoded(t.client.HeadCat(
                 t.ctx, cv1::RepoHeadCatPayload{.ServerID = kServer, .RepoID = kRepo, .Path = "a.txt"}));
           },
           Reread<cv1::RepoHeadCatResult>()},
          {"VozuvList", "vozuv.list", [](Answers& t) { return Encoded(t.client.VozuvList(t.ctx)); },
           Reread<cv1::VozuvListResult>()},
          {"VozuvGet", "vozuv.get",
           [](Answers& t) {
             return Encoded(t.client.VozuvGet(t.ctx, cv1::VozuvOperationPayload{.OperationID = "v1"}));
           },
           Reread<cv1::VozuvOperation>()},
          {"VozuvPutBegin", "vozuv.put_begin",
           [&](Answers& t) {
             return Encoded(t.client.VozuvPutBegin(
                 t.ctx, cv1::VozuvPutBeginPayload{
                            .ServerID = kServer, .RepoID = kRepo, .LogicalPath = "big.bin", .SourcePath = target}));
           },
           Reread<cv1::VozuvOperation>()},
          {"VozuvGetBegin", "vozuv.get_begin",
           [&](Answers& t) {
             return Encoded(t.client.VozuvGetBegin(t.ctx, cv1::VozuvGetBeginPayload{.ServerID = kServer,
                                                                                    .RepoID = kRepo,
                                                                                    .LogicalPath = "big.bin",
                                                                                    .Revision = 3,
                                                                                    .DestinationPath = target}));
           },
           Reread<cv1::VozuvOperation>()},
          {"VozuvGetConfirm", "vozuv.get_confirm",
           [](Answers& t) {
             // The begin rows answered "v1" just before, and the confirm, retry and cancel rows
             // pass that id on.
             return Encoded(t.client.VozuvGetConfirm(t.ctx, cv1::VozuvOperationPayload{.OperationID = "v1"}));
           },
           Reread<cv1::VozuvOperation>()},
          {"VozuvRetry", "vozuv.retry",
           [](Answers& t) {
             return Encoded(t.client.VozuvRetry(t.ctx, cv1::VozuvOperationPayload{.OperationID = "v1"}));
           },
           Reread<cv1::VozuvOperation>()},
          {"VozuvCancel", "vozuv.cancel",
           [](Answers& t) {
             return Encoded(t.client.VozuvCancel(t.ctx, cv1::VozuvCancelPayload{.OperationID = "v1"}));
           },
           Reread<cv1::VozuvOperation>()},
      });
}

// Rows that put something new on the disk name kFree, the repository without a working copy; rows
// that act on what is already attached name kRepo.
TEST_F(Answers, AttachingLocatingAndTheServerBrowser) {
  const std::string block(32, 'a');
  CheckRows(
      *this,
      {
          {"HeadMaterialize", "repo.head_materialize",
           [](Answers& t) {
             return Encoded(t.client.HeadMaterialize(
                 t.ctx,
                 cv1::RepoHeadMaterializePayload{
                     .ServerID = kServer, .RepoID = kFree, .Path = "docs", .LocalPath = (t.tmp / "partial").string()}));
           },
           Reread<cv1::RepoHeadWriteResult>()},
          {"AnchorCreate", "repo.anchor_create",
           [](Answers& t) {
             return Encoded(t.client.AnchorCreate(
                 t.ctx, cv1::RepoAnchorCreatePayload{
                            .ServerID = kServer, .RepoID = kFree, .LocalPath = (t.tmp / "anchor").string()}));
           },
           Reread<cv1::RepoHeadWriteResult>()},
          {"ShelfFetch", "repo.shelf_fetch",
           [](Answers& t) {
             // InspectOnly asks for a look at the shelf and not for a fetch, so no local path has
             // to be given.
             return Encoded(t.client.ShelfFetch(
                 t.ctx,
                 cv1::ShelfFetchPayload{.InspectOnly = true, .ServerID = kServer, .RepoID = kRepo, .ChannelID = "u1"}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"MessagesCatalog", "messages.catalog",
           [](Answers& t) {
             // SetUp sets no service for the catalogue, so the daemon answers this one by itself.
             return Encoded(t.client.MessagesCatalog(t.ctx, cv1::MessagesCatalogPayload{.Locale = "pl"}));
           },
           Reread<cv1::MessagesCatalogResult>()},
          {"RepoAttachIntent", "repo.attach_intent",
           [](Answers& t) {
             return Encoded(t.client.RepoAttachIntent(
                 t.ctx, cv1::RepoAttachIntentPayload{
                            .ServerID = kServer, .RepoID = kFree, .LocalPath = (t.tmp / "free").string()}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoAttachApprove", "repo.attach_approve",
           [](Answers& t) {
             // "op1" is the id Op gives to the intent in the row before, the operation a caller
             // would go on to approve.
             return Encoded(t.client.RepoAttachApprove(
                 t.ctx, cv1::RepoAttachApprovePayload{.OperationID = "op1", .ServerID = kServer, .RepoID = kFree}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoLocate", "repo.locate",
           [](Answers& t) {
             return Encoded(t.client.RepoLocate(
                 t.ctx,
                 cv1::RepoLocatePayload{
                     .ServerID = kServer, .RepoID = kRepo, .ExistingLocalPath = (t.tmp / "elsewhere").string()}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"RepoRelocate", "repo.relocate",
           [](Answers& t) {
             return Encoded(t.client.RepoRelocate(
                 t.ctx, cv1::RepoRelocatePayload{
                            .ServerID = kServer, .RepoID = kRepo, .NewLocalPath = (t.tmp / "moved").string()}));
           },
           Reread<cv1::RepoLifecycleResult>()},
          {"HeadFill", "repo.head_fill",
           [](Answers& t) {
             return Encoded(t.client.HeadFill(t.ctx, cv1::RepoHeadFillPayload{.ServerID = kServer, .RepoID = kRepo}));
           },
           Reread<cv1::RepoHeadWriteResult>()},
          {"AnchorRelease", "repo.anchor_release",
           [](Answers& t) {
             return Encoded(t.client.AnchorRelease(
                 t.ctx, cv1::RepoAnchorReleasePayload{.ServerID = kServer, .RepoID = kRepo, .Path = "a.txt"}));
           },
           Reread<cv1::RepoHeadWriteResult>()},
          {"AnchorConsent", "repo.anchor_consent",
           [&](Answers& t) {
             // The capture by reference is for block; the other rows of this test take their
             // values from constants or from t.
             return Encoded(t.client.AnchorConsent(
                 t.ctx,
                 cv1::RepoAnchorConsentPayload{.ServerID = kServer, .RepoID = kRepo, .BlockID = block, .Allow = true}));
           },
           Reread<cv1::RepoAnchorConsentResult>()},
      });
}

// Two lists, as the first yields the snapshot id that five of the later rows send, and their
// payloads cannot be built before it is known.
TEST_F(Answers, TheTimeMachine) {
  CheckRows(*this, {
                       {"HistoryResolve", "repo.history_resolve",
                        [](Answers& t) {
                          return Encoded(t.client.HistoryResolve(
                              t.ctx, cv1::RepoHistoryResolvePayload{.ServerID = kServer, .RepoID = kRepo}));
                        },
                        Reread<cv1::RepoHistorySnapshot>()},
                   });
  // CheckRows hands no records back, so the snapshot is read a second time from the kept answer.
  auto snapshot = cv1::Unmarshal<cv1::RepoHistorySnapshot>(AnswerTo("repo.history_resolve").result);
  ASSERT_THAT(snapshot, IsOk());
  const std::string id = snapshot->SnapshotID;
  CheckRows(*this,
            {
                {"HistoryCommits", "repo.history_commits",
                 [&](Answers& t) {
                   // The range takes in the date of the one commit that HistoryLog returns.
                   return Encoded(t.client.HistoryCommits(
                       t.ctx, cv1::RepoHistoryCommitsPayload{
                                  .SnapshotID = id, .From = "2026-11-01T00:00:00Z", .To = "2026-12-31T00:00:00Z"}));
                 },
                 Reread<cv1::RepoHistoryCommitsResult>()},
                {"HistoryChanges", "repo.history_changes",
                 [&](Answers& t) {
                   return Encoded(
                       t.client.HistoryChanges(t.ctx, cv1::RepoHistoryChangesPayload{.SnapshotID = id, .Revision = 3}));
                 },
                 Reread<cv1::RepoHistoryChangesResult>()},
                {"HistoryList", "repo.history_list",
                 [&](Answers& t) {
                   return Encoded(t.client.HistoryList(t.ctx, cv1::RepoHistoryListPayload{.SnapshotID = id}));
                 },
                 Reread<cv1::RepoHistoryListResult>()},
                {"HistoryDensity", "repo.history_density",
                 [&](Answers& t) {
                   return Encoded(t.client.HistoryDensity(
                       t.ctx, cv1::RepoHistoryDensityPayload{.SnapshotID = id, .BucketHours = 24}));
                 },
                 Reread<cv1::RepoHistoryDensityResult>()},
                {"HistoryFetch", "repo.history_fetch",
                 [&](Answers& t) {
                   return Encoded(t.client.HistoryFetch(
                       t.ctx, cv1::RepoHistoryFetchPayload{
                                  .SnapshotID = id, .Selection = "all", .DestinationParent = t.tmp.path().string()}));
                 },
                 Reread<cv1::RepoHistoryOperation>()},
                {"HistoryOperation", "repo.history_operation",
                 [](Answers& t) {
                   // An id of 32 letters e, not the one HistoryFetch returned. Exports answers for
                   // any id, so this row and the two after it do not depend on the fetch.
                   return Encoded(t.client.HistoryOperation(
                       t.ctx, cv1::RepoHistoryOperationPayload{.OperationID = std::string(32, 'e')}));
                 },
                 Reread<cv1::RepoHistoryOperation>()},
                {"HistoryConfirm", "repo.history_confirm",
                 [](Answers& t) {
                   return Encoded(t.client.HistoryConfirm(
                       t.ctx, cv1::RepoHistoryOperationPayload{.OperationID = std::string(32, 'e')}));
                 },
                 Reread<cv1::RepoHistoryOperation>()},
                {"HistoryCancel", "repo.history_cancel",
                 [](Answers& t) {
                   return Encoded(t.client.HistoryCancel(
                       t.ctx, cv1::RepoHistoryOperationPayload{.OperationID = std::string(32, 'e')}));
                 },
                 Reread<cv1::RepoHistoryOperation>()},
            });
}

// The commands whose handlers the daemon does not have yet answer the
// refusal of their family; the row's method hands it on as the daemon's
// error record.
TEST_F(Answers, CommandsWithoutHandlersYetAnswerTheirFamilysRefusal) {
  // One refused command per case: the name is for messages, the call reports failure alone, and
  // code is the error code expected.
  struct Case {
    const char* name;
    std::function<base::Status(Answers&)> call;
    std::string code;
  };
  // Takes a Result of any type and keeps only whether it failed, so four methods with different
  // records fit into one kind of function. The error is passed on whole, since its payload is
  // examined below.
  const auto failed = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // Default payloads are enough, because a refusal is expected whatever is asked. The code depends
  // on the family: HEAD-2009 for the conversion, HEAD-2020 for the three commands that move
  // anchors.
  const std::vector<Case> cases = {
      {"WCConversion", [&](Answers& t) { return failed(t.client.WCConversion(t.ctx, cv1::WCConversionPayload{})); },
       "HEAD-2009"},
      {"AnchorMovePlan",
       [&](Answers& t) { return failed(t.client.AnchorMovePlan(t.ctx, cv1::RepoAnchorMoveSelection{})); }, "HEAD-2020"},
      {"AnchorMove", [&](Answers& t) { return failed(t.client.AnchorMove(t.ctx, cv1::RepoAnchorMovePayload{})); },
       "HEAD-2020"},
      {"AnchorMoveRecover",
       [&](Answers& t) { return failed(t.client.AnchorMoveRecover(t.ctx, cv1::RepoAnchorMoveSelection{})); },
       "HEAD-2020"},
  };
  for (const auto& c : cases) {
    auto st = c.call(*this);
    // A call that succeeds means the daemon has a handler by now; the case then belongs among the
    // rows checked by CheckRows.
    ASSERT_FALSE(st.has_value()) << c.name;
    // Payload gives the daemon's error record if the error carries one; an error without a
    // ResponseError gives null.
    const auto* refusal = st.error().Payload<ResponseError>();
    // Checked before use, with the error's text printed, because a null would be dereferenced on
    // the next line.
    ASSERT_NE(refusal, nullptr) << c.name << ": " << st.error().Message();
    EXPECT_EQ(refusal->body.code, c.code) << c.name;
  }
}

}  // namespace operations_answers_test
}  // namespace
}  // namespace tavrel::ipcclient
