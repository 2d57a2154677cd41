// page_input.hpp: what a page hands the host to act on, checked before it is
// acted on: an address to open in the system's handler and the numbers of a
// window operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::shell {

// The longest address a page may ask to open; a longer one is no link of
// ours.
inline constexpr size_t kMaxOpenAddressBytes = 2048;

// The address to hand the system's default handler for a page's address: a
// web address ("https" or "http" with a host) or a mail address ("mailto"),
// parsed by GLib's URI parser. A mail address keeps only its recipients: its
// query (a body, headers, attachments) and fragment are dropped, so a page
// cannot prepare a message for the user to send. Refused: a longer address
// than kMaxOpenAddressBytes, a control character (raw or, in a mail address,
// percent-encoded), an address that does not parse, another scheme, a web
// address without a host, a mail address without a recipient. The refusal
// says why ("the address is too long", "the address holds a control
// character", "the address is not a URI: ...", "the scheme %q is not
// opened", "the address names no host", "the mail address names no
// recipient").
[[nodiscard]] base::Result<std::string> OpenableAddress(std::string_view address);

// The most a window coordinate or size may be; GTK holds them in an int and
// X11 in 16 bits.
inline constexpr int kMaxWindowCoordinate = 1 << 15;

// A page's number for a window position or size, clamped to
// [-kMaxWindowCoordinate, kMaxWindowCoordinate] before it is an int, so that a
// huge or negative number cannot overflow the conversion; a fraction is cut
// toward zero. None for what is not a number, and for NaN.
[[nodiscard]] std::optional<int> WindowCoordinate(const base::json::Value& value);

}  // namespace tavrel::shell
