// The manager's decisions over in-memory backends: opening, acquiring,
// releasing, the release by receipt, the publication gate and the close
// grace. The same operations over real Subversion are in
// manager_svn_test.cpp.
#include "pkg/passport/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/manager_test_support.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using testing::FakeBackend;
using testing::ForeignComment;
using testing::ReceiptBackend;
using testing::TestClock;
using std::chrono::minutes;

class ManagerTest : public ::testing::Test {
 protected:
  // The test keeps its own pointer to the backend the manager shares, so it can read the recorded
  // calls and alter the locks behind the manager's back. A clock set in cfg is kept; otherwise the
  // manager reads clock_, which stands still until a test moves it.
  template <class B = FakeBackend>
  std::unique_ptr<Manager> OpenWith(std::shared_ptr<B> b, Config cfg = {}) {
    if (!cfg.Now) cfg.Now = clock_.Func();
    auto m = Manager::Open(store_.string(), "inst-1", b, std::move(cfg));
    EXPECT_THAT(m, IsOk());
    return m ? std::move(*m) : nullptr;
  }
  std::string P(const char* name) { return (dir_.path() / "wc" / name).string(); }
  // A store that was not written reads as an empty string, which differs from a written store
  // without records, "[]" and a line feed.
  std::string StoreBytes() { return fs::exists(store_) ? ReadFile(store_) : ""; }
  // Builds a complete record as of now, 15 minutes from its soft and 24 hours from its hard
  // expiry, in whatever state is asked for. Tests put it straight into the manager to reach states
  // such as pending or lost without playing through the operations that lead there. The backend
  // holds no lock for it.
  Passport Record(const std::string& path, std::string_view state) {
    Passport p;
    p.Path = path;
    p.PassportID = "0b7f5a52-3c61-4c9e-9d7a-0000000000aa";
    p.InstanceUID = "inst-1";
    p.FencingToken = "tok-old";
    p.IssuedAt = clock_.now;
    p.LastHeartbeatAt = clock_.now;
    p.ExpiresAt = clock_.now + minutes(15);
    p.HardExpiresAt = clock_.now + std::chrono::hours(24);
    p.State = std::string(state);
    return p;
  }

  ::tavrel::testing::TempDir dir_;
  // Initialised from dir_, so dir_ has to stay declared before it; members are initialised in
  // order of declaration.
  fs::path store_ = dir_.path() / "passports" / "passports.json";
  TestClock clock_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ManagerTest, OpenChecksItsArgumentsAndSettings) {
  auto b = std::make_shared<FakeBackend>();
  struct Case {
    const char* name;
    std::string store;
    std::string instance;
    bool backend;
    Config cfg;
    const char* error;  // null: opens
  };
  // The two limits differ at equality: a heartbeat of 5 minutes with a TTL of 5 is refused, since
  // it must be shorter, while a session of 30 minutes with a TTL of 30 opens and only 29 is
  // refused.
  const Case cases[] = {
      {"blank store", "  ", "inst", true, {}, "passport: store path, instance UID and backend are required"},
      {"blank instance", store_.string(), " \t", true, {}, "store path, instance UID and backend are required"},
      {"no backend", store_.string(), "inst", false, {}, "store path, instance UID and backend are required"},
      {"heartbeat equal to TTL", store_.string(), "inst", true,
       Config{.TTL = minutes(5), .HeartbeatInterval = minutes(5)},
       "passport: heartbeat interval must be shorter than TTL"},
      {"max session below TTL", store_.string(), "inst", true, Config{.TTL = minutes(30), .MaxSession = minutes(29)},
       "passport: max session must be at least TTL"},
      {"max session equal to TTL", store_.string(), "inst", true, Config{.TTL = minutes(30), .MaxSession = minutes(30)},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manager::Open(c.store, c.instance, c.backend ? b : nullptr, c.cfg);
    if (c.error == nullptr) {
      EXPECT_THAT(m, IsOk());
    } else {
      EXPECT_THAT(m, FailsContaining(c.error));
    }
  }
}

TEST_F(ManagerTest, ZeroDurationsTakeTheDefaults) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_TRUE(m);
  // The clock does not move in this test, so the results show the defaults as exact distances from
  // now: 5 minutes between passes, 15 to the soft expiry, 24 hours to the hard one and 5 of close
  // grace.
  EXPECT_EQ(ManagerTestAccess::HeartbeatPeriod(*m), minutes(5));
  AcquireOutcome got = m->Acquire(ctx_, {P("a.txt")}, "");
  ASSERT_THAT(got.Err, IsOk());
  ASSERT_EQ(got.Passports.size(), 1u);
  EXPECT_EQ(got.Passports[0].ExpiresAt, clock_.now + minutes(15));
  EXPECT_EQ(got.Passports[0].HardExpiresAt, clock_.now + std::chrono::hours(24));
  m->MarkPublished({P("a.txt")});
  EXPECT_EQ(m->Snapshot()[0].CloseAfter, clock_.now + minutes(5));
}

