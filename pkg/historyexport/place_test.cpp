// place_test.cpp: local names within one folder.
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/historyexport/plan.hpp"

namespace tavrel::historyexport::detail {
namespace {

using Placed = std::unordered_map<std::string, placement>;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not look into the unnamed
// namespace; that is why it stands between the two blocks.
void PrintTo(const placement& p, std::ostream* os) { *os << (p.reason.empty() ? p.local : "skip " + p.reason); }

namespace {

// A placement carries either a local name or a reason, and the other stays empty.
placement Local(std::string name) { return {std::move(name), ""}; }
placement Skipped(std::string reason) { return {"", std::move(reason)}; }

// Names are files unless dirs lists them too; dirs only sets the kind, so a folder has to appear
// in names as well to be placed.
Placed Place(std::vector<std::string> names, std::vector<std::string> dirs = {}, std::vector<std::string> reserved = {},
             bool fold = true) {
  std::unordered_map<std::string, std::string> kinds;
  for (const std::string& n : names) kinds[n] = "file";
  for (const std::string& d : dirs) kinds[d] = "dir";
  return place(names, kinds, reserved, fold);
}

TEST(Place, CaseCollisionsKeepTheGreatestNameAndRenameTheOthers) {
  // Lowercase letters sort above uppercase ones in byte order, so "Readme.txt" is the greatest and
  // keeps its name. The other's stem goes in parentheses after the keeper's stem.
  EXPECT_EQ(Place({"README.txt", "Readme.txt"}),
            (Placed{{"Readme.txt", Local("Readme.txt")}, {"README.txt", Local("Readme(README).txt")}}));
  // The rest are renamed in descending order: "Readme.txt" claims its new name first, and
  // "README.txt" then finds the folded form of its own taken and moves on to "_2".
  EXPECT_EQ(Place({"README.txt", "Readme.txt", "readme.txt"}),
            (Placed{{"readme.txt", Local("readme.txt")},
                    {"Readme.txt", Local("readme(Readme).txt")},
                    // Both renamed names differ only in case in turn.
                    {"README.txt", Local("readme(README)_2.txt")}}));
  // Folders have no extension; a member's own kind decides its split.
  EXPECT_EQ(Place({"DOCS", "Docs", "docs.v2"}, {"DOCS", "Docs"}),
            (Placed{{"Docs", Local("Docs")}, {"DOCS", Local("Docs(DOCS)")}, {"docs.v2", Local("docs.v2")}}));
  // As folders the names are not split, which gives "a.b(A.B)"; as files the second would become
  // "a(A).B".
  EXPECT_EQ(Place({"a.b", "A.B"}, {"a.b", "A.B"}), (Placed{{"a.b", Local("a.b")}, {"A.B", Local("a.b(A.B)")}}));
  // Without folding nothing collides.
  EXPECT_EQ(Place({"README.txt", "Readme.txt"}, {}, {}, false),
            (Placed{{"Readme.txt", Local("Readme.txt")}, {"README.txt", Local("README.txt")}}));
}

TEST(Place, KeepersAreNeverDisplacedByRenamedMembers) {
  // "a(A).txt" is a keeper of its own: the renamed member must go around it.
  EXPECT_EQ(Place({"a.txt", "A.txt", "a(A).txt"}),
            (Placed{{"a.txt", Local("a.txt")}, {"a(A).txt", Local("a(A).txt")}, {"A.txt", Local("a(A)_2.txt")}}));
}

TEST(Place, ReservedNamesPushSuffixesBeforeTheExtension) {
  // Reserved names count as taken from the start, so even a name without a rival has to give way.
  EXPECT_EQ(Place({"tavrel-export.json"}, {}, {"tavrel-export.json"}),
            (Placed{{"tavrel-export.json", Local("tavrel-export_2.json")}}));
  // The clash is found on the folded key, but the suffix is added to the name's own spelling.
  EXPECT_EQ(Place({"Tavrel-Export.json"}, {}, {"tavrel-export.json"}),
            (Placed{{"Tavrel-Export.json", Local("Tavrel-Export_2.json")}}));
  // Only the last dot starts an extension, so the suffix lands in "a.tar_2.gz". A leading dot
  // starts none, and "x.d" is a folder here, so both get the suffix at the very end.
  EXPECT_EQ(Place({"a.tar.gz", ".profile", "README", "x.d"}, {"x.d"}, {"a.tar.gz", ".profile", "README", "x.d"}),
            (Placed{{"a.tar.gz", Local("a.tar_2.gz")},
                    {".profile", Local(".profile_2")},
                    {"README", Local("README_2")},
                    {"x.d", Local("x.d_2")}}));
  // Without folding a suffixed name can push a later one to its own suffix.
  EXPECT_EQ(Place({"x_2", "x"}, {}, {"x"}, false), (Placed{{"x", Local("x_2")}, {"x_2", Local("x_2_2")}}));
  // The same name taken twice over counts on.
  EXPECT_EQ(Place({"r.txt"}, {}, {"r.txt", "R_2.txt"}), (Placed{{"r.txt", Local("r_3.txt")}}));
}

TEST(Place, NamesWindowsCannotHoldAreSkipped) {
  // A device name counts with an extension and in any letter case, and so do the working-copy
  // names in any case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"con", "reserved_device"},
      {"Con.backup", "reserved_device"},
      {"LPT9.txt", "reserved_device"},
      {"a:b", "reserved_rune"},
      {"a:b\\c", "reserved_rune"},  // the first offending character decides
      {"a\\b:c", "separator"},
      {"tab\there", "control_rune"},
      {"del\x7f", "control_rune"},
      {"trailing.", "trailing_dot_or_space"},
      {"trailing ", "trailing_dot_or_space"},
      {"", "empty"},
      {".svn", "working_copy_name"},
      {".SVN", "working_copy_name"},
      {".Tavrel", "working_copy_name"},
      {".tavrel-native-probe", "working_copy_name"},
  };
  // All the names go through one call, which also shows that ".svn" and ".SVN" are both skipped
  // instead of one being renamed after the other.
  std::vector<std::string> names;
  Placed want;
  for (const auto& [name, reason] : cases) {
    names.push_back(name);
    want[name] = Skipped(reason);
  }
  // These two only begin like a refused name and must keep their own.
  names.push_back("CONSOLE");
  want["CONSOLE"] = Local("CONSOLE");
  names.push_back(".svn-old");
  want[".svn-old"] = Local(".svn-old");
  EXPECT_EQ(Place(names), want);
}

}  // namespace
}  // namespace tavrel::historyexport::detail
