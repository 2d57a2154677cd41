// png_image.cpp: libpng's simplified reader and writer; every image is read
// as 8-bit sRGB RGBA without premultiplied alpha.
#include "pkg/folderdecor/png_image.hpp"

#include <png.h>

#include <cstring>

namespace tavrel::folderdecor {

namespace {

// Caps a decoded canvas at 4096 * 4096 * 4 bytes, or 64 MiB, and keeps the sides well within int.
constexpr uint32_t kMaxSide = 4096;

// libpng expects the structure zeroed with its version set before the first call.
png_image NewImage() {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  return image;
}

}  // namespace

// Zero bytes mean transparent black, four per pixel. The factors are widened before multiplying so
// that the product is not computed in int.
Canvas BlankCanvas(int width, int height) {
  Canvas c;
  c.maxX = width;
  c.maxY = height;
  c.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  return c;
}

namespace detail {

base::Result<Canvas> decodePNG(std::string_view bytes) {
  png_image image = NewImage();
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  // Checked before the canvas is allocated. This return skips finish_read, so it must free the
  // reader's state itself.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return base::Fail("png: image dimensions are invalid");
  }
  // Must follow begin_read, which fills in the file's own format; finish_read converts to the one
  // set here.
  image.format = PNG_FORMAT_RGBA;
  Canvas canvas = BlankCanvas(static_cast<int>(image.width), static_cast<int>(image.height));
  // finish_read frees the image's internal state whether it succeeds or not.
  if (png_image_finish_read(&image, nullptr, canvas.pixels.data(), 0, nullptr) == 0) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  return canvas;
}

base::Result<std::string> encodePNG(const Canvas& canvas) {
  png_image image = NewImage();
  image.width = static_cast<png_uint_32>(canvas.width());
  image.height = static_cast<png_uint_32>(canvas.height());
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A first pass only measures the output. This is a macro that takes the address itself, hence
  // image without an ampersand.
  if (png_image_write_get_memory_size(image, size, 0, canvas.pixels.data(), 0, nullptr) == 0) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, canvas.pixels.data(), 0, nullptr) == 0) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  // The write stores the actual length in size, and icon entries take their lengths from this
  // string.
  out.resize(size);
  return out;
}

}  // namespace detail
}  // namespace tavrel::folderdecor
