// The manager over the plain Subversion backend and real repositories: the
// helper road for plain locks and receipts, the svn command line for forced
// take-overs and renewals, a second user ("bob") for other owners' locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/manager_test_support.hpp"
#include "pkg/passport/svn_backend.hpp"
#include "pkg/passport/test_support.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testing::ForeignComment;
using testing::ForwardingClient;
using testing::TestClock;
using std::chrono::minutes;

// The tests that leave Config::Now unset run the manager on the system clock, so the expiries
// written into bob's comments must be dated from real time too. The cast gives nanosecond ticks
// whatever the platform's clock uses.
base::WallTime WallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Upper bound on the tests that can run in one process. A slot is not given back after a test, so
// the folders t0 to t7 serve eight tests and SetUp fails on the next one; raise this before adding
// more.
constexpr int kSlots = 8;

// One repository for the suite; every test works on its own folder t<N> of
// it (a.txt, b.txt, c.txt, and n1..n4.txt carrying svn:needs-lock, n3 also
// tavrel:append-only), checked out alone into a fresh working copy, so the
// locks of one test never meet another's.
class ManagerSvnTest : public ::testing::Test {
 protected:
  // Without the helper repo_ stays null, and SetUp reads that as the sign to skip. Otherwise
  // revision one brings the plain files and a second commit the properties, which svn propset sets
  // on versioned files of a checkout; that is what the scratch copy is for.
  static void SetUpTestSuite() {
    if (testing::HelperPath().empty()) return;
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_ = new svntest::Repo(std::move(*r));
    svntest::FileTree files;
    for (int i = 0; i < kSlots; ++i) {
      for (const char* name : {"a.txt", "b.txt", "c.txt", "n1.txt", "n2.txt", "n3.txt", "n4.txt"}) {
        files[base::Sprintf("t%d/%s", i, name)] = std::string(name) + "\n";
      }
    }
    ASSERT_THAT(repo_->Commit(files, "initial"), IsOk());
    const fs::path scratch = repo_->dir() / "scratch";
    ASSERT_THAT(repo_->Checkout(scratch), IsOk());
    std::vector<std::string> needs{"propset", "svn:needs-lock", "*"};
    std::vector<std::string> append{"propset", "tavrel:append-only", "yes"};
    for (int i = 0; i < kSlots; ++i) {
      // One propset command takes all its targets at once: the three leading words are followed by
      // 8 x 4 = 32 paths for svn:needs-lock, and by 8 paths for the append-only mark. The paths
      // are relative, so both commands must run with scratch as their directory.
      for (const char* n : {"n1.txt", "n2.txt", "n3.txt", "n4.txt"}) needs.push_back(base::Sprintf("t%d/%s", i, n));
      append.push_back(base::Sprintf("t%d/n3.txt", i));
    }
    svntest::SvnOptions in_scratch{.cwd = scratch};
    ASSERT_THAT(repo_->SvnOk(needs, in_scratch), IsOk());
    ASSERT_THAT(repo_->SvnOk(append, in_scratch), IsOk());
    ASSERT_THAT(repo_->SvnOk({"commit", "-m", "needs-lock"}, in_scratch), IsOk());
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  void SetUp() override {
    if (repo_ == nullptr) GTEST_SKIP() << "tavrel-svn is not part of this build";
    // The counter is static because GoogleTest builds a new fixture object for each test; a plain
    // member would hand out slot 0 each time and let the tests meet each other's locks.
    slot_ = next_slot_++;
    ASSERT_LT(slot_, kSlots);
    wc_ = repo_->dir() / base::Sprintf("wc%d", slot_);
    // Only the folder t<N> is checked out, so a.txt lies at the root of the working copy while the
    // repository knows it as t<N>/a.txt. P and Rel give these two names, and mixing them up
    // addresses a file that does not exist.
    ASSERT_THAT(repo_->SvnOk({"checkout", repo_->UrlOf(base::Sprintf("t%d", slot_)), wc_.string()}), IsOk());
    store_ = wc_ / ".tavrel" / "passports" / "passports.json";
    fs::create_directories(store_.parent_path());
  }

  // WorkingCopy is overwritten whatever the caller set. The instance is fixed to "inst-1" because
  // a lock counts as the manager's own only when its comment names the same instance. A failed
  // Open is recorded as a test failure and gives null.
  std::unique_ptr<Manager> OpenOver(std::shared_ptr<client::Client> c, Config cfg = {}) {
    cfg.WorkingCopy = wc_.string();
    auto m = Manager::Open(store_.string(), "inst-1", std::make_shared<SVNBackend>(std::move(c), wc_.string()), cfg);
    EXPECT_THAT(m, IsOk());
    return m ? std::move(*m) : nullptr;
  }
  // The file's absolute path in this test's working copy, and its path in
  // the repository.
  std::string P(const char* name) { return (wc_ / name).string(); }
  std::string Rel(const char* name) { return base::Sprintf("t%d/%s", slot_, name); }
  // The repository's lock of the file, read with the svn command line.
  std::optional<client::LockInfo> ServerLock(const char* name) {
    // The command-line client is used even when the manager under test works through the helper,
    // so the check does not depend on the code it checks. A failed query records a failure and
    // then looks like an absent lock.
    auto info = testing::RealClient(false)->LockInfo(ctx_, wc_.string(), P(name));
    EXPECT_THAT(info, IsOk());
    return info ? *info : std::nullopt;
  }
  // Locking by URL leaves the test's working copy untouched: it neither learns bob's token nor
  // changes the file's mode, just as if bob worked on another machine. With force, svn replaces
  // the lock already there, and the former token becomes invalid.
  void LockAs(const char* user, const char* name, const std::string& comment, bool force = false) {
    std::vector<std::string> args{"lock", "-m", comment, repo_->UrlOf(Rel(name))};
    if (force) args.insert(args.begin() + 1, "--force");
    ASSERT_THAT(repo_->SvnOk(args, {.user = user}), IsOk());
  }

  static inline svntest::Repo* repo_ = nullptr;
  static inline int next_slot_ = 0;
  int slot_ = 0;
  fs::path wc_;
  fs::path store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ManagerSvnTest, AcquiresAndReleasesThroughTheHelper) {
  auto counting = std::make_shared<ForwardingClient>(testing::RealClient(true));
  std::vector<std::string> released;
  Config cfg;
  cfg.OnReleased = [&](const std::string& path, const std::string& token) { released.push_back(path + " " + token); };
  auto m = OpenOver(counting, cfg);

  // The paths are given in reverse, yet the outcome follows the cleaned, sorted list, so index 0
  // is a.txt. The later checks of tokens by index rely on this.
  AcquireOutcome got = m->Acquire(ctx_, {P("b.txt"), P("a.txt")}, "");
  ASSERT_THAT(got.Err, IsOk());
  ASSERT_EQ(got.Passports.size(), 2u);
  EXPECT_EQ(got.Passports[0].Path, P("a.txt"));
  for (const Passport& p : got.Passports) {
    auto lock = testing::RealClient(false)->LockInfo(ctx_, wc_.string(), p.Path);
    ASSERT_THAT(lock, IsOk());
    ASSERT_TRUE(lock->has_value());
    EXPECT_EQ((*lock)->Token, p.FencingToken);
    auto md = ParseComment((*lock)->Comment);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->PassportID, p.PassportID);
    EXPECT_EQ(md->InstanceUID, "inst-1");
  }
  EXPECT_EQ(DecodeStore(::tavrel::testing::ReadFile(store_))->size(), 2u);

