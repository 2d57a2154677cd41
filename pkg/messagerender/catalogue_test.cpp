// catalogue_test.cpp: template choice, typed parameters, the unknown-message
// rendering, hints and byte counts, over catalogues built here.
#include "pkg/messagerender/catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/testing/scoped_env.hpp"

namespace tavrel::messagerender {
namespace {

// Checks the wording of coded errors, hints and byte counts against catalogues built in memory,
// with no daemon involved. Most catalogue tests start from Sample, whose entries pair each
// template form with usable and unusable content, and compare whole strings, so a stray blank or
// brace fails. Tests that show timestamps set TZ and then call tzset before rendering, since the
// expected text depends on the process's zone.
Message Text(std::string t) { return Message{.Text = std::move(t)}; }
// Variants({}) gives a list that is present but empty, which is not the same as a message without
// one.
Message Variants(std::vector<std::string> v) { return Message{.Variants = std::move(v)}; }

// A catalogue with the shapes the daemon serves: a ladder of variants, a
// typed parameter of each kind, a plural form without "other".
Catalogue Sample() {
  Catalogue c;
  c.Locale = "pl";
  c.FallbackLocale = "en";
  // Three entries yield no template: empty.variants has nothing to try, plural.no_other lacks the
  // one form that is read, and blank.text is empty although Fallback has words for it. In
  // size.over, {not a name} and {9x} are no placeholders, because of the blanks in one and the
  // leading digit in the other.
  c.Messages = {
      {"catalog.unknown_message", Text("Nieznany błąd (kod {code}, klucz {key}, {other}).")},
      {"lock.held", Variants({"{holder} has {path} reserved until {until}", "{holder} has {path} reserved"})},
      {"lock.loose", Variants({"{holder} has it", "Somebody has it"})},
      {"empty.variants", Variants({})},
      {"size.over", Text("{size} of {limit} ({count} files, trace {trace}, {undeclared}, {note}) {not a name} {9x}")},
      {"when", Text("at {at}")},
      {"plural.no_other",
       Message{.Text = "ignored",
               .Plural = std::map<std::string, std::string, std::less<>>{{"one", "one file"}, {"few", "few files"}}}},
      {"plural.other", Message{.Text = "ignored",
                               .Plural = std::map<std::string, std::string, std::less<>>{{"other", "{count} files"}}}},
      {"blank.text", Text("")},
      {"hint.retry_local", Text("Spróbuj ponownie")},
      {"hint.admin_only", Message{.Variants = std::vector<std::string>{"variant hints are not read"}}},
  };
  // blank.text is in both maps, so a lookup that wrongly went on to Fallback would show up as a
  // different sentence.
  c.Fallback = {
      {"only.fallback", Text("From the English pack")},
      {"blank.text", Text("The fallback is not consulted for a key Messages has")},
      {"hint.require_action", Text("Action required")},
  };
  // size.over leaves {undeclared} without an entry, so a value sent under that name must not
  // appear.
  c.Params = {
      {"lock.held", {{"holder", "text"}, {"path", "path"}, {"until", "timestamp"}}},
      {"lock.loose", {{"holder", "text"}}},
      {"size.over",
       {{"size", "bytes"}, {"limit", "bytes"}, {"count", "number"}, {"trace", "diagnostic"}, {"note", "text"}}},
      {"when", {{"at", "timestamp"}}},
      {"plural.other", {{"count", "number"}}},
  };
  return c;
}

TEST(Catalogue, Render) {
  // In a POSIX TZ string the sign counts westward, so "XYZ-1" means UTC+01:00.
  const testing::ScopedEnv tz("TZ", "XYZ-1");  // one hour east of UTC
  // localtime_r is not required to reread TZ, so the new zone is taken up explicitly.
  tzset();
  const Catalogue c = Sample();
  // no_details passes a null pointer instead of an empty map; both must leave every placeholder
  // without a value.
  struct Case {
    const char* name;
    std::string key;
    Details details;
    bool no_details;
    std::string want;
  };
  // In the typed case 1536 / 1024 gives "1.5 KiB", " 1024" is refused for its leading blank so
  // {limit} stays, and the note keeps its outer blanks because its kind is shown as sent. In the
  // fractional case 23:30 UTC plus one hour passes midnight, so the date moves to 6 March. Unknown
  // texts keep {other}, since only code and key are filled there.
  const Case cases[] = {
      {"first satisfied variant", "lock.held", {{"holder", "ala"}, {"path", "a.txt"}}, false, "ala has a.txt reserved"},
      {"whole ladder",
       "lock.held",
       {{"holder", "ala"}, {"path", "a.txt"}, {"until", "2026-03-05T13:07:00Z"}},
       false,
       "ala has a.txt reserved until 2026-03-05 14:07 UTC+01:00"},
      {"no variant satisfied", "lock.held", {}, true, "Nieznany błąd (kod C-1, klucz lock.held, {other})."},
      {"unparsable timestamp skips its variant",
       "lock.held",
       {{"holder", "ala"}, {"path", "a.txt"}, {"until", "5 March"}},
       false,
       "ala has a.txt reserved"},
      {"blank value is missing", "lock.loose", {{"holder", "   "}}, false, "Somebody has it"},
      {"empty variant list has no template",
       "empty.variants",
       {},
       false,
       "Nieznany błąd (kod C-1, klucz empty.variants, {other})."},
      {"typed and untyped values",
       "size.over",
       {{"size", "1536"},
        {"limit", " 1024"},
        {"count", "12"},
        {"trace", "0xdead"},
        {"undeclared", "x"},
        {"note", " kept as sent "}},
       false,
       "1.5 KiB of {limit} (12 files, trace {trace}, {undeclared},  kept as sent ) {not a name} {9x}"},
      {"number that is no integer",
       "size.over",
       {{"count", "1.5"}},
       false,
       "{size} of {limit} ({count} files, trace {trace}, {undeclared}, {note}) {not a name} {9x}"},
      {"fractional seconds", "when", {{"at", "2026-03-05T23:30:00.25+00:00"}}, false, "at 2026-03-06 00:30 UTC+01:00"},
      {"plural without other",
       "plural.no_other",
       {},
       false,
       "Nieznany błąd (kod C-1, klucz plural.no_other, {other})."},
      {"plural other", "plural.other", {{"count", "3"}}, false, "3 files"},
      {"fallback only", "only.fallback", {}, false, "From the English pack"},
      {"unusable primary does not fall back",
       "blank.text",
       {},
       false,
       "Nieznany błąd (kod C-1, klucz blank.text, {other})."},
      {"unknown key", "no.such", {}, false, "Nieznany błąd (kod C-1, klucz no.such, {other})."},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(c.Render("C-1", tc.key, tc.no_details ? nullptr : &tc.details), tc.want) << tc.name;
  }
}

TEST(Catalogue, UnknownRenderingWithoutItsMessageIsBracketed) {
  Catalogue c = Sample();
  // Fallback has no such entry either, so the lookup finds nothing and the brackets remain.
  c.Messages.erase("catalog.unknown_message");
  EXPECT_EQ(c.Render("LOCK-2001", "no.such", nullptr), "[LOCK-2001 no.such]");
  // Now the entry exists but is blank, which must end in the same brackets.
  c.Messages["catalog.unknown_message"] = Text("");
  EXPECT_EQ(c.Render("LOCK-2001", "no.such", nullptr), "[LOCK-2001 no.such]");
  EXPECT_EQ(Catalogue{}.Render("LOCK-2001", "no.such", nullptr), "") << "an empty catalogue renders nothing";
}

TEST(Catalogue, TimestampsInUTCAndWestOfIt) {
  Catalogue c = Sample();
  struct Case {
    const char* zone;
    std::string want;
  };
  // 13:07 less 3:30 is 09:37. The 59 seconds are cut off, not rounded up to 13:08.
  for (const Case& tc :
       {Case{"UTC0", "at 2026-03-05 13:07 UTC+00:00"}, Case{"XYZ+3:30", "at 2026-03-05 09:37 UTC-03:30"}}) {
    const testing::ScopedEnv tz("TZ", tc.zone);
    tzset();
    const Details d{{"at", "2026-03-05T13:07:59Z"}};
    EXPECT_EQ(c.Render("C", "when", &d), tc.want) << tc.zone;
  }
  // Lets the C library take up TZ as it stands once the last ScopedEnv has ended.
  tzset();
}

TEST(Catalogue, Hints) {
  const Catalogue c = Sample();
  struct Case {
    std::string code;
    std::string key;
    std::string text;
  };
  // Two codes have a key but no text: hint.retry_backoff is in neither map, and hint.admin_only
  // holds only variants, which Hint does not read. hint.require_action comes from Fallback.
  // Lowercase "retry" matches nothing, as codes are compared exactly after trimming.
  const Case cases[] = {
      {" RETRY ", "hint.retry_local", "Spróbuj ponownie"},
      {"RETRY_LOCAL", "hint.retry_local", "Spróbuj ponownie"},
      {"RETRY_BACKOFF", "hint.retry_backoff", ""},
      {"ADMIN_ONLY", "hint.admin_only", ""},
      {"REQUIRE_ACTION", "hint.require_action", "Action required"},
      {"NONE", "", ""},
      {"retry", "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(HintKey(tc.code), tc.key) << tc.code;
    EXPECT_EQ(c.Hint(tc.code), tc.text) << tc.code;
  }
  EXPECT_EQ(Catalogue{}.Hint("RETRY"), "");
}

TEST(Catalogue, FormatBytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The values sit on both sides of each limit: 1023 and 1024, then 1,048,575 and 1,048,576. The
  // lowest int64_t has no positive counterpart, so it must be printed without being negated. The
  // highest becomes 2^63 as a double, and 2^63 / 2^60 is 8.0.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), std::to_string(std::numeric_limits<int64_t>::min()) + " B"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatBytes(tc.n), tc.want) << tc.n;
}

TEST(Catalogue, DiagnosticMessage) {
  EXPECT_EQ(DiagnosticMessage("A-1", "a.b"), "[A-1 a.b]");
  EXPECT_EQ(DiagnosticMessage("A-1", ""), "[A-1]");
  EXPECT_EQ(DiagnosticMessage("", "a.b"), "[a.b]");
  EXPECT_EQ(DiagnosticMessage("", ""), "");
}

TEST(Catalogue, FromResultKeepsWhichTemplateFormIsPresent) {
  contract::v1::MessagesCatalogResult r;
  r.CatalogID = "id-1";
  r.Locale = "pl";
  r.FallbackLocale = "en";
  // The message maps are optional in the answer and must be created before entries are added.
  r.Messages.emplace();
  (*r.Messages)["a"] = {.Text = "tekst"};
  (*r.Messages)["b"] = {.Variants = {"x {p}", "x"}};
  r.FallbackMessages.emplace();
  (*r.FallbackMessages)["c"] = {.Plural = {{"other", "{n} y"}}};
  r.Params["b"] = {{.Name = "p", .Kind = "text"}};
  const Catalogue c = FromResult(r);
  EXPECT_EQ(c.CatalogID, "id-1");
  EXPECT_EQ(c.Locale, "pl");
  EXPECT_EQ(c.FallbackLocale, "en");
  // Equality covers all three fields, so this also shows that the empty Plural and Variants of the
  // answer became absent.
  EXPECT_EQ(c.Messages.at("a"), Text("tekst"));
  EXPECT_EQ(c.Messages.at("b"), Variants({"x {p}", "x"}));
  EXPECT_FALSE(c.Fallback.at("c").Variants.has_value());
  EXPECT_EQ(c.Fallback.at("c").Plural->at("other"), "{n} y");
  EXPECT_EQ(c.Params.at("b"), (std::vector<Param>{{"p", "text"}}));
  // An answer with neither map set gives a catalogue that is not ready, so rendering with it
  // yields an empty string.
  EXPECT_FALSE(FromResult({}).Ready());
}

}  // namespace
}  // namespace tavrel::messagerender
