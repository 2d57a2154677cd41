// validate_test.cpp: message forms, placeholders and the checks of Validate.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/domaincatalog/domaincatalog.hpp"

namespace tavrel::domaincatalog {
namespace {

using ::testing::ElementsAre;
using base::json::Value;

// The shipped packs, decoded afresh so each test can change its own copy.
Packs ShippedPacks() {
  // Packs are keyed by the locale written inside each file, not by its path. emplace keeps the
  // first pack if two files name the same locale.
  Packs packs;
  for (const auto& [path, bytes] : EmbeddedTree()) {
    auto pack = DecodePack(bytes);
    // EXPECT is used because ASSERT would need a function returning void. A pack that fails to
    // decode is reported by its path and left out, so the loop still covers the remaining files.
    EXPECT_TRUE(pack.has_value()) << path;
    if (pack) packs.emplace(pack->locale, *pack);
  }
  return packs;
}

// The three builders follow the member order text, plural, variants and set one form each. An
// empty argument still selects the form: Plural({}) is a plural message without categories and
// Ladder({}) a ladder without variants.
Message Text(std::string s) { return Message{std::move(s), std::nullopt, std::nullopt}; }
Message Plural(std::map<std::string, std::string> p) { return Message{"", std::move(p), std::nullopt}; }
Message Ladder(std::vector<std::string> v) { return Message{"", std::nullopt, std::move(v)}; }

// The problem lines of a Validate error ("" when there is none).
std::string Problems(const base::Status& s) {
  // A successful Status has no error to read, so it must be handled before error() is called.
  if (s) return "";
  const std::string prefix = "domain catalogue:";
  const std::string& text = s.error().Message();
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // Each problem keeps its leading line break and two blanks. Expected strings therefore spell out
  // the whole list, and a missing, extra or reordered problem fails the comparison.
  return text.substr(prefix.size());
}

TEST(Message, ReadsTheThreeJsonForms) {
  auto plain = MessageFromJson(Value("Sync is paused."));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->IsPlural());
  EXPECT_FALSE(plain->IsLadder());
  EXPECT_THAT(plain->Templates(), ElementsAre("Sync is paused."));

  // JSON null is accepted and equals a plain message with empty text.
  auto null = MessageFromJson(Value(nullptr));
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, Text(""));

  // The categories are written out of name order on purpose, so the expectation below shows that
  // the order comes from the map and not from the JSON source.
  auto plural = MessageFromJson(Value::parse(R"({"other": "{n} plików", "one": "{n} plik", "few": "{n} pliki"})"));
  ASSERT_TRUE(plural.has_value());
  EXPECT_TRUE(plural->IsPlural());
  // Templates of a plural message follow the category names: few, one, other.
  EXPECT_THAT(plural->Templates(), ElementsAre("{n} pliki", "{n} plik", "{n} plików"));

  auto ladder = MessageFromJson(Value::parse(R"(["{path} a", "b"])"));
  ASSERT_TRUE(ladder.has_value());
  EXPECT_TRUE(ladder->IsLadder());
  EXPECT_THAT(ladder->Templates(), ElementsAre("{path} a", "b"));

  // An empty array must stay a ladder; only then can Validate complain about too few variants
  // instead of an empty text.
  auto empty_ladder = MessageFromJson(Value::array());
  ASSERT_TRUE(empty_ladder.has_value());
  EXPECT_TRUE(empty_ladder->IsLadder());
  EXPECT_TRUE(empty_ladder->Templates().empty());

  // Writing a message and reading it back must give an equal one, including its form. For the
  // empty ladder this holds only if it is written as [] and not as null.
  for (const auto* m : {&*plain, &*plural, &*ladder, &*empty_ladder}) {
    auto again = MessageFromJson(MessageToJson(*m));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *m);
  }
}

TEST(Message, RefusesOtherForms) {
  const std::string prefix = "message must be a string, a plural object or an array of variants: ";
  // The first two causes come from the kind of the whole value, the others from an entry inside an
  // array or object. All carry the same prefix, which is added once by MessageFromJson.
  struct Case {
    const char* json;
    const char* cause;
  } cases[] = {
      {"42", "a number is none of them"},
      {"true", "a boolean is none of them"},
      {R"(["a", 1])", "variant 2 is a number, not a string"},
      {R"(["a", ["b"]])", "variant 2 is an array, not a string"},
      {R"({"one": "a", "other": {}})", R"(plural category "other" is an object, not a string)"},
  };
  for (const auto& c : cases) {
    auto m = MessageFromJson(Value::parse(c.json));
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().Message(), prefix + c.cause);
  }
}

