// time_test.cpp: RFC 3339 parsing and formatting.
#include "pkg/base/time.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

// Checks parsing and formatting against tables of texts, instants and offsets, many of them built
// on second 1714558830, which is 2024-05-01T10:20:30Z. The tables work in both directions: texts
// are parsed and written again, and instants are written and parsed back. The local-time tests
// change the process-wide TZ variable through a scoped object whose destructor puts the old state
// back, so a test does not leave its zone to the next one.
WallTime At(int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }
constexpr int64_t kSec = 1'000'000'000;

// Each row is parsed once and then formatted twice, as a bare instant and with its zone. The two
// texts differ where the input had a numeric offset, "+00:00" included.
TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    std::string in;
    int64_t unix_ns;    // the instant
    int32_t offset;     // seconds east of UTC
    std::string utc;    // FormatRFC3339Nano of the instant
    std::string zoned;  // FormatRFC3339Nano of the zoned time
  };
  // The rows cover trimmed fractions, lower-case letters and awkward dates. 00:30 at +01:00 on New
  // Year's Day falls in the previous year in UTC, 2000 is a leap year although divisible by 100,
  // and the instant -1 needs floored rather than truncated seconds.
  const Case cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830 * kSec, 0, "2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.5Z", 1714558830 * kSec + 500'000'000, 0, "2024-05-01T10:20:30.5Z",
       "2024-05-01T10:20:30.5Z"},
      {"2024-05-01T10:20:30.123456789Z", 1714558830 * kSec + 123456789, 0, "2024-05-01T10:20:30.123456789Z",
       "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T10:20:30.100000000Z", 1714558830 * kSec + 100'000'000, 0, "2024-05-01T10:20:30.1Z",
       "2024-05-01T10:20:30.1Z"},
      {"2024-05-01T10:20:30.000Z", 1714558830 * kSec, 0, "2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.000000001Z", 1714558830 * kSec + 1, 0, "2024-05-01T10:20:30.000000001Z",
       "2024-05-01T10:20:30.000000001Z"},
      {"2024-05-01T12:20:30.5+02:00", 1714558830 * kSec + 500'000'000, 7200, "2024-05-01T10:20:30.5Z",
       "2024-05-01T12:20:30.5+02:00"},
      {"2024-05-01T05:50:30-04:30", 1714558830 * kSec, -16200, "2024-05-01T10:20:30Z", "2024-05-01T05:50:30-04:30"},
      {"2024-05-01t10:20:30z", 1714558830 * kSec, 0, "2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30+00:00", 1714558830 * kSec, 0, "2024-05-01T10:20:30Z", "2024-05-01T10:20:30+00:00"},
      {"2024-01-01T00:30:00+01:00", 1704065400 * kSec, 3600, "2023-12-31T23:30:00Z", "2024-01-01T00:30:00+01:00"},
      {"2000-02-29T12:00:00Z", 951825600 * kSec, 0, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
      {"1700-01-01T00:00:00Z", -8520336000 * kSec, 0, "1700-01-01T00:00:00Z", "1700-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto z = ParseRFC3339(c.in);
    // ASSERT leaves the test here on a parse error, since z is dereferenced below.
    ASSERT_TRUE(z.has_value()) << c.in << ": " << ErrorText(z);
    // The raw count is compared as well as the texts, so that matching mistakes in parser and
    // formatter cannot cancel out.
    EXPECT_EQ(z->time.time_since_epoch().count(), c.unix_ns) << c.in;
    EXPECT_EQ(z->offset_seconds, c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(z->time), c.utc) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*z), c.zoned) << c.in;
  }
}

