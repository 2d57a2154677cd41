/*
 * Checks the drawn folder icon, its two badges and the icon files on disk, mostly by decoding real
 * output and comparing single pixels with values worked out from the drawing formulas. The
 * in-memory tests find each image through the icon's directory with small little-endian readers,
 * decode it and sample the canvas. The file tests run in a fixture that points the data root into
 * a temporary directory. The drawn icons are statics that live as long as the process, so a test
 * that damages one works on its own copy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::folderdecor::detail {
namespace {

using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ScopedEnv;
namespace fs = std::filesystem;

// Directory fields are little-endian, so the loop starts at the highest byte: 76 00 00 00 gives
// 0x76, or 118, the offset of the first image behind seven entries. The caller must keep at + 3
// inside the view.
uint32_t Get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The channels are ints because bytes would be streamed as characters in a failure message.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgba& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}
Rgba At(const Canvas& c, int x, int y) {
  const uint8_t* p = c.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// The images of an icon file, decoded, in directory order.
std::vector<Canvas> Images(std::string_view icon) {
  std::vector<Canvas> out;
  for (size_t i = 0; i < Get16(icon, 4); i++) {
    // An entry stores the length at byte 8 and the offset at byte 12, while substr takes the
    // offset first.
    auto canvas = decodePNG(icon.substr(Get32(icon, 6 + 16 * i + 12), Get32(icon, 6 + 16 * i + 8)));
    EXPECT_THAT(canvas, IsOk()) << i;
    // An image that does not decode fails the test and is left out, so later ones move up a place.
    // Callers that index the result assert its size first.
    if (canvas) out.push_back(std::move(*canvas));
  }
  return out;
}

TEST(FolderIcons, TheEmbeddedIconHoldsSevenPNGImagesOfTheListedSides) {
  const std::string& icon = managedFolderIcon();
  // The header and seven entries take 6 + 16 * 7 = 118 bytes; the fixed-offset reads below rely on
  // them being there.
  ASSERT_GE(icon.size(), 6u + 16 * 7);
  EXPECT_EQ(Get16(icon, 0), 0);
  EXPECT_EQ(Get16(icon, 2), 1);
  ASSERT_EQ(Get16(icon, 4), 7);
  const std::array<int, 7> sides = {16, 24, 32, 48, 64, 128, 256};
  std::vector<Canvas> images = Images(icon);
  ASSERT_EQ(images.size(), 7u);
  for (size_t i = 0; i < 7; i++) {
    SCOPED_TRACE(sides[i]);
    const size_t entry = 6 + 16 * i;
    // The side is stored in one byte, so 256 appears as 0.
    EXPECT_EQ(static_cast<unsigned char>(icon[entry]), sides[i] % 256);
    EXPECT_EQ(static_cast<unsigned char>(icon[entry + 1]), sides[i] % 256);
    EXPECT_EQ(Get16(icon, entry + 4), 1);
    EXPECT_EQ(Get16(icon, entry + 6), 32);
    EXPECT_EQ(icon.substr(Get32(icon, entry + 12), 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(images[i].width(), sides[i]);
    EXPECT_EQ(images[i].height(), sides[i]);
    // A logo on a transparent background.
    EXPECT_EQ(At(images[i], 0, 0).a, 0);
    // At 16 pixels this is (8, 12), well inside the folder's body, which spans 1.28 to 13.44
    // across and 4.8 to 13.76 down.
    EXPECT_EQ(At(images[i], sides[i] / 2, sides[i] * 3 / 4).a, 255);
  }
}

TEST(FolderIcons, BadgesCoverTheBottomRightCornerAtTheirRadius) {
  struct Case {
    const char* name;
    int side;
    void (*badge)(Canvas&);
    int x, y;
    Rgba want;
  };
  const Rgba clear{0, 0, 0, 0};
  // The rim begins beyond 0.9 of the radius: (219, 111) lies at about 0.85 and shows the face,
  // (250, 165) at about 0.94 shows the rim.
  const Rgba face{15, 32, 57, 255}, rim{255, 113, 16, 255}, stroke{250, 247, 242, 255};
  // The disc's radius is a sixth of the side in whole numbers: 42 about (213, 213) for 256 pixels,
  // 2 about (13, 13) for 16. There (12, 12) has squared distance 2 and is painted, while (12, 11)
  // has 5, more than 4, and stays clear.
  const Rgba disc{115, 101, 207, 255};
  // 256 pixels: radius 90.24 about (165.26, 165.26); 16 pixels: radius 5.64
  // about (9.86, 9.86).
  const Case cases[] = {
      {"anchor face", 256, drawAnchorBadge, 219, 111, face},
      {"anchor rim", 256, drawAnchorBadge, 250, 165, rim},
      {"anchor shank", 256, drawAnchorBadge, 165, 192, stroke},
      {"anchor left edge", 256, drawAnchorBadge, 75, 165, rim},
      {"left of the anchor badge", 256, drawAnchorBadge, 74, 165, clear},
      // Half the samples of the last column fall inside: 8 x 255 / 16.
      {"anchor right edge", 256, drawAnchorBadge, 255, 165, {255, 113, 16, 127}},
      {"beyond the anchor badge's corner", 256, drawAnchorBadge, 255, 255, clear},
      {"far from the anchor badge", 256, drawAnchorBadge, 0, 0, clear},
      {"left of the small anchor badge", 16, drawAnchorBadge, 3, 9, clear},
      {"disc centre", 256, drawShelfDisc, 213, 213, disc},
      {"disc left end", 256, drawShelfDisc, 171, 213, disc},
      {"left of the disc", 256, drawShelfDisc, 170, 213, clear},
      {"disc top end", 256, drawShelfDisc, 213, 171, disc},
      {"disc right end", 256, drawShelfDisc, 255, 213, disc},
      {"beyond the disc's corner", 256, drawShelfDisc, 255, 255, clear},
      {"small disc centre", 16, drawShelfDisc, 13, 13, disc},
      {"small disc left end", 16, drawShelfDisc, 11, 13, disc},
      {"small disc inside", 16, drawShelfDisc, 12, 12, disc},
      {"small disc outside", 16, drawShelfDisc, 12, 11, clear},
      {"left of the small disc", 16, drawShelfDisc, 10, 13, clear},
  };
  for (const Case& c : cases) {
    // Starting from a transparent canvas, a clear result means that the badge left the pixel
    // alone.
    Canvas canvas = BlankCanvas(c.side, c.side);
    c.badge(canvas);
    EXPECT_EQ(At(canvas, c.x, c.y), c.want) << c.name;
  }
  // A radius of 5 would leave the column at x = 4 alone.
  Canvas small = BlankCanvas(16, 16);
  drawAnchorBadge(small);
  // The disc begins at 9.86 - 5.64 = 4.22, so of the sample columns 4.125, 4.375, 4.625 and 4.875
  // the last three hit it.
  EXPECT_GT(At(small, 4, 9).a, 0);
}

TEST(FolderIcons, TheAnchorBadgeKeepsWhatLiesOutsideItsDisc) {
  Canvas canvas = BlankCanvas(64, 64);
  // A translucent colour everywhere shows whether the badge weights the old colour by its opacity;
  // an opaque or empty canvas would not.
  for (size_t i = 0; i < canvas.pixels.size(); i += 4) {
    canvas.pixels[i] = 200;
    canvas.pixels[i + 1] = 10;
    canvas.pixels[i + 2] = 20;
    canvas.pixels[i + 3] = 100;
  }
  drawAnchorBadge(canvas);
  // The corner is inside the loop's range and is averaged again, but 16 equal samples give back
  // exactly the same values.
  EXPECT_EQ(At(canvas, 63, 63), (Rgba{200, 10, 20, 100}));
  // A pixel on the disc's edge mixes the rim with the old colour by their
  // opacities and becomes more opaque.
  const Rgba edge = At(canvas, 63, 41);
  // Here 8 of 16 samples hit the rim: alpha is (255 + 100) / 2 = 177, red (255 * 255 + 200 * 100)
  // / 355 = 239 and blue 17, all rounded down.
  EXPECT_GT(edge.a, 100);
  EXPECT_LT(edge.a, 255);
  EXPECT_GT(edge.r, 200);
  EXPECT_LT(edge.b, 20);
}

TEST(FolderIcons, EveryImageIsBadgedAndOnlyItsSizeAndOffsetChange) {
  const std::string& icon = managedFolderIcon();
  auto badged = badgeEveryImage(icon, [](Canvas& c) {
    for (size_t i = 0; i < c.pixels.size(); i += 4) {
      c.pixels[i] = 1;
      c.pixels[i + 1] = 2;
      c.pixels[i + 2] = 3;
      c.pixels[i + 3] = 4;
    }
  });
  ASSERT_THAT(badged, IsOk());
  EXPECT_EQ(badged->substr(0, 6), icon.substr(0, 6));
  size_t next = 6 + 16 * 7;
  for (size_t i = 0; i < 7; i++) {
    const size_t entry = 6 + 16 * i;
    // The first eight bytes of an entry hold sides, planes and bit depth, which a badge must not
    // alter.
    EXPECT_EQ(badged->substr(entry, 8), icon.substr(entry, 8)) << i;
    // Images must follow the directory and each other without gaps, since each new offset is the
    // output's length so far.
    EXPECT_EQ(Get32(*badged, entry + 12), next) << i;
    next += Get32(*badged, entry + 8);
  }
  EXPECT_EQ(next, badged->size());
  // Colour values this small under an alpha of 4 survive only if neither encoding nor decoding
  // premultiplies them.
  for (const Canvas& c : Images(*badged)) EXPECT_EQ(At(c, c.width() - 1, 0), (Rgba{1, 2, 3, 4}));

  auto anchor = anchorFolderIconBytes();
  auto shelf = ShelfFolderIconBytes();
  ASSERT_THAT(anchor, IsOk());
  ASSERT_THAT(shelf, IsOk());
  std::vector<Canvas> anchors = Images(*anchor), shelves = Images(*shelf), plain = Images(icon);
  ASSERT_EQ(anchors.size(), 7u);
  ASSERT_EQ(shelves.size(), 7u);
  for (size_t i = 0; i < 7; i++) {
    const int w = plain[i].width();
    EXPECT_EQ(At(anchors[i], 0, 0), At(plain[i], 0, 0)) << w;
    EXPECT_EQ(At(shelves[i], 0, 0), At(plain[i], 0, 0)) << w;
    EXPECT_EQ(At(shelves[i], w - 1 - w / 6, w - 1 - w / 6), (Rgba{115, 101, 207, 255})) << w;
    // The same formula as the badge's centre, cut to a pixel: 165 for 256 pixels, 9 for 16.
    const int centre = static_cast<int>(w - 0.3525 * w - 0.5);
    EXPECT_EQ(At(anchors[i], centre, centre).a, 255) << w;
    // The badge's face has the same navy as the folder beneath, so the difference comes from the
    // light anchor strokes crossing the centre.
    EXPECT_NE(At(anchors[i], centre, centre), At(plain[i], centre, centre)) << w;
  }
}

TEST(FolderIcons, IconsThatCannotBeBadgedFail) {
  std::string icon = managedFolderIcon();
  const auto none = [](Canvas&) {};
  std::string beyond = icon;
  // Byte 11 of an entry is the top byte of its little-endian length.
  beyond[6 + 16 * 6 + 11] = '\x7f';  // the last image's size reaches past the file
  // The header still announces seven images, which need 118 bytes, but only 54 are left.
  std::string directory = icon.substr(0, 6 + 16 * 3);
  std::string not_png = icon;
  not_png[Get32(icon, 6 + 12)] = 'B';  // the first image no longer starts as a PNG
  EXPECT_THAT(badgeEveryImage(beyond, none), FailsWith("invalid embedded ICO"));
  EXPECT_THAT(badgeEveryImage(directory, none), FailsWith("invalid embedded ICO"));
  // The length is given explicitly because the literal starts with zero bytes; three bytes are too
  // few even for the header.
  EXPECT_THAT(badgeEveryImage(std::string_view("\0\0\1", 3), none), FailsWith("invalid embedded ICO"));
  // The rest of the message is libpng's own, so just the prefix is compared.
  EXPECT_THAT(badgeEveryImage(not_png, none), FailsContaining("png: "));
}

class IconFiles : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_ / "data" / "tavrel"; }
  // Tells a rewritten file from an untouched one even when the bytes are equal, because an atomic
  // write puts a new file in place.
  ino_t Inode(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  tavrel::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
};

TEST_F(IconFiles, ThePlainIconIsWrittenOnceAndOnlyItsLengthIsCompared) {
  auto path = managedFolderIconPath();
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, (Root() / "tavrel-folder.ico").string());
  EXPECT_EQ(tavrel::testing::ReadFile(*path), managedFolderIcon());
  struct stat st {};
  ASSERT_EQ(::stat(Root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Wrong bytes of the right length are kept: this pins the length-only comparison of the plain
  // icon.
  std::string same_length(managedFolderIcon().size(), 'x');
  tavrel::testing::WriteFile(*path, same_length);
  ASSERT_THAT(managedFolderIconPath(), IsOk());
  EXPECT_EQ(tavrel::testing::ReadFile(*path), same_length);

  tavrel::testing::WriteFile(*path, "short");
  ASSERT_THAT(managedFolderIconPath(), IsOk());
  EXPECT_EQ(tavrel::testing::ReadFile(*path), managedFolderIcon());
}

TEST_F(IconFiles, DerivedIconsAreRewrittenOnlyWhenTheirBytesDiffer) {
  struct Case {
    std::string name;
    base::Result<std::string> (*path)();
    base::Result<std::string> (*bytes)();
  };
  const Case cases[] = {{"tavrel-anchor.ico", AnchorFolderIconPath, anchorFolderIconBytes},
                        {"tavrel-shelf.ico", ShelfFolderIconPath, ShelfFolderIconBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = c.path();
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(*path, (Root() / c.name).string());
    EXPECT_EQ(tavrel::testing::ReadFile(*path), *c.bytes());
    // Asking for a badged icon first puts the plain one in place, so both files exist afterwards.
    EXPECT_EQ(tavrel::testing::ReadFile(Root() / "tavrel-folder.ico"), managedFolderIcon());
    const ino_t first = Inode(*path);
    ASSERT_THAT(c.path(), IsOk());
    EXPECT_EQ(Inode(*path), first) << "an equal file is not written again";
    std::string other = *c.bytes();
    // One flipped bit keeps the length, so only a comparison of the full bytes notices it.
    other.back() ^= 1;
    tavrel::testing::WriteFile(*path, other);
    ASSERT_THAT(c.path(), IsOk());
    EXPECT_EQ(tavrel::testing::ReadFile(*path), *c.bytes());
  }
  // An error becomes an empty string here and fails the comparison.
  EXPECT_EQ(RepositoryFolderIconPath(true).value_or(""), (Root() / "tavrel-anchor.ico").string());
  EXPECT_EQ(RepositoryFolderIconPath(false).value_or(""), (Root() / "tavrel-folder.ico").string());
}

TEST_F(IconFiles, AnUnwritableDataRootFails) {
  // A regular file where the root directory belongs makes creating the root fail. The badged path
  // reports the same error because it asks for the plain icon first.
  tavrel::testing::WriteFile(dir_ / "data" / "tavrel", "a file in the way");
  EXPECT_THAT(managedFolderIconPath(), FailsContaining("Not a directory"));
  EXPECT_THAT(AnchorFolderIconPath(), FailsContaining("Not a directory"));
  EXPECT_THAT(RepositoryFolderIconPath(false), FailsContaining("Not a directory"));
}

}  // namespace
}  // namespace tavrel::folderdecor::detail
