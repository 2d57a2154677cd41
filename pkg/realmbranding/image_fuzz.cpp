// image_fuzz.cpp: a realm's logo as a user's server hands it out (the bytes
// behind its base64 text), decoded with libpng or libjpeg. An image that
// passes within the size limit must make a branding of its own media type,
// and a branding normalises to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/realmbranding/realmbranding.hpp"

namespace {

namespace rb = tavrel::realmbranding;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = rb::InspectImage(bytes);
  if (!info) return 0;
  Check(info->Width >= 1 && info->Height >= 1 && info->Width <= rb::kMaxLogoSide && info->Height <= rb::kMaxLogoSide);
  if (size > rb::kMaxLogoBytes) return 0;
  auto branding = rb::FromBytes("", info->MediaType, bytes);
  Check(branding.has_value() && branding->LogoMediaType == info->MediaType &&
        branding->LeadingColor == rb::kDefaultColor);
  auto again = rb::Normalize(branding->LeadingColor, branding->LogoMediaType, branding->LogoBase64);
  Check(again.has_value() && again->LeadingColor == branding->LeadingColor &&
        again->LogoMediaType == branding->LogoMediaType && again->LogoBase64 == branding->LogoBase64);
  return 0;
}
