// test_settings.cpp: the duration texts of the settings for tests only.
#include "pkg/config/test_settings.hpp"

#include <string_view>

#include "pkg/base/duration.hpp"

namespace tavrel::config {

// Unset gives nullopt silently, while a rejected text gives nullopt with a warning; callers see
// the same result for both.
std::optional<std::chrono::nanoseconds> TestDurationSetting(const char* name, const char* value,
                                                            std::chrono::nanoseconds least,
                                                            std::chrono::nanoseconds most, const talk::Logger& log) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  base::Result<base::Duration> d = base::ParseDuration(text);
  // The parse result is tested first because *d is valid on success alone. Both bounds are
  // inclusive: with least 1s and most 5s, "5s" is accepted and "6s" is not.
  if (!d || *d < least || *d > most) {
    log.Warnf("%s=%q ignored: not a duration from %s to %s", name, text, base::FormatDuration(least),
              base::FormatDuration(most));
    return std::nullopt;
  }
  return *d;
}

}  // namespace tavrel::config