TEST(Message, PlaceholdersAreDistinctSortedNames) {
  // The repeated b appears once. {_x}, {9} and {} lack a leading letter and {a-b} contains a
  // hyphen, so none of them counts, while {{c}} matches on its inner braces. Z comes first because
  // strings compare by byte value, which puts capitals before small letters.
  EXPECT_THAT(Placeholders("{b} {a} {b} {a1_} {_x} {9} {} {a-b} {{c}} {Z}"), ElementsAre("Z", "a", "a1_", "b", "c"));
  // Blanks between the braces and the name prevent a match.
  EXPECT_TRUE(Placeholders("no placeholders { here }").empty());
}

TEST(Validate, ShippedPacksPass) {
  auto s = Validate(ShippedPacks());
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a success.
  EXPECT_TRUE(s.has_value()) << s.error().Message();
}

// Renaming a key in one pack produces two problems, one for the unknown name and one for the
// missing one. Neither leads to a shape problem: an unknown key is skipped before its shape is
// recorded, and an erased key has no shape in that pack.
TEST(Validate, MissingAndUnknownKeysComeInOneError) {
  Packs packs = ShippedPacks();
  packs.at("de").messages.erase("sync.paused");
  packs.at("de").messages["sync.pausiert"] = Text("Angehalten.");
  packs.at("pl").messages.erase("hint.admin_only");
  // Packs are reported in order of locale. Within a pack, problems found while walking its
  // messages come before the missing keys.
  EXPECT_EQ(Problems(Validate(packs)),
            "\n  de: unknown key \"sync.pausiert\""
            "\n  de: missing translation for \"sync.paused\""
            "\n  pl: missing translation for \"hint.admin_only\"");
}

