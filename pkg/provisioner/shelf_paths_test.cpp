// shelf_paths_test.cpp: the path checks of a shelf download and import, on
// real folders with real links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"

namespace tavrel::provisioner::detail {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::IsOk;
using tavrel::testing::WriteFile;

// Both path checks run against this one tree, which holds an example of each thing they refuse: a
// link, a pipe, a nested working copy and a name that clashes by case.
class ShelfPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / ".svn");
    fs::create_directories(root_ / "docs" / "in");
    // The capital R matters: a request for docs/report.txt has to collide with this name on a file
    // system that keeps the two apart.
    WriteFile(root_ / "docs" / "Report.txt", "r");
    fs::create_directories(dir_.path() / "elsewhere");
    // Points outside the working copy, so following it would place a file beyond the root.
    fs::create_symlink(dir_.path() / "elsewhere", root_ / "docs" / "link");
    // A .svn folder is enough to mark a nested working copy, as the check looks just for that
    // name.
    fs::create_directories(root_ / "nested" / ".svn");
    ::mkfifo((root_ / "docs" / "pipe").c_str(), 0600);
  }
  std::string root() const { return root_.string(); }

  tavrel::testing::TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  fs::path root_ = dir_.path() / "wc";
};

TEST_F(ShelfPathsTest, SafeTargetRefusesLinksFoldersAndSpecialFiles) {
  struct Case {
    std::string rel;
    // Relative to the root; the test joins it to the root, since the error names the full path.
    // For docs/link/new.pdf that is the link, not the file below it.
    std::string refused;  // the component named, "" when safe
  };
  const Case cases[] = {
      {"docs/new.pdf", ""},
      {"docs/Report.txt", ""},  // an existing regular file is a fine target
      {"missing/deeper/new.pdf", ""},
      {"docs/link/new.pdf", "docs/link"},
      {"docs/in", "docs/in"},
      {"docs/pipe", "docs/pipe"},
      {"docs/Report.txt/below", "docs/Report.txt"},
  };
  for (const Case& c : cases) {
    base::Status got = shelfSafeTarget(root(), c.rel);
    if (c.refused.empty()) {
      EXPECT_THAT(got, IsOk()) << c.rel;
    } else {
      EXPECT_EQ(base::ErrorText(got), "unsafe shelf path: " + (root_ / c.refused).string()) << c.rel;
    }
  }
  // A link as the root itself is refused too.
  fs::create_symlink(root_, dir_.path() / "wc-link");
  // The root is the first component checked, so the error names the link and not anything below
  // it.
  EXPECT_EQ(base::ErrorText(shelfSafeTarget((dir_.path() / "wc-link").string(), "docs/new.pdf")),
            "unsafe shelf path: " + (dir_.path() / "wc-link").string());
}

TEST_F(ShelfPathsTest, DestinationRules) {
  struct Case {
    std::string rel;
    // Each rejected path meets its refusal in the order of the checks. docs/link/new.pdf is
    // reported as unsafe, for example, because that check comes before the one for names.
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {"docs/new.pdf", ""},
      {"docs/in/new.pdf", ""},
      {"new.pdf", ""},
      {"../outside.pdf", "destination must be inside parent working copy"},
      {".svn/x.pdf", "destination must be inside parent working copy"},
      {".tavrel/x.pdf", "destination must be inside parent working copy"},
      {"docs/report.txt", "destination name conflicts with an existing file"},
      {"DOCS/new.pdf", "destination name conflicts with an existing file"},
      {"docs/CON.pdf", "destination name is not portable"},
      {"docs/a?b.pdf", "destination name is not portable"},
      {"nested/new.pdf", "destination crosses a nested working copy"},
      {"docs/link/new.pdf", "unsafe shelf path: " + (root_ / "docs/link").string()},
      {"docs/in", "unsafe shelf path: " + (root_ / "docs/in").string()},
  };
  for (const Case& c : cases) {
    base::Status got = ValidateShelfDestination(root(), c.rel);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.rel;
    } else {
      // An accepted result was handled above, so the text compared here is always that of a
      // refusal.
      EXPECT_EQ(base::ErrorText(got), c.want) << c.rel;
    }
  }
  // The same relative path is accepted under the absolute root, so here the relative root alone
  // causes the refusal.
  EXPECT_EQ(base::ErrorText(ValidateShelfDestination("wc", "docs/new.pdf")),
            "destination must be inside parent working copy");
  // A folder on the way that does not exist cannot be read.
  EXPECT_FALSE(ValidateShelfDestination(root(), "missing/new.pdf").has_value());
}

TEST_F(ShelfPathsTest, ParentReachedThroughALinkIsNotPlain) {
  fs::create_symlink(root_, dir_.path() / "wc-link");
  base::Status got = ValidateShelfDestination((dir_.path() / "wc-link").string(), "docs/new.pdf");
  ASSERT_FALSE(got.has_value());
  // The message comes from the identity path check, which runs before shelfSafeTarget; otherwise
  // the text would be "unsafe shelf path". Only a part is compared.
  EXPECT_NE(got.error().Message().find("requires a plain path"), std::string::npos) << got.error().Message();
}

TEST(ShelfCacheFolderNameTest, DigestOfServerAndShelfThenAFreshUUID) {
  const std::string a = ShelfCacheFolderName("srv", "shelf-1");
  const std::string b = ShelfCacheFolderName("srv", "shelf-1");
  const std::string key = std::string("srv") + '\0' + "shelf-1";
  // 64 hex digits of SHA-256, one dash and the 36 characters of a UUID make 101.
  ASSERT_EQ(a.size(), 64u + 1 + 36);
  EXPECT_EQ(a.substr(0, 65), base::Sha256Hex(key) + "-");
  // The same ids give the same first 65 characters, so only the UUID part sets two copies of one
  // shelf apart.
  EXPECT_EQ(b.substr(0, 65), a.substr(0, 65));
  EXPECT_NE(a, b) << "each copy gets a folder of its own";
  // Without the separator both pairs would join to "srvshelf-1" and share one digest.
  EXPECT_NE(ShelfCacheFolderName("srvs", "helf-1").substr(0, 64), a.substr(0, 64)) << "the zero byte separates";
}

}  // namespace
}  // namespace tavrel::provisioner::detail
