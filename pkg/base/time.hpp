// time.hpp: RFC 3339 times as records write and read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::base {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A point in time together with the zone offset it was written with, so a
// record that must keep the original offset can write it back unchanged.
struct ZonedTime {
  WallTime time;
  int32_t offset_seconds = 0;  // east of UTC
  bool utc_z = true;           // written with "Z" rather than "+00:00"
};

// Parses "2006-01-02T15:04:05Z", with an optional fraction of one to nine
// digits and a "Z" or "+hh:mm"/"-hh:mm" offset ("z" and "t" accepted too).
// Fields are range-checked (no leap second, no 24:00, days by month and leap
// year). Error: "parse time %q: <reason>"; the reason "time out of range" for
// instants a WallTime cannot hold (before 1677-09-21 or after 2262-04-11).
[[nodiscard]] Result<ZonedTime> ParseRFC3339(std::string_view text);

// RFC 3339 with the fraction trimmed of trailing zeros (none when zero), in
// UTC with "Z": 2024-05-01T10:20:30.5Z. This is the form records write.
std::string FormatRFC3339Nano(WallTime t);
// The same without any fraction: 2024-05-01T10:20:30Z.
std::string FormatRFC3339(WallTime t);
// Keeps the original offset: 2024-05-01T12:20:30.5+02:00 ("Z" when utc_z and
// the offset is zero; offsets are written in whole minutes).
std::string FormatRFC3339Nano(const ZonedTime& t);

// Local time of day as "15:04:05" (the logger's form).
std::string FormatLocalClock(WallTime t);

// t with the machine's local offset at that instant (UTC when it is not
// known), for the records that show times in the user's own zone.
ZonedTime LocalZoned(WallTime t);

// Whether text is the zero instant as writers of RFC 3339 spell it: year 1
// at midnight, an optional all-zero fraction, a zero offset ("Z", "z",
// "+00:00" or "-00:00"). A WallTime cannot hold year 1, so records that keep
// "not known" that way recognise the text instead of parsing it.
bool IsZeroTimeText(std::string_view text);

}  // namespace tavrel::base
