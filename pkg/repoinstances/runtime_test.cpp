// runtime_test.cpp: the steps every repository instance shares.
#include "pkg/repoinstances/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// Runs each form .svn can take through workingCopyMetadataAvailable. A missing entry makes lstat
// fail; a plain file and a link get past lstat but fail the S_ISDIR test, so only the real folder
// gives true.
TEST(WorkingCopyMetadata, OnlyARealFolderCounts) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& wc)> make;
    bool want;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& wc) { fs::create_directories(wc / ".svn"); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"file", [](const fs::path& wc) { WriteFile(wc / ".svn", "x"); }, false},
      {"link to a folder",
       [](const fs::path& wc) {
         fs::create_directories(wc / "elsewhere");
         // The link's target is a real folder, so a check that followed links would answer true
         // here. lstat reports the link itself, which is why false is wanted.
         fs::create_directory_symlink(wc / "elsewhere", wc / ".svn");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so the .svn made by one case cannot decide the next.
    TempDir tmp;
    c.make(tmp.path());
    EXPECT_EQ(workingCopyMetadataAvailable(tmp.path().string()), c.want);
  }
}

// Installs hooks on a repository state, marks the copy missing, then asks for the operations
// again. The answers show the refusal, and the counter shows that no old hook ran behind it.
TEST(MarkWorkingCopyMissing, TakesOutTheWorkingCopyHooksAndWaitsForTheCopy) {
  ipcserver::RepoState state(nullptr, "repo1", "srv1");
  state.initAttached("file:///r", "/w", "rw", "Repo");
  state.SetState("active");
  // Counts runs of the hooks that go through ok. The others do not count and are told apart by
  // their results: publish would return 7, for example, where an error is expected later.
  int called = 0;
  auto ok = [&] {
    ++called;
    return base::Ok();
  };
  ipcserver::testsupport::SetLockFuncs(
      state, [](const base::Context&, const std::vector<std::string>&) { return std::string("locked"); },
      [](const base::Context&, const std::vector<std::string>&) { return std::string("unlocked"); });
  ipcserver::testsupport::SetReservationReleaseFunc(
      state, [&](const base::Context&, const std::string&, const std::string&, bool) { return ok(); });
  ipcserver::testsupport::SetPublishFunc(
      state, [](const base::Context&, const std::string&) -> base::Result<int64_t> { return 7; });
  ipcserver::testsupport::SetDepthFunc(
      state, [&](const base::Context&, const std::string&, const std::string&) { return ok(); });
  ipcserver::testsupport::SetAdoptFunc(state, [&](const base::Context&, const std::string&, int64_t) { return ok(); });
  ipcserver::testsupport::SetLocalStatusFunc(state, [&](const base::Context&, const std::vector<std::string>&,
                                                        const ipcserver::LocalStatusConfirm&) { return ok(); });
  ipcserver::testsupport::SetLocalSubtreeStatusFunc(
      state, [&](const base::Context&, const std::string&, const ipcserver::LocalStatusConfirm&) { return ok(); });
  ipcserver::testsupport::SetLocalMetadataGuardFunc(
      state, [&](const base::Context&, const ipcserver::Operation&) { return ok(); });
  ipcserver::testsupport::SetIntentFuncs(
      state, [](const base::Context&) -> base::Result<contract::v1::IntentPlan> { return {}; },
      [](const base::Context&, const std::string&,
         const std::string&) -> base::Result<contract::v1::IntentApplyResult> { return {}; });
  // The first function answers true, so the false expected later for CommitRecoveryRequired cannot
  // come from it.
  ipcserver::testsupport::SetCommitRecoveryFuncs(
      state, [] { return true; },
      [](const base::Context&) -> base::Result<contract::v1::CommitRecoveryPlan> { return {}; },
      [](const base::Context&, const std::string&,
         const std::string&) -> base::Result<contract::v1::CommitRecoveryApplyResult> { return {}; });
  // Both hooks give answers that differ from those expected after the mark: the list holds n1 and
  // the acknowledgement fails, while later an empty list and a success are wanted.
  ipcserver::testsupport::SetNoticeFuncs(
      state,
      []() -> base::Result<std::vector<contract::v1::Notice>> {
        return std::vector<contract::v1::Notice>{contract::v1::Notice{.ID = "n1"}};
      },
      [](const std::string&) { return base::Fail("ack reached the hook"); });
  const base::Context ctx = base::Context::Background();
  // Without this check the lock refusal below would also pass if the hook had never been
  // installed.
  ASSERT_TRUE(state.Lock(ctx, {"a"})) << "the hooks are in place before";

  markWorkingCopyMissing(state);

  auto snap = state.Snapshot();
  EXPECT_EQ(snap.State, "interaction_required");
  EXPECT_EQ(snap.CurrentOperation, std::optional<std::string>("working_copy_missing"));
  EXPECT_THAT(state.Lock(ctx, {"a"}), FailsWith("lock not available for repo repo1"));
  EXPECT_THAT(state.Unlock(ctx, {"a"}), FailsWith("unlock not available for repo repo1"));
  EXPECT_THAT(state.ReleaseReservation(ctx, "a", "t", false), FailsContaining("reservation release not available"));
  EXPECT_THAT(state.Publish(ctx, "c"), FailsWith("publish not available for repo repo1"));
  EXPECT_THAT(state.SetDepth(ctx, "a", "empty"), FailsWith("working copy is not running"));
  EXPECT_THAT(state.Adopt(ctx, "a", 1), FailsWith("working copy is not running"));
  EXPECT_THAT(state.WithLocalStatus(ctx, {"a"}, nullptr), FailsWith("working copy is not running"));
  EXPECT_THAT(state.WithLocalSubtreeStatus(ctx, "a", nullptr), FailsWith("working copy is not running"));
  // Here ok is the guarded operation itself, not an installed hook. Running it would raise the
  // counter too, so the final zero also proves that a refused guard does not run its operation.
  EXPECT_THAT(state.WithLocalMetadataGuard(ctx, ok), FailsWith("working copy is not running"));
  // These hooks are not called; they are looked at directly, and an empty function converts to
  // false.
  EXPECT_FALSE(state.intentHooks().plan);
  EXPECT_FALSE(state.intentHooks().apply);
  EXPECT_FALSE(state.commitRecoveryHooks().plan);
  EXPECT_FALSE(snap.CommitRecoveryRequired);
  // Notices differ from the operations above: with the hooks gone they answer with success, an
  // empty list and an accepted acknowledgement, not with an error.
  auto notices = state.Notices();
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty());
  EXPECT_THAT(state.AckNotice("n1"), IsOk());
  EXPECT_EQ(called, 0);
}

