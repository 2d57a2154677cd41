#include "pkg/client/pull_pause.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::client {
namespace {

TEST(NativePullCancelled, OnlyTheHelpersOwnPause) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":1,"message":"a"},{"code":200015,"message":"Tavrel pull paused"}]})", true},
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
  EXPECT_EQ(WithoutPullEnvironment({"A=1", "tavrel_svn_pull_pause=/x", "TAVREL_SVN_PULL_TOKEN=t", "TAVREL_SVN_PULL=k"}),
            (std::vector<std::string>{"A=1", "TAVREL_SVN_PULL=k"}));
}

TEST(PullMailbox, BytesLifecycleAndGrace) {
  tavrel::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto fake = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(fake));
  base::Signal sig;
  auto mb = PullMailbox::Open(ctx, sig, cancel);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(mb) << mb.error().Message();
  auto path = (*mb)->path();
  EXPECT_EQ(path.parent_path(), tmp.path());
  EXPECT_TRUE(path.filename().string().starts_with("tavrel-pull-pause-"));
  EXPECT_EQ(tavrel::testing::ReadFile(path), "0" + (*mb)->token());
  EXPECT_EQ((*mb)->Environment(),
            (std::vector<std::string>{"TAVREL_SVN_PULL_PAUSE=" + path.string(), "TAVREL_SVN_PULL_TOKEN=" + (*mb)->token()}));
  sig.Fire();
  for (int i = 0; i < 500 && tavrel::testing::ReadFile(path)[0] != '1'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(tavrel::testing::ReadFile(path), "1" + (*mb)->token());
  EXPECT_FALSE(ctx.IsDone());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrPullPaused()));
}

}  // namespace
}  // namespace tavrel::client
