/*
 * Exercises the editing policy migration against a real Subversion repository, and the retry loop
 * around it with scripted migrations. The first group runs single attempts and judges them by the
 * returned retry flag, the policy file, the marking on the server, the log and the structured
 * error records. The second group needs no repository: the loop blocks while it waits for a wake,
 * so it mostly runs on a thread of its own while the test signals, counts attempts and waits with
 * a time limit. One test joins the two, deferring on a dirty working copy and finishing through
 * the loop after a commit.
 */
#include "pkg/repoinstances/editing_policy.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/passport/test_support.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using testing::HelperPath;

using tavrel::testing::LogCapture;

// The lines a structured error log received.
struct CapturedSink {
  // Guards lines, since a migration on the retry thread may emit while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback captures this, so the object must stay where it was built. The sink is declared
  // after the mutex and the lines, which therefore exist before it.
  std::shared_ptr<errmap::Sink> sink = errmap::NewSink(
      [this](std::string_view line) -> base::Status {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
        return base::Ok();
      },
      "passport:r");
  // Returns a copy made under the lock, so the caller can inspect it while more records arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Polls until cond holds, for at most 20 s.
bool EventuallyWithin20s(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The condition is tried before the deadline, so one that already holds succeeds without
  // sleeping.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// retryEditingPolicyMigration on a thread of its own, under a context the
// object ends (and then joins) when it goes.
class RetryTask {
 public:
  explicit RetryTask(std::function<void(const base::Context&)> body) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread uses this, so it starts last, once cancel_ is set. The context is captured by
    // value because the constructor's own binding is gone when it returns.
    thread_ = std::thread([this, ctx = ctx, body = std::move(body)] {
      body(ctx);
      // Fires only after the body has returned, so a finished task means the loop has really left,
      // with its slot and lock given back.
      done_.Fire();
    });
  }
  // The running thread holds a pointer to this object, so it may be neither copied nor moved.
  RetryTask(const RetryTask&) = delete;
  RetryTask& operator=(const RetryTask&) = delete;
  ~RetryTask() {
    // The cancel must come before the join: a loop waiting for a wake that never comes would
    // otherwise block the destructor for ever.
    cancel_();
    thread_.join();
  }
  bool Finished() const { return done_.Fired(); }
  bool WaitFinished() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    // Has a value only when the signal fired; a loop that hangs gives false after 20 s instead of
    // stalling the test run.
    const bool ok = base::Wait(ctx, {&done_}).has_value();
    cancel();
    return ok;
  }
  void Cancel() { cancel_(); }

 private:
  base::Signal done_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A working copy of a repository with two files, its state folder ready.
class EditingPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client below needs the helper's path. A skip in SetUp also keeps the test body from
    // running, so it never meets the unset members.
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_.emplace(std::move(*r));
    ASSERT_THAT(repo_->Commit({{"a.txt", "a\n"}, {"docs/b.txt", "b\n"}}, "initial"), IsOk());
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    fs::create_directories(stateDir(wc_));
    client::Options o;
    o.NativeSVNPath = HelperPath();
    o.Timeout = 60s;
    cli_ = client::New(o);
    cfg_.ID = "r";
    cfg_.RepoURL = repo_->url();
    cfg_.LocalPath = wc_;
  }

  // A null client means the real one and a null context the background one; tests pass their own
  // to script failures or a stop.
  bool Apply(bool passports, client::Client* c = nullptr, const base::Context* ctx = nullptr) {
    return applyEditingPolicyMigration(ctx ? *ctx : ctx_, cfg_, c ? *c : *cli_, wc_, stateDir(wc_), "inst-1", passports,
                                       sink_.sink.get(), logger_);
  }
  // A failed write of this file is only logged and does not change the answer of Apply, so tests
  // read the file itself.
  fs::path PolicyFile() { return stateDir(wc_) / kEditingPolicyFile; }
  // On failure -1 stands for no revision; the expectation has already marked the test as failed.
  long Youngest() {
    auto y = repo_->Youngest();
    EXPECT_THAT(y, IsOk());
    return y ? *y : -1;
  }
  // Asks the repository URL and not the working copy, so a marking that was set locally but never
  // committed does not show.
  std::string ServerMarking() {
    auto r = repo_->SvnOk({"propget", "-R", "svn:needs-lock", repo_->url()});
    EXPECT_THAT(r, IsOk());
    return r ? r->out : "";
  }

  base::Context ctx_ = base::Context::Background();
  talk::Logger logger_ = talk::With("repo:r");
  std::optional<svntest::Repo> repo_;
  std::string wc_;
  std::shared_ptr<client::Client> cli_;
  config::Repo cfg_;
  CapturedSink sink_;
};

