/*
 * Drives anchorShell through its public calls with a real store, a scripted helper and pipes in
 * place of provider processes. A start hands out the write end of a pipe and the fixture keeps the
 * read end, so a drain that closes the input is seen by the Serve thread, which then ends the
 * slot. Tests steer the outcome by changing the helper's answers and the fixture's counters and
 * flags, then look at the queue, the lock and the recorded helper calls.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/anchorshell/shell_test_support.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorshell {
namespace {

using namespace std::chrono_literals;
using testsupport::Anchor;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// The keep loop's side of a provider: a pipe stands in for the connect
// process's standard input (the real connect needs a mounted sync root);
// the provider "exits" when it reads the end of its input.
struct fakeProvider {
  // Owned here; Serve borrows the bare number.
  base::UniqueFd readEnd;
  // The same object goes to the shell, so its stop function closes the very pipe that Serve reads.
  std::shared_ptr<anchorbridge::helperInput> input;
};

// The hooks set in Make capture this fixture, so a shell must not outlive it.
class ShellRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (dir_.path() / "anchor").string();
    record_ = Anchor("op1", folder_);
    store_ = testsupport::StoreOf(dir_.path(), {record_});
  }

  // Counters and flags are read through the hooks at call time, so a test can change moves_,
  // creations_ or enabled_ after the shell is built.
  std::unique_ptr<anchorShell> Make(bool withLock = true) {
    shellDeps d;
    d.lifecycle = store_;
    // Without the lock, enterShellIntent takes its early way out and neither counts nor waits.
    if (withLock) d.localIntentMu = lock_;
    d.creationWaiters = [this] { return creations_.load(); };
    d.moveWaiters = &moves_;
    d.virtualEnabled = [this](const std::string& server) { return server == "s1" && enabled_; };
    d.wake = [this] { wakes_++; };
    d.helper = "/opt/tavrel/tavrel-cfapi";
    d.call = helper_.Runner();
    d.anchorIcon = [] { return base::Result<std::string>("/data/tavrel-anchor.ico"); };
    d.pendingLocalTransaction = [](const std::filesystem::path&) { return false; };
    // Each start opens a fresh pipe: fds[0] stays in providers_ and fds[1] becomes the input that
    // the shell may close.
    d.startHelper =
        [this](const base::Context&, const std::filesystem::path&, const std::filesystem::path&,
               std::shared_ptr<anchorbridge::fetchTraceSession>) -> base::Result<anchorbridge::anchorHelperStreams> {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe");
      std::lock_guard lock(mu_);
      providers_.push_back({base::UniqueFd(fds[0]), std::make_shared<anchorbridge::helperInput>(fds[1])});
      anchorbridge::anchorHelperStreams s;
      s.input = providers_.back().input;
      return s;
    };
    d.timings.attempt = 2s;
    // Must stay above the 50ms bound in the intent test, which tells a refusal at once from one
    // that waited out this limit.
    d.timings.intentLimit = 60ms;
    d.timings.intentPoll = 5ms;
    d.timings.startWait = 50ms;
    return std::make_unique<anchorShell>(std::move(d));
  }

  // Serves a started provider until its input ends, then reports its end
  // as the keep loop does.
  std::thread Serve(registeredHelper started, bool* drained) {
    // Takes the newest provider, so call this right after the start it belongs to. The descriptor
    // stays owned by providers_, and the thread must be joined before the fixture goes.
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = providers_.back().readEnd.get();
    }
    return std::thread([fd, started = std::move(started), drained] {
      char c;
      // Nothing is written to the pipe, so read blocks until the write end closes and then returns
      // 0.
      while (::read(fd, &c, 1) > 0) {
      }
      *drained = started.providerFinished();
    });
  }

  tavrel::testing::TempDir dir_;
  std::string folder_;
  localrepo::Record record_;
  std::shared_ptr<localrepo::Store> store_;
  std::shared_ptr<testsupport::testLock> lock_ = std::make_shared<testsupport::testLock>();
  std::atomic<uint32_t> creations_{0}, moves_{0};
  std::atomic<int> wakes_{0};
  bool enabled_ = true;
  testsupport::scriptedHelper helper_;
  std::mutex mu_;
  std::vector<fakeProvider> providers_;
};

TEST_F(ShellRegistrationTest, AQueuedRegistrationDrainsTheProviderRegistersAndLetsItStartAgain) {
  auto shell = Make();
  auto ctx = base::Context::Background();
  auto started = shell->startRegisteredAnchorHelper(ctx, record_);
  ASSERT_TRUE(started.has_value()) << base::ErrorText(started);
  bool drained = false;
  std::thread keep = Serve(std::move(*started), &drained);

  // Changes the store but not record_, which keeps its old visibility. The "1" expected below can
  // thus come only from the record read again under the lock.
  auto saved = store_->SetExplorerShortcut(record_.OperationID, true);
  ASSERT_TRUE(saved.has_value()) << base::ErrorText(saved);
  EXPECT_TRUE(shell->enqueue(record_));
  EXPECT_FALSE(shell->enqueue(record_));
  EXPECT_EQ(wakes_.load(), 1);
  // A new provider cannot begin while the registration is pending.
  EXPECT_THAT(shell->shellQueue().beginProvider(record_), FailsWith("working copy writer is busy"));

  // Needs the keep thread: the drain closes the input, the thread sees the end and finishes the
  // slot, and then the registration goes on. Without the thread the drain would wait out the 2s
  // attempt.
  EXPECT_THAT(shell->reconcileShellQueueFor(ctx, nullptr), IsOk());
  keep.join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(shell->shellQueue().pending().empty());
  EXPECT_FALSE(lock_->held.load());
  ASSERT_FALSE(helper_.calls.empty());
  // The saved visibility of the current record is applied.
  EXPECT_EQ(helper_.calls.back(),
            (std::vector<std::string>{"shell-register", "--root", folder_, "--identity", "s1\x1frepo-op1", "--icon",
                                      "/data/tavrel-anchor.ico", "--visible", "1"}));

  auto again = shell->startRegisteredAnchorHelper(ctx, record_);
  ASSERT_TRUE(again.has_value()) << base::ErrorText(again);
  EXPECT_FALSE(again->providerFinished());  // went offline by itself
}

TEST_F(ShellRegistrationTest, AStartAppliesItsOwnQueuedEntryFirst) {
  auto shell = Make();
  ASSERT_TRUE(shell->enqueue(record_));
  auto started = shell->startRegisteredAnchorHelper(base::Context::Background(), record_);
  ASSERT_TRUE(started.has_value()) << base::ErrorText(started);
  // The first three calls belong to the queued registration; the second info is the start's own
  // check before it connects.
  EXPECT_EQ(helper_.Verbs(), (std::vector<std::string>{"info", "version", "shell-register", "info"}));
  started->providerFinished();
}

TEST_F(ShellRegistrationTest, StartRefusals) {
  struct Case {
    const char* name;
    int64_t status;
    bool ours;
    const char* want;
  };
  // Each case breaks one check. Status 1 is neither of the two values that mean no provider, and
  // the foreign root has status 0, so ownership alone refuses it.
  for (const Case& c : {Case{"connected", 1, true, "working copy writer is busy"},
                        Case{"foreign", 0, false, "cannot verify Tavrel root before connect: not_ours 0x80070005"}}) {
    SCOPED_TRACE(c.name);
    auto shell = Make();
    // The scripted helper is shared by both rounds, so each one sets all four fields anew.
    helper_.answers["info"].status = c.status;
    helper_.answers["info"].ours = c.ours;
    helper_.answers["info"].error = "not_ours";
    helper_.answers["info"].hresult = "0x80070005";
    EXPECT_THAT(shell->startRegisteredAnchorHelper(base::Context::Background(), record_), FailsWith(c.want));
    // The slot and the intent are given back.
    EXPECT_FALSE(shell->shellQueue().providerActive(record_));
    EXPECT_FALSE(lock_->held.load());
  }
}

// Each step mends the previous failure, so the next run gets one check further: provider status,
// helper feature, then the registration itself.
TEST_F(ShellRegistrationTest, RegistrationFailuresKeepTheEntryAndStaleOnesVanish) {
  auto shell = Make();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(shell->enqueue(record_));

  helper_.answers["info"].status = 1;  // a provider is still connected
  EXPECT_THAT(shell->reconcileShellQueueFor(ctx, nullptr), FailsWith("working copy writer is busy"));
  helper_.answers["info"].status = 0xC0000001;
  // The feature for hiding obsolete entries does not stand in for the visibility one, since the
  // names must match exactly.
  helper_.answers["version"].features = {"shell_hide_obsolete_v1"};
  EXPECT_THAT(shell->reconcileShellQueueFor(ctx, nullptr), FailsWith("Explorer visibility requires an updated helper"));
  helper_.answers["version"].features = {"shell_visibility_v1"};
  helper_.answers["shell-register"].ok = false;
  helper_.answers["shell-register"].error = "shell_register";
  helper_.answers["shell-register"].hresult = "0x80004005";
  EXPECT_THAT(shell->reconcileShellQueueFor(ctx, nullptr),
              FailsWith("Explorer registration not confirmed: shell_register 0x80004005"));
  // A waiting move is noticed before any helper call, so the refusing shell-register answer left
  // from above is not reached.
  moves_ = 1;
  EXPECT_THAT(shell->reconcileShellQueueFor(ctx, nullptr), FailsWith("working copy writer is busy"));
  moves_ = 0;
  // Four failed runs have left the one entry in place.
  EXPECT_EQ(shell->shellQueue().pending().size(), 1u);

  enabled_ = false;  // the server's preference was turned off
  // With the server disabled the record is no longer current, so the step reports stale, and the
  // queue drops the entry and answers success.
  EXPECT_THAT(shell->reconcileShellQueueFor(ctx, nullptr), IsOk());
  EXPECT_TRUE(shell->shellQueue().pending().empty());
}

TEST_F(ShellRegistrationTest, TheShellIntentGivesWayAndIsBounded) {
  auto ctx = base::Context::Background();
  {
    auto unlocked = Make(false);
    auto leave = unlocked->enterShellIntent(ctx);
    ASSERT_TRUE(leave.has_value());
    (*leave)();
  }
  auto shell = Make();
  // The lock is free here, so the waiting creation alone causes the refusal.
  creations_ = 1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(shell->enterShellIntent(ctx), FailsWith("working copy writer is busy"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);  // at once, not after the limit
  creations_ = 0;

  auto other = lock_->TryEnter();
  ASSERT_TRUE(other.has_value());
  EXPECT_THAT(shell->enterShellIntent(ctx), FailsWith("working copy writer is busy"));  // the limit ran out
  // The failed attempt has taken back its count.
  EXPECT_EQ(shell->shellWaiters().load(), 0u);

  // Released while the intent waits: it gets the lock, counted meanwhile.
  std::thread releaser([&] {
    while (shell->shellWaiters().load() == 0) std::this_thread::yield();
    (*other)();
  });
  // The lock is still held when this begins, and the releaser lets go only after it sees the
  // waiter counted. Success therefore proves that polling picks up a lock freed during the wait.
  auto leave = shell->enterShellIntent(ctx);
  releaser.join();
  ASSERT_TRUE(leave.has_value()) << base::ErrorText(leave);
  EXPECT_TRUE(lock_->held.load());
  (*leave)();
  EXPECT_FALSE(lock_->held.load());

  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // The context's own error comes back, not busy, although the lock is free.
  EXPECT_THAT(shell->enterShellIntent(ended), FailsWith("context canceled"));
}

}  // namespace
}  // namespace tavrel::anchorshell
