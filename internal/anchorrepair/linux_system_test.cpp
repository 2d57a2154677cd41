// The Linux system's listing and removal on real folders (the backing
// folder of a root whose filter is detached, so no service is involved).
#include "internal/anchorrepair/linux_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/win32_errors.hpp"

namespace tavrel::anchorrepair {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Gives each test its own temporary tree, with anchor holding sub and outside beside it, so a link
// planted in anchor can lead to a real folder that removal must not touch.
class LinuxSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "anchor" / "sub");
    fs::create_directories(dir_ / "outside");
    anchor_ = (dir_ / "anchor").string();
    // Skipping here keeps the test body from running where the attribute cannot be set. Otherwise
    // the probe is deleted again, because the listing test compares the complete contents of
    // anchor.
    if (!Placeholder(anchor_ + "/probe")) GTEST_SKIP() << "no user extended attributes here";
    fs::remove(anchor_ + "/probe");
  }

  // A backing placeholder file: the filter's attribute on an ordinary file.
  bool Placeholder(const std::string& path, bool directory = false) {
    if (directory) {
      fs::create_directories(path);
    } else {
      tavrel::testing::WriteFile(path, "x");
    }
    // The value is arbitrary, since the code under test only queries whether the attribute exists.
    // Flags of 0 create it or replace one already there.
    return setxattr(path.c_str(), "user.tavrel.placeholder", "full", 4, 0) == 0;
  }

  // Must stay declared before sys_, whose initializer builds the socket path from it.
  tavrel::testing::TempDir dir_;
  std::string anchor_;
  // The socket is not used by the calls under test.
  LinuxSystem sys_{dir_ / "no.sock"};
};

TEST_F(LinuxSystemTest, RemovesOnlyCloudEntriesOfTheRightKindInsideTheFolder) {
  ASSERT_TRUE(Placeholder(anchor_ + "/bad.bin"));
  ASSERT_TRUE(Placeholder(anchor_ + "/sub/deep.bin"));
  ASSERT_TRUE(Placeholder(anchor_ + "/emptydir", true));
  ASSERT_TRUE(Placeholder(anchor_ + "/fulldir", true));
  // Serves two cases: it keeps fulldir from being empty, and it is a file that gets asked for as a
  // directory.
  ASSERT_TRUE(Placeholder(anchor_ + "/fulldir/child"));
  tavrel::testing::WriteFile(anchor_ + "/plain.txt", "plain");
  // A folder of the anchor replaced by a link to a folder elsewhere that
  // holds a placeholder of the same name.
  ASSERT_TRUE(Placeholder((dir_ / "outside" / "deep.bin").string()));
  // The parent path is opened following links, so moved/deep.bin resolves to outside/deep.bin.
  // That does not start with the anchor's real path plus a slash, hence the refusal.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (anchor_ + "/moved").c_str()), 0);
  // A damaged entry replaced by a link to a placeholder elsewhere.
  ASSERT_EQ(symlink((dir_ / "outside" / "deep.bin").c_str(), (anchor_ + "/swapped.bin").c_str()), 0);

  // The cases share one tree and run in order. The fulldir refusal relies on child still being
  // there.
  struct Case {
    std::string entry;
    bool directory;
    std::string fails;  // empty: removed
  } cases[] = {
      {anchor_ + "/bad.bin", false, ""},
      {anchor_ + "/sub/deep.bin", false, ""},
      {anchor_ + "/emptydir", true, ""},
      {anchor_ + "/fulldir", true, "remove " + anchor_ + "/fulldir: Directory not empty"},
      {anchor_ + "/fulldir/child", true, "entry changed kind"},
      {anchor_ + "/plain.txt", false, "not a cloud files entry"},
      {anchor_ + "/moved/deep.bin", false, "entry resolves outside the folder"},
      {anchor_ + "/swapped.bin", false, "not a cloud files entry"},
  };
  for (const auto& c : cases) {
    auto st = sys_.RemoveCloudEntry(anchor_, c.entry, c.directory);
    if (c.fails.empty()) {
      EXPECT_THAT(st, IsOk()) << c.entry;
      // symlink_status looks at the name itself, so swapped.bin counts as present because the link
      // remains, whatever its target does.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.entry))) << c.entry;
    } else {
      EXPECT_THAT(st, FailsWith(c.fails)) << c.entry;
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.entry))) << c.entry;
    }
  }
  // Neither link led the removal to its target.
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "deep.bin"));
  // The parent opens but the name does not, so the error carries the entry path as it was passed
  // in.
  auto missing = sys_.RemoveCloudEntry(anchor_, anchor_ + "/missing", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + anchor_ + "/missing: No such file or directory");
  // An anchor folder that is itself a link is not opened.
  ASSERT_EQ(symlink(anchor_.c_str(), (dir_ / "alias").c_str()), 0);
  // The entry is a real placeholder of the right kind, so only the linked anchor can cause this
  // failure.
  auto alias = sys_.RemoveCloudEntry((dir_ / "alias").string(), anchor_ + "/fulldir/child", false);
  ASSERT_FALSE(alias.has_value());
  EXPECT_TRUE(alias.error().Message().starts_with("open folder: ")) << alias.error().Message();
}

TEST_F(LinuxSystemTest, ListNamesKindsLinksAndCloudEntries) {
  ASSERT_TRUE(Placeholder(anchor_ + "/p.bin"));
  ASSERT_TRUE(Placeholder(anchor_ + "/pdir", true));
  tavrel::testing::WriteFile(anchor_ + "/plain.txt", "plain");
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (anchor_ + "/link").c_str()), 0);
  auto listed = sys_.List(anchor_);
  ASSERT_THAT(listed, IsOk());
  // Keyed by name, because readdir promises no order.
  std::map<std::string, std::string> got;
  for (const auto& e : *listed) {
    got[e.Name] = std::string(e.Directory ? "d" : "-") + (e.Reparse ? "r" : "-") + (e.Cloud ? "c" : "-");
  }
  // link points to a folder yet shows no d, as entries are examined without following links.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"link", "-r-"}, {"p.bin", "-rc"}, {"pdir", "drc"}, {"plain.txt", "---"}, {"sub", "d--"}}));
  // A folder that does not exist lists as empty, not as an error.
  auto missing = sys_.List(anchor_ + "/gone");
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->empty());
}

TEST(AnchorRepairFilterResult, AccessDeniedAndElevationRequiredNeedRights) {
  using winlayer::cloudfiles::HRESULT;
  // The top bit decides failure: 1 has it clear and succeeds, while 0x80070186 has it set and
  // matches neither rights code, so it gets the general message.
  struct Case {
    HRESULT hr;
    std::string fails;
    bool elevation;
  } cases[] = {
      {0, "", false},
      {1, "", false},
      {0x80070005, "administrator rights are required (0x80070005)", true},
      {0x800702E4, "administrator rights are required (0x800702e4)", true},
      {0x80070186, "cloud files filter on /a: 0x80070186", false},
  };
  for (const auto& c : cases) {
    auto st = FilterResult("/a", c.hr);
    if (c.fails.empty()) {
      EXPECT_THAT(st, IsOk());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.fails);
    // The sentinel must still be found through the wrapping that adds the code to the message.
    EXPECT_EQ(base::Is(st.error(), ErrElevationNeeded()), c.elevation);
  }
}

}  // namespace
}  // namespace tavrel::anchorrepair
