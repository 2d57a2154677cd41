// image.cpp: decoding and encoding logos with libpng and libjpeg, bounded
// before the pixels are read so that a small file cannot claim a huge
// picture.
#include "pkg/realmbranding/image.hpp"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace tavrel::realmbranding {

namespace detail {

namespace {

bool WithinLimits(uint64_t width, uint64_t height, Limits limits) {
  return width >= 1 && height >= 1 && width <= limits.side && height <= limits.side && width * height <= limits.pixels;
}

bool IsPNG(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
bool IsJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF"; }

// pixels null: the header only.
std::optional<ImageInfo> ReadPNG(std::string_view bytes, Limits limits, Pixels* pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  if (!WithinLimits(image.width, image.height, limits)) {
    png_image_free(&image);
    return std::nullopt;
  }
  ImageInfo info{"image/png", image.width, image.height};
  if (pixels == nullptr) {
    png_image_free(&image);
    return info;
  }
  image.format = PNG_FORMAT_RGBA;
  pixels->width = image.width;
  pixels->height = image.height;
  pixels->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  // finish_read frees the image's internal state whether it succeeds or not.
  if (png_image_finish_read(&image, nullptr, pixels->rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return info;
}

struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  // libjpeg reports corrupt or truncated data as warnings and carries on
  // with made-up pixels; such a file is not a valid logo.
  int warnings;
};

extern "C" void JpegFail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
extern "C" void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<JpegErrors*>(cinfo->err)->warnings;
}

// Only trivially destructible objects live in this frame across setjmp: a
// long jump skips destructors, so the scanline buffer comes from libjpeg's own
// pool, which jpeg_destroy_decompress frees, and the pixels live in the
// caller's frame. rgba, when given, receives the image as RGBA.
enum class JpegRead { kHeader, kWhole };
bool ReadJPEGInto(const unsigned char* data, unsigned long size, Limits limits, JpegRead read, uint32_t* width,
                  uint32_t* height, std::vector<uint8_t>* rgba) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFail;
  errors.mgr.emit_message = JpegMessage;
  errors.warnings = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
      !WithinLimits(cinfo.image_width, cinfo.image_height, limits)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  if (read == JpegRead::kHeader) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (rgba != nullptr) {
    cinfo.out_color_space = JCS_RGB;
    rgba->assign(static_cast<size_t>(cinfo.image_width) * cinfo.image_height * 4, 0xFF);
  }
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, row, 1);
    if (rgba != nullptr) {
      uint8_t* out = rgba->data() + static_cast<size_t>(y) * cinfo.output_width * 4;
      for (JDIMENSION x = 0; x < cinfo.output_width; ++x) std::memcpy(out + 4 * x, row[0] + 3 * x, 3);
    }
  }
  jpeg_finish_decompress(&cinfo);
  const bool clean = errors.warnings == 0;
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

// Checking a logo reads all of it (a header alone can lie); a source's
// header check stops at the header.
std::optional<ImageInfo> ReadJPEG(std::string_view bytes, Limits limits, JpegRead read, Pixels* pixels) {
  uint32_t width = 0, height = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool ok = ReadJPEGInto(data, bytes.size(), limits, read, &width, &height, pixels ? &pixels->rgba : nullptr);
  if (!ok) return std::nullopt;
  if (pixels != nullptr) {
    pixels->width = width;
    pixels->height = height;
  }
  return ImageInfo{"image/jpeg", width, height};
}

}  // namespace

std::optional<ImageInfo> ReadHeader(std::string_view bytes, Limits limits) {
  if (IsPNG(bytes)) return ReadPNG(bytes, limits, nullptr);
  if (IsJPEG(bytes)) return ReadJPEG(bytes, limits, JpegRead::kHeader, nullptr);
  return std::nullopt;
}

std::optional<Pixels> Decode(std::string_view bytes, Limits limits, ImageInfo* info) {
  Pixels pixels;
  std::optional<ImageInfo> got;
  if (IsPNG(bytes)) {
    got = ReadPNG(bytes, limits, &pixels);
  } else if (IsJPEG(bytes)) {
    got = ReadJPEG(bytes, limits, JpegRead::kWhole, &pixels);
  }
  if (!got) return std::nullopt;
  if (info != nullptr) *info = *got;
  return pixels;
}

