// realmbranding.hpp: a realm's public branding (leading colour and logo) in
// its canonical form, with the logo checked as a real, bounded image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::realmbranding {

inline constexpr std::string_view kDefaultColor = "#FF6A00";
// Largest logo, in bytes as decoded from base64.
inline constexpr size_t kMaxLogoBytes = 32768;
inline constexpr uint32_t kMaxLogoSide = 2048;
inline constexpr uint64_t kMaxLogoPixels = 4000000;
// Limits of an image the user picks, before PrepareLogo scales it.
inline constexpr size_t kMaxSourceBytes = 16777216;
inline constexpr uint32_t kMaxSourceSide = 8192;
inline constexpr uint64_t kMaxSourcePixels = 32000000;

// JSON keys "leading_color", "logo_media_type" and "logo_base64", each left
// out when empty.
struct Branding {
  std::string LeadingColor;
  std::string LogoMediaType;
  std::string LogoBase64;
};

// Trims the three texts; an empty colour becomes the default, a colour is
// "#RRGGBB" and comes back in upper case; the media type comes back in lower
// case; media type and logo come together or not at all; the logo is strict
// standard base64 of a PNG or JPEG image of at most 32,768 bytes, 1 to 2,048
// pixels on each side and at most 4,000,000 pixels, whose format is the media
// type's. The logo comes back as its bytes encoded again.
// Errors: "leading color must use #RRGGBB", "logo media type and content must
// be supplied together", "logo must be PNG or JPEG", "logo content is not
// valid base64", "logo content is empty", "logo is %d bytes and the limit is
// %d; supply a smaller image, or set it from the client, which scales one for
// you", "logo image dimensions are invalid", "logo media type does not match
// its content".
[[nodiscard]] base::Result<Branding> Normalize(std::string_view color, std::string_view media_type,
                                               std::string_view logo_base64);
[[nodiscard]] base::Result<Branding> Normalize(const Branding& branding);

// The branding of an image given as bytes (encoded as base64, then
// normalised as above).
[[nodiscard]] base::Result<Branding> FromBytes(std::string_view color, std::string_view media_type,
                                               std::string_view image);

// The branding of an image the user picked (1 byte to 16 MiB, each side 1 to
// 8,192 pixels, at most 32,000,000 pixels): a source that already fits goes
// in unchanged; a larger one is scaled to fit within 512 pixels, then 384,
// 288, 216, 162 and 121, and encoded again (PNG at the best compression,
// JPEG at quality 88, 78, then 68) until an encoding fits in 32,768 bytes.
// Errors: those of Normalize, and "logo source is empty or larger than 16
// MiB", "logo source dimensions are invalid", "logo image cannot be
// decoded", "logo cannot be reduced to the safe web size".
[[nodiscard]] base::Result<Branding> PrepareLogo(std::string_view color, std::string_view media_type,
                                                 std::string_view source);

// The key of a realm's branding among those the desktop keeps: the server
// identifier, a NUL character, the realm identifier.
std::string BrandingKey(std::string_view server_id, std::string_view realm_id);

// The stable key of the GUI document of one server's realm, which the
// dashboard's Snapshot and the GUI documents carry: empty without a realm,
// else the version-5 UUID in the OID namespace of "tavrel.gui.scope/v1",
// NUL, the server identifier, NUL, the realm identifier, in lower case.
std::string GUIScope(std::string_view server_id, std::string_view realm_id);

namespace detail {
// "^#[0-9A-Fa-f]{6}$".
bool MatchesColorPattern(std::string_view color);
}  // namespace detail

// What decoding an image found: its media type ("image/png" or
// "image/jpeg") and size. Only images that decode completely count.
struct ImageInfo {
  std::string MediaType;
  uint32_t Width = 0;
  uint32_t Height = 0;
};
// Error: "logo image dimensions are invalid" for bytes that are not a PNG or
// JPEG image, that do not decode, or whose size is outside the limits (the
// limits are checked before the pixels are decoded).
[[nodiscard]] base::Result<ImageInfo> InspectImage(std::string_view bytes);

}  // namespace tavrel::realmbranding
