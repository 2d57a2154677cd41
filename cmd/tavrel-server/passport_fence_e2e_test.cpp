// Edit passports against the real user's server on loopback: two
// installations of two realms, each with a working copy of one shared
// repository over svn+ssh through the installation's tunnel program (so
// svnserve's tunnel user, the client identifier, owns every lock), and each
// with a passport manager over the control-fenced backend whose transport
// is the real SSH control client. The server's fence decides who may lock.
//
// The crash matrix runs one passport step in tavrel-passport-probe killed
// at each durable step of an intent, then resumes the store it left: each
// restart ends as the intent's stage on disk says, resends the very tickets
// that the store holds, and leaves no Subversion lock that no store knows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/passport_fence_support.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/comment.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using testing::IsOk;

constexpr char kAlice[] = "4d1e7a2b-3c5f-4a6e-9b8d-0c1f2e3d4a5b";
constexpr char kBob[] = "8e2f6b3c-1d4a-4b7e-8c9f-5a6b7c8d9e0f";
constexpr char kRealmA[] = "a1000000-0000-4000-8000-00000000000a";
constexpr char kRealmB[] = "b2000000-0000-4000-8000-00000000000b";
constexpr char kAliceInstance[] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kBobInstance[] = "6f5e4d3c-2b1a-4c9d-8e7f-6a5b4c3d2e1f";

constexpr int kFiles = 13;
// Past the default soft expiry of a passport (15 minutes).
constexpr std::chrono::seconds kPastExpiry = std::chrono::minutes(16);

std::string File(int i) { return "f" + std::to_string(i) + ".txt"; }

// Passes every ticket on to the real control client, after an optional
// hook that sees it first; records the types sent.
class WatchedExchanger final : public controlclient::Exchanger {
 public:
  explicit WatchedExchanger(std::shared_ptr<controlclient::Exchanger> inner) : inner_(std::move(inner)) {}
  std::function<void(const v1::Ticket&)> before;
  std::vector<std::string> types;

  base::Result<v1::Result> Exchange(const base::Context& ctx, const v1::Ticket& t) override {
    types.push_back(t.Type);
    if (before) before(t);
    return inner_->Exchange(ctx, t);
  }

 private:
  std::shared_ptr<controlclient::Exchanger> inner_;
};

// One journalled answer of the server, as its file names it.
struct Journalled {
  std::string Type;
  std::string OperationID;
  std::string RequestID;
  std::string ClientID;
  std::string Payload;
};

class PassportFenceE2E : public ::testing::Test {
 protected:
  struct Shared {
    testing::TempDir tmp;
    std::optional<test::LoopbackServer> server;
    test::KeyPair alice, bob;
    std::string repo_id;
    fs::path known_hosts;
  };

  static void SetUpTestSuite() {
    s_ = new Shared;
    {
      auto st = State::Init(s_->tmp / "state");
      ASSERT_THAT(st, IsOk());
      s_->alice = test::MakeKey(s_->tmp.path(), "alice");
      s_->bob = test::MakeKey(s_->tmp.path(), "bob");
      ASSERT_THAT(st->AddClient(kAlice, s_->alice.public_line, kRealmA), IsOk());
      ASSERT_THAT(st->AddClient(kBob, s_->bob.public_line, kRealmB), IsOk());
      auto repo = st->CreateRepository("docs", kAlice);
      ASSERT_THAT(repo, IsOk());
      ASSERT_THAT(st->GrantRepository(kBob, "docs", "rw", base::Clock::Real()->WallNow()), IsOk());
      s_->repo_id = repo->RepoID;
    }
    s_->server.emplace(TAVREL_SERVER_BIN, s_->tmp.path());
    ASSERT_NO_FATAL_FAILURE(s_->server->Start());
    s_->known_hosts = s_->server->WriteKnownHosts(s_->tmp / "known_hosts");
    ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());

