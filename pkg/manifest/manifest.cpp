// manifest.cpp: invitation text and password verifier checks.
#include "pkg/manifest/manifest.hpp"

#include <string>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::manifest {

namespace {

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Unpadded standard base64, strictly: no "=" at all, and the fill bits of
// the last group zero (the padded decoder checks those once the padding it
// expects is added back).
base::Result<std::string> RawBase64Decode(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
    return base::Fail("illegal base64 data");
  }
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base::json::Base64Decode(padded);
}

}  // namespace

base::Status ValidateInvitationMessage(std::string_view text) {
  static constexpr const char* kTooLong = "invitation message must be UTF-8 and at most 2000 characters";
  if (!base::ValidUTF8(text)) return base::Fail(kTooLong);
  size_t runes = 0;
  bool control = false;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += d.size;
    ++runes;
    if (IsControl(d.rune) && d.rune != '\t' && d.rune != '\n' && d.rune != '\r') control = true;
  }
  if (runes > 2000) return base::Fail(kTooLong);
  if (control) return base::Fail("invitation message contains a control character");
  return base::Ok();
}

base::Result<uint64_t> PasswordParameter(std::string_view text, std::string_view prefix, uint64_t min, uint64_t max) {
  if (!text.starts_with(prefix)) return base::Fail("password_hash parameter name is invalid");
  std::string_view digits = text.substr(prefix.size());
  if (digits.empty()) return base::Fail("password_hash parameter value is invalid");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail("password_hash parameter value is invalid");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return base::Fail("password_hash parameter value is invalid");
  }
  if (value < min || value > max) return base::Fail("password_hash parameters are outside supported bounds");
  return value;
}

base::Status ValidatePasswordVerifier(std::string_view text) {
  const auto fields = base::SplitFields(text, '$');
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" || fields[2] != "v=19") {
    return base::Fail("password_hash is not a supported Argon2id verifier");
  }
  const auto params = base::SplitFields(fields[3], ',');
  if (params.size() != 3) return base::Fail("password_hash parameters are invalid");
  // Which of the parameter's own reasons failed is not passed on: the bounds
  // text covers a misplaced, malformed or out-of-range parameter alike.
  if (!PasswordParameter(params[0], "m=", 8192, 131072) || !PasswordParameter(params[1], "t=", 1, 8) ||
      !PasswordParameter(params[2], "p=", 1, 8)) {
    return base::Fail("password_hash parameters are outside supported bounds");
  }
  auto salt = RawBase64Decode(fields[4]);
  auto digest = RawBase64Decode(fields[5]);
  if (!salt || !digest || salt->size() < 16 || salt->size() > 64 || digest->size() != 32) {
    return base::Fail("password_hash salt or digest is invalid");
  }
  return base::Ok();
}

}  // namespace tavrel::manifest
