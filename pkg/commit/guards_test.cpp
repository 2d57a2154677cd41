// guards_test.cpp: the working-copy operation guards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Drives a service's working-copy guards through their permitted and refused cases, and checks
// both the error and whether the callback ran. The fixture's scripted client reports each asked
// path as "normal", so a refusal in a test comes from the state that test sets up, not from the
// file status. Tests replace cli->status to fail, to end a context or to start a competing write
// in the middle of a read. Refusals are compared by error identity where callers share one busy or
// canceled error, and by text where the message tells the cause.
struct GuardFixture : ServiceFixture<> {
  GuardFixture() {
    cli->status = [](const std::vector<std::string>& paths) {
      std::vector<client::StatusEntry> out;
      for (const auto& p : paths) out.push_back({p, "normal", "none", false});
      return base::Result<std::vector<client::StatusEntry>>(out);
    };
    Bind();
  }
  std::string W() { return wc.string(); }
};

base::Status Ok() { return base::Ok(); }

// The batch limit from both sides: f0 to f63 are 64 paths and pass, adding f64 makes 65 and is
// refused, and so is an empty list.
TEST_F(GuardFixture, StatusBatchBounds) {
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) paths.push_back("f" + std::to_string(i));
  size_t seen = 0;
  ASSERT_TRUE(svc.WithLocalStatus(ctx, W(), paths, [&](const std::vector<client::StatusEntry>& e) {
    seen = e.size();
    return base::Ok();
  }));
  EXPECT_EQ(seen, 64u);
  paths.push_back("f64");
  auto confirm = [](const std::vector<client::StatusEntry>&) { return base::Ok(); };
  EXPECT_EQ(svc.WithLocalStatus(ctx, W(), paths, confirm).error().Message(), "invalid local status batch");
  EXPECT_EQ(svc.WithLocalStatus(ctx, W(), {}, confirm).error().Message(), "invalid local status batch");
  // Only the 64-path call reached the client, so both bad sizes are refused before a status is
  // read.
  EXPECT_EQ(cli->status_calls, 1);
}

TEST_F(GuardFixture, HeldLockRefusesStatusAndMakesWritesWait) {
  // A two-way handshake: inside tells that the holder's callback runs under the lock, release
  // keeps it there until the test lets go.
  std::promise<void> inside, release;
  auto holder = std::async(std::launch::async, [&] {
    return svc.WithWorkingCopyWrite(ctx, W(), [&] {
      inside.set_value();
      release.get_future().wait();
      return base::Ok();
    });
  });
  // Without this wait the guards below could run before the holder has the lock, and would then
  // succeed.
  inside.get_future().wait();
  auto confirm = [](const std::vector<client::StatusEntry>&) { return base::Ok(); };
  // These two must answer at once. Were they to wait for the lock, the test would hang, since
  // release is set only further down on this same thread.
  EXPECT_TRUE(base::Is(svc.WithLocalStatus(ctx, W(), {"a"}, confirm).error(), ErrLocalStatusBusy()));
  EXPECT_TRUE(base::Is(svc.WithLocalMetadataGuard(ctx, W(), Ok).error(), ErrLocalStatusBusy()));
  // Atomic because this thread reads it while the waiter's task may still be running.
  std::atomic<bool> wrote{false};
  auto waiter = std::async(std::launch::async, [&] {
    return svc.WithWorkingCopyWrite(ctx, W(), [&] {
      wrote = true;
      return base::Ok();
    });
  });
  // Gives the second write time to reach the lock. A slow start of its task cannot fail the check
  // below, as wrote stays false either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wrote.load());
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(wrote.load());
}

