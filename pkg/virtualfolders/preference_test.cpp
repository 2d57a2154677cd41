// The preference's file in both schemas, on real files in a temporary
// folder: what loads and what does not, the v1 migration from lifecycle
// records, the exact bytes of a write, and readers during replacements.
#include "pkg/virtualfolders/preference.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::virtualfolders {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The permission bits of p, with the set-id and sticky bits kept by the 07777 mask so that an
// unexpected one shows up in a comparison. A failed stat is recorded as a test failure and gives
// 0, since st starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  // A directory iterator gives its entries in no set order, so the sort is what lets callers
  // compare the result with an exact list.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The load error as text, with "" for no error, so a test can compare one string and a failure
// prints the message received.
std::string LoadError(const anchorOptions& o) { return o.loadError() ? o.loadError()->Message() : ""; }

// A record with the three fields most rows vary; the deletion, clean-up and conversion fields keep
// their defaults and are set by the tests that need them.
localrepo::Record Rec(std::string server, std::string state, bool anchor = true) {
  localrepo::Record r;
  r.ServerID = std::move(server);
  r.State = std::move(state);
  r.Anchor = anchor;
  return r;
}

// gtest builds a new fixture for each test, so every test starts in its own folder with no
// preference file.
class Preference : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_ / "virtual-folders.json"; }
  // Writes text byte for byte over the file and loads it. A test may call this repeatedly: each
  // call returns a separate preference, and one loaded earlier keeps its set when the file is
  // rewritten.
  std::shared_ptr<anchorOptions> Load(std::string_view text, const std::vector<localrepo::Record>& records = {}) {
    WriteFile(file(), text);
    return loadAnchorOptions(file(), records);
  }
  TempDir tmp_;
};

TEST(ValidVirtualServerID, Table) {
  EXPECT_TRUE(validVirtualServerID("s1"));
  EXPECT_TRUE(validVirtualServerID("home-nas.example.org:2222"));
  EXPECT_TRUE(validVirtualServerID("a<b&c"));
  EXPECT_TRUE(validVirtualServerID("zażółć"));
  EXPECT_TRUE(validVirtualServerID("."));  // the profile folder check refuses it later
  EXPECT_FALSE(validVirtualServerID(""));
  EXPECT_FALSE(validVirtualServerID("s 1"));
  EXPECT_FALSE(validVirtualServerID(" s1"));
  EXPECT_FALSE(validVirtualServerID("s1 "));
  EXPECT_FALSE(validVirtualServerID("a/b"));
  EXPECT_FALSE(validVirtualServerID("a\\b"));
  // The explicit length of 3 keeps the NUL and the b. From the bare literal the view would end at
  // the NUL, leaving "a", which is valid.
  EXPECT_FALSE(validVirtualServerID(std::string("a\0b", 3)));
  EXPECT_FALSE(validVirtualServerID("a\rb"));
  EXPECT_FALSE(validVirtualServerID("a\nb"));
  EXPECT_FALSE(validVirtualServerID("a\tb"));
  // Leading or trailing white space of Unicode's kind (a vertical tab, a
  // no-break space, an ideographic space) is refused; inside it is kept.
  EXPECT_FALSE(validVirtualServerID("\vs1"));
  // C2 A0 is the UTF-8 form of the no-break space, so the check has to decode characters at the
  // ends and not just look at single bytes.
  EXPECT_FALSE(validVirtualServerID("s1\xC2\xA0"));
  EXPECT_FALSE(validVirtualServerID("\xE3\x80\x80s1"));
  // The literal is split because a hex escape takes every hex digit that follows: "\xA01" would be
  // read as one escape too large for a char.
  EXPECT_TRUE(
      validVirtualServerID("s\xC2\xA0"
                           "1"));
  // A vertical tab is white space for trimming but is not among the characters refused anywhere,
  // so it passes in the middle and fails at the start.
  EXPECT_TRUE(validVirtualServerID("s\v1"));
}

