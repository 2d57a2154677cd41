// rules.hpp: the field rules that many control records share, each with its
// own failure text. Internal to the package; the tests read them directly.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::control::v1::rules {

// A UUID in the 36-character form, braced (38), "urn:uuid:" (45) or as 32
// hexadecimal digits, either letter case. Error: "%s must be UUID: %w" with
// the label and the parser's reason.
[[nodiscard]] base::Result<base::Uuid> ValidateUUID(std::string_view label, std::string_view value);
// The identifier rule, and the value is exactly the lower-case 36-character
// form.
bool IsCanonicalUUID(std::string_view value);

// Trimmed, 1 to 254 bytes, no "<", ">", CR, LF, TAB or blank, exactly one
// "@" neither first nor last. Returns the trimmed address. Error: "must be a
// plain mailbox address".
[[nodiscard]] base::Result<std::string> ValidatePlainEmail(std::string_view value);

// A canonical repository-relative path. Errors: "%s is not a canonical
// repository-relative path", "%s contains a relative segment".
[[nodiscard]] base::Status ValidatePublicSharePath(std::string_view label, std::string_view value);

// The path rule under "lock release path", then at most 4,096 bytes without
// CR or LF ("lock release path is too long or contains a line break").
[[nodiscard]] base::Status ValidateLockReleasePath(std::string_view value);

// 1 to 2,048 bytes, untrimmable, no NUL, CR or LF: "observed_lock_id is
// invalid".
[[nodiscard]] base::Status ValidateObservedLockID(std::string_view value);

// After trimming, 12 to 64 characters of A-Z and 2-7.
bool ValidRealmRemovalOTP(std::string_view value);

// One comment-free "ssh-ed25519" authorized-keys line without options:
// "must be one comment-free Ed25519 public key".
[[nodiscard]] base::Status ValidateRecoveryPublicKey(std::string_view value);

// RFC 3339 with an optional fraction and "Z" or a numeric offset; the
// parser's error otherwise.
[[nodiscard]] base::Status ValidateTime(std::string_view value);

// Not empty after trimming white space.
bool IsBlank(std::string_view value);

}  // namespace tavrel::control::v1::rules
