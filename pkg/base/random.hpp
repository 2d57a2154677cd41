// random.hpp: bytes from the system's secure random source, for identifiers
// and names nobody may guess or repeat.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::base {

// n bytes of getrandom(2). Fails with its errno ("getrandom: …").
[[nodiscard]] Result<std::string> RandomBytes(size_t n);

}  // namespace tavrel::base