    const fs::path seed = s_->tmp / "seed";
    for (int i = 1; i <= kFiles; ++i) testing::WriteFile(seed / File(i), "text\n");
    auto imported = SvnAs(s_->alice, {"import", "-m", "files", seed.string(), Url()});
    ASSERT_THAT(imported, IsOk());
    for (const char* who : {kAlice, kBob}) {
      auto svn = test::NewFencedSvnClient(Installation(who, "checkout"));
      ASSERT_THAT(svn->Checkout(base::Context::Background(), Url(), Wc(who).string()), IsOk());
    }
  }

  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  void SetUp() override {
    if (s_ == nullptr || s_->repo_id.empty() || !fs::exists(Wc(kBob) / ".svn"))
      GTEST_SKIP() << "the suite's server did not start";
  }
  void TearDown() override {
    if (s_ != nullptr && s_->server) s_->server->Admin("configure", {"--passport-clock-offset", "0"});
  }

  static std::string Url() { return "svn+ssh://_tavrel-client@127.0.0.1/docs"; }
  static fs::path Wc(std::string_view who) { return s_->tmp / (who == kAlice ? "wc-alice" : "wc-bob"); }
  static fs::path RepoFolder() { return s_->server->state() / "repositories" / "docs"; }
  static const test::KeyPair& Key(std::string_view who) { return who == kAlice ? s_->alice : s_->bob; }

  static base::Result<svntest::CommandResult> SvnAs(const test::KeyPair& key, std::vector<std::string> args) {
    const std::string tunnel =
        client::BuildSSHCommand(key.private_file.string(), s_->known_hosts.string(), s_->server->port(), "127.0.0.1");
    std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                     (s_->tmp / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return svntest::RunCommand(argv, {.cwd = s_->tmp.path(), .env = {"SVN_SSH=" + tunnel}});
  }

  // The installation of who with its own store, in a folder named store
  // under the working copy's .tavrel folder.
  static test::FencedInstallation Installation(std::string_view who, const std::string& store,
                                               std::chrono::seconds offset = {}) {
    const fs::path folder = Wc(who) / ".tavrel" / store;
    std::error_code ec;
    fs::create_directories(folder, ec);
    return {.ClientID = std::string(who),
            .RepoID = s_->repo_id,
            .Identity = Key(who).private_file.string(),
            .KnownHosts = s_->known_hosts.string(),
            .Port = s_->server->port(),
            .Helper = TAVREL_SVN_PATH,
            .WC = Wc(who).string(),
            .Store = (folder / "passports.json").string(),
            .Instance = who == kAlice ? kAliceInstance : kBobInstance,
            .ClockOffset = offset};
  }

  struct Opened {
    std::shared_ptr<WatchedExchanger> transport;
    std::unique_ptr<passport::Manager> manager;
  };
  static Opened Open(const test::FencedInstallation& in) {
    auto control = test::NewFencedControl(in);
    EXPECT_THAT(control, IsOk());
    if (!control) return {};
    auto watched = std::make_shared<WatchedExchanger>(*control);
    auto m = test::OpenFencedManager(in, watched);
    EXPECT_THAT(m, IsOk());
    return {watched, m ? std::move(*m) : nullptr};
  }

  static std::string Target(std::string_view who, int file) { return (Wc(who) / File(file)).string(); }

  static std::optional<SvnLock> LockOn(int file) {
    auto lock = SvnLockOn(RepoFolder(), File(file));
    EXPECT_THAT(lock, IsOk());
    return lock ? *lock : std::nullopt;
  }

  static std::vector<passport::Passport> StoreOf(const test::FencedInstallation& in) {
    if (!fs::exists(in.Store)) return {};
    auto records = passport::DecodeStore(testing::ReadFile(in.Store));
    EXPECT_THAT(records, IsOk());
    return records ? *records : std::vector<passport::Passport>{};
  }
  static std::optional<passport::Passport> RecordOf(const test::FencedInstallation& in, int file) {
    for (auto& p : StoreOf(in)) {
      if (fs::path(p.Path).filename() == File(file)) return p;
    }
    return std::nullopt;
  }

  // Every answered ticket in the server's journal.
  static std::vector<Journalled> Journal() {
    std::vector<Journalled> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s_->server->state() / "journal", ec)) {
      auto v = base::json::Decode(testing::ReadFile(e.path()));
      EXPECT_THAT(v, IsOk()) << e.path();
      if (!v) continue;
      out.push_back({v->value("type", ""), v->value("operation_id", ""), v->value("request_id", ""),
                     v->value("client_id", ""), v->value("payload", "")});
    }
    return out;
  }
  // How many answers of type the journal holds for the ticket's identifiers.
  static int Answered(const v1::Ticket& t, std::string_view type) {
    int n = 0;
    for (const Journalled& j : Journal()) {
      n += j.Type == type && j.OperationID == t.OperationID && j.RequestID == t.RequestID ? 1 : 0;
    }
    return n;
  }
  // How many answers of type the journal holds for file.
  static int AnsweredFor(std::string_view type, int file) {
    int n = 0;
    for (const Journalled& j : Journal()) {
      n += j.Type == type && j.Payload.find("\"" + File(file) + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // The repository's locks whose token no store of either working copy
  // holds as the fencing token of a passport.
  static std::vector<std::string> UnknownLocks() {
    std::set<std::string> known;
    for (const char* who : {kAlice, kBob}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(Wc(who) / ".tavrel", ec)) {
        if (e.path().filename() != "passports.json") continue;
        auto records = passport::DecodeStore(testing::ReadFile(e.path()));
        EXPECT_THAT(records, IsOk()) << e.path();
        if (!records) continue;
        for (const auto& p : *records) {
          if (p.State == passport::kStateActive) known.insert(p.FencingToken);
        }
      }
    }
    std::vector<std::string> unknown;
    auto locks = ListSvnLocks(RepoFolder());
    EXPECT_THAT(locks, IsOk());
    if (!locks) return unknown;
    for (const SvnLock& l : *locks) {
      if (!known.contains(l.Token)) unknown.push_back(l.Path + " " + l.Owner);
    }
    return unknown;
  }

  // One step of tavrel-passport-probe for alice's installation in; the
  // probe kills itself at kill_point when it is not empty.
  static svntest::CommandResult Probe(const test::FencedInstallation& in, std::string_view command, int file,
                                      std::string_view kill_point = {}) {
    std::vector<std::string> argv = {TAVREL_PASSPORT_PROBE,
                                     std::string(command),
                                     "--store",
                                     in.Store,
                                     "--wc",
                                     in.WC,
                                     "--client",
                                     in.ClientID,
                                     "--repo",
                                     in.RepoID,
                                     "--identity",
                                     in.Identity,
                                     "--known-hosts",
                                     in.KnownHosts,
                                     "--port",
                                     std::to_string(in.Port),
                                     "--helper",
                                     in.Helper,
                                     "--tunnel",
                                     TAVREL_BIN,
                                     "--instance",
                                     in.Instance,
                                     "--clock-offset",
                                     std::to_string(in.ClockOffset.count())};
    if (command == "acquire") {
      argv.insert(argv.end(), {"--path", Target(in.ClientID, file), "--realm", kRealmA});
    }
    svntest::CommandOptions opts{.timeout = std::chrono::seconds(60)};
    if (!kill_point.empty()) opts.env.push_back(std::string(runtime::kKillPointEnv) + "=" + std::string(kill_point));
    auto r = svntest::RunCommand(argv, opts);
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  }

  // Runs the probe armed at kill_point and expects it to die there, leaving
  // its intent in stage.
  static passport::Passport KilledAt(const test::FencedInstallation& in, std::string_view command, int file,
                                     std::string_view kill_point, std::string_view stage) {
    const svntest::CommandResult r = Probe(in, command, file, kill_point);
    EXPECT_EQ(r.exit_code, -1) << "the probe was not killed at " << kill_point << ": " << r.out << r.err;
    auto p = RecordOf(in, file);
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    EXPECT_EQ(p->State, passport::kStatePending);
    EXPECT_TRUE(p->Pending.has_value());
    if (p->Pending) {
      EXPECT_EQ(p->Pending->Stage, stage);
    }
    return *p;
  }

  // A renewal replaces the passport's own lock: the preparation and the
  // arming are stored with the intent, and the arming lets the server free
  // the observed lock for the new one. Renews alice's passport on file
  // through a heartbeat pass killed at point and resumes it; renewed tells
  // whether the restart ends with the passport on a new lock, or (false)
  // with neither a passport nor a lock.
  static void RenewalKilledAt(int file, std::string_view point, std::string_view stage, bool renewed) {
    const std::string store = "renew-" + std::to_string(file);
    const test::FencedInstallation in = Installation(kAlice, store);
    const svntest::CommandResult acquired = Probe(in, "acquire", file);
    ASSERT_EQ(acquired.exit_code, 0) << acquired.out << acquired.err;
    const passport::Passport before = *RecordOf(in, file);

    // Six minutes on, the renewal of a 15-minute passport is due.
    const test::FencedInstallation later = Installation(kAlice, store, std::chrono::minutes(6));
    const passport::Passport killed = KilledAt(later, "heartbeat", file, point, stage);
    ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition && killed.Pending->Ticket);
    EXPECT_EQ(killed.Pending->Mode, passport::kModeRenew);
    EXPECT_EQ(killed.Pending->Metadata.PreviousToken, before.FencingToken);
    const v1::Ticket preparation = *killed.Pending->Ticket;
    const v1::Ticket arming = *killed.Pending->Acquisition;
    const int sent = stage == passport::kStagePrepare ? 0 : 1;
    EXPECT_EQ(Answered(preparation, v1::kPreparePassportReplacement), sent);
    EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), sent);

    const svntest::CommandResult again = Probe(later, "heartbeat", file);
    EXPECT_EQ(Answered(preparation, v1::kPreparePassportReplacement), 1);
    EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 1);
    EXPECT_EQ(AnsweredFor(v1::kPreparePassportReplacement, file), 1);
    const auto p = RecordOf(in, file);
    const auto lock = LockOn(file);
    if (renewed) {
      EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->State, passport::kStateActive);
      EXPECT_EQ(p->PassportID, before.PassportID);
      EXPECT_NE(p->FencingToken, before.FencingToken);
      ASSERT_TRUE(lock.has_value());
      EXPECT_EQ(lock->Token, p->FencingToken);
      EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 0);
    } else {
      // The arming freed the old lock and no new one was taken.
      EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
      EXPECT_FALSE(p.has_value());
      EXPECT_FALSE(lock.has_value());
      EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 1);
    }
    EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
  }

  static Shared* s_;
};

