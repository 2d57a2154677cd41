/*
 * Tables of literal paths pin down the lexical rules: which relative paths stay below their
 * folder, and when one path contains or overlaps another. The paths need not exist, as the
 * functions work on text alone. A failing row prints its input.
 */
#include "pkg/config/path_rules.hpp"

#include <gtest/gtest.h>

namespace tavrel::config {
namespace {

TEST(IsSafeRelativeTest, StaysBelowItsFolder) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"docs", true}, {"a/b", true},   {"a/../b", true},     {"..a", true},   {"", false},     {".", false},
      {"..", false},  {"../a", false}, {"a/../../b", false}, {"/abs", false}, {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelative(c.in), c.want) << c.in;
}

// "/work" against "/work2" fails in both orders because whole elements are compared, not text
// prefixes. The "Ä" row needs folding beyond ASCII.
TEST(OverlapTest, ElementsCompareWithoutCaseWhenAsked) {
  const struct {
    const char* a;
    const char* b;
    bool fold;
    bool want;
  } cases[] = {
      {"/work", "/Work/docs", true, true}, {"/work", "/Work/docs", false, false}, {"/work", "/work2", true, false},
      {"/work2", "/work", true, false},    {"/work/docs", "/work", true, true},   {"/work", "/work/", true, true},
      {"/", "/anything", true, true},      {"/Ärger", "/ärger/x", true, true},    {"/a/b", "/a/c", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Overlap(c.a, c.b, c.fold), c.want) << c.a << " vs " << c.b;
}

TEST(ContainsTest, OneDirectionOnly) {
  EXPECT_TRUE(Contains("/work", "/work/a/b", true));
  EXPECT_FALSE(Contains("/work/a/b", "/work", true));
  // The inner ".." is resolved before comparing: this path becomes "/work/b", the next one "/etc".
  EXPECT_TRUE(Contains("/work", "/work/a/../b", true));
  EXPECT_FALSE(Contains("/work", "/work/../etc", true));
}

}  // namespace
}  // namespace tavrel::config