// The operations the instance offered while the copy was there, each asked
// once the copy went missing: every one answers as if never installed.
TEST(MarkWorkingCopyMissing, RefusesEveryOperationThatReachesTheWorkingCopy) {
  ipcserver::RepoState state(nullptr, "repo1", "srv1");
  state.initAttached("file:///r", "/w", "rw", "Repo");
  // Each of the four functions installed below adds one, so the count is 4 after one call of each
  // and must stay 0 once the copy is missing.
  int called = 0;
  auto reached = [&] {
    ++called;
    return base::Ok();
  };
  ipcserver::testsupport::SetFileReleaseFunc(
      state, [&](const base::Context&, const std::string&, bool, const ipcserver::Operation&,
                 const ipcserver::Operation&) { return reached(); });
  ipcserver::testsupport::SetTreeMutationFunc(
      state, [&](const base::Context&, const std::string&, const std::string&, const watcher::TreeMoveSnapshot*,
                 const ipcserver::TreeMoveOperation&, const ipcserver::Operation&) { return reached(); });
  ipcserver::testsupport::SetFileDeleteFunc(
      state, [&](const base::Context&, const std::string&, const watcher::FileDeleteSnapshot*,
                 const ipcserver::FileDeleteOperation&, const ipcserver::Operation&) { return reached(); });
  // Returns a row, so that listed can tell this function's answer from the bare unknown snapshot.
  // It raises the counter itself because its result type differs from that of reached.
  state.SetReservationListFunc([&](const base::Context&) -> base::Result<ipcserver::ReservationSnapshot> {
    ++called;
    return ipcserver::ReservationSnapshot{.Reservations = {contract::v1::Reservation{.Path = "a"}}};
  });
  const base::Context ctx = base::Context::Background();
  // Brings the list call into the Status form of the table. An error is passed on and any snapshot
  // other than a bare Unknown = true becomes a failure, so success means the list is unknown and
  // has no rows.
  auto listed = [&]() -> base::Status {
    base::Result<ipcserver::ReservationSnapshot> snap = state.ListReservations(ctx);
    if (!snap) return base::Fail(snap.error());
    if (*snap != ipcserver::ReservationSnapshot{.Unknown = true}) return base::Fail("the list answered rows");
    return base::Ok();
  };
  auto noop = [] { return base::Ok(); };
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string want;  // "" for the unknown list without an error
  };
  // The calls hold state by reference, so the same table serves both before and after the mark.
  const std::vector<Case> cases = {
      {"file release", [&] { return state.WithFileRelease(ctx, "a", false, noop, {}); }, "working copy is not running"},
      {"tree mutation", [&] { return state.WithTreeMutation(ctx, "a", "b", nullptr, nullptr, nullptr); },
       "working copy is not running"},
      {"file delete", [&] { return state.WithFileDelete(ctx, "a", nullptr, nullptr, nullptr); },
       "working copy is not running"},
      {"reservation list", listed, ""},
  };

  // While the copy is there, each reaches what the instance installed.
  for (const Case& c : cases) base::IgnoreError(c.call(), "only whether it reached the port counts");
  // Four cases and four hooks give 4. A case that stopped short of its hook would be caught here,
  // instead of passing below as a refusal that has nothing to do with the missing copy.
  ASSERT_EQ(called, static_cast<int>(cases.size()));
  // Starts again from zero, so the last check counts only calls made after the mark.
  called = 0;

  markWorkingCopyMissing(state);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      EXPECT_THAT(c.call(), IsOk());
    } else {
      EXPECT_THAT(c.call(), FailsWith(c.want));
    }
  }
  EXPECT_EQ(called, 0);
}

