// The fence of edit-passport locks: control sessions served directly on a
// fake clock, and real svn locks through the svnserve relay of the local
// exec program, which runs the repository's pre-lock hook (the built
// tavrel-server) as svnserve's tunnel user, the client identifier.
#include "cmd/tavrel-server/passport_tickets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/cli.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/passport.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/backend.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using testing::IsOk;

using test::kClient;  // alice: owns the repository
using test::kOther;   // bob: writes it through a grant, in another realm
// Carol's grant is "r", so her arming, expiry and preparation tickets are answered with
// passport.replacement_denied. She has a key but no working copy of her own.
constexpr char kReaderCarol[] = "3c1d2e3f-5a6b-4c7d-8e9f-1a2b3c4d5e6f";  // reads it only
// Alice is enrolled in the first realm, bob and carol in the second, so a contest between alice
// and bob for one file is also one between realms.
constexpr char kRealmA[] = "a0000000-0000-4000-8000-00000000000a";
constexpr char kRealmB[] = "b0000000-0000-4000-8000-00000000000b";

// The tests name f1 to f23 by number. Locks left by one test stay for the next, so a new test must
// take numbers that no other test uses. The seed loop follows this constant, so raising it is
// enough to add files.
constexpr int kFiles = 24;

// One server for the whole suite: its state, the repository "docs" with
// the files f1 .. f24, and a working copy per writing client. Each test
// works on files of its own.
class PassportFenceTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so tmp, declared first, goes last, after the state
  // that lives in its folder. The state is optional because it exists only once State::Init has
  // succeeded.
  struct Shared {
    testing::TempDir tmp;
    std::optional<State> state;
    test::KeyPair alice, bob, carol;
    std::string repo_id;
    // Sessions are judged by this clock, which is not reset between tests: each Advance carries
    // over to the tests that follow. Tests therefore reckon times from Now() and never from a
    // fixed date. The hook runs as a separate process and cannot see this clock.
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  };

  static void SetUpTestSuite() {
    // This has to come before CreateRepository: without a server program no hook is written, and
    // unarmed passport locks would then pass.
    SetServerProgram(TAVREL_SERVER_BIN);
    s_ = new Shared;
    auto st = State::Init(s_->tmp / "state");
    ASSERT_THAT(st, IsOk());
    s_->state.emplace(std::move(*st));
    const State& state = *s_->state;
    // The tuples hold pointers to the key pairs in s_, so the loop below stores each generated key
    // where KeyOf later finds it.
    const std::tuple<const char*, const char*, test::KeyPair*> clients[] = {
        {kClient, kRealmA, &s_->alice}, {kOther, kRealmB, &s_->bob}, {kReaderCarol, kRealmB, &s_->carol}};
    for (auto& [id, realm, key] : clients) {
      *key = test::MakeKey(s_->tmp.path(), id);
      ASSERT_THAT(state.AddClient(id, key->public_line, realm), IsOk());
      ASSERT_THAT(EnsureServiceRepository(state, Enrolment{.ClientID = id}), IsOk());
    }
    auto repo = state.CreateRepository("docs", kClient);
    ASSERT_THAT(repo, IsOk());
    // Tickets name the repository by this identifier, while svn URLs and folders use its name
    // "docs". A value here also tells SetUp that the repository was created.
    s_->repo_id = repo->RepoID;
    const base::WallTime now = base::Clock::Real()->WallNow();
    ASSERT_THAT(state.GrantRepository(kOther, "docs", "rw", now), IsOk());
    ASSERT_THAT(state.GrantRepository(kReaderCarol, "docs", "r", now), IsOk());
    const fs::path seed = s_->tmp / "seed";
    for (int i = 1; i <= kFiles; ++i) testing::WriteFile(seed / File(i), "text\n");
    // The import comes before both checkouts so that each working copy already contains the files
    // to lock. A failing ASSERT inside ExpectSvnOk ends only that helper; it records the failure
    // but does not return from this function.
    ExpectSvnOk(s_->alice, {"import", "-m", "files", seed.string(), "svn+ssh://localhost/docs"});
    ExpectSvnOk(s_->alice, {"checkout", "svn+ssh://localhost/docs", Wc(kClient).string()});
    ExpectSvnOk(s_->bob, {"checkout", "svn+ssh://localhost/docs", Wc(kOther).string()});
  }

  static void TearDownTestSuite() {
    // The program is process-wide state. Unsetting it keeps later code in this process from
    // writing hooks that point at the test binary's server.
    SetServerProgram({});
    delete s_;
    s_ = nullptr;
  }

  // An ASSERT in SetUpTestSuite merely returns early from it, which can leave s_ without a state.
  // The conditions are tested in this order because each one makes the next dereference valid;
  // state() itself checks nothing.
  void SetUp() override {
    if (s_ == nullptr || !s_->state || s_->repo_id.empty()) GTEST_SKIP() << "the suite's server did not start";
  }

  // File(7) is "f7.txt". The same name serves as the path in a ticket, in the repository and in a
  // working copy, so the three agree.
  static std::string File(int i) { return "f" + std::to_string(i) + ".txt"; }
  static fs::path Wc(std::string_view client) { return s_->tmp / ("wc-" + std::string(client)); }
  static const State& state() { return *s_->state; }
  // The repository's folder on disk. LockOn reads locks here directly, without passing through the
  // relay or a client's working copy.
  static fs::path RepoFolder() { return state().repositories_root() / "docs"; }

  // Any identifier other than alice's or bob's falls through to carol's key.
  static const test::KeyPair& KeyOf(std::string_view client) {
    if (client == kClient) return s_->alice;
    if (client == kOther) return s_->bob;
    return s_->carol;
  }

  // A lock that the hook refuses is still an ok Result, with a nonzero exit_code and the hook's
  // line in err. Callers therefore check the Result and the exit code separately.
  static base::Result<svntest::CommandResult> Svn(const test::KeyPair& key, std::vector<std::string> args) {
    return test::SvnAs(state().dir(), "_tavrel-client", key.public_file, s_->tmp.path(), std::move(args));
  }
  static void ExpectSvnOk(const test::KeyPair& key, std::vector<std::string> args) {
    auto r = Svn(key, std::move(args));
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  // `svn lock` of file in the client's working copy; bob's is used for
  // carol too, who cannot write anyway.
  static svntest::CommandResult Lock(std::string_view client, int file, const std::string& comment,
                                     bool steal = false) {
    const fs::path wc = Wc(client == kClient ? kClient : kOther);
    // The hook compares the whole comment, so this must be the very string that was armed, not
    // another one built from the same values.
    std::vector<std::string> args = {"lock", "-m", comment};
    // With --force svn asks to take the path over from its present holder, which reaches the hook
    // as its STEAL argument.
    if (steal) args.push_back("--force");
    args.push_back((wc / File(file)).string());
    auto r = Svn(KeyOf(client), args);
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  }

  // An empty answer means that the path has no lock. A failed lookup also gives an empty answer
  // but records a test failure, so the two are not confused.
  static std::optional<SvnLock> LockOn(int file) {
    auto lock = SvnLockOn(RepoFolder(), File(file));
    EXPECT_THAT(lock, IsOk());
    return lock ? *lock : std::nullopt;
  }

  static base::WallTime Now() { return s_->clock->WallNow(); }

  // A passport comment of a fresh acquisition, soft expiry ttl from the
  // server's now.
  static std::string Comment(std::chrono::seconds ttl, std::string passport_id = base::Uuid::NewRandom().String(),
                             std::string instance = "11111111-2222-4333-8444-555555555555", std::string previous = {}) {
    passport::Metadata m;
    // Each call draws a new acquisition identifier, so two calls with equal arguments give
    // different comments. A test must keep the string in a variable to arm, lock and settle the
    // same acquisition.
    m.AcquisitionID = base::Uuid::NewRandom().String();
    m.PassportID = std::move(passport_id);
    m.InstanceUID = std::move(instance);
    // The token of the lock this passport is to replace; empty for a first acquisition. Arming
    // frees a held path only when this matches an open preparation.
    m.PreviousToken = std::move(previous);
    m.IssuedAt = Now();
    // Expiry checks and migration go by this time, not by the hard expiry. With a ttl of one
    // minute a passport issued at T runs out at T+1min, while its hard expiry is T+8h1min.
    m.ExpiresAt = Now() + ttl;
    m.HardExpiresAt = Now() + ttl + std::chrono::hours(8);
    return passport::FormatComment(m);
  }

  template <class P>
  static v1::Ticket Ticket(std::string_view type, const P& payload, std::string_view client = kClient) {
    // The operation and request identifiers are new on each call, so every ticket built here is a
    // new operation to the journal. To test a resend, send the same Ticket object twice.
    auto t =
        v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), type, client, payload, Now());
    EXPECT_THAT(t, IsOk());
    return t ? *t : v1::Ticket{};
  }
  // Arming, settlement and expiry share this payload shape. Expiry passes an empty comment, since
  // it judges whatever lock is on the path, and gets the empty comment echoed back.
  static v1::Ticket Execution(std::string_view type, int file, std::string comment, std::string_view client = kClient) {
    return Ticket(type, v1::PassportExecutionPayload{s_->repo_id, File(file), std::move(comment)}, client);
  }
  // The settlement of an arming: its identifiers, creation time and
  // payload, another type.
  static v1::Ticket SettlementOf(v1::Ticket arming) {
    // The arming is taken by value, so the caller's ticket keeps its type and can still be resent
    // afterwards.
    arming.Type = std::string(v1::kSettlePassportAcquisition);
    return arming;
  }
  // The default instance equals the one in Comment, so a renewal matches on the instance unless a
  // test passes another one on purpose.
  static v1::Ticket Preparation(int file, std::string observed, std::string passport_id, std::string mode,
                                std::string_view client = kClient,
                                std::string instance = "11111111-2222-4333-8444-555555555555") {
    return Ticket(v1::kPreparePassportReplacement,
                  v1::PreparePassportReplacementPayload{s_->repo_id, File(file), std::move(observed),
                                                        std::move(passport_id), std::move(instance), std::move(mode)},
                  client);
  }

  // One control session of the ticket's client: its whole answer.
  static test::Answer Send(const v1::Ticket& t) {
    // The session reads one line holding one ticket. If marshalling fails, the session gets empty
    // input and the expectation below has already recorded why.
    auto line = v1::MarshalTicket(t);
    EXPECT_THAT(line, IsOk());
    test::MemoryStreams io(line ? *line + "\n" : "");
    test::Answer a;
    // The session is opened as the ticket's own ClientID, so the client argument of the ticket
    // helpers decides who is asking and whose access rights apply.
    a.code = ServeControl(state(), t.ClientID, io, s_->clock, test::kReached);
    a.out = io.out();
    a.err = io.err();
    return a;
  }

  // The answer as the client reads it: one valid result echoing the ticket.
  static v1::Result Parse(const v1::Ticket& t, const test::Answer& a) {
    // A refusal is a complete answer too: the session exits with 0 and the result carries the
    // error. Only a session that gave no answer, such as one hit by a control fault, has another
    // exit code.
    EXPECT_EQ(a.code, 0) << a.err;
    auto r = v1::ParseResult(base::TrimSpace(a.out));
    EXPECT_THAT(r, IsOk()) << a.out;
    if (!r) return {};
    // Type is compared as well as the identifiers because an arming and its settlement carry the
    // same two identifiers and differ only in type.
    EXPECT_EQ(r->OperationID, t.OperationID);
    EXPECT_EQ(r->RequestID, t.RequestID);
    EXPECT_EQ(r->Type, t.Type);
    return *r;
  }
  // The state word of an "ok" answer, or "code message" of a refusal.
  static std::string Outcome(const v1::Ticket& t) {
    // Each call runs a full session, so calling this twice with one ticket is a resend. A stale
    // preparation, for example, comes back as "LOCK-2102 passport.replacement_stale".
    const v1::Result r = Parse(t, Send(t));
    if (r.Status != v1::kStatusOK) return r.Error ? r.Error->Code + " " + r.Error->Message : "error";
    auto v = base::json::Decode(r.Result);
    EXPECT_THAT(v, IsOk());
    return v ? v->value("state", "") : "";
  }
  // The ticket is not handed back, so an acquisition armed here cannot be settled with its own
  // identifiers. Tests that settle or resend an arming build it with Execution and keep it.
  static void Arm(int file, const std::string& comment, std::string_view client = kClient) {
    EXPECT_EQ(Outcome(Execution(v1::kArmPassportAcquisition, file, comment, client)), "armed");
  }
  // The arming must come first, as the hook looks for it while svn takes the lock. The path must
  // be free: the lock is taken without force. A failed ASSERT returns from this helper but not
  // from the test.
  static void ArmAndLock(int file, const std::string& comment, std::string_view client = kClient) {
    Arm(file, comment, client);
    const auto r = Lock(client, file, comment);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  static Shared* s_;
};

