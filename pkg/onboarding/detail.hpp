// detail.hpp: the JSON reading the package's strict decoders share.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding::detail {

// A text member that may be absent or null (then empty).
[[nodiscard]] base::Result<std::string> OptionalText(base::json::ObjectReader& reader, std::string_view key);
// The first JSON value of bytes, whatever follows it; with reject_duplicates,
// an object that names a member twice is refused ("json: duplicate member %q").
[[nodiscard]] base::Result<base::json::Value> DecodeFirstValue(std::string_view bytes, size_t max_bytes,
                                                               bool reject_duplicates = false);
// Whether bytes hold more than white space after their first value.
bool HasTrailingData(std::string_view bytes, size_t max_bytes);
[[nodiscard]] base::Result<OnboardRequest> RequestFromJSON(const base::json::Value& value);

}  // namespace tavrel::onboarding::detail
