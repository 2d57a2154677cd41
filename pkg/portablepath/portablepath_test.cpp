// portablepath_test.cpp: segment problems, their texts, device names, collisions.
#include "pkg/portablepath/portablepath.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::portablepath {
namespace {

// Checks the naming rules through their public functions, mostly as tables of input and expected
// answer. SegmentProblem is compared as a whole Problem, so a case fixes both the kind and its
// Detail, while Problem::String and Token are checked apart for the Polish text and the record
// token. Collides and CollisionKey are fed the same kind of names, since two names collide when
// their keys match. The tests share no state and may run in any order.
struct SegmentCase {
  std::string segment;
  std::optional<Problem> want;
};

TEST(SegmentProblem, Table) {
  // Cases with several problems pin the order of the checks: "a/b:\t." holds a slash, a colon, a
  // tab and a final dot, yet only the slash is reported because it comes first. "CON." is a
  // trailing dot, not a device, because the ending is looked at earlier. The name with a zero byte
  // is built with an explicit length of 3; a plain literal would end at the zero and test just
  // "a".
  const SegmentCase cases[] = {
      {"", Problem{Kind::kEmpty, ""}},
      {"a:b", Problem{Kind::kReservedRune, ":"}},
      {"a*", Problem{Kind::kReservedRune, "*"}},
      {"a?", Problem{Kind::kReservedRune, "?"}},
      {"a\"", Problem{Kind::kReservedRune, "\""}},
      {"<a", Problem{Kind::kReservedRune, "<"}},
      {"a>b", Problem{Kind::kReservedRune, ">"}},
      {"a|b", Problem{Kind::kReservedRune, "|"}},
      // The first offending character decides, whatever follows.
      {"a/b:\t.", Problem{Kind::kSeparator, "/"}},
      {"a\\b", Problem{Kind::kSeparator, "\\"}},
      {"x:y/z", Problem{Kind::kReservedRune, ":"}},
      {"a\tb", Problem{Kind::kControlRune, ""}},
      {"a\x7F", Problem{Kind::kControlRune, ""}},
      {std::string("a\0b", 3), Problem{Kind::kControlRune, ""}},
      {"a\tb:c", Problem{Kind::kControlRune, ""}},
      // Characters come before the ending, the ending before device names.
      {"a:b.", Problem{Kind::kReservedRune, ":"}},
      {"report.", Problem{Kind::kTrailingDotOrSpace, "."}},
      {"report ", Problem{Kind::kTrailingDotOrSpace, " "}},
      {"CON.", Problem{Kind::kTrailingDotOrSpace, "."}},
      {"..", Problem{Kind::kTrailingDotOrSpace, "."}},
      {"con", Problem{Kind::kReservedDevice, ""}},
      {"Lpt9.log", Problem{Kind::kReservedDevice, ""}},
      {"NUL.tar.gz", Problem{Kind::kReservedDevice, ""}},
      {"aux.txt", Problem{Kind::kReservedDevice, ""}},
      {"Com1", Problem{Kind::kReservedDevice, ""}},
      {"prn", Problem{Kind::kReservedDevice, ""}},
      {"con_x", std::nullopt},
      {"COM10", std::nullopt},
      {"COM0", std::nullopt},
      {"LPT0", std::nullopt},
      {"COM\xC2\xB9", std::nullopt},  // superscript one
      {"console", std::nullopt},
      {"CON .txt", std::nullopt},
      {".svnignore", std::nullopt},
      {"zażółć gęślą jaźń", std::nullopt},
      {"a\xFF\xFE b", std::nullopt},  // invalid UTF-8 alone is portable
      {"\xC0\xAF", std::nullopt},     // an overlong slash is not a slash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SegmentProblem(c.segment), c.want) << "segment \"" << c.segment << "\"";
  }
}

TEST(Problem, Texts) {
  struct Case {
    Problem p;
    std::string want;
  };
  // Details are shown quoted and escaped, so a double quote appears as \" and a tab as \t instead
  // of breaking the message. Kinds 0 and 8 lie just outside the range 1 to 7 and must still give a
  // text, whatever their Detail holds.
  const Case cases[] = {
      {{Kind::kReservedDevice, ""}, "nazwa jest zarezerwowana przez system dla urządzenia"},
      {{Kind::kReservedRune, ":"}, "znak \":\" jest niedozwolony w nazwie"},
      {{Kind::kReservedRune, "\""}, "znak \"\\\"\" jest niedozwolony w nazwie"},
      {{Kind::kControlRune, ""}, "nazwa zawiera znak sterujący"},
      {{Kind::kSeparator, "\\"}, "znak \"\\\\\" rozdziela ścieżkę i nie może być częścią nazwy"},
      {{Kind::kSeparator, "/"}, "znak \"/\" rozdziela ścieżkę i nie może być częścią nazwy"},
      {{Kind::kTrailingDotOrSpace, " "}, "nazwa kończy się znakiem \" \", który zostaje po cichu usunięty"},
      {{Kind::kTrailingDotOrSpace, "."}, "nazwa kończy się znakiem \".\", który zostaje po cichu usunięty"},
      {{Kind::kEmpty, ""}, "nazwa jest pusta"},
      {{Kind::kCaseCollision, "readme.MD"},
       "istnieje już plik \"readme.MD\", którego nazwa spowoduje nierozwiązywalny konflikt w kopiach roboczych "
       "Windows"},
      {{Kind::kCaseCollision, "a\tb"},
       "istnieje już plik \"a\\tb\", którego nazwa spowoduje nierozwiązywalny konflikt w kopiach roboczych "
       "Windows"},
      {{static_cast<Kind>(0), ""}, "nazwa jest nieprzedstawialna"},
      {{static_cast<Kind>(8), "x"}, "nazwa jest nieprzedstawialna"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.String(), c.want);
}

TEST(Kind, Tokens) {
  EXPECT_EQ(Token(Kind::kReservedDevice), "reserved_device");
  EXPECT_EQ(Token(Kind::kReservedRune), "reserved_rune");
  EXPECT_EQ(Token(Kind::kControlRune), "control_rune");
  EXPECT_EQ(Token(Kind::kSeparator), "separator");
  EXPECT_EQ(Token(Kind::kTrailingDotOrSpace), "trailing_dot_or_space");
  EXPECT_EQ(Token(Kind::kEmpty), "empty");
  EXPECT_EQ(Token(Kind::kCaseCollision), "case_collision");
  // An enum with a fixed underlying type can hold any int, so Token has to answer for values that
  // match no enumerator.
  EXPECT_EQ(Token(static_cast<Kind>(0)), "unknown");
  EXPECT_EQ(Token(static_cast<Kind>(42)), "unknown");
}

TEST(Collides, FirstDifferingSiblingEqualWhenUpperCased) {
  // Both siblings equal the name once upper-cased, so the result shows that list order decides,
  // not the closest spelling.
  const std::vector<std::string> two = {"readme.MD", "README.md"};
  EXPECT_EQ(Collides("Readme.md", two), "readme.MD");
  // An identical name is the entry itself, not a collision; without that exception a file already
  // in the folder would collide with itself.
  const std::vector<std::string> same = {"Readme.md"};
  EXPECT_EQ(Collides("Readme.md", same), "");
  // The identical first entry and the unrelated second one are passed over, and the search goes on
  // to the third.
  const std::vector<std::string> later = {"Readme.md", "other", "README.MD"};
  EXPECT_EQ(Collides("Readme.md", later), "README.MD");
  EXPECT_EQ(Collides("Readme.md", std::vector<std::string>{}), "");
  // Full upper-casing: ß collides with SS, Polish letters with their capitals.
  const std::vector<std::string> german = {"STRASSE.txt"};
  // A mapping of one letter to one letter would miss this pair, because ß becomes two letters.
  EXPECT_EQ(Collides("straße.txt", german), "STRASSE.txt");
  const std::vector<std::string> polish = {"ŻÓŁW"};
  EXPECT_EQ(Collides("żółw", polish), "ŻÓŁW");
}

TEST(CollisionKey, FullUpperCase) {
  // The key can have more characters than the name: 10 become 11 here, so positions in the key
  // don't match positions in the name.
  EXPECT_EQ(CollisionKey("straße.txt"), "STRASSE.TXT");
  EXPECT_EQ(CollisionKey("Zażółć"), "ZAŻÓŁĆ");
  EXPECT_EQ(CollisionKey(""), "");
}

TEST(RuneSets, ControlAndForbidden) {
  for (char32_t r = 0; r < 32; ++r) EXPECT_TRUE(IsControlRune(r)) << uint32_t(r);
  EXPECT_TRUE(IsControlRune(127));
  // Values 128 to 159 are control characters in Unicode too, but the rule stops at 127; the
  // separators are reported under their own kind.
  for (char32_t r : {U' ', U'a', char32_t(128), char32_t(0x85), char32_t(0x9F), U'/', U'\\'})
    EXPECT_FALSE(IsControlRune(r)) << uint32_t(r);
  // The range over a string literal includes its terminating zero, which is not a reserved
  // character, hence the r == 0 exception.
  for (char32_t r : U":*?\"<>|") EXPECT_TRUE(r == 0 || IsReservedRune(r)) << uint32_t(r);
  for (char32_t r : {U'/', U'\\', U'a', U'.', U' ', U'#', U'$', U'~', char32_t(0xFF1A), char32_t(0)})
    EXPECT_FALSE(IsReservedRune(r)) << uint32_t(r);
}

}  // namespace
}  // namespace tavrel::portablepath
