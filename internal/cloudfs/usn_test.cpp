#include "internal/cloudfs/usn.hpp"

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::cloudfs {
namespace {

using testing::IsOk;

TEST(UsnCounterTest, GrowsAcrossReopensWithoutReuse) {
  tavrel::testing::TempDir dir;
  auto file = dir / "usn";
  int64_t last = 0;
  for (int round = 0; round < 3; round++) {
    auto c = UsnCounter::Open(file, 4);
    ASSERT_THAT(c, IsOk());
    // A few numbers, sometimes crossing a block, then a "crash" (no close).
    for (int i = 0; i < 1 + round * 3; i++) {
      auto n = (*c)->Next();
      ASSERT_THAT(n, IsOk());
      EXPECT_GT(*n, last);
      last = *n;
    }
  }
}

TEST(UsnCounterTest, StartsAtItsFloorAndNeverBelowItsFile) {
  tavrel::testing::TempDir dir;
  auto file = dir / "usn";
  EXPECT_EQ(UsnCounter::Unreserved(file), 1);
  auto fresh = UsnCounter::Open(file, 4, 100);
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ((*fresh)->Next(), 100);
  EXPECT_EQ(UsnCounter::Unreserved(file), 104);
  // A floor below what the file reserved changes nothing.
  auto again = UsnCounter::Open(file, 4, 2);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->Next(), 104);
}

TEST(UsnCounterTest, RefusesAMalformedFile) {
  tavrel::testing::TempDir dir;
  for (const char* text : {"", "abc\n", "-3\n", "12 13\n"}) {
    tavrel::testing::WriteFile(dir / "usn", text);
    EXPECT_FALSE(UsnCounter::Open(dir / "usn").has_value()) << text;
    EXPECT_FALSE(UsnCounter::Unreserved(dir / "usn").has_value()) << text;
  }
}

}  // namespace
}  // namespace tavrel::cloudfs
