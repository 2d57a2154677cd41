#include "pkg/contract/v1/secret.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::contract::v1 {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Nothing may print a Secret by accident.
template <typename T, typename = void>
struct Streamable : std::false_type {};
template <typename T>
struct Streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};
static_assert(!Streamable<Secret>::value);

TEST(Secret, DecodingANonStringKeepsTheOldBytes) {
  Secret s("abc");
  EXPECT_THAT(s.UnmarshalJSON(base::json::Value(123)), FailsWith("secret: value must be a string"));
  EXPECT_EQ(s.Reveal(), "abc");
}

TEST(Secret, DecodingReusesTheStorage) {
  Secret s("a much longer one-time code than fits inline");
  const char* storage = s.Reveal().data();
  ASSERT_THAT(s.UnmarshalJSON(base::json::Value("xyz")), IsOk());
  EXPECT_EQ(s.Reveal(), "xyz");
  EXPECT_EQ(s.Reveal().data(), storage);
  // The bytes after the new value were zeroed, not left from the old one.
  EXPECT_EQ(storage[3], '\0');
  EXPECT_EQ(storage[10], '\0');
  EXPECT_EQ(base::json::Encode(s.MarshalJSON()), R"("xyz")");
}

TEST(Secret, MoveAndWipeLeaveNoBytesBehind) {
  Secret a("123456");
  Secret b(std::move(a));
  EXPECT_EQ(b.Reveal(), "123456");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the source is defined to be wiped

  std::string text = "654321";
  const char* bytes = text.data();
  WipeText(text);
  EXPECT_TRUE(text.empty());
  for (int i = 1; i < 6; ++i) EXPECT_EQ(bytes[i], '\0') << i;

  b.Wipe();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace tavrel::contract::v1
