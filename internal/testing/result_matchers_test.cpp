// result_matchers_test.cpp: what IsOk, FailsWith and FailsContaining accept and what they print.
#include "internal/testing/result_matchers.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

base::Status Good() { return base::Ok(); }
// The message has a leading part and a cause, so the tests can tell a whole match from a partial
// one.
base::Status Bad() { return base::Fail("open /x: Permission denied"); }
base::Result<int> Seven() { return 7; }

TEST(ResultMatchersTest, IsOk) {
  EXPECT_THAT(Good(), IsOk());
  EXPECT_THAT(Seven(), IsOk());
  // EXPECT_NONFATAL_FAILURE passes only if the inner expectation fails exactly once with this text
  // in its message, so it checks the rejection and the wording together.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Bad(), IsOk()), "which failed with \"open /x: Permission denied\"");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(IsOk()), "succeeds");
  // The second argument true asks for the negated description, the one shown under Not(IsOk()).
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(IsOk(), true), "fails");
}

TEST(ResultMatchersTest, FailsWith) {
  EXPECT_THAT(Bad(), FailsWith("open /x: Permission denied"));
  // The same matcher takes a Status and a Result<int>, since MatchAndExplain is a template over
  // the type it is given.
  EXPECT_THAT(base::Result<int>(base::Fail("parse: bad digit")), FailsWith("parse: bad digit"));
  // Only the whole message matches: a part of it, however long, does not.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Bad(), FailsWith("Permission denied")),
                          "which failed with \"open /x: Permission denied\"");
  // One full stop too many is enough to fail: a message that is only the beginning of the expected
  // text does not match.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Bad(), FailsWith("open /x: Permission denied.")),
                          "which failed with \"open /x: Permission denied\"");
  // A success where an error was expected fails the expectation; it does
  // not reach for the missing error.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Good(), FailsWith("denied")), "which succeeded");
  // This text comes from PrintTo in tavrel::base, not from the matcher: GoogleTest prints the
  // actual value, and a Result holding 7 prints as "ok 7".
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Seven(), FailsWith("denied")), "ok 7");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(FailsWith("denied")), "fails with the error \"denied\"");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(FailsWith("denied"), true),
            "succeeds or fails with an error other than \"denied\"");
}

TEST(ResultMatchersTest, FailsContaining) {
  EXPECT_THAT(Bad(), FailsContaining("Permission denied"));
  // The whole message counts as a part of itself, so whatever FailsWith accepts is accepted here
  // too.
  EXPECT_THAT(Bad(), FailsContaining("open /x: Permission denied"));
  EXPECT_THAT(base::Result<int>(base::Fail("parse: bad digit")), FailsContaining("bad digit"));
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Good(), FailsContaining("denied")), "which succeeded");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Bad(), FailsContaining("No such file")),
                          "which failed with \"open /x: Permission denied\"");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(FailsContaining("denied")),
            "fails with an error containing \"denied\"");
  EXPECT_EQ(::testing::DescribeMatcher<base::Status>(FailsContaining("denied"), true),
            "succeeds or fails with an error not containing \"denied\"");
}

}  // namespace
}  // namespace tavrel::testing
