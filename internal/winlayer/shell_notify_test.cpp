// shell_notify_test.cpp: notifications reach the log whole, in order, from
// several processes at once.
#include "internal/winlayer/shell_notify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

using ::tavrel::testing::IsOk;

TEST(ShellNotify, LinesReadBackInOrder) {
  testing::TempDir dir;
  const auto log = dir / "state" / "shell-notify.log";
  ShellNotifier n(log);
  // The path holds a two-byte UTF-8 letter, double quotes and a newline. The newline has to be
  // escaped in the log, or this one notification would take up two lines and fail to read back.
  const std::string odd_path = "/home/u/R\xc3\xa9po \"quoted\"\nnext";
  ASSERT_THAT(n.Notify(kShcneMkdir, kShcnfIdList | kShcnfFlushNoWait, "::{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}"),
              IsOk());
  ASSERT_THAT(n.Notify(kShcneRmdir, kShcnfFlushNoWait, "::{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}"), IsOk());
  ASSERT_THAT(n.Notify(kShcneUpdateDir, kShcnfPathW, odd_path), IsOk());
  const std::string text = testing::ReadFile(log);
  // Comparing the raw first line pins the field order and spacing, which reading back would not
  // notice. The flags are 0x0000 | 0x3000 = 12288.
  EXPECT_EQ(
      text.substr(0, text.find('\n')),
      "{\"event\":\"SHCNE_MKDIR\",\"code\":8,\"flags\":12288,\"item\":\"::{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}\"}");
  auto got = ReadShellNotifications(log);
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<ShellNotification> want = {
      {kShcneMkdir, 0x3000, "::{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}"},
      {kShcneRmdir, 0x3000, "::{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}"},
      {kShcneUpdateDir, 5, odd_path},
  };
  EXPECT_EQ(*got, want);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so a stray one fails as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ReadShellNotifications(dir / "none.log").value().empty());
}

TEST(ShellNotify, ProcessesNeverMixTheirLines) {
  testing::TempDir dir;
  const auto log = dir / "shell-notify.log";
  constexpr int kEach = 80;
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = ::fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      ShellNotifier n(log);
      // Each line is a little over 3000 bytes, so 2 x 80 of them come to roughly 490 KB. That
      // stays under the 1 MiB limit; a much larger kEach would move the log aside and the count
      // below would miss lines.
      const std::string item = "/root/" + std::string(3000, static_cast<char>('a' + c));
      for (int i = 0; i < kEach; ++i) {
        // The child leaves through _exit, which runs no destructors or exit handlers, so it
        // neither destroys its copy of dir nor goes on into the parent's checks.
        if (!n.Notify(kShcneUpdateDir, kShcnfPathW, item)) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto got = ReadShellNotifications(log);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u * kEach);
}

TEST(ShellNotify, AFullLogMovesAside) {
  testing::TempDir dir;
  const auto log = dir / "shell-notify.log";
  // Exactly 1 MiB, the smallest size that counts as full. The text is no notification, so the
  // reading below would fail if the new line had been appended to it.
  const std::string old(1 << 20, 'x');
  testing::WriteFile(log, old);
  ASSERT_THAT(ShellNotifier(log).Notify(kShcneMkdir, 0, "::{X}"), IsOk());
  EXPECT_EQ(testing::ReadFile(dir / "shell-notify.log.1"), old);
  auto got = ReadShellNotifications(log);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].item, "::{X}");
}

TEST(ShellNotify, AForeignLineFailsTheReading) {
  testing::TempDir dir;
  const auto log = dir / "shell-notify.log";
  // The second line is well-formed JSON, but code 16 belongs to SHCNE_RMDIR and contradicts the
  // name; the third is right except for an extra field.
  for (const char* bad : {"not json\n", "{\"event\":\"SHCNE_MKDIR\",\"code\":16,\"flags\":0,\"item\":\"\"}\n",
                          "{\"event\":\"SHCNE_MKDIR\",\"code\":8,\"flags\":0,\"item\":\"\",\"x\":1}\n"}) {
    testing::WriteFile(log, bad);
    EXPECT_FALSE(ReadShellNotifications(log)) << bad;
  }
  EXPECT_EQ(ShellEventName(0x20), "SHCNE_0x00000020");
}

}  // namespace
}  // namespace tavrel::winlayer
