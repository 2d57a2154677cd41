#include "pkg/base/scope_exit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::base {
namespace {

TEST(ScopeExit, RunsOnceWhenTheScopeEnds) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExit, ReleasedActionNeverRuns) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    guard.Release();
  }
  EXPECT_EQ(runs, 0);
}

// The guard exists for the early ways out: every return path runs it.
TEST(ScopeExit, RunsOnEveryReturnPath) {
  std::vector<std::string> log;
  auto step = [&](bool early) -> int {
    ScopeExit guard([&] { log.push_back("left"); });
    log.push_back("entered");
    if (early) return 1;
    log.push_back("finished");
    return 2;
  };
  EXPECT_EQ(step(true), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"entered", "left"}));
  log.clear();
  EXPECT_EQ(step(false), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"entered", "finished", "left"}));
}

TEST(ScopeExit, GuardsEndInReverseOrder) {
  std::string order;
  {
    ScopeExit first([&] { order += "1"; });
    ScopeExit second([&] { order += "2"; });
  }
  EXPECT_EQ(order, "21");
}

// A guard armed only on one path lives in an optional; resetting it runs the
// action at that point.
TEST(ScopeExit, OptionalGuardRunsWhenReset) {
  int runs = 0;
  std::optional<ScopeExit<std::function<void()>>> guard;
  guard.emplace([&] { ++runs; });
  guard.reset();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tavrel::base
