// exported_symbols_test.cpp: the desktop program exports no function of the
// standard library's shared-pointer counts that the WebKit libraries it
// loads define too. When it did, those libraries bound their own copies to
// the program's, built with this tree's sanitizers, whose type checks cannot
// read WebKit's objects (WebKit is built without type information) and
// stopped the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/run_tool.hpp"

namespace tavrel::gui {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::RunTool;
using ::tavrel::testing::ToolRun;

// The dynamic symbols a file defines whose names hold part.
std::set<std::string> DefinedDynamic(const fs::path& file, const std::string& part) {
  const ToolRun run = RunTool({"/usr/bin/nm", "-D", "--defined-only", file.string()});
  EXPECT_TRUE(run.exit.Success()) << "nm " << file << ": " << run.exit.ToString();
  std::set<std::string> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(line.rfind(' ') + 1);
    if (name.find(part) != std::string::npos) out.insert(name);
  }
  return out;
}

// The WebKit libraries the program loads, as the dynamic loader finds them.
std::vector<fs::path> WebKitLibraries(const fs::path& program) {
  const ToolRun run = RunTool({"/usr/bin/ldd", program.string()});
  EXPECT_TRUE(run.exit.Success()) << "ldd: " << run.exit.ToString();
  std::vector<fs::path> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::string name = line.substr(0, arrow);
    if (name.find("libwebkit2gtk") == std::string::npos && name.find("libjavascriptcoregtk") == std::string::npos) {
      continue;
    }
    const size_t from = arrow + 4;
    out.emplace_back(line.substr(from, line.find(' ', from) - from));
  }
  return out;
}

TEST(ExportedSymbols, TheProgramSharesNoSharedPointerCountFunctionWithWebKit) {
  const std::vector<fs::path> libraries = WebKitLibraries(TAVREL_GUI_BIN);
  ASSERT_EQ(libraries.size(), 2u) << "the program loads WebKit and JavaScriptCore";
  const std::set<std::string> ours = DefinedDynamic(TAVREL_GUI_BIN, "_Sp_counted");
  std::set<std::string> theirs;
  for (const fs::path& library : libraries) theirs.merge(DefinedDynamic(library, "_Sp_counted"));
  // JavaScriptCore defines some of them itself: what a program that
  // exported its own would bind it to.
  ASSERT_FALSE(theirs.empty()) << "no shared-pointer count function in WebKit to compare with";
  std::vector<std::string> both;
  for (const std::string& name : ours) {
    if (theirs.contains(name)) both.push_back(name);
  }
  EXPECT_TRUE(both.empty()) << both.size() << " defined by both, first " << both.front();
}

}  // namespace
}  // namespace tavrel::gui
