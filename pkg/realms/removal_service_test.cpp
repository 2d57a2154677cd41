// The realm removal service over a scripted control exchanger, the real
// lifecycle store, real client-profile folders, real kit files and the real
// recovery registry: the tickets both steps send, their refusals and what
// each leaves on disk, the kit that survives a bad erasure answer, and the
// listing that hides a dismissed recovery.
#include "pkg/realms/removal_service.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::realms::detail {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
namespace cv1 = contract::v1;
using controlclient::testing::ScriptedExchanger;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kRemovalServer[] = "home-nas";
constexpr char kRemovalRealm[] = "a3e9b5c1-7f24-4d68-9b0a-1c5e8f3d2a47";
constexpr char kRemovalRepoA[] = "0c7d3e91-4a5b-4f62-8e17-b93a6d2c5f08";
constexpr char kRemovalRepoB[] = "d81f6a2e-3b9c-4e57-a0d4-7c2b1e9f6a35";

std::string RemovalRequestIDOf(const std::string& operation_id, std::string_view suffix) {
  return base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), operation_id + std::string(suffix)).String();
}

// A lifecycle store that also holds records the real one only reaches
// through a whole deletion (a dismissed recovery).
class removalExtraRecords final : public realmLocalStore {
 public:
  removalExtraRecords(std::shared_ptr<realmLocalStore> inner, std::vector<localrepo::Record> extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}
  void Add(localrepo::Record r) { extra_.push_back(std::move(r)); }
  std::vector<localrepo::Record> List() const override {
    auto all = inner_->List();
    all.insert(all.end(), extra_.begin(), extra_.end());
    return all;
  }
  base::Result<localrepo::Record> BeginDetach(const std::string& s, const std::string& r, bool d) override {
    return inner_->BeginDetach(s, r, d);
  }

 private:
  std::shared_ptr<realmLocalStore> inner_;
  std::vector<localrepo::Record> extra_;
};

class RealmRemovalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = sshconv::Ed25519Key::Generate();
    ASSERT_THAT(key, IsOk());
    host_key_line_ = "[nas.example]:2222 " + key->AuthorizedKey();
    profile_.Schema = std::string(clientprofile::kSchema);
    profile_.ServerID = kRemovalServer;
    profile_.DisplayName = "Home NAS";
    profile_.Address = "nas.example";
    profile_.SSHPort = 2222;
    profile_.ClientID = controlclient::testing::kClient;
    profile_.IdentityFile = (ProfileDir() / "id_ed25519").string();
    profile_.KnownHosts = (ProfileDir() / "known_hosts").string();
    profile_.ServiceURL = "svn+ssh://nas.example/service";
    profile_.ServiceWC = (ProfileDir() / "service-wc").string();
    profile_.RelativeViewPath = "view.json";
    profile_.CachePath = (ProfileDir() / "cache").string();
    profile_.PollInterval = std::chrono::seconds(30);
    ASSERT_THAT(clientprofile::Store(ProfileDir() / clientprofile::kProfileFileName, profile_), IsOk());
    ASSERT_THAT(base::WriteFileAtomic(profile_.KnownHosts, "\n  " + host_key_line_ + "\n\n", {.mode = 0600}), IsOk());
    auto store = localrepo::Store::Open(tmp_ / localrepo::kLifecycleFileName);
    ASSERT_THAT(store, IsOk());
    lifecycle_ = *store;
    local_ = NewRealmLocalStore(lifecycle_);
  }

  fs::path ProfileRoot() const { return tmp_ / "servers"; }
  fs::path ProfileDir() const { return ProfileRoot() / kRemovalServer; }
  fs::path Registry() const { return tmp_ / "recovery"; }
  fs::path Kits() const { return tmp_ / "kits"; }

  void Attached(const std::string& repo, const std::string& path) {
    ASSERT_THAT(
        lifecycle_->EnsureConfiguredAttached(kRemovalServer, repo, "svn+ssh://nas.example/" + repo, "rw", path, repo),
        IsOk());
  }

  std::shared_ptr<RealmRemovalClientService> Service(std::shared_ptr<realmLocalStore> local = nullptr) {
    serverdetach::ServerDetachProvisionerHooks h;
    h.profile = [this](const std::string& id) -> std::optional<clientprofile::Profile> {
      if (id != kRemovalServer || forgotten_.size() > 0) return std::nullopt;
      return profile_;
    };
    h.detach = [this](const base::Context&, const std::string& op) -> base::Result<localrepo::Record> {
      detached_.push_back(op);
      return lifecycle_->CompleteDetach(op);
    };
    h.removeProfile = [this](const std::string& id) { forgotten_.push_back(id); };
    return std::make_shared<RealmRemovalClientService>(RealmRemovalOptions{
        .local = local ? local : local_,
        .provisioner = std::move(h),
        .profileRoot = ProfileRoot(),
        .registryRoot = Registry(),
        .transport =
            [this](const clientprofile::Profile& p) -> base::Result<std::shared_ptr<controlclient::Exchanger>> {
          dialled_.push_back(p.Address);
          return server_;
        },
    });
  }

  cv1::RealmRemoveBeginPayload BeginPayload() const {
    return cv1::RealmRemoveBeginPayload{.ServerID = kRemovalServer,
                                        .NotificationEmail = "owner@example.org",
                                        .RecoveryDirectory = Kits().string() + "/./",
                                        .ErasureRequested = true};
  }
  static std::string RequestAnswer() {
    return R"({"expires_at":"2026-12-18T10:00:00Z","active_client_count":2,"owned_repository_count":3,)"
           R"("foreign_grant_count":1,"admin_contact":"admin@example.org"})";
  }
  // A begun removal: its answer, with the draft kit on disk.
  cv1::RealmRemoveBeginResult Begun(RealmRemovalClientService& svc) {
    server_->ThenOk(RequestAnswer());
    auto r = svc.Begin(ctx_, kRemovalServer, kRemovalRealm, BeginPayload());
    EXPECT_THAT(r, IsOk());
    return r ? *r : cv1::RealmRemoveBeginResult{};
  }

  // The server's completion of operation with these archives.
  std::string Completed(const std::string& operation, std::vector<v1::RealmRecoveryArchive> archives,
                        bool erasure = false, int64_t erasure_days = 0) const {
    v1::RealmRemoveConfirmResult r;
    r.State = "completed";
    r.Manifest.Schema = std::string(v1::kManifestSchema);
    r.Manifest.OperationID = operation;
    r.Manifest.RealmID = kRemovalRealm;
    r.Manifest.Archives = std::move(archives);
    const base::WallTime now = std::chrono::time_point_cast<std::chrono::seconds>(base::Clock::Real()->WallNow());
    r.Manifest.CreatedAt = now;
    r.Manifest.DownloadUntil = now + std::chrono::hours(24 * 30);
    r.Manifest.AdminGraceUntil = now + std::chrono::hours(24 * 37);
    r.AdminContact = "admin@example.org";
    r.ErasureRequested = erasure;
    r.ErasureMaxDays = erasure_days;
    auto json = v1::Marshal(r);
    EXPECT_THAT(json, IsOk());
    return json ? *json : "";
  }
  static v1::RealmRecoveryArchive Archive(const std::string& repo, std::string_view bytes) {
    return v1::RealmRecoveryArchive{base::Uuid::NewRandom().String(), repo, base::Sha256Hex(bytes),
                                    static_cast<int64_t>(bytes.size())};
  }
  cv1::RealmRemoveConfirmPayload ConfirmPayload(const cv1::RealmRemoveBeginResult& begun,
                                                std::string_view code = "K7QXMPDA2345") const {
    return cv1::RealmRemoveConfirmPayload{.ServerID = kRemovalServer,
                                          .OperationID = begun.OperationID,
                                          .RecoveryKitPath = begun.RecoveryKitPath,
                                          .OTP = cv1::Secret(code)};
  }
  std::vector<std::string> RegistryFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Registry(), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  tavrel::testing::TempDir tmp_;
  base::Context ctx_ = base::Context::Background();
  clientprofile::Profile profile_;
  std::string host_key_line_;
  std::shared_ptr<localrepo::Store> lifecycle_;
  std::shared_ptr<realmLocalStore> local_;
  std::shared_ptr<ScriptedExchanger> server_ = std::make_shared<ScriptedExchanger>();
  std::vector<std::string> detached_;
  std::vector<std::string> forgotten_;
  std::vector<std::string> dialled_;
};

