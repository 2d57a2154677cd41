// glob_test.cpp: the single-pattern glob rules, malformed patterns included.
#include "pkg/filepolicy/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::filepolicy {
namespace {

// When bad is set, match is not looked at: a malformed pattern yields an error and so no answer to
// compare.
struct Case {
  std::string pattern, name;
  bool match;
  bool bad;
};

TEST(MatchGlob, Table) {
  // Some rows pin one step of MatchGlob. "a*b?c*x" on "abxbbxdbxebxczzx" slides the chunk "b?c" to
  // offset 10, and "x" then has to skip "zz". "*x" on "xxx" passes over the matches that leave
  // text behind, since the last chunk must end the name. "a/b[" on "x" mismatches at its first
  // character, yet the unclosed class is still found; in "x*[" it sits in a later chunk, which is
  // checked against an empty name.
  const Case cases[] = {
      {"", "", true, false},
      {"", "a", false, false},
      {"abc", "abc", true, false},
      {"abc", "abd", false, false},
      {"*", "abc", true, false},
      {"*", "", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a/b", "a/b", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"*x", "xxx", true, false},
      {"**", "a/b", false, false},  // two stars are one star here
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a\\?", "a?", true, false},
      {"a\\?", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"~$*", "~$doc.docx", true, false},
      {".~lock.*#", ".~lock.a.odt#", true, false},
      // Nothing but a literal slash matches a slash.
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"a[^x]b", "a/b", false, false},
      {"a[/]b", "a/b", false, false},
      {"a[!-0]b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      // Malformed patterns, whether or not the name would match so far.
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"\\", "a", false, true},
      {"a\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"x*[", "yyy", false, true},
      {"[\xFF]", "a", false, true},
  };
  for (const auto& c : cases) {
    base::Result<bool> r = MatchGlob(c.pattern, c.name);
    if (c.bad) {
      // An ASSERT leaves the test at once, so error() below is not called on a result that holds a
      // value. The pattern and name are printed to tell which row stopped the table.
      ASSERT_FALSE(r.has_value()) << c.pattern << " / " << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrBadPattern()));
      // The text is compared as well as the identity, so rewording the message breaks this test.
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
    } else {
      // Stopping here keeps *r from being read when there is an error; the EXPECT after it lets
      // later rows run.
      ASSERT_TRUE(r.has_value()) << c.pattern << " / " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " / " << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel::filepolicy
