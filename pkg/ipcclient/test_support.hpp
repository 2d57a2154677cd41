// test_support.hpp: a deadline for the tests of the contract client.
#pragma once

#include <chrono>

#include "pkg/ipcclient/wire.hpp"

namespace tavrel::ipcclient::testsupport {

// Far enough ahead that only a hung exchange reaches it.
inline Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

}  // namespace tavrel::ipcclient::testsupport
