// image.hpp: the package's one way to read and write logo images: header
// checks and full decodes within given limits, the logo resampler, and the
// PNG and JPEG encoders that PrepareLogo tries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::realmbranding::detail {

struct Limits {
  uint32_t side;    // each side 1 to side pixels
  uint64_t pixels;  // width × height at most
};
inline constexpr Limits kLogoLimits{kMaxLogoSide, kMaxLogoPixels};
inline constexpr Limits kSourceLimits{kMaxSourceSide, kMaxSourcePixels};

// 8-bit RGBA, not premultiplied, rows top to bottom.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The format and size the header of a PNG or JPEG gives; none when it
// cannot be read or the size is outside the limits. The pixels are not read.
std::optional<ImageInfo> ReadHeader(std::string_view bytes, Limits limits);
// The whole image; none when its header fails ReadHeader or its data does
// not decode cleanly.
std::optional<Pixels> Decode(std::string_view bytes, Limits limits, ImageInfo* info = nullptr);

// Bilinear resampling of premultiplied 16-bit samples to w × h (both at
// least 1), the result back in 8-bit non-premultiplied form.
Pixels resizeLogoBilinear(const Pixels& source, uint32_t w, uint32_t h);

// PNG at the best compression (RGB when every pixel is opaque); JPEG at a
// quality of 1 to 100, transparent pixels showing black. None on a failure
// of the encoder.
std::optional<std::string> EncodePNG(const Pixels& image);
std::optional<std::string> EncodeJPEG(const Pixels& image, int quality);

}  // namespace tavrel::realmbranding::detail
