// retained_support.hpp: pieces the release, conversion and local-tree operations share (not for other packages).
//
// The URL shape test the bound operations apply, the support check of an
// optional helper step (unsupported without a helper or the feature), and
// the canonical UUID form of the repository binding.
#pragma once

#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client::detail {

// The shape of a URL text. ok is false when it does not parse: no scheme
// (letters, digits, "+", "-", "." after a first letter, then ":"), a control
// byte, or a "%" without two hexadecimal digits. opaque: nothing or no "/"
// after the scheme's colon.
struct ParsedURL {
  bool ok = false;
  bool opaque = false;
  bool query = false;
  bool fragment = false;
};
ParsedURL ParseURL(std::string_view s);

// True when s parses as a UUID and equals its lower-case 8-4-4-4-12 form.
bool CanonicalLowerUUID(std::string_view s);

}  // namespace tavrel::client::detail