// The begin writes an owner-only draft kit named by the server's folder and
// the operation, sends the kit's public key with the name-based request
// identifier, and answers what the server counted.
TEST_F(RealmRemovalServiceTest, BeginStoresADraftKitAndSendsItsKey) {
  auto svc = Service();
  const cv1::RealmRemoveBeginResult r = Begun(*svc);
  const std::string folder = *clientprofile::StateDirName(kRemovalServer);
  EXPECT_EQ(r.RecoveryKitPath, (Kits() / ("tavrel-recovery-" + folder + "-" + r.OperationID + ".tkr")).string());
  EXPECT_EQ(r.ServerID, kRemovalServer);
  EXPECT_EQ(r.ExpiresAt, "2026-12-18T10:00:00Z");
  EXPECT_EQ(r.ActiveClientCount, 2);
  EXPECT_EQ(r.OwnedRepositoryCount, 3);
  EXPECT_EQ(r.ForeignGrantCount, 1);
  EXPECT_EQ(r.AdminContact, "admin@example.org");
  ASSERT_TRUE(base::Uuid::Parse(r.OperationID).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(r.RecoveryKitPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto kit = recoverykit::LoadDraft(r.RecoveryKitPath);
  ASSERT_THAT(kit, IsOk());
  EXPECT_EQ(kit->OperationID, r.OperationID);
  EXPECT_EQ(kit->RealmID, kRemovalRealm);
  EXPECT_EQ(kit->ServerAddress, "nas.example:2222");
  EXPECT_EQ(kit->KnownHost, host_key_line_);

  const auto tickets = server_->Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].Type, v1::kRealmRemoveRequest);
  EXPECT_EQ(tickets[0].OperationID, r.OperationID);
  EXPECT_EQ(tickets[0].RequestID, RemovalRequestIDOf(r.OperationID, ":realm-remove-request"));
  EXPECT_EQ(tickets[0].ClientID, profile_.ClientID);
  v1::RealmRemoveRequestPayload sent;
  ASSERT_THAT(v1::DecodePayload(tickets[0].Payload, sent), IsOk());
  EXPECT_EQ(sent.NotificationEmail, "owner@example.org");
  EXPECT_TRUE(sent.ErasureRequested);
  EXPECT_EQ(sent.RecoveryPublicKey + "\n", kit->PublicKey);

  // A second begin is a new operation with a kit of its own beside the first.
  const cv1::RealmRemoveBeginResult again = Begun(*svc);
  EXPECT_NE(again.OperationID, r.OperationID);
  EXPECT_TRUE(fs::exists(r.RecoveryKitPath));
  EXPECT_TRUE(fs::exists(again.RecoveryKitPath));
}