TEST_F(ManagerTest, AcquireWithOnlyBlankPathsCallsNoBackend) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  // The cleaned list drops the empty string, the blanks and the lone dot alike, so nothing is
  // left. The refusal must come before the first backend call.
  AcquireOutcome got = m->Acquire(ctx_, {"", "  ", "."}, "r1");
  EXPECT_THAT(got.Err, FailsWith("passport: no paths"));
  EXPECT_TRUE(b->calls.empty());
}

TEST_F(ManagerTest, AcquireDecidesOverAnExistingPassportLock) {
  const base::WallTime live = clock_.now + minutes(10);
  const base::WallTime gone = clock_.now - minutes(1);
  struct Case {
    const char* name;
    std::string realm;
    std::string lock_realm;
    base::WallTime lock_expires;
    bool ownership;          // an ownership source is configured
    std::string view_owner;  // the view's owner of the path
    std::string hold_realm;  // the view's hold on it
    bool hold_same_token;
    bool taken_over;  // otherwise refused with HeldByOther
  };
  // Without a view, either expiry or the same non-empty realm suffices. With a view, its owner,
  // its holding realm and its token must all agree; the three refused rows with a view break one
  // of these each, although the lock has expired. The last row goes through with ten minutes left
  // on a lock whose own comment names another realm.
  const Case cases[] = {
      {"live passport of another realm", "r1", "r2", live, false, "", "", false, false},
      {"live passport of the same realm", "r1", "r1", live, false, "", "", false, true},
      {"empty realm is never the same realm", "", "", live, false, "", "", false, false},
      {"expired passport without ownership source", "r1", "r2", gone, false, "", "", false, true},
      {"expired passport, view names another owner", "r1", "r2", gone, true, "r2", "r1", true, false},
      {"expired passport, view holds another token", "r1", "r2", gone, true, "r1", "r1", false, false},
      {"expired passport, view holds for another realm", "r1", "r2", gone, true, "r1", "r2", true, false},
      {"view names the caller as owner and holder", "r1", "r2", live, true, "r1", "r1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store outlives a manager. Without this, the record of a case that took the lock over
    // would be loaded by the next one, which would then no longer start from a foreign lock alone.
    fs::remove(store_);
    auto b = std::make_shared<FakeBackend>();
    const std::string path = P("doc.txt");
    b->locks[path] = Lock{"tok-foreign", "bob", ForeignComment(c.lock_realm, c.lock_expires)};
    Config cfg;
    cfg.WorkingCopy = "";
    if (c.ownership) {
      // The view names files relative to the working copy, so the manager needs the root to turn
      // the absolute path into "doc.txt". The .svn folder is there because the manager looks for
      // it in this root.
      cfg.WorkingCopy = (dir_.path() / "wc").string();
      fs::create_directories(dir_.path() / "wc" / ".svn");
      fs::create_directories(store_.parent_path());
      cfg.Ownership = [&](const base::Context&) -> base::Result<OwnershipView> {
        OwnershipView v;
        v.Owners["doc.txt"] = c.view_owner;
        // "tok-foreign" is the token of the lock the backend holds; "tok-x" stands for a view that
        // speaks of some other lock on the same path and so proves nothing about this one.
        v.Holds["doc.txt"] = OwnershipHold{c.hold_same_token ? "tok-foreign" : "tok-x", c.hold_realm, "bob", ""};
        return v;
      };
    }
    auto m = OpenWith(b, cfg);
    AcquireOutcome got = m->Acquire(ctx_, {path}, c.realm);
    if (c.taken_over) {
      ASSERT_THAT(got.Err, IsOk());
      // The take-over must be a forced lock, since a plain one cannot replace bob's, and its
      // comment must name the token it displaced.
      EXPECT_EQ(b->Count("Lock " + path + " force"), 1);
      auto md = ParseComment(b->locks[path].Comment);
      ASSERT_TRUE(md);
      EXPECT_EQ(md->PreviousToken, "tok-foreign");
    } else {
      ASSERT_FALSE(got.Err);
      EXPECT_TRUE(base::Is(got.Err.error(), ErrHeldByOther()));
      const HeldByOther* h = base::As<HeldByOther>(got.Err.error());
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->Holder, "bob");
      EXPECT_EQ(h->Instance, "other-instance");
      EXPECT_EQ(h->Until, c.lock_expires);
      EXPECT_EQ(got.Err.error().Message(),
                "edit passport held by another owner: " + path + " until " + base::FormatRFC3339(c.lock_expires));
      // A refusal is decided from the inspected lock alone; no lock command may have been tried.
      EXPECT_EQ(b->Count("Lock"), 0);
    }
  }
}

