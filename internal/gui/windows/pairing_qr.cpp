// pairing_qr.cpp: a pairing payload drawn as a QR code in a PNG image
// (libqrencode for the code, libpng's simplified interface for the image).
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/gui/localpin/localpin.hpp"
#include "internal/gui/windows/pairing.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::windows {

namespace {

// The white border around the code that a reader needs, in modules.
constexpr int kQuietModules = 4;

void WipeBytes(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
}

}  // namespace

base::Result<std::string> PairingQRImage(std::string_view payload) {
  const std::string text(payload);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  const int err = errno;
  std::string wiped = text;
  localpin::Wipe(wiped);
  if (!code) return base::Fail(std::string("encode: ") + std::strerror(err));
  base::ScopeExit wipe_code([&] { std::memset(code->data, 0, static_cast<size_t>(code->width) * code->width); });

  const int modules = code->width + 2 * kQuietModules;
  const int scale = kPairingQRSide / modules;
  if (scale < 1) return base::Fail("payload too long for a code of 240 pixels");
  const int offset = (kPairingQRSide - scale * code->width) / 2;

  // Grey, one byte a pixel: white everywhere, black where a module is dark.
  std::vector<unsigned char> pixels(static_cast<size_t>(kPairingQRSide) * kPairingQRSide, 0xff);
  base::ScopeExit wipe_pixels([&] { WipeBytes(pixels); });
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = pixels.data() + static_cast<size_t>(offset + y * scale + dy) * kPairingQRSide;
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kPairingQRSide;
  image.height = kPairingQRSide;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail("png: " + why);
  }
  std::vector<unsigned char> png(size);
  base::ScopeExit wipe_png([&] { WipeBytes(png); });
  if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail("png: " + why);
  }
  png_image_free(&image);
  return std::string(reinterpret_cast<const char*>(png.data()), size);
}

}  // namespace tavrel::windows
