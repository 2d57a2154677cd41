// image.cpp: decoding logos with libpng and libjpeg, bounded before the
// pixels are read so that a small file cannot claim a huge picture.
#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::realmbranding {

namespace {

constexpr const char* kInvalid = "logo image dimensions are invalid";

bool WithinLimits(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxLogoSide && height <= kMaxLogoSide &&
         width * height <= kMaxLogoPixels;
}

bool IsPNG(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
bool IsJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF"; }

base::Result<ImageInfo> DecodePNG(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return base::Fail(kInvalid);
  if (!WithinLimits(image.width, image.height)) {
    png_image_free(&image);
    return base::Fail(kInvalid);
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  // finish_read frees the image's internal state whether it succeeds or not.
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return base::Fail(kInvalid);
  return ImageInfo{"image/png", image.width, image.height};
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
// pool, which jpeg_destroy_decompress frees.
bool DecodeJPEGInto(const unsigned char* data, unsigned long size, uint32_t* width, uint32_t* height) {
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
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !WithinLimits(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  jpeg_finish_decompress(&cinfo);
  const bool clean = errors.warnings == 0;
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

base::Result<ImageInfo> DecodeJPEG(std::string_view bytes) {
  uint32_t width = 0, height = 0;
  if (!DecodeJPEGInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &width, &height)) {
    return base::Fail(kInvalid);
  }
  return ImageInfo{"image/jpeg", width, height};
}

}  // namespace

base::Result<ImageInfo> InspectImage(std::string_view bytes) {
  if (IsPNG(bytes)) return DecodePNG(bytes);
  if (IsJPEG(bytes)) return DecodeJPEG(bytes);
  return base::Fail(kInvalid);
}

}  // namespace tavrel::realmbranding
