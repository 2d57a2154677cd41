/*
 * Checks the identity functions against tables of inputs and expected results, and at the exact
 * edges of their limits. The early tests take cleaning, building and parsing one by one; the later
 * ones put whole node lists through the validation, which relies on all three. Dir and File make
 * nodes that are valid on their own, so a failing list breaks the rule its case is named for.
 * Failures are compared by message, because several rules refuse the same input type with
 * different errors.
 */
#include "pkg/anchortree/identity.hpp"

#include <gtest/gtest.h>

namespace tavrel::anchortree::detail {
namespace {

TEST(AnchorIdentity, CleanFormAndSafePaths) {
  struct Case {
    std::string in;
    std::optional<std::string> clean;
    // Safe is stricter than clean: "a:b" has a clean form equal to itself and is still unsafe,
    // while "\a\b\" is unsafe because cleaning changes it.
    bool safe;
  } cases[] = {
      {"a/b", "a/b", true},
      {"\\a\\b\\", "a/b", false},
      {"//docs/a.txt/", "docs/a.txt", false},
      {"", std::nullopt, false},
      {"///", std::nullopt, false},
      {"a//b", std::nullopt, false},
      {"a/./b", std::nullopt, false},
      {"a/../b", std::nullopt, false},
      {".tavrel/x", std::nullopt, false},
      {"x/.SVN", std::nullopt, false},
      {"x/.Tavrel/y", std::nullopt, false},
      {".svnx/y", ".svnx/y", true},
      {std::string("a\0b", 3), std::nullopt, false},
      {"a\tb", std::nullopt, false},
      {"a\nb", std::nullopt, false},
      {"a:b", "a:b", false},
      {"a\rb", "a\rb", false},
      {"dir./x", "dir./x", false},
      {"x/name ", "x/name ", false},
      {"na.me/x y", "na.me/x y", true},
      {"Ünïcödé/ß", "Ünïcödé/ß", true},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since all rows share the same two expectations.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanAnchorIdentity(c.in), c.clean);
    EXPECT_EQ(AnchorBatchSafePath(c.in), c.safe);
  }
}

TEST(AnchorIdentity, BuildsOnlyCanonicalRemoteIdentitiesWithinTheLength) {
  EXPECT_EQ(AnchorRemoteIdentity("docs/a.txt", 7, 10).value_or("?"), "tavrel.remote/v1:7:10:docs/a.txt");
  // Size 0 is valid, unlike revision 0, which the table below expects to fail.
  EXPECT_EQ(AnchorRemoteIdentity("d", 3, 0).value_or("?"), "tavrel.remote/v1:3:0:d");
  struct Bad {
    std::string path;
    int64_t revision, size;
  } bad[] = {{"a", 0, 1},    {"a", -1, 1}, {"a", 1, -1},   {"a:b", 1, 1}, {"a./b", 1, 1},
             {"a /b", 1, 1}, {"/a", 1, 1}, {"a\\b", 1, 1}, {"", 1, 1}};
  // Each row breaks one argument and leaves the others valid; all of them must give the same
  // message.
  for (const auto& b : bad) {
    auto r = AnchorRemoteIdentity(b.path, b.revision, b.size);
    // ASSERT rather than EXPECT, because error() is read on the next line and needs a failed
    // result.
    ASSERT_FALSE(r.has_value()) << b.path << " " << b.revision << " " << b.size;
    EXPECT_EQ(r.error().Message(), kErrInvalidIdentity);
  }
  // "tavrel.remote/v1:1:1:" is 21 units; a path of two-unit characters
  // fills the rest.
  const std::string prefix_free(511 - 21, 'p');
  // 21 + 490 = 511 units, the longest identity that is accepted; one more "p" makes 512.
  EXPECT_TRUE(AnchorRemoteIdentity(prefix_free, 1, 1).has_value());
  auto too_long = AnchorRemoteIdentity(prefix_free + "p", 1, 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), kErrIdentityTooLong);
  std::string astral;
  for (int i = 0; i < 245; ++i) astral += "\U0001F600";  // 490 units
  // The 245 characters take 980 bytes in UTF-8 but 490 units in UTF-16. Passing here shows that
  // the limit counts units and not bytes or characters.
  EXPECT_TRUE(AnchorRemoteIdentity(astral, 1, 1).has_value());
  EXPECT_FALSE(AnchorRemoteIdentity(astral + "x", 1, 1).has_value());
}

TEST(AnchorIdentity, ParsesBothFormsAndReportsNonCanonicalPieces) {
  struct Case {
    std::string in;
    // Rows that are not ok still list the pieces they expect. A spelling or range failure keeps
    // them; a missing colon or an unreadable number gives the default values.
    ParsedAnchorIdentity want;
  } cases[] = {
      {"tavrel.remote/v1:5:3:a", {"a", 5, 3, true}},
      {"tavrel.remote/v1:05:3:a", {"a", 5, 3, false}},
      {"tavrel.remote/v1:+5:3:a", {"a", 5, 3, false}},
      {"tavrel.remote/v1:7:10:dir/x:y", {"dir/x:y", 7, 10, false}},
      {"tavrel.remote/v1:0:3:a", {"a", 0, 3, false}},
      {"tavrel.remote/v1:5:-1:a", {"a", 5, -1, false}},
      {"tavrel.remote/v1:5:3", {"", 0, 0, false}},
      {"tavrel.remote/v1:x:3:a", {"", 0, 0, false}},
      {"tavrel.remote/v1:99999999999999999999:3:a", {"", 0, 0, false}},
      {"\\docs\\a.txt", {"docs/a.txt", 0, -1, true}},
      {".tavrel/x", {"", 0, -1, false}},
      {"a/../b", {"", 0, -1, false}},
      {"tavrel.local/v1", {"tavrel.local/v1", 0, -1, true}},  // the local-file marker's text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The defaulted comparison covers all four fields, so a wrong piece fails the test even where
    // ok is right.
    EXPECT_EQ(ParseAnchorRemoteIdentity(c.in), c.want);
  }
}