PassportFenceTest::Shared* PassportFenceTest::s_ = nullptr;

// The steps depend on their order within a file: f3 is first tried by bob, then locked by alice,
// then contested. The hook's own wording is checked in each refusal, since a nonzero exit alone
// could come from any svn error.
TEST_F(PassportFenceTest, HookAllowsOnlyArmedUnsettledPassportLocksOfTheirClient) {
  // A plain lock passes as before.
  auto plain = Lock(kClient, 1, "editing the notes");
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_TRUE(LockOn(1).has_value());
  // The owner is the client identifier and not the system account of the tunnel; the hook's match
  // on the user relies on this.
  EXPECT_EQ(LockOn(1)->Owner, kClient);

  // A passport comment nobody armed.
  auto unarmed = Lock(kClient, 2, Comment(std::chrono::minutes(30)));
  EXPECT_NE(unarmed.exit_code, 0);
  EXPECT_THAT(unarmed.err, HasSubstr("was not armed"));
  EXPECT_FALSE(LockOn(2).has_value());

  // Armed for alice: bob cannot use her acquisition, she can.
  const std::string armed = Comment(std::chrono::minutes(30));
  // The ticket is built by hand here, as Arm checks just the state word and this step also
  // compares the echoed payload.
  const v1::Ticket arming = Execution(v1::kArmPassportAcquisition, 3, armed);
  const v1::Result receipt = Parse(arming, Send(arming));
  ASSERT_EQ(receipt.Status, v1::kStatusOK);
  v1::PassportExecutionResult echo;
  ASSERT_THAT(v1::DecodeResultPayload(receipt.Result, echo), IsOk());
  EXPECT_EQ(echo.RepoID, s_->repo_id);
  EXPECT_EQ(echo.Path, File(3));
  EXPECT_EQ(echo.Comment, armed);
  EXPECT_EQ(echo.State, "armed");
  auto by_bob = Lock(kOther, 3, armed);
  EXPECT_NE(by_bob.exit_code, 0);
  EXPECT_THAT(by_bob.err, HasSubstr("was not armed"));
  // Alice succeeds after bob's failed attempt with the same comment, which shows that a refused
  // lock does not use up the acquisition.
  auto by_alice = Lock(kClient, 3, armed);
  EXPECT_EQ(by_alice.exit_code, 0) << by_alice.err;
  const auto held = LockOn(3);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Comment, armed);

  // Bob's own armed acquisition does not steal hers.
  const std::string bobs = Comment(std::chrono::minutes(30));
  // Arming is granted although alice holds the path. The comment names no previous token, so her
  // lock is left alone and the decision falls to the hook.
  Arm(3, bobs, kOther);
  auto stolen = Lock(kOther, 3, bobs, /*steal=*/true);
  EXPECT_NE(stolen.exit_code, 0);
  EXPECT_THAT(stolen.err, HasSubstr("cannot be stolen"));
  ASSERT_TRUE(LockOn(3).has_value());
  // A steal would have put a new lock with a new token on the path, so an equal token proves that
  // alice's lock was never replaced.
  EXPECT_EQ(LockOn(3)->Token, held->Token);

  // Settled before its lock: refused from then on.
  const std::string settled = Comment(std::chrono::minutes(30));
  const v1::Ticket arm4 = Execution(v1::kArmPassportAcquisition, 4, settled);
  EXPECT_EQ(Outcome(arm4), "armed");
  // The settlement closes an acquisition whose lock never came, so there is nothing to remove. It
  // leaves a closed record, which the hook then reports as "was settled" instead of "was not
  // armed".
  EXPECT_EQ(Outcome(SettlementOf(arm4)), "closed");
  auto late = Lock(kClient, 4, settled);
  EXPECT_NE(late.exit_code, 0);
  EXPECT_THAT(late.err, HasSubstr("was settled"));
  // The arming sent once more after its settlement arms nothing.
  EXPECT_EQ(Outcome(Execution(v1::kArmPassportAcquisition, 4, settled)), "LOCK-2107 passport.preparation_aborted");

  // Settled after a lock that got through: that lock goes with it.
  const std::string through = Comment(std::chrono::minutes(30));
  const v1::Ticket arm5 = Execution(v1::kArmPassportAcquisition, 5, through);
  EXPECT_EQ(Outcome(arm5), "armed");
  ASSERT_EQ(Lock(kClient, 5, through).exit_code, 0);
  EXPECT_EQ(Outcome(SettlementOf(arm5)), "closed");
  EXPECT_FALSE(LockOn(5).has_value());

  // Refusals of the arming itself.
  EXPECT_EQ(Outcome(Execution(v1::kArmPassportAcquisition, 6, "just a comment")), "PROTO-0001 proto.invalid_payload");
  // The comment is valid this time, so carol's missing write access is the sole ground for
  // refusal.
  EXPECT_EQ(Outcome(Execution(v1::kArmPassportAcquisition, 6, Comment(std::chrono::minutes(30)), kReaderCarol)),
            "LOCK-2101 passport.replacement_denied");
}

