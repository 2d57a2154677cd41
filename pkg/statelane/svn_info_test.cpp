// svn_info_test.cpp: the repository UUID test of an info text.
#include "pkg/statelane/svn_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::statelane::detail {
namespace {

// Passed both inside the info texts and as the uuid sought, so a matching row compares the same 36
// characters.
constexpr char kUUID[] = "0b9f5c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(InfoHasUUID, ReadsTheRepositoryUUIDLine) {
  // In the empty row the trimmed rest of the line equals the empty uuid, so the early return alone
  // makes it false. In the last row the line holds kUUID plus a 0, which a prefix comparison would
  // wrongly accept.
  const struct {
    const char* name;
    std::string info;
    std::string uuid;
    bool want;
  } cases[] = {
      {"plain", "Path: .\nRepository UUID: " + std::string(kUUID) + "\nRevision: 3\n", kUUID, true},
      {"crlf, indented, blanks", "Path: .\r\n   Repository UUID:   " + std::string(kUUID) + "  \r\n", kUUID, true},
      {"another uuid", "Repository UUID: " + std::string(kUUID) + "\n", "11111111-2222-4333-8444-555555555555", false},
      {"no uuid line", "Path: .\nURL: file:///r\n", kUUID, false},
      {"empty uuid never named", "Repository UUID: \n", "", false},
      {"prefix of the uuid", "Repository UUID: " + std::string(kUUID) + "0\n", kUUID, false},
  };
  for (const auto& c : cases) EXPECT_EQ(InfoHasUUID(c.info, c.uuid), c.want) << c.name;
}

}  // namespace
}  // namespace tavrel::statelane::detail