  // Held already, lock and times intact: no new lock is taken.
  const int locks = counting->Count("LockWithComment");
  AcquireOutcome again = m->Acquire(ctx_, {P("a.txt")}, "");
  ASSERT_THAT(again.Err, IsOk());
  EXPECT_EQ(again.Passports[0].FencingToken, got.Passports[0].FencingToken);
  EXPECT_EQ(counting->Count("LockWithComment"), locks);

  // The helper releases by token and answers with a receipt.
  ASSERT_THAT(m->Release(ctx_, {P("a.txt"), P("b.txt")}).Err, IsOk());
  EXPECT_FALSE(ServerLock("a.txt").has_value());
  EXPECT_FALSE(ServerLock("b.txt").has_value());
  // The callback gets the token that was held, one call for each path in sorted order. The tokens
  // come from the first acquisition, which also shows that the repeated Acquire did not replace
  // them.
  EXPECT_EQ(released, (std::vector<std::string>{P("a.txt") + " " + got.Passports[0].FencingToken,
                                                P("b.txt") + " " + got.Passports[1].FencingToken}));
  EXPECT_EQ(::tavrel::testing::ReadFile(store_), "[]\n");
}

TEST_F(ManagerSvnTest, OtherOwnersLocksAreRefusedAndEarlierLocksGivenBack) {
  auto m = OpenOver(testing::RealClient(false));
  LockAs("bob", "a.txt", "working on it");
  // Bob's comment is free text, not a passport, so there is no expiry to read: Until stays unset
  // and the message ends after the path. The refusal stands although nothing tells when the lock
  // will end.
  AcquireOutcome plain = m->Acquire(ctx_, {P("a.txt")}, "r1");
  ASSERT_FALSE(plain.Err);
  const HeldByOther* h = base::As<HeldByOther>(plain.Err.error());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(base::Is(plain.Err.error(), ErrHeldByOther()));
  EXPECT_EQ(h->Holder, "bob");
  EXPECT_FALSE(h->Until.has_value());
  EXPECT_EQ(plain.Err.error().Message(), "edit passport held by another owner: " + P("a.txt"));

  // The last path in sorted order is held by another realm's live passport.
  LockAs("bob", "n1.txt", ForeignComment("r2", WallNow() + minutes(10)));
  // Sorted, the list is b.txt, c.txt, n1.txt, so two locks are taken before the third path is
  // refused. They must be given back on the server and in the table, while the rollback must leave
  // bob's lock on n1.txt alone.
  AcquireOutcome three = m->Acquire(ctx_, {P("n1.txt"), P("c.txt"), P("b.txt")}, "r1");
  ASSERT_FALSE(three.Err);
  EXPECT_TRUE(base::Is(three.Err.error(), ErrHeldByOther()));
  EXPECT_EQ(base::As<HeldByOther>(three.Err.error())->Path, P("n1.txt"));
  EXPECT_EQ(base::As<HeldByOther>(three.Err.error())->Realm, "r2");
  EXPECT_FALSE(ServerLock("b.txt").has_value());
  EXPECT_FALSE(ServerLock("c.txt").has_value());
  EXPECT_EQ(ServerLock("n1.txt")->Owner, "bob");
  EXPECT_TRUE(m->Snapshot().empty());
}

