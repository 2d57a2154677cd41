// paths_test.cpp: the ports' error and the path rules of pickers and autostart.
#include "internal/gui/platform/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gui/platform/ports.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::platform {
namespace {

using testing::FailsWith;
using testing::IsOk;

// Pins exact error texts and verdicts: the failure MakeFailure builds and AsFailure finds again,
// then the rules for absolute paths, paths inside a root, picked lists and autostart IDs. The
// larger rules are tables run through one loop, where success is matched with IsOk and failure
// with the complete message, so rewording an error breaks a row here. The paths are only text, and
// folders such as /home/u/wc need not exist.
TEST(FailureTest, TextNamesFeatureKindAndCauseWhichStaysReachable) {
  const base::Error cause = base::Error::New("no handler");
  const base::Error with = MakeFailure(FailureKind::kUnavailable, "open_folder", cause);
  EXPECT_EQ(with.Message(), "platform open_folder: unavailable: no handler");
  EXPECT_TRUE(base::Is(with, cause));
  // Callers may add context above a failure; AsFailure has to look through that layer, or the kind
  // and feature would be lost on the way up.
  const base::Error wrapped = base::Wrap(with, "open the folder");
  const Failure* f = AsFailure(wrapped);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, FailureKind::kUnavailable);
  EXPECT_EQ(f->feature, "open_folder");

  // Without a cause the text ends at the kind, with no trailing colon.
  const base::Error bare = MakeFailure(FailureKind::kOperational, "autostart");
  EXPECT_EQ(bare.Message(), "platform autostart: operational");
  EXPECT_FALSE(AsFailure(bare)->cause.has_value());
  // An error that holds no failure gives null, so a caller tests the pointer before it reads the
  // kind.
  EXPECT_EQ(AsFailure(base::Error::New("other")), nullptr);
}

TEST(PathRulesTest, AbsolutePath) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Only the leading "/" counts: "/a/../.." passes although it climbs past the top, while the
  // drive and share forms of Windows are refused because they start with other characters.
  const Case cases[] = {
      {"/", true},
      {"/home/a/b", true},
      {"/a/../..", true},
      {"/a ", true},
      {"", false},
      {"   ", false},
      {" /a", false},
      {"a/b", false},
      {"./a", false},
      {"C:\\Users", false},
      {"\\\\srv\\share", false},
  };
  for (const Case& c : cases) {
    auto st = RequireAbsolutePath(c.path);
    if (c.ok) {
      EXPECT_THAT(st, IsOk()) << c.path;
    } else {
      EXPECT_THAT(st, FailsWith(base::Sprintf("path %q is not absolute", c.path))) << c.path;
    }
  }
}

TEST(PathRulesTest, PathInsideRoot) {
  struct Case {
    std::string path, root;
    std::string error;  // empty: inside
  };
  // "/home/u/wcx" is the row a plain text prefix test would let through; by elements, "wcx"
  // differs from "wc". "/home/u/wc/.." cleans to two elements against the root's three and fails
  // on length alone. The root "/" has no elements, so every absolute path lies inside it. Messages
  // quote the path as it was given, not its cleaned form.
  const Case cases[] = {
      {"/home/u/wc", "/home/u/wc", ""},
      {"/home/u/wc/", "/home/u/wc", ""},
      {"/home/u/wc/a/b.txt", "/home/u/wc", ""},
      {"/home/u/wc/./a/../b", "/home/u/wc/", ""},
      {"/HOME/U/WC/Docs", "/home/u/wc", ""},  // letter case does not count
      {"/home/u/wc/Zółw", "/home/u/WC/", ""},
      {"/home/u/wc/ZÓŁW/x", "/home/u/wc/zółw", ""},
      {"/", "/", ""},
      {"/etc", "/", ""},
      {"/home/u/wc/..", "/home/u/wc", "path \"/home/u/wc/..\" is outside root \"/home/u/wc\""},
      {"/home/u/wc/../wc2", "/home/u/wc", "path \"/home/u/wc/../wc2\" is outside root \"/home/u/wc\""},
      {"/home/u/wc/a/../../wc2/x", "/home/u/wc", "path \"/home/u/wc/a/../../wc2/x\" is outside root \"/home/u/wc\""},
      {"/home/u/wcx", "/home/u/wc", "path \"/home/u/wcx\" is outside root \"/home/u/wc\""},
      {"/home/u", "/home/u/wc", "path \"/home/u\" is outside root \"/home/u/wc\""},
      {"/", "/home", "path \"/\" is outside root \"/home\""},
      {"/home/u/wc/a", "home/u/wc", "invalid root: path \"home/u/wc\" is not absolute"},
      {"/home/u/wc/a", "", "invalid root: path \"\" is not absolute"},
      {"wc/a", "/home/u/wc", "path \"wc/a\" is not absolute"},
  };
  for (const Case& c : cases) {
    auto st = RequirePathInsideRoot(c.path, c.root);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.path << " in " << c.root;
    } else {
      EXPECT_THAT(st, FailsWith(c.error)) << c.path << " in " << c.root;
    }
  }
}

TEST(PathRulesTest, PickedPathsAreCleanedOnceEachOrRefusedWhole) {
  // "/wc/b/" and "/wc/./b" both clean to "/wc/b", and "/wc/a/x/.." to "/wc/a", so five inputs
  // leave three, in the order of first appearance.
  auto picked = ValidatePickedPaths("/wc/", {"/wc/b/", "/wc/a", "/wc/./b", "/wc/a/x/..", "/wc"});
  ASSERT_THAT(picked, IsOk());
  EXPECT_THAT(*picked, ::testing::ElementsAre("/wc/b", "/wc/a", "/wc"));

  // One bad path refuses the list: the valid "/wc/a" before it is not handed back.
  EXPECT_THAT(ValidatePickedPaths("/wc", {"/wc/a", "/wc/../other", "/wc/b"}),
              FailsWith("path \"/wc/../other\" is outside root \"/wc\""));
  EXPECT_THAT(ValidatePickedPaths("wc", {"/wc/a"}), FailsWith("invalid picker root: path \"wc\" is not absolute"));
  auto none = ValidatePickedPaths("/wc", {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST(PathRulesTest, AutostartID) {
  for (const char* ok : {"tavrel-ui", "Tavrel.UI_2", "x"}) EXPECT_THAT(ValidateAutostartID(ok), IsOk()) << ok;
  EXPECT_THAT(ValidateAutostartID(""), FailsWith("autostart ID is required"));
  // "żółw" fails because its UTF-8 bytes lie outside the ASCII ranges; "../x" fails at the slash,
  // since dots are allowed.
  for (const char* bad : {"tavrel ui", "tavrel/ui", "tavrel\\ui", "żółw", "a\tb", "../x"}) {
    EXPECT_THAT(ValidateAutostartID(bad), FailsWith(base::Sprintf("invalid autostart ID %q", bad))) << bad;
  }
}

}  // namespace
}  // namespace tavrel::platform
