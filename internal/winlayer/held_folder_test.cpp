// held_folder_test.cpp: what a held folder notices.
#include "internal/winlayer/held_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Walks one held folder through the states Verify tells apart: in place, path missing, path taken
// by another folder, and back in place.
TEST(HeldFolder, NoticesARenameAndAReplacement) {
  tavrel::testing::TempDir dir;
  const fs::path root = dir.path() / "wc";
  fs::create_directories(root / "inside");
  auto held = HeldFolder::Open(root);
  ASSERT_THAT(held, IsOk());
  EXPECT_THAT(held->Verify(), IsOk());
  // What happens inside the folder is not the holder's concern.
  fs::rename(root / "inside", root / "renamed");
  EXPECT_THAT(held->Verify(), IsOk());

  const std::string moved = "held folder " + root.string() + " was moved or replaced";
  fs::rename(root, dir.path() / "elsewhere");
  // Nothing has the old name now, so the lookup fails with ENOENT, which is reported as a move and
  // not as a lookup error.
  EXPECT_THAT(held->Verify(), FailsWith(moved));
  // Another folder under the old name is not the one held.
  fs::create_directories(root);
  // The path names a folder again, so only the device and inode comparison can tell the
  // difference. The held folder still exists elsewhere, so the new one cannot have its inode
  // number.
  EXPECT_THAT(held->Verify(), FailsWith(moved));
  // Clears the old name, which works because the substitute folder is empty.
  fs::remove(root);
  fs::rename(dir.path() / "elsewhere", root);
  EXPECT_THAT(held->Verify(), IsOk()) << "back in place, it is the same folder";

  EXPECT_THAT(held->Close(), IsOk());
  EXPECT_FALSE(held->held());
  // A second close finds nothing held and succeeds.
  EXPECT_THAT(held->Close(), IsOk());
}

TEST(HeldFolder, OpensOnlyARealFolder) {
  tavrel::testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  tavrel::testing::WriteFile(dir.path() / "file", "x");
  // The link leads to a real folder and is refused all the same.
  for (const char* name : {"link", "file", "missing"}) {
    EXPECT_FALSE(HeldFolder::Open(dir.path() / name).has_value()) << name;
  }
}

}  // namespace
}  // namespace tavrel::winlayer
