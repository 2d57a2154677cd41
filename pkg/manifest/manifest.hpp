// manifest.hpp: the stateless checks of what a public share carries besides
// its objects: the invitation text and the shared password's verifier.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::manifest {

// Valid UTF-8 of at most 2000 code points without control characters other
// than tab, line feed and carriage return; the empty text passes.
// Errors: "invitation message must be UTF-8 and at most 2000 characters",
// "invitation message contains a control character".
[[nodiscard]] base::Status ValidateInvitationMessage(std::string_view text);

// The one accepted verifier form, "$argon2id$v=19$m=M,t=T,p=P$salt$digest",
// with bounded parameters and unpadded standard base64 (salt 16 to 64 bytes,
// digest 32 bytes). The password itself is never seen here.
// Errors: "password_hash is not a supported Argon2id verifier",
// "password_hash parameters are invalid", "password_hash parameters are
// outside supported bounds", "password_hash salt or digest is invalid".
[[nodiscard]] base::Status ValidatePasswordVerifier(std::string_view text);

// One "name=value" parameter of a verifier: the prefix, then an unsigned
// decimal that fits in 32 bits, within [min, max]. Errors: "password_hash
// parameter name is invalid", "password_hash parameter value is invalid",
// "password_hash parameters are outside supported bounds".
[[nodiscard]] base::Result<uint64_t> PasswordParameter(std::string_view text, std::string_view prefix, uint64_t min,
                                                       uint64_t max);

}  // namespace tavrel::manifest
