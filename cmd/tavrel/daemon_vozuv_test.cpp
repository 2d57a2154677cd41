// daemon_vozuv_test.cpp: the test setting of the large-file transfer window.
#include "cmd/tavrel/daemon_vozuv.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::cmd::detail {
namespace {

// Checks the window parser by its two results, the value and the warning. A table covers accepted
// and refused texts, and a separate test covers the unset variable.
TEST(VozuvWindowSetting, TakesOnlyAWholeByteCountInRange) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  };
  // 1073741824 is the last value accepted and 1073741825 the first refused; the twenty nines
  // overflow int64_t.
  const Case cases[] = {
      {"1", 1},
      {"262144", 262144},
      {"1073741824", 1073741824},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1073741825", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"256k", std::nullopt},
      {" 256", std::nullopt},
      {"+256", std::nullopt},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    tavrel::testing::LogToFile log(tmp / "log");
    EXPECT_EQ(vozuvWindowSetting(c.value, talk::With("tavrel")), c.want) << '"' << c.value << '"';
    const bool warned = log.Text().find("TAVREL_VOZUV_WINDOW_BYTES") != std::string::npos;
    // A refused value must name the variable in the log, and an accepted one must not.
    EXPECT_EQ(warned, !c.want.has_value()) << '"' << c.value << "\": " << log.Text();
  }
}

TEST(VozuvWindowSetting, UnsetIsNoneAndSilent) {
  testing::TempDir tmp;
  tavrel::testing::LogToFile log(tmp / "log");
  EXPECT_EQ(vozuvWindowSetting(nullptr, talk::With("tavrel")), std::nullopt);
  // The silence tells unset from "", which gives none too but warns.
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace tavrel::cmd::detail