TEST_F(PassportFenceTest, ExpiryRemovesOnlyPassportLocksPastTheirExpiryByTheServersClock) {
  // The lifetimes straddle the two minutes the clock is moved below: f7's passport is then a
  // minute past its expiry and f8's has 28 minutes left.
  ArmAndLock(7, Comment(std::chrono::minutes(1)));
  ArmAndLock(8, Comment(std::chrono::minutes(30)), kOther);
  ASSERT_EQ(Lock(kClient, 9, "plain").exit_code, 0);
  const auto expire = [](int file, std::string_view client = kClient) {
    return Outcome(Execution(v1::kExpirePassportPath, file, "", client));
  };
  // Nothing has run out yet.
  for (int file : {7, 8, 9, 10}) EXPECT_EQ(expire(file), "checked") << file;
  // "checked" is the answer whether or not a lock was removed, so the lock itself has to be looked
  // at after each check.
  EXPECT_TRUE(LockOn(7).has_value());

  s_->clock->Advance(std::chrono::minutes(2));
  const v1::Ticket check = Execution(v1::kExpirePassportPath, 7, "");
  const v1::Result r = Parse(check, Send(check));
  ASSERT_EQ(r.Status, v1::kStatusOK);
  v1::PassportExecutionResult echo;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, echo), IsOk());
  EXPECT_EQ(echo.RepoID, s_->repo_id);
  EXPECT_EQ(echo.Path, File(7));
  EXPECT_EQ(echo.Comment, "");
  EXPECT_EQ(echo.State, "checked");
  EXPECT_FALSE(LockOn(7).has_value());
  // Another client's live passport and a plain lock stay.
  EXPECT_EQ(expire(8), "checked");
  EXPECT_EQ(expire(9), "checked");
  EXPECT_TRUE(LockOn(8).has_value());
  EXPECT_TRUE(LockOn(9).has_value());
  // Alice could have bob's f8 checked because she may write the repository. Carol may not, and is
  // refused before the lock's expiry matters.
  EXPECT_EQ(expire(8, kReaderCarol), "LOCK-2101 passport.replacement_denied");

  // The test-only clock offset of configure moves the server's judgement.
  const auto configure = [](std::string offset) {
    std::string err;
    // The command runs in this process; its error text is collected and joined to the exit code,
    // so a silent success reads "0 ".
    const int code = RunCommandLine(
        {"configure", state().dir().string(), "--passport-clock-offset", offset}, [](std::string_view) {},
        [&](std::string_view e) { err += e; }, [] {});
    return std::to_string(code) + " " + err;
  };
  EXPECT_THAT(configure("soon"), HasSubstr("passport clock offset \"soon\" is not a number of seconds"));
  ASSERT_EQ(configure("3600"), "0 ");
  // The offset adds 60 minutes to the 2 already passed. The server judges f8's passport at 62
  // minutes, past its 30, although the fake clock did not move.
  EXPECT_EQ(expire(8), "checked");
  EXPECT_FALSE(LockOn(8).has_value());
  // The setting is stored in the suite's shared state. Left in place, it would make the following
  // tests judge passports an hour ahead.
  ASSERT_EQ(configure(""), "0 ");
  EXPECT_EQ(state().ReadSettings()->PassportClockOffsetSeconds, 0);
}

