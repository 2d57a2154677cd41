// test_support.hpp: a deadline for the tests of the contract's line framing and its two ends.
#pragma once

#include <chrono>

#include "pkg/contractwire/wire.hpp"

namespace tavrel::contractwire::testsupport {

// Far enough ahead that only a hung exchange reaches it.
inline Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

}  // namespace tavrel::contractwire::testsupport
