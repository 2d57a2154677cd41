// filepolicy_test.cpp: which relative paths the built-in patterns catch.
#include "pkg/filepolicy/filepolicy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::filepolicy {
namespace {

// Pins the built-in list and its effect on paths. The first test fixes the size, both ends and the
// entry at index 15, so an insertion, a removal or a reordering that moves one of these is
// noticed; the second runs a table of paths through IsBuiltinIgnored.
TEST(BuiltinIgnorePatterns, OrderAndSize) {
  ASSERT_EQ(BuiltinIgnorePatterns.size(), 24u);
  EXPECT_EQ(BuiltinIgnorePatterns.front(), "**/~$*");
  EXPECT_EQ(BuiltinIgnorePatterns[15], "**/.git");
  EXPECT_EQ(BuiltinIgnorePatterns.back(), "**/*.laccdb");
}

TEST(IsBuiltinIgnored, Table) {
  struct Case {
    std::string path;
    bool ignored;
  };
  // The misses mark the edges of the patterns: "a.tmp/x" ends in an element no pattern names,
  // "a.TMP" differs only in case, and ".~lock.plan.ods" lacks the closing "#". The backslash rows
  // have to give the same answers as their slash forms, so "src\.git\config" is a miss too.
  const Case cases[] = {
      // One hit per pattern, at the top and deeper down.
      {"~$report.docx", true},
      {"docs/~$report.docx", true},
      {".~lock.plan.ods#", true},
      {"a/.~lock.plan.ods#", true},
      {"a.tmp", true},
      {"x/y/a.tmp", true},
      {"old.bak", true},
      {".DS_Store", true},
      {"pics/Thumbs.db", true},
      {"desktop.ini", true},
      {"a/b/desktop.ini", true},
      {".vscode", true},
      {"proj/.idea", true},
      {".notes.swp", true},
      {".notes.swo", true},
      {"web/node_modules", true},
      {"src/__pycache__", true},
      {"src/main.o", true},
      {"mod.pyc", true},
      {".git", true},
      {"src/.git", true},
      {"plan.dwl", true},
      {"plan.dwl2", true},
      {"drawing.sv$", true},
      {"drawing.ac$", true},
      {"letter.wbk", true},
      {"letter.asd", true},
      {"sheet.xlk", true},
      {"db/base.laccdb", true},
      // Separators and the leading "./".
      {"x\\y\\a.tmp", true},
      {"docs\\~$report.docx", true},
      {"src\\.git\\config", false},
      {"./a.tmp", true},
      {".\\desktop.ini", true},
      {"./.git", true},
      {"./src/.git/config", false},
      // Not caught.
      {"", false},
      {"$report.docx", false},
      {"docs/$report.docx", false},
      {"~report.docx", false},
      {"Desktop.ini", false},
      {"a.TMP", false},
      {"node_modules/x.js", false},
      {"src/.git/config", false},
      {"a.tmp/x", false},
      {".gitignore", false},
      {"plan.dwl3", false},
      {"drawing.sv", false},
      {"main.obj", false},
      {".~lock.plan.ods", false},
      {"tmp", false},
  };
  // EXPECT_EQ goes on after a failure and prints the path, so one run shows every row that is
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(IsBuiltinIgnored(c.path), c.ignored) << c.path;
}

}  // namespace
}  // namespace tavrel::filepolicy