PassportFenceE2E::Shared* PassportFenceE2E::s_ = nullptr;

TEST_F(PassportFenceE2E, AnArmedPassportIsLockedAsTheClientAndRefusesTheOtherRealm) {
  Opened a = Open(Installation(kAlice, "arm-a"));
  Opened b = Open(Installation(kBob, "arm-b"));
  ASSERT_TRUE(a.manager && b.manager);
  const base::Context ctx = base::Context::Background();

  passport::AcquireOutcome got = a.manager->Acquire(ctx, {Target(kAlice, 1)}, kRealmA);
  ASSERT_THAT(got.Err, IsOk()) << got.Output;
  ASSERT_EQ(got.Passports.size(), 1u);
  const passport::Passport& p = got.Passports[0];
  EXPECT_EQ(p.State, passport::kStateActive);
  EXPECT_EQ(a.transport->types, (std::vector<std::string>{std::string(v1::kArmPassportAcquisition)}));
  const auto lock = LockOn(1);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->Owner, kAlice);
  EXPECT_EQ(lock->Token, p.FencingToken);
  const auto meta = passport::ParseComment(lock->Comment);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->PassportID, p.PassportID);
  EXPECT_FALSE(meta->AcquisitionID.empty());
  EXPECT_EQ(AnsweredFor(v1::kArmPassportAcquisition, 1), 1);

  passport::AcquireOutcome refused = b.manager->Acquire(ctx, {Target(kBob, 1)}, kRealmB);
  ASSERT_FALSE(refused.Err);
  EXPECT_TRUE(base::Is(refused.Err.error(), passport::ErrHeldByOther())) << refused.Err.error().Message();
  const auto* held = base::As<passport::HeldByOther>(refused.Err.error());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Holder, kAlice);
  EXPECT_EQ(held->Realm, kRealmA);
  // B only had the lock checked for expiry; nothing was armed or taken.
  EXPECT_EQ(b.transport->types, (std::vector<std::string>{std::string(v1::kExpirePassportPath)}));
  EXPECT_EQ(LockOn(1)->Token, p.FencingToken);
  EXPECT_TRUE(b.manager->Snapshot().empty());

  // A's own gate opens over its live passport.
  auto gate = a.manager->BeginPublish(ctx, {Target(kAlice, 1)});
  ASSERT_THAT(gate, IsOk());
  (*gate)();
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, AnExpiredPassportIsTakenOverAndItsHolderLosesTheGate) {
  Opened a = Open(Installation(kAlice, "takeover-a"));
  ASSERT_TRUE(a.manager);
  const base::Context ctx = base::Context::Background();
  passport::AcquireOutcome got = a.manager->Acquire(ctx, {Target(kAlice, 2)}, kRealmA);
  ASSERT_THAT(got.Err, IsOk()) << got.Output;
  const std::string a_token = got.Passports.at(0).FencingToken;

  // B's clock is past A's soft expiry; the server's reaches it between B's
  // look at the lock and B's preparation of the take-over, as time passes
  // there, so B migrates the lock instead of finding it expired away.
  Opened b = Open(Installation(kBob, "takeover-b", kPastExpiry));
  ASSERT_TRUE(b.manager);
  b.transport->before = [](const v1::Ticket& t) {
    if (t.Type == v1::kPreparePassportReplacement)
      s_->server->Admin("configure", {"--passport-clock-offset", std::to_string(kPastExpiry.count())});
  };
  passport::AcquireOutcome taken = b.manager->Acquire(ctx, {Target(kBob, 2)}, kRealmB);
  ASSERT_THAT(taken.Err, IsOk()) << taken.Output;
  EXPECT_EQ(b.transport->types, (std::vector<std::string>{std::string(v1::kExpirePassportPath),
                                                          std::string(v1::kPreparePassportReplacement),
                                                          std::string(v1::kArmPassportAcquisition)}));
  const auto lock = LockOn(2);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->Owner, kBob);
  EXPECT_EQ(lock->Token, taken.Passports.at(0).FencingToken);
  const auto meta = passport::ParseComment(lock->Comment);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->PreviousToken, a_token);
  EXPECT_EQ(meta->RealmID, kRealmB);

  // A's gate finds the lock is no longer its passport's.
  auto gate = a.manager->BeginPublish(ctx, {Target(kAlice, 2)});
  ASSERT_FALSE(gate.has_value());
  EXPECT_TRUE(base::Is(gate.error(), passport::ErrPassportLost())) << gate.error().Message();
  EXPECT_EQ(RecordOf(Installation(kAlice, "takeover-a"), 2)->State, passport::kStateLost);
  EXPECT_EQ(LockOn(2)->Token, lock->Token);
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, TheHeartbeatRenewsThroughAPreparedReplacement) {
  const test::FencedInstallation first = Installation(kAlice, "renew");
  std::string old_token, passport_id;
  {
    Opened a = Open(first);
    ASSERT_TRUE(a.manager);
    passport::AcquireOutcome got = a.manager->Acquire(base::Context::Background(), {Target(kAlice, 3)}, kRealmA);
    ASSERT_THAT(got.Err, IsOk()) << got.Output;
    old_token = got.Passports.at(0).FencingToken;
    passport_id = got.Passports.at(0).PassportID;
  }
  // Six minutes on, the renewal of a 15-minute passport is due.
  Opened later = Open(Installation(kAlice, "renew", std::chrono::minutes(6)));
  ASSERT_TRUE(later.manager);
  ASSERT_THAT(later.manager->Heartbeat(base::Context::Background()), IsOk());
  EXPECT_EQ(later.transport->types, (std::vector<std::string>{std::string(v1::kExpirePassportPath),
                                                              std::string(v1::kPreparePassportReplacement),
                                                              std::string(v1::kArmPassportAcquisition)}));
  const auto p = RecordOf(first, 3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->State, passport::kStateActive);
  EXPECT_EQ(p->PassportID, passport_id);
  EXPECT_NE(p->FencingToken, old_token);
  const auto lock = LockOn(3);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->Token, p->FencingToken);
  EXPECT_EQ(lock->Owner, kAlice);
  EXPECT_EQ(passport::ParseComment(lock->Comment)->PreviousToken, old_token);
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, APassportCommentThatWasNeverArmedIsRefusedByTheHook) {
  passport::Metadata m;
  m.AcquisitionID = base::Uuid::NewRandom().String();
  m.PassportID = base::Uuid::NewRandom().String();
  m.InstanceUID = kAliceInstance;
  m.RealmID = kRealmA;
  const base::WallTime now = base::Clock::Real()->WallNow();
  m.IssuedAt = now;
  m.ExpiresAt = now + std::chrono::minutes(15);
  m.HardExpiresAt = now + std::chrono::hours(24);
  auto r = SvnAs(s_->alice, {"lock", "-m", passport::FormatComment(m), Target(kAlice, 4)});
  ASSERT_THAT(r, IsOk());
  EXPECT_NE(r->exit_code, 0);
  EXPECT_THAT(r->err, HasSubstr("pre-lock"));
  EXPECT_FALSE(LockOn(4).has_value());
}

