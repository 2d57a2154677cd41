// lock_claims_test.cpp: claims of accepted lock releases against a real lock held from another checkout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/svntest/repo.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using namespace tavrel::commit::testing;

// In canonical lowercase form, as the claim requires; the refusal cases use its uppercase and
// braced spellings. It is also part of the receipt's file name.
constexpr const char* kReq = "0b6f4b8e-6d0a-4c3e-9d55-3f1e2a7b9c10";

// Polls pred until it holds; the limit only bounds a failure.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A request that passes every field check; f.txt is the file the RealLock fixture commits and
// locks.
LockReleaseRequest Request(const std::string& token, const std::string& id = kReq) {
  return LockReleaseRequest{id, "srv1", "repo1", "f.txt", token, "requester", "accepted"};
}

// The service has no client and the acquire function is null, so each case has to be answered
// before either is needed. The first three are not this requester's business and count as done
// without an error; the others are refused with their own message and stay open.
TEST(ClaimReleasedLock, RefusesBadRequestsBeforeAnything) {
  tavrel::testing::TempDir dir;
  const fs::path wc = MakeWorkingCopy(dir.path());
  Service svc;
  svc.BindWorkingCopy("repo1", wc.string());
  const auto ctx = base::Context::Background();
  struct Case {
    LockReleaseRequest req;
    bool done;
    std::string err;
  } cases[] = {
      {{kReq, "s", "repo1", "f.txt", "t", "holder", "accepted"}, true, ""},
      {{kReq, "s", "repo1", "f.txt", "t", "requester", "pending"}, true, ""},
      {{kReq, "s", "other", "f.txt", "t", "requester", "accepted"}, true, ""},
      {{"0B6F4B8E-6D0A-4C3E-9D55-3F1E2A7B9C10", "s", "repo1", "f.txt", "t", "requester", "accepted"},
       false,
       "invalid accepted lock request"},
      {{std::string("{") + kReq + "}", "s", "repo1", "f.txt", "t", "requester", "accepted"},
       false,
       "invalid accepted lock request"},
      {{kReq, "s", "repo1", "f.txt", "", "requester", "accepted"}, false, "invalid accepted lock request"},
      {{kReq, "s", "repo1", "a/../f.txt", "t", "requester", "accepted"}, false, "invalid accepted lock path"},
      {{kReq, "s", "repo1", "./f.txt", "t", "requester", "accepted"}, false, "invalid accepted lock path"},
      {{kReq, "s", "repo1", "a//f.txt", "t", "requester", "accepted"}, false, "invalid accepted lock path"},
      {{kReq, "s", "repo1", "a\\f.txt", "t", "requester", "accepted"}, false, "invalid accepted lock path"},
      {{kReq, "s", "repo1", ".svn/wc.db", "t", "requester", "accepted"},
       false,
       "accepted lock targets administrative data"},
      {{kReq, "s", "repo1", "a/.tavrel/x", "t", "requester", "accepted"},
       false,
       "accepted lock targets administrative data"},
  };
  for (const auto& c : cases) {
    auto [done, st] = svc.ClaimReleasedLock(ctx, "repo1", wc.string(), nullptr, c.req);
    EXPECT_EQ(done, c.done) << c.req.Path << " " << c.req.RequestID;
    // A success is compared as an empty string, which lets one column hold both outcomes.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.err) << c.req.Path << " " << c.req.RequestID;
  }
  // Neither a skipped nor a refused request may leave a receipt behind.
  EXPECT_TRUE(fs::is_empty(wc / ".tavrel" / "state"));
}

