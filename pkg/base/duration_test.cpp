// duration_test.cpp: duration texts both ways.
#include "pkg/base/duration.hpp"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

// Checks duration texts in both directions with tables of cases, then feeds formatted values back
// through the parser. The tables include both ends of the int64 range, where sign handling and
// overflow checks matter most.
TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {150s, "2m30s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {-90s, "-1m30s"},
      {24h, "24h0m0s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The two micro spellings are different code points, U+00B5 and U+03BC. The long fraction has
  // more digits than the parser can store, and dropping the tail must not change the value.
  const Case cases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1m30s", 90'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"300ms", 300'000'000},
      {"10us", 10'000},
      {"10µs", 10'000},
      {"10μs", 10'000},
      {"1ns", 1},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0s", 0},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.100000000000000000000h", 360'000'000'000},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << ErrorText(r);
    EXPECT_EQ(r->count(), c.want) << c.text;
  }
}

TEST(DurationTest, ParseRefusals) {
  struct Case {
    const char* text;
    const char* want;
  };
  // "9223372036854775808ns" is exactly 2^63, so it passes the digit checks and fails only at the
  // end for want of a minus sign. "3000000h" fails earlier, when hours are turned into
  // nanoseconds.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, so the quoting of the input is fixed as well.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DurationTest, RoundTrip) {
  // The values sit around changes of unit, such as 999ns and 1us or 59s and 61s; the last needs
  // all nine fraction digits, "1.234567891s".
  for (Duration d : std::initializer_list<Duration>{1ns, 999ns, 1us, 1ms, 59s, 61s, 3599s, 86399s, 1234567891ns}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, d);
  }
}

}  // namespace
}  // namespace tavrel::base
