// page_input.cpp: the checks of a page's address and window numbers.
#include "internal/gui/shell/page_input.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "pkg/base/format.hpp"

namespace tavrel::shell {

namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
  void operator()(char* text) const { g_free(text); }
};

bool HasControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The recipients of a mail address, still percent-encoded as written; a
// recipient that decodes to a control character could start a header line.
base::Result<std::string> MailRecipients(GUri* uri) {
  const std::string_view path = g_uri_get_path(uri);
  if (path.empty()) return base::Fail("the mail address names no recipient");
  const std::unique_ptr<char, GFree> decoded(g_uri_unescape_string(std::string(path).c_str(), nullptr));
  if (decoded == nullptr || HasControl(decoded.get())) return base::Fail("the address holds a control character");
  return "mailto:" + std::string(path);
}

}  // namespace

base::Result<std::string> OpenableAddress(std::string_view address) {
  if (address.size() > kMaxOpenAddressBytes) return base::Fail("the address is too long");
  // A NUL would also end the text GLib sees before the part that was checked.
  if (HasControl(address)) return base::Fail("the address holds a control character");
  GError* error = nullptr;
  const std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(std::string(address).c_str(), G_URI_FLAGS_ENCODED, &error));
  if (uri == nullptr) {
    const std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return base::Fail(base::Sprintf("the address is not a URI: %s", why));
  }
  // GLib gives the scheme in lower case whatever the address's spelling.
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  if (scheme == "mailto") return MailRecipients(uri.get());
  if (scheme != "https" && scheme != "http") return base::Fail(base::Sprintf("the scheme %q is not opened", scheme));
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return base::Fail("the address names no host");
  const std::unique_ptr<char, GFree> text(g_uri_to_string(uri.get()));
  return std::string(text.get());
}

std::optional<int> WindowCoordinate(const base::json::Value& value) {
  constexpr int kMax = kMaxWindowCoordinate;
  if (value.is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(value.get<uint64_t>(), kMax));
  if (value.is_number_integer()) return static_cast<int>(std::clamp<int64_t>(value.get<int64_t>(), -kMax, kMax));
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (std::isnan(d)) return std::nullopt;
  return static_cast<int>(std::clamp(d, static_cast<double>(-kMax), static_cast<double>(kMax)));
}

}  // namespace tavrel::shell