TEST_F(GuardFixture, RefusalsInOrder) {
  auto confirm = [](const std::vector<client::StatusEntry>&) { return base::Ok(); };
  // Another root.
  EXPECT_TRUE(base::Is(svc.WithWorkingCopyWrite(ctx, "/elsewhere", Ok).error(), ErrLocalStatusBusy()));
  EXPECT_TRUE(base::Is(svc.WithLocalStatus(ctx, "/elsewhere", {"a"}, confirm).error(), ErrLocalStatusBusy()));
  // Recovery flag before journals.
  WriteFile(StateDir(wc) / kRemoteFileDeleteJournal, "{}");
  // The journal file and the flag are now both present, so the text each guard returns shows which
  // of the two it looks at first.
  ServiceTestPeer(svc).workingRecoveryRequired() = true;
  std::vector<std::function<base::Status()>> guards = {
      [&] { return svc.WithWorkingCopyWrite(ctx, W(), Ok); },
      [&] { return svc.WithLocalStatus(ctx, W(), {"a"}, confirm); },
      [&] { return svc.WithLocalSubtreeStatus(ctx, W(), "a", confirm); },
      [&] { return svc.WithLocalMetadataGuard(ctx, W(), Ok); }};
  for (const auto& guard : guards) {
    EXPECT_EQ(base::ErrorText(guard()), "unfinished local SVN operation is awaiting recovery");
  }
  ServiceTestPeer(svc).workingRecoveryRequired() = false;
  // With the flag cleared and the journal still there, the same four guards now name the pending
  // deletion.
  for (const auto& guard : guards) EXPECT_EQ(base::ErrorText(guard()), "local file deletion recovery is pending");
  // Removed so that the refusals below come from their own cause and not from the journal.
  fs::remove(StateDir(wc) / kRemoteFileDeleteJournal);
  svc.setCommitWriterBlocked(true);
  EXPECT_TRUE(base::Is(svc.WithWorkingCopyWrite(ctx, W(), Ok).error(), ErrLocalStatusBusy()));
  svc.setCommitWriterBlocked(false);
  // A missing callback counts as busy for a write, while the metadata guard has a message of its
  // own for it.
  EXPECT_TRUE(base::Is(svc.WithWorkingCopyWrite(ctx, W(), nullptr).error(), ErrLocalStatusBusy()));
  EXPECT_EQ(svc.WithLocalMetadataGuard(ctx, W(), nullptr).error().Message(), "missing metadata operation");
  // The empty path is judged before the client's abilities: this client has no subtree status, and
  // a path such as "a" gives "unsupported operation" instead.
  EXPECT_EQ(svc.WithLocalSubtreeStatus(ctx, W(), "", confirm).error().Message(), "invalid subtree observation");
}

TEST_F(GuardFixture, ContextEndingBeforeOrDuringTheRead) {
  auto [c, cancel] = base::Context::WithCancel(ctx);
  cancel();
  bool called = false;
  auto confirm = [&](const std::vector<client::StatusEntry>&) {
    called = true;
    return base::Ok();
  };
  EXPECT_TRUE(base::Is(svc.WithLocalStatus(c, W(), {"a"}, confirm).error(), base::ErrCanceled()));
  EXPECT_TRUE(base::Is(svc.WithWorkingCopyWrite(c, W(), Ok).error(), base::ErrCanceled()));
  auto [c2, cancel2] = base::Context::WithCancel(ctx);
  // The read ends its own context and still returns a successful, empty answer, so only a check
  // made after the read can refuse it.
  cli->status = [&, cancel2](const std::vector<std::string>&) {
    cancel2();
    return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
  };
  EXPECT_TRUE(base::Is(svc.WithLocalStatus(c2, W(), {"a"}, confirm).error(), base::ErrCanceled()));
  // Covers both cases above: confirm ran neither for the context that ended early nor for the one
  // that ended during the read.
  EXPECT_FALSE(called);
  // A read failure is passed back unchanged.
  cli->status = [](const std::vector<std::string>&) {
    return base::Result<std::vector<client::StatusEntry>>(base::Fail("svn status failed: boom"));
  };
  EXPECT_EQ(svc.WithLocalStatus(ctx, W(), {"a"}, confirm).error().Message(), "svn status failed: boom");
}

