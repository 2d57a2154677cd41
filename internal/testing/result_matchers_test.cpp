// result_matchers_test.cpp: what IsOk and FailsWith accept and what they print.
#include "internal/testing/result_matchers.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

base::Status Good() { return base::Ok(); }
base::Status Bad() { return base::Fail("open /x: Permission denied"); }
base::Result<int> Seven() { return 7; }

TEST(ResultMatchersTest, IsOk) {
  EXPECT_THAT(Good(), IsOk());
  EXPECT_THAT(Seven(), IsOk());
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Bad(), IsOk()), "which failed with \"open /x: Permission denied\"");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(IsOk()), "succeeds");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(IsOk(), true), "fails");
}

TEST(ResultMatchersTest, FailsWith) {
  EXPECT_THAT(Bad(), FailsWith("Permission denied"));
  EXPECT_THAT(base::Result<int>(base::Fail("parse: bad digit")), FailsWith("bad digit"));
  // A success where an error was expected fails the expectation; it does
  // not reach for the missing error.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Good(), FailsWith("denied")), "which succeeded");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Seven(), FailsWith("denied")), "ok 7");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Bad(), FailsWith("No such file")),
                          "which failed with \"open /x: Permission denied\"");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(FailsWith("denied")), "fails with an error containing \"denied\"");
}

}  // namespace
}  // namespace tavrel::testing