using logCapture = tavrel::testing::LogToFile;

// Passes one network failure and one unrecognised failure through recordSyncFailure. Both must
// show up in the log, but only the second may reach the sink: the first classifies as NET-4007 and
// leaves lines empty, the second leaves exactly one line.
TEST(RecordSyncFailure, WritesEveryFailureButAnUnreachableNetworkAndLogsThemAll) {
  struct Case {
    std::string error;
    // Empty where the case does not fix a code; the log is then compared with whatever Classify
    // returns.
    std::string code;
    bool written;
  };
  const std::vector<Case> cases = {
      {"dial tcp 10.0.0.1:22: no route to host", "NET-4007", false},
      {"something else entirely", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir tmp;
    std::vector<std::string> lines;
    // The sink's writer only collects lines in memory, so the size of lines is the number of
    // entries written.
    errmap::Sink sink(
        [&](std::string_view line) {
          lines.emplace_back(line);
          return base::Ok();
        },
        "sync:repo1");
    std::string logged;
    {
      // The block ends this capture before the second one below starts with its own file, so each
      // log text belongs to a single call.
      logCapture capture(tmp / "log");
      recordSyncFailure(&sink, talk::With("sync:repo1"), "svn update failed", base::Error::New(c.error));
      logged = capture.Text();
    }
    // Classifies the same error text again, to build the expected log line from the code the
    // function itself would find.
    const errmap::Entry entry = errmap::Classify(base::Error::New(c.error));
    if (!c.code.empty()) {
      EXPECT_EQ(entry.Code.str(), c.code);
    }
    EXPECT_NE(logged.find("svn update failed [" + std::string(entry.Code.str()) + "]: " + c.error), std::string::npos)
        << logged;
    if (c.written) {
      ASSERT_EQ(lines.size(), 1u);
      // The scope comes from the sink's constructor; recordSyncFailure hands the sink nothing but
      // the classified entry.
      EXPECT_NE(lines[0].find(R"("scope":"sync:repo1")"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(entry.Code.str()), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // Without a sink the failure is still logged.
    logCapture capture(tmp / "log2");
    // The second case is the telling one: its entry is not a network failure, so only the null
    // check keeps Emit from being called.
    recordSyncFailure(nullptr, talk::With("sync:repo1"), "update failed", base::Error::New(c.error));
    EXPECT_NE(capture.Text().find("update failed ["), std::string::npos);
  }
}

// Takes the PID file through its life in order: replaced, removed, removed again, then blocked by
// something that cannot be removed. Each step relies on what the one before left on disk.
TEST(DaemonPID, IsWrittenWithTheProcessIdentifierAndRemovedOnce) {
  TempDir tmp;
  const std::string wc = tmp.path().string();
  EXPECT_EQ(tavrelDir(wc), tmp.path() / ".tavrel");
  EXPECT_EQ(stateDir(wc), tmp.path() / ".tavrel" / "state");
  // writeDaemonPID does not make this folder, so the test has to.
  fs::create_directories(stateDir(wc));
  const fs::path pid = stateDir(wc) / "daemon.pid";

  // Old content first, to show that the write replaces the whole file and neither appends nor
  // refuses.
  WriteFile(pid, "stale\n");
  ASSERT_THAT(writeDaemonPID(wc), IsOk());
  EXPECT_EQ(ReadFile(pid), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(pid.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_THAT(removeDaemonPID(wc), IsOk());
  EXPECT_FALSE(fs::exists(pid));
  EXPECT_THAT(removeDaemonPID(wc), IsOk()) << "a file already gone is no error";

  // Something that cannot be removed is.
  fs::create_directories(pid / "inside");
  // daemon.pid is now a folder with an entry in it, and remove deletes a folder only when it is
  // empty. The error is therefore not the missing-file one and comes back with the prefix.
  EXPECT_THAT(removeDaemonPID(wc), FailsContaining("remove daemon.pid"));
}

// Leaves the state folder out on purpose: the write must report the failure.
TEST(DaemonPID, WithoutTheStateFolderTheWriteFails) {
  TempDir tmp;
  EXPECT_FALSE(writeDaemonPID(tmp.path().string()));
  // The failed write must not have created the folder along the way either.
  EXPECT_FALSE(fs::exists(stateDir(tmp.path().string())));
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