TEST_F(PassportFenceTest, PreparationIsStaleDeniedOrPreparedByTheLockOnThePath) {
  const std::string alices_passport = base::Uuid::NewRandom().String();
  ArmAndLock(11, Comment(std::chrono::minutes(30), alices_passport));
  ArmAndLock(12, Comment(std::chrono::minutes(30)), kOther);
  ArmAndLock(13, Comment(std::chrono::minutes(1)), kOther);
  ASSERT_EQ(Lock(kClient, 14, "plain").exit_code, 0);
  s_->clock->Advance(std::chrono::minutes(2));  // f13's passport has run out
  // Yields "none" instead of dereferencing an empty lock. It is called while the table below is
  // built, so the locks must be in place by then.
  const auto token = [](int file) { return LockOn(file) ? LockOn(file)->Token : std::string("none"); };
  // An identifier that no lock's comment carries: the wrong passport for a renewal, and the
  // newcomer's passport for a migration.
  const std::string other = base::Uuid::NewRandom().String();

  struct Case {
    const char* what;
    v1::Ticket ticket;
    std::string want;
  };
  // The tickets are all built before the first is sent, and the cases run in order. On f11 and f13
  // the refusals come before the accepted preparation, so no open preparation is there to
  // influence them.
  const Case cases[] = {
      {"no lock on the path", Preparation(15, "opaquelocktoken:gone", alices_passport, "renew"),
       "LOCK-2102 passport.replacement_stale"},
      {"another token", Preparation(11, "opaquelocktoken:older", alices_passport, "renew"),
       "LOCK-2102 passport.replacement_stale"},
      {"renewal of another passport", Preparation(11, token(11), other, "renew"),
       "LOCK-2101 passport.replacement_denied"},
      {"renewal of another instance's passport",
       Preparation(11, token(11), alices_passport, "renew", kClient, "99999999-2222-4333-8444-555555555555"),
       "LOCK-2101 passport.replacement_denied"},
      {"renewal of another client's lock", Preparation(11, token(11), alices_passport, "renew", kOther),
       "LOCK-2101 passport.replacement_denied"},
      {"migration of a live passport", Preparation(12, token(12), other, "migrate"),
       "LOCK-2101 passport.replacement_denied"},
      {"migration of a plain lock", Preparation(14, token(14), other, "migrate"),
       "LOCK-2101 passport.replacement_denied"},
      {"a client that only reads", Preparation(13, token(13), other, "migrate", kReaderCarol),
       "LOCK-2101 passport.replacement_denied"},
      {"renewal of its own passport", Preparation(11, token(11), alices_passport, "renew"), "prepared"},
      {"migration of a passport that ran out", Preparation(13, token(13), other, "migrate"), "prepared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const v1::Result r = Parse(c.ticket, Send(c.ticket));
    // Refused cases stop at the error, since they have no result record to decode.
    if (c.want != "prepared") {
      ASSERT_TRUE(r.Error.has_value());
      EXPECT_EQ(r.Error->Code + " " + r.Error->Message, c.want);
      continue;
    }
    ASSERT_EQ(r.Status, v1::kStatusOK) << (r.Error ? r.Error->Message : "");
    v1::PreparePassportReplacementPayload asked;
    // The echo is compared with what the ticket itself asked for, so the accepted cases need no
    // expected values of their own in the table.
    ASSERT_THAT(v1::DecodePayload(c.ticket.Payload, asked), IsOk());
    v1::PreparePassportReplacementResult echo;
    ASSERT_THAT(v1::DecodeResultPayload(r.Result, echo), IsOk());
    EXPECT_EQ(echo.RepoID, asked.RepoID);
    EXPECT_EQ(echo.Path, asked.Path);
    EXPECT_EQ(echo.ObservedLockID, asked.ObservedLockID);
    EXPECT_EQ(echo.State, "prepared");
  }
}

TEST_F(PassportFenceTest, ArmingAPreparedReplacementFreesThePathForAPlainLock) {
  // Renewal: alice's own lock goes when she arms the renewed passport.
  const std::string passport = base::Uuid::NewRandom().String();
  ArmAndLock(16, Comment(std::chrono::minutes(30), passport));
  // The token has to be saved while the lock exists: both the preparation and the renewed comment
  // name it, and arming removes the lock.
  const std::string first = LockOn(16)->Token;
  EXPECT_EQ(Outcome(Preparation(16, first, passport, "renew")), "prepared");
  const std::string renewed =
      Comment(std::chrono::minutes(30), passport, "11111111-2222-4333-8444-555555555555", first);
  // This frees the path because client, path, passport, instance and previous token all match the
  // open preparation. Without the match the arming would still answer "armed" but leave the old
  // lock there.
  Arm(16, renewed);
  EXPECT_FALSE(LockOn(16).has_value());
  auto relock = Lock(kClient, 16, renewed);
  EXPECT_EQ(relock.exit_code, 0) << relock.err;
  ASSERT_TRUE(LockOn(16).has_value());
  // The renewal is a new lock with a token of its own, so tokens remembered from before it are
  // stale.
  EXPECT_NE(LockOn(16)->Token, first);

  // Two clients of two realms contend for one file: bob holds it, alice's
  // armed lock fails and cannot steal it; once bob's passport ran out, her
  // migration takes it over.
  ArmAndLock(17, Comment(std::chrono::minutes(1)), kOther);
  const std::string bobs = LockOn(17)->Token;
  // No previous token is given, so arming this comment cannot remove bob's lock. Both the plain
  // and the forced attempt are left to fail.
  const std::string rival = Comment(std::chrono::minutes(30));
  Arm(17, rival);
  EXPECT_NE(Lock(kClient, 17, rival).exit_code, 0);
  auto steal = Lock(kClient, 17, rival, /*steal=*/true);
  EXPECT_NE(steal.exit_code, 0);
  EXPECT_THAT(steal.err, HasSubstr("cannot be stolen"));
  EXPECT_EQ(LockOn(17)->Token, bobs);
  const std::string newcomer = base::Uuid::NewRandom().String();
  // Bob's passport still has its full minute here, so the migration is denied. The same request is
  // accepted two minutes later, when it is a minute past its expiry.
  EXPECT_EQ(Outcome(Preparation(17, bobs, newcomer, "migrate")), "LOCK-2101 passport.replacement_denied");
  s_->clock->Advance(std::chrono::minutes(2));
  EXPECT_EQ(Outcome(Preparation(17, bobs, newcomer, "migrate")), "prepared");
  const std::string takeover =
      Comment(std::chrono::minutes(30), newcomer, "11111111-2222-4333-8444-555555555555", bobs);
  // Bob arming a comment that names his own token frees nothing: the
  // preparation is alice's.
  Arm(17, Comment(std::chrono::minutes(30), newcomer, "11111111-2222-4333-8444-555555555555", bobs), kOther);
  EXPECT_EQ(LockOn(17)->Token, bobs);
  // Alice's preparation survived bob's attempt to use it, and now removes his lock so that her
  // lock below needs no force.
  Arm(17, takeover);
  auto taken = Lock(kClient, 17, takeover);
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  ASSERT_TRUE(LockOn(17).has_value());
  EXPECT_EQ(LockOn(17)->Owner, kClient);
  EXPECT_EQ(LockOn(17)->Comment, takeover);
}

TEST_F(PassportFenceTest, PreparationNotArmedInTimeIsAbortedAndCancellationDropsIt) {
  const std::string passport = base::Uuid::NewRandom().String();
  // An hour keeps the passport alive well past the ten-minute window. At 10min 1s it has 49min 59s
  // left, so the abort below can only come from the preparation's age.
  ArmAndLock(18, Comment(std::chrono::minutes(60), passport));
  const std::string token = LockOn(18)->Token;
  const v1::Ticket prep = Preparation(18, token, passport, "renew");
  const test::Answer first = Send(prep);
  EXPECT_EQ(Parse(prep, first).Status, v1::kStatusOK);
  // The raw output is compared, not the parsed result: a resend within the window must get the
  // journalled line byte for byte.
  EXPECT_EQ(Send(prep).out, first.out);

  s_->clock->Advance(kPreparationWindow + std::chrono::seconds(1));
  // The same ticket now gets a different answer, the one case in which a journalled answer
  // changes: aborting the preparation rewrites it. The second resend below shows that the new
  // answer then stays.
  const test::Answer aborted = Send(prep);
  const v1::Result r = Parse(prep, aborted);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Code + " " + r.Error->Message, "LOCK-2107 passport.preparation_aborted");
  EXPECT_EQ(Send(prep).out, aborted.out);
  // Arming now frees nothing.
  Arm(18, Comment(std::chrono::minutes(30), passport, "11111111-2222-4333-8444-555555555555", token));
  EXPECT_EQ(LockOn(18)->Token, token);

  // A cancelled preparation frees nothing either.
  const v1::Ticket again = Preparation(18, token, passport, "renew");
  EXPECT_EQ(Outcome(again), "prepared");
  // The cancellation is derived from the preparation ticket and names its operation and request
  // identifiers, which the result echoes.
  auto cancel = v1::NewPassportCancellation(again);
  ASSERT_THAT(cancel, IsOk());
  const test::Answer canceled = Send(*cancel);
  const v1::Result cr = Parse(*cancel, canceled);
  ASSERT_EQ(cr.Status, v1::kStatusOK);
  v1::CancelPassportPreparationResult echo;
  ASSERT_THAT(v1::DecodeResultPayload(cr.Result, echo), IsOk());
  EXPECT_EQ(echo.PreparationOperationID, again.OperationID);
  EXPECT_EQ(echo.PreparationRequestID, again.RequestID);
  EXPECT_EQ(echo.State, "canceled");
  EXPECT_EQ(Send(*cancel).out, canceled.out);
  // The comment matches the cancelled preparation in passport, instance and token, so the
  // cancellation is what keeps the lock on the path.
  Arm(18, Comment(std::chrono::minutes(30), passport, "11111111-2222-4333-8444-555555555555", token));
  EXPECT_EQ(LockOn(18)->Token, token);

  // A preparation cancelled before it ever arrived prepares nothing when
  // it does.
  const v1::Ticket never = Preparation(18, token, passport, "renew");
  auto cancel_first = v1::NewPassportCancellation(never);
  ASSERT_THAT(cancel_first, IsOk());
  // The server has not seen this preparation, yet it must remember the cancellation. Otherwise the
  // preparation, delayed on its way, would be accepted when it arrives.
  EXPECT_EQ(Outcome(*cancel_first), "canceled");
  EXPECT_EQ(Outcome(never), "LOCK-2107 passport.preparation_aborted");
}

