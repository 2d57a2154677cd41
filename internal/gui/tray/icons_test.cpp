// The tray images: six distinct 64 by 64 16-bit RGBA PNGs, written into an
// owner-only folder by their states' names.
#include "internal/gui/tray/icons.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <set>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::tray {
namespace {

// Checks the built-in images as bytes and then as files. The first test reads header fields at
// fixed PNG offsets, decodes each image with libpng and counts distinct results; the second writes
// the set twice and compares permissions and inodes. BigEndian serves the header checks: it goes
// through uint8_t so that bytes from 0x80 up are not sign-extended, and its caller must make sure
// that four bytes exist at the offset.
uint32_t BigEndian(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

TEST(DefaultIconSet, SixDistinctSixteenBitImages) {
  const IconSet& set = DefaultIconSet();
  ASSERT_EQ(set.size(), 6u);
  std::set<std::string> distinct;
  for (const auto& [state, bytes] : set) {
    const std::string name(app::IconStateName(state));
    // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk, so the fixed offsets below
    // stay within the string.
    ASSERT_GT(bytes.size(), 33u) << name;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    EXPECT_EQ(bytes.substr(12, 4), "IHDR") << name;
    EXPECT_EQ(BigEndian(bytes, 16), 64u) << name;
    EXPECT_EQ(BigEndian(bytes, 20), 64u) << name;
    EXPECT_EQ(static_cast<int>(bytes[24]), 16) << name << ": bit depth";
    EXPECT_EQ(static_cast<int>(bytes[25]), PNG_COLOR_TYPE_RGBA) << name;
    // The whole image decodes, and it is not empty.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << name;
    // Set after the header is read, which fills in format itself, and before PNG_IMAGE_SIZE, which
    // depends on it. The decoded pixels have 8 bits a channel, so alpha is every fourth byte from
    // index 3.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << name << ": " << image.message;
    size_t opaque = 0;
    for (size_t i = 3; i < pixels.size(); i += 4) opaque += pixels[i] == 255;
    EXPECT_GT(opaque, 64u * 64u / 2) << name;
    distinct.insert(bytes);
  }
  EXPECT_EQ(distinct.size(), 6u);
}

TEST(WriteIconFolder, WritesEachImageByItsStateOnceAndOwnerOnly) {
  testing::TempDir dir;
  // The test creates neither directory level itself, so the parent must be made too.
  const std::filesystem::path folder = dir.path() / "gui" / "tray-icons";
  ASSERT_TRUE(WriteIconFolder(DefaultIconSet(), folder).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::map<std::string, ino_t> inodes;
  for (std::string_view name : {"active", "busy", "offline", "error", "shout", "disconnected"}) {
    const std::filesystem::path file = folder / (std::string(name) + ".png");
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    // A file replaced by a new one gets another inode, which is how the second write is told from
    // a skipped one.
    inodes[std::string(name)] = st.st_ino;
  }
  // Unchanged images are left alone; a changed one is replaced.
  IconSet changed = DefaultIconSet();
  changed[app::IconState::kBusy] = "not the same";
  ASSERT_TRUE(WriteIconFolder(changed, folder).has_value());
  for (const auto& [name, inode] : inodes) {
    ASSERT_EQ(::stat((folder / (name + ".png")).c_str(), &st), 0);
    if (name == "busy") {
      EXPECT_NE(st.st_ino, inode);
    } else {
      EXPECT_EQ(st.st_ino, inode) << name << " was written again";
    }
  }
}

}  // namespace
}  // namespace tavrel::tray