TEST_F(ManagerTest, AFailingOwnershipSourceRefusesTheAcquisition) {
  auto b = std::make_shared<FakeBackend>();
  // The lock has expired, so without an ownership source it would be taken over. Here the failing
  // source is the sole reason for the refusal, and its error comes back unchanged: a doubt about
  // ownership must not fall back to the expiry rule.
  b->locks[P("a.txt")] = Lock{"tok-foreign", "bob", ForeignComment("r2", clock_.now - minutes(1))};
  Config cfg;
  cfg.Ownership = [](const base::Context&) -> base::Result<OwnershipView> { return base::Fail("owner unknown"); };
  auto m = OpenWith(b, cfg);
  EXPECT_TRUE(m->PerPathOwnership());
  EXPECT_THAT(m->Acquire(ctx_, {P("a.txt")}, "r1").Err, FailsWith("owner unknown"));
  EXPECT_EQ(b->Count("Lock"), 0);
}

TEST_F(ManagerTest, ARefusedLaterPathGivesBackThePlainLocksTakenBeforeIt) {
  struct Case {
    const char* name;
    std::string_view state;
    std::string realm;
    const char* fault;
  };
  const Case cases[] = {
      {"releasing record", kStateReleasing, "r1", "passport.replacement_uncertain"},
      {"pending record of another realm", kStatePending, "r2", "passport.replacement_request_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_);
    auto b = std::make_shared<FakeBackend>();
    auto m = OpenWith(b);
    // The blocked path sorts last, so a.txt and b.txt are locked before the manager meets it. With
    // z.txt in front, there would be nothing to roll back.
    Passport blocked = Record(P("z.txt"), c.state);
    blocked.RealmID = c.realm;
    ASSERT_THAT(ManagerTestAccess::Put(*m, blocked), IsOk());

    AcquireOutcome got = m->Acquire(ctx_, {P("a.txt"), P("b.txt"), P("z.txt")}, "r1");
    EXPECT_TRUE(HasFault(got.Err, c.fault)) << base::ErrorText(got.Err);
    // A failed Acquire gives no passports at all, even for paths that had been locked by then; a
    // caller must not take the list for partial success.
    EXPECT_TRUE(got.Passports.empty());
    // a and b were locked, then given back: no lock stays that no record knows.
    EXPECT_EQ(b->Count("Lock"), 2);
    EXPECT_TRUE(b->locks.empty());
    std::vector<Passport> left = m->Snapshot();
    // Only the blocking record is left, in the table and in the store alike. The rollback must not
    // remove or settle it, because the fate of its lock is still open.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Path, P("z.txt"));
    EXPECT_EQ(DecodeStore(StoreBytes())->size(), 1u);
  }
}

TEST_F(ManagerTest, APlainLockWithoutTokenIsRolledBack) {
  // The first path locks; the second "succeeds" without a lock.
  struct NoLockSecond : FakeBackend {
    LockOutcome Lock(const base::Context& ctx, const std::string& path, const std::string& comment,
                     bool force) override {
      // The status is Ok but there is no lock, so there is no token to fence with. The manager has
      // to treat this as a failure instead of recording a passport it could not prove later.
      if (path.ends_with("b.txt")) return {std::nullopt, "odd", base::Ok()};
      return FakeBackend::Lock(ctx, path, comment, force);
    }
  };
  auto odd = std::make_shared<NoLockSecond>();
  auto m2 = OpenWith(odd);
  AcquireOutcome got = m2->Acquire(ctx_, {P("a.txt"), P("b.txt")}, "");
  EXPECT_THAT(got.Err, FailsWith("passport: backend returned no fencing token"));
  // The output of both commands is kept on failure, joined by a line feed, the odd one included.
  // The lock on a.txt is given back all the same.
  EXPECT_EQ(got.Output, "locked " + P("a.txt") + "\nodd");
  EXPECT_TRUE(odd->locks.empty());
  EXPECT_TRUE(m2->Snapshot().empty());
}

TEST_F(ManagerTest, ReleaseWithoutReceiptsMarksAStolenLockLostAndStops) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("b.txt"), P("c.txt")}, "").Err, IsOk());
  // Replaces the lock in the backend without telling the manager, as a forced lock by someone else
  // would. The record still carries the old token, and only the inspection before the unlock can
  // notice.
  b->locks[P("b.txt")] = Lock{"tok-bob", "bob", "mine now"};

  // Given as c, a, b but worked through as a, b, c. So a.txt is unlocked, b.txt is found lost and
  // ends the call, and c.txt keeps its active passport.
  OutputOutcome out = m->Release(ctx_, {P("c.txt"), P("a.txt"), P("b.txt")});
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(base::Is(out.Err.error(), ErrPassportLost()));
  EXPECT_EQ(out.Err.error().Message(), "edit passport fencing token was lost: " + P("b.txt"));
  EXPECT_EQ(out.Output, "unlocked " + P("a.txt"));
  // Sorted: a released, b lost and saved, c never reached.
  auto stored = DecodeStore(StoreBytes());
  ASSERT_THAT(stored, IsOk());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Path, P("b.txt"));
  EXPECT_EQ((*stored)[0].State, kStateLost);
  EXPECT_EQ((*stored)[1].State, kStateActive);

  // A lost record is still in the table but no longer counts as a passport: releasing it fails
  // just like releasing a path that was never acquired. Bob's lock is not touched.
  OutputOutcome none = m->Release(ctx_, {P("b.txt")});
  EXPECT_THAT(none.Err, FailsWith("no active edit passport: " + P("b.txt")));
  EXPECT_TRUE(base::Is(none.Err.error(), ErrNoPassport()));
  EXPECT_THAT(m->Release(ctx_, {P("never.txt")}).Err, FailsWith("no active edit passport: " + P("never.txt")));
}