// The crash matrix. Each case kills the probe at one durable step of an
// acquisition by alice, resumes the store, and checks the restart table's
// outcome, the tickets the server answered and the repository's locks.

TEST_F(PassportFenceE2E, KilledAfterPrepareTheRestartSendsTheSameArmingAndTakesTheLock) {
  const test::FencedInstallation in = Installation(kAlice, "crash-prepare");
  const passport::Passport killed = KilledAt(in, "acquire", 5, runtime::kKillIntentPrepare, passport::kStagePrepare);
  ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition);
  const v1::Ticket arming = *killed.Pending->Acquisition;
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 0);
  EXPECT_FALSE(LockOn(5).has_value());

  const svntest::CommandResult again = Probe(in, "acquire", 5);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  const auto p = RecordOf(in, 5);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->State, passport::kStateActive);
  EXPECT_EQ(p->PassportID, killed.PassportID);
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 1);
  EXPECT_EQ(AnsweredFor(v1::kArmPassportAcquisition, 5), 1);
  ASSERT_TRUE(LockOn(5).has_value());
  EXPECT_EQ(LockOn(5)->Token, p->FencingToken);
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, KilledAfterLockingTheRestartSettlesTheArmingAndRetires) {
  const test::FencedInstallation in = Installation(kAlice, "crash-locking");
  const passport::Passport killed = KilledAt(in, "acquire", 6, runtime::kKillIntentLocking, passport::kStageLocking);
  ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition);
  const v1::Ticket arming = *killed.Pending->Acquisition;
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 1);
  EXPECT_FALSE(LockOn(6).has_value());

  const svntest::CommandResult again = Probe(in, "heartbeat", 6);
  EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr(errcat::New("passport.preparation_aborted").Err().Message()));
  EXPECT_FALSE(RecordOf(in, 6).has_value());
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 1);
  EXPECT_EQ(AnsweredFor(v1::kArmPassportAcquisition, 6), 1);
  EXPECT_FALSE(LockOn(6).has_value());
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, KilledAfterCheckingTheRestartConfirmsTheLockTaken) {
  const test::FencedInstallation in = Installation(kAlice, "crash-checking");
  const passport::Passport killed = KilledAt(in, "acquire", 7, runtime::kKillIntentChecking, passport::kStageChecking);
  ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition);
  const v1::Ticket arming = *killed.Pending->Acquisition;
  const auto taken = LockOn(7);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Owner, kAlice);
  // The lock the killed process took is the store's to know, as a pending
  // intent, until the restart confirms it.
  EXPECT_EQ(taken->Comment, passport::FormatComment(killed.Pending->Metadata));

  const svntest::CommandResult again = Probe(in, "heartbeat", 7);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  const auto p = RecordOf(in, 7);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->State, passport::kStateActive);
  EXPECT_EQ(p->FencingToken, taken->Token);
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 1);
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 0);
  EXPECT_EQ(LockOn(7)->Token, taken->Token);
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, KilledAfterSettlingTheRestartSendsTheSameSettlement) {
  const test::FencedInstallation in = Installation(kAlice, "crash-settling");
  const passport::Passport killed = KilledAt(in, "acquire", 8, runtime::kKillIntentLocking, passport::kStageLocking);
  ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition);
  const v1::Ticket arming = *killed.Pending->Acquisition;
  // The first restart dies once the settlement is durable, before it is sent.
  const passport::Passport settling =
      KilledAt(in, "heartbeat", 8, runtime::kKillIntentSettling, passport::kStageSettling);
  ASSERT_TRUE(settling.Pending && settling.Pending->Acquisition);
  EXPECT_EQ(settling.Pending->Acquisition->OperationID, arming.OperationID);
  EXPECT_EQ(settling.Pending->Acquisition->RequestID, arming.RequestID);
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 0);

  const svntest::CommandResult again = Probe(in, "heartbeat", 8);
  EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
  EXPECT_FALSE(RecordOf(in, 8).has_value());
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 1);
  EXPECT_EQ(AnsweredFor(v1::kArmPassportAcquisition, 8), 1);
  EXPECT_FALSE(LockOn(8).has_value());
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, KilledAfterCancelingTheRestartSettlesAndCancelsAgain) {
  const test::FencedInstallation in = Installation(kAlice, "crash-canceling");
  const passport::Passport killed = KilledAt(in, "acquire", 9, runtime::kKillIntentPrepare, passport::kStagePrepare);
  ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition);
  const v1::Ticket arming = *killed.Pending->Acquisition;
  // Found past its expiry, the unsent attempt is cancelled; that restart
  // dies once the cancellation is durable.
  const test::FencedInstallation late = Installation(kAlice, "crash-canceling", kPastExpiry);
  KilledAt(late, "heartbeat", 9, runtime::kKillIntentCanceling, passport::kStageCanceling);
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 0);
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 0);

  const svntest::CommandResult again = Probe(late, "heartbeat", 9);
  EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr(errcat::New("passport.preparation_aborted").Err().Message()));
  EXPECT_FALSE(RecordOf(in, 9).has_value());
  // The arming was never sent; its settlement closes it for good, so a late
  // copy of it cannot arm the path.
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 0);
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 1);
  EXPECT_FALSE(LockOn(9).has_value());
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

