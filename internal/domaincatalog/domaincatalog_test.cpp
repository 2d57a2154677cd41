// domaincatalog_test.cpp: the shipped packs, loading from a file tree, the registry.
#include "internal/domaincatalog/domaincatalog.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::domaincatalog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The digest of the packs as shipped. It changes whenever any pack file
// changes; update it together with the packs.
constexpr std::string_view kShippedDigest = "363f4bb7a59a18215c48e820394c03e4";

const std::vector<std::string> kLocales = {"de", "en", "es", "fr", "pl"};

// A copy of the embedded tree whose file texts the test can change.
struct Tree {
  std::map<std::string, std::string> files;

  Tree() {
    for (const auto& [path, bytes] : EmbeddedTree()) files.emplace(path, std::string(bytes));
  }
  FileTree View() const {
    FileTree t;
    for (const auto& [path, bytes] : files) t.emplace(path, bytes);
    return t;
  }
  // Replaces the first occurrence of from in the file at path.
  void Replace(const std::string& path, std::string_view from, std::string_view to) {
    std::string& text = files.at(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
};

TEST(ShippedPacks, LoadValidateAndCarryTheGoldenDigest) {
  const auto& shared = Shared();
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_EQ(shared->Digest(), kShippedDigest);
  EXPECT_THAT(shared->Locales(),
              ElementsAre(Language{"en", "English"}, Language{"de", "Deutsch"}, Language{"es", "Español"},
                          Language{"fr", "Français"}, Language{"pl", "Polski"}));
  // Every later call sees the very same registry.
  EXPECT_EQ(&Shared(), &shared);

  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Digest(), kShippedDigest);
}

TEST(ShippedPacks, EmbeddedBytesAreTheFilesOfTheCatalogsFolder) {
  std::set<std::string> on_disk;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TAVREL_DOMAINCATALOG_DIR) / "catalogs")) {
    on_disk.insert("catalogs/" + entry.path().filename().string());
  }
  std::set<std::string> embedded;
  for (const auto& [path, bytes] : EmbeddedTree()) {
    embedded.insert(path);
    EXPECT_EQ(bytes, testing::ReadFile(std::filesystem::path(TAVREL_DOMAINCATALOG_DIR) / path)) << path;
  }
  EXPECT_EQ(embedded, on_disk);
}

TEST(ShippedPacks, HoldEveryKeyWithTheRequiredForms) {
  const auto& reg = Shared();
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  const std::vector<std::string> keys = SchemaKeys();
  ASSERT_EQ(keys.size(), 209u);
  const std::vector<std::vector<std::string>> held_by_other_sets = {{"holder", "path", "until"},
                                                                    {"holder", "path"},
                                                                    {"path", "until"},
                                                                    {"holder", "until"},
                                                                    {"path"},
                                                                    {"holder"},
                                                                    {"until"},
                                                                    {}};

  for (const auto& locale : kLocales) {
    SCOPED_TRACE(locale);
    const Pack* pack = reg->Pack(locale);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->schema, kPackSchema);
    EXPECT_EQ(pack->dictionary_version, "1");
    ASSERT_EQ(pack->messages.size(), 209u);
    for (const auto& [key, message] : pack->messages) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(message.IsPlural());
      if (key == "lock.held_by_other") {
        ASSERT_TRUE(message.IsLadder());
        ASSERT_EQ(message.variants->size(), held_by_other_sets.size());
        for (size_t i = 0; i < held_by_other_sets.size(); ++i) {
          EXPECT_EQ(Placeholders((*message.variants)[i]), held_by_other_sets[i]) << "variant " << i + 1;
        }
      } else if (key == "lock.not_published") {
        ASSERT_TRUE(message.IsLadder());
        ASSERT_EQ(message.variants->size(), 2u);
        EXPECT_THAT(Placeholders((*message.variants)[0]), ElementsAre("path"));
        EXPECT_TRUE(Placeholders((*message.variants)[1]).empty());
      } else if (key == "catalog.unknown_message") {
        EXPECT_FALSE(message.IsLadder());
        EXPECT_THAT(Placeholders(message.text), ElementsAre("code", "key"));
      } else {
        EXPECT_FALSE(message.IsLadder());
        EXPECT_TRUE(Placeholders(message.text).empty()) << message.text;
      }
    }
  }
}

// Each pack is written for its language: no message is the English text
// copied over.
TEST(ShippedPacks, TranslationsAreNotEnglishCopies) {
  const auto& reg = Shared();
  ASSERT_TRUE(reg.has_value());
  const Pack* en = reg->Pack("en");
  for (const auto& locale : {"de", "es", "fr", "pl"}) {
    const Pack* pack = reg->Pack(locale);
    for (const auto& [key, message] : pack->messages) {
      EXPECT_NE(message, en->messages.at(key)) << locale << " " << key;
    }
  }
}

