// The heartbeat over in-memory backends and a settable clock: the period,
// renewal, closing, hard expiry, lost locks, the ownership observation that
// saves inspections, and the Run loop on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/manager_test_support.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testing::FakeBackend;
using testing::ReceiptBackend;
using testing::TestClock;
using std::chrono::minutes;
using std::chrono::seconds;

// The tests share one manual clock and one temporary working copy whose store file lies inside it.
// Most of them take passports through Acquire or plant a record with Put, move clock_.now, call
// Heartbeat directly, and then compare three things: the manager's table, the store on disk and
// the calls the fake backend counted. Only the last test runs the loop itself, on a second thread
// and a second clock.
class HeartbeatTest : public ::testing::Test {
 protected:
  // Fills in only what the test left unset. Records outlive a manager in store_, so a test that
  // opens a second manager removes the file first to start from an empty table.
  std::unique_ptr<Manager> OpenWith(std::shared_ptr<Backend> b, Config cfg = {}) {
    if (!cfg.Now) cfg.Now = clock_.Func();
    if (cfg.WorkingCopy.empty()) {
      cfg.WorkingCopy = wc_.string();
      fs::create_directories(wc_ / ".svn");
      fs::create_directories(store_.parent_path());
    }
    auto m = Manager::Open(store_.string(), "inst-1", std::move(b), std::move(cfg));
    EXPECT_THAT(m, IsOk());
    return m ? std::move(*m) : nullptr;
  }
  std::string P(const char* name) { return (wc_ / name).string(); }
  // Returns a copy, so a test can keep the record from before a heartbeat and compare it with the
  // one after. An empty table gives a blank Passport, and the failed size check is reported
  // without indexing an empty vector.
  Passport Only(Manager& m) {
    std::vector<Passport> all = m.Snapshot();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Passport{} : all[0];
  }

  ::tavrel::testing::TempDir dir_;
  // Members initialise in declaration order, and store_ is built from wc_, which is built from
  // dir_; the three must stay in this order.
  fs::path wc_ = dir_.path() / "wc";
  fs::path store_ = wc_ / ".tavrel" / "passports" / "passports.json";
  TestClock clock_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(HeartbeatTest, ThePeriodIsAThirdOfTheTTLWhenThatIsShorter) {
  struct Case {
    std::chrono::nanoseconds ttl, interval, period;
  };
  // A third of nine minutes is three, below the interval of five, so three wins. A third of two
  // seconds is cut to whole nanoseconds. With both values zero the defaults apply and give five
  // minutes.
  const Case cases[] = {
      {minutes(9), minutes(5), minutes(3)},
      {seconds(2), seconds(1), std::chrono::nanoseconds(666'666'666)},
      {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), minutes(5)},
  };
  for (const Case& c : cases) {
    fs::remove(store_);
    auto m = OpenWith(std::make_shared<FakeBackend>(), Config{.TTL = c.ttl, .HeartbeatInterval = c.interval});
    EXPECT_EQ(ManagerTestAccess::HeartbeatPeriod(*m), c.period) << c.ttl.count();
  }
}