// What stops a begin, and what it leaves: nothing before the kit is stored,
// the pending kit after.
TEST_F(RealmRemovalServiceTest, BeginRefusals) {
  auto svc = Service();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
    bool kit_left;
  };
  const std::vector<Case> cases = {
      {"a known-hosts file of 16385 bytes",
       [&] { ASSERT_THAT(base::WriteFileAtomic(profile_.KnownHosts, std::string(16385, '#'), {}), IsOk()); },
       "pinned server host key cannot be read", false},
      {"no known-hosts file", [&] { fs::remove(profile_.KnownHosts); }, "pinned server host key cannot be read", false},
      {"a server refusal", [&] { server_->ThenError("REALM_REMOVE_FORBIDDEN", "the realm owns no repository"); },
       "REALM_REMOVE_FORBIDDEN: the realm owns no repository", true},
      {"a refusal without a body",
       [&] {
         server_->Then([](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
           v1::Result r = controlclient::testing::OkResult(t, "");
           r.Status = std::string(v1::kStatusError);
           return r;
         });
       },
       "server rejected control request", true},
      {"an answer with an unknown member",
       [&] { server_->ThenOk(R"({"expires_at":"2026-12-18T10:00:00Z","surprise":1})"); }, "unknown", true},
      {"a transport failure", [&] { server_->ThenFail(controlclient::testing::ConnectRefused()); },
       "connection refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Kits());
    ASSERT_THAT(base::WriteFileAtomic(profile_.KnownHosts, host_key_line_ + "\n", {.mode = 0600}), IsOk());
    c.arrange();
    auto r = svc->Begin(ctx_, kRemovalServer, kRemovalRealm, BeginPayload());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    std::error_code ec;
    const bool any = fs::exists(Kits(), ec) && !fs::is_empty(Kits(), ec);
    EXPECT_EQ(any, c.kit_left);
  }
  // Exactly 16384 bytes are read.
  const std::string padded = host_key_line_ + "\n" + std::string(16384 - host_key_line_.size() - 1, '\n');
  ASSERT_EQ(padded.size(), 16384u);
  ASSERT_THAT(base::WriteFileAtomic(profile_.KnownHosts, padded, {.mode = 0600}), IsOk());
  server_->ThenOk(RequestAnswer());
  EXPECT_THAT(svc->Begin(ctx_, kRemovalServer, kRemovalRealm, BeginPayload()), IsOk());
  // Another server has no profile.
  EXPECT_THAT(svc->Begin(ctx_, "elsewhere", kRemovalRealm, BeginPayload()),
              FailsWith("activated client profile is unavailable"));
}

// A kit holds its private key in the clear: a recovery folder that is, or
// lies inside, a folder this installation keeps in step with a repository
// (by its written path or through a link) is refused before anything is
// written or sent. A folder merely named like one, and the folder of a
// repository detached earlier, are fine.
TEST_F(RealmRemovalServiceTest, ARecoveryFolderInsideARepositoryFolderIsRefused) {
  const fs::path synced = tmp_ / "Projekte";
  const fs::path gone = tmp_ / "Alt";
  fs::create_directories(synced / "Belege");
  fs::create_directories(gone);
  ASSERT_NO_FATAL_FAILURE(Attached(kRemovalRepoA, synced.string()));
  ASSERT_NO_FATAL_FAILURE(Attached(kRemovalRepoB, gone.string()));
  auto begun = lifecycle_->BeginDetach(kRemovalServer, kRemovalRepoB, false);
  ASSERT_THAT(begun, IsOk());
  ASSERT_THAT(lifecycle_->CompleteDetach(begun->OperationID), IsOk());
  fs::create_directory_symlink(synced / "Belege", tmp_ / "link-to-belege");
  auto svc = Service();

  struct Case {
    std::string folder;
    bool refused;
  };
  const std::vector<Case> cases = {
      {synced.string(), true},
      {synced.string() + "/", true},
      {(synced / "Belege").string(), true},
      {(synced / "Belege" / "neu").string(), true},
      {tmp_.path().string() + "/x/../Projekte/Belege", true},
      {(tmp_ / "link-to-belege").string(), true},
      {(tmp_ / "link-to-belege" / "neu").string(), true},
      {(tmp_ / "Projekte-alt").string(), false},
      {gone.string(), false},
      {Kits().string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    cv1::RealmRemoveBeginPayload p = BeginPayload();
    p.RecoveryDirectory = c.folder;
    const size_t sent = server_->Tickets().size();
    if (!c.refused) server_->ThenOk(RequestAnswer());
    auto r = svc->Begin(ctx_, kRemovalServer, kRemovalRealm, p);
    if (!c.refused) {
      ASSERT_THAT(r, IsOk());
      EXPECT_TRUE(fs::exists(r->RecoveryKitPath));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(),
                HasSubstr("recovery directory " + c.folder + " lies inside the repository folder " + synced.string()));
    EXPECT_EQ(server_->Tickets().size(), sent) << "nothing is sent";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(synced, ec)) {
      EXPECT_NE(e.path().extension(), ".tkr") << e.path();
    }
  }

  // A confirmation naming a kit inside the folder is refused the same way,
  // before any working copy is touched.
  const cv1::RealmRemoveBeginResult good = Begun(*svc);
  cv1::RealmRemoveConfirmPayload confirm = ConfirmPayload(good);
  confirm.RecoveryKitPath = (synced / "Belege" / "kit.tkr").string();
  EXPECT_THAT(svc->Confirm(ctx_, confirm), FailsContaining("lies inside the repository folder"));
  EXPECT_THAT(detached_, IsEmpty());
}