TEST_F(ManagerSvnTest, TakesOverAnExpiredPassportAndRenewsOnTheCommandLine) {
  TestClock clock;
  // The test clock starts at real time and moves only when the test moves it, so the expiry of a
  // passport can be reached without waiting.
  clock.now = WallNow();
  Config cfg;
  cfg.Now = clock.Func();
  auto m = OpenOver(testing::RealClient(false), cfg);
  // The passport ran out one minute ago and no ownership source is set, so expiry alone permits
  // the take-over. Bob's token has to be read before Acquire, because the forced lock replaces it;
  // the new comment must carry it as PreviousToken.
  LockAs("bob", "a.txt", ForeignComment("r2", clock.now - minutes(1)));
  const std::string bobs = ServerLock("a.txt")->Token;

  AcquireOutcome got = m->Acquire(ctx_, {P("a.txt")}, "r1");
  ASSERT_THAT(got.Err, IsOk());
  auto taken = ServerLock("a.txt");
  ASSERT_TRUE(taken);
  EXPECT_NE(taken->Owner, "bob");
  EXPECT_EQ(taken->Token, got.Passports[0].FencingToken);
  EXPECT_EQ(ParseComment(taken->Comment)->PreviousToken, bobs);

  // Five minutes is the default heartbeat interval, so a renewal is due. With acquisition at T,
  // the expiry moves from T+15 to T+20 minutes. The renewal is itself a forced lock: the server
  // issues a new token, which the record must follow, or the manager would later take its own lock
  // for a stolen one.
  clock.now += minutes(5);
  ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
  auto renewed = ServerLock("a.txt");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->Token, taken->Token);
  EXPECT_EQ(m->Snapshot()[0].FencingToken, renewed->Token);
  auto md = ParseComment(renewed->Comment);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->PreviousToken, taken->Token);
  EXPECT_EQ(md->ExpiresAt, clock.now + minutes(15));

  // Through the helper the same renewal is refused: a forced lock is not
  // offered there.
  auto helper_side = Manager::Open((wc_ / "other.json").string(), "inst-1",
                                   std::make_shared<SVNBackend>(testing::RealClient(true), wc_.string()), cfg);
  ASSERT_THAT(helper_side, IsOk());
  // The second manager has its own store, so it gets the current record by hand. Token and
  // instance match the lock on the server; the inspection therefore passes and the pass gets as
  // far as the forced renewal, due again at T+10.
  ASSERT_THAT(ManagerTestAccess::Put(**helper_side, m->Snapshot()[0]), IsOk());
  clock.now += minutes(5);
  EXPECT_THAT((*helper_side)->Heartbeat(ctx_), FailsWith("native SVN refuses force-lock"));
}

