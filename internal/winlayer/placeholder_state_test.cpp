// placeholder_state_test.cpp: placeholder states read from the user extended attribute.
#include "internal/winlayer/placeholder_state.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/xattr.h>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

TEST(PlaceholderStateTest, Values) {
  testing::TempDir d;
  const std::filesystem::path f = d / "f";
  testing::WriteFile(f, "x");
  EXPECT_EQ(ReadPlaceholderState(f), PlaceholderState::kNone);
  EXPECT_FALSE(RecallsOnRead(f));
  const struct {
    std::string value;
    PlaceholderState want;
  } cases[] = {
      {"full", PlaceholderState::kFull},
      {"partial", PlaceholderState::kNotOnDisk},
      {"empty", PlaceholderState::kNotOnDisk},
      {"something-else", PlaceholderState::kNotOnDisk},
      {std::string(200, 'z'), PlaceholderState::kNotOnDisk},
  };
  const std::string name(kPlaceholderAttr);
  for (const auto& c : cases) {
    ASSERT_EQ(::setxattr(f.c_str(), name.c_str(), c.value.data(), c.value.size(), 0), 0);
    EXPECT_EQ(ReadPlaceholderState(f), c.want) << c.value;
    EXPECT_EQ(RecallsOnRead(f), c.want == PlaceholderState::kNotOnDisk) << c.value;
  }
  EXPECT_EQ(ReadPlaceholderState(d / "missing"), PlaceholderState::kNone);
}

// The memo answers from the last round for a file whose stamp is the one
// that round saw, asks again when the stamp differs, remembers nothing whose
// status time falls in the tick its look began in, and an unfinished round
// keeps what the round before found.
TEST(RemoteOnlyMemoTest, AsksOnlyWhereTheStampChangedSinceTheLastRound) {
  testing::TempDir d;
  const std::filesystem::path f = d / "f";
  testing::WriteFile(f, "");
  const std::string name(kPlaceholderAttr);
  auto set = [&](std::string_view v) { ASSERT_EQ(::setxattr(f.c_str(), name.c_str(), v.data(), v.size(), 0), 0); };
  int asked = 0;
  auto abs = [&] {
    asked++;
    return f.string();
  };
  const ContentStamp old_stamp{1, 0, 100, 0, 100, 0};
  const ContentStamp changed{1, 0, 100, 0, 200, 0};
  ASSERT_NO_FATAL_FAILURE(set(kPlaceholderEmpty));

  RemoteOnlyMemo memo;
  memo.StartLook();
  EXPECT_TRUE(memo.RecallsOnRead(7, old_stamp, abs));
  memo.FinishRound(true);
  EXPECT_EQ(asked, 1);

  // Made whole behind a stamp that stayed: the memo still answers from
  // the last round, without asking.
  ASSERT_NO_FATAL_FAILURE(set(kPlaceholderFull));
  memo.StartLook();
  EXPECT_TRUE(memo.RecallsOnRead(7, old_stamp, abs));
  EXPECT_EQ(asked, 1);
  // Another stamp (or another file) is asked.
  EXPECT_FALSE(memo.RecallsOnRead(7, changed, abs));
  EXPECT_FALSE(memo.RecallsOnRead(8, old_stamp, abs));
  EXPECT_EQ(asked, 3);
  // Unfinished: the file met as whole is not remembered, the one met as
  // not on disk from the round before still is.
  memo.FinishRound(false);
  memo.StartLook();
  EXPECT_TRUE(memo.RecallsOnRead(7, old_stamp, abs));
  EXPECT_EQ(asked, 3);
  memo.FinishRound(true);

  // A status time not before the look's start may still change within the
  // same tick: asked again next round.
  ASSERT_NO_FATAL_FAILURE(set(kPlaceholderEmpty));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const ContentStamp fresh{1, 0, now.tv_sec + 10, 0, now.tv_sec + 10, 0};
  memo.StartLook();
  EXPECT_TRUE(memo.RecallsOnRead(9, fresh, abs));
  memo.FinishRound(true);
  memo.StartLook();
  EXPECT_TRUE(memo.RecallsOnRead(9, fresh, abs));
  EXPECT_EQ(asked, 5);
}

}  // namespace
}  // namespace tavrel::winlayer