TEST_F(EditingPolicyTest, TheAppliedPolicyFileFollowsEachCompletedMigration) {
  LogCapture log;
  // A repository whose policy was never lock-required still clears at
  // start: nothing to remove, so it completes at once.
  const long before = Youngest();
  EXPECT_FALSE(Apply(false));
  // A lone line feed is the empty policy, written when clearing completes. It differs from an
  // absent file, which means that no migration has completed yet.
  EXPECT_EQ(ReadFile(PolicyFile()), "\n");
  // With nothing to clear, no commit may be made, so the youngest revision stays the same.
  EXPECT_EQ(Youngest(), before);

  EXPECT_FALSE(Apply(true));
  EXPECT_EQ(ReadFile(PolicyFile()), "lock_required\n");
  struct stat st {};
  ASSERT_EQ(::stat(PolicyFile().c_str(), &st), 0);
  // The mask drops the file type and keeps the set-id and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(ServerMarking().find("a.txt - *"), std::string::npos);

  EXPECT_FALSE(Apply(false));
  EXPECT_EQ(ReadFile(PolicyFile()), "\n");
  EXPECT_EQ(ServerMarking(), "");
  // Completed migrations are silent: both the report and the notice of a partial run belong to
  // other outcomes.
  EXPECT_THAT(sink_.Lines(), ::testing::IsEmpty());
  EXPECT_EQ(log.Count("polityki blokad"), 0) << log.Text();
}

TEST_F(EditingPolicyTest, ADirtyWorkingCopyDefersWithOneRecordAndCompletesAfterTheNextPublication) {
  LogCapture log;
  WriteFile(fs::path(wc_) / "a.txt", "edited\n");
  // The uncommitted edit gives the dirty error, the one failure that asks for a retry. The policy
  // file is written only on full completion, so it must not exist yet.
  EXPECT_TRUE(Apply(true));
  EXPECT_FALSE(fs::exists(PolicyFile()));
  const std::string dirty = "working copy must be clean before edit-passport migration: a.txt (modified)";
  EXPECT_EQ(log.Count("włączenie polityki blokad odłożone: kopia robocza ma niezapisane zmiany (" + dirty + ")"), 1)
      << log.Text();

  const std::vector<std::string> lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto record = base::json::Decode(lines[0]);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ((*record)["scope"], "passport:r");
  EXPECT_EQ((*record)["code"], "POLICY-2201");
  EXPECT_EQ((*record)["key"], "policy.deferred");
  EXPECT_EQ((*record)["severity"], "WARN");
  EXPECT_EQ((*record)["hint"], "RETRY_BACKOFF");
  EXPECT_EQ((*record)["msg"], "Zmiana polityki blokad czeka na opublikowanie lokalnych zmian");
  EXPECT_EQ((*record)["details"], dirty);

  // The retry waits for a wake; the publication of the change comes first.
  base::WakeOne wake;
  tavrel::testing::TempDir locks;
  auto gate = runtime::NewHostGate(1, locks.path());
  auto mutex = runtime::NewRepoMutex(locks.path());
  // Declared after the wake, the gate and the mutex that its body uses by reference, so it is
  // destroyed, and its thread joined, before they go.
  RetryTask task([&](const base::Context& ctx) {
    retryEditingPolicyMigration(
        ctx, wake, gate.get(), mutex.get(), cfg_.RepoURL, {},
        [&](const base::Context& c) { return Apply(true, nullptr, &c); }, logger_);
  });
  svntest::SvnOptions in_wc;
  in_wc.cwd = wc_;
  // The commit must precede the wake. An attempt on the still dirty copy would be deferred again,
  // and this test sends no second wake.
  ASSERT_THAT(repo_->SvnOk({"commit", "-m", "publish", "a.txt"}, in_wc), IsOk());
  wake.Signal();
  ASSERT_TRUE(task.WaitFinished());
  EXPECT_EQ(log.Count("polityka blokad dokończona po publikacji"), 1) << log.Text();
  EXPECT_EQ(ReadFile(PolicyFile()), "lock_required\n");
  // The completing retry adds no record, so the one from the deferral remains alone.
  EXPECT_EQ(sink_.Lines().size(), 1u);
}

TEST_F(EditingPolicyTest, BorrowedFilesMakeTheMigrationPartial) {
  LogCapture log;
  // A lock held by another user makes the migration skip this file and go on with the rest: one
  // path is skipped, so Apply answers true and the policy file is not written.
  ASSERT_THAT(repo_->Lock("docs/b.txt", "bob"), IsOk());
  EXPECT_TRUE(Apply(true));
  EXPECT_EQ(log.Count("włączenie polityki blokad częściowe: 1 ścieżek jest wypożyczonych, dokończy się po ich "
                      "zwolnieniu"),
            1)
      << log.Text();
  EXPECT_FALSE(fs::exists(PolicyFile()));
  // A partial run is no error, so it is logged but leaves no structured record.
  EXPECT_THAT(sink_.Lines(), ::testing::IsEmpty());
  // The other file is marked already.
  EXPECT_NE(ServerMarking().find("a.txt - *"), std::string::npos);
}