TEST_F(HeartbeatTest, RenewsWhenDueAndNeverBeyondTheHardExpiry) {
  auto b = std::make_shared<FakeBackend>();
  // The TTL stays at its default of fifteen minutes, so a renewal at t0+5 runs to t0+20, still
  // inside the 22-minute session.
  auto m = OpenWith(b, Config{.MaxSession = minutes(22)});
  const base::WallTime t0 = clock_.now;
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "r1").Err, IsOk());
  const Passport first = Only(*m);
  // The due moment is inclusive: one nanosecond short of five minutes is too early, five minutes
  // exactly is due.
  EXPECT_FALSE(ManagerTestAccess::RenewalDue(*m, first, t0 + minutes(5) - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(ManagerTestAccess::RenewalDue(*m, first, t0 + minutes(5)));

  clock_.now = t0 + minutes(4);
  ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
  // The single Lock is the one from Acquire; a heartbeat at four minutes takes no new one.
  EXPECT_EQ(b->Count("Lock"), 1);

  clock_.now = t0 + minutes(5);
  ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
  const Passport renewed = Only(*m);
  // Renewal takes the lock again by force on the same path. The token changes with it, while the
  // passport keeps its identity.
  EXPECT_EQ(b->Count("Lock " + P("a.txt") + " force"), 1);
  EXPECT_EQ(renewed.FencingToken, "tok-2");
  EXPECT_EQ(renewed.LastHeartbeatAt, clock_.now);
  EXPECT_EQ(renewed.ExpiresAt, t0 + minutes(20));
  EXPECT_EQ(renewed.PassportID, first.PassportID);
  auto md = ParseComment(b->locks[P("a.txt")].Comment);
  ASSERT_TRUE(md);
  // The new lock comment names the token it replaced and keeps the first issue time and hard
  // expiry, so renewing does not restart the session.
  EXPECT_EQ(md->PreviousToken, first.FencingToken);
  EXPECT_EQ(md->RealmID, "r1");
  EXPECT_EQ(md->IssuedAt, t0);
  EXPECT_EQ(md->HardExpiresAt, t0 + minutes(22));

  // Fifteen minutes before the hard expiry the soft one stops advancing.
  clock_.now = t0 + minutes(10);
  // A full TTL from here would end at t0+25; the hard expiry cuts it to t0+22, in the table and in
  // the store alike.
  ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
  EXPECT_EQ(Only(*m).ExpiresAt, t0 + minutes(22));
  EXPECT_EQ(DecodeStore(::tavrel::testing::ReadFile(store_))->at(0).ExpiresAt, t0 + minutes(22));
}

TEST_F(HeartbeatTest, AFailedRenewalKeepsThePassportAndReportsTheFailure) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "").Err, IsOk());
  const Passport before = Only(*m);
  // Six minutes is past the renewal time of five but before the expiry at fifteen, so the
  // heartbeat reaches the Lock call and fails there.
  clock_.now += minutes(6);
  b->lock_error = "svn: E160035: locked elsewhere";
  EXPECT_THAT(m->Heartbeat(ctx_), FailsContaining("E160035"));
  EXPECT_EQ(Only(*m).FencingToken, before.FencingToken);
  EXPECT_EQ(Only(*m).ExpiresAt, before.ExpiresAt);

  // Reports success but hands back an empty token. Accepting it would overwrite the good token
  // with nothing, so the manager has to treat it as a failed renewal.
  struct NoToken : FakeBackend {
    LockOutcome Lock(const base::Context&, const std::string&, const std::string&, bool) override {
      return {passport::Lock{"", "me", ""}, "", base::Ok()};
    }
  };
  auto odd = std::make_shared<NoToken>();
  // The copied locks still match the old record, so inspection passes and the renewal is what
  // fails. The clock has not moved back, so the planted record is due at once.
  odd->locks = b->locks;
  fs::remove(store_);
  auto m2 = OpenWith(odd);
  ASSERT_THAT(ManagerTestAccess::Put(*m2, before), IsOk());
  EXPECT_THAT(m2->Heartbeat(ctx_), FailsWith("passport: heartbeat returned no fencing token"));
  EXPECT_EQ(Only(*m2).FencingToken, before.FencingToken);
}

TEST_F(HeartbeatTest, ClosesPublishedPassportsAndEndsExpiredOnes) {
  struct Case {
    const char* name;
    bool receipts;
    bool published;  // otherwise the hard expiry comes
    bool removed;    // otherwise left "expired"
    bool reported;   // OnReleased called
  };
  // The lock goes in all four cases; what differs is the record. A plain backend leaves a
  // hard-expired record in the table and never triggers OnReleased, while a receipt backend
  // removes the record and reports it in both situations.
  const Case cases[] = {
      {"published, plain", false, true, true, false},
      {"published, by receipt", true, true, true, true},
      {"hard expiry, plain", false, false, false, false},
      {"hard expiry, by receipt", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_);
    std::shared_ptr<FakeBackend> b = c.receipts ? std::make_shared<ReceiptBackend>() : std::make_shared<FakeBackend>();
    int released = 0;
    // Equal TTL and session make the soft and hard expiry fall together at t0+15, so one jump of
    // the clock reaches the hard one.
    Config cfg{.TTL = minutes(15), .MaxSession = minutes(15)};
    cfg.OnReleased = [&](const std::string&, const std::string&) { ++released; };
    auto m = OpenWith(b, cfg);
    const base::WallTime t0 = clock_.now;
    ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, "").Err, IsOk());
    if (c.published) {
      m->MarkPublished({P("a.txt")});
      clock_.now = t0 + minutes(4);
      m->Touch(P("a.txt"));  // a local change before the close keeps it
      ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
      ASSERT_EQ(m->Snapshot().size(), 1u);
      // Marked again at t0+4, the passport closes by t0+9. A renewal has been due since t0+5, so
      // the close must come before it, and the expiry at t0+15 plays no part.
      m->MarkPublished({P("a.txt")});
      clock_.now = t0 + minutes(9);
    } else {
      clock_.now = t0 + minutes(15);
    }
    ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
    EXPECT_TRUE(b->locks.empty());
    if (c.removed) {
      EXPECT_TRUE(m->Snapshot().empty());
    } else {
      EXPECT_EQ(Only(*m).State, kStateExpired);
      EXPECT_FALSE(Only(*m).CloseAfter.has_value());
    }
    EXPECT_EQ(released, c.reported ? 1 : 0);
  }
}

