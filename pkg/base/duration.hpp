// duration.hpp: the duration texts of configuration and profile files.
//
// Parsing accepts an optional sign and one or more decimal numbers, each with
// an optional fraction and a unit (ns, us, µs, ms, s, m, h): "90s", "1m30s",
// "1.5h", "-2m"; the lone text "0" is zero. Formatting writes the largest unit
// first: "1h0m0s", "2m30s", "45s", "1.5s", "250ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::base {

using Duration = std::chrono::nanoseconds;

// Errors: "time: invalid duration %q", "time: missing unit in duration %q",
// "time: unknown unit %q in duration %q". No trimming is done here.
Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace tavrel::base