TEST_F(PassportFenceE2E, ARenewalKilledAfterPrepareIsSentAndFinishedByTheRestart) {
  RenewalKilledAt(10, runtime::kKillIntentPrepare, passport::kStagePrepare, true);
}
TEST_F(PassportFenceE2E, ARenewalKilledAfterLockingIsSettledWithoutALock) {
  RenewalKilledAt(11, runtime::kKillIntentLocking, passport::kStageLocking, false);
}
TEST_F(PassportFenceE2E, ARenewalKilledAfterCheckingKeepsTheNewLock) {
  RenewalKilledAt(12, runtime::kKillIntentChecking, passport::kStageChecking, true);
}

// A renewal whose unsent preparation is found past its expiry is cancelled
// without ever reaching the server; the passport's old lock must not stay
// behind as one that no store knows.
TEST_F(PassportFenceE2E, ARenewalCancelledAfterItsExpiryLeavesNoOrphanLock) {
  const test::FencedInstallation in = Installation(kAlice, "renew-cancel");
  const svntest::CommandResult acquired = Probe(in, "acquire", 13);
  ASSERT_EQ(acquired.exit_code, 0) << acquired.out << acquired.err;
  const test::FencedInstallation due = Installation(kAlice, "renew-cancel", std::chrono::minutes(6));
  const passport::Passport killed =
      KilledAt(due, "heartbeat", 13, runtime::kKillIntentPrepare, passport::kStagePrepare);
  ASSERT_TRUE(killed.Pending && killed.Pending->Acquisition && killed.Pending->Ticket);
  const v1::Ticket preparation = *killed.Pending->Ticket;
  const v1::Ticket arming = *killed.Pending->Acquisition;

  // Past the renewal's own expiry (six minutes plus fifteen).
  const test::FencedInstallation late = Installation(kAlice, "renew-cancel", std::chrono::minutes(22));
  const svntest::CommandResult again = Probe(late, "heartbeat", 13);
  EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr(errcat::New("passport.preparation_aborted").Err().Message()));
  EXPECT_FALSE(RecordOf(in, 13).has_value());
  EXPECT_EQ(Answered(preparation, v1::kPreparePassportReplacement), 0);
  EXPECT_EQ(Answered(arming, v1::kArmPassportAcquisition), 0);
  EXPECT_EQ(Answered(arming, v1::kSettlePassportAcquisition), 1);
  auto cancellation = v1::NewPassportCancellation(preparation);
  ASSERT_THAT(cancellation, IsOk());
  EXPECT_EQ(Answered(*cancellation, v1::kCancelPassportPreparation), 1);
  EXPECT_FALSE(LockOn(13).has_value());
  EXPECT_THAT(UnknownLocks(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavrel::server
