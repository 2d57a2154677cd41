// realmbranding_test.cpp: branding normalisation over real PNG and JPEG
// images made with libpng and libjpeg.
#include "pkg/realmbranding/realmbranding.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::realmbranding {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

std::string MakePNG(uint32_t width, uint32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

std::string MakeJPEG(uint32_t width, uint32_t height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(width, 0x40);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// A PNG whose header claims a size its data does not hold.
std::string Truncated(std::string image) { return image.substr(0, image.size() / 2); }

std::string B64(const std::string& s) { return base::json::Base64Encode(s); }

TEST(RealmBranding, AcceptsCanonicalForms) {
  const std::string png = MakePNG(16, 8);
  const std::string jpeg = MakeJPEG(20, 10);
  auto got = Normalize("  #ff6a0b ", " IMAGE/PNG ", " " + B64(png) + "\n");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->LeadingColor, "#FF6A0B");
  EXPECT_EQ(got->LogoMediaType, "image/png");
  EXPECT_EQ(got->LogoBase64, B64(png));

  got = Normalize("", "", "");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->LeadingColor, "#FF6A00");
  EXPECT_EQ(got->LogoMediaType, "");
  EXPECT_EQ(got->LogoBase64, "");

  got = FromBytes("#123abc", "image/jpeg", jpeg);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->LeadingColor, "#123ABC");
  EXPECT_EQ(got->LogoBase64, B64(jpeg));

  EXPECT_THAT(Normalize("", "image/png", B64(MakePNG(2048, 1))), IsOk());
  EXPECT_THAT(Normalize("", "image/png", B64(MakePNG(2000, 2000))), IsOk());
}

TEST(RealmBranding, Refusals) {
  const std::string png = MakePNG(4, 4);
  const std::string jpeg = MakeJPEG(4, 4);
  struct Case {
    std::string color, media, logo;
    std::string want;
  };
  const Case cases[] = {
      {"FF6A00", "", "", "leading color must use #RRGGBB"},
      {"#FF6A0", "", "", "leading color must use #RRGGBB"},
      {"#GG6A00", "", "", "leading color must use #RRGGBB"},
      {"", "image/png", "", "logo media type and content must be supplied together"},
      {"", "", B64(png), "logo media type and content must be supplied together"},
      {"", "image/gif", B64(png), "logo must be PNG or JPEG"},
      {"", "image/png", "iVBOR w0K", "logo content is not valid base64"},
      {"", "image/png", "iVBORw0", "logo content is not valid base64"},
      {"", "image/png", B64(std::string(kMaxLogoBytes + 1, 'x')),
       "logo is 32769 bytes and the limit is 32768; supply a smaller image, or set it from the client, which scales "
       "one for you"},
      {"", "image/png", B64("GIF89a not really"), "logo image dimensions are invalid"},
      {"", "image/png", B64(Truncated(MakePNG(64, 64))), "logo image dimensions are invalid"},
      {"", "image/jpeg", B64(Truncated(MakeJPEG(64, 64))), "logo image dimensions are invalid"},
      {"", "image/png", B64(MakePNG(2049, 1)), "logo image dimensions are invalid"},
      {"", "image/png", B64(MakePNG(2001, 2000)), "logo image dimensions are invalid"},
      {"", "image/jpeg", B64(MakeJPEG(1, 2049)), "logo image dimensions are invalid"},
      {"", "image/jpeg", B64(png), "logo media type does not match its content"},
      {"", "image/png", B64(jpeg), "logo media type does not match its content"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Normalize(c.color, c.media, c.logo), FailsWith(c.want)) << c.color << " " << c.media;
  }
}

}  // namespace
}  // namespace tavrel::realmbranding
