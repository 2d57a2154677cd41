// unicode_test.cpp: UTF-8 decoding, case mappings and printable characters.
#include "pkg/base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base {
namespace {

// Checks UTF-8 decoding and encoding, case mapping, character classes, trimming and splitting
// against fixed tables. Malformed input is spelled with hex escapes, and the decoding test prints
// its input through Hex, because raw invalid bytes would not be readable in a failure message. Hex
// walks the text as unsigned char, so that the shift yields an index from 0 to 15 for bytes above
// 7F as well.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char b : s) {
    static const char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

struct DecodeCase {
  // A std::string so that the NUL row can hold a byte that would otherwise end the text.
  std::string in;
  char32_t rune;
  size_t size;
};

TEST(DecodeRune, ValidAndInvalidForms) {
  // The valid rows sit on the edges between sequence lengths (7F and 80, 7FF and 800, 10000) and
  // on both sides of the surrogates (D7FF and E000). EF BF BD is a genuine U+FFFD and must report
  // three bytes, which sets it apart from the invalid rows with the same rune.
  const DecodeCase cases[] = {
      {"a", U'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\x9F", U'ß', 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x9D\x8C", 0x274C, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x90\x9E", 0x1F41E, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Invalid forms: one byte replaced, never more.
      {"\x80", kReplacementChar, 1},
      {"\xBF", kReplacementChar, 1},
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1},          // overlong
      {"\xE0\x9F\xBF", kReplacementChar, 1},      // overlong
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1},  // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate D800
      {"\xED\xBF\xBF", kReplacementChar, 1},      // surrogate DFFF
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      {"\xC3", kReplacementChar, 1},          // truncated
      {"\xE2\x9D", kReplacementChar, 1},      // truncated
      {"\xF0\x9F\x90", kReplacementChar, 1},  // truncated
      {"\xC3\x41", kReplacementChar, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Hex(c.in);
    EXPECT_EQ(d.size, c.size) << Hex(c.in);
  }
}

TEST(AppendRune, EncodesAndReplacesInvalidValues) {
  std::string s;
  // The first four calls cover each encoded length from one to four bytes.
  AppendRune(s, U'a');
  AppendRune(s, U'ß');
  AppendRune(s, 0x274C);
  AppendRune(s, 0x1F41E);
  // A surrogate and a value past U+10FFFF each become EF BF BD.
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "a\xC3\x9F\xE2\x9D\x8C\xF0\x9F\x90\x9E\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ValidUTF8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(ValidUTF8(""));
  // Contains a genuine U+FFFD, which must not be taken for a decoding error.
  EXPECT_TRUE(ValidUTF8("zażółć \xEF\xBF\xBD \xF0\x9F\x94\xAC"));
  EXPECT_FALSE(ValidUTF8("a\xFF"));
  // The ASCII run is skipped without decoding, so this checks that decoding resumes at the right
  // byte and sees the cut sequence.
  EXPECT_FALSE(ValidUTF8("a longer run of plain ASCII, then a cut sequence \xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  // An overlong spelling of "/".
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  // The literals are split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValidUTF8("ok ß"), "ok ß");
  // A surrogate's three bytes are three invalid bytes.
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CaseMapping, FullMappings) {
  struct Case {
    std::string in, upper, lower;
  };
  // Several rows need more than a character-by-character table: "ß" and the "ﬁ" ligature grow to
  // two letters, and the last sigma of a word lowers to its final form. The Deseret row passes
  // through a UTF-16 surrogate pair, and the row with FF shows an invalid byte turning into U+FFFD
  // in both directions.
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World 1", "HELLO, WORLD 1", "hello, world 1"},
      {"straße", "STRASSE", "straße"},
      {"ŁÓDŹ żółć", "ŁÓDŹ ŻÓŁĆ", "łódź żółć"},
      {"ﬁ", "FI", "ﬁ"},
      // The root locale: no Turkish dotless i, İ lowers to i plus a combining dot.
      {"iİ", "Iİ", "ii\xCC\x87"},
      {"ΣΑΣ", "ΣΑΣ", "σας"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"a\xFF"
       "b",
       "A\xEF\xBF\xBD"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
}

TEST(CaseMapping, GrowingTextBeyondFirstGuess) {
  std::string in;
  // 100 characters get a first buffer of 100 + 50 + 8 = 158 units, but "SS" needs 200, so the
  // mapping has to take its retry.
  for (int i = 0; i < 100; ++i) in += "ß";
  std::string want;
  for (int i = 0; i < 100; ++i) want += "SS";
  EXPECT_EQ(ToUpper(in), want);
  std::string greek;
  for (int i = 0; i < 50; ++i) greek += "ΐ";  // upper case is three characters
  // Here 50 units become 150 against a first buffer of 83. Each of the three resulting characters
  // takes two bytes in UTF-8, hence six bytes per input character.
  EXPECT_EQ(ToUpper(greek).size(), 50u * 6u);
}

TEST(CaseMapping, SimpleRuneMappings) {
  EXPECT_EQ(ToUpperRune(U'a'), U'A');
  // A one-to-one mapping cannot give "SS", so "ß" stays as it is, unlike in ToUpper.
  EXPECT_EQ(ToUpperRune(U'ß'), U'ß');
  EXPECT_EQ(ToUpperRune(U'ł'), U'Ł');
  EXPECT_EQ(ToLowerRune(U'Ź'), U'ź');
  EXPECT_EQ(ToLowerRune(U'1'), U'1');
  // Out of range, so it must come back untouched.
  EXPECT_EQ(ToLowerRune(0x110000), char32_t(0x110000));
}

TEST(IsPrint, GraphicCharactersAndTheAsciiBlankOnly) {
  // 0x0301 is a combining mark: marks count as printable although they have no width of their own.
  const char32_t printable[] = {U' ', U'a', U'Ż', U'7', U'!', U'~', U'€', 0x0301, 0x274C, 0x1F41E, 0xFFFD};
  // Cast to an integer because C++20 deletes the output of char32_t to a narrow stream.
  for (char32_t r : printable) EXPECT_TRUE(IsPrint(r)) << std::hex << uint32_t(r);
  // U+00A0, U+2028 and U+3000 are white space yet not printable. The others include controls,
  // format characters (200B, FEFF), a surrogate, a private-use character, an unassigned code point
  // and a value out of range.
  const char32_t notPrintable[] = {0,      U'\t',  U'\n',  0x7F,   0x85,   0xA0,     0x2028,
                                   0x3000, 0x200B, 0xFEFF, 0xD800, 0xE000, 0x10FFFF, 0x110000};
  for (char32_t r : notPrintable) EXPECT_FALSE(IsPrint(r)) << std::hex << uint32_t(r);
}

TEST(SplitAt, RunsBetweenSeparatorsWithoutEmptyOnes) {
  using V = std::vector<std::string_view>;
  // Two blanks in a row give no empty word between them.
  EXPECT_EQ(SplitAt("ssh-ed25519  AAAA\tcomment here", " \t"), (V{"ssh-ed25519", "AAAA", "comment", "here"}));
  EXPECT_EQ(SplitAt(" \t lead and trail \t", " \t"), (V{"lead", "and", "trail"}));
  EXPECT_EQ(SplitAt("", " "), V{});
  // Nothing but separators gives an empty list, the same as empty input.
  EXPECT_EQ(SplitAt("   ", " "), V{});
  EXPECT_EQ(SplitAt("one", " "), V{"one"});
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpaceAtBothEnds) {
  // Multi-byte spaces stand at both ends, so the backward step over a whole sequence is tested
  // too. In the last row only the final blank goes: the four continuation bytes before it have no
  // lead, do not decode as one character and stop the trimming.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // NBSP, IDEOGRAPHIC SPACE
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF", "x"},                  // NEL, OGHAM SPACE MARK, NNBSP
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // EN QUAD, HAIR SPACE, LS, PS
      {"\xE2\x81\x9Fx", "x"},                                      // MMSP
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not white space
      {" \xFFx\xFF ", "\xFFx\xFF"},                                // invalid bytes stop trimming
      {"x \x80\x80\x80\x80 ", "x \x80\x80\x80\x80"},               // a run of stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(IsSpace, WhiteSpaceProperty) {
  // Includes both ends of the range U+2000 to U+200A.
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xA0), char32_t(0x1680), char32_t(0x2000),
        char32_t(0x200A), char32_t(0x2028), char32_t(0x2029), char32_t(0x202F), char32_t(0x205F), char32_t(0x3000)}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << uint32_t(r);
  }
  // U+200B lies just past that range. kReplacementChar matters because invalid bytes decode to it,
  // and TrimSpace must stop there.
  for (char32_t r :
       {U'a', char32_t(0), char32_t(0x1C), char32_t(0x200B), char32_t(0xFEFF), char32_t(0x180E), kReplacementChar}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << uint32_t(r);
  }
}

}  // namespace
}  // namespace tavrel::base
