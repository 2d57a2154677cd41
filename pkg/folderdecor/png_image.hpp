// png_image.hpp: the PNG decoding and encoding of the folder icons' images
// (libpng's simplified interface), onto and from a plain RGBA canvas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::folderdecor {

// A non-premultiplied 8-bit RGBA image, rows top first; its bounds run from
// (minX, minY) inclusive to (maxX, maxY) exclusive, as the badge geometry
// reads them.
struct Canvas {
  int minX = 0;
  int minY = 0;
  int maxX = 0;
  int maxY = 0;
  std::vector<uint8_t> pixels;  // 4 bytes a pixel

  int width() const { return maxX - minX; }
  int height() const { return maxY - minY; }
  uint8_t* at(int x, int y) {
    return pixels.data() + 4 * (static_cast<size_t>(y - minY) * static_cast<size_t>(width()) + (x - minX));
  }
  const uint8_t* at(int x, int y) const { return const_cast<Canvas*>(this)->at(x, y); }
};

// A blank (transparent) canvas of width by height.
Canvas BlankCanvas(int width, int height);

namespace detail {

// Decodes PNG bytes onto a fresh canvas with the image's bounds; images of
// any other format, and sides over 4096 pixels, fail.
[[nodiscard]] base::Result<Canvas> decodePNG(std::string_view bytes);
// The canvas as a PNG with the library's default settings.
[[nodiscard]] base::Result<std::string> encodePNG(const Canvas& canvas);

}  // namespace detail
}  // namespace tavrel::folderdecor
