// image_test.cpp: the logo resampler on small images whose every result
// pixel is worked out by hand.
#include "pkg/realmbranding/image.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::realmbranding::detail {
namespace {

// Checks the resampler against exact pixels, then sends small images through the encoders and back
// through Decode. The table feeds hand-built RGBA buffers to resizeLogoBilinear and compares size
// and bytes, so a change in rounding or edge handling shows up at once. The second test ties
// encoder, decoder and header limits together.
Pixels Image(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) { return Pixels{w, h, std::move(rgba)}; }

TEST(ResizeLogoBilinear, Cases) {
  struct Case {
    const char* name;
    Pixels source;
    uint32_t w, h;
    std::vector<uint8_t> want;
  };
  const std::vector<uint8_t> four = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
  // Halving black and white blends 0 and 65535 into 32768, and 32768 / 257 truncates to 127, not
  // 128. Enlarging 2 to 4 samples at -0.25, 0.25, 0.75 and 1.25; the outer two clamp to the end
  // pixels, the inner ones give 63 and 191.
  const Case cases[] = {
      {"same size is unchanged", Image(2, 2, four), 2, 2, four},
      {"black and white halve to grey", Image(2, 1, {0, 0, 0, 255, 255, 255, 255, 255}), 1, 1, {127, 127, 127, 255}},
      // Premultiplied: the transparent blue adds no colour, only transparency.
      {"alpha weights the colours", Image(2, 1, {255, 0, 0, 255, 0, 0, 255, 0}), 1, 1, {255, 0, 0, 127}},
      {"transparent stays transparent",
       Image(2, 2, {255, 255, 255, 0, 9, 9, 9, 0, 200, 0, 0, 0, 0, 0, 0, 0}),
       1,
       1,
       {0, 0, 0, 0}},
      {"edges clamp when enlarging",
       Image(2, 1, {0, 0, 0, 255, 255, 255, 255, 255}),
       4,
       1,
       {0, 0, 0, 255, 63, 63, 63, 255, 191, 191, 191, 255, 255, 255, 255, 255}},
      {"one pixel fills any size", Image(1, 1, {1, 2, 3, 255}), 2, 3,
       std::vector<uint8_t>{1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255}},
  };
  for (const Case& tc : cases) {
    const Pixels got = resizeLogoBilinear(tc.source, tc.w, tc.h);
    EXPECT_EQ(got.width, tc.w) << tc.name;
    EXPECT_EQ(got.height, tc.h) << tc.name;
    EXPECT_EQ(got.rgba, tc.want) << tc.name;
  }
}

TEST(ResizeLogoBilinear, EncodedImagesDecodeToTheirPixels) {
  // Alpha 128 makes EncodePNG keep the alpha channel, and PNG is lossless, so the bytes can be
  // compared exactly.
  const Pixels p = Image(2, 1, {255, 0, 0, 255, 0, 0, 255, 128});
  auto png = EncodePNG(p);
  ASSERT_TRUE(png.has_value());
  ImageInfo info;
  auto back = Decode(*png, kLogoLimits, &info);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(info.MediaType, "image/png");
  EXPECT_EQ(back->rgba, p.rgba);

  // JPEG is lossy, so a plain white picture is used, whose value can still be expected back.
  auto jpeg = EncodeJPEG(Image(16, 16, std::vector<uint8_t>(16 * 16 * 4, 255)), 88);
  ASSERT_TRUE(jpeg.has_value());
  back = Decode(*jpeg, kLogoLimits, &info);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(info.MediaType, "image/jpeg");
  EXPECT_EQ(back->width, 16u);
  EXPECT_EQ(back->rgba[0], 255);
  // 16 × 16 is 256 pixels, well under 1000, so the side limit alone causes this refusal.
  EXPECT_FALSE(ReadHeader(*jpeg, Limits{15, 1000}).has_value()) << "a side over the limit";
}

}  // namespace
}  // namespace tavrel::realmbranding::detail
