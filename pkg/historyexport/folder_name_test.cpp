// folder_name_test.cpp: result folder names from display name, moment and revision.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/historyexport/plan.hpp"

namespace tavrel::historyexport {
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// 2024-05-01T12:30:00Z, plus a fraction of milliseconds.
base::ZonedTime At(int32_t offset, int64_t ms = 0) {
  // The offset does not move the instant, which is the same for every offset; it only changes how
  // the folder name shows it.
  return {base::WallTime(std::chrono::seconds(1'714'566'600) + std::chrono::milliseconds(ms)), offset, offset == 0};
}

TEST(FolderName, PortableNameThenLocalMomentThenRevision) {
  struct Case {
    std::string name;
    base::ZonedTime moment;
    int64_t revision;
    std::string want;
  };
  // An offset of 7200 seconds turns 12:30 into 14:30. In the row with the tab, seven refused
  // characters follow "here", and the separator before the date makes the eighth underscore. 12:30
  // less 13 hours is 23:30 on the day before, and 12 hours more is 00:30 on the day after.
  const Case cases[] = {
      {"Projekt: Alpha.", At(7200), 42, "Projekt_ Alpha_2024-05-01_14-30-00_r42"},
      {"CON", At(0), 1, "_CON_2024-05-01_12-30-00_r1"},
      {"aux.txt", At(0), 1, "_aux.txt_2024-05-01_12-30-00_r1"},
      {"...", At(0), 1, "export_2024-05-01_12-30-00_r1"},
      {"a/b\\c", At(0), 1, "a_b_c_2024-05-01_12-30-00_r1"},
      {"tab\there*?\"<>|\x7f", At(0), 1, "tab_here________2024-05-01_12-30-00_r1"},
      {"Zürich . ", At(0), 0, "Zürich_2024-05-01_12-30-00_r0"},
      {"", At(0), 7, "export_2024-05-01_12-30-00_r7"},
      // The client's own zone decides the day and the hour; the fraction goes.
      {"p", At(-13 * 3600, 999), 3, "p_2024-04-30_23-30-00_r3"},
      {"p", At(12 * 3600), 3, "p_2024-05-02_00-30-00_r3"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = FolderName(c.name, c.moment, c.revision);
    // A failed result must end the test here, since the next line reads its value.
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FolderName, NeedsMomentAndRevision) {
  // Revision 0 passes in the table above, so -1 is the first one refused.
  EXPECT_THAT(FolderName("p", At(0), -1), FailsWith("history export: folder name needs a moment and a revision"));
  EXPECT_THAT(FolderName("p", std::nullopt, 1), FailsWith("history export: folder name needs a moment and a revision"));
}

}  // namespace
}  // namespace tavrel::historyexport
