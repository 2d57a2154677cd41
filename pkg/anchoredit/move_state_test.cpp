#include "pkg/anchoredit/move_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testing/descriptors.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchoredit {
namespace {

namespace cf = winlayer::cloudfiles;
namespace fs = std::filesystem;
using tavrel::testing::IsOk;
using tavrel::testing::TempDir;

// Without a service no level is a placeholder: the chains cross no sync
// root, as an anchor's do above its folder.
TEST(MoveState, PinsTheAnchorAndItsStateFolderAndReadsTheAnchorsBinding) {
  TempDir dir;
  cf::Platform platform(dir / "no-service.sock");
  localrepo::Record record;
  record.LocalPath = (dir / "anchor").string();
  fs::create_directories(dir / "anchor" / ".tavrel");
  const size_t before = tavrel::testing::DescriptorsOnTheWayTo(dir.path());

  // Without its state folder the anchor cannot be pinned, and nothing stays
  // open.
  auto missing = GuardAnchorMoveState(platform, record);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_EQ(tavrel::testing::DescriptorsOnTheWayTo(dir.path()), before);

  fs::create_directories(AnchorMoveStateDir(record));
  EXPECT_EQ(AnchorMoveStateDir(record), dir / "anchor" / ".tavrel" / "state");
  {
    auto pins = GuardAnchorMoveState(platform, record);
    ASSERT_THAT(pins, IsOk());
    auto st = winlayer::StatNoFollow(record.LocalPath);
    ASSERT_TRUE(st);
    EXPECT_EQ(pins->binding.Index, st->inode);
    EXPECT_EQ(pins->binding.Volume, *winlayer::VolumeSerial(record.LocalPath));
    EXPECT_EQ(pins->root.back().path, fs::path(record.LocalPath));
    EXPECT_EQ(pins->state.back().path, AnchorMoveStateDir(record));
    EXPECT_GT(tavrel::testing::DescriptorsOnTheWayTo(dir.path()), before);
  }
  EXPECT_EQ(tavrel::testing::DescriptorsOnTheWayTo(dir.path()), before);
}

}  // namespace
}  // namespace tavrel::anchoredit
