// native_texts_test.cpp: the host's texts read from locale files as the
// pages write them, with the pages' plural rules.
#include "cmd/tavrel-gui/native_texts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::gui {
namespace {

using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;

// The Locales fixture writes a small set of locale files, which its tests read back through
// NativeTexts::Load or NativePresentationLanguage, switching languages with WithLocale. A lookup
// is followed along its whole path: the chosen locale, then English, then the key in brackets.
// PluralCategory and FillPlaceholders are called directly, without files. The load failures use
// one temporary folder per case, so that files of one case cannot feed the next.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A locales folder as the pages ship it: a comment, the marker, one JSON
// object and a semicolon per file, and a README beside them.
class Locales : public ::testing::Test {
 protected:
  void SetUp() override {
    // English holds one entry of each shape the tests need: a plain string, a plural object, a
    // text with two placeholders, a key no other locale has, and a key written twice, of which the
    // later value counts.
    write(dir_.path() / "en.js",
          "// English.\nexport default {\"tray.show\": \"Show panel\", \"count.folders\": {\"one\": \"{count} "
          "folder\", \"other\": \"{count} folders\"}, \"summary.of\": \"{count} of {total}\", \"only.en\": \"English "
          "only\", \"twice\": \"first\", \"twice\": \"second\"};\n");
    // Polish has all four plural forms but lacks "only.en", so that key must come from English.
    // The one form of "broken.plural" is a number, which cannot serve as a text.
    write(
        dir_.path() / "pl.js",
        "// Polski.\nexport default {\"tray.show\": \"Pokaż panel\", \"count.folders\": {\"one\": \"{count} folder\", "
        "\"few\": \"{count} foldery\", \"many\": \"{count} folderów\", \"other\": \"{count} folderu\"}, "
        "\"broken.plural\": {\"one\": 1}};\n");
    // Spanish has no "count.folders", so its plurals must fall back to English.
    write(dir_.path() / "es.js", "// Español.\nexport default {\"tray.show\": \"Mostrar panel\"};\n");
    write(dir_.path() / "README.md", "not a catalogue\n");
  }
  // GoogleTest builds a new fixture for each test, so a test may delete a file here without
  // affecting the others.
  testing::TempDir dir_;
};

TEST_F(Locales, TextsComeFromTheLocaleThenEnglishElseTheBracketedKey) {
  auto loaded = NativeTexts::Load(dir_.path());
  ASSERT_THAT(loaded.status, IsOk());
  ASSERT_EQ(loaded.texts->Locale(), "en");
  // WithLocale gives a new value and leaves loaded.texts in English, which the later expectations
  // on it rely on.
  auto pl = loaded.texts->WithLocale("pl");
  EXPECT_EQ(pl->Text("tray.show"), "Pokaż panel");
  EXPECT_EQ(pl->Text("only.en"), "English only");
  EXPECT_EQ(pl->Text("no.such"), "[no.such]");
  EXPECT_EQ(pl->Text("count.folders"), "[count.folders]");  // a plural object is no text
  EXPECT_EQ(loaded.texts->Text("twice"), "second");
  // No value is given for total, so its placeholder stays in the result.
  EXPECT_EQ(loaded.texts->Format("summary.of", {{"count", "3"}}), "3 of {total}");
  EXPECT_TRUE(loaded.texts->Holds("es"));
  EXPECT_FALSE(loaded.texts->Holds("README"));
}

TEST_F(Locales, HostCodeWithoutALanguageSpeaksPolishWhenItCan) {
  EXPECT_EQ(NativePresentationLanguage(nullptr, dir_.path())->Text("tray.show"), "Pokaż panel");
  // The given language must win although the folder holds a Polish catalogue, which would be the
  // choice without one.
  auto given = NativeTexts::Load(dir_.path()).texts->WithLocale("es");
  EXPECT_EQ(NativePresentationLanguage(given, dir_.path())->Text("tray.show"), "Mostrar panel");
  // With the Polish file gone the same call has to settle for English.
  std::filesystem::remove(dir_.path() / "pl.js");
  EXPECT_EQ(NativePresentationLanguage(nullptr, dir_.path())->Text("tray.show"), "Show panel");
}

TEST_F(Locales, PluralFormsFollowTheCataloguesOwnLocale) {
  auto loaded = NativeTexts::Load(dir_.path());
  ASSERT_THAT(loaded.status, IsOk());
  auto pl = loaded.texts->WithLocale("pl");
  struct Case {
    int64_t count;
    const char* text;
  };
  // 22 ends in 2 and takes "few", but 12 is one of 12 to 14 and takes "many", as 25 and 0 do. -1
  // is classed by its magnitude, "one", while the filled text keeps the sign.
  for (const Case& c : {Case{1, "1 folder"}, Case{22, "22 foldery"}, Case{25, "25 folderów"}, Case{12, "12 folderów"},
                        Case{0, "0 folderów"}, Case{-1, "-1 folder"}}) {
    EXPECT_EQ(pl->LocalizePlural("count.folders", c.count), c.text) << c.count;
  }
  // Spanish lacks the key: English's text and English's rules.
  auto es = loaded.texts->WithLocale("es");
  EXPECT_EQ(es->LocalizePlural("count.folders", 1), "1 folder");
  EXPECT_EQ(es->LocalizePlural("count.folders", 0), "0 folders");
  // An unusable plural object in the locale is passed over for English's.
  EXPECT_EQ(pl->Plural("broken.plural", 1), "[broken.plural]");
  // 3 chooses "few", and Plural returns that form with {count} still unfilled; LocalizePlural is
  // the one that fills it.
  EXPECT_EQ(pl->Plural("count.folders", 3), "{count} foldery");
}

TEST(PluralCategory, MatchesThePublishedCardinalRules) {
  struct Case {
    const char* locale;
    int64_t n;
    const char* category;
  };
  // Polish looks at the last two digits: 104 ends in 04 and is "few", 112 ends in 12 and is
  // "many". French counts 0 as "one", Spanish does not, and both give whole millions "many". The
  // magnitude of INT64_MIN does not fit in int64_t, so it must be taken without negating the
  // signed value; it ends in 8, hence "many".
  for (const Case& c :
       {Case{"pl", 1, "one"}, Case{"pl", 2, "few"}, Case{"pl", 14, "many"}, Case{"pl", 104, "few"},
        Case{"pl", 112, "many"}, Case{"pl", 0, "many"}, Case{"fr", 0, "one"}, Case{"fr", 1, "one"},
        Case{"fr", 2, "other"}, Case{"fr", 2000000, "many"}, Case{"es", 0, "other"}, Case{"es", 1, "one"},
        Case{"es", 2000000, "many"}, Case{"de", 0, "other"}, Case{"en", -1, "one"}, Case{"pl", INT64_MIN, "many"}}) {
    EXPECT_EQ(PluralCategory(c.locale, c.n), c.category) << c.locale << " " << c.n;
  }
}

TEST(FillPlaceholders, FillsNamedOnesOnceAndLeavesTheRestAsWritten) {
  // The value of a looks like a placeholder itself and goes in as plain text. {b} has no value,
  // {1x} starts with a digit, {} has no name and the last {a is not closed, so these stay.
  EXPECT_EQ(FillPlaceholders("{a} {b} {1x} {} {a_1} {a", {{"a", "{b}"}, {"a_1", "z"}}), "{b} {b} {1x} {} z {a");
}

TEST(NativeTextsLoad, ReportsWhatItCouldNotReadAndKeepsWhatItRead) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string error;
    std::vector<std::string> kept;
  };
  // In the last case pl.js itself reads well; the load still fails for want of English, yet the
  // Polish catalogue must remain usable.
  const Case cases[] = {
      {"no marker", {{"de.js", "{\"a\": \"b\"};"}, {"en.js", "export default {};"}}, "invalid GUI catalogue de.js", {}},
      {"not JSON", {{"en.js", "export default {\"a\": b};"}}, "en.js: json:", {}},
      {"an array", {{"en.js", "export default [1];"}}, "en.js: catalogue is not a JSON object", {}},
      {"no English", {{"pl.js", "export default {\"a\": \"b\"};"}}, "missing English GUI catalogue", {"pl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [name, text] : c.files) write(dir.path() / name, text);
    auto loaded = NativeTexts::Load(dir.path());
    ASSERT_FALSE(loaded.status.has_value());
    EXPECT_THAT(loaded.status.error().Message(), HasSubstr(c.error));
    // Even a failed load has to hand back a texts object, so callers can use it without a null
    // check.
    ASSERT_TRUE(loaded.texts);
    EXPECT_EQ(loaded.texts->Locale(), "en");
    for (const auto& l : c.kept) EXPECT_TRUE(loaded.texts->Holds(l)) << l;
  }
  auto missing = NativeTexts::Load("/nonexistent/locales");
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_THAT(missing.status.error().Message(), HasSubstr("list /nonexistent/locales"));
}

}  // namespace
}  // namespace tavrel::gui