TEST_F(PassportFenceTest, EveryPassportTicketSentAgainGetsItsFirstAnswer) {
  const std::string passport = base::Uuid::NewRandom().String();
  const std::string comment = Comment(std::chrono::minutes(30), passport);
  const v1::Ticket arming = Execution(v1::kArmPassportAcquisition, 19, comment);

  // A fault after the journal: no answer and no arming yet; the resend
  // finishes the change.
  Settings faulty = *state().ReadSettings();
  // The fault strikes tickets of this type after their answer is journalled and before the change
  // is made. It is cleared before the resend, which would otherwise fail in the same way.
  faulty.ControlFaults = {std::string(v1::kArmPassportAcquisition)};
  ASSERT_THAT(state().WriteSettings(faulty), IsOk());
  const test::Answer lost = Send(arming);
  EXPECT_EQ(lost.code, 1);
  EXPECT_THAT(lost.err, HasSubstr("control fault"));
  faulty.ControlFaults.clear();
  ASSERT_THAT(state().WriteSettings(faulty), IsOk());
  // The answer is in the journal but the acquisition is not recorded yet, so the hook still
  // refuses. The resend has to make the change as well as repeat the answer.
  EXPECT_NE(Lock(kClient, 19, comment).exit_code, 0);
  const test::Answer armed = Send(arming);
  EXPECT_EQ(Parse(arming, armed).Status, v1::kStatusOK);
  ASSERT_EQ(Lock(kClient, 19, comment).exit_code, 0);
  const std::string token = LockOn(19)->Token;

  const v1::Ticket expiry = Execution(v1::kExpirePassportPath, 19, "");
  const v1::Ticket prep = Preparation(19, token, passport, "renew");
  // The preparation behind this cancellation is never sent; cancelling an unknown one is a valid
  // ticket with an answer of its own.
  const v1::Ticket cancel = *v1::NewPassportCancellation(Preparation(20, "opaquelocktoken:x", passport, "renew"));
  const v1::Ticket settle = SettlementOf(Execution(v1::kArmPassportAcquisition, 21, Comment(std::chrono::minutes(5))));
  // The expiry check runs while the passport is live, so the lock stays and its token is still
  // current when the renewal is prepared. The settlement comes last and concerns f21, not the lock
  // on f19.
  for (const v1::Ticket* t : {&arming, &expiry, &prep, &cancel, &settle}) {
    SCOPED_TRACE(t->Type);
    const test::Answer once = Send(*t);
    Parse(*t, once);
    EXPECT_EQ(Send(*t).out, once.out);
  }
  EXPECT_EQ(Send(arming).out, armed.out);
  // The arming and its settlement share their identifiers and keep their
  // own answers.
  const test::Answer closed = Send(SettlementOf(arming));
  EXPECT_THAT(closed.out, HasSubstr("\"closed\""));
  // A resend of the arming repeats "armed" even after the settlement, because the journal answers
  // it. A new ticket with the same comment would be refused, as the test of the hook shows for f4.
  EXPECT_EQ(Send(arming).out, armed.out);
  EXPECT_EQ(Send(SettlementOf(arming)).out, closed.out);
}