TEST_F(ManagerTest, ReleaseRefusesAPendingRecord) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  // For a pending record it is not settled whether the lock was taken. Release must not guess
  // either way, so it refuses and leaves the record to the code that resumes intents.
  ASSERT_THAT(ManagerTestAccess::Put(*m, Record(P("a.txt"), kStatePending)), IsOk());
  EXPECT_TRUE(HasFault(m->Release(ctx_, {P("a.txt")}).Err, "passport.replacement_uncertain"));
}

TEST_F(ManagerTest, ReleaseAllGoesOnPastAPendingRecord) {
  auto b = std::make_shared<ReceiptBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("c.txt")}, "").Err, IsOk());
  // The pending record sorts between a.txt and c.txt, so the release of c.txt proves that the walk
  // went on after the failure. The lost record d.txt is passed over and adds no error of its own.
  ASSERT_THAT(ManagerTestAccess::Put(*m, Record(P("b.txt"), kStatePending)), IsOk());
  ASSERT_THAT(ManagerTestAccess::Put(*m, Record(P("d.txt"), kStateLost)), IsOk());

  base::Status st = m->ReleaseAll(ctx_);
  EXPECT_TRUE(HasFault(st, "passport.replacement_uncertain")) << base::ErrorText(st);
  EXPECT_TRUE(b->locks.empty());
  std::vector<Passport> left = m->Snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].State, kStatePending);
  EXPECT_EQ(left[1].State, kStateLost);
}

