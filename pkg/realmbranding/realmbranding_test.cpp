// realmbranding_test.cpp: branding normalisation over real PNG and JPEG
// images made with libpng and libjpeg.
#include "pkg/realmbranding/realmbranding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <zlib.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::realmbranding {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Makes an 8-bit grey image of a single value. Flat pixels compress so well that even 2000 by
// 2000, 4,000,000 raw bytes, stays under the 32,768-byte logo bound, so the tests can probe the
// pixel limits on their own.
std::string MakePNG(uint32_t width, uint32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  // PNG_IMAGE_SIZE is computed from the width, height and format, so all three have to be set
  // before this line.
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  // libpng's simplified API is called twice. With a null buffer it just reports the bytes needed,
  // and the second call writes into a string of that size. The row stride of 0 asks libpng for
  // tightly packed rows.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  // The second call updates size to the bytes it wrote, so the string is cut to that and carries
  // no trailing NULs.
  out.resize(size);
  return out;
}

std::string MakeJPEG(uint32_t width, uint32_t height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // With a null pointer and a size of 0, jpeg_mem_dest allocates the buffer itself and may replace
  // it as the output grows. The caller owns the final buffer and has to free it.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // jpeg_set_defaults picks its settings from in_color_space, so the input description comes
  // first.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(width, 0x40);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  // buf and size get their final values when compression finishes, so the copy into out has to
  // follow this call. Destroying cinfo does not free buf.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// A PNG of the given simplified-API format (PNG_FORMAT_RGBA, or with
// PNG_FORMAT_FLAG_LINEAR 16 bits a channel) filled with noise, which does
// not compress, or with a smooth gradient, which does.
std::string MakePNGOf(uint32_t width, uint32_t height, png_uint_32 format, bool noise) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  // The fixed seed makes the noise the same on each call, so a test can build an image a second
  // time and check the size of the very bytes it used before.
  std::mt19937 random(7);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // For four one-byte channels, i / 4 is the pixel and the remainder by width its column, so the
    // gradient runs left to right. At width 4000, column 2000 gives 2000 * 255 / 4000 = 127 in all
    // four channels, alpha included.
    pixels[i] = noise ? static_cast<png_byte>(random()) : static_cast<png_byte>((i / 4 % width) * 255 / width);
  }
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