TEST_F(ManagerSvnTest, AStolenLockIsFoundLostByReleaseAndByTheGate) {
  auto m = OpenOver(testing::RealClient(false));
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("b.txt"), P("c.txt")}, "").Err, IsOk());
  LockAs("bob", "b.txt", "mine now", /*force=*/true);

  // The command line gives no receipt: the lock is inspected, then unlocked.
  OutputOutcome out = m->Release(ctx_, {P("a.txt"), P("b.txt")});
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(base::Is(out.Err.error(), ErrPassportLost()));
  EXPECT_FALSE(ServerLock("a.txt").has_value());
  auto stored = DecodeStore(::tavrel::testing::ReadFile(store_));
  ASSERT_THAT(stored, IsOk());
  // The release ran a.txt and stopped at b.txt, so the store holds b.txt as lost and c.txt still
  // active, in this order. That is why c.txt is read at index 1 further down.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Path, P("b.txt"));
  EXPECT_EQ((*stored)[0].State, kStateLost);

  LockAs("bob", "c.txt", "also mine", /*force=*/true);
  EXPECT_THAT(m->BeginPublish(ctx_, {P("c.txt")}), FailsWith("edit passport fencing token was lost: " + P("c.txt")));
  EXPECT_EQ(DecodeStore(::tavrel::testing::ReadFile(store_))->at(1).State, kStateLost);
  // ReleaseAll looks at active and releasing records. Both remaining ones are lost by now, so
  // there is nothing to give back and the call succeeds without touching bob's locks.
  EXPECT_THAT(m->ReleaseAll(ctx_), IsOk());
}

TEST_F(ManagerSvnTest, AutoUnlockOwnedOpensTheRealmsOwnReadOnlyFiles) {
  auto backend = std::make_shared<SVNBackend>(testing::RealClient(true), wc_.string());
  auto listed = backend->NeedsLockPaths(ctx_, wc_.string());
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(*listed, (std::set<std::string>{"n1.txt", "n2.txt", "n4.txt"}));  // n3 is append-only

  LockAs("bob", "n2.txt", ForeignComment("r2", WallNow() + minutes(10)));
  LockAs("bob", "n4.txt", ForeignComment("r1", WallNow() + minutes(10)));
  // Read-only by mode but without svn:needs-lock: the file must stay at 0440, which shows that the
  // property and not the mode selects the files to open.
  fs::permissions(P("a.txt"), fs::perms::owner_read | fs::perms::group_read);
  auto mode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(P(name).c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  // Subversion checks out needs-lock files read-only while the working copy holds no lock on them.
  // The later checks mean something only if this starting state is given.
  for (const char* n : {"n1.txt", "n2.txt", "n3.txt", "n4.txt"}) ASSERT_EQ(mode(n) & 0200, 0u) << n;

  auto m = OpenOver(testing::RealClient(true));
  ASSERT_THAT(m->AutoUnlockOwned(ctx_, wc_.string(), "  "), IsOk());
  EXPECT_EQ(mode("n1.txt") & 0200, 0u);

  ASSERT_THAT(m->AutoUnlockOwned(ctx_, wc_.string(), "r1"), IsOk());
  // The unchanged n3.txt serves as the reference for the original mode, which depends on the
  // umask: with 0444 there, n1.txt must have 0444 | 0200 = 0644.
  EXPECT_EQ(mode("n1.txt"), (mode("n3.txt") | 0200));  // writable, other bits kept
  EXPECT_EQ(mode("n2.txt") & 0200, 0u);                // another realm's passport
  EXPECT_EQ(mode("n3.txt") & 0200, 0u);                // append-only: not in the list
  EXPECT_NE(mode("n4.txt") & 0200, 0u);                // this realm's passport
  EXPECT_EQ(mode("a.txt"), 0440u);                     // not needs-lock
}

}  // namespace
}  // namespace tavrel::passport
