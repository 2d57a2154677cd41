// duration.cpp: parsing and writing duration texts.
#include "pkg/base/duration.hpp"

#include <cstdint>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::base {
namespace {

// Parses and writes durations as unsigned 64-bit counts of nanoseconds, with the sign kept aside.
// ParseDuration sums number-and-unit pairs and bounds them by 2^63, the magnitude of INT64_MIN,
// which only a negative text may reach. FormatDuration builds its text from the last character to
// the first and reverses it at the end, so its helpers push the lowest digit first.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error Invalid(std::string_view orig) { return Errorf("time: invalid duration %s", Quote(orig)); }

// Returns 0 for an unknown unit, which no real unit uses; ParseDuration relies on that before it
// divides by the result.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" /* U+00B5 */ || u == "\xCE\xBCs" /* U+03BC */) return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// Writes the fraction of v with prec digits, dropping trailing zeros (and the
// dot when nothing is left); returns the integer part.
uint64_t FracInto(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays false through the low zeros: 1500 with prec 3 skips two zeros, writes 5 and the dot,
    // and returns 1, for "1.5".
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void IntInto(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" are zero too. Other numbers need a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsAsciiDigit(s[0]))) return Fail(Invalid(text));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap around; the check
      // after it then enforces the exact limit.
      if (v > (kMaxMagnitude - 1) / 10) return Fail(Invalid(text));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(Invalid(text));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored, as they cannot matter.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsAsciiDigit(s[j]); ++j) {
        // Keeps consuming digits without storing them, so that s still ends up at the unit.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the dot is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(Invalid(text));
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsAsciiDigit(s[u])) ++u;
    if (u == 0) return Fail(Errorf("time: missing unit in duration %s", Quote(text)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Errorf("time: unknown unit %s in duration %s", Quote(unit_text), Quote(text)));
    }
    // Dividing the limit avoids an overflowing product: for hours it allows at most 2562047.
    if (v > kMaxMagnitude / unit) return Fail(Invalid(text));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * 360'000'000'000 adds half an hour. The cast drops
      // anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(Invalid(text));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(Invalid(text));
  }
  // Unsigned negation also covers a total of 2^63, which becomes INT64_MIN; its positive
  // counterpart does not fit and is refused below.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Fail(Invalid(text));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating INT64_MIN as a signed number would overflow; in unsigned arithmetic it gives 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built from the end
  // Below one second the unit is chosen so that the integer part is not zero: 1100 becomes
  // "1.1µs".
  if (u < 1'000'000'000) {
    int prec;
    rev.push_back('s');
    if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FracInto(rev, u, prec);
    IntInto(rev, u);
  } else {
    rev.push_back('s');
    u = FracInto(rev, u, 9);
    IntInto(rev, u % 60);
    u /= 60;
    // Minutes are left out only when nothing remains above the seconds. 3600s leaves 60 here, so
    // it writes "0m" and then "1h".
    if (u > 0) {
      rev.push_back('m');
      IntInto(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        IntInto(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace tavrel::base
