// slug_test.cpp: slug normalisation, accepted forms and every refusal.
#include "pkg/slug/slug.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::slug {
namespace {

using ::tavrel::testing::FailsWith;

TEST(Slug, NormalizesAcceptedNames) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" My-Share ", "my-share"},
      {"a-b-c-d", "a-b-c-d"},
      {"abc", "abc"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {"\u212Aab", "kab"},  // the Kelvin sign lower-cases to an ASCII k
      {"\u00a0docs2026\t", "docs2026"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Slug, RefusesWithTheFirstFailingRule) {
  struct Case {
    std::string in;
    const base::Error& want;
  };
  const Case cases[] = {
      {"", ErrEmpty()},
      {"   ", ErrEmpty()},
      {"ab", ErrLength()},
      {std::string(65, 'x'), ErrLength()},
      {"up", ErrLength()},
      {"-abc", ErrEdge()},
      {"abc-", ErrEdge()},
      {"_abc", ErrEdge()},
      {"ab_c", ErrCharset()},
      {"za\u017c\u00f3\u0142\u0107", ErrEdge()},
      {"z\u0105b", ErrCharset()},
      {"robots.txt", ErrCharset()},
      {"favicon.ico", ErrCharset()},
      {"a--b", ErrDoubleDash()},
      {"Status", ErrReserved()},
      {" ADMIN", ErrReserved()},
      {"kwarantanna", ErrReserved()},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.in << ": " << got.error().Message();
  }
  EXPECT_THAT(Normalize("a b"), FailsWith("slug may contain only lowercase letters, digits and '-'"));
}

}  // namespace
}  // namespace tavrel::slug