TEST_F(EditingPolicyTest, AnotherFailureIsReportedAndNotRetried) {
  const base::Error cause = base::Error::New("svn: E170013: Unable to connect to a repository at URL");
  struct Case {
    bool passports;
    const char* line;
  };
  for (const Case& c : {Case{true, "włączenie polityki blokad nie powiodło się: "},
                        Case{false, "wyłączenie polityki blokad nie powiodło się: "}}) {
    SCOPED_TRACE(c.passports);
    LogCapture log;
    // Both directions share the fixture's sink, so it is emptied to let each expect exactly one
    // record.
    sink_.lines.clear();
    passport::testing::ListingClient broken(cli_);
    // Status and property listing both fail with the same cause, so whichever a direction meets
    // first, the report carries that cause.
    broken.status = [&](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
      return base::Fail(cause);
    };
    broken.prop_list = [&](const std::string&) -> base::Result<client::PropertyMap> { return base::Fail(cause); };
    // False although it failed: only a dirty working copy is retried after a publication, and this
    // waits for the next start.
    EXPECT_FALSE(Apply(c.passports, &broken));
    EXPECT_EQ(log.Count(c.line + cause.Message()), 1) << log.Text();
    const std::vector<std::string> lines = sink_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto record = base::json::Decode(lines[0]);
    ASSERT_THAT(record, IsOk());
    // Taken from the classifier and not written out, so the test checks that its entry reaches the
    // sink, whatever code it assigns.
    const errmap::Entry expected = errmap::Classify(cause);
    EXPECT_EQ((*record)["code"], expected.Code.str());
    EXPECT_EQ((*record)["key"], expected.Key.str());
    EXPECT_EQ((*record)["details"], cause.Message());
    EXPECT_FALSE(fs::exists(PolicyFile()));
  }
}

