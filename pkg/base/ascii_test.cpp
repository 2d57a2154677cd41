#include "pkg/base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base {
namespace {

TEST(EqualFold, IgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {".SVN", ".svn", true},
      {"urn:UUID:", "urn:uuid:", true},
      {".svn", ".svn ", false},
      {"@", "`", false},  // neighbours of the letters are not letters
      {"[", "{", false},
      // Bytes outside ASCII match only themselves, whatever the locale.
      {"\xc3\x89", "\xc3\xa9", false},
      {"\xc9", "\xe9", false},
      {"\xc3\xa9", "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tavrel::base