// A real repository with two checkouts: wc_, where the claims run, and other_, where bob holds the
// lock on f.txt. Each test starts with that lock in place and its token in bobToken_.
class RealLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so the tests need no check of their own for the
    // helper.
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_.emplace(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"f.txt", "locked file\n"}}));
    wc_ = repo_->dir() / "wc";
    other_ = repo_->dir() / "other";
    ASSERT_TRUE(repo_->Checkout(wc_));
    ASSERT_TRUE(repo_->Checkout(other_, "bob"));
    // The claim receipts are written into this directory.
    fs::create_directories(wc_ / ".tavrel" / "state");
    client::Options o;
    o.NativeSVNPath = HelperPath();
    svc_.Cli = client::New(o);
    svc_.RepoURL = repo_->url();
    svc_.BindWorkingCopy("repo1", wc_.string());
    // Bob locks from his own checkout, so wc_ has no token of its own and sees the lock only as a
    // remote one.
    ASSERT_TRUE(repo_->SvnOk({"lock", "-m", "bob holds it", (other_ / "f.txt").string()}, {.user = "bob"}));
    auto seen = Observe();
    ASSERT_TRUE(seen.Remote.has_value());
    bobToken_ = seen.Remote->Token;
  }
  // A failed observation is recorded as a test failure and returned empty, so callers can go on to
  // their own assertions without reading a missing result.
  client::LockObservation Observe() {
    auto* r = client::Offering(svc_.Cli.get(), client::Operation::kReadLockObservation);
    auto o = r->ReadLockObservation(ctx_, wc_.string(), (wc_ / "f.txt").string());
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : client::LockObservation{};
  }
  // Takes the lock through the helper, counting the calls.
  LockAcquireFunc CountingAcquire(std::atomic<int>& calls) {
    return
        [this, &calls](const base::Context& ctx, const std::vector<std::string>& paths) -> base::Result<std::string> {
          ++calls;
          auto out = svc_.Cli->Lock(ctx, wc_.string(), paths);
          if (!out.err) return base::Fail(out.err.error());
          return out.text;
        };
  }
  void HolderReleases() { ASSERT_TRUE(repo_->SvnOk({"unlock", (other_ / "f.txt").string()}, {.user = "bob"})); }
  std::string Record() { return ReadFile(wc_ / ".tavrel" / "state" / (std::string("lock-release-") + kReq + ".json")); }
  bool HasRecord() { return fs::exists(wc_ / ".tavrel" / "state" / (std::string("lock-release-") + kReq + ".json")); }

  std::optional<svntest::Repo> repo_;
  fs::path wc_, other_;
  Service svc_;
  // Passed as the observed token of each request: while the remote lock carries it, the holder has
  // not let go.
  std::string bobToken_;
  base::Context ctx_ = base::Context::Background();
};

// Calls the claim three times with the same request: while bob holds the lock, after his release,
// and once more when the receipt is final. Only the second call may acquire.
TEST_F(RealLock, WaitsForTheHolderThenAcquiresOnce) {
  std::atomic<int> acquisitions{0};
  LockAcquireFunc acquire = CountingAcquire(acquisitions);
  // The holder's lock still stands: nothing is written, look again soon.
  auto [done, st] = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), acquire, Request(bobToken_));
  EXPECT_FALSE(done);
  EXPECT_TRUE(st);
  // A receipt written here would be wrong, because the request has to stay open until the holder
  // releases.
  EXPECT_FALSE(HasRecord());
  EXPECT_EQ(acquisitions, 0);

  HolderReleases();
  std::tie(done, st) = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), acquire, Request(bobToken_));
  EXPECT_TRUE(done);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(acquisitions, 1);
  auto seen = Observe();
  ASSERT_TRUE(seen.Local && seen.Remote);
  EXPECT_EQ(seen.Local->Token, seen.Remote->Token);
  // A new lock gets a new token, which shows that this is not bob's old lock seen again.
  EXPECT_NE(seen.Remote->Token, bobToken_);
  // Compares the whole file, including key order, indentation and the final newline, so a change
  // of the receipt's format shows up here.
  EXPECT_EQ(Record(), std::string("{\n  \"schema\": \"tavrel.lock-release-claim/v1\",\n  \"repo_url\": \"") +
                          repo_->url() + "\",\n  \"server_id\": \"srv1\",\n  \"request_id\": \"" + kReq +
                          "\",\n  \"path\": \"f.txt\",\n  \"observed_token\": \"" + bobToken_ +
                          "\",\n  \"state\": \"acquired\"\n}\n");
  // Final: later checks change nothing.
  std::tie(done, st) = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), acquire, Request(bobToken_));
  EXPECT_TRUE(done);
  EXPECT_TRUE(st);
  // The "acquired" receipt answered the third call before acquire was reached.
  EXPECT_EQ(acquisitions, 1);
}

