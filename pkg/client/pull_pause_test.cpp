/*
 * Checks how a pull is paused, from the helper's answer and the environment filter up to a live
 * mailbox. The lifecycle test drives the watcher thread with a fake clock, so the grace period
 * ends when the test advances it and not by real time. Because the watcher runs beside the test,
 * each of its effects is awaited by bounded polling before it is asserted. The last test runs
 * checkout and update through the real helper with a linked temporary folder. Both mailbox tests
 * change TMPDIR for the whole process, so they must put it back before later tests run.
 */
#include "pkg/client/pull_pause.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::client {
namespace {

TEST(NativePullCancelled, OnlyTheHelpersOwnPause) {
  // An unrelated code before 200015 does not hide the pause, while a code given as a string or an
  // ok of true rules it out.
  const std::pair<const char*, bool> cases[] = {
      {R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":1,"message":"a"},{"code":200015,"message":"Tavrel pull paused"}]})",
       true},
      {R"({"ok":false,"errors":[{"code":200015}]})", true},
      {R"({"ok":true,"errors":[{"code":200015}]})", false},
      {R"({"ok":false,"errors":[{"code":155004}]})", false},
      {R"({"ok":false,"errors":[{"code":"200015"}]})", false},
      {"not json", false},
      {"", false},
  };
  for (auto [doc, want] : cases) EXPECT_EQ(NativePullCancelled(doc), want) << doc;
}

TEST(WithoutPullEnvironment, AnyLetterCase) {
  // Names are compared whole, so TAVREL_SVN_PULL stays although it is a prefix of both removed
  // names.
  EXPECT_EQ(WithoutPullEnvironment({"A=1", "tavrel_svn_pull_pause=/x", "TAVREL_SVN_PULL_TOKEN=t", "TAVREL_SVN_PULL=k"}),
            (std::vector<std::string>{"A=1", "TAVREL_SVN_PULL=k"}));
}

TEST(PullMailbox, BytesLifecycleAndGrace) {
  tavrel::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto fake = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(fake));
  base::Signal sig;
  // Open reads TMPDIR while it creates the file, so the variable can be unset as soon as it
  // returns.
  auto mb = PullMailbox::Open(ctx, sig, cancel);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(mb) << mb.error().Message();
  // A copy of the path, still needed after Stop to see that the file is gone.
  auto path = (*mb)->path();
  EXPECT_EQ(path.parent_path(), tmp.path());
  EXPECT_TRUE(path.filename().string().starts_with("tavrel-pull-pause-"));
  EXPECT_EQ(tavrel::testing::ReadFile(path), "0" + (*mb)->token());
  EXPECT_EQ((*mb)->Environment(), (std::vector<std::string>{"TAVREL_SVN_PULL_PAUSE=" + path.string(),
                                                            "TAVREL_SVN_PULL_TOKEN=" + (*mb)->token()}));
  sig.Fire();
  // Waits at most about one second for the watcher thread to see the signal and write.
  for (int i = 0; i < 500 && tavrel::testing::ReadFile(path)[0] != '1'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The watcher overwrites one byte at offset 0, so the token behind it stays intact.
  EXPECT_EQ(tavrel::testing::ReadFile(path), "1" + (*mb)->token());
  // Asking the helper to stop does not cancel the command; that waits for the grace period.
  EXPECT_FALSE(ctx.IsDone());
  // The grace period runs from the watcher's own timer: advance only once it
  // is set, or a slow watcher would start its 2 seconds after the advance.
  for (int i = 0; i < 2500 && fake->PendingTimers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(fake->PendingTimers(), 1u);
  fake->Advance(std::chrono::seconds(2));
  for (int i = 0; i < 500 && !ctx.IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ctx.IsDone());
  (*mb)->Stop();
  EXPECT_TRUE((*mb)->Requested());
  EXPECT_TRUE((*mb)->Forced());
  EXPECT_FALSE(std::filesystem::exists(path));
  (*mb)->Stop();
  // A fired signal refuses a new mailbox.
  auto again = PullMailbox::Open(ctx, sig, cancel);
  // The signal is checked before a file is made, so the refusal is ErrPullPaused although ctx is
  // cancelled by now as well.
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrPullPaused()));
}

// The helper refuses a mailbox reached through a symbolic link, so a
// temporary folder named by a link must still give pausable pulls that run:
// checkout and update through the real helper under a registered pull.
TEST(PullMailbox, TemporaryFolderBehindASymbolicLink) {
#ifndef TAVREL_SVN_PATH
  FAIL() << "tavrel-svn is part of this tree and must be built for this test";
#else
  tavrel::testing::TempDir dir;
  const std::filesystem::path real = dir / "real-tmp";
  const std::filesystem::path link = dir / "tmp-link";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, link);
  ASSERT_EQ(std::system(("svnadmin create '" + (dir / "repo").string() + "'").c_str()), 0);
  const std::string url = "file://" + (dir / "repo").string();
  const std::string wc = (dir / "wc").string();

  // TMPDIR is restored before the results are asserted, since a failing ASSERT returns at once and
  // would leave the link in place for later tests.
  std::optional<std::string> saved;
  if (const char* t = std::getenv("TMPDIR")) saved = t;
  ::setenv("TMPDIR", link.c_str(), 1);
  Options o;
  o.NativeSVNPath = TAVREL_SVN_PATH;
  ExecClient c(o);
  runtime::SyncPause pause;
  // The context from EnterPull carries the pause signal; with a plain context the pulls would not
  // exercise the mailbox.
  auto adm = pause.EnterPull(base::Context::Background(), "wc1");
  ASSERT_TRUE(adm) << adm.error().Message();
  auto co = c.Checkout(adm->ctx, url, wc);
  std::filesystem::create_directories(wc + "/.tavrel");
  // A failed checkout is passed on as the update's result, so no update runs on a working copy
  // that was not made.
  auto up = co ? c.Update(adm->ctx, wc) : co;
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(co) << co.error().Message();
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(std::filesystem::exists(wc + "/.svn"));
  // Every mailbox is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(real));
#endif
}

}  // namespace
}  // namespace tavrel::client
