// The entry point of every test program: GoogleTest's own, with a guard for
// runs that select cases by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  // A run that names its cases must run some: a selection that no longer
  // matches (a case renamed) fails instead of passing empty. Read once and
  // dropped, so that a test starting this program again does not inherit it.
  const char* require = std::getenv("TAVREL_TEST_REQUIRE_CASES");
  const bool require_cases = require != nullptr && std::string_view(require) == "1";
  unsetenv("TAVREL_TEST_REQUIRE_CASES");
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc == 0 && require_cases && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test case matches the selection\n");
    return 1;
  }
  return rc;
}