// The acquire function fails without taking a lock. To the claim this looks the same as a lock
// whose reply was lost, so it may not simply try again.
TEST_F(RealLock, AFailedAcquisitionIsNeverRetriedBlindly) {
  HolderReleases();
  int acquisitions = 0;
  LockAcquireFunc failing = [&](const base::Context&, const std::vector<std::string>&) -> base::Result<std::string> {
    ++acquisitions;
    return base::Fail("connection reset mid-lock");
  };
  auto [done, st] = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), failing, Request(bobToken_));
  EXPECT_FALSE(done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reservation acquisition outcome requires observation: connection reset mid-lock");
  // This receipt, written before the acquisition, is what turns the second call into a mere
  // observation.
  EXPECT_NE(Record().find("\"state\": \"attempting\""), std::string::npos);

  // The next attempt only observes: no lock is held, so the outcome stays
  // unconfirmed, and the acquisition is not called again.
  std::tie(done, st) = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), failing, Request(bobToken_));
  EXPECT_TRUE(done);
  ASSERT_FALSE(st);
  const errcat::Fault* f = errcat::Find(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key.str(), "lock.operation_failed");
  EXPECT_EQ(f->Spec.Code.str(), "LOCK-2001");
  EXPECT_EQ(f->Details->at("detail"),
            "automatic reservation claim has an unconfirmed result; inspect the current reservation before borrowing "
            "manually");
  EXPECT_EQ(acquisitions, 1);
  EXPECT_NE(Record().find("\"state\": \"uncertain\""), std::string::npos);
  std::tie(done, st) = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), failing, Request(bobToken_));
  EXPECT_TRUE(done);
  // The third call finds "uncertain", which is final, and returns without an error: the
  // unconfirmed result is reported once only.
  EXPECT_TRUE(st);
  EXPECT_EQ(acquisitions, 1);
}

// Runs with an edited f.txt throughout. The edit holds the claim back while nobody has the lock,
// but does not keep a new lock from ending it.
TEST_F(RealLock, AnotherUsersLockSupersedesAndALocalEditDefers) {
  HolderReleases();
  tavrel::testing::WriteFile(wc_ / "f.txt", "edited\n");
  // A null acquire function is refused before the working copy's status is asked for.
  auto [done, st] = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), nullptr, Request(bobToken_));
  EXPECT_FALSE(st);  // no acquisition function
  LockAcquireFunc never = [](const base::Context&, const std::vector<std::string>&) -> base::Result<std::string> {
    ADD_FAILURE() << "acquired over a local edit";
    return std::string();
  };
  std::tie(done, st) = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), never, Request(bobToken_));
  EXPECT_FALSE(done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "local changes or conflict defer reservation claim");
  // The edit is found by the status check ahead of the update, before any receipt is written, so
  // the claim can still succeed later.
  EXPECT_FALSE(HasRecord());

  // The new lock has a different token, and the token alone decides. It is compared before the
  // status check, so the result is "superseded" although the edit is still there.
  ASSERT_TRUE(repo_->SvnOk({"lock", "-m", "carol now", (other_ / "f.txt").string()}, {.user = "bob"}));
  std::tie(done, st) = svc_.ClaimReleasedLock(ctx_, "repo1", wc_.string(), never, Request(bobToken_));
  EXPECT_TRUE(done);
  EXPECT_TRUE(st);
  EXPECT_NE(Record().find("\"state\": \"superseded\""), std::string::npos);
}

