/*
 * The tests check how several patterns become one expression, what remains when that cannot be
 * done, and what a single-pattern check reports. Comparing the pattern text as well as matches
 * shows which branch produced the result.
 */
#include "pkg/config/regex.hpp"

#include <gtest/gtest.h>

namespace tavrel::config {
namespace {

bool Matches(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(text, re); }

TEST(MustCompileRegexTest, AnyPatternMatches) {
  auto re = MustCompileRegex({"  urgent  ", "fire|flood", ""});
  ASSERT_TRUE(re->ok());
  EXPECT_EQ(re->pattern(), "(?:urgent)|(?:fire|flood)");
  EXPECT_TRUE(Matches(*re, "this is urgent!"));
  EXPECT_TRUE(Matches(*re, "flood warning"));
  EXPECT_FALSE(Matches(*re, "all quiet"));
}

TEST(MustCompileRegexTest, FallsBackToMatchingNothing) {
  // The first two inputs leave nothing to join; the last two join into an expression with
  // unbalanced parentheses.
  const std::vector<std::vector<std::string>> inputs = {{}, {"", "   "}, {"(unclosed", "sound"}, {"a", "b)"}};
  for (const auto& patterns : inputs) {
    auto re = MustCompileRegex(patterns);
    ASSERT_TRUE(re->ok());
    EXPECT_EQ(re->pattern(), "$a");
    // The literal text "$a" does not match either, as "$" is an assertion and not a character.
    for (const char* text : {"", "a", "sound", "b)", "$a"}) EXPECT_FALSE(Matches(*re, text)) << text;
  }
}

TEST(CheckRegexTest, ReportsCompilerError) {
  EXPECT_TRUE(CheckRegex("^a+b?$"));
  EXPECT_TRUE(CheckRegex(""));
  auto st = CheckRegex("(a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("error parsing regexp: ")) << st.error().Message();
  // RE2 has no back-references.
  EXPECT_FALSE(CheckRegex(R"((a)\1)"));
}

}  // namespace
}  // namespace tavrel::config
