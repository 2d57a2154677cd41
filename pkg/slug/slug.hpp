// slug.hpp: the public name that ends the address of a public share or an
// upload channel, in its one canonical form.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::slug {

// One error value per refusal, compared by identity (base::Is).
const base::Error& ErrEmpty();       // "slug is empty"
const base::Error& ErrLength();      // "slug must contain 3 to 64 characters"
const base::Error& ErrEdge();        // "slug must start and end with a letter or digit"
const base::Error& ErrCharset();     // "slug may contain only lowercase letters, digits and '-'"
const base::Error& ErrDoubleDash();  // "slug may not contain consecutive hyphens"
const base::Error& ErrReserved();    // "slug is reserved"

// Trims Unicode white space, lower-cases with the full Unicode mapping, then
// checks the result: 3 to 64 bytes of a-z, 0-9 and single hyphens, a letter
// or digit at both ends, and not one of the names the server keeps for
// itself. Returns the canonical slug or the first refusal.
[[nodiscard]] base::Result<std::string> Normalize(std::string_view text);

}  // namespace tavrel::slug