// The task against a fake clock: a request is claimed on the tick after it
// arrives, and while nothing is due and the requests stay the same the task
// looks at nothing.
TEST_F(RealLock, TheTaskClaimsOnTheTickAfterARequestArrivesAndRestsWhileNothingChanges) {
  auto clock = std::make_shared<base::FakeClock>();
  // Has to be set before the task starts, since the task takes its start time, and with it the
  // one-second grid, from this clock.
  svc_.Clock = clock;
  std::mutex mu;
  std::vector<LockReleaseRequest> requests;
  base::Signal changed;
  std::atomic<int> looks{0}, acquisitions{0};
  // Each look of the task calls this once, so the counter shows when it looked and when it rested.
  LockReleaseSource source = [&] {
    ++looks;
    std::lock_guard lock(mu);
    return requests;
  };
  LockReleaseChanges changes = [&] {
    std::lock_guard lock(mu);
    return changed;
  };
  // The new list and an unfired signal are put in place together, and only then is the old signal
  // fired. The woken task therefore gets the new list, and a signal that does not wake it again at
  // once.
  auto publish = [&](std::vector<LockReleaseRequest> now) {
    base::Signal fired;
    {
      std::lock_guard lock(mu);
      requests = std::move(now);
      fired = std::exchange(changed, base::Signal());
    }
    fired.Fire();
  };
  LockAcquireFunc acquire = CountingAcquire(acquisitions);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread task([&, ctx = ctx] { svc_.RunLockReleaseClaims(ctx, "repo1", wc_.string(), source, acquire, changes); });
  // Also runs when an ASSERT leaves the test early. The task uses the locals above by reference,
  // so it must be joined before they are destroyed.
  base::ScopeExit stop([&, cancel = cancel] {
    cancel();
    task.join();
  });
  // Waits until the task has armed its timer. Moving the clock earlier would race with the task
  // reading its start time or setting the next tick.
  auto timer_set = [&] { return Eventually([&] { return clock->PendingTimers() == 1; }); };

  // The first tick, a second after the start, finds nothing; then no tick is due.
  ASSERT_TRUE(timer_set());
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return looks == 1; }));
  // The list was empty and a change signal exists, so no tick is due: thirty seconds pass without
  // a look, and the clock stands at 31 s.
  clock->Advance(std::chrono::seconds(30));
  EXPECT_EQ(looks, 1);

  // A request arrives between two ticks: nothing happens before the next one.
  HolderReleases();
  // The request arrives at 31.4 s and is due at the 32 s tick. The 599 ms step stops at 31.999 s,
  // and the last millisecond reaches the tick.
  clock->Advance(std::chrono::milliseconds(400));
  publish({Request(bobToken_)});
  ASSERT_TRUE(timer_set());
  EXPECT_EQ(looks, 1);
  clock->Advance(std::chrono::milliseconds(599));
  EXPECT_EQ(looks, 1);
  clock->Advance(std::chrono::milliseconds(1));
  // The record says "attempting" while the acquisition runs.
  ASSERT_TRUE(Eventually([&] { return HasRecord() && Record().find("\"state\": \"acquired\"") != std::string::npos; }));
  EXPECT_EQ(acquisitions, 1);

  // Claimed: looked at again a minute after that tick, not before.
  ASSERT_TRUE(timer_set());
  // The claim at 32 s was done, so the next look is due at 92 s; this step reaches only 91 s.
  clock->Advance(std::chrono::seconds(59));
  EXPECT_EQ(looks, 2);
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return looks == 3; }));
  // The third look meets the "acquired" receipt and takes no second lock.
  EXPECT_EQ(acquisitions, 1);
}

}  // namespace
}  // namespace tavrel::commit