TEST(ShippedPacks, FilesAreIndentedByTwoAndEndInALineFeed) {
  for (const auto& [path, bytes] : EmbeddedTree()) {
    SCOPED_TRACE(path);
    auto pack = DecodePack(bytes);
    ASSERT_TRUE(pack.has_value());
    base::json::Value doc = base::json::Value::parse(bytes);
    EXPECT_EQ(doc.dump(2, ' ', /*ensure_ascii=*/false) + "\n", bytes);
    std::vector<std::string> members;
    for (const auto& [name, value] : doc.items()) members.push_back(name);
    EXPECT_THAT(members, ElementsAre("schema", "locale", "name", "dictionary_version", "messages"));
  }
}

TEST(Registry, PackLooksUpByLocale) {
  const auto& reg = Shared();
  ASSERT_TRUE(reg.has_value());
  const Pack* pl = reg->Pack("pl");
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(pl->locale, "pl");
  EXPECT_EQ(pl->messages.at("sync.paused").text, "Synchronizacja jest wstrzymana.");
  EXPECT_EQ(reg->Pack("en")->messages.at("sync.paused").text, "Sync is paused.");
  EXPECT_EQ(reg->Pack("pt"), nullptr);
  EXPECT_EQ(reg->Pack(""), nullptr);
  EXPECT_EQ(reg->Pack("PL"), nullptr);
}

TEST(Registry, SharedLoadsOnceForConcurrentCallers) {
  std::vector<const base::Result<Registry>*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &Shared(); });
  for (auto& t : threads) t.join();
  for (const auto* r : seen) EXPECT_EQ(r, &Shared());
}