TEST(ParseRFC3339Test, Refuses) {
  struct Case {
    std::string in;
    std::string reason;
  };
  // Must match kBadForm in the parser word for word.
  const std::string form = "not in the form 2006-01-02T15:04:05Z07:00";
  // Rows with the form reason fail on length, digits or separators. The range rows are well formed
  // and each breaks one field, so they reach the check they name. 29 February is refused for 2023,
  // and for 1900, which is divisible by 100 but not by 400.
  const Case cases[] = {
      {"", form},
      {"2024-05-01", form},
      {"2024-05-01 10:20:30Z", form},
      {"2024-05-01T10:20:30", form},
      {"2024-05-01T10:20:30.Z", form},
      {"2024-05-01T10:20:30,5Z", form},
      {"2024-5-01T10:20:30Z", form},
      {" 2024-05-01T10:20:30Z", form},
      {"2024-05-01T10:20:30ZZ", form},
      {"2024-05-01T10:20:30+0200", form},
      {"2024-05-01T10:20:30+02:00:00", form},
      {"2024-05-01T10:20:30+2:00", form},
      {"2024-05-01T10:20:30UTC", form},
      {"+2024-05-01T10:20:30Z", form},
      {"2024-05-01T10:20:30.1234567891Z", "fractional second has more than nine digits"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-05-00T00:00:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:60:00Z", "minute out of range"},
      {"2024-05-01T10:20:60Z", "second out of range"},
      {"2024-05-01T10:20:30+24:00", "zone offset out of range"},
      {"2024-05-01T10:20:30-02:60", "zone offset out of range"},
      // Beyond what a nanosecond time point holds.
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const auto& c : cases) {
    // Compares the whole message. Plain quotes around the input are enough because no row holds a
    // character that %q would escape.
    EXPECT_EQ(ErrorText(ParseRFC3339(c.in)), "parse time \"" + c.in + "\": " + c.reason) << c.in;
  }
}

TEST(FormatRFC3339Test, Instants) {
  struct Case {
    int64_t ns;
    std::string nano;
    std::string whole;
  };
  // The last two rows are the ends of int64_t. The minimum floors to second -9223372037 with
  // 145224192 ns past it, hence the fraction .145224192. For -1 the whole form shows 23:59:59, as
  // dropping the fraction must not round up to midnight.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {1714558830 * kSec + 500'000'000, "2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30Z"},
      {1714558830 * kSec + 120'000, "2024-05-01T10:20:30.00012Z", "2024-05-01T10:20:30Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.ns)), c.nano) << c.ns;
    EXPECT_EQ(FormatRFC3339(At(c.ns)), c.whole) << c.ns;
    // What is written reads back to the same instant.
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << ErrorText(back);
    // Only the nano form is read back, because the whole form has lost the fraction.
    EXPECT_EQ(back->time.time_since_epoch().count(), c.ns);
  }
}

TEST(FormatRFC3339Test, ZonedOffsets) {
  struct Case {
    int32_t offset;
    bool utc_z;
    std::string want;
  };
  // The quarter second makes each row show that the offset follows the fraction.
  const WallTime t = At(1714558830 * kSec + 250'000'000);
  // 20700 s is 5 h 45 min, which moves 10:20:30 to 16:05:30. The last row sets utc_z with a
  // non-zero offset to show that the flag is then ignored.
  const Case cases[] = {
      {0, true, "2024-05-01T10:20:30.25Z"},           {0, false, "2024-05-01T10:20:30.25+00:00"},
      {20700, false, "2024-05-01T16:05:30.25+05:45"}, {-12600, false, "2024-05-01T06:50:30.25-03:30"},
      {-36000, true, "2024-05-01T00:20:30.25-10:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(ZonedTime{t, c.offset, c.utc_z}), c.want) << c.offset;
  }
}

// Sets TZ for one test and restores it after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so tzset makes the change take effect.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was unset is removed again rather than left empty; the two can select
    // different zones.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this the C library could keep using the test's zone after the variable is restored.
    tzset();
  }

 private:
  // Empty when TZ was not set at construction, which is distinct from holding an empty string.
  std::optional<std::string> old_;
};

TEST(FormatLocalClockTest, UsesTheLocalZone) {
  const WallTime t = At(1714558830 * kSec + 900'000'000);
  {
    // The inner block ends this zone before the next one is set, so each ScopedTZ saves and
    // restores the outer value.
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatLocalClock(t), "10:20:30");
    // One nanosecond before the epoch belongs to the last second of the day before; truncation
    // would show 00:00:00.
    EXPECT_EQ(FormatLocalClock(At(-1)), "23:59:59");
  }
  {
    // POSIX zone strings count west as positive, so "-5:30" means five and a half hours east, and
    // 10:20:30 becomes 15:50:30.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatLocalClock(t), "15:50:30");
  }
}

TEST(LocalZonedTest, CarriesTheLocalOffsetOfThatInstant) {
  const WallTime t = At(1714558830 * kSec);
  // Must be set before LocalZoned runs, which reads the zone at the time of the call.
  ScopedTZ tz("IST-5:30");
  const ZonedTime z = LocalZoned(t);
  EXPECT_EQ(z.time, t);
  // 5 * 3600 + 30 * 60.
  EXPECT_EQ(z.offset_seconds, 19800);
  EXPECT_EQ(FormatRFC3339Nano(z), "2024-05-01T15:50:30+05:30");
}

TEST(IsZeroTimeTextTest, RecognisesTheSpellingsOfYearOne) {
  struct Case {
    std::string_view text;
    bool zero;
  };
  // The refused rows each miss by one detail: a dot without digits, a non-zero fraction, a
  // non-zero offset, one second past midnight. The epoch is refused too, since the text means year
  // 1 and not a zero count.
  for (const Case& c : std::vector<Case>{{"0001-01-01T00:00:00Z", true},
                                         {"0001-01-01T00:00:00.000z", true},
                                         {"0001-01-01T00:00:00+00:00", true},
                                         {"0001-01-01T00:00:00-00:00", true},
                                         {"0001-01-01T00:00:00.Z", false},
                                         {"0001-01-01T00:00:00.001Z", false},
                                         {"0001-01-01T00:00:00+01:00", false},
                                         {"0001-01-01T00:00:01Z", false},
                                         {"1970-01-01T00:00:00Z", false},
                                         {"", false}}) {
    EXPECT_EQ(IsZeroTimeText(c.text), c.zero) << c.text;
  }
}

}  // namespace
}  // namespace tavrel::base