// Refusals of a confirmation before anything is sent: a kit of another
// operation or address, a missing kit, a working copy in an unfinished state.
TEST_F(RealmRemovalServiceTest, ConfirmChecksTheKitAndTheWorkingCopiesBeforeSending) {
  auto svc = Service();
  const cv1::RealmRemoveBeginResult begun = Begun(*svc);
  Attached(kRemovalRepoA, "/home/u/A");
  struct Case {
    const char* what;
    std::function<cv1::RealmRemoveConfirmPayload()> payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another operation",
       [&] {
         auto p = ConfirmPayload(begun);
         p.OperationID = base::Uuid::NewRandom().String();
         return p;
       },
       "pending recovery kit does not match removal operation"},
      {"a kit made for another address",
       [&] {
         const std::string pin = "[nas.example]:2200" + host_key_line_.substr(host_key_line_.find(' '));
         auto other = recoverykit::CreateDraft("nas.example:2200", pin, begun.OperationID, kRemovalRealm);
         EXPECT_THAT(other, IsOk());
         auto p = ConfirmPayload(begun);
         if (!other) return p;
         const std::string path = (Kits() / "other.tkr").string();
         EXPECT_THAT(recoverykit::Store(path, other->kit), IsOk());
         p.RecoveryKitPath = path;
         return p;
       },
       "pending recovery kit does not match removal operation"},
      {"no kit",
       [&] {
         auto p = ConfirmPayload(begun);
         p.RecoveryKitPath = (Kits() / "gone.tkr").string();
         return p;
       },
       "load pending recovery kit: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = svc->Confirm(ctx_, c.payload());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
  EXPECT_THAT(detached_, IsEmpty());
  EXPECT_EQ(server_->Tickets().size(), 1u);  // only the begin's

  // A repository half-way through a deletion stops the walk, which goes by
  // operation identifier; a copy detached before it stays detached.
  Attached(kRemovalRepoB, "/home/u/B");
  auto deleting = lifecycle_->BeginDelete(kRemovalServer, kRemovalRepoB, "B");
  ASSERT_THAT(deleting, IsOk());
  auto a = lifecycle_->CurrentLifecycle(kRemovalServer, kRemovalRepoA);
  ASSERT_THAT(a, IsOk());
  const bool a_first = a->OperationID < deleting->OperationID;
  auto r = svc->Confirm(ctx_, ConfirmPayload(begun));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "repository /home/u/B has unfinished lifecycle state \"deleting\"");
  EXPECT_EQ(detached_.size(), a_first ? 1u : 0u);
  if (a_first) {
    EXPECT_EQ(lifecycle_->Get(detached_[0])->State, localrepo::kStateDetached);
  }
  EXPECT_EQ(server_->Tickets().size(), 1u);
  EXPECT_TRUE(fs::exists(ProfileDir()));
}