TEST(Schemas, FollowTheFirstCatalogueEntryOfEveryKey) {
  const auto schemas = Schemas();
  ASSERT_EQ(schemas.size(), 209u);
  // Listed under PROTO-0004 first and PROTO-0001 later: both without fields.
  EXPECT_TRUE(schemas.at("proto.missing_repo_id").params.empty());
  const KeySchema& held = schemas.at("lock.held_by_other");
  EXPECT_EQ(held.params,
            (std::vector<errcat::Field>{
                {"path", errcat::kKindPath}, {"holder", errcat::kKindText}, {"until", errcat::kKindTimestamp}}));
  ASSERT_NE(held.Param("holder"), nullptr);
  EXPECT_EQ(held.Param("holder")->Kind, errcat::kKindText);
  EXPECT_EQ(held.Param("detail"), nullptr);
  EXPECT_EQ(schemas.at("catalog.unknown_message").params,
            (std::vector<errcat::Field>{{"code", errcat::kKindIdentifier}, {"key", errcat::kKindIdentifier}}));
  for (const char* hint : {"hint.retry_local", "hint.retry_backoff", "hint.require_action", "hint.admin_only"}) {
    EXPECT_TRUE(schemas.at(hint).params.empty()) << hint;
  }
  const auto keys = SchemaKeys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

struct LoadCase {
  std::string name;
  std::function<void(Tree&)> change;
  std::string error;  // exact text, or a prefix when ending in "..."
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailure, StopsWithTheProblem) {
  Tree tree;
  GetParam().change(tree);
  auto reg = LoadFrom(tree.View());
  ASSERT_FALSE(reg.has_value());
  const std::string& want = GetParam().error;
  if (want.ends_with("...")) {
    EXPECT_THAT(reg.error().Message(), StartsWith(want.substr(0, want.size() - 3)));
  } else {
    EXPECT_EQ(reg.error().Message(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailure,
    ::testing::Values(
        LoadCase{"NoFolder", [](Tree& t) { t.files.clear(); }, "read catalogs: file does not exist"},
        LoadCase{"DeclaresOtherLocale",
                 [](Tree& t) { t.Replace("catalogs/pl.json", R"("locale": "pl")", R"("locale": "pt")"); },
                 R"(catalogs/pl.json: declares locale "pt")"},
        LoadCase{"BaseLocaleMissing", [](Tree& t) { t.files.erase("catalogs/en.json"); },
                 R"(base locale "en" is missing)"},
        LoadCase{"RepeatedMessageKey",
                 [](Tree& t) {
                   t.Replace("catalogs/de.json", R"(    "sync.unknown": )",
                             "    \"sync.paused\": \"Noch einmal.\",\n    \"sync.unknown\": ");
                 },
                 R"(catalogs/de.json: duplicate key "sync.paused" in $.messages)"},
        LoadCase{"RepeatedTopMember",
                 [](Tree& t) {
                   t.Replace("catalogs/es.json", R"("name": "Español",)",
                             R"("name": "Español", "name": "Castellano",)");
                 },
                 R"(catalogs/es.json: duplicate key "name" in $)"},
        LoadCase{"RepeatedPluralCategory",
                 [](Tree& t) {
                   t.Replace("catalogs/fr.json", R"("sync.paused": "La synchronisation est en pause.")",
                             R"("sync.paused": {"other": "a", "other": "b"})");
                 },
                 R"(catalogs/fr.json: duplicate key "other" in $.messages.sync.paused)"},
        LoadCase{"NotJson", [](Tree& t) { t.files["catalogs/fr.json"] = "{\"schema\": "; },
                 "catalogs/fr.json: json: ..."},
        LoadCase{"TrailingValue", [](Tree& t) { t.files["catalogs/fr.json"] += "{}"; }, "catalogs/fr.json: json: ..."},
        LoadCase{"MessageOfWrongForm",
                 [](Tree& t) { t.Replace("catalogs/es.json", R"("La sincronización está en pausa.")", "42"); },
                 "catalogs/es.json: message must be a string, a plural object or an array of variants: a number is "
                 "none of them"},
        LoadCase{
            "LadderWithNonText",
            [](Tree& t) { t.Replace("catalogs/es.json", R"("La sincronización está en pausa.")", R"(["a", true])"); },
            "catalogs/es.json: message must be a string, a plural object or an array of variants: variant 2 "
            "is a boolean, not a string"},
        LoadCase{"MemberOfWrongType",
                 [](Tree& t) {
                   t.Replace("catalogs/de.json", R"("dictionary_version": "1")", R"("dictionary_version": 1)");
                 },
                 R"(catalogs/de.json: member "dictionary_version" must be a string, not a number)"},
        LoadCase{"InvalidPackIsRefusedWhole",
                 [](Tree& t) {
                   t.Replace("catalogs/pl.json",
                             R"(    "sync.paused": "Synchronizacja jest wstrzymana.",)"
                             "\n",
                             "");
                   t.Replace("catalogs/pl.json", R"("messages": {)",
                             "\"messages\": {\n    \"sync.pausd\": \"Wstrzymano.\",");
                 },
                 "domain catalogue:\n"
                 "  pl: unknown key \"sync.pausd\"\n"
                 "  pl: missing translation for \"sync.paused\""}),
    [](const auto& info) { return info.param.name; });

TEST(Load, IgnoresOtherFilesAndFolders) {
  Tree tree;
  tree.files["catalogs/README.md"] = "notes";
  tree.files["catalogs/old/it.json"] = "{not json";
  tree.files["other/xx.json"] = "{not json";
  auto reg = LoadFrom(tree.View());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Digest(), kShippedDigest);
  EXPECT_EQ(reg->Locales().size(), 5u);
}

TEST(Load, DigestFollowsEveryByteAndEveryPack) {
  Tree changed_byte;
  changed_byte.Replace("catalogs/fr.json", "La synchronisation est en pause.", "La synchronisation est en pause!");
  auto a = LoadFrom(changed_byte.View());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_NE(a->Digest(), kShippedDigest);
  EXPECT_EQ(a->Digest().size(), 32u);

  Tree whitespace_only;
  whitespace_only.files["catalogs/fr.json"] += "\n";
  auto b = LoadFrom(whitespace_only.View());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(b->Digest(), kShippedDigest);
  EXPECT_NE(b->Digest(), a->Digest());

  Tree added;
  std::string it = added.files.at("catalogs/en.json");
  added.files["catalogs/it.json"] = it;
  added.Replace("catalogs/it.json", R"("locale": "en")", R"("locale": "it")");
  added.Replace("catalogs/it.json", R"("name": "English")", R"("name": "Italiano")");
  auto c = LoadFrom(added.View());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_NE(c->Digest(), kShippedDigest);
  std::vector<std::string> codes;
  for (const auto& l : c->Locales()) codes.push_back(l.code);
  EXPECT_THAT(codes, ElementsAre("en", "de", "es", "fr", "it", "pl"));
}

TEST(Load, RegistryOrderPutsEnglishFirstWhateverTheNames) {
  Tree tree;
  std::string en = tree.files.at("catalogs/en.json");
  tree.files = {{"catalogs/en.json", en}};
  for (const auto& [locale, name] :
       std::vector<std::pair<std::string, std::string>>{{"ab", "Abc"}, {"zz-Latn", "Zed"}}) {
    std::string text = en;
    text.replace(text.find(R"("locale": "en")"), 14, R"("locale": ")" + locale + "\"");
    text.replace(text.find(R"("name": "English")"), 17, R"("name": ")" + name + "\"");
    tree.files["catalogs/" + locale + ".json"] = text;
  }
  auto reg = LoadFrom(tree.View());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_THAT(reg->Locales(),
              ElementsAre(Language{"en", "English"}, Language{"ab", "Abc"}, Language{"zz-Latn", "Zed"}));
}

}  // namespace
}  // namespace tavrel::domaincatalog
