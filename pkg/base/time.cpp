// time.cpp: RFC 3339 parsing and formatting on the proleptic Gregorian
// calendar, done by hand so that it does not depend on the process's zone or
// on the C library's range of time_t.
#include "pkg/base/time.hpp"

#include <ctime>
#include <limits>

#include "pkg/base/format.hpp"

namespace tavrel::base {
namespace {

// Converts between RFC 3339 text and nanosecond instants. Parsing reads fields at fixed positions,
// checks their ranges, turns the date into a day count and then subtracts the zone offset.
// Formatting goes the other way: the instant is split into floored seconds and a remainder,
// expanded into civil fields and written as padded digits. The helpers share no state, and only
// the two local-time functions ask the process's zone, through localtime_r.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// C++ division truncates toward zero, so the quotient drops by one when a remainder exists and the
// signs differ: FloorDiv(-1, 86400) is -1, which puts the last second of 1969 in day -1 rather
// than day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month indexes the table and must already lie in 1 to 12; ParseRFC3339 checks it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its counted year and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days since 1 March. For 1 May, m - 3 is 2 and (153 * 2 + 2) / 5 is 61, the 31 days of March
  // plus the 30 of April.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to the epoch.
  // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

// The inverse of DaysFromCivil, plus the time of day. Flooring keeps sod in 0 to 86399: secs = -1
// gives day -1 and sod 86399, so 1969-12-31 23:59:59.
Civil CivilFromSeconds(int64_t secs, int64_t nanos) {
  const int64_t days = FloorDiv(secs, kSecondsPerDay);
  const int64_t sod = secs - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096 becomes 145999 and yields year 399; without the final term it would be 146000 and yield
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  return Civil{y,    m, d, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
               nanos};
}

// Whole seconds (floored) and the nanoseconds past them.
std::pair<int64_t, int64_t> Split(WallTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  // Keeps the remainder in 0 to 999999999 for instants before the epoch: -1 ns becomes second -1
  // and 999999999 ns.
  if (rem < 0) {
    --secs;
    rem += kNanosPerSecond;
  }
  return {secs, rem};
}

// v as exactly width decimal digits (0 <= v < 10^width).
void AppendPadded(std::string& out, int64_t v, int width) {
  // Filled from the right, so short values get leading zeros. width must not exceed the 20 bytes
  // here.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void AppendDateTime(std::string& out, const Civil& c) {
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
}

// ".5", ".000000001"; nothing for a zero fraction.
void AppendFraction(std::string& out, int64_t nanos) {
  // The trimming loop below also relies on this return: nine zeros would all be popped, and back()
  // on an empty string is undefined.
  if (nanos == 0) return;
  std::string digits;
  AppendPadded(digits, nanos, 9);
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

// The value of n decimal digits at s[pos], or -1.
int Digits(std::string_view s, size_t pos, size_t n) {
  // Running past the end is reported like a non-digit, so callers need no length check first.
  // Signs and blanks are refused too. The callers ask for at most four digits, which an int holds
  // easily.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  const auto fail = [&](std::string_view reason) { return Fail(Sprintf("parse time %q: %s", text, reason)); };
  constexpr std::string_view kBadForm = "not in the form 2006-01-02T15:04:05Z07:00";
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // The order matters: once all six Digits calls have succeeded, text has at least 19 bytes, and
  // only then are the separators indexed.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return fail(kBadForm);
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') ++n;
    if (n == 0) return fail(kBadForm);
    if (n > 9) return fail("fractional second has more than nine digits");
    // Pads the fraction to nine digits on the right: ".5" becomes 500000000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[pos + i] - '0' : 0);
    pos += n;
  }

  ZonedTime z;
  // pos is at most text.size(), so a missing zone gives an empty view, which the form check below
  // refuses.
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    z.offset_seconds = 0;
    z.utc_z = true;
  } else {
    const int oh = Digits(zone, 1, 2);
    const int om = Digits(zone, 4, 2);
    // The length is tested first, so that zone[0] and zone[3] exist when they are read.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || oh < 0 || om < 0) {
      return fail(kBadForm);
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    z.offset_seconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    z.utc_z = false;
  }

  // The fields are local to the written zone, so the offset is subtracted: 12:20:30+02:00 is
  // 10:20:30 UTC.
  const int64_t secs =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - z.offset_seconds;
  // Four-digit years overflow 64 bits in nanoseconds (the end of 9999 is about 2.5e20), so the
  // range is tested in 128 bits before narrowing.
  const __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + nanos;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    // Nanosecond time points reach from 1677 to 2262 only.
    return fail("time out of range");
  }
  z.time = WallTime(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
  return z;
}

std::string FormatRFC3339Nano(WallTime t) {
  auto [secs, nanos] = Split(t);
  std::string out;
  AppendDateTime(out, CivilFromSeconds(secs, nanos));
  AppendFraction(out, nanos);
  out += 'Z';
  return out;
}

std::string FormatRFC3339(WallTime t) {
  auto [secs, nanos] = Split(t);
  std::string out;
  AppendDateTime(out, CivilFromSeconds(secs, nanos));
  out += 'Z';
  return out;
}

std::string FormatRFC3339Nano(const ZonedTime& t) {
  auto [secs, nanos] = Split(t.time);
  std::string out;
  // Adding the offset turns UTC back into the written local time, including any change of date.
  AppendDateTime(out, CivilFromSeconds(secs + t.offset_seconds, nanos));
  AppendFraction(out, nanos);
  // The offset is written in whole minutes, truncated toward zero.
  int minutes = t.offset_seconds / 60;
  // A zero offset without utc_z falls through to "+00:00", so both spellings survive a round trip.
  if (t.utc_z && minutes == 0) {
    out += 'Z';
    return out;
  }
  char sign = '+';
  // The sign is taken off first because AppendPadded needs non-negative values: -12600 s is -210
  // minutes, written "-03:30".
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  out += sign;
  AppendPadded(out, minutes / 60, 2);
  out += ':';
  AppendPadded(out, minutes % 60, 2);
  return out;
}

std::string FormatLocalClock(WallTime t) {
  const time_t secs = static_cast<time_t>(Split(t).first);
  struct tm tm {};
  // Midnight stands in when the conversion fails, so the caller still gets a string of the usual
  // shape.
  if (localtime_r(&secs, &tm) == nullptr) return "00:00:00";
  std::string out;
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
  return out;
}

ZonedTime LocalZoned(WallTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm local {};
  int32_t offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  // utc_z matters only for a zero offset, which is then written "Z"; other offsets still appear as
  // numbers.
  return ZonedTime{.time = t, .offset_seconds = offset, .utc_z = true};
}

bool IsZeroTimeText(std::string_view text) {
  constexpr std::string_view head = "0001-01-01T00:00:00";
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    // A dot needs at least one zero after it, so ".Z" is refused here. ".001Z" loses its zeros and
    // fails as "1Z" in the last comparison.
    const size_t zeros = text.find_first_not_of('0');
    if (zeros == 0) return false;
    text.remove_prefix(zeros == std::string_view::npos ? text.size() : zeros);
  }
  return text == "Z" || text == "z" || text == "+00:00" || text == "-00:00";
}

}  // namespace tavrel::base
