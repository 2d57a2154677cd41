// detach_run_test.cpp: the metadata removal of a detach in real folders (its
// refusals before anything is removed, the retry and its hint), and the names
// a deletion derives from its detach operation.
#include "pkg/provisioner/detach_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::provisioner::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;

// Well formed, so it passes the UUID check and each refusal below comes from the folder, except
// where a test passes another value.
constexpr char kDetach[] = "3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

class MetadataCleanup : public ::testing::Test {
 protected:
  // The temporary folder may itself lie under a link. Without the canonical form, the removal
  // would refuse each such path as having a symlinked parent.
  void SetUp() override { root_ = fs::canonical(tmp_.path()); }

  // A working copy with both metadata folders and one user file.
  fs::path WorkingCopy(const std::string& name) {
    const fs::path wc = root_ / name;
    WriteFile(wc / ".svn" / "wc.db", "db");
    WriteFile(wc / ".tavrel" / "state" / "working-copy.json", "{}");
    WriteFile(wc / "notes.txt", "mine\n");
    return wc;
  }

  ::tavrel::testing::TempDir tmp_;
  // Filled in SetUp. The environment members below read tmp_.path() in their initialisers, so tmp_
  // has to stay declared before them.
  fs::path root_;
  // The shell's notifications and the cloud-files service are the test's own.
  ::tavrel::testing::ScopedEnv notify_{"TAVREL_SHELL_NOTIFY_LOG", (tmp_.path() / "notify.log").string()};
  ::tavrel::testing::ScopedEnv run_{"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()};
  ::tavrel::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(MetadataCleanup, RemovesBothMetadataFoldersAndKeepsTheUserFiles) {
  const fs::path wc = WorkingCopy("wc");
  ASSERT_THAT(stripWorkingCopyMetadata(wc.string(), kDetach), IsOk());
  EXPECT_FALSE(fs::exists(wc / ".svn"));
  EXPECT_FALSE(fs::exists(wc / ".tavrel"));
  EXPECT_EQ(::tavrel::testing::ReadFile(wc / "notes.txt"), "mine\n");
  // Again, and for a folder that is gone: nothing to do.
  EXPECT_THAT(stripWorkingCopyMetadata(wc.string(), kDetach), IsOk());
  EXPECT_THAT(stripWorkingCopyMetadata((root_ / "gone").string(), kDetach), IsOk());
}

TEST_F(MetadataCleanup, TheFolderDecorationGoesFirstAndAForeignOneStays) {
  const fs::path wc = WorkingCopy("wc");
  // This decoration is the managed one, which the removal is expected to take away; the second
  // folder gets one written by hand.
  ASSERT_THAT(folderdecor::MarkManagedFolder(wc.string(), "/opt/icons/tavrel-folder.ico"), IsOk());
  ASSERT_TRUE(fs::exists(wc / "desktop.ini"));
  ASSERT_THAT(stripWorkingCopyMetadata(wc.string(), kDetach), IsOk());
  EXPECT_FALSE(fs::exists(wc / "desktop.ini"));
  auto notes = winlayer::ReadShellNotifications(tmp_.path() / "notify.log");
  ASSERT_THAT(notes, IsOk());
  // Marking and unmarking leave two notifications together, and the last one must name this
  // folder.
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ(notes->back(),
            (winlayer::ShellNotification{winlayer::kShcneUpdateDir, winlayer::kShcnfPathW, wc.string()}));

  const fs::path mine = WorkingCopy("mine");
  WriteFile(mine / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");
  ASSERT_THAT(stripWorkingCopyMetadata(mine.string(), kDetach), IsOk());
  EXPECT_EQ(::tavrel::testing::ReadFile(mine / "desktop.ini"), "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");

  // A decoration that cannot be taken away keeps the metadata.
  const fs::path odd = WorkingCopy("odd");
  // A directory in the place of the file makes the unmarking fail, which happens before the
  // removal loop is reached.
  fs::create_directory(odd / "desktop.ini");
  EXPECT_THAT(stripWorkingCopyMetadata(odd.string(), kDetach),
              FailsWith("restore ordinary folder icon: folder decoration is not a regular file"));
  EXPECT_TRUE(fs::exists(odd / ".svn"));
  EXPECT_TRUE(fs::exists(odd / ".tavrel"));

  // A refused metadata entry leaves the decoration as it was.
  const fs::path linked = WorkingCopy("linked");
  ASSERT_THAT(folderdecor::MarkManagedFolder(linked.string(), "/opt/icons/tavrel-folder.ico"), IsOk());
  fs::remove_all(linked / ".svn");
  // The target still exists, because the refused step above kept it. The refusal is thus due to
  // the link itself and not to a missing target.
  fs::create_directory_symlink(root_ / "odd" / ".svn", linked / ".svn");
  EXPECT_THAT(stripWorkingCopyMetadata(linked.string(), kDetach),
              FailsWith(base::Sprintf("%s is not a real metadata directory", (linked / ".svn").string())));
  // Holds only because both entries are inspected before the folder is unmarked.
  EXPECT_TRUE(fs::exists(linked / "desktop.ini"));
}

TEST_F(MetadataCleanup, RefusalsRemoveNothing) {
  const fs::path wc = WorkingCopy("wc");
  // The link leads to a good working copy, so only the look at the link itself can refuse it.
  fs::create_symlink(wc, root_ / "link");
  const fs::path linkedSVN = WorkingCopy("linked-svn");
  fs::remove_all(linkedSVN / ".svn");
  fs::create_directories(root_ / "elsewhere" / ".svn");
  // The target lies outside the working copy, and its survival is checked at the end.
  fs::create_directory_symlink(root_ / "elsewhere" / ".svn", linkedSVN / ".svn");
  const fs::path fileTavrel = root_ / "file-tavrel";
  WriteFile(fileTavrel / ".svn" / "wc.db", "db");
  // The bad entry is the second one in removal order. The first is a good folder, so its survival
  // shows that nothing is removed until both have passed.
  WriteFile(fileTavrel / ".tavrel", "not a folder");
  WriteFile(root_ / "plain-file", "x");
  const fs::path pending = WorkingCopy("pending");
  // The journal file in the state folder is what makes the working copy count as having a pending
  // mutation.
  WriteFile(commit::StateDir(pending) / commit::kFileReleaseJournal, "{}");

  struct Case {
    std::string folder;
    std::string detach;
    std::string want;
  };
  // Each case gets past the checks that come before the one it names; the malformed identifier,
  // for instance, is paired with a good folder.
  const std::vector<Case> cases = {
      {"relative/wc", kDetach, "refusing metadata cleanup outside a specific working-copy directory"},
      {"/", kDetach, "refusing metadata cleanup outside a specific working-copy directory"},
      {wc.string(), "not-a-uuid", "repository detach operation ID must be UUID"},
      {(root_ / "plain-file").string(), kDetach, "working copy root must be an absolute real directory"},
      {(root_ / "link").string(), kDetach, "working copy root must be an absolute real directory"},
      {linkedSVN.string(), kDetach, (linkedSVN / ".svn").string() + " is not a real metadata directory"},
      {fileTavrel.string(), kDetach, (fileTavrel / ".tavrel").string() + " is not a real metadata directory"},
      {pending.string(), kDetach, commit::LocalMutationPendingError(pending).Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_THAT(stripWorkingCopyMetadata(c.folder, c.detach), FailsWith(c.want));
  }
  // Looked at after all the cases, so a removal by any of them would show here.
  EXPECT_TRUE(fs::exists(wc / ".svn"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / ".svn"));
  EXPECT_TRUE(fs::exists(linkedSVN / ".tavrel"));
  EXPECT_TRUE(fs::exists(fileTavrel / ".svn" / "wc.db"));
  EXPECT_TRUE(fs::exists(pending / ".svn"));
}

TEST_F(MetadataCleanup, AFolderUnderALinkedParentIsRefused) {
  const fs::path wc = WorkingCopy("real/wc");
  fs::create_directory_symlink(root_ / "real", root_ / "via");
  // The last component is a real directory and passes lstat. Only the resolved path, "real/wc"
  // instead of "via/wc", gives the link away.
  EXPECT_THAT(stripWorkingCopyMetadata((root_ / "via" / "wc").string(), kDetach),
              FailsWith("working copy cleanup refuses a symlinked parent"));
  EXPECT_TRUE(fs::exists(wc / ".svn"));
}

TEST_F(MetadataCleanup, TheHomeFolderIsRefused) {
  const fs::path home = WorkingCopy("home");
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  // The status is kept and judged only after HOME is restored. An unset HOME is told apart from an
  // empty one, so later tests find the environment as it was.
  base::Status st = stripWorkingCopyMetadata(home.string(), kDetach);
  if (saved) {
    ::setenv("HOME", before.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_THAT(st, FailsWith("refusing metadata cleanup at the home directory"));
  EXPECT_TRUE(fs::exists(home / ".svn"));
}

TEST(MetadataCleanupRetry, ThreeAttemptsThenThePendingMessageWithItsHint) {
  // With the fake clock, the waits of one second per case pass without real sleeping, and the gaps
  // between attempts can be measured.
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context ctx = base::Context::Background(clock);
  struct Case {
    std::string failure;
    std::string want;
  };
  // The second text has mixed case, which shows that the match ignores case while the message
  // keeps its spelling. The hint follows the text directly, hence the full stop before the
  // semicolon.
  const std::vector<Case> cases = {
      {"remove .svn: permission denied",
       "local working-copy metadata cleanup is pending: remove .svn: permission denied"},
      {"The process cannot access the file because it is being Used By Another Process.",
       "local working-copy metadata cleanup is pending: The process cannot access the file because it is being Used "
       "By Another Process.; close Explorer/TortoiseSVN windows using this folder — Tavrel will retry automatically"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // Filled by the attempts on the test's own thread; the helper thread shares only the clock and
    // the finished flag.
    std::vector<base::Clock::TimePoint> attempts;
    std::atomic<bool> finished{false};
    std::thread advancing([&] {
      // The retry sleeps on the fake clock: move it on in small steps while
      // a wait is pending.
      while (!finished) {
        // The clock moves only while a timer is pending. A wait of 250 ms takes 25 steps and one
        // of 750 ms takes 75; the bounds below leave under 50 ms for steps made before the next
        // attempt reads the clock.
        if (clock->PendingTimers() > 0) clock->Advance(10ms);
        std::this_thread::sleep_for(100us);
      }
    });
    base::Status st = retryMetadataCleanup(ctx, [&]() -> base::Status {
      attempts.push_back(clock->Now());
      return base::Fail(c.failure);
    });
    // Must be set before the join, or the helper's loop would not end.
    finished = true;
    advancing.join();
    EXPECT_THAT(st, FailsWith(c.want));
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_GE(attempts[1] - attempts[0], 250ms);
    EXPECT_LT(attempts[1] - attempts[0], 300ms);
    EXPECT_GE(attempts[2] - attempts[1], 750ms);
    EXPECT_LT(attempts[2] - attempts[1], 800ms);
  }

  // A success ends the retry; an ended context ends it with its error.
  int calls = 0;
  // A success at the first attempt involves no sleep, so no thread has to move the clock here.
  EXPECT_THAT(retryMetadataCleanup(ctx,
                                   [&]() -> base::Status {
                                     calls++;
                                     return base::Ok();
                                   }),
              IsOk());
  EXPECT_EQ(calls, 1);
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // The context is ended before the call, so the check ahead of the first attempt answers. Had the
  // attempt run, its text would show up in a pending message instead.
  EXPECT_THAT(retryMetadataCleanup(ended, [&]() -> base::Status { return base::Fail("never"); }),
              FailsWith("context canceled"));
}

TEST(DeletionNames, RequestIdentifiersAndRecoveryAddress) {
  // Stable: a resend after a crash carries the same identifier, and each
  // ticket type has its own.
  const std::string del = deletionRequestID(kDetach, kDeleteRepositorySuffix);
  EXPECT_EQ(del, deletionRequestID(kDetach, kDeleteRepositorySuffix));
  // Pins the derivation itself: the OID namespace and the identifier followed directly by the
  // suffix. A change to either would give a resent ticket a new identifier.
  EXPECT_EQ(del, base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), std::string(kDetach) + ":delete-repository").String());
  EXPECT_NE(del, deletionRequestID(kDetach, kPrepareRecoverySuffix));

  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  };
  // A port already in the address wins over the profile's, so 2022 stays although SSHPort is 2222.
  // A bare IPv6 address gets brackets only when a port is appended, and with port 22 it stays as
  // it is.
  const std::vector<Case> cases = {
      {"files.example", 2222, "files.example:2222"},      {"files.example", 22, "files.example"},
      {"files.example:2022", 2222, "files.example:2022"}, {"2001:db8::7", 2222, "[2001:db8::7]:2222"},
      {"[2001:db8::7]:2022", 2222, "[2001:db8::7]:2022"}, {"2001:db8::7", 22, "2001:db8::7"},
  };
  for (const Case& c : cases) {
    clientprofile::Profile p;
    p.Address = c.address;
    p.SSHPort = c.port;
    EXPECT_EQ(RecoveryProfileAddress(p), c.want) << c.address << " " << c.port;
  }
}

}  // namespace
}  // namespace tavrel::provisioner::detail
