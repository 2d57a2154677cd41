// placeholder_state_test.cpp: placeholder states read from the user extended attribute.
#include "internal/winlayer/placeholder_state.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel::winlayer
