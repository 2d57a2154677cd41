// desktop_bookmarks_test.cpp: the root's bookmark line comes and goes while
// every other line of the user's bookmarks stays byte for byte.
#include "internal/winlayer/desktop_bookmarks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

// Near misses that an edit must leave alone: a \r\n end, an empty line, blanks at both ends, and
// our root under a longer name, which a match by prefix would take for ours.
const std::string kForeignLines =
    "file:///home/u/Documents\n"
    "file:///home/u/Work Work stuff\r\n"
    "sftp://host/srv/share Remote\n"
    "\n"
    "file:///home/u/Root Tavrel \xe2\x80\x94 Root (by hand, another name)\n"
    "  odd line with leading blanks  \n";

TEST(DesktopBookmarks, UriIsEscapedAsGlibEscapesIt) {
  struct Case {
    const char* root;
    const char* uri;
  };
  // The rows cover a space, UTF-8 letters (two bytes, so two escapes each), reserved marks,
  // brackets, marks that stay as they are, and control bytes such as a tab, 0x09 to %09.
  const Case cases[] = {
      {"/home/u/My Repo", "file:///home/u/My%20Repo"},
      {"/home/u/za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87", "file:///home/u/za%C5%BC%C3%B3%C5%82%C4%87"},
      {"/a/b#c?d;e%f\"g<h>i", "file:///a/b%23c%3Fd%3Be%25f%22g%3Ch%3Ei"},
      {"/k/[x]\\y^z`{|}", "file:///k/%5Bx%5D%5Cy%5Ez%60%7B%7C%7D"},
      {"/x/!$&'()*+,-.:=@_~", "file:///x/!$&'()*+,-.:=@_~"},
      {"/t/tab\there\x7f", "file:///t/tab%09here%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(BookmarkUri(c.root), c.uri) << c.root;
}

TEST(DesktopBookmarks, ShowAndHideKeepEveryOtherLine) {
  testing::TempDir dir;
  const auto file = dir / "gtk-3.0" / "bookmarks";
  testing::WriteFile(file, kForeignLines);
  const std::string root = "/home/u/Root";
  const std::string name = "Tavrel \xe2\x80\x94 Root";
  auto shown = ShowBookmark(file, root, name);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_TRUE(*shown);
  EXPECT_EQ(testing::ReadFile(file), kForeignLines + "file:///home/u/Root Tavrel \xe2\x80\x94 Root\n");
  // The line now stands in the file, so the callback returns nothing and no write happens.
  auto again = ShowBookmark(file, root, name);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "showing twice adds nothing";
  EXPECT_EQ(testing::ReadFile(file), kForeignLines + "file:///home/u/Root Tavrel \xe2\x80\x94 Root\n");

  auto hidden = HideBookmark(file, root, name);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(*hidden);
  // Equal to the starting bytes: showing and hiding cancel out when the file ended in a line
  // break.
  EXPECT_EQ(testing::ReadFile(file), kForeignLines) << "a line of the same root with another name is not ours";
  auto hidden_again = HideBookmark(file, root, name);
  ASSERT_TRUE(hidden_again);
  EXPECT_FALSE(*hidden_again);
  EXPECT_EQ(testing::ReadFile(file), kForeignLines);
}

TEST(DesktopBookmarks, HideRemovesOurLineWhereverItStands) {
  testing::TempDir dir;
  const auto file = dir / "bookmarks";
  // Only the URI half is escaped: é is %C3%A9 there and stays two raw bytes in the name.
  const std::string ours = "file:///srv/My%20R%C3%A9po Tavrel \xe2\x80\x94 My R\xc3\xa9po";
  // Two copies of our line with different ends, and a last line with none. Matching ignores the
  // end, so both copies go, and the last line must not gain one.
  testing::WriteFile(file, "file:///a A\n" + ours + "\r\nfile:///b B\n" + ours + "\nfile:///c");
  auto hidden = HideBookmark(file, "/srv/My R\xc3\xa9po", "Tavrel \xe2\x80\x94 My R\xc3\xa9po");
  ASSERT_TRUE(hidden) << hidden.error().Message();
  EXPECT_TRUE(*hidden);
  EXPECT_EQ(testing::ReadFile(file), "file:///a A\nfile:///b B\nfile:///c");
}

TEST(DesktopBookmarks, ALastLineWithoutItsEndGetsOneBeforeOurs) {
  testing::TempDir dir;
  const auto file = dir / "bookmarks";
  testing::WriteFile(file, "file:///a A");
  ASSERT_TRUE(ShowBookmark(file, "/r", "R").value());
  EXPECT_EQ(testing::ReadFile(file), "file:///a A\nfile:///r R\n");
}

TEST(DesktopBookmarks, MissingFileAndFolder) {
  testing::TempDir dir;
  const auto file = dir / "config" / "gtk-3.0" / "bookmarks";
  auto hidden = HideBookmark(file, "/r", "R");
  ASSERT_TRUE(hidden) << hidden.error().Message();
  EXPECT_FALSE(*hidden);
  EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "hiding creates nothing";
  // Showing, unlike hiding, makes the missing folders, here two levels deep.
  ASSERT_TRUE(ShowBookmark(file, "/r", "R").value());
  EXPECT_EQ(testing::ReadFile(file), "file:///r R\n");
}

TEST(DesktopBookmarks, TheFileKeepsItsModeAndItsLink) {
  testing::TempDir dir;
  const auto real = dir / "dotfiles" / "bookmarks";
  testing::WriteFile(real, "file:///a A\n");
  // 0644 differs from the 0600 given to new files, so a lost mode would show.
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  const auto file = dir / "gtk-3.0" / "bookmarks";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_symlink(real, file);
  // The call gets the link, yet the edit goes to the file it leads to; replacing the link itself
  // would leave a plain file there and the real one unchanged.
  ASSERT_TRUE(ShowBookmark(file, "/r", "R").value());
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::ReadFile(real), "file:///a A\nfile:///r R\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DesktopBookmarks, RefusesWhatCannotBeOneLine) {
  testing::TempDir dir;
  const auto file = dir / "bookmarks";
  EXPECT_FALSE(ShowBookmark(file, "relative/root", "R"));
  EXPECT_FALSE(ShowBookmark(file, "/r", ""));
  EXPECT_FALSE(ShowBookmark(file, "/r", "two\nlines"));
  EXPECT_FALSE(HideBookmark(file, "/r", "cr\rname"));
  // Each refusal came while the line was being built, before any folder or file was touched.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DesktopBookmarks, DefaultFileFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate what getenv returned; old is later only tested for null,
  // to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "/cfg/here/", 1), 0);
  EXPECT_EQ(DefaultBookmarksFile(), "/cfg/here/gtk-3.0/bookmarks");
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "relative", 1), 0);
  // Only the tail is compared, as the home folder depends on who runs the test.
  EXPECT_EQ(DefaultBookmarksFile().filename(), "bookmarks");
  EXPECT_EQ(DefaultBookmarksFile().parent_path().parent_path().filename(), ".config");
  if (old) {
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", saved.c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
  }
}

}  // namespace
}  // namespace tavrel::winlayer