TEST_F(GuardFixture, NoClientAndNoSubtreeCapability) {
  auto confirm = [](const std::vector<client::StatusEntry>&) { return base::Ok(); };
  EXPECT_EQ(svc.WithLocalSubtreeStatus(ctx, W(), "a", confirm).error().Message(), "unsupported operation");
  bool ran = false;
  ASSERT_TRUE(svc.WithLocalMetadataGuard(ctx, W(), [&] {
    ran = true;
    return base::Ok();
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(
      svc.WithLocalMetadataGuard(ctx, W(), [] { return base::Status(base::Fail("op failed")); }).error().Message(),
      "op failed");
  // Bound to the same root but given no client: the status and metadata guards refuse as busy,
  // while a plain write needs none and runs.
  Service bare;
  bare.BindWorkingCopy("r", W());
  EXPECT_TRUE(base::Is(bare.WithLocalStatus(ctx, W(), {"a"}, confirm).error(), ErrLocalStatusBusy()));
  EXPECT_TRUE(base::Is(bare.WithLocalMetadataGuard(ctx, W(), Ok).error(), ErrLocalStatusBusy()));
  EXPECT_TRUE(bare.WithWorkingCopyWrite(ctx, W(), Ok));
}

TEST_F(GuardFixture, NestedGuardIsRefusedAsBusy) {
  auto confirm = [](const std::vector<client::StatusEntry>&) { return base::Ok(); };
  // The inner guard asks for the lock its own caller holds. Waiting would never end, so it
  // refuses, and the write guard hands that error out as its own result.
  auto st = svc.WithWorkingCopyWrite(ctx, W(), [&] { return svc.WithLocalStatus(ctx, W(), {"a"}, confirm); });
  EXPECT_TRUE(base::Is(st.error(), ErrLocalStatusBusy()));
}

// While a file delete waits for its decision the kernel holds the file's
// folder, and a status read there cannot end before the decision does,
// which needs the lock: a guard reads without it. An operation that takes
// the lock meanwhile is not kept waiting, and the guard's answer, read
// before that operation, is refused instead of confirmed.
TEST_F(GuardFixture, AnOperationDuringTheStatusReadTakesTheLockAndTheAnswerIsRefused) {
  bool wrote = false;
  bool decided = false;
  cli->status = [&](const std::vector<std::string>& paths) {
    auto other = std::async(std::launch::async, [&] {
      return svc.WithWorkingCopyWrite(ctx, W(), [&] {
        wrote = true;
        return base::Ok();
      });
    });
    // True only if the write finished while this status read was still open, which it can do only
    // when the guard reads without the lock.
    decided = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::vector<client::StatusEntry> out;
    for (const auto& p : paths) out.push_back({p, "normal", "none", false});
    return base::Result<std::vector<client::StatusEntry>>(out);
  };
  bool confirmed = false;
  auto confirm = [&](const std::vector<client::StatusEntry>&) {
    confirmed = true;
    return base::Ok();
  };
  base::Status st = svc.WithLocalStatus(ctx, W(), {"a"}, confirm);
  ASSERT_TRUE(decided) << "the write waited for the status read";
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(base::Is(st.error(), ErrLocalStatusBusy()));
  EXPECT_FALSE(confirmed);
  // Read with nothing in between, the answer is confirmed.
  cli->status = [](const std::vector<std::string>& paths) {
    std::vector<client::StatusEntry> out;
    for (const auto& p : paths) out.push_back({p, "normal", "none", false});
    return base::Result<std::vector<client::StatusEntry>>(out);
  };
  // Same path and same confirm as before, so the earlier refusal is owed to the write in between.
  ASSERT_TRUE(svc.WithLocalStatus(ctx, W(), {"a"}, confirm));
  EXPECT_TRUE(confirmed);
}

}  // namespace
}  // namespace tavrel::commit