TEST_F(ManagerTest, ReleaseByReceiptChecksTheReceipt) {
  struct Case {
    const char* name;
    std::optional<client::LockReleaseReceipt> receipt;
    const char* error;  // null: released
  };
  // A receipt counts only if it names the token that was to be released, here "tok-1", and reports
  // "released" or "not-held". The second state is a success too, since the aim, a lock no longer
  // held under this token, is reached.
  const Case cases[] = {
      {"released", client::LockReleaseReceipt{"tok-1", "released"}, nullptr},
      {"not held any more", client::LockReleaseReceipt{"tok-1", "not-held"}, nullptr},
      {"receipt for another token", client::LockReleaseReceipt{"tok-9", "released"},
       "passport release receipt mismatch"},
      {"unknown state", client::LockReleaseReceipt{"tok-1", "gone"}, "passport release receipt mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_);
    auto b = std::make_shared<ReceiptBackend>();
    // The answer is fixed by the case and the lock in the backend is left as it is, so the outcome
    // depends on the receipt alone.
    b->release = [&](const base::Context&, const std::string&, const std::string&) {
      return ReleaseOutcome{c.receipt, "receipt out", base::Ok()};
    };
    std::vector<std::string> released;
    Config cfg;
    cfg.OnReleased = [&](const std::string& path, const std::string& token) { released.push_back(path + " " + token); };
    auto m = OpenWith(b, cfg);
    ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "").Err, IsOk());
    OutputOutcome out = m->Release(ctx_, {P("a.txt")});
    if (c.error == nullptr) {
      EXPECT_THAT(out.Err, IsOk());
      EXPECT_EQ(out.Output, "receipt out");
      EXPECT_EQ(released, std::vector<std::string>{P("a.txt") + " tok-1"});
      EXPECT_EQ(StoreBytes(), "[]\n");
    } else {
      EXPECT_THAT(out.Err, FailsWith(c.error));
      EXPECT_TRUE(released.empty());
      auto stored = DecodeStore(StoreBytes());
      ASSERT_THAT(stored, IsOk());
      ASSERT_EQ(stored->size(), 1u);
      // The state was saved as releasing before the command ran. With a doubtful receipt it stays
      // so: the record is neither dropped nor made active again, and a later heartbeat can repeat
      // the release by the same token.
      EXPECT_EQ((*stored)[0].State, kStateReleasing);
    }
  }
}