// A Subversion dump carries revisions but no hooks, so a repository built from one has the fence
// only if the server writes its hook again.
TEST_F(PassportFenceTest, ARepositoryLoadedFromItsDumpKeepsTheFence) {
  auto made = state().CreateRepository("loaded", kClient);
  ASSERT_THAT(made, IsOk());
  const fs::path folder = state().repositories_root() / "loaded";
  const fs::path seed = s_->tmp / "loaded-seed";
  testing::WriteFile(seed / "x.txt", "text\n");
  // The import goes to the folder directly through a file URL, without the relay, so it needs no
  // client key.
  ASSERT_THAT(svntest::RunCommandOk({"svn", "import", "-q", "-m", "x", seed.string(), "file://" + folder.string()}),
              IsOk());
  const v1::Ticket load =
      Ticket(v1::kLoadRepositoryDump, v1::LoadRepositoryDumpPayload{made->RepoID, false, std::nullopt});
  ASSERT_EQ(Parse(load, Send(load)).Status, v1::kStatusOK);
  ASSERT_NE(test::SvnUUID(folder), made->RepoID);  // the loaded generation is served

  // The lock is taken on the URL, since the suite has no working copy of this repository. The
  // plain lock afterwards shows that the hook refuses the comment and not locking as such.
  auto unarmed = Svn(s_->alice, {"lock", "-m", Comment(std::chrono::minutes(30)), "svn+ssh://localhost/loaded/x.txt"});
  ASSERT_THAT(unarmed, IsOk());
  EXPECT_NE(unarmed->exit_code, 0);
  EXPECT_THAT(unarmed->err, HasSubstr("was not armed"));
  auto plain = Svn(s_->alice, {"lock", "-m", "plain", "svn+ssh://localhost/loaded/x.txt"});
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->exit_code, 0) << plain->err;
}

