// format_test.cpp: the formatter's verbs against the texts they must produce.
#include "pkg/base/format.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Error e = Error::New("disk full");
  // Width counts the sign and the zeros go after it, so %05d of -42 gives -0042. Precision on %s
  // counts characters, not bytes: %.2s of "ząb" keeps "zą", which is three bytes. %v writes 1e20
  // in full but 1e21 in exponent form. A missing, extra or wrongly typed argument must not throw;
  // a %! note stands in the text instead.
  const Case cases[] = {
      {Sprintf("config[%d]: missing 'id'", 3), "config[3]: missing 'id'"},
      {Sprintf("%s and %v", "a", std::string("b")), "a and b"},
      {Sprintf("%v|%v|%v|%v", 12, -4, true, 2.5), "12|-4|true|2.5"},
      {Sprintf("%v", e), "disk full"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%q", "zażółć"), "\"zażółć\""},
      {Sprintf("%q", std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\""},
      {Sprintf("%q", "\u00a0\u2028"), "\"\\u00a0\\u2028\""},
      {Sprintf("%x %X %x", 255, 255u, "hi"), "ff FF 6869"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%8s|%-4s|%.2s", "abc", "x", "ząb"), "     abc|x   |zą"},
      {Sprintf("%.2f %e %g", 3.14159, 1234.5, 0.0001), "3.14 1.234500e+03 0.0001"},
      {Sprintf("%v %v %v", 1e21, 1e20, 0.00001), "1e+21 100000000000000000000 1e-05"},
      {Sprintf("%v %v", 90s, 1500ms), "1m30s 1.5s"},
      {Sprintf("100%% sure"), "100% sure"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%c%c", 'A', 0x105), "Aą"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%w", "not an error"), "%!w(string=not an error)"},
  };
  // Both texts were built with the table, and EXPECT_EQ goes on after a mismatch, so one run
  // reports each wrong row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteMatchesGoStrconv) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\a\b\f\v\r"), "\"\\a\\b\\f\\v\\r\"");
  EXPECT_EQ(Quote("emoji 😀"), "\"emoji 😀\"");
  // The length 5 is given because a bare literal would be cut at its NUL.
  EXPECT_EQ(Quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
}

}  // namespace
}  // namespace tavrel::base