TEST_F(ManagerTest, AReleaseCutShortStaysReleasingUntilTheNextHeartbeat) {
  auto b = std::make_shared<ReceiptBackend>();
  std::vector<PendingStatus> report;
  Config cfg;
  cfg.OnPending = [&](const std::vector<PendingStatus>& r) { report = r; };
  auto m = OpenWith(b, cfg);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "").Err, IsOk());

  // The daemon stops while the release command runs: the command finishes,
  // but the context has ended by the time its answer is read.
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  // The hook removes the lock and returns a matching receipt with an Ok status, so the ended
  // context is the only thing left that can fail the release. The manager must not settle the
  // record on an answer it read after the cancellation.
  b->release = [&, cancel = cancel](const base::Context&, const std::string& path, const std::string& token) {
    cancel();
    b->locks.erase(path);
    return ReleaseOutcome{client::LockReleaseReceipt{token, "released"}, "", base::Ok()};
  };
  EXPECT_THAT(m->Release(ctx, {P("a.txt")}).Err, FailsWith("context canceled"));
  ASSERT_EQ(m->Snapshot().size(), 1u);
  EXPECT_EQ(m->Snapshot()[0].State, kStateReleasing);
  // The report comes through OnPending, which runs with the manager's locks held; the lambda
  // therefore only copies the list and does not call the manager.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Phase, "releasing");
  EXPECT_EQ(report[0].Path, P("a.txt"));

  // A restart finds the record and the next pass finishes it.
  b->release = nullptr;
  auto reopened = Manager::Open(store_.string(), "inst-1", b, cfg);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_THAT((*reopened)->Heartbeat(ctx_), IsOk());
  EXPECT_TRUE((*reopened)->Snapshot().empty());
  // Both managers report into the same vector through the copied cfg. That it is empty now shows
  // that the second one published its list again after the record was settled.
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(StoreBytes(), "[]\n");
}

TEST_F(ManagerTest, TheGateProvesLivePassportsAndHoldsTheOperationLock) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "").Err, IsOk());

  EXPECT_THAT(m->BeginPublish(ctx_, {P("b.txt")}), FailsWith("no active edit passport: " + P("b.txt")));
  // No paths means nothing to prove, so the gate opens. The returned end is a temporary and goes
  // at the end of this statement, which releases the gate again; kept in a variable, it would make
  // the next BeginPublish wait for ever.
  EXPECT_THAT(m->BeginPublish(ctx_, {}), IsOk());

  auto end = m->BeginPublish(ctx_, {P("a.txt")});
  ASSERT_THAT(end, IsOk());
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    AcquireOutcome got = m->Acquire(ctx_, {P("c.txt")}, "");
    EXPECT_THAT(got.Err, IsOk());
    acquired = true;
  });
  // The acquisition cannot start while the gate is open; MarkPublished can.
  m->MarkPublished({P("a.txt")});
  // Gives the other thread time to reach the gate. On a slow machine the thread may not have
  // started yet; then the check below passes without proof, but it cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  (*end)();
  // The join must come after the gate's end, because the other thread waits in Acquire until then;
  // the opposite order would deadlock.
  other.join();
  EXPECT_TRUE(acquired.load());
  (*end)();  // a second end does nothing
  // The repeated end must not release the operation lock a second time, as the semaphore behind it
  // admits one holder. Opening the gate once more shows that it is still usable.
  auto again = m->BeginPublish(ctx_, {P("a.txt")});
  EXPECT_THAT(again, IsOk());
}

TEST_F(ManagerTest, TheGateRefusesExpiredLostAndPendingPassports) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("b.txt")}, "").Err, IsOk());
  ASSERT_THAT(ManagerTestAccess::Put(*m, Record(P("p.txt"), kStatePending)), IsOk());
  // The transform drops the PublishEnd and keeps only the outcome, which is the form the fault
  // check takes.
  EXPECT_TRUE(
      HasFault(m->BeginPublish(ctx_, {P("p.txt")}).transform([](PublishEnd) {}), "passport.replacement_uncertain"));

  b->locks[P("b.txt")] = Lock{"tok-bob", "bob", "taken"};
  // The passport of a.txt is in order, but one bad path refuses the whole gate. The finding about
  // b.txt is saved as well, at index 1 between a.txt and p.txt.
  EXPECT_THAT(m->BeginPublish(ctx_, {P("a.txt"), P("b.txt")}),
              FailsWith("edit passport fencing token was lost: " + P("b.txt")));
  auto stored = DecodeStore(StoreBytes());
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*stored)[1].State, kStateLost);

  // The soft expiry has just passed; the hard one has not.
  clock_.now += minutes(15);
  EXPECT_THAT(m->BeginPublish(ctx_, {P("a.txt")}), FailsWith("no active edit passport: " + P("a.txt")));
  // Neither failure left the gate closed.
  EXPECT_THAT(m->Acquire(ctx_, {P("c.txt")}, "").Err, IsOk());
}