// Which lifecycle records keep their server's virtual folders when a v1
// document says "enabled": true.
TEST(MigratesVirtualFolders, Table) {
  struct Row {
    localrepo::Record r;
    bool on;
  };
  // Takes the record by value, lets f change the copy and returns it, so a row can state just the
  // fields in which it differs from Rec.
  auto with = [](localrepo::Record r, auto f) {
    f(r);
    return r;
  };
  // The rows follow the rule's branches: anchors in each state first, then the two flags that
  // decide a detached anchor, then records that are not anchors, and last the conversion
  // identifier, which turns the server on whatever the state. "error" and "abandoned" are on
  // because an anchor is off by state for "deleted" and "detached" alone.
  const std::vector<Row> rows = {
      {Rec("s", "attached"), true},
      {Rec("s", "attaching"), true},
      {Rec("s", "relocating"), true},
      {Rec("s", "detaching"), true},
      {Rec("s", "error"), true},
      {Rec("s", "abandoned"), true},
      {Rec("s", "deleted"), false},
      {Rec("s", "detached"), false},
      {with(Rec("s", "detached"), [](auto& r) { r.RemoteDeletionObserved = true; }), true},
      {with(Rec("s", "detached"),
            [](auto& r) {
              // Both flags together give off: an observed remote deletion counts just while the
              // local clean-up is still outstanding.
              r.RemoteDeletionObserved = true;
              r.LocalCleanupCompleted = true;
            }),
       false},
      {with(Rec("s", "detached"), [](auto& r) { r.LocalCleanupCompleted = true; }), false},
      {with(Rec("s", "deleted"), [](auto& r) { r.RemoteDeletionObserved = true; }), false},
      // Not an anchor: only a conversion counts.
      {Rec("s", "attached", false), false},
      {with(Rec("s", "attached", false), [](auto& r) { r.ConversionID = "conv-1"; }), true},
      {with(Rec("s", "deleted", false), [](auto& r) { r.ConversionID = "conv-1"; }), true},
      {with(Rec("s", "detached"), [](auto& r) { r.ConversionID = "conv-1"; }), true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(migratesVirtualFolders(rows[i].r), rows[i].on) << "row " << i << " state " << rows[i].r.State;
    // The lifecycle store's own retirement rule says the same.
    EXPECT_EQ(rows[i].r.NeedsAnchorRetirement(), rows[i].on) << "row " << i;
  }
}

TEST(EncodeAnchorOptions, ByteForms) {
  // An empty set leaves the whole `servers` member out; it is not written as an empty object.
  EXPECT_EQ(encodeAnchorOptions({}).value(), "{\"schema\":\"tavrel.virtual-folders/v2\"}\n");
  EXPECT_EQ(encodeAnchorOptions({{"s1", true}}).value(),
            "{\"schema\":\"tavrel.virtual-folders/v2\",\"servers\":{\"s1\":true}}\n");
  // Byte order of the identifiers; HTML characters escaped; UTF-8 kept.
  EXPECT_EQ(encodeAnchorOptions({{"b", true}, {"a", true}, {"B", true}, {"\xC3\xA9", true}, {"a<&>", true}}).value(),
            "{\"schema\":\"tavrel.virtual-folders/v2\",\"servers\":{\"B\":true,\"a\":true,\"a\\u003c\\u0026\\u003e\":"
            "true,\"b\":true,\"\xC3\xA9\":true}}\n");
}

TEST(EncodeAnchorOptions, RefusesMoreThan65536BytesWithItsLineFeed) {
  // Encoding one empty identifier measures everything around it: 59 bytes, counting the quotes and
  // the final LF. It also shows that the encoder does not check identifiers. The x's need no
  // escaping, so 65536 - 59 = 65477 of them fill the limit exactly.
  const size_t overhead = encodeAnchorOptions({{"", true}}).value().size();
  const std::string fits(kLimit - overhead, 'x');
  auto text = encodeAnchorOptions({{fits, true}});
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(text->size(), 65536u);
  EXPECT_EQ(text->back(), '\n');
  // One more x makes 65537 bytes with the LF. Without the LF the text would be 65536, so this
  // fails only if the LF is counted.
  EXPECT_THAT(encodeAnchorOptions({{fits + "x", true}}), FailsWith("virtual folder preference exceeds limit"));
}

TEST(AnchorOptionsPath, ParentOfTheProfilesRoot) {
  EXPECT_EQ(anchorOptionsPath("/home/u/.local/share/tavrel/servers"),
            "/home/u/.local/share/tavrel/virtual-folders.json");
  // In std::filesystem the parent of a path ending in a slash is the same folder without the
  // slash. Taking the parent directly would put the file inside "servers", so the trailing slash
  // has to be dealt with first.
  EXPECT_EQ(anchorOptionsPath("/home/u/.local/share/tavrel/servers/"),
            "/home/u/.local/share/tavrel/virtual-folders.json");
}

TEST_F(Preference, AbsentFileIsAllOffWithoutError) {
  // The attached anchor would be turned on by a v1 migration; without a file there is no v1
  // document, so the record must have no effect.
  auto o = loadAnchorOptions(file(), {Rec("s1", "attached")});
  EXPECT_FALSE(o->loadError());
  EXPECT_THAT(o->servers(), IsEmpty());
  EXPECT_FALSE(o->enabled("s1"));
  EXPECT_EQ(o->path(), file());
  // Loading does not create the file; it first appears with a successful replace.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Preference, V2ListsTheServersThatAreOn) {
  auto o = Load(R"({"schema":"tavrel.virtual-folders/v2","servers":{"off":false,"on":true}})"
                "\n");
  EXPECT_EQ(LoadError(*o), "");
  // An entry listed as false is dropped while loading, so "off" and the unlisted "other" look the
  // same afterwards.
  EXPECT_THAT(o->servers(), ElementsAre(Pair("on", true)));
  EXPECT_TRUE(o->enabled("on"));
  EXPECT_FALSE(o->enabled("off"));
  EXPECT_FALSE(o->enabled("other"));
  EXPECT_TRUE(virtualEnabled(o.get(), "on"));
  EXPECT_FALSE(virtualEnabled(nullptr, "on"));
}

TEST_F(Preference, V2WithoutServersOrWithNullServersIsAllOff) {
  // Four spellings of "nothing is on". The last also shows that key order and surrounding white
  // space are free, and that a null value for a server is accepted and counts as off.
  for (const char* text :
       {R"({"schema":"tavrel.virtual-folders/v2"})", R"({"schema":"tavrel.virtual-folders/v2","servers":null})",
        R"({"schema":"tavrel.virtual-folders/v2","servers":{}})",
        " \t\r\n{ \"servers\" : { \"s1\" : null } , \"schema\" : \"tavrel.virtual-folders/v2\" } \n\n"}) {
    // The attached record is there to show that a v2 document does not migrate; under v1 with
    // `enabled` true it would turn s1 on.
    auto o = Load(text, {Rec("s1", "attached")});
    EXPECT_EQ(LoadError(*o), "") << text;
    EXPECT_THAT(o->servers(), IsEmpty()) << text;
  }
}

TEST_F(Preference, V1MigratesFromTheLifecycleRecords) {
  // s1 appears twice, attached first and deleted last. One record that migrates is enough, and a
  // later one that does not must not take the server out again. s3, s4 and s5 have no record that
  // qualifies.
  const std::vector<localrepo::Record> records = {
      Rec("s1", "attached"),
      Rec("s2", "relocating"),
      Rec("s3", "deleted"),
      Rec("s4", "detached"),
      Rec("s5", "attached", false),
      [] {
        auto r = Rec("s6", "detached");
        r.RemoteDeletionObserved = true;
        return r;
      }(),
      [] {
        auto r = Rec("s7", "attached", false);
        r.ConversionID = "conv";
        return r;
      }(),
      Rec("s1", "deleted"),
  };
  auto on = Load(R"({"schema":"tavrel.virtual-folders/v1","enabled":true})", records);
  EXPECT_EQ(LoadError(*on), "");
  EXPECT_THAT(on->servers(), ElementsAre(Pair("s1", true), Pair("s2", true), Pair("s6", true), Pair("s7", true)));
  // The migrated set is held in memory only.
  EXPECT_EQ(ReadFile(file()), R"({"schema":"tavrel.virtual-folders/v1","enabled":true})");

  // With `enabled` false the same records turn nothing on. The null `servers` is accepted here
  // like an absent one, while an empty object in v1 is refused.
  auto off = Load(R"({"schema":"tavrel.virtual-folders/v1","enabled":false,"servers":null})", records);
  EXPECT_EQ(LoadError(*off), "");
  EXPECT_THAT(off->servers(), IsEmpty());
}

TEST_F(Preference, InvalidDocuments) {
  const char* kInvalid = "invalid virtual folder preference";
  // Each document is paired with the exact message. Those with kInvalid decode but break a rule
  // about schema, members or trailing text; the others stop in the decoder, whose message is kept
  // as it is. A bare null decodes to a document without a schema, so it falls in the first group.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":"tavrel.virtual-folders/v2","enabled":true})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v2","enabled":false,"servers":{"s1":true}})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v1","enabled":true,"servers":{}})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v1","enabled":true,"servers":{"s1":true}})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v1"})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v1","enabled":null})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v3","servers":{"s1":true}})", kInvalid},
      {R"({"servers":{"s1":true}})", kInvalid},
      {R"({})", kInvalid},
      {"null", kInvalid},
      // Text after the object, or a second value.
      {R"({"schema":"tavrel.virtual-folders/v2"}x)", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v2"} {})", kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v2"})"
       "\n"
       R"({"schema":"tavrel.virtual-folders/v2"})",
       kInvalid},
      {R"({"schema":"tavrel.virtual-folders/v2"}})", kInvalid},
      // Unknown keys, in either schema, and members of the wrong type: the
      // decoder's own error.
      {R"({"schema":"tavrel.virtual-folders/v2","extra":1})", "json: unknown field \"extra\""},
      {R"({"schema":"tavrel.virtual-folders/v1","enabled":true,"Servers":null})", "json: unknown field \"Servers\""},
      {R"({"schema":2})", "json: cannot unmarshal number into virtual folder preference field schema of type string"},
      {R"({"schema":"tavrel.virtual-folders/v1","enabled":"yes"})",
       "json: cannot unmarshal string into virtual folder preference field enabled of type bool"},
      {R"({"schema":"tavrel.virtual-folders/v2","servers":{"s1":1}})",
       "json: cannot unmarshal number into virtual folder preference field servers of type bool"},
      {R"({"schema":"tavrel.virtual-folders/v2","servers":[]})",
       "json: cannot unmarshal array into virtual folder preference field servers of type map[string]bool"},
      {R"(["tavrel.virtual-folders/v2"])", "json: cannot unmarshal array into virtual folder preference"},
      // The unknown key is met first, before the trailing text.
      {R"({"schema":"tavrel.virtual-folders/v2","x":1} tail)", "json: unknown field \"x\""},
      // A torn file.
      {R"({"schema":"tavrel.virtual-folders/v2","servers":{"s1":tr)", "json: unexpected end of JSON input"},
      {"", "json: unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    // The attached record would migrate if a refused v1 document were used after all, so the empty
    // set below proves that nothing of it was applied.
    auto o = Load(text, {Rec("s1", "attached")});
    EXPECT_EQ(LoadError(*o), want) << text;
    EXPECT_THAT(o->servers(), IsEmpty()) << text;
  }
}

TEST_F(Preference, InvalidServerIDsInV2) {
  // The second document shows that an identifier is checked even when its value is false. In the
  // last, the raw string passes the backslash on to JSON, so the NUL appears after decoding and
  // the check must run on the decoded identifier.
  for (const char* text : {R"({"schema":"tavrel.virtual-folders/v2","servers":{"ok":true,"s 1":true}})",
                           R"({"schema":"tavrel.virtual-folders/v2","servers":{"ok":true," s1":false}})",
                           R"({"schema":"tavrel.virtual-folders/v2","servers":{"a/b":true}})",
                           R"({"schema":"tavrel.virtual-folders/v2","servers":{"":true}})",
                           R"({"schema":"tavrel.virtual-folders/v2","servers":{"a\u0000b":true}})"}) {
    auto o = Load(text);
    EXPECT_EQ(LoadError(*o), "invalid virtual folder server ID") << text;
    // The set stays empty, the valid entries too.
    EXPECT_THAT(o->servers(), IsEmpty()) << text;
  }
}

TEST_F(Preference, SizeLimit) {
  // The document is 60 bytes, so the paddings are 65476 and 65477. White space after the object is
  // valid JSON, which leaves the size as the one reason for the second to fail.
  const std::string doc = R"({"schema":"tavrel.virtual-folders/v2","servers":{"s1":true}})";
  // 65,536 bytes load (the document padded with white space).
  auto fits = Load(doc + std::string(kLimit - doc.size(), '\n'));
  EXPECT_EQ(LoadError(*fits), "");
  EXPECT_TRUE(fits->enabled("s1"));
  // 65,537 do not, whatever they hold.
  auto over = Load(doc + std::string(kLimit + 1 - doc.size(), ' '));
  EXPECT_EQ(LoadError(*over), "virtual folder preference exceeds limit");
  EXPECT_THAT(over->servers(), IsEmpty());
}

TEST_F(Preference, UnreadableFileKeepsTheReadError) {
  fs::create_directories(file());  // opens, but cannot be read
  auto o = loadAnchorOptions(file(), {});
  ASSERT_TRUE(o->loadError());
  EXPECT_THAT(LoadError(*o), ::testing::HasSubstr("Is a directory"));
  EXPECT_THAT(o->servers(), IsEmpty());

  // A folder in the way of the file's own folder: the opening error.
  WriteFile(tmp_ / "flat", "x");
  // A parent that is a regular file gives a different error from a missing file, and just the
  // missing file counts as "all off" without an error.
  auto blocked = loadAnchorOptions(tmp_ / "flat" / "virtual-folders.json", {});
  ASSERT_TRUE(blocked->loadError());
  EXPECT_THAT(LoadError(*blocked), ::testing::HasSubstr("Not a directory"));
}

TEST_F(Preference, ReplaceWritesTheV2FormAndPublishes) {
  // Two levels are missing, so replace has to create both, and the mode checks below cover each of
  // them.
  const fs::path nested = tmp_ / "data" / "tavrel" / "virtual-folders.json";
  anchorOptions o(nested);
  // The servers are given as s2, s1 but written as s1, s2, because the map orders them.
  ASSERT_THAT(o.replace({{"s2", true}, {"s1", true}}), IsOk());
  EXPECT_EQ(ReadFile(nested), "{\"schema\":\"tavrel.virtual-folders/v2\",\"servers\":{\"s1\":true,\"s2\":true}}\n");
  EXPECT_THAT(o.servers(), ElementsAre(Pair("s1", true), Pair("s2", true)));
  // The created folders are owner-only; the file too; no temporary file
  // stays behind.
  EXPECT_EQ(ModeOf(tmp_ / "data"), 0700u);
  EXPECT_EQ(ModeOf(nested.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(nested), 0600u);
  EXPECT_THAT(Names(nested.parent_path()), ElementsAre("virtual-folders.json"));

  // Turning the last server off rewrites the file as an empty v2 document; the file is not
  // removed.
  ASSERT_THAT(o.replace({}), IsOk());
  EXPECT_EQ(ReadFile(nested), "{\"schema\":\"tavrel.virtual-folders/v2\"}\n");
  EXPECT_THAT(o.servers(), IsEmpty());

  // What was written loads back as written.
  ASSERT_THAT(o.replace({{"s3", true}}), IsOk());
  // A second preference shares nothing with o in memory, so what it holds comes from the disk.
  auto back = loadAnchorOptions(nested, {});
  EXPECT_EQ(LoadError(*back), "");
  EXPECT_THAT(back->servers(), ElementsAre(Pair("s3", true)));
}

TEST_F(Preference, FailedReplaceLeavesFileAndSetAsTheyWere) {
  anchorOptions o(file());
  // A first successful change gives the failures something to preserve, both in the file and in
  // memory.
  ASSERT_THAT(o.replace({{"s1", true}}), IsOk());
  const std::string before = ReadFile(file());

  // Too large: nothing is written.
  EXPECT_THAT(o.replace({{std::string(kLimit, 'x'), true}}), FailsWith("virtual folder preference exceeds limit"));
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_THAT(o.servers(), ElementsAre(Pair("s1", true)));

  // The rename fails (a folder where the file goes): the temporary file is
  // removed.
  TempDir other;
  const fs::path blocked = other / "virtual-folders.json";
  // A file cannot be renamed over a folder. Replace therefore gets through encoding and writing
  // the temporary file and fails at the rename, the latest point at which nothing may be
  // published.
  fs::create_directories(blocked / "inside");
  anchorOptions b(blocked);
  auto st = b.replace({{"s1", true}});
  ASSERT_FALSE(st.has_value());
  // The name ends in a random part, so the message is matched up to the fixed prefix. It also
  // proves that the temporary file lies in the target's own folder, which keeps the rename within
  // one folder.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("rename " + (other / ".virtual-folders-").string()));
  EXPECT_THAT(b.servers(), IsEmpty());
  EXPECT_THAT(Names(other.path()), ElementsAre("virtual-folders.json"));

  // The folder cannot be made (a file in its way).
  WriteFile(other / "flat", "x");
  anchorOptions c(other / "flat" / "virtual-folders.json");
  EXPECT_FALSE(c.replace({{"s1", true}}).has_value());
  EXPECT_THAT(c.servers(), IsEmpty());
}

// Readers never see a half-changed set: every snapshot is one of the sets
// that were published whole, while one writer replaces them as fast as it
// can. The two sets share no server, so a mixture would show.
TEST_F(Preference, ReadersSeeOnlyWholeSets) {
  // Both sets have 16 servers, so a comparison by size would miss a mixture; comparing whole maps
  // finds it.
  virtualServerSet a, b;
  for (int i = 0; i < 16; ++i) {
    a["a" + std::to_string(i)] = true;
    b["b" + std::to_string(i)] = true;
  }
  anchorOptions o(file());
  std::atomic<bool> stop{false};
  // The counters are atomic because four readers update them together. The readers count bad
  // snapshots, and the main thread checks the total once they have ended.
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The reference stays valid while the writer publishes further sets, because replaced sets
        // are kept as long as o lives. Both comparisons below look at this one snapshot; calling
        // servers() again could return another set.
        const auto& snap = o.servers();
        // An empty snapshot is allowed: o starts empty and the readers may run before the first
        // replace.
        if (!snap.empty() && snap != a && snap != b) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Even rounds publish a and odd rounds b, so round 199, the last, leaves b in memory and in the
  // file.
  for (int i = 0; i < 200; ++i) {
    ASSERT_THAT(o.replace(i % 2 == 0 ? a : b), IsOk());
  }
  // Let the readers see the last sets too.
  while (reads.load() < 1000) std::this_thread::yield();
  // The threads use o, the sets and the counters by reference, so they must be stopped and joined
  // before these go out of scope and before the results are read.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(o.servers(), b);
  EXPECT_EQ(ReadFile(file()), encodeAnchorOptions(b).value());
}

}  // namespace
}  // namespace tavrel::virtualfolders
