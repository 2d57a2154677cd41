// The entry point of every test program: GoogleTest's own, with a guard for
// runs that select cases by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The leak check at a sanitized program's exit stops the whole process and
// costs more than many a helper's run; the programs a test starts skip it
// unless their own suites ask for it. Their quarantine of freed memory is a
// quarter of the default: a daemon, a server or a tunnel that runs for
// minutes fills 256 MB of it, and the end-to-end suites run dozens of them
// at once (a pair of daemons' case peaked at 967 MB with the default, 699 MB
// with this). This program parsed its options already and keeps its own.
void LightenChildSanitizers() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current != nullptr ? current : "";
  const auto add = [&](std::string_view option) {
    if (!options.empty()) options += ':';
    options += option;
  };
  add("quarantine_size_mb=64");
  const char* keep = std::getenv("TAVREL_TEST_CHILD_LEAK_CHECKS");
  if (keep == nullptr || std::string_view(keep) != "1") add("detect_leaks=0");
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A run that names its cases must run some: a selection that no longer
  // matches (a case renamed) fails instead of passing empty. Read once and
  // dropped, so that a test starting this program again does not inherit it.
  const char* require = std::getenv("TAVREL_TEST_REQUIRE_CASES");
  const bool require_cases = require != nullptr && std::string_view(require) == "1";
  unsetenv("TAVREL_TEST_REQUIRE_CASES");
  LightenChildSanitizers();
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc == 0 && require_cases && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test case matches the selection\n");
    return 1;
  }
  return rc;
}
