// shout_test.cpp: the shout inbox over real files.
#include "pkg/shout/shout.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::shout {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / ".tavrel" / "state"); }
  std::string wc() const { return dir_.path().string(); }
  tavrel::testing::TempDir dir_;
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'700'000'000));
};

LogReader Log(std::vector<LogEntry> entries, int* calls = nullptr) {
  return [entries, calls](int64_t from, int64_t to) -> base::Result<std::vector<LogEntry>> {
    if (calls) ++*calls;
    std::vector<LogEntry> out;
    for (const auto& e : entries) {
      if (e.Revision >= from && e.Revision <= to) out.push_back(e);
    }
    return out;
  };
}

TEST(Parse, MarkerAndComments) {
  EXPECT_EQ(Parse("[!shout@#!] hello all"), "hello all");
  EXPECT_EQ(Parse("  [!shout@#!] hi \n"), "hi");
  EXPECT_EQ(Parse("plain commit"), std::nullopt);
  EXPECT_EQ(Parse("[!shout@#!]no blank"), std::nullopt);
  EXPECT_EQ(ValidateComment("  ").error().Message(), "shout comment must not be empty");
  EXPECT_EQ(ValidateComment("a\nb").error().Message(), "shout comment must not contain control characters");
  EXPECT_EQ(ValidateComment(std::string(501, 'x')).error().Message(), "shout comment is too long");
  EXPECT_TRUE(ValidateComment(std::string(500, 'x')));
}

TEST_F(InboxTest, FirstPassRemembersOnlyThenShoutsBecomeNotices) {
  int calls = 0;
  auto reader = Log({{3, "[!shout@#!] old"}, {5, "[!shout@#!] first"}, {6, "work"}, {7, "[!shout@#!] second"}}, &calls);
  auto first = Advance(wc(), "r1", 4, reader, now_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadFile(dir_.path() / ".tavrel/state/shout.last_seen"), "4\n");

  auto got = Advance(wc(), "r1", 7, reader, now_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "shout:r1:5");
  EXPECT_EQ((*got)[0].Title, "first");
  EXPECT_EQ((*got)[0].CreatedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ((*got)[1].ID, "shout:r1:7");
  EXPECT_EQ(ReadFile(dir_.path() / ".tavrel/state/shout.last_seen"), "7\n");

  // Nothing new at or below the remembered revision.
  auto again = Advance(wc(), "r1", 7, reader, now_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(InboxTest, FailureLeavesLastSeenAndReaderIsRequired) {
  ASSERT_TRUE(SaveLastSeen(wc(), 2));
  auto none = Advance(wc(), "r1", 3, nullptr, now_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "shout log reader is unavailable");
  LogReader failing = [](int64_t, int64_t) -> base::Result<std::vector<LogEntry>> { return base::Fail("log down"); };
  EXPECT_FALSE(Advance(wc(), "r1", 3, failing, now_));
  EXPECT_EQ(ReadFile(dir_.path() / ".tavrel/state/shout.last_seen"), "2\n");
  EXPECT_FALSE(SaveLastSeen(wc(), -1));
}

TEST_F(InboxTest, RecentAndAck) {
  auto empty = RecentNotices(wc(), 20);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(SaveLastSeen(wc(), 0));
  ASSERT_TRUE(Advance(wc(), "r1", 3, Log({{1, "[!shout@#!] a"}, {2, "[!shout@#!] b"}, {3, "[!shout@#!] c"}}), now_));
  ASSERT_TRUE(Ack(wc(), "shout:r1:1"));
  ASSERT_TRUE(Ack(wc(), "shout:r1:2"));
  ASSERT_TRUE(Ack(wc(), "nope"));
  auto recent = RecentNotices(wc(), 1);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].ID, "shout:r1:2");
  EXPECT_TRUE((*recent)[0].Acked);
  EXPECT_EQ((*recent)[1].ID, "shout:r1:3");
  EXPECT_FALSE((*recent)[1].Acked);
  auto none = RecentNotices(wc(), -4);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 1u);
}

}  // namespace
}  // namespace tavrel::shout