// A refused code keeps the profile and the draft; the next code for the same
// operation and kit is the same ticket identifiers, and once the server
// completes, the kit is final and registered, the profile is gone and the
// provisioner has forgotten the server.
TEST_F(RealmRemovalServiceTest, AWrongCodeKeepsEverythingAndTheRightOneFinishes) {
  auto svc = Service();
  Attached(kRemovalRepoA, "/home/u/A");
  const cv1::RealmRemoveBeginResult begun = Begun(*svc);

  server_->ThenError("REALM_REMOVE_CODE_INVALID", "the one-time code does not match");
  EXPECT_THAT(svc->Confirm(ctx_, ConfirmPayload(begun, "WRONGCODE234")),
              FailsWith("REALM_REMOVE_CODE_INVALID: the one-time code does not match"));
  EXPECT_EQ(detached_.size(), 1u);
  EXPECT_TRUE(fs::exists(ProfileDir()));
  EXPECT_THAT(forgotten_, IsEmpty());
  EXPECT_THAT(RegistryFiles(), IsEmpty());
  auto draft = recoverykit::LoadDraft(begun.RecoveryKitPath);
  ASSERT_THAT(draft, IsOk());
  EXPECT_TRUE(draft->Manifest.Archives.empty());

  const auto archives = std::vector{Archive(kRemovalRepoA, "dump of A"), Archive(kRemovalRepoB, "dump of B")};
  server_->ThenOk(Completed(begun.OperationID, archives, /*erasure=*/true, /*erasure_days=*/14));
  auto done = svc->Confirm(ctx_, ConfirmPayload(begun, "K7QXMPDA2345"));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->RecoveryKitPath, begun.RecoveryKitPath);
  EXPECT_EQ(done->ArchiveCount, 2);
  EXPECT_TRUE(done->ErasureRequested);
  EXPECT_EQ(done->ErasureMaxDays, 14);
  EXPECT_FALSE(done->DownloadUntil.empty());
  EXPECT_FALSE(done->AdminGraceUntil.empty());

  const auto tickets = server_->Tickets();
  ASSERT_EQ(tickets.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(tickets[i].Type, v1::kRealmRemoveConfirm);
    EXPECT_EQ(tickets[i].OperationID, begun.OperationID);
    EXPECT_EQ(tickets[i].RequestID, RemovalRequestIDOf(begun.OperationID, ":realm-remove-confirm"));
  }
  EXPECT_EQ(tickets[1].Payload, R"({"otp":"WRONGCODE234"})");
  EXPECT_EQ(tickets[2].Payload, R"({"otp":"K7QXMPDA2345"})");

  auto kit = recoverykit::Load(begun.RecoveryKitPath, base::Clock::Real()->WallNow());
  ASSERT_THAT(kit, IsOk());
  EXPECT_EQ(kit->Manifest.Archives.size(), 2u);
  const recoverykit::Registry registry{Registry()};
  auto entry = registry.Find(begun.OperationID, base::Clock::Real()->WallNow());
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->ServerID, kRemovalServer);
  EXPECT_EQ(entry->ServerName, "Home NAS");
  EXPECT_EQ(entry->KitPath, begun.RecoveryKitPath);
  EXPECT_EQ(entry->AdminContact, "admin@example.org");
  EXPECT_EQ(entry->ArchiveCount, 2);
  EXPECT_FALSE(fs::exists(ProfileDir()));
  EXPECT_THAT(forgotten_, ElementsAre(kRemovalServer));
  // The working copy was detached before the code went out, files kept.
  ASSERT_EQ(detached_.size(), 1u);
  EXPECT_EQ(lifecycle_->Get(detached_[0])->State, localrepo::kStateDetached);

  // The recovery is listed with its times in RFC 3339.
  auto listed = svc->List(ctx_);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].OperationID, begun.OperationID);
  EXPECT_EQ((*listed)[0].KitPath, begun.RecoveryKitPath);
  EXPECT_EQ((*listed)[0].ArchiveCount, 2);
  EXPECT_EQ((*listed)[0].DownloadUntil, done->DownloadUntil);
  EXPECT_EQ((*listed)[0].AdminGraceUntil, done->AdminGraceUntil);

  // The profile is gone: a further step for the server has nothing to act for.
  EXPECT_THAT(svc->Confirm(ctx_, ConfirmPayload(begun)), FailsWith("activated client profile is unavailable"));
}