// The installation's own calls take this server's answers: the control
// client's checks run over sessions served directly.
TEST_F(PassportFenceTest, TheClientsPassportCallsAcceptTheAnswers) {
  // Stands in for the network: each exchange is one directly served session. A session that breaks
  // off becomes an error, while a refusal is returned as a normal Result for the client's code to
  // interpret.
  class Direct final : public controlclient::Exchanger {
   public:
    base::Result<v1::Result> Exchange(const base::Context&, const v1::Ticket& ticket) override {
      const test::Answer a = Send(ticket);
      if (a.code != 0) return base::Fail(base::Errorf("session failed: %s", a.err));
      return v1::ParseResult(base::TrimSpace(a.out));
    }
  } direct;
  const base::Context ctx = base::Context::Background();
  const std::string passport = base::Uuid::NewRandom().String();
  const std::string comment = Comment(std::chrono::minutes(30), passport);
  const v1::Ticket arming = Execution(v1::kArmPassportAcquisition, 22, comment);
  ASSERT_THAT(controlclient::PassportExecution(ctx, &direct, arming), IsOk());
  ASSERT_EQ(Lock(kClient, 22, comment).exit_code, 0);
  // The passport is live, so the check leaves the lock in place and its token can be read just
  // below.
  EXPECT_THAT(controlclient::PassportExecution(ctx, &direct, Execution(v1::kExpirePassportPath, 22, "")), IsOk());
  const std::string token = LockOn(22)->Token;

  const v1::Ticket stale = Preparation(22, "opaquelocktoken:older", passport, "renew");
  auto refused = controlclient::PreparePassportReplacement(ctx, &direct, stale);
  ASSERT_FALSE(refused.has_value());
  // The error is matched against the ticket it belongs to, so that the client can tell a refused
  // preparation from a failed exchange.
  EXPECT_TRUE(controlclient::IsRefusedPreparation(refused.error(), stale)) << refused.error().Message();

  const v1::Ticket prep = Preparation(22, token, passport, "renew");
  ASSERT_THAT(controlclient::PreparePassportReplacement(ctx, &direct, prep), IsOk());
  ASSERT_THAT(controlclient::CancelPassportPreparation(ctx, &direct, prep), IsOk());
  // A new ticket is needed because the cancelled one would be answered as aborted at once, before
  // the window is tested.
  const v1::Ticket late = Preparation(22, token, passport, "renew");
  ASSERT_THAT(controlclient::PreparePassportReplacement(ctx, &direct, late), IsOk());
  s_->clock->Advance(kPreparationWindow + std::chrono::seconds(1));
  auto aborted = controlclient::PreparePassportReplacement(ctx, &direct, late);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(controlclient::IsAbortedPreparation(aborted.error(), late)) << aborted.error().Message();

  EXPECT_THAT(controlclient::PassportExecution(ctx, &direct, SettlementOf(arming)), IsOk());
  auto denied = controlclient::PassportExecution(
      ctx, &direct, Execution(v1::kArmPassportAcquisition, 23, Comment(std::chrono::minutes(30)), kReaderCarol));
  ASSERT_FALSE(denied.has_value());
  // Find gives a null pointer when the error carries no catalogue fault, hence the check before
  // its key is read.
  const errcat::Fault* fault = errcat::Find(denied.error());
  ASSERT_NE(fault, nullptr) << denied.error().Message();
  EXPECT_EQ(fault->Spec.Key, errcat::Key("passport.replacement_denied"));
}