TEST_F(HeartbeatTest, AStolenLockMakesThePassportLost) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("b.txt")}, "").Err, IsOk());
  // The clock stays still, so no renewal is due and the inspection alone must notice the foreign
  // token.
  b->locks[P("a.txt")] = Lock{"tok-bob", "bob", "mine"};
  base::Status st = m->Heartbeat(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrPassportLost()));
  EXPECT_EQ(st.error().Message(), "edit passport fencing token was lost: " + P("a.txt"));
  // Read from the file rather than the table: the lost state must be saved even though the
  // heartbeat returned an error. The other passport stays active.
  auto stored = DecodeStore(::tavrel::testing::ReadFile(store_));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*stored)[0].State, kStateLost);
  EXPECT_EQ((*stored)[1].State, kStateActive);
  // Lost records are passed by afterwards.
  EXPECT_THAT(m->Heartbeat(ctx_), IsOk());
}

TEST_F(HeartbeatTest, AFreshObservationSavesTheInspections) {
  auto b = std::make_shared<FakeBackend>();
  int reads = 0;
  std::optional<base::WallTime> observed;
  std::map<std::string, OwnershipHold> holds;
  Config cfg;
  // The callback captures holds and observed by reference, so later changes to them shape the next
  // observation.
  cfg.HeartbeatOwnership = [&](const base::Context&) -> base::Result<OwnershipView> {
    ++reads;
    return OwnershipView{{}, holds, observed};
  };
  auto m = OpenWith(b, cfg);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("b.txt"), P("d/c.txt")}, "").Err, IsOk());
  for (const auto& [path, lock] : b->locks) {
    // Holds are keyed by the path relative to the working copy, whereas the backend's locks use
    // the full path.
    holds[fs::relative(path, wc_).string()] = OwnershipHold{lock.Token, "", lock.Owner, lock.Comment};
  }
  const int inspections = b->Count("Inspect");
  clock_.now += minutes(1);
  // The observation is 59 seconds old, just under the one-minute limit, and one second newer than
  // the acquisition, so it can vouch for all three passports with a single read.
  observed = clock_.now - seconds(59);

  ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(b->Count("Inspect"), inspections);

  // The same observation, now a minute old, is refused for every record.
  clock_.now += seconds(1);
  EXPECT_THAT(m->Heartbeat(ctx_), FailsWith("passport heartbeat: state observation is not fresh"));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(b->Count("Inspect"), inspections);

  // An observation from before the last renewal: the backend is asked.
  for (Passport p : m->Snapshot()) {
    // The heartbeat is now ten seconds old and the observation below thirty: fresh enough, yet too
    // old to know the current token. Each of the three records costs one inspection.
    p.LastHeartbeatAt = clock_.now - seconds(10);
    ASSERT_THAT(ManagerTestAccess::Put(*m, p), IsOk());
  }
  observed = clock_.now - seconds(30);
  ASSERT_THAT(m->Heartbeat(ctx_), IsOk());
  EXPECT_EQ(b->Count("Inspect"), inspections + 3);

  // A fresh observation without a hold on a path: that passport is lost.
  holds.erase("b.txt");
  // Five seconds old is newer than the heartbeat of ten seconds ago, so a missing hold counts as
  // proof of loss and the backend is not asked.
  observed = clock_.now - seconds(5);
  EXPECT_THAT(m->Heartbeat(ctx_), FailsWith("edit passport fencing token was lost: " + P("b.txt")));
  EXPECT_EQ(b->Count("Inspect"), inspections + 3);
  EXPECT_EQ(m->Snapshot()[1].State, kStateLost);
}