// The key must be one that the schemas declare; otherwise Validate reports it as unknown and never
// looks at the message. An empty problems string means the message must pass.
struct MessageCase {
  std::string name;
  std::string key;
  Message message;
  std::string problems;  // the problem lines, each after "\n  "
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the
// object's raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageCheck : public ::testing::TestWithParam<MessageCase> {};

// One message changed in the English pack alone, so no other pack's shape
// is compared against it.
TEST_P(MessageCheck, ReportsExactlyTheseProblems) {
  Packs packs;
  packs.emplace("en", ShippedPacks().at("en"));
  // Replacing the message under its existing key keeps the pack complete, so no missing
  // translation mixes with the problems under test.
  packs.at("en").messages[GetParam().key] = GetParam().message;
  EXPECT_EQ(Problems(Validate(packs)), GetParam().problems);
}

// Problems of the form come first, then each template in turn with markup before placeholders, and
// placeholders by name, so {at} precedes {user}. In EveryUnreachablePair the variants need
// nothing, path, nothing and nothing. Variants 2, 3 and 4 each cover the empty needs of variant 1,
// and 4 also covers 3, but neither 3 nor 4 covers the path of 2. In LadderEndsNeedingParameters
// the needs are holder with until, then path with until; neither covers the other, so only the
// last variant is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageCheck,
    ::testing::Values(
        // Plain texts.
        MessageCase{"BlankText", "sync.paused", Text(" \t"), "\n  en: \"sync.paused\" is empty"},
        MessageCase{"NoBreakSpacesAreBlank", "sync.paused", Text("\u00a0\u202f"), "\n  en: \"sync.paused\" is empty"},
        MessageCase{"Markup", "sync.paused", Text("Sync is <b>paused</b>."), "\n  en: \"sync.paused\" contains markup"},
        MessageCase{"ClosingTagIsMarkup", "sync.paused", Text("Sync is paused</x"),
                    "\n  en: \"sync.paused\" contains markup"},
        MessageCase{"AngleBracketsThatAreNotTags", "sync.paused", Text("1 < 2, 3<4, a <- b, </ 5 >"), ""},
        MessageCase{"UndeclaredPlaceholder", "sync.paused", Text("Paused by {user} at {at}."),
                    "\n  en: \"sync.paused\" uses undeclared parameter {at}"
                    "\n  en: \"sync.paused\" uses undeclared parameter {user}"},
        MessageCase{"DiagnosticPlaceholder", "commit.failed", Text("Publishing failed: {detail}"),
                    "\n  en: \"commit.failed\" places diagnostic parameter {detail} in the sentence"},
        MessageCase{"DeclaredPlaceholder", "sync.download_integrity_held", Text("{path} could not be verified."), ""},
        MessageCase{"NotAPlaceholder", "sync.paused", Text("Paused {1} {}."), ""},
        // Plural messages.
        MessageCase{"PolishPlural", "vozuv.path_busy",
                    Plural({{"one", "Przed Tobą czeka {queue_position} transfer."},
                            {"few", "Przed Tobą czekają {queue_position} transfery."},
                            {"many", "Przed Tobą czeka {queue_position} transferów."},
                            {"other", "Przed Tobą czeka {queue_position} transferu."}}),
                    ""},
        MessageCase{"PluralWithoutCategories", "vozuv.path_busy", Plural({}),
                    "\n  en: \"vozuv.path_busy\" has no plural variants"},
        MessageCase{"PluralWithoutOther", "vozuv.path_busy", Plural({{"one", "One ahead."}, {"few", " "}}),
                    "\n  en: \"vozuv.path_busy\" is plural without an \"other\" variant"
                    "\n  en: \"vozuv.path_busy\" has an empty \"few\" variant"},
        MessageCase{"PluralWithBlankOther", "vozuv.path_busy", Plural({{"one", "One ahead."}, {"other", ""}}),
                    "\n  en: \"vozuv.path_busy\" is plural without an \"other\" variant"
                    "\n  en: \"vozuv.path_busy\" has an empty \"other\" variant"},
        MessageCase{"UnknownPluralCategory", "vozuv.path_busy",
                    Plural({{"other", "{queue_position} ahead."}, {"several", "Some ahead."}, {"Few", "x"}}),
                    "\n  en: \"vozuv.path_busy\" has unknown plural category \"Few\""
                    "\n  en: \"vozuv.path_busy\" has unknown plural category \"several\""},
        MessageCase{"PluralWithoutNumberParameter", "sync.paused", Plural({{"one", "Paused."}, {"other", "Paused."}}),
                    "\n  en: \"sync.paused\" is plural but declares no number parameter"},
        MessageCase{"PluralTextsAreCheckedToo", "vozuv.offset_conflict",
                    Plural({{"one", "<i>{offset}</i>"}, {"other", "{offset} {detail}"}}),
                    "\n  en: \"vozuv.offset_conflict\" contains markup"
                    "\n  en: \"vozuv.offset_conflict\" uses undeclared parameter {detail}"},
        // Ladders.
        MessageCase{"LadderOfOne", "lock.not_published", Ladder({"{path} <em>x</em>"}),
                    "\n  en: \"lock.not_published\" is a ladder with fewer than two variants"
                    "\n  en: \"lock.not_published\" contains markup"},
        MessageCase{"EmptyLadder", "lock.not_published", Ladder({}),
                    "\n  en: \"lock.not_published\" is a ladder with fewer than two variants"},
        MessageCase{"UnreachableVariant", "lock.held_by_other",
                    Ladder({"{path} is locked.", "{path} is locked by {holder}.", "Locked."}),
                    "\n  en: \"lock.held_by_other\" variant 2 is unreachable behind variant 1"},
        MessageCase{"EveryUnreachablePair", "lock.held_by_other",
                    Ladder({"Locked.", "{path} is locked.", " ", "Still locked."}),
                    "\n  en: \"lock.held_by_other\" has an empty variant at position 3"
                    "\n  en: \"lock.held_by_other\" variant 2 is unreachable behind variant 1"
                    "\n  en: \"lock.held_by_other\" variant 3 is unreachable behind variant 1"
                    "\n  en: \"lock.held_by_other\" variant 4 is unreachable behind variant 1"
                    "\n  en: \"lock.held_by_other\" variant 4 is unreachable behind variant 3"},
        MessageCase{"LadderEndsNeedingParameters", "lock.held_by_other",
                    Ladder({"{holder} holds it until {until}.", "{until} {path}."}),
                    "\n  en: \"lock.held_by_other\" ends on a variant that still needs parameters [path until]"},
        MessageCase{"LadderPlaceholdersAreChecked", "lock.not_published",
                    Ladder({"{path} by {holder}.", "{detail}", "Not yet."}),
                    "\n  en: \"lock.not_published\" uses undeclared parameter {holder}"
                    "\n  en: \"lock.not_published\" uses undeclared parameter {detail}"}),
    [](const auto& info) { return info.param.name; });

// Each case changes members of the pack itself and leaves its messages alone. The problem lines
// still begin with "en" when p.locale changes, because Validate takes that label from the map key.
TEST(Validate, PackMembers) {
  struct Case {
    const char* name;
    std::function<void(Pack&)> change;
    std::string problems;
  } cases[] = {
      {"WrongSchema", [](Pack& p) { p.schema = "tavrel.domain-catalog/v2"; },
       "\n  en: schema \"tavrel.domain-catalog/v2\", want \"tavrel.domain-catalog/v1\""},
      {"UpperCaseLocale", [](Pack& p) { p.locale = "EN"; }, "\n  en: locale is not a language tag"},
      {"BlankName", [](Pack& p) { p.name = "  "; }, "\n  en: missing the language's own name"},
      {"NoVersion", [](Pack& p) { p.dictionary_version = "\n"; }, "\n  en: missing dictionary_version"},
      {"Everything",
       [](Pack& p) {
         // With all four members blank, four problems are expected in the order of the checks: one
         // failed check does not stop the next.
         p.schema = "";
         p.locale = "";
         p.name = "";
         p.dictionary_version = "";
       },
       "\n  en: schema \"\", want \"tavrel.domain-catalog/v1\""
       "\n  en: locale is not a language tag"
       "\n  en: missing the language's own name"
       "\n  en: missing dictionary_version"},
  };
  for (const auto& c : cases) {
    Packs packs;
    // A new copy for each case keeps one change from leaking into the next.
    packs.emplace("en", ShippedPacks().at("en"));
    c.change(packs.at("en"));
    EXPECT_EQ(Problems(Validate(packs)), c.problems) << c.name;
  }
}

