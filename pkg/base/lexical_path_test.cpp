#include "pkg/base/lexical_path.hpp"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(CleanPathTest, LexicalForms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/./b/..", "../../a"},
      {"./a", "a"},
      {"a/./", "a"},
      {"..a/.b", "..a/.b"},
      {"/ä//ß/", "/ä/ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(IsAbsPathTest, OnlyALeadingSlash) {
  EXPECT_TRUE(IsAbsPath("/"));
  EXPECT_TRUE(IsAbsPath("/a/.."));
  EXPECT_FALSE(IsAbsPath(""));
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(" /a"));
  EXPECT_FALSE(IsAbsPath("C:\\a"));
}

TEST(JoinPathTest, JoinsAndCleans) {
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"/root", "name", "/root/name"},
      {"/root/", "/name/", "/root/name"},
      {"/root", "../etc", "/etc"},
      {"/root", "", "/root"},
      {"", "a/./b", "a/b"},
      {"", "", ""},
      {"a", "..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace tavrel::base