TEST_F(HeartbeatTest, TheInspectorChecksTheObservedHold) {
  auto b = std::make_shared<FakeBackend>();
  OwnershipView view;
  Config cfg;
  cfg.HeartbeatOwnership = [&](const base::Context&) -> base::Result<OwnershipView> { return view; };
  auto m = OpenWith(b, cfg);
  Passport p;
  p.Path = P("a.txt");
  p.IssuedAt = clock_.now - minutes(1);
  // The heartbeat must lie before ObservedAt, or the observation would be passed over in favour of
  // the backend.
  p.LastHeartbeatAt = p.IssuedAt;
  p.ExpiresAt = clock_.now + minutes(14);
  p.HardExpiresAt = clock_.now + minutes(60);
  p.State = std::string(kStateActive);
  view.ObservedAt = clock_.now;
  struct Case {
    const char* name;
    std::string path;
    OwnershipHold hold;
    const char* error;
  };
  // The first hold has a token and a comment but no owner. The other two fail on the path alone,
  // and the working copy's root counts as outside it.
  const Case cases[] = {
      {"incomplete hold", P("a.txt"), {"tok", "", "", "c"}, "passport heartbeat: incomplete lock observation"},
      {"outside the working copy",
       (dir_.path() / "x.txt").string(),
       {},
       "passport heartbeat: path outside working copy"},
      {"the root itself", wc_.string(), {}, "passport heartbeat: path outside working copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view.Holds = {{"a.txt", c.hold}};
    Passport q = p;
    q.Path = c.path;
    EXPECT_THAT(ManagerTestAccess::Inspect(*m, ctx_, {q}, 0), FailsWith(c.error));
  }
  view.Holds = {{"a.txt", {"tok", "r", "bob", "comment"}}};
  auto lock = ManagerTestAccess::Inspect(*m, ctx_, {p}, 0);
  ASSERT_THAT(lock, IsOk());
  ASSERT_TRUE(lock->has_value());
  // The record carries no fencing token, yet the observed lock is returned: comparing tokens is
  // not part of this step.
  EXPECT_EQ(**lock, (Lock{"tok", "bob", "comment"}));
}

TEST_F(HeartbeatTest, AnEndedContextFailsTheInspectionsButTheStoreIsSaved) {
  auto b = std::make_shared<FakeBackend>();
  auto m = OpenWith(b);
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt"), P("b.txt")}, "").Err, IsOk());
  // With the file gone, finding it again afterwards proves that the cancelled heartbeat still
  // wrote the store.
  fs::remove(store_);
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  const int inspections = b->Count("Inspect");
  EXPECT_THAT(m->Heartbeat(ctx), FailsWith("context canceled"));
  EXPECT_EQ(b->Count("Inspect"), inspections);
  EXPECT_TRUE(fs::exists(store_));
}

TEST_F(HeartbeatTest, RunPassesOncePerPeriodAndWaitsWhileTheAdmissionIsDrained) {
  // This clock drives only the loop's timer. The manager's own time stays at clock_.now, so the
  // record neither expires nor falls due for renewal while ten minutes pass here.
  auto fake = std::make_shared<base::FakeClock>();
  auto b = std::make_shared<FakeBackend>();
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  Config cfg;
  // Called on the loop's thread, hence the mutex around the counter that the test thread waits on.
  cfg.OnError = [&](const base::Error&) {
    std::lock_guard l(mu);
    ++passes;
    cv.notify_all();
  };
  auto m = OpenWith(b, cfg);
  // A record that fails every pass, so each pass reports itself.
  b->inspect_error = "inspection refused";
  Passport p;
  p.Path = P("a.txt");
  p.PassportID = "id";
  p.FencingToken = "tok";
  p.ExpiresAt = clock_.now + minutes(15);
  p.HardExpiresAt = clock_.now + minutes(60);
  p.State = std::string(kStateActive);
  ASSERT_THAT(ManagerTestAccess::Put(*m, p), IsOk());

  runtime::Admission admission;
  runtime::Lifetime lifetime(&admission);
  // Run receives both the fake clock and the lifetime through its context.
  auto [ctx, cancel] = base::Context::WithCancel(runtime::WithLifetime(base::Context::Background(fake), &lifetime));
  std::thread run([&, ctx = ctx] { m->Run(ctx); });
  // Waits in real time, not fake time: short limits where no pass may come, ten seconds where one
  // must.
  auto passes_reach = [&](int n, std::chrono::milliseconds within) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] { return passes >= n; });
  };
  while (fake->PendingTimers() == 0) std::this_thread::yield();
  // The loop must have armed its timer before time moves, otherwise the timer would count from the
  // later moment and the pass would come too late.
  fake->Advance(minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(passes_reach(1, std::chrono::milliseconds(20)));
  fake->Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(passes_reach(1, seconds(10)));

  // While the daemon's admission is drained, a due pass waits for it.
  auto resume = admission.Quiesce(ctx_);
  ASSERT_THAT(resume, IsOk());
  while (fake->PendingTimers() == 0) std::this_thread::yield();
  fake->Advance(minutes(5));
  EXPECT_FALSE(passes_reach(2, std::chrono::milliseconds(50)));
  (*resume)();
  ASSERT_TRUE(passes_reach(2, seconds(10)));
  cancel();
  run.join();
  // Two passes over one record give two inspections, so the drained period added none. The count
  // is read after the join, when the loop's thread has ended.
  EXPECT_EQ(b->Count("Inspect"), 2);
}

}  // namespace
}  // namespace tavrel::passport
