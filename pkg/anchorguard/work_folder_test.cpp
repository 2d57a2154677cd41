/*
 * Checks where the work folder root lands and which modes it gets, by pointing XDG_CACHE_HOME and
 * HOME at a temporary folder.
 */
#include "pkg/anchorguard/work_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::anchorguard {
namespace {

namespace fs = std::filesystem;

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string first, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that was unset before is removed again, not left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkFolder, LivesOwnerOnlyUnderTheCacheFolder) {
  tavrel::testing::TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
  auto root = WorkFolderRoot();
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(*root, dir / "cache" / "tavrel" / "tmp");
  EXPECT_EQ(fs::status(*root).permissions() & fs::perms::all, fs::perms::owner_all);

  auto a = MakeWorkFolder("tavrel-remote-tree-");
  auto b = MakeWorkFolder("tavrel-remote-tree-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The same prefix twice must still give two folders.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), *root);
  EXPECT_TRUE(a->filename().string().starts_with("tavrel-remote-tree-"));
  EXPECT_TRUE(fs::is_empty(*a));
  EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(WorkFolder, FallsBackToTheHomeCacheAndNeedsAnAbsoluteOne) {
  tavrel::testing::TempDir dir;
  // A relative value does not count as a cache folder, so the root is expected under HOME's .cache
  // instead.
  ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  {
    ScopedEnv home("HOME", dir.path().string());
    auto root = WorkFolderRoot();
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(*root, dir / ".cache" / "tavrel" / "tmp");
  }
}

}  // namespace
}  // namespace tavrel::anchorguard