namespace {

struct Premultiplied {
  double c[4];  // red, green, blue, alpha, each 0 to 65535
};

// As 16-bit premultiplied samples: each 8-bit channel widened by 257 and
// scaled by the alpha.
Premultiplied At(const Pixels& p, uint32_t x, uint32_t y) {
  const uint8_t* px = p.rgba.data() + (static_cast<size_t>(y) * p.width + x) * 4;
  const uint32_t a = px[3];
  Premultiplied out;
  for (int i = 0; i < 3; ++i) out.c[i] = static_cast<double>(px[i] * 257u * a / 255u);
  out.c[3] = static_cast<double>(a * 257u);
  return out;
}

// The source coordinate of a target one, its weight, and the neighbour.
struct Axis {
  uint32_t i0, i1;
  double weight;
};
Axis Sample(uint32_t target, uint32_t target_size, uint32_t source_size) {
  const double s = (target + 0.5) * source_size / target_size - 0.5;
  double floor = std::floor(s);
  double weight = s - floor;
  if (floor < 0) {
    floor = 0;
    weight = 0;
  }
  const auto i0 = static_cast<uint32_t>(floor);
  return Axis{i0, std::min(i0 + 1, source_size - 1), weight};
}

// Halves away from zero.
uint32_t bilinearChannel(double c00, double c10, double c01, double c11, double wx, double wy) {
  const double v = wy * (c11 * wx + c01 * (1 - wx)) + (1 - wy) * (c10 * wx + c00 * (1 - wx));
  return static_cast<uint32_t>(std::round(v));
}

}  // namespace

Pixels resizeLogoBilinear(const Pixels& source, uint32_t w, uint32_t h) {
  Pixels out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
  for (uint32_t y = 0; y < h; ++y) {
    const Axis ay = Sample(y, h, source.height);
    for (uint32_t x = 0; x < w; ++x) {
      const Axis ax = Sample(x, w, source.width);
      const Premultiplied c00 = At(source, ax.i0, ay.i0), c10 = At(source, ax.i1, ay.i0);
      const Premultiplied c01 = At(source, ax.i0, ay.i1), c11 = At(source, ax.i1, ay.i1);
      uint32_t blended[4];
      for (int i = 0; i < 4; ++i) {
        blended[i] = bilinearChannel(c00.c[i], c10.c[i], c01.c[i], c11.c[i], ax.weight, ay.weight);
      }
      uint8_t* px = out.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      const uint32_t a = blended[3];
      if (a == 0) continue;  // stays (0, 0, 0, 0)
      for (int i = 0; i < 3; ++i) {
        px[i] = static_cast<uint8_t>(std::min<uint64_t>(uint64_t{blended[i]} * 65535 / a, 65535) / 257);
      }
      px[3] = static_cast<uint8_t>(a / 257);
    }
  }
  return out;
}

namespace {

extern "C" void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
extern "C" void PngFlush(png_structp) {}

// As with JPEG, nothing with a destructor lives in this frame across setjmp:
// the rows and the output belong to the caller.
bool WritePNGInto(const Pixels& image, bool opaque, std::vector<png_bytep>* rows, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, PngWrite, PngFlush);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, image.width, image.height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // the rows keep their alpha byte
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WriteJPEGInto(const Pixels& image, int quality, std::vector<uint8_t>* rgb, unsigned char** buf,
                   unsigned long* size) {
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFail;
  errors.mgr.emit_message = JpegMessage;
  errors.warnings = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb->data() + static_cast<size_t>(cinfo.next_scanline) * image.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<std::string> EncodePNG(const Pixels& image) {
  bool opaque = true;
  for (size_t i = 3; i < image.rgba.size(); i += 4) opaque = opaque && image.rgba[i] == 0xFF;
  std::vector<png_bytep> rows(image.height);
  // libpng takes non-const rows but only reads them.
  auto* base = const_cast<uint8_t*>(image.rgba.data());
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = base + static_cast<size_t>(y) * image.width * 4;
  std::string out;
  if (!WritePNGInto(image, opaque, &rows, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> EncodeJPEG(const Pixels& image, int quality) {
  std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * 3);
  for (size_t i = 0, j = 0; i < image.rgba.size(); i += 4, j += 3) {
    const uint32_t a = image.rgba[i + 3];
    for (int c = 0; c < 3; ++c) rgb[j + c] = static_cast<uint8_t>(image.rgba[i + c] * a / 255u);
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = WriteJPEGInto(image, quality, &rgb, &buf, &size);
  std::optional<std::string> out;
  if (ok) out.emplace(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace detail

base::Result<ImageInfo> InspectImage(std::string_view bytes) {
  std::optional<ImageInfo> info;
  if (detail::IsPNG(bytes)) {
    detail::Pixels unused;
    info = detail::ReadPNG(bytes, detail::kLogoLimits, &unused);
  } else if (detail::IsJPEG(bytes)) {
    info = detail::ReadJPEG(bytes, detail::kLogoLimits, detail::JpegRead::kWhole, nullptr);
  }
  if (!info) return base::Fail("logo image dimensions are invalid");
  return *info;
}

}  // namespace tavrel::realmbranding
