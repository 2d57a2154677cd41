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

TEST(UsnCounterTest, RefusesAMalformedFile) {
  tavrel::testing::TempDir dir;
  for (const char* text : {"", "abc\n", "-3\n", "12 13\n"}) {
    tavrel::testing::WriteFile(dir / "usn", text);
    EXPECT_FALSE(UsnCounter::Open(dir / "usn").has_value()) << text;
  }
}

}  // namespace
}  // namespace tavrel::cloudfs
