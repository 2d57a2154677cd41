// test_settings.hpp: how the daemon reads its settings for tests only.
//
// Each such setting is an environment variable holding a duration text
// ("2s") that replaces one production wait, so that end-to-end tests wait
// for the event rather than for minutes. A text that is no duration, or one
// outside the setting's range, is ignored with a warning: the production
// wait then holds.
#pragma once

#include <chrono>
#include <optional>

#include "pkg/talk/logger.hpp"

namespace tavrel::config {

// The value of the setting name (value null: unset) when it is a duration
// from least to most.
std::optional<std::chrono::nanoseconds> TestDurationSetting(const char* name, const char* value,
                                                            std::chrono::nanoseconds least,
                                                            std::chrono::nanoseconds most, const talk::Logger& log);

}  // namespace tavrel::config