TEST_F(EditingPolicyTest, AMigrationCutShortByItsStopReportsNothing) {
  LogCapture log;
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  passport::testing::ListingClient stopping(cli_);
  stopping.status = [&](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    // Ends the context in the middle of the attempt and wraps its error. The migration keeps
    // silent only when both hold: the context has ended and the failure contains that very error.
    cancel();
    return base::Fail(base::Errorf("svn status: %w", ctx.Err().error()));
  };
  EXPECT_FALSE(Apply(true, &stopping, &ctx));
  EXPECT_EQ(log.Text(), "");
  EXPECT_THAT(sink_.Lines(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(PolicyFile()));
}

// The retry loop alone, with migrations and guards the test scripts.
class RetryTest : public ::testing::Test {
 protected:
  talk::Logger logger_ = talk::With("repo:r");
  base::WakeOne wake_;
  // Atomic because the loop's thread counts while the test reads.
  std::atomic<int> migrations_{0};
};

TEST_F(RetryTest, EachWakeGivesOneAttemptUntilOneCompletes) {
  LogCapture log;
  // The first attempt yields 1 < 2, which is true and means try again; the second yields 2 < 2,
  // false, and completes. Without gate, mutex or guard the operation runs directly.
  RetryTask task([&](const base::Context& ctx) {
    retryEditingPolicyMigration(
        ctx, wake_, nullptr, nullptr, "file:///r", {}, [&](const base::Context&) { return ++migrations_ < 2; },
        logger_);
  });
  // Never on a timer: nothing runs before the first wake.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(migrations_, 0);
  wake_.Signal();
  // The loop takes a wake before it migrates, so once the count is 1 the first wake is used up and
  // the next signal is a new one.
  ASSERT_TRUE(EventuallyWithin20s([&] { return migrations_ == 1; }));
  EXPECT_FALSE(task.Finished());
  EXPECT_EQ(log.Count("polityka blokad dokończona po publikacji"), 0);
  wake_.Signal();
  ASSERT_TRUE(task.WaitFinished());
  EXPECT_EQ(migrations_, 2);
  EXPECT_EQ(log.Count("polityka blokad dokończona po publikacji"), 1) << log.Text();
}

TEST_F(RetryTest, ARefusedWriteGuardWaitsForTheNextWake) {
  std::atomic<int> guards{0};
  const writeGuardFunc guard = [&](const base::Context&, const std::function<base::Status()>& op) -> base::Status {
    // Refuses without running the operation, as a busy writer would, so the first wake must leave
    // the migration count at 0 and the loop waiting.
    if (++guards == 1) return base::Fail("working copy writer is busy");
    return op();
  };
  RetryTask task([&](const base::Context& ctx) {
    retryEditingPolicyMigration(
        ctx, wake_, nullptr, nullptr, "file:///r", guard,
        [&](const base::Context&) {
          ++migrations_;
          return false;
        },
        logger_);
  });
  wake_.Signal();
  ASSERT_TRUE(EventuallyWithin20s([&] { return guards == 1; }));
  EXPECT_EQ(migrations_, 0);
  EXPECT_FALSE(task.Finished());
  wake_.Signal();
  ASSERT_TRUE(task.WaitFinished());
  EXPECT_EQ(guards, 2);
  EXPECT_EQ(migrations_, 1);
}

TEST_F(RetryTest, TheMigrationHoldsASlotAndTheRepositoryLock) {
  tavrel::testing::TempDir locks;
  auto gate = runtime::NewHostGate(1, locks.path());
  auto mutex = runtime::NewRepoMutex(locks.path());
  // Whether each could be taken from inside the migration.
  std::optional<bool> slot_free, repo_free;
  RetryTask task([&](const base::Context& ctx) {
    retryEditingPolicyMigration(
        ctx, wake_, gate.get(), mutex.get(), "file:///r", {},
        [&](const base::Context&) {
          // The migration itself runs under the only slot, so an acquire without a time limit
          // would wait for ever.
          auto [short_ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
          auto s = gate->Acquire(short_ctx);
          slot_free = s.has_value();
          if (s) (*s)();
          auto m = mutex->Lock(short_ctx, "file:///r");
          repo_free = m.has_value();
          if (m) (*m)();
          cancel();
          return false;
        },
        logger_);
  });
  wake_.Signal();
  ASSERT_TRUE(task.WaitFinished());
  // Compared with false and not merely tested: an optional that was never set would not be equal,
  // so this also shows that the probe ran.
  EXPECT_EQ(slot_free, false);
  EXPECT_EQ(repo_free, false);
  // Both are given back afterwards.
  auto s = gate->Acquire(base::Context::Background());
  ASSERT_THAT(s, IsOk());
  (*s)();
  auto m = mutex->Lock(base::Context::Background(), "file:///r");
  ASSERT_THAT(m, IsOk());
  (*m)();
}

TEST_F(RetryTest, ARefusedRepositoryLockGivesTheSlotBack) {
  // Fails the first lock and passes later ones to the real mutex, so the first attempt stops
  // between taking the slot and migrating.
  struct FlakyMutex : runtime::RepoMutex {
    std::shared_ptr<runtime::RepoMutex> real;
    std::atomic<int> calls{0};
    base::Result<runtime::Release> Lock(const base::Context& ctx, std::string_view url) override {
      if (++calls == 1) return base::Fail("lock folder unreadable");
      return real->Lock(ctx, url);
    }
  };
  tavrel::testing::TempDir locks;
  auto gate = runtime::NewHostGate(1, locks.path());
  FlakyMutex mutex;
  mutex.real = runtime::NewRepoMutex(locks.path());
  RetryTask task([&](const base::Context& ctx) {
    retryEditingPolicyMigration(
        ctx, wake_, gate.get(), &mutex, "file:///r", {},
        [&](const base::Context&) {
          ++migrations_;
          return false;
        },
        logger_);
  });
  wake_.Signal();
  ASSERT_TRUE(EventuallyWithin20s([&] { return mutex.calls == 1; }));
  // The one slot is free again although the attempt failed.
  auto [short_ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  // The call count rises before the failed lock returns, so the slot may still be held for a
  // moment; the 5 s allow for that. Success shows that the early return released it.
  auto s = gate->Acquire(short_ctx);
  ASSERT_THAT(s, IsOk());
  (*s)();
  cancel();
  EXPECT_EQ(migrations_, 0);
  // The test has handed its own slot back by now; with a single slot the second attempt could not
  // start otherwise.
  wake_.Signal();
  ASSERT_TRUE(task.WaitFinished());
  EXPECT_EQ(migrations_, 1);
}

TEST_F(RetryTest, TheEndOfTheContextEndsTheWait) {
  RetryTask task([&](const base::Context& ctx) {
    retryEditingPolicyMigration(
        ctx, wake_, nullptr, nullptr, "file:///r", {},
        [&](const base::Context&) {
          ++migrations_;
          // Asks for another try each time, so only the end of the context could stop this loop.
          return true;
        },
        logger_);
  });
  task.Cancel();
  ASSERT_TRUE(task.WaitFinished());
  EXPECT_EQ(migrations_, 0);

  // An ended context wins over a pending wake.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  wake_.Signal();
  // Runs on the test's own thread, as it must return at once. If the pending wake won, the
  // migration would complete in one attempt and show as a count of 1 instead of a hang.
  retryEditingPolicyMigration(
      ended, wake_, nullptr, nullptr, "file:///r", {},
      [&](const base::Context&) {
        ++migrations_;
        return false;
      },
      logger_);
  EXPECT_EQ(migrations_, 0);
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
