// realmalias_test.cpp: realm alias normalisation and its three refusals.
#include "pkg/realmalias/realmalias.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::realmalias {
namespace {

using ::tavrel::testing::FailsWith;

// Runs Normalize over one table of inputs, where ok tells whether want is read as the resulting
// alias or as the error text.
TEST(RealmAlias, Table) {
  constexpr const char* kLength = "alias must contain 3 to 32 characters";
  constexpr const char* kEdge = "alias must start and end with a letter or digit";
  constexpr const char* kChars = "alias may contain only letters, digits, '.', '_' and '-'";
  struct Case {
    std::string in;
    std::string want;  // normalised alias, or the error text
    bool ok;
  };
  // Lengths sit on both sides of the limits, 2 against 3 and 32 against 33. The padded "ab" has
  // six bytes but counts as two, which shows that trimming comes before measuring.
  const Case cases[] = {
      {" Kowalski.Biuro ", "kowalski.biuro", true},
      {"a_b-c.d", "a_b-c.d", true},
      {"abc", "abc", true},
      {std::string(32, 'z'), std::string(32, 'z'), true},
      {"ab", kLength, false},
      {"  ab  ", kLength, false},
      {std::string(33, 'z'), kLength, false},
      {".abc", kEdge, false},
      {"abc_", kEdge, false},
      {"ab c", kChars, false},
      {"ab\u0107d", kChars, false},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    if (c.ok) {
      // The assertion ends the test on a refusal, because the next line dereferences got.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, FailsWith(c.want)) << c.in;
    }
  }
}

}  // namespace
}  // namespace tavrel::realmalias
