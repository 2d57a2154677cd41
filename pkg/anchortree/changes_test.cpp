/*
 * Checks the walk order of tree paths and the change list computed between two node lists. N
 * builds nodes with predictable identities and Shown flattens each change into a string, so a case
 * can state its expected changes, order included, as plain text. The second test then returns to
 * the change structs for the removal details that the text drops.
 */
#include <gtest/gtest.h>

#include "pkg/anchortree/tree_file.hpp"

namespace tavrel::anchortree::detail {
namespace {

AnchorRemoteNode N(std::string path, std::string kind = "file", int64_t size = 1, std::string id = "") {
  // A folder's size of -1 enters the identity as 0: N("a", "dir", -1) gets
  // "tavrel.remote/v1:1:0:a".
  if (id.empty()) id = "tavrel.remote/v1:1:" + std::to_string(kind == "dir" ? 0 : size) + ":" + path;
  return {path, kind, size, id};
}

// path, then "-" for a removal or "+" for an upsert, then the previous identity.
std::vector<std::string> Shown(const std::vector<AnchorTreeChange>& changes) {
  std::vector<std::string> out;
  // Kind and size are left out, so "size alone changed" shows only that an upsert is reported.
  for (const auto& c : changes) out.push_back((c.remove ? "-" : "+") + c.node.Path + " <" + c.previous + ">");
  return out;
}

TEST(AnchorWalkOrder, ComparesWholeComponentsAndPutsFoldersFirst) {
  // Comparing raw bytes would put "a-c" before "a/b", since '-' sorts below '/'; by components,
  // "a" is a prefix of neither tie and precedes "a-c".
  struct Case {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {
      {"a", "a/b", true}, {"a/b", "a", false},      {"a/b", "a-c", true}, {"a-c", "a/b", false},
      {"a", "a", false},  {"a/b", "a/c", true},     {"b", "a/z", false},  {"a/b/c", "a/bc", true},
      {"A", "a", true},   {"x/y", "x/y/z/w", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AnchorWalkBefore(c.a, c.b), c.before) << c.a << " vs " << c.b;
}

TEST(AnchorTreeChanges, RemovalsChildrenFirstThenUpsertsInWalkOrder) {
  // What N("x") yields; the folder's upsert still names it as previous, although x's removal comes
  // first.
  const std::string file_id = "tavrel.remote/v1:1:1:x";
  struct Case {
    const char* name;
    std::vector<AnchorRemoteNode> baseline, target;
    std::vector<std::string> want;
  } cases[] = {
      {"equal lists", {N("a", "dir", -1), N("a/b")}, {N("a", "dir", -1), N("a/b")}, {}},
      {"removal order",
       {N("a", "dir", -1), N("a/b", "dir", -1), N("a/b/c")},
       {},
       {"-a/b/c <tavrel.remote/v1:1:1:a/b/c>", "-a/b <tavrel.remote/v1:1:0:a/b>", "-a <tavrel.remote/v1:1:0:a>"}},
      {"later siblings removed first",
       {N("a"), N("b"), N("c")},
       {N("b")},
       {"-c <tavrel.remote/v1:1:1:c>", "-a <tavrel.remote/v1:1:1:a>"}},
      {"additions in walk order, empty previous",
       {},
       {N("a-c"), N("a/b"), N("a", "dir", -1)},
       {"+a <>", "+a/b <>", "+a-c <>"}},
      {"file becomes folder", {N("x")}, {N("x", "dir", -1)}, {"-x <" + file_id + ">", "+x <" + file_id + ">"}},
      {"size alone changed", {N("f", "file", 1, "same")}, {N("f", "file", 2, "same")}, {"+f <same>"}},
      {"identity alone changed", {N("f", "file", 1, "old")}, {N("f", "file", 1, "new")}, {"+f <old>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = AnchorTreeChanges(c.baseline, c.target);
    EXPECT_EQ(Shown(changes), c.want);
    for (const auto& ch : changes) {
      if (!ch.remove) continue;
      // A removal carries the node as it was.
      auto it = std::find_if(c.baseline.begin(), c.baseline.end(),
                             [&](const AnchorRemoteNode& n) { return n.Path == ch.node.Path; });
      // Must be fatal, as the next check dereferences the iterator.
      ASSERT_NE(it, c.baseline.end());
      EXPECT_EQ(ch.node, *it);
    }
  }
}

}  // namespace
}  // namespace tavrel::anchortree::detail
