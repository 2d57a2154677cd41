// file_identity_test.cpp: statx metadata, volume serials and identity texts.
#include "internal/winlayer/file_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::winlayer {
namespace {

namespace fs = std::filesystem;

TEST(FileIdentityTest, StatDoesNotFollowLinks) {
  testing::TempDir d;
  testing::WriteFile(d / "f", "abc");
  fs::create_symlink("f", d / "l");
  base::Result<FileStat> f = StatNoFollow(d / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FileStat::Kind::kRegular);
  EXPECT_EQ(f->size, 3);
  EXPECT_EQ(f->nlink, 1u);
  // The link leads to a regular file, so kSymlink shows that the link itself was examined.
  base::Result<FileStat> l = StatNoFollow(d / "l");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, FileStat::Kind::kSymlink);
  base::Result<FileStat> missing = StatNoFollow(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(FileIdentityTest, IdentityNeedsOneLinkInodeAndBirthTime) {
  testing::TempDir d;
  // Without birth times each identity would be empty and the comparisons below would mean nothing.
  ASSERT_TRUE(BirthTimeReported(d.path())) << d.path() << " does not report birth times";
  testing::WriteFile(d / "f", "abc");
  base::Result<FileStat> st = StatNoFollow(d / "f");
  ASSERT_TRUE(st);
  base::Result<uint32_t> serial = VolumeSerial(d.path());
  ASSERT_TRUE(serial);
  EXPECT_NE(*serial, 0u);
  // The serial belongs to the file system, so a folder and a file in it agree.
  EXPECT_EQ(*VolumeSerial(d / "f"), *serial);
  EXPECT_EQ(IdentityText(*st, *serial), "windows:" + std::to_string(*serial) + ":" + std::to_string(st->inode) + ":" +
                                            std::to_string(st->birth_time_ns));
  EXPECT_EQ(FileIdentity(d / "f"), IdentityText(*st, *serial));
  // Each round starts from a fresh copy with one field spoiled, so an empty text can be blamed on
  // that field alone.
  FileStat s = *st;
  s.has_birth_time = false;
  EXPECT_EQ(IdentityText(s, *serial), "");
  s = *st;
  s.nlink = 2;
  EXPECT_EQ(IdentityText(s, *serial), "");
  s = *st;
  s.inode = 0;
  EXPECT_EQ(IdentityText(s, *serial), "");
  s = *st;
  s.birth_time_ns = 0;
  EXPECT_EQ(IdentityText(s, *serial), "");
  // Zero stands for no serial, so no identity is built on it.
  EXPECT_EQ(IdentityText(*st, 0), "");
  // A folder fails the kind check; the missing path below already fails in the stat.
  EXPECT_EQ(FileIdentity(d.path()), "");
  EXPECT_EQ(FileIdentity(d / "none"), "");
}

TEST(FileIdentityTest, VolumeSerialsCacheByDevice) {
  testing::TempDir d;
  testing::WriteFile(d / "f", "abc");
  base::Result<FileStat> st = StatNoFollow(d / "f");
  ASSERT_TRUE(st);
  VolumeSerials serials;
  const uint32_t first = serials.For(*st, (d / "f").c_str());
  EXPECT_EQ(first, *VolumeSerial(d.path()));
  // statfs would fail on this path and give 0, so the right serial can only come from the entry
  // kept for st->dev.
  EXPECT_EQ(serials.For(*st, "/nonexistent-path-for-cache"), first);  // cached, not asked again
  // The last device asked stays at hand; another is looked up, not taken for it.
  EXPECT_EQ(serials.Cached(st->dev), first);
  // A miss returns 0 and leaves the remembered device as it was, so the next line still answers.
  EXPECT_EQ(serials.Cached(st->dev + 1), 0u);
  EXPECT_EQ(serials.Cached(st->dev), first);
  EXPECT_EQ(VolumeSerials().Cached(st->dev), 0u);
}

}  // namespace
}  // namespace tavrel::winlayer
