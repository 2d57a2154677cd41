#include "internal/processoutput/processoutput.hpp"

#include <gtest/gtest.h>

namespace tavrel::processoutput {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::string codeset;
  std::string want;
};

TEST(TextFrom, DecodesAsTheOutputAndCodeSetRequire) {
  const Case cases[] = {
      {"utf8_unchanged", "Zażółć gęślą jaźń", "CP1250", "Zażółć gęślą jaźń"},
      {"empty", "", "CP1250", ""},
      // "Łódź żółw" in code page 1250.
      {"cp1250_polish", "\xA3\xF3\x64\x9F \xBF\xF3\xB3w", "CP1250", "Łódź żółw"},
      // 0x98 is undefined in code page 1250: the conversion fails as a whole.
      {"undefined_byte_falls_back",
       "a\x98\x98"
       "b\xFF",
       "CP1250",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"unknown_codeset", "x\xFF\xFEy", "NO-SUCH-CODESET", "x\xEF\xBF\xBDy"},
      // A UTF-8 locale cannot convert what is not UTF-8.
      {"utf8_locale",
       "\xC5"
       "a",
       "UTF-8",
       "\xEF\xBF\xBD"
       "a"},
      {"ascii_locale", "caf\xE9", "ANSI_X3.4-1968", "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextFrom(c.bytes, c.codeset), c.want) << c.name;
  }
}

TEST(ReplaceInvalidRuns, OneReplacementPerRunAndRealReplacementKept) {
  EXPECT_EQ(ReplaceInvalidRuns("\xFF\xFE\xFD"), "\xEF\xBF\xBD");
  EXPECT_EQ(ReplaceInvalidRuns("a\xEF\xBF\xBD\xFF"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // A truncated sequence at the end is one run.
  EXPECT_EQ(ReplaceInvalidRuns("ok\xE2\x82"), "ok\xEF\xBF\xBD");
}

TEST(Text, ValidUTF8NeedsNoLocale) {
  EXPECT_EQ(Text("plik@2.txt"), "plik@2.txt");
  EXPECT_EQ(Text("ąę"), "ąę");
}

}  // namespace
}  // namespace tavrel::processoutput
