// digest.hpp: the SHA-256 of a byte string, as the lower-case hex text that
// receipts, file names and proofs carry.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::base {

// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tavrel::base
