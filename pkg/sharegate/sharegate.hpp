// sharegate.hpp: the password gate of a public share, desktop side.
//
// The password a user sets on a public share leaves this program only as an
// Argon2id verifier; the daemon and the server keep and check that verifier,
// so the desktop program hashes and never compares.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::sharegate {

// "public share access denied"
const base::Error& ErrDenied();
// "public share access denied: password mismatch", wrapping ErrDenied.
const base::Error& ErrPasswordMismatch();

// Fills up to out.size() bytes of out and gives how many it filled; 0 means
// the source has no more.
using RandomSource = std::function<base::Result<size_t>(std::span<unsigned char> out)>;

// The verifier "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<key>" of password:
// Argon2id over 16 salt bytes from source (the system's secure random source
// when empty), 3 passes, 64 MiB, one lane, a 32-byte key; salt and key in
// standard base64 without padding. Errors: "public share password must
// contain 8 to 1024 bytes and no NUL", "random source gave %d of 16 salt
// bytes", the source's own, "argon2id: <libargon2's reason>".
[[nodiscard]] base::Result<std::string> HashPassword(std::string_view password, const RandomSource& source = {});

}  // namespace tavrel::sharegate
