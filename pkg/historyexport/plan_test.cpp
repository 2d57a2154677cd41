// plan_test.cpp: plans of whole trees and the records they carry.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/historyexport/plan.hpp"

namespace tavrel::historyexport {
namespace {

using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shorthands for the trees below. A folder gets the size -1 that folders carry in Node; the same
// -1 on a file makes Build refuse the tree, as a case further down shows.
Node F(std::string path, int64_t size) { return {std::move(path), "file", size}; }
Node D(std::string path) { return {std::move(path), "dir", -1}; }

}  // namespace

// The printers sit outside the unnamed namespace because gtest finds them by argument-dependent
// lookup in the namespace of the printed type, and that lookup does not look into an unnamed
// namespace. Without them a failed match prints raw bytes.
void PrintTo(const File& f, std::ostream* os) { *os << f.RepoPath << " -> " << f.LocalPath << " (" << f.Size << ")"; }
void PrintTo(const Rename& r, std::ostream* os) { *os << r.RepoPath << " -> " << r.LocalPath; }
void PrintTo(const Skip& s, std::ostream* os) {
  *os << s.RepoPath << " " << s.Reason << " " << s.Files << " " << s.Bytes;
}

namespace {

// Letter case folds, and the name of the report is taken at the top, much as the runner sets it up
// when its FoldCase is on.
const Options kWindows{.FoldCase = true, .Reserved = {"tavrel-export.json"}};

// No nodes is a valid input with an empty plan, not an error.
TEST(Build, EmptyTreeIsAnEmptyPlan) {
  base::Result<Plan> p = Build({}, kWindows);
  ASSERT_THAT(p, IsOk());
  EXPECT_THAT(p->Dirs, IsEmpty());
  EXPECT_THAT(p->Files, IsEmpty());
  EXPECT_THAT(p->Renamed, IsEmpty());
  EXPECT_THAT(p->Skipped, IsEmpty());
  EXPECT_EQ(p->Bytes, 0);
  EXPECT_FALSE(p->VozuvExcluded);
}

// The file stands before its folder in the second order, so a check for the missing folder made
// while still reading nodes would fail here.
TEST(Build, NodesInAnyOrder) {
  for (const std::vector<Node>& nodes : {std::vector{D("a"), F("a/b.txt", 5)}, std::vector{F("a/b.txt", 5), D("a")}}) {
    base::Result<Plan> p = Build(nodes, kWindows);
    ASSERT_THAT(p, IsOk());
    EXPECT_THAT(p->Dirs, ElementsAre("a"));
    EXPECT_THAT(p->Files, ElementsAre(File{"a/b.txt", "a/b.txt", 5}));
    EXPECT_EQ(p->Bytes, 5);
  }
}

// Files are ordered by the bytes of the whole local path, not folder by folder: "." is 0x2E and
// "/" is 0x2F, so "a.txt" precedes "a/x" and "b/c.txt" precedes "b/c/d.bin". Upper case sorts
// first, hence "b/B" before "b/c".
TEST(Build, FoldersComeBeforeTheirContentsAndFilesByLocalPath) {
  const std::vector<Node> nodes = {F("z.txt", 1), D("b"),        D("b/c"),        F("b/c/d.bin", 10),
                                   D("a"),        F("a/x", 0),   F("b/c.txt", 3), D("b/c/e"),
                                   D("b/B"),      F("b/B/q", 2), D("empty"),      F("a.txt", 4)};
  base::Result<Plan> p = Build(nodes, Options{});
  ASSERT_THAT(p, IsOk());
  EXPECT_THAT(p->Dirs, ElementsAre("a", "b", "b/B", "b/c", "b/c/e", "empty"));
  EXPECT_THAT(p->Files, ElementsAre(File{"a.txt", "a.txt", 4}, File{"a/x", "a/x", 0}, File{"b/B/q", "b/B/q", 2},
                                    File{"b/c.txt", "b/c.txt", 3}, File{"b/c/d.bin", "b/c/d.bin", 10},
                                    File{"z.txt", "z.txt", 1}));
  // 1 + 10 + 0 + 3 + 2 + 4 over the six files; the -1 of the folders must not enter the sum.
  EXPECT_EQ(p->Bytes, 20);
}

TEST(Build, RefusesTreesItCannotPlan) {
  struct Case {
    std::vector<Node> nodes;
    std::string error;
  };
  // A file "a" does not count as the folder of "a/b.txt". Control characters do not make a path
  // invalid: "a\n" passes, and "b\t/c" fails only for its missing folder, with the tab escaped in
  // the message. The last case has a sum one past the int64_t maximum and must be refused instead
  // of wrapping.
  const Case cases[] = {
      {{F("/a", 1)}, R"(history export: invalid plan path "/a")"},
      {{D("a"), F("a//b", 1)}, R"(history export: invalid plan path "a//b")"},
      {{D("a"), F("a/./b", 1)}, R"(history export: invalid plan path "a/./b")"},
      {{D("a"), D("a/..")}, R"(history export: invalid plan path "a/..")"},
      {{D("a/")}, R"(history export: invalid plan path "a/")"},
      {{F("", 1)}, R"(history export: invalid plan path "")"},
      {{{"a", "symlink", 0}}, R"(history export: "a" has unknown kind "symlink")"},
      {{F("a", -1)}, R"(history export: "a" has a negative size)"},
      {{F("a", 1), D("a")}, R"(history export: plan names "a" twice)"},
      {{F("a/b.txt", 5)}, R"(history export: plan has "a/b.txt" without its folder)"},
      {{F("a", 1), F("a/b.txt", 5)}, R"(history export: plan has "a/b.txt" without its folder)"},
      {{F("a\n", 1), F("b\t/c", 1)}, R"(history export: plan has "b\t/c" without its folder)"},
      {{F("a", INT64_MAX), F("b", 1)}, R"(history export: "b" takes the plan beyond 9223372036854775807 bytes)"},
  };
  for (const Case& c : cases) EXPECT_THAT(Build(c.nodes, kWindows), FailsWith(c.error)) << c.error;
}

// Of two names that fold together one keeps its spelling and the other gets its own spelling in
// parentheses before the extension: "README.txt" becomes "Readme(README).txt". The contents of a
// renamed folder move along with it.
TEST(Build, RenamesCaseCollisionsOnlyWhereTheNameChanges) {
  const std::vector<Node> nodes = {F("Readme.txt", 1),
                                   F("README.txt", 2),
                                   D("Docs"),
                                   F("Docs/a", 3),
                                   D("DOCS"),
                                   F("DOCS/b", 4),
                                   D("DOCS/sub"),
                                   F("DOCS/sub/c", 5),
                                   F("DOCS/B", 6),
                                   D("in"),
                                   F("in/tavrel-export.json", 7)};
  base::Result<Plan> p = Build(nodes, kWindows);
  ASSERT_THAT(p, IsOk());
  // Dirs follow the repository paths here, "DOCS" before "Docs", and not the local ones, where
  // "Docs" would come first. Files do follow the local paths: "(" sorts before "/" and ".".
  EXPECT_THAT(p->Dirs, ElementsAre("Docs(DOCS)", "Docs(DOCS)/sub", "Docs", "in"));
  EXPECT_THAT(p->Files, ElementsAre(File{"DOCS/b", "Docs(DOCS)/b", 4}, File{"DOCS/B", "Docs(DOCS)/b(B)", 6},
                                    File{"DOCS/sub/c", "Docs(DOCS)/sub/c", 5}, File{"Docs/a", "Docs/a", 3},
                                    File{"README.txt", "Readme(README).txt", 2}, File{"Readme.txt", "Readme.txt", 1},
                                    File{"in/tavrel-export.json", "in/tavrel-export.json", 7}));
  // "DOCS/b" and "DOCS/sub" have new full paths but unchanged names of their own, so they are not
  // listed as renamed.
  EXPECT_THAT(p->Renamed, ElementsAre(Rename{"DOCS", "Docs(DOCS)"}, Rename{"DOCS/B", "Docs(DOCS)/b(B)"},
                                      Rename{"README.txt", "Readme(README).txt"}));
  EXPECT_THAT(p->Skipped, IsEmpty());

  // Without folding the same tree has no collisions, and all seven files keep their names.
  base::Result<Plan> kept = Build(nodes, Options{});
  ASSERT_THAT(kept, IsOk());
  EXPECT_THAT(kept->Renamed, IsEmpty());
  EXPECT_EQ(kept->Files.size(), 7u);
}

// The reserved name differs in case only and still collides. A clash with a reserved name gets a
// number before the extension, "_2", not the parentheses used between two entries; the same name
// inside "d" stays as it is.
TEST(Build, ReservedNamesOnlyAtTheTop) {
  base::Result<Plan> p = Build(std::vector{F("Tavrel-Export.json", 1), D("d"), F("d/Tavrel-Export.json", 2)}, kWindows);
  ASSERT_THAT(p, IsOk());
  EXPECT_THAT(p->Renamed, ElementsAre(Rename{"Tavrel-Export.json", "Tavrel-Export_2.json"}));
}

// A left-out folder is one entry that sums what lies below it: "con" counts 2 files and 3 + 4 = 7
// bytes, and "con/deep" gets no entry of its own. Device names match in any case and with an
// extension, as "Con.backup" and "aux.txt" show.
TEST(Build, SkipsUnportableNamesWithWhatTheyHold) {
  const std::vector<Node> nodes = {
      D("con"),          F("con/a", 3),      D("con/deep"),         F("con/deep/b", 4),
      F("aux.txt", 5),   F("Con.backup", 6), F("trail.", 7),        F("x:y", 8),
      F("tab\tname", 9), D(".SVN"),          F(".SVN/entries", 10), D("ok"),
      D("ok/nul"),       F("ok/kept", 11),   D("ok/trailing "),
  };
  base::Result<Plan> p = Build(nodes, kWindows);
  ASSERT_THAT(p, IsOk());
  EXPECT_THAT(p->Skipped,
              ElementsAre(Skip{".SVN", "working_copy_name", 1, 10}, Skip{"Con.backup", "reserved_device", 1, 6},
                          Skip{"aux.txt", "reserved_device", 1, 5}, Skip{"con", "reserved_device", 2, 7},
                          Skip{"ok/nul", "reserved_device", 0, 0}, Skip{"ok/trailing ", "trailing_dot_or_space", 0, 0},
                          Skip{"tab\tname", "control_rune", 1, 9}, Skip{"trail.", "trailing_dot_or_space", 1, 7},
                          Skip{"x:y", "reserved_rune", 1, 8}));
  EXPECT_THAT(p->Dirs, ElementsAre("ok"));
  EXPECT_THAT(p->Files, ElementsAre(File{"ok/kept", "ok/kept", 11}));
  // Only the 11 bytes of "ok/kept" count; what was skipped is left out of the plan's total.
  EXPECT_EQ(p->Bytes, 11);
}

// The match is exact and holds at the top only: ".Tavrel-Whales" and "d/.tavrel-whales" are
// exported although case folds.
TEST(Build, LeavesTheLargeFileFolderAtTheTopOut) {
  const std::vector<Node> nodes = {D(".tavrel-whales"),         F(".tavrel-whales/a.json", 10), D(".tavrel-whales/x"),
                                   F(".tavrel-whales/x/b", 10), F(".tavrel-whales/c", 10),      D("d"),
                                   D("d/.tavrel-whales"),       F("d/.tavrel-whales/e", 1),     D(".Tavrel-Whales")};
  base::Result<Plan> p = Build(nodes, kWindows);
  ASSERT_THAT(p, IsOk());
  EXPECT_TRUE(p->VozuvExcluded);
  // The three files below the folder, at any depth, with 10 bytes each.
  EXPECT_EQ(p->VozuvFiles, 3);
  EXPECT_EQ(p->VozuvBytes, 30);
  // The exclusion is reported in its own fields and not as a skip. The folder takes no local name
  // either, so ".Tavrel-Whales" has nothing to collide with.
  EXPECT_THAT(p->Skipped, IsEmpty());
  EXPECT_THAT(p->Renamed, IsEmpty());
  EXPECT_THAT(p->Dirs, ElementsAre(".Tavrel-Whales", "d", "d/.tavrel-whales"));
  EXPECT_THAT(p->Files, ElementsAre(File{"d/.tavrel-whales/e", "d/.tavrel-whales/e", 1}));
}

// The exact text pins key names and key order of records that are stored, while the reading half
// lets unknown members pass.
TEST(PlanRecords, WriteTheirKeysAndReadLeniently) {
  base::json::Value n = Node{"a/b", "file", 5};
  base::json::Value r = Rename{"DOCS", "Docs(DOCS)"};
  base::json::Value s = Skip{"con", "reserved_device", 2, 7};
  EXPECT_EQ(base::json::Encode(n), R"({"path":"a/b","kind":"file","size":5})");
  // The raw string needs the delimiter "j" because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(base::json::Encode(r), R"j({"repo_path":"DOCS","local_path":"Docs(DOCS)"})j");
  EXPECT_EQ(base::json::Encode(s), R"({"repo_path":"con","reason":"reserved_device","files":2,"bytes":7})");

  n["later"] = true;
  r["later"] = 1;
  s["later"] = "x";
  EXPECT_EQ(*DecodeNode(n), (Node{"a/b", "file", 5}));
  EXPECT_EQ(*DecodeRename(r), (Rename{"DOCS", "Docs(DOCS)"}));
  EXPECT_EQ(*DecodeSkip(s), (Skip{"con", "reserved_device", 2, 7}));

  // Leniency ends at the members a record needs: a number given as a string, a missing member and
  // a value that is not an object are errors.
  n["size"] = "5";
  EXPECT_THAT(DecodeNode(n), FailsContaining(R"(member "size" must be an integer)"));
  EXPECT_THAT(DecodeSkip(base::json::Value::object()), FailsContaining(R"(member "repo_path" is required)"));
  EXPECT_THAT(DecodeRename(base::json::Value::array()), FailsContaining("value is not an object"));
}

}  // namespace
}  // namespace tavrel::historyexport