TEST(AnchorIdentity, TheBudgetCountsEntriesAndPathBytes) {
  EXPECT_TRUE(CheckAnchorTreeBudget(250000, 33554432).has_value());
  // Each limit is passed by one while the other stays well inside, which shows that either is
  // enough to refuse.
  auto entries = CheckAnchorTreeBudget(250001, 0);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().Message(),
            "CFAPI tree exceeds inventory limit: entries 250001/250000, path bytes 0/33554432");
  auto bytes = CheckAnchorTreeBudget(1, 33554433);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(),
            "CFAPI tree exceeds inventory limit: entries 1/250000, path bytes 33554433/33554432");
}

// Size -1 with 0 in the identity is the pair ReadRemoteTree produces for a folder.
AnchorRemoteNode Dir(std::string path) { return {path, "dir", -1, "tavrel.remote/v1:1:0:" + path}; }
// The same size goes into the node and its identity. A negative one would make the identity
// invalid as well, so the case for it spells its node out.
AnchorRemoteNode File(std::string path, int64_t size = 1) {
  return {path, "file", size, "tavrel.remote/v1:1:" + std::to_string(size) + ":" + path};
}

TEST(AnchorIdentity, ValidatesKindsUniquenessAndParents) {
  struct Case {
    const char* name;
    // The order of nodes matters in the clash cases: the error comes at the first repeated folded
    // path, for the nested one at "DIR", before "DIR/x" is reached. The negative size goes with
    // the plain identity "a", so that the size is the only thing wrong.
    std::vector<AnchorRemoteNode> nodes;
    std::string want;  // "" valid
  } cases[] = {
      {"empty", {}, ""},
      {"nested", {Dir("a"), Dir("a/b"), File("a/b/c.txt")}, ""},
      {"case-insensitive parent", {Dir("A"), File("a/b")}, ""},
      {"seed identity of its own path", {Dir("a"), {"a/b", "file", 3, "a\\b"}}, ""},
      {"same path in two cases", {File("A"), File("a")}, std::string(kErrAmbiguousTree)},
      {"nested case clash", {Dir("dir"), File("dir/X"), Dir("DIR"), File("DIR/x")}, std::string(kErrAmbiguousTree)},
      {"parent missing", {File("a/b")}, std::string(kErrParentMissing)},
      {"parent a file", {File("a"), File("a/b")}, std::string(kErrParentMissing)},
      {"unknown kind", {{"a", "symlink", 1, "tavrel.remote/v1:1:1:a"}}, std::string(kErrInvalidTree)},
      {"negative file size", {{"a", "file", -1, "a"}}, std::string(kErrInvalidTree)},
      {"unsafe path", {Dir("a:b")}, std::string(kErrInvalidTree)},
      {"identity of another path",
       {Dir("a"), {"b", "file", 1, "tavrel.remote/v1:1:1:a"}},
       std::string(kErrInvalidTree)},
      {"non-canonical identity", {{"a", "file", 1, "tavrel.remote/v1:01:1:a"}}, std::string(kErrInvalidTree)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateAnchorRemoteNodes(c.nodes);
    // An empty want stands for success, so one comparison covers valid and refused lists.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

TEST(AnchorIdentity, ValidationMeetsTheBudgetsAtTheirEdges) {
  std::vector<AnchorRemoteNode> nodes;
  nodes.reserve(250001);
  // The decimal numbers give distinct top-level names that need no parents, and the same text
  // serves as a plain identity.
  for (int i = 0; i < 250000; ++i) nodes.push_back({std::to_string(i), "file", 0, std::to_string(i)});
  EXPECT_TRUE(ValidateAnchorRemoteNodes(nodes).has_value());
  // The 250,001st entry fails before any node is looked at.
  nodes.push_back({"bad:path", "weird", -5, ""});
  auto over = ValidateAnchorRemoteNodes(nodes);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "CFAPI tree exceeds inventory limit: entries 250001/250000, path bytes 0/33554432");

  // Exactly 32 MiB of path bytes pass; one more byte fails.
  const std::string name(4096, 'n');
  std::vector<AnchorRemoteNode> big;
  for (int i = 0; i < 8192; ++i) {
    std::string p = name;
    // Overwrites the start of the name with the index, which keeps the length at 4096. The digits
    // are followed by "n", so 1 and 12 can't give the same name.
    p.replace(0, std::to_string(i).size(), std::to_string(i));
    big.push_back({p, "file", 0, p});
  }
  EXPECT_TRUE(ValidateAnchorRemoteNodes(big).has_value());
  // One byte takes the sum to 33,554,433 with only 8193 entries, so the path bytes alone cause the
  // refusal. The identities add up to the same number, well below their own larger limit.
  big.push_back({"x", "file", 0, "x"});
  auto bytes = ValidateAnchorRemoteNodes(big);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(),
            "CFAPI tree exceeds inventory limit: entries 8193/250000, path bytes 33554433/33554432");
}

}  // namespace
}  // namespace tavrel::anchortree::detail
