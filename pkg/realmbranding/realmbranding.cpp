// realmbranding.cpp: branding normalisation.
#include "pkg/realmbranding/realmbranding.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::realmbranding {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

base::Result<Branding> Normalize(std::string_view color, std::string_view media_type, std::string_view logo_base64) {
  std::string_view c = base::TrimSpace(color);
  if (c.empty()) c = kDefaultColor;
  if (c.size() != 7 || c[0] != '#') return base::Fail("leading color must use #RRGGBB");
  for (char ch : c.substr(1)) {
    if (!IsHex(ch)) return base::Fail("leading color must use #RRGGBB");
  }
  Branding out{.LeadingColor = AsciiUpper(c)};
  std::string media = base::ToLower(base::TrimSpace(media_type));
  std::string_view logo = base::TrimSpace(logo_base64);
  if (media.empty() != logo.empty()) return base::Fail("logo media type and content must be supplied together");
  if (media.empty()) return out;
  if (media != "image/png" && media != "image/jpeg") return base::Fail("logo must be PNG or JPEG");
  auto bytes = base::json::Base64Decode(logo);
  if (!bytes) return base::Fail("logo content is not valid base64");
  if (bytes->empty()) return base::Fail("logo content is empty");
  if (bytes->size() > kMaxLogoBytes) {
    return base::Fail(base::Sprintf(
        "logo is %d bytes and the limit is %d; supply a smaller image, or set it from the client, which scales one "
        "for you",
        bytes->size(), kMaxLogoBytes));
  }
  auto info = TAVREL_TRY(InspectImage(*bytes));
  if (info.MediaType != media) return base::Fail("logo media type does not match its content");
  out.LogoMediaType = std::move(media);
  out.LogoBase64 = base::json::Base64Encode(*bytes);
  return out;
}

base::Result<Branding> FromBytes(std::string_view color, std::string_view media_type, std::string_view image) {
  return Normalize(color, media_type, base::json::Base64Encode(image));
}

}  // namespace tavrel::realmbranding
