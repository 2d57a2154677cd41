// ignore_test.cpp: pattern matching and the user ignore file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row is checked along two routes: directly against a single pattern, and through the sorted
// rules a scanner uses.
struct MatchCase {
  // Taken as a line of the ignore file would give it, so a leading "!" is still present.
  const char* pattern;
  // Relative to the root and separated by "/"; "." stands for the root itself and an empty path is
  // legal input.
  const char* path;
  bool want;
};

TEST(GlobMatchTest, Table) {
  const MatchCase cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "sub/a.log", false},  // no "/" in the pattern: only directly under the root
      {"**/*.log", "sub/deep/a.log", true},
      {"**/*.log", "a.log", true},
      {"!*.log", "a.log", true},  // "!" does not negate
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docs", false},
      {"docs/**/*.md", "docs/x.md", true},
      {"docs/**/*.md", "docs/a/b/x.md", true},
      {"docs/**/*.md", "other/x.md", false},
      {"**", ".", true},
      {"**/node_modules", "a/b/node_modules", true},
      {"**/node_modules", "a/node_modules/x", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[", "[", false},  // malformed: matches nothing
      {"A.txt", "a.txt", false},
      {"**/~$*", "d/~$lock.docx", true},
      {"**/.~lock.*#", "d/.~lock.file.odt#", true},
      {"sub/**/a**b", "sub/x/aQQb", true},  // "**" in the suffix: two single-element wildcards
      {"sub/**/a**b", "sub/x/a/b", false},
      {"a*b*c", "aXbYbZc", true},
      {"*a*b", "xa/ab", false},
      {"*/*b", "a/xb", true},
      {"*", "", true},
      {"x*", "x/", false},
      {"é*.txt", "été.txt", true},
      // Names and one-star patterns of the last element, compared as literals.
      {"**/.git", "x/.git", true},
      {"**/.git", "x/.gitx", false},
      {"**/.git", "x.git", false},
      {"**/*.tmp", ".tmp", true},
      {"**/*.tmp", "d/a.tmp/b", false},
      {"**/a*a", "a", false},  // head and tail may not overlap
      {"**/a*a", "d/aa", true},
      {"**/~$*", "~$", true},
      {"**/a*b*c", "d/abbc", true},
      // Extensions, which a walk answers by one look-up.
      {"**/*.o", "d/a.b.o", true},
      {"**/*.o", "d/a.o.x", false},
      {"**/*.o", "d/o", false},
      {"**/*.dwl", "d/a.dwl2", false},
      {"!**/*.cache", "d/a.cache", true},
      {"**/*.tar.gz", "d/a.tar.gz", true},
      {"**/*.tar.gz", "d/a.gz", false},
  };
  // A hand-built pattern (derived when matched) and the sorted rules of a
  // scanner give the same answers.
  for (const MatchCase& c : cases) {
    // The braces fill in raw alone, leaving pat empty, so GlobMatch has to run MakeGlob itself
    // before it can compare.
    EXPECT_EQ(detail::GlobMatch({c.pattern}, c.path), c.want) << c.pattern << " vs " << c.path;
    // This vector must outlive the rules below: patterns that are neither plain names nor
    // extensions are kept there as pointers into it.
    const std::vector<detail::Glob> one{detail::MakeGlob(c.pattern)};
    detail::NameRules rules;
    rules.Build({&one});
    const std::string_view path = c.path;
    // Match expects the last element to be cut off by the caller. With no "/" rfind gives npos,
    // and npos + 1 wraps to 0, so "a.log" is passed whole; "sub/a.log" gives "a.log".
    EXPECT_EQ(rules.Match(path, path.substr(path.rfind('/') + 1)), c.want)
        << "rules: " << c.pattern << " vs " << c.path;
  }
}

using IgnoreTest = WatcherTest;

// Covers the clean-up of a line: CR and outer blanks go, comments and blank lines are dropped, and
// backslashes become "/". The six lines thus leave four patterns.
TEST_F(IgnoreTest, UserFileLines) {
  Write(".tavrel/user_ignore.cfg",
        "# comment\r\n"
        "\n"
        "  *.log  \r\n"
        "!keep.me\n"
        "win\\dir\\*.x\n"
        "!**/*.cache\n");
  auto s = Make();
  auto& impl = Impl(*s);
  // A leading "!" selects the hard list, and raw keeps the mark. File order is preserved within
  // each list.
  ASSERT_EQ(impl.hard_globs.size(), 2u);
  EXPECT_EQ(impl.hard_globs[0].raw, "!keep.me");
  EXPECT_EQ(impl.hard_globs[1].raw, "!**/*.cache");
  ASSERT_EQ(impl.soft_globs.size(), 2u);
  EXPECT_EQ(impl.soft_globs[0].raw, "*.log");
  EXPECT_EQ(impl.soft_globs[1].raw, "win/dir/*.x");
  // The mark does not turn the rule round: "!keep.me" ignores keep.me just as "keep.me" would.
  EXPECT_TRUE(impl.IsIgnored("keep.me", false));
  EXPECT_TRUE(impl.IsIgnored("win/dir/a.x", false));
  EXPECT_TRUE(impl.IsIgnored("a/b.cache", false));
  EXPECT_FALSE(impl.IsIgnored("sub/a.log", false));
  // Reading a user file replaces the hard and soft lists alone; the built-in patterns are merged
  // in again on each rebuild.
  EXPECT_TRUE(impl.IsIgnored("x/Thumbs.db", false));  // built-in
}

TEST_F(IgnoreTest, BareExclamationLineMatchesNothing) {
  // "!" alone leaves an empty pattern, which no relative path matches.
  Write(".tavrel/user_ignore.cfg", "!\n");
  Write("a.txt", "x");
  auto s = Make();
  // The line is still stored as a pattern, so what follows tests matching, not parsing.
  ASSERT_EQ(Impl(*s).hard_globs.size(), 1u);
  EXPECT_FALSE(Impl(*s).IsIgnored("a.txt", false));
  EXPECT_FALSE(Impl(*s).IsIgnored(".", true));
  Cycle(*s);
  EXPECT_TRUE(Impl(*s).cur.contains("a.txt"));
}

TEST_F(IgnoreTest, OverlongLineEndsReading) {
  // 65536 bytes is one over the limit, which stops the reading altogether: "after" is lost as
  // well, while "first" stays in force.
  Write(".tavrel/user_ignore.cfg", "first\n" + std::string(65536, 'x') + "\nafter\n");
  auto s = Make();
  ASSERT_EQ(Impl(*s).soft_globs.size(), 1u);
  EXPECT_EQ(Impl(*s).soft_globs[0].raw, "first");
  // 65535 bytes without the line end is still a line.
  Write(".tavrel/user_ignore.cfg", "first\n" + std::string(65535, 'y') + "\r\nafter\n");
  // A reload needs a file time later than the recorded one, and two quick writes could share a
  // time, so it is set explicitly.
  SetMtime(".tavrel/user_ignore.cfg", 2'000'000'000);
  ASSERT_TRUE(Impl(*s).ReloadIgnores());
  // The CR is removed before the length is compared, so this line counts as 65535 bytes, not
  // 65536, and reading goes on to "after".
  ASSERT_EQ(Impl(*s).soft_globs.size(), 3u);
  EXPECT_EQ(Impl(*s).soft_globs[1].raw.size(), 65535u);
  EXPECT_EQ(Impl(*s).soft_globs[2].raw, "after");
}

TEST_F(IgnoreTest, RegexOption) {
  Options o = Opts();
  o.IgnoreRegex = std::make_shared<re2::RE2>("secret");
  auto s = Make(o);
  // The expression is searched for anywhere in the relative path; it need not cover the whole of
  // it.
  EXPECT_TRUE(Impl(*s).IsIgnored("a/my-secret-file", false));
  EXPECT_FALSE(Impl(*s).IsIgnored("a/public", false));
}

TEST_F(IgnoreTest, ReloadOnlyWhenNewerAndDeletionKeepsRules) {
  Write(".tavrel/user_ignore.cfg", "*.a\n");
  // Fixed before Make, so that this is the time the scanner records with its first reading.
  SetMtime(".tavrel/user_ignore.cfg", 1'600'000'000);
  auto s = Make();
  auto& impl = Impl(*s);
  Write(".tavrel/user_ignore.cfg", "*.b\n");
  SetMtime(".tavrel/user_ignore.cfg", 1'600'000'000);
  ASSERT_TRUE(impl.ReloadIgnores());
  EXPECT_EQ(impl.soft_globs[0].raw, "*.a");  // same time: not read again
  SetMtime(".tavrel/user_ignore.cfg", 1'600'000'001);
  ASSERT_TRUE(impl.ReloadIgnores());
  EXPECT_EQ(impl.soft_globs[0].raw, "*.b");
  // With the file gone its time cannot be read, and ReloadIgnores returns success before it
  // touches the lists.
  fs::remove(P(".tavrel/user_ignore.cfg"));
  ASSERT_TRUE(impl.ReloadIgnores());
  EXPECT_EQ(impl.soft_globs[0].raw, "*.b");
}

TEST_F(IgnoreTest, WalkLeavesIgnoredPathsOut) {
  Write(".tavrel/user_ignore.cfg", "*.log\n");
  Write("a.log", "x");
  Write("sub/a.log", "x");
  Write("node_modules/pkg/index.js", "x");
  Write("notes.tmp", "x");
  auto s = Make();
  Cycle(*s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : Impl(*s).cur) keys.emplace_back(k);
  // ElementsAre also checks the order, which is the index's key order. node_modules and notes.tmp
  // are left out with no user rule naming them.
  EXPECT_THAT(keys, ElementsAre(".", "sub", "sub/a.log"));
  Write("b.log", "x");
  Write("c.bak", "x");
  // New files that are ignored must not be reported as changes either, whether a user rule (b.log)
  // or a built-in one (c.bak) covers them.
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

}  // namespace
}  // namespace tavrel::watcher