// A valid tag is two or three small letters, then any number of groups made of a hyphen and two to
// eight letters or digits. So "engl" is one letter too long, "en-x" has a group of one and
// "en-abcdefghi" a group of nine. The whole string must match, which rules out the trailing blank
// in "pl ".
TEST(Validate, LanguageTags) {
  const Pack en = ShippedPacks().at("en");
  struct Case {
    const char* tag;
    bool valid;
  } cases[] = {{"pl", true},      {"fil", true},        {"pt-BR", true}, {"zh-Hant-TW", true},
               {"de-1996", true}, {"sr-Latn-RS", true}, {"e", false},    {"engl", false},
               {"en_US", false},  {"en-", false},       {"en-x", false}, {"en-abcdefghi", false},
               {"PL", false},     {"pl ", false}};
  for (const auto& c : cases) {
    Pack p = en;
    p.locale = c.tag;
    Packs packs;
    // The tag serves as map key as well as locale, so the expected line starts with the tag
    // itself.
    packs.emplace(c.tag, p);
    std::string want = c.valid ? "" : "\n  " + std::string(c.tag) + ": locale is not a language tag";
    EXPECT_EQ(Problems(Validate(packs)), want) << c.tag;
  }
}

// Only two packs are kept, so each differing key gives a single line, with de as the reference
// because it sorts before en.
TEST(Validate, ParameterShapesMustAgreeBetweenPacks) {
  Packs all = ShippedPacks();
  Packs packs;
  packs.emplace("de", all.at("de"));
  packs.emplace("en", all.at("en"));
  // The German ladder lacks the variant that names the path.
  packs.at("de").messages["lock.not_published"] =
      Ladder({"Diese Datei ist noch nicht veröffentlicht.", "Sie kann daher nicht gesperrt werden."});
  // A plain German text that uses a parameter the English one does not.
  packs.at("de").messages["sync.download_integrity_held"] = Text("{path} konnte nicht überprüft werden.");
  // ListText joins the shape parts with blanks, and a variant without placeholders is an empty
  // part. The German ladder is "ladder" and two empty parts, printed as "[ladder  ]" with two
  // blanks; the English one is "[ladder path ]". The second German variant is also unreachable,
  // since both variants need nothing. Shape lines follow the lines of all packs, in order of key.
  EXPECT_EQ(Problems(Validate(packs)),
            "\n  de: \"lock.not_published\" variant 2 is unreachable behind variant 1"
            "\n  lock.not_published: parameters differ between de ([ladder  ]) and en ([ladder path ])"
            "\n  sync.download_integrity_held: parameters differ between de ([text path]) and en ([text ])");
}

// The reference is the first locale that recorded a shape for the key, which need not be the first
// pack.
TEST(Validate, ShapeComparesEveryLocaleWithTheFirstThatHasTheKey) {
  Packs packs = ShippedPacks();
  // Without a German message, English is the first locale holding the key.
  packs.at("de").messages.erase("lock.not_published");
  // Neither new message uses a placeholder, yet both differ from the English ladder and from each
  // other, because the form is the first part of a shape.
  packs.at("fr").messages["lock.not_published"] = Text("Ce fichier n’a pas encore été publié.");
  packs.at("pl").messages["lock.not_published"] = Plural({{"other", "Plik nie został jeszcze opublikowany."}});
  // French and Polish are each compared with English and not with one another, which gives two
  // lines and not three. The Polish plural also fails the check for a number parameter, and that
  // line comes earlier because it arises while the packs are walked.
  EXPECT_EQ(Problems(Validate(packs)),
            "\n  de: missing translation for \"lock.not_published\""
            "\n  pl: \"lock.not_published\" is plural but declares no number parameter"
            "\n  lock.not_published: parameters differ between en ([ladder path ]) and fr ([text ])"
            "\n  lock.not_published: parameters differ between en ([ladder path ]) and pl ([plural ])");
}

}  // namespace
}  // namespace tavrel::domaincatalog