// The realm is gone on the server once it answers: an erasure answer the
// client refuses still leaves a final, registered kit, and the profile in
// place as the refusal says.
TEST_F(RealmRemovalServiceTest, AnInvalidErasureWindowStillKeepsTheKit) {
  auto svc = Service();
  const cv1::RealmRemoveBeginResult begun = Begun(*svc);
  const std::string answer =
      Completed(begun.OperationID, {Archive(kRemovalRepoA, "dump")}, /*erasure=*/true, /*erasure_days=*/0);
  server_->ThenOk(answer);
  EXPECT_THAT(svc->Confirm(ctx_, ConfirmPayload(begun)),
              FailsWith("server returned an invalid data-erasure completion window"));
  EXPECT_TRUE(fs::exists(ProfileDir()));
  EXPECT_THAT(forgotten_, IsEmpty());
  auto kit = recoverykit::Load(begun.RecoveryKitPath, base::Clock::Real()->WallNow());
  ASSERT_THAT(kit, IsOk());
  EXPECT_EQ(kit->Manifest.Archives.size(), 1u);
  const recoverykit::Registry registry{Registry()};
  EXPECT_THAT(registry.Find(begun.OperationID, base::Clock::Real()->WallNow()), IsOk());

  // The same answer read again (a repeated confirmation) stores the same kit
  // and entry again without a conflict. The very same bytes: an answer made
  // anew would carry the times of another second.
  server_->ThenOk(answer);
  auto again = svc->Confirm(ctx_, ConfirmPayload(begun));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "server returned an invalid data-erasure completion window");
}

// Nothing kept: the kit goes, no entry is written, and the answer names no
// kit and no times.
TEST_F(RealmRemovalServiceTest, AManifestWithoutArchivesDeletesTheKit) {
  auto svc = Service();
  const cv1::RealmRemoveBeginResult begun = Begun(*svc);
  server_->ThenOk(Completed(begun.OperationID, {}));
  auto done = svc->Confirm(ctx_, ConfirmPayload(begun));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->RecoveryKitPath, "");
  EXPECT_EQ(done->ArchiveCount, 0);
  EXPECT_EQ(done->DownloadUntil, "");
  EXPECT_EQ(done->AdminGraceUntil, "");
  EXPECT_THAT(cv1::Marshal(*done), ::testing::Not(HasSubstr("erasure_max_days")));
  EXPECT_FALSE(fs::exists(begun.RecoveryKitPath));
  EXPECT_THAT(RegistryFiles(), IsEmpty());
  EXPECT_FALSE(fs::exists(ProfileDir()));
}

// A recovery the user dismissed is neither listed nor downloadable, from
// the listing after the dismissal on; the not-found error is the one a
// missing receipt gives.
TEST_F(RealmRemovalServiceTest, ADismissedRecoveryIsHidden) {
  auto local = std::make_shared<removalExtraRecords>(local_, std::vector<localrepo::Record>{});
  auto svc = Service(local);
  const cv1::RealmRemoveBeginResult begun = Begun(*svc);
  server_->ThenOk(Completed(begun.OperationID, {Archive(kRemovalRepoA, "dump")}));
  ASSERT_THAT(svc->Confirm(ctx_, ConfirmPayload(begun)), IsOk());
  for (int i = 0; i < 2; ++i) {
    auto shown = svc->List(ctx_);
    ASSERT_THAT(shown, IsOk());
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0].OperationID, begun.OperationID);
  }

  localrepo::Record dismissed;
  dismissed.OperationID = base::Uuid::NewRandom().String();
  dismissed.ServerID = kRemovalServer;
  dismissed.DetachOperationID = begun.OperationID;
  dismissed.RecoveryDismissed = true;
  local->Add(dismissed);
  auto listed = svc->List(ctx_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, IsEmpty());
  auto got = svc->Download(
      ctx_, cv1::RecoveryDownloadPayload{.OperationID = begun.OperationID, .OutputRoot = (tmp_ / "out").string()});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsNotExist(got.error()));
  // An unknown operation gives the same kind of error.
  auto unknown = svc->Download(ctx_, cv1::RecoveryDownloadPayload{.OperationID = base::Uuid::NewRandom().String(),
                                                                  .OutputRoot = (tmp_ / "out").string()});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::IsNotExist(unknown.error()));
  // An ended context lists nothing.
  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(svc->List(ended).has_value());
}

}  // namespace
}  // namespace tavrel::realms::detail