std::string MakeRGBJPEG(uint32_t width, uint32_t height, bool noise) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // High quality keeps most of the noise in the file, which makes a noisy source large enough to
  // need more than one scaling step.
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::mt19937 random(7);
  std::vector<JSAMPLE> row(width * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (uint32_t x = 0; x < width * 3; ++x) {
      // x counts samples, so x / 3 is the pixel and its three channels share one value. At width
      // 3000, pixel 1500 gives 127. Noise is drawn afresh for each row.
      row[x] = noise ? static_cast<JSAMPLE>(random()) : static_cast<JSAMPLE>((x / 3) * 255 / width);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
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
  // The three texts carry outer blanks, a newline and mixed case, to show that trimming comes
  // before the checks. The base64 must come back equal to a fresh encoding of the image.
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

  // Both images sit exactly on a limit: 2048 is the longest side, and 2000 * 2000 is 4,000,000
  // pixels.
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
  // Rows differ from an acceptable input in the one point that their message names. The base64
  // rows hold an inner space and an unpadded text of 7 characters. The limits are passed by the
  // smallest step: a side of 2049, and 2001 * 2000 = 4,002,000 pixels with both sides within
  // bounds.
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

TEST(RealmBranding, TheLogoSizeBoundIsInclusive) {
  // A real PNG padded to exactly the bound with a private ancillary chunk
  // before IEND, and one byte more.
  auto padded = [](size_t total) {
    std::string png = MakePNG(8, 8);
    // A PNG ends with the IEND chunk, which has no data and so takes 12 bytes: 4 of length, 4 of
    // type and 4 of CRC. It is set aside because it must stay last.
    const std::string iend = png.substr(png.size() - 12);
    png.resize(png.size() - 12);
    // The second 12 is the new chunk's own length, type and CRC. What remains is filled with data,
    // so the parts add up to total exactly. The subtraction is unsigned, so total must be larger
    // than the small image plus this overhead.
    const size_t data = total - png.size() - iend.size() - 12;
    std::string chunk;
    // PNG stores integers with the high byte first, so a length of 0x7F00 is written as 00 00 7F
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((data >> shift) & 0xFF);
    const std::string body = "prVt" + std::string(data, 'p');
    chunk += body;
    // A chunk's CRC covers its type and data but not its length, which is why body is built apart
    // from the length.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((crc >> shift) & 0xFF);
    return png + chunk + iend;
  };
  const std::string exact = padded(kMaxLogoBytes);
  ASSERT_EQ(exact.size(), 32768u);
  EXPECT_THAT(FromBytes("", "image/png", exact), IsOk());
  EXPECT_THAT(PrepareLogo("", "image/png", exact), IsOk());
  auto kept = PrepareLogo("", "image/png", exact);
  ASSERT_THAT(kept, IsOk());
  // Comparing the whole base64 text shows that the padding chunk survived, which a decoded and
  // re-encoded image would have lost.
  EXPECT_EQ(kept->LogoBase64, B64(exact)) << "a source that fits goes in unchanged";
  const std::string over = padded(kMaxLogoBytes + 1);
  EXPECT_THAT(FromBytes("", "image/png", over),
              FailsWith("logo is 32769 bytes and the limit is 32768; supply a smaller image, or set it from the "
                        "client, which scales one for you"));
  // PrepareLogo re-encodes the one over the bound, dropping the padding.
  auto scaled = PrepareLogo("", "image/png", over);
  ASSERT_THAT(scaled, IsOk());
  auto bytes = base::json::Base64Decode(scaled->LogoBase64);
  ASSERT_TRUE(bytes.has_value());
  // An 8 by 8 flat image needs well under 1000 bytes, so this bound fails if the padding of some
  // 32 KB is still there.
  EXPECT_LT(bytes->size(), 1000u);
  auto info = InspectImage(*bytes);
  ASSERT_THAT(info, IsOk());
  // The size stays 8 by 8: fitting within 512 pixels does not enlarge a small image.
  EXPECT_EQ(info->Width, 8u);
  EXPECT_EQ(info->Height, 8u);
}

TEST(RealmBranding, PrepareLogoScalesLargeSources) {
  struct Case {
    const char* name;
    std::string media;
    std::string source;
    uint32_t width, height;  // 0: any edge of the ladder, square
  };
  // The longer side becomes 512 and the other follows, rounded down: 1000 * 512 / 3000 = 170.67
  // gives 170, and 10 * 512 / 3000 = 1.7 gives 1. The 16-bit noise image holds 100 * 80 * 8 =
  // 64,000 raw bytes, so it is too large in bytes although its sides are small.
  const Case cases[] = {
      {"wide PNG tried at 512 first", "image/png", MakePNGOf(4000, 1000, PNG_FORMAT_RGBA, false), 512, 128},
      {"tall PNG", "image/png", MakePNGOf(1000, 3000, PNG_FORMAT_RGBA, false), 170, 512},
      {"small sides, too many bytes: only re-encoded", "image/png",
       MakePNGOf(100, 80, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_LINEAR, true), 100, 80},
      {"sides over 2048 but few bytes", "image/png", MakePNG(3000, 10), 512, 1},
      {"JPEG gradient", "image/jpeg", MakeRGBJPEG(3000, 1500, false), 512, 256},
      {"JPEG noise goes down the ladder", "image/jpeg", MakeRGBJPEG(1000, 1000, true), 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = PrepareLogo("#00aa00", tc.media, tc.source);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->LeadingColor, "#00AA00");
    EXPECT_EQ(got->LogoMediaType, tc.media);
    auto bytes = base::json::Base64Decode(got->LogoBase64);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_LE(bytes->size(), kMaxLogoBytes);
    // None of these sources may pass through unchanged, so equal bytes would mean that the scaling
    // path was skipped.
    EXPECT_NE(*bytes, tc.source);
    auto info = InspectImage(*bytes);
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->MediaType, tc.media);
    if (tc.width != 0) {
      EXPECT_EQ(info->Width, tc.width);
      EXPECT_EQ(info->Height, tc.height);
    } else {
      EXPECT_EQ(info->Width, info->Height);
      // 512 is left out of the list, so the noisy JPEG must have failed at the first edge and
      // moved on. The extra parentheses keep the commas in the braces from splitting the macro's
      // arguments.
      EXPECT_THAT((std::vector<uint32_t>{384, 288, 216, 162, 121}), ::testing::Contains(info->Width));
    }
  }
  // Checks the fixture itself: the re-encoding case proves nothing unless its source is over the
  // byte bound.
  ASSERT_GT(MakePNGOf(100, 80, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_LINEAR, true).size(), kMaxLogoBytes);
}

TEST(RealmBranding, PrepareLogoRefusals) {
  const std::string png = MakePNG(4, 4);
  // A side of 3000 is too long for a logo, so the source has to be decoded and scaled. Cut in
  // half, it keeps a readable header but loses pixel data, which reaches the decoding error
  // instead of the dimension error.
  const std::string noisy = MakePNGOf(3000, 10, PNG_FORMAT_GRAY, true);
  struct Case {
    const char* name;
    std::string color, media, source;
    std::string want;
  };
  // 6000 * 6000 is 36,000,000 pixels, over the area limit with both sides under 8192. The 120 by
  // 100 noise image already fits inside the last edge of 121, so no step shrinks it and its 48,000
  // raw bytes do not compress. 2048 * 2000 is 4,096,000 pixels, which a source may have but a logo
  // may not.
  const Case cases[] = {
      {"empty", "", "image/png", "", "logo source is empty or larger than 16 MiB"},
      {"over 16 MiB", "", "image/png", std::string(kMaxSourceBytes + 1, 'x'),
       "logo source is empty or larger than 16 MiB"},
      {"other type", "", "image/gif", png, "logo must be PNG or JPEG"},
      {"no image", "", "image/png", "not an image at all", "logo source dimensions are invalid"},
      {"side over 8192", "", "image/png", MakePNG(8193, 1), "logo source dimensions are invalid"},
      {"area over 32,000,000", "", "image/png", MakePNG(6000, 6000), "logo source dimensions are invalid"},
      {"declared type differs", "", " IMAGE/JPEG ", png, "logo media type does not match its content"},
      {"truncated data", "", "image/png", Truncated(noisy), "logo image cannot be decoded"},
      {"too much noise at every size", "", "image/png", MakePNGOf(120, 100, PNG_FORMAT_RGBA, true),
       "logo cannot be reduced to the safe web size"},
      {"fits in bytes, but too many pixels for a logo", "", "image/png", MakePNG(2048, 2000),
       "logo image dimensions are invalid"},
      {"bad colour", "#FFF", "image/png", png, "leading color must use #RRGGBB"},
  };
  for (const Case& tc : cases) {
    EXPECT_THAT(PrepareLogo(tc.color, tc.media, tc.source), FailsWith(tc.want)) << tc.name;
  }
  // Confirms that the 2048 by 2000 image is within the byte bound, so its refusal comes from the
  // pixel count.
  ASSERT_LE(MakePNG(2048, 2000).size(), kMaxLogoBytes);
}

TEST(RealmBranding, ColourPatternAndBrandingRecord) {
  struct Case {
    std::string color;
    bool ok;
  };
  // The pattern is tested without trimming, so a trailing newline has to fail here, although
  // Normalize would strip it first. The other refusals are too few digits, too many, a misplaced #
  // and a letter past F.
  for (const Case& tc : {Case{"#ff6a00", true}, Case{"#A0b1C2", true}, Case{"#FFF", false}, Case{"#FF6A000", false},
                         Case{"FF6A00#", false}, Case{"#FF6A0G", false}, Case{"#FF6A00\n", false}}) {
    EXPECT_EQ(detail::MatchesColorPattern(tc.color), tc.ok) << tc.color;
  }
  auto got =
      Normalize(Branding{.LeadingColor = " #ff6a00", .LogoMediaType = "Image/PNG", .LogoBase64 = B64(MakePNG(2, 2))});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->LeadingColor, "#FF6A00");
  EXPECT_EQ(got->LogoMediaType, "image/png");
}

TEST(RealmBranding, GUIScopeAndBrandingKey) {
  struct Case {
    std::string server, realm, want;
  };
  // The expected values are fixed because a version-5 UUID is a hash of its input. A change to the
  // separators or the prefix would alter them. "homer" with "ealm-1" joins to the same letters as
  // "home" with "realm-1", yet must give another key.
  const Case cases[] = {
      {"home", "realm-1", "8aeae298-08d3-57f1-9c14-4b92e19f107b"},
      {"home", "realm-2", "ab33f3db-c821-5762-bc40-5728065019f8"},
      {"", "realm-1", "9fc75f43-c7a9-50f0-b657-f8a864d07ac8"},
      {"homer", "ealm-1", "1724ff69-4890-5b64-908d-83f1bf2dc775"},  // the separators keep the parts apart
      {"home", "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(GUIScope(tc.server, tc.realm), tc.want) << tc.server << "/" << tc.realm;
  }
  // The explicit length of 12 is 4 + 1 + 7. Without it the string constructor would stop at the
  // NUL and yield just "home".
  EXPECT_EQ(BrandingKey("home", "realm-1"), std::string("home\0realm-1", 12));
}

}  // namespace
}  // namespace tavrel::realmbranding
