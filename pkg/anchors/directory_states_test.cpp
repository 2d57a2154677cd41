// The rules of the folder state refresh as pure functions: the order in
// which folders are looked at, what a folder's selection holds, and which
// Subversion status rows leave a folder clean.
#include "pkg/anchors/directory_states.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::anchors {
namespace {

using anchortree::AnchorRemoteNode;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace ab = anchorbridge;

AnchorRemoteNode TreeFile(const std::string& path) { return {path, "file", 3, "tavrel.remote/v1:4:3:" + path}; }
AnchorRemoteNode TreeDir(const std::string& path) { return {path, "dir", -1, "tavrel.remote/v1:4:0:" + path}; }

// Keeps the order of the nodes, so the comparisons below check the order of a selection as well as
// its content.
std::vector<std::string> Paths(const std::vector<AnchorRemoteNode>& nodes) {
  std::vector<std::string> out;
  for (const AnchorRemoteNode& n : nodes) out.push_back(n.Path);
  return out;
}

TEST(DirectoryOrder, DeepestFoldersComeFirstAndTheRootLast) {
  const std::vector<AnchorRemoteNode> nodes = {TreeDir("a"), TreeDir("a/b"),   TreeFile("a/b/f"),
                                               TreeDir("c"), TreeFile("top"),  TreeDir("a/B2"),
                                               TreeDir("b"), TreeDir("a/b/c"), TreeFile("c/g")};
  // Depth decides first: "a/b/c" has three parts, "a/B2" and "a/b" two, "a", "b" and "c" one.
  // Equal depth falls back to byte order, which puts "a/B2" before "a/b" because 'B' is 0x42 and
  // 'b' is 0x62. The three files add no entry, and "." is appended although no node names it.
  auto order = anchorDirectoryOrder(nodes);
  ASSERT_THAT(order, IsOk());
  EXPECT_EQ(*order, (std::vector<std::string>{"a/b/c", "a/B2", "a/b", "a", "b", "c", "."}));

  auto plain = anchorDirectoryOrder({TreeDir("a"), TreeDir("a/b"), TreeDir("c")});
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, (std::vector<std::string>{"a/b", "a", "c", "."}));
  // A tree without nodes still has its root to look at, so the answer is one entry and not an
  // empty list.
  auto empty = anchorDirectoryOrder({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, std::vector<std::string>{"."});
  // The nodes are checked as the tree file's are.
  EXPECT_THAT(anchorDirectoryOrder({TreeFile("a/x")}), FailsWith("remote tree parent missing"));
  // Two names that differ only in case are refused, even where the local file system could hold
  // both.
  EXPECT_THAT(anchorDirectoryOrder({TreeDir("a"), TreeDir("A")}), FailsWith("ambiguous remote tree"));
}

TEST(DirectorySelection, AFolderSelectsWhatLiesBelowItUpToItsBudget) {
  const std::vector<AnchorRemoteNode> nodes = {TreeDir("a"),     TreeFile("a/x"), TreeDir("ab"),
                                               TreeFile("ab/y"), TreeDir("a/s"),  TreeFile("a/s/z")};
  // The folder itself is not part of its selection, and the nodes keep their input order. "ab" and
  // "ab/y" begin with the same letter but do not lie below "a/", so a bare prefix comparison would
  // fail here.
  auto a = anchorDirectorySelection(nodes, "a");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(Paths(*a), (std::vector<std::string>{"a/x", "a/s", "a/s/z"}));
  // The root is no node of its own, so nothing is left out and all six nodes come back.
  auto root = anchorDirectorySelection(nodes, ".");
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->size(), nodes.size());
  auto leaf = anchorDirectorySelection(nodes, "a/s");
  ASSERT_THAT(leaf, IsOk());
  EXPECT_EQ(Paths(*leaf), std::vector<std::string>{"a/s/z"});
  // Each spelling breaks the path form in its own way: empty, a trailing slash, a step to the
  // parent, a backslash, a name ending in a dot, and a Subversion metadata folder as a component.
  for (const std::string bad : {"", "a/", "../a", "a\\b", "a.", "x/.svn"}) {
    EXPECT_THAT(anchorDirectorySelection(nodes, bad), FailsWith("invalid directory selection")) << bad;
  }

  // The folder "d" does not count against the budget: the list holds 4097 nodes here, of which
  // 4096 are selected and still fit.
  std::vector<AnchorRemoteNode> big = {TreeDir("d")};
  for (int i = 0; i < 4096; i++) big.push_back(TreeFile("d/f" + std::to_string(i)));
  auto fits = anchorDirectorySelection(big, "d");
  ASSERT_THAT(fits, IsOk());
  EXPECT_EQ(fits->size(), 4096u);
  // The 4097th selected node makes the whole call fail; the selection is not cut down to the first
  // 4096.
  big.push_back(TreeFile("d/one-more"));
  EXPECT_THAT(anchorDirectorySelection(big, "d"), FailsWith("directory observation exceeds bounded object budget"));
}