// The program itself: the hook it writes runs that very binary, and serve
// gives a repository that lost its hook (or predates it) the hook again.
TEST(PassportHookProgramTest, ServeWritesTheHookOfEveryRepository) {
  testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const fs::path key = server.InitWithClient(kClient);
  server.Admin("create-repo", {"docs", kClient});
  const fs::path repo = server.state() / "repositories" / "docs";
  const fs::path hook = repo / "hooks" / "pre-lock";
  ASSERT_TRUE(fs::exists(hook));
  // Removing the hook makes the repository look like one without the fence; starting the server
  // has to write it again.
  fs::remove(hook);
  server.Start();
  server.Stop();
  ASSERT_TRUE(fs::exists(hook));
  // The equality is exact: 0700 passes, while 0755 would fail for the group and other bits.
  EXPECT_EQ(fs::status(hook).permissions() & fs::perms::all, fs::perms::owner_all);

  testing::WriteFile(tmp / "seed" / "x.txt", "text\n");
  ASSERT_THAT(
      svntest::RunCommandOk({"svn", "import", "-q", "-m", "x", (tmp / "seed").string(), "file://" + repo.string()}),
      IsOk());
  // The server here is a separate process without the suite's fake clock, so the passport's times
  // are taken from the real one.
  passport::Metadata m{.PassportID = base::Uuid::NewRandom().String(),
                       .InstanceUID = base::Uuid::NewRandom().String(),
                       .IssuedAt = base::Clock::Real()->WallNow(),
                       .ExpiresAt = base::Clock::Real()->WallNow() + std::chrono::minutes(30),
                       .HardExpiresAt = base::Clock::Real()->WallNow() + std::chrono::hours(8)};
  auto refused = test::SvnAs(server.state(), "_tavrel-client", key.string() + ".pub", tmp.path(),
                             {"lock", "-m", passport::FormatComment(m), "svn+ssh://localhost/docs/x.txt"});
  ASSERT_THAT(refused, IsOk());
  EXPECT_NE(refused->exit_code, 0);
  // This wording comes from the hook command, so it proves that the rewritten hook starts the
  // program. A hook that failed to run would also make svn fail, but with another message.
  EXPECT_THAT(refused->err, HasSubstr("was not armed"));
}

}  // namespace
}  // namespace tavrel::server