TEST_F(ManagerTest, CloseGraceFollowsPublicationsAndLocalChanges) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b, Config{.CloseGrace = minutes(2)});
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "").Err, IsOk());
  ASSERT_THAT(ManagerTestAccess::Put(*m, Record(P("lost.txt"), kStateLost)), IsOk());
  ASSERT_THAT(ManagerTestAccess::Put(*m, Record(P("pend.txt"), kStatePending)), IsOk());
  // Tells whether op wrote the store: the file is removed first, so it exists afterwards only if
  // op saved. The explicit save then writes the table again, and equal bytes show that op changed
  // no record in memory either. It returns true when nothing was written.
  auto unchanged = [&](const std::function<void()>& op) {
    const std::string before = StoreBytes();
    fs::remove(store_);
    op();
    const bool wrote = fs::exists(store_);
    EXPECT_THAT(ManagerTestAccess::Save(*m), IsOk());
    EXPECT_EQ(StoreBytes(), before);
    return !wrote;
  };
  EXPECT_TRUE(unchanged([&] { m->MarkPublished({P("none.txt"), P("lost.txt")}); }));
  // The passport has no close time yet, so there is nothing to cancel and no reason to write the
  // store.
  EXPECT_TRUE(unchanged([&] { m->Touch(P("a.txt")); }));

  m->MarkPublished({P("a.txt")});
  clock_.now += minutes(1);
  // A later publication starts the grace anew: the first call at T set T+2 minutes, this one at
  // T+1 sets T+3. The blanks around the path show that it is cleaned before the lookup.
  m->MarkPublished({" " + P("a.txt") + " "});
  EXPECT_EQ(DecodeStore(StoreBytes())->at(0).CloseAfter, clock_.now + minutes(2));
  m->Touch(P("a.txt"));
  EXPECT_FALSE(DecodeStore(StoreBytes())->at(0).CloseAfter.has_value());

  // The active and the lost record go; the pending one stays, because its intent still has to be
  // settled. Only records are dropped here: the backend must see no unlock.
  m->ForgetRemoved({P("a.txt"), P("lost.txt"), P("pend.txt")});
  std::vector<Passport> left = m->Snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].State, kStatePending);
  EXPECT_EQ(DecodeStore(StoreBytes())->size(), 1u);
  EXPECT_EQ(b->Count("Unlock"), 0);
}

TEST_F(ManagerTest, AutoUnlockOwnedNeedsAListingAndDefersToTheOwnershipSource) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  // A blank realm ends the call successfully before a listing is needed, so the backend's lack of
  // one does not show. With a realm the same backend fails.
  EXPECT_THAT(m->AutoUnlockOwned(ctx_, dir_.path().string(), " "), IsOk());
  EXPECT_THAT(m->AutoUnlockOwned(ctx_, dir_.path().string(), "r1"),
              FailsWith("autolock local access: backend cannot list needs-lock paths"));
  fs::remove(store_);
  Config cfg;
  // The view may be empty, since the call fails before ownership matters. What differs is the
  // text: the road with an ownership source reports the missing listing without the "autolock
  // local access" prefix.
  cfg.Ownership = [](const base::Context&) -> base::Result<OwnershipView> { return OwnershipView{}; };
  auto owned = OpenWith(b, cfg);
  EXPECT_THAT(owned->AutoUnlockOwned(ctx_, dir_.path().string(), "r1"), FailsWith("cannot list needs-lock paths"));
}