TEST(DirectorySVNClean, OnlyNormalRowsAndInSyncPlaceholdersInsideTheFolderLeaveItClean) {
  ab::cfapiAnswer placeholder;
  placeholder.ok = true;
  placeholder.placeholder = true;
  placeholder.in_sync = true;
  // Differs from the placeholder in this one flag and stays in sync, so a case that fails with it
  // fails because of the local content alone.
  ab::cfapiAnswer local = placeholder;
  local.local = true;
  ab::cfapiAnswer out_of_sync = placeholder;
  out_of_sync.in_sync = false;
  // Keys are paths relative to the anchor root, with "." for the root. "a/new.txt" is left out on
  // purpose, for the case of a file without a state.
  const std::map<std::string, ab::cfapiAnswer> states = {
      {"a", placeholder}, {"a/x", placeholder}, {"a/l", local}, {"a/o", out_of_sync}, {".", placeholder}};
  using Row = client::StatusEntry;
  // The values are path, item status, property status and the conflict flag. Most cases add this
  // row because a folder without a row of its own is not clean, even when no other row speaks
  // against it.
  const Row own{"a", "normal", "none", false};
  struct Case {
    std::string name;
    std::string directory;
    std::vector<Row> rows;
    bool want;
  } cases[] = {
      {"own row only", "a", {own}, true},
      {"no own row", "a", {{"a/x", "normal", "none", false}}, false},
      {"no rows", "a", {}, false},
      {"absolute paths",
       "a",
       {{"/anchor/a", "normal", "normal", false}, {"/anchor/a/x", "unversioned", "none", false}},
       true},
      {"absolute elsewhere", "a", {own, {"/elsewhere/a/x", "normal", "none", false}}, false},
      {"trailing slash", "a", {{"a/", "normal", "none", false}}, true},
      {"unversioned placeholder", "a", {own, {"a/x", "unversioned", "none", false}}, true},
      {"excluded placeholder", "a", {own, {"a/x", "excluded", "none", false}}, true},
      {"none placeholder", "a", {own, {"a/x", "none", "none", false}}, true},
      {"excluded local file", "a", {own, {"a/l", "excluded", "none", false}}, false},
      {"normal local file", "a", {own, {"a/l", "normal", "none", false}}, true},
      {"unversioned out of sync", "a", {own, {"a/o", "unversioned", "none", false}}, false},
      // The folder's own state is the one being decided.
      {"own row unversioned out of sync", "a/o", {{"a/o", "unversioned", "none", false}}, true},
      {"own row unversioned local", "a/l", {{"a/l", "unversioned", "none", false}}, false},
      // A file the tree does not list has no state.
      {"unversioned new file", "a", {own, {"a/new.txt", "unversioned", "none", false}}, false},
      {"modified", "a", {own, {"a/x", "modified", "none", false}}, false},
      {"added", "a", {own, {"a/x", "added", "none", false}}, false},
      {"props modified", "a", {own, {"a/x", "normal", "modified", false}}, false},
      {"own props modified", "a", {{"a", "normal", "modified", false}}, false},
      {"conflicted", "a", {own, {"a/x", "normal", "none", true}}, false},
      {"outside the folder", "a", {own, {"b/x", "normal", "none", false}}, false},
      {"a sibling sharing the prefix", "a", {own, {"ab", "normal", "none", false}}, false},
      // On this platform a backslash is part of a name.
      {"backslash", "a", {own, {"a\\x", "normal", "none", false}}, false},
      {"metadata at the top",
       ".",
       {{".", "normal", "none", false},
        {".svn", "modified", "none", false},
        {".tavrel/state", "unversioned", "none", false}},
       true},
      {"metadata below the folder", "a", {own, {"a/.svn", "normal", "none", false}}, false},
      {"root holding the folder",
       ".",
       {{".", "normal", "none", false}, {"a", "normal", "none", false}, {"a/x", "unversioned", "none", false}},
       true},
      {"root with an unknown row", ".", {{".", "normal", "none", false}, {"z", "normal", "none", false}}, false},
  };
  // "/anchor" is the root that absolute rows are cut against: "/anchor/a/x" becomes "a/x", while
  // "/elsewhere/a/x" cannot lie below it and spoils the answer. A normal row does not need a
  // placeholder state, so "a/l" passes as normal and fails as excluded. "a/o" unversioned passes
  // as the folder's own row and fails as a row below "a".
  for (const Case& c : cases) {
    EXPECT_EQ(anchorDirectorySVNClean("/anchor", c.directory, c.rows, states), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::anchors
