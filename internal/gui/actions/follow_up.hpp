// follow_up.hpp: what the lifecycle actions share while they follow a
// daemon operation to its end: the waits between status reads and the
// capability test.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/gui/app/view_model.hpp"

namespace tavrel::actions::followup {

inline constexpr auto kDefaultInterval = std::chrono::seconds(3);
inline constexpr auto kDefaultLimit = std::chrono::minutes(15);
// Failed reads double the wait up to this.
inline constexpr auto kLongestWait = std::chrono::seconds(30);

inline bool Advertises(const app::ViewModel& view, std::string_view capability) {
  auto it = view.Capabilities.find(capability);
  return it != view.Capabilities.end() && it->second;
}

}  // namespace tavrel::actions::followup