// A fake that also lists needs-lock paths.
class ListingBackend : public FakeBackend, public NeedsLockLister {
 public:
  base::Result<std::set<std::string>> NeedsLockPaths(const base::Context&, const std::string&) override {
    return listed;
  }
  std::set<std::string> listed;
};

TEST_F(ManagerTest, AutoUnlockOwnedWalksTheTreeWithoutFollowingLinks) {
  const fs::path wc = dir_.path() / "tree";
  const fs::path outside = dir_.path() / "outside.txt";
  // Creates the file and then takes all write bits away, giving mode 0444, the state in which
  // Subversion leaves a needs-lock file without a lock.
  auto ro = [](const fs::path& p) {
    ::tavrel::testing::WriteFile(p, "x\n");
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  for (const char* f : {"free.txt", "d/foreign.txt", "d/own.txt", "d/broken.txt", "later.txt", ".svn/x.txt",
                        "d/.tavrel/y.txt", "unlisted.txt"}) {
    ro(wc / f);
  }
  ro(outside);
  // The link itself is in the listing below, so only the rule against following links protects its
  // target. Setting permissions through the link would make outside.txt writable, a file outside
  // the tree.
  fs::create_symlink(outside, wc / "link.txt");
  struct BrokenInspect : ListingBackend {
    base::Result<std::optional<passport::Lock>> Inspect(const base::Context& ctx, const std::string& path) override {
      // The fake's own Inspect runs first even for the broken file, so that the call is counted;
      // the failure is put in its place afterwards.
      auto lock = ListingBackend::Inspect(ctx, path);
      if (path.ends_with("broken.txt")) return base::Fail("inspection failed: " + path);
      return lock;
    }
  };
  auto b = std::make_shared<BrokenInspect>();
  // The listing names the link and the files under .svn and .tavrel on purpose: they must be left
  // out by the walk itself. Only unlisted.txt is kept out by its absence from this list.
  b->listed = {"free.txt",  "d/foreign.txt", "d/own.txt",  "d/broken.txt",
               "later.txt", "link.txt",      ".svn/x.txt", "d/.tavrel/y.txt"};
  // Three kinds of lock: a live passport of another realm and a lock without a passport both keep
  // the file read-only, while a live passport of r1 opens it. The file free.txt has no lock at all
  // and is opened too.
  b->locks[(wc / "d/foreign.txt").string()] = Lock{"t1", "bob", ForeignComment("r2", clock_.now + minutes(5))};
  b->locks[(wc / "d/own.txt").string()] = Lock{"t2", "bob", ForeignComment("r1", clock_.now + minutes(5))};
  b->locks[(wc / "later.txt").string()] = Lock{"t3", "bob", "plain lock"};
  auto m = OpenWith(b);

  // The failed inspection is reported after the walk has visited the rest.
  EXPECT_THAT(m->AutoUnlockOwned(ctx_, wc.string(), "r1"),
              FailsWith("inspection failed: " + (wc / "d/broken.txt").string()));
  auto writable = [](const fs::path& p) {
    // symlink_status does not follow links, so a link would be judged by itself and not by its
    // target.
    return (fs::symlink_status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
  };
  EXPECT_TRUE(writable(wc / "free.txt"));
  EXPECT_EQ(fs::status(wc / "free.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(writable(wc / "d/own.txt"));
  EXPECT_FALSE(writable(wc / "d/foreign.txt"));
  EXPECT_FALSE(writable(wc / "later.txt"));
  // When the lock cannot be read, the file stays read-only: an unknown holder is treated like a
  // foreign one.
  EXPECT_FALSE(writable(wc / "d/broken.txt"));
  EXPECT_FALSE(writable(outside));
  EXPECT_FALSE(writable(wc / ".svn/x.txt"));
  EXPECT_FALSE(writable(wc / "d/.tavrel/y.txt"));
  EXPECT_FALSE(writable(wc / "unlisted.txt"));
  // Only the listed read-only regular files outside .svn and .tavrel.
  EXPECT_EQ(b->Count("Inspect"), 5);
}

}  // namespace
}  // namespace tavrel::passport
