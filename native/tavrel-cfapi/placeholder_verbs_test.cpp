/*
 * Checks the placeholder verbs at two levels. ParseListing and ParsePathLines are called directly
 * on text tables, while the verbs themselves run through Run with arguments and standard input,
 * and their exit code and answer document are compared, mostly byte for byte. The mounted tests
 * first put files, placeholders or links into root(), then run a verb, then read the result back
 * through State or the file system. State also supplies the fields from which FileStateDoc,
 * Element and Verify build expected documents or arguments, so it has to be read at the right
 * moment: a reading taken before a change no longer matches. The last test needs no mounted root
 * and starts the program itself.
 */
#include "native/tavrel-cfapi/placeholder_verbs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;

// The table is run against the whole parser, so a row's code also shows which rule wins when a
// line could break several.
TEST(PlaceholderVerbs, ListingRules) {
  struct Case {
    std::string text;
    std::string code;  // empty: accepted
    // Compared for accepted rows only; refused rows leave it at 0, which says nothing about what
    // the parser had stored by then.
    size_t entries = 0;
  };
  // One more than the longest accepted name: 259 bytes pass in the table and 260 are refused,
  // under the same code as a name that is not UTF-8.
  const std::string long_name(260, 'n');
  // Several rows sit in pairs on both sides of a limit: names of 259 and 260 bytes, identities of
  // 511 and 512. For the line limit, the text around the identity takes 6 bytes (four in front,
  // two behind), so 4094 - 6 filler bytes make a line of exactly 4094. That line passes the length
  // rule and is refused for its identity; one byte more gives listing_line_too_long instead, so
  // the line length is judged before the identity.
  const Case cases[] = {
      {"", "", 0},
      {"\n\r\n\n", "", 0},
      {"d\t0\t\tdocs\n", "", 1},
      {"f\t12abc\tid\ta.txt\r\n", "", 1},
      {"file\t  +7\tid\ta.txt", "", 1},  // any kind but d is a file; no line end on the last line
      {"f\t\tid\ta", "", 1},
      {"f\t-1\tid\ta", "listing_malformed"},
      {"f\t1\tid\ta\tx", "listing_malformed"},
      {"f\t1\tid", "listing_malformed"},
      {"\t1\tid\ta", "listing_malformed"},
      {"f\t1\tid\t", "listing_malformed"},
      {"f\t1\tid\ta:b", "listing_name_refused"},
      {"f\t1\tid\t..", "listing_name_refused"},
      {"f\t1\tid\ta/b", "listing_name_refused"},
      {"f\t1\tid\ta\\b", "listing_name_refused"},
      {"f\t1\tid\ta|b", "listing_name_refused"},
      {"f\t1\tid\t" + std::string(259, 'n'), "", 1},
      {"f\t1\tid\t" + long_name, "listing_name_not_utf8"},
      {"f\t1\tid\t\xff", "listing_name_not_utf8"},
      {"f\t1\t" + std::string(511, 'i') + "\ta", "", 1},
      {"f\t1\t" + std::string(512, 'i') + "\ta", "listing_identity_not_utf8"},
      {"f\t1\t\xc3\ta", "listing_identity_not_utf8"},
      {"f\t1\t" + std::string(4094 - 6, 'i') + "\ta", "listing_identity_not_utf8"},  // 4094 bytes: not too long
      {"f\t1\t" + std::string(4095 - 6, 'i') + "\ta", "listing_line_too_long"},
  };
  for (const auto& c : cases) {
    std::vector<ListingEntry> entries;
    std::string code;
    bool ok = ParseListing(c.text, &entries, &code);
    EXPECT_EQ(ok, c.code.empty()) << c.text.substr(0, 60);
    // For an accepted row c.code is empty, so this also requires that a successful parse leaves
    // the code empty.
    EXPECT_EQ(code, c.code) << c.text.substr(0, 60);
    if (ok) {
      EXPECT_EQ(entries.size(), c.entries) << c.text.substr(0, 60);
    }
  }
  std::vector<ListingEntry> entries;
  std::string code;
  // The size is read from the leading digits and the rest of the field is dropped: 12abc gives 12.
  // A minus sign is not treated so leniently, as the -1 row above shows.
  ASSERT_TRUE(ParseListing("d\t0\t\tdocs\nf\t12abc\tid\ta.txt\n", &entries, &code));
  EXPECT_TRUE(entries[0].directory);
  EXPECT_EQ(entries[1].size, 12);
  EXPECT_EQ(entries[1].identity, "id");
  std::string many;
  // 4097 entries, one above kListingEntryLimit. The lines are short and valid, so the count alone
  // causes the refusal.
  for (int i = 0; i < 4097; i++) many += "f\t0\t\tn" + std::to_string(i) + "\n";
  // Drops the two entries of the parse above, so that the count below is that of the large listing
  // alone.
  entries.clear();
  EXPECT_FALSE(ParseListing(many, &entries, &code));
  EXPECT_EQ(code, "listing_too_large");
  // The entries read before the refusal stay in the vector. A caller has to go by the return
  // value, because a full vector does not mean an accepted listing.
  EXPECT_EQ(entries.size(), 4096u);
}

// These rules are stricter than those of a listing: a blank line refuses the whole input, and so
// does a last line without its line feed.
TEST(PlaceholderVerbs, PathLineRules) {
  struct Case {
    std::string text;
    size_t limit;
    bool ok;
    // Checked for accepted inputs only.
    size_t lines = 0;
  };
  // The 65-line text is the 64-line one plus a valid line, so the two rows differ in nothing but
  // the count.
  std::string sixty_four, sixty_five;
  for (int i = 0; i < 64; i++) sixty_four += "p" + std::to_string(i) + "\n";
  sixty_five = sixty_four + "last\n";
  // A carriage return before the line feed is dropped first and the rest is judged after that,
  // which is why a lone CR LF counts as an empty line and is refused. The longest accepted path is
  // 1023 bytes; 1024 is refused.
  const Case cases[] = {
      {"", 64, true, 0},
      {"a\n", 64, true, 1},
      {"a\r\nb\n", 64, true, 2},
      {"a\nb", 64, false},  // the last line has no line feed
      {"a\n\nb\n", 64, false},
      {"\r\n", 64, false},
      {sixty_four, 64, true, 64},
      {sixty_five, 64, false},
      {std::string(1023, 'p') + "\n", 64, true, 1},
      {std::string(1024, 'p') + "\n", 64, false},
      {"\xff\n", 64, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(ParsePathLines(c.text, c.limit, &lines), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(lines.size(), c.lines);
    }
  }
}

// Spelled out as a literal, so the format of the document is checked independently of the
// program's own writer. It does not imply an exit code: listing_malformed comes with 1,
// relative_invalid with 2.
std::string Usage(const std::string& code) {
  return "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"" + code + "\",\"hresult\":\"0x80070057\"}\n";
}

// Uses the program's own FailureDocument, so comparisons with it check the error code and the
// result, not the layout of the document.
std::string Failure(const std::string& code, HRESULT hr) { return FailureDocument(code, hr); }

// Adds to the mounted root the helpers that turn a state read from disk into the text or arguments
// a verb should give or take.
class PlaceholderVerbsMounted : public testing::MountedRootTest {
 protected:
  // Reads the state in this process, through the same OpenAttributes and ReadState that the tests
  // compare the verbs with. A failure is recorded but does not stop the test, since a function
  // that returns a value cannot use ASSERT; the caller then goes on with the default or partly
  // filled state.
  PlaceholderState State(const std::string& rel) {
    base::UniqueFd fd;
    // The root itself is named by "." and opened by its own path, without a joined "/.".
    EXPECT_EQ(OpenAttributes(rel == "." ? root() : root() + "/" + rel, &fd), cf::kS_OK) << rel;
    PlaceholderState s;
    EXPECT_EQ(ReadState(platform(), fd.get(), root(), &s), cf::kS_OK) << rel;
    return s;
  }
  // The document is compared as bytes, so the order of the fields matters, and so does the type:
  // usn is a JSON string while size is a number.
  static std::string FileStateDoc(const PlaceholderState& s) {
    std::string out =
        "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"placeholder\":" + std::string(s.placeholder ? "true" : "false") +
        ",\"partial\":" + (s.partial ? "true" : "false") + ",\"in_sync\":" + (s.in_sync ? "true" : "false") +
        ",\"local\":" + (s.local ? "true" : "false") + ",\"usn\":\"" + std::to_string(s.usn) +
        "\",\"size\":" + std::to_string(s.size) + ",\"identity\":";
    // The escaping is done by a shared function, so comparing with this document alone would not
    // show a wrong escape; FileStateAnswers therefore also looks for one escaped identity as a
    // literal.
    AppendJsonString(out, s.identity);
    return out + "}\n";
  }
  // One element of a states array, without schema or line end; the caller adds the commas and the
  // frame. It carries more than the file-state document: directory, on_disk, modified and file_id,
  // the last taken from the binding.
  static std::string Element(const PlaceholderState& s) {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    std::string out = "{\"ok\":true,\"directory\":" + b(s.directory) + ",\"placeholder\":" + b(s.placeholder) +
                      ",\"partial\":" + b(s.partial) + ",\"in_sync\":" + b(s.in_sync) + ",\"local\":" + b(s.local) +
                      ",\"usn\":\"" + std::to_string(s.usn) + "\",\"size\":" + std::to_string(s.size) +
                      ",\"on_disk\":" + std::to_string(s.on_disk) + ",\"modified\":" + std::to_string(s.modified) +
                      ",\"identity\":";
    AppendJsonString(out, s.identity);
    out += ",\"file_id\":";
    AppendJsonString(out, s.binding);
    return out + "}";
  }
  // Describes the file as s has it, with the binding passed as --file-id. A test gets a request
  // that disagrees with the file in one point by changing one field of a copy of s, so s must be
  // read after the last change to the file.
  std::vector<std::string> Verify(const std::string& rel, const PlaceholderState& s, const std::string& sha) {
    return {"verify-download",
            "--root",
            root(),
            "--rel",
            rel,
            "--identity",
            s.identity,
            "--file-id",
            s.binding,
            "--size",
            std::to_string(s.size),
            "--usn",
            std::to_string(s.usn),
            "--sha256",
            sha};
  }
};

TEST_F(PlaceholderVerbsMounted, PlaceholdersSeedsAFolderFromAListing) {
  // The second line ends the listing with a blank line after it, which counts as no entry: the
  // answer below says 2.
  auto r = Run({"placeholders", "--root", root()}, "d\t0\t\tdocs\nf\t12abc\ttavrel.remote/v1:1:12:a.txt\ta.txt\n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 2\"}\n");
  PlaceholderState d = State("docs");
  EXPECT_TRUE(d.directory);
  EXPECT_TRUE(d.placeholder);
  EXPECT_TRUE(d.in_sync);
  EXPECT_EQ(d.identity, "");
  PlaceholderState a = State("a.txt");
  EXPECT_TRUE(a.placeholder);
  // Partial means that the size is known, here 12, while the bytes have not been fetched.
  EXPECT_TRUE(a.partial);
  EXPECT_EQ(a.size, 12);
  EXPECT_EQ(a.identity, "tavrel.remote/v1:1:12:a.txt");

  // Into a folder named by --rel; the same listing again changes nothing.
  const std::string inner = "f\t3\tdocs/b.txt\tb.txt\n";
  r = Run({"placeholders", "--root", root(), "--rel", "docs"}, inner);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 1\"}\n");
  EXPECT_EQ(State("docs/b.txt").identity, "docs/b.txt");
  r = Run({"placeholders", "--root", root(), "--rel", "docs"}, inner);
  // The count in the answer is the number of listed entries that now stand as listed, not the
  // number newly made, so the repeated run says "created 1" again.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 1\"}\n");
  // A new size for the same remote item is written into the placeholder.
  r = Run({"placeholders", "--root", root(), "--rel", "docs"}, "f\t5\tdocs/b.txt\tb.txt\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The identity is the same and only the size differs, 3 before and 5 now; the existing
  // placeholder is updated and not refused as being in the way.
  EXPECT_EQ(State("docs/b.txt").size, 5);

  // An empty listing is a success with nothing to do, unlike the empty input of hydrate, which is
  // refused.
  r = Run({"placeholders", "--root", root()}, "");
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 0\"}\n");
}

TEST_F(PlaceholderVerbsMounted, PlaceholdersRefusals) {
  // An ordinary file of 11 bytes. The listing below gives the same name and the same size, so the
  // refusal comes from what the item is and not from a difference in size.
  tavrel::testing::WriteFile(root() + "/here.txt", "local bytes");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want;
    int exit_code;
  };
  // A listing that cannot be read exits with 1, as a failed creation does, although its document
  // has the form of a usage error; only the bad --rel exits with 2. The last row names a root that
  // was not registered.
  const Case cases[] = {
      {{"placeholders", "--root", root()}, "f\t11\there.txt\there.txt\n", Failure("create_placeholders", 1), 1},
      {{"placeholders", "--root", root()}, "f\t1\tx\ta\tb\n", Usage("listing_malformed"), 1},
      {{"placeholders", "--root", root()}, "f\t1\tx\ta:b\n", Usage("listing_name_refused"), 1},
      {{"placeholders", "--root", root(), "--rel", "a/../b"}, "", Usage("relative_invalid"), 2},
      {{"placeholders", "--root", (dir() / "elsewhere").string()},
       "f\t1\tx\ta\n",
       Failure("create_placeholders", cf::HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot)),
       1},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.out, c.want) << c.input;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.input;
  }
  // A failure stops the listing; what was created before it stays.
  auto r = Run({"placeholders", "--root", root()}, "f\t1\tone\tone\nf\t11\there.txt\there.txt\nf\t1\ttwo\ttwo\n");
  // Entries are made in the order of the listing. "one" comes before the entry in the way and
  // stays; "two" comes after it and is not tried. There is no rollback, so a caller who sees this
  // failure has to expect a partly filled folder.
  EXPECT_EQ(r.out, Failure("create_placeholders", 1));
  EXPECT_TRUE(std::filesystem::exists(root() + "/one"));
  EXPECT_FALSE(std::filesystem::exists(root() + "/two"));
  // The earlier row with this directory as its root must not have created it either.
  EXPECT_FALSE(std::filesystem::exists(dir() / "elsewhere"));

  // --rel through a link that leaves the root creates nothing there.
  std::filesystem::create_directories(dir() / "outside");
  // The link lies inside the root but its target does not, so a check of the path text alone would
  // accept it.
  std::filesystem::create_directory_symlink(dir() / "outside", root() + "/out");
  // The second spelling has to be refused as well: with "/." behind it a link is followed even by
  // calls that do not follow a link as the last part of a path.
  for (const std::string rel : {"out", "out/."}) {
    r = Run({"placeholders", "--root", root(), "--rel", rel}, "f\t1\tx\tescaped\n");
    EXPECT_EQ(r.exit_code, 1) << rel;
    EXPECT_NE(r.out.find("\"error\":\"create_placeholders\""), std::string::npos) << r.out;
  }
  // The answer alone is not enough, since an entry could have been made outside before the failure
  // was reported; the empty directory shows that none was.
  EXPECT_TRUE(std::filesystem::is_empty(dir() / "outside"));
}

// Entries that an earlier run made stand in the listing: each is rewritten
// on its own, and the next call goes on after it, so every entry is made
// once and the ones already there keep what they are.
TEST_F(PlaceholderVerbsMounted, PlaceholdersFinishAPartlySeededFolder) {
  std::string listing;
  // Entry i has size i + 1, so f0 is listed with 1 byte, f3 with 4, f4 with 5 and f7 with 8.
  for (int i = 0; i < 8; i++) listing += base::Sprintf("f\t%d\tf%d\tf%d\n", i + 1, i, i);
  // The entries already there cover the first place, two neighbours in the middle and the last
  // place, so the run has to go on after a stop at the start, after two stops in a row and at the
  // end. Only f4 differs from the listing, with 2 bytes instead of 5.
  MakePlaceholder(root(), "f0", IdentityBytes("f0"), 1);
  MakePlaceholder(root(), "f3", IdentityBytes("f3"), 4);
  MakePlaceholder(root(), "f4", IdentityBytes("f4"), 2);  // a new size for it
  MakePlaceholder(root(), "f7", IdentityBytes("f7"), 8);
  // Taken before the run. The update sequence number changes when a file is changed, so an equal
  // value afterwards shows that f3 was not rewritten.
  const int64_t f3_usn = State("f3").usn;

  auto r = Run({"placeholders", "--root", root()}, listing);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 8\"}\n");
  for (int i = 0; i < 8; i++) {
    const std::string name = base::Sprintf("f%d", i);
    PlaceholderState s = State(name);
    EXPECT_TRUE(s.placeholder && s.partial && s.in_sync) << name;
    EXPECT_EQ(s.size, i + 1) << name;
    EXPECT_EQ(s.identity, name);
  }
  EXPECT_EQ(State("f3").usn, f3_usn);  // already right: untouched
  size_t names = 0;
  // Each comparison adds 0 or 1. Counting the names finds an extra item beginning with f, which
  // the loop over the expected names would miss.
  for (const auto& e : std::filesystem::directory_iterator(root())) names += e.path().filename().string()[0] == 'f';
  EXPECT_EQ(names, 8u);

  // An entry in the way that is not this verb's ends the run there: what
  // came before it is made, nothing after it is tried.
  tavrel::testing::WriteFile(root() + "/g2", "local bytes");
  r = Run({"placeholders", "--root", root()}, "f\t1\tg0\tg0\nf\t1\tg1\tg1\nf\t1\tg2\tg2\nf\t1\tg3\tg3\n");
  // g0 and g1 are made before the run stops at g2. The bytes of g2 are read back below to show
  // that the failed attempt left the user's file as it was.
  EXPECT_EQ(r.out, Failure("create_placeholders", 1));
  EXPECT_TRUE(State("g1").placeholder);
  EXPECT_FALSE(std::filesystem::exists(root() + "/g3"));
  EXPECT_EQ(tavrel::testing::ReadFile(root() + "/g2"), "local bytes");
}

// The helper killed after its first call to the platform, one that stopped
// at an entry already there: the entries it made are whole, none after it
// is, and a run again makes the rest with each entry once.
TEST_F(PlaceholderVerbsMounted, AHelperKilledInsideABatchLeavesWholeEntriesThatARunAgainCompletes) {
  std::string listing;
  for (int i = 0; i < 12; i++) {
    // Entries 1, 5 and 9 are directories and the others are files of 10 * i bytes, so the batch
    // that is cut short holds both kinds.
    listing += i % 4 == 1 ? base::Sprintf("d\t0\td%d\td%d\n", i, i) : base::Sprintf("f\t%d\tf%d\tf%d\n", 10 * i, i, i);
  }
  // This entry is what stops the first platform call: f0 to d5 are made by it, and f6 is in the
  // way. It already has the listed size, 60.
  MakePlaceholder(root(), "f6", IdentityBytes("f6"), 60);
  // The environment variable chooses the point at which the program kills itself, here after a
  // batch has been made and before an answer is written.
  auto killed = Run({"placeholders", "--root", root()}, listing,
                    {{std::string(runtime::kKillPointEnv), std::string(runtime::kKillPlaceholdersBatchMade)}});
  EXPECT_EQ(killed.exit_code, -1);  // killed, no answer
  EXPECT_EQ(killed.out, "");
  // Entries 0 to 5 come from the killed run and 6 was there before, so seven have to be whole:
  // named, in sync, and with the right kind, size and identity.
  for (int i = 0; i < 7; i++) {
    const bool dir = i % 4 == 1;
    const std::string name = base::Sprintf(dir ? "d%d" : "f%d", i);
    PlaceholderState s = State(name);
    EXPECT_TRUE(s.placeholder && s.in_sync) << name;
    EXPECT_EQ(s.directory, dir) << name;
    EXPECT_EQ(s.size, dir ? 0 : 10 * i) << name;
    EXPECT_EQ(s.identity, name);
  }
  for (int i = 7; i < 12; i++) {
    EXPECT_FALSE(std::filesystem::exists(root() + base::Sprintf(i % 4 == 1 ? "/d%d" : "/f%d", i))) << i;
  }
  // No unnamed or temporary item is left beside the entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), std::filesystem::directory_iterator()), 7);

  auto r = Run({"placeholders", "--root", root()}, listing);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // All 12 are counted, including the seven that were already there.
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 12\"}\n");
  for (int i = 0; i < 12; i++) {
    const bool dir = i % 4 == 1;
    const std::string name = base::Sprintf(dir ? "d%d" : "f%d", i);
    PlaceholderState s = State(name);
    EXPECT_TRUE(s.placeholder && s.in_sync && !s.local) << name;
    EXPECT_EQ(s.size, dir ? 0 : 10 * i) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), std::filesystem::directory_iterator()), 12);
}

TEST_F(PlaceholderVerbsMounted, FileStateAnswers) {
  tavrel::testing::WriteFile(root() + "/plain.txt", "hello");
  tavrel::testing::WriteFile(root() + "/local.txt", "mine");
  ASSERT_EQ(
      platform().ConvertToPlaceholder(root() + "/local.txt", IdentityBytes(kLocalMarker), cf::kCfConvertFlagMarkInSync),
      cf::kS_OK);
  // The name holds a quote and the identity also a control byte, so the answer needs both forms of
  // JSON escape.
  MakePlaceholder(root(), "q\"t.bin", IdentityBytes("tavrel.remote/v1:2:4:q\"t\x01.bin"), 4);
  ASSERT_EQ(mkdir((root() + "/dir").c_str(), 0755), 0);
  for (const std::string rel : {"plain.txt", "local.txt", "q\"t.bin"}) {
    auto r = Run({"file-state", "--root", root(), "--rel", rel});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, FileStateDoc(State(rel))) << rel;
  }
  // Checks the escapes against a literal, because FileStateDoc and the verb could otherwise agree
  // on a wrong one.
  EXPECT_NE(FileStateDoc(State("q\"t.bin")).find("\"identity\":\"tavrel.remote/v1:2:4:q\\\"t\\u0001.bin\""),
            std::string::npos);
  struct Case {
    std::string rel;
    HRESULT hr;
  };
  // Neither .svn/x nor a/../plain.txt is answered with "not found", although no .svn or a exists:
  // the path rules are applied before anything is opened. All of these exit with 1, even those for
  // a refused path.
  const Case cases[] = {
      {"dir", cf::kE_INVALIDARG},
      {"missing", cf::HresultFromWin32(cf::kErrorFileNotFound)},
      {".svn/x", cf::kE_INVALIDARG},
      {"a/../plain.txt", cf::kE_INVALIDARG},
  };
  for (const auto& c : cases) {
    auto r = Run({"file-state", "--root", root(), "--rel", c.rel});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, Failure("file_state", c.hr)) << c.rel;
  }
  // No x exists in that directory, yet the answer is access denied and not "not found": a root
  // that is not the registered one is refused first.
  auto r = Run({"file-state", "--root", root() + "/dir", "--rel", "x"});
  EXPECT_EQ(r.out, Failure("file_state", cf::kE_ACCESSDENIED));
}

TEST_F(PlaceholderVerbsMounted, FileStatesAndTreeStates) {
  tavrel::testing::WriteFile(root() + "/a.txt", "a");
  ASSERT_EQ(mkdir((root() + "/dir").c_str(), 0755), 0);
  // An element that fails does not fail the verb: the exit code is 0 and the outer ok is true, so
  // a caller must look at each element. A directory and the root itself fail here because
  // file-states answers for files only.
  auto r = Run({"file-states", "--root", root()}, "a.txt\r\ndir\nmissing\n.\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"states\":[" + Element(State("a.txt")) +
                       ",{\"ok\":false,\"hresult\":\"0x80070057\"},{\"ok\":false,\"hresult\":\"0x80070002\"},"
                       "{\"ok\":false,\"hresult\":\"0x80070057\"}]}\n");
  // The same directory and the root are accepted by tree-states.
  r = Run({"tree-states", "--root", root()}, ".\ndir\na.txt\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"states\":[" + Element(State(".")) + "," +
                       Element(State("dir")) + "," + Element(State("a.txt")) + "]}\n");

  std::string sixty_four;
  // The same path 64 times: duplicates are not merged, and each line gets its own element.
  for (int i = 0; i < 64; i++) sixty_four += "a.txt\n";
  r = Run({"file-states", "--root", root()}, sixty_four);
  EXPECT_EQ(r.exit_code, 0);
  size_t elements = 0;
  // Steps one byte past each match so that the next search goes on behind it. The outer document
  // begins with the schema and is not counted.
  for (size_t at = 0; (at = r.out.find("{\"ok\":true", at)) != std::string::npos; at++) elements++;
  EXPECT_EQ(elements, 64u);
  const std::pair<std::string, std::string> refused[] = {
      {sixty_four + "a.txt\n", Usage("file_states_input")},
      {"a.txt\ndir", Usage("file_states_input")},
      {"a.txt\n\n", Usage("file_states_input")},
      {std::string(1024, 'p') + "\n", Usage("file_states_input")},
  };
  for (const auto& [input, want] : refused) {
    r = Run({"file-states", "--root", root()}, input);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, want);
  }
}

// Every field of a reading, for comparing two of them whole.
std::string Whole(HRESULT hr, const PlaceholderState& s) {
  // The prefix is 7 characters long, and the lambda named element below cuts it off with substr(7)
  // to get the result back; change both together.
  if (hr != cf::kS_OK) return "failed " + HexResult(hr);
  return base::Sprintf(
      "attributes=%d tag=%d placeholder=%t partial=%t in_sync=%t local=%t directory=%t on_disk=%d "
      "modified=%d usn=%d size=%d identity=%q binding=%q",
      s.attributes, s.reparse_tag, s.placeholder, s.partial, s.in_sync, s.local, s.directory, s.on_disk, s.modified,
      s.usn, s.size, s.identity, s.binding);
}

// The states of many items read together are each what the single read
// gives, whatever the item, across more than one request of the platform;
// the states verbs answer the same for their paths.
TEST_F(PlaceholderVerbsMounted, StatesReadTogetherAreEachTheSingleRead) {
  const std::string content = "remote bytes\n";
  const int64_t size = static_cast<int64_t>(content.size());
  auto remote = [&](const std::string& name) {
    MakePlaceholder(root(), name, IdentityBytes("tavrel.remote/v1:3:" + std::to_string(size) + ":" + name), size);
  };
  remote("partial.txt");
  remote("hydrated.txt");
  // The fetches have to be served before the next call, since hydrating needs someone to deliver
  // the bytes. partial.txt is not hydrated and stays without them.
  ServeFetches(content);
  ASSERT_EQ(platform().HydratePlaceholder(root() + "/hydrated.txt"), cf::kS_OK);
  tavrel::testing::WriteFile(root() + "/local.txt", "mine");
  ASSERT_EQ(
      platform().ConvertToPlaceholder(root() + "/local.txt", IdentityBytes(kLocalMarker), cf::kCfConvertFlagMarkInSync),
      cf::kS_OK);
  tavrel::testing::WriteFile(root() + "/plain.txt", "plain");
  MakePlaceholder(root(), "folder", IdentityBytes("tavrel.remote/v1:3:0:folder"), 0, true);
  ASSERT_EQ(mkdir((root() + "/plain-dir").c_str(), 0755), 0);
  // The link points to a file of the same root, and still its reading is refused below: the link
  // itself is opened, not its target.
  ASSERT_EQ(symlink("plain.txt", (root() + "/link").c_str()), 0);
  tavrel::testing::WriteFile(root() + "/gone.txt", "opened, then deleted");
  // Enough remote files that the items take more than one request.
  std::vector<std::string> rels = {".",      "partial.txt", "hydrated.txt", "local.txt", "plain.txt",
                                   "folder", "plain-dir",   "link",         "gone.txt"};
  // Runs until there are kItemReadingsPerRequest + 9 names, so the items cannot fit into one
  // request whatever that constant is. The fixed names stand first, because the checks below use
  // their indexes 1 to 8.
  for (size_t i = 0; rels.size() <= cf::kItemReadingsPerRequest + 8; i++) {
    rels.push_back(base::Sprintf("many%03d.txt", i));
    remote(rels.back());
  }
  // held owns the descriptors and fds only repeats their numbers, so held has to live as long as
  // fds is used.
  std::vector<base::UniqueFd> held(rels.size());
  std::vector<int> fds;
  for (size_t i = 0; i < rels.size(); i++) {
    ASSERT_EQ(OpenAttributes(rels[i] == "." ? root() : root() + "/" + rels[i], &held[i]), cf::kS_OK) << rels[i];
    fds.push_back(held[i].get());
  }
  // Deleted only after its descriptor was opened, so the reading meets an item that is open but no
  // longer has a name.
  ASSERT_EQ(unlink((root() + "/gone.txt").c_str()), 0);

  std::vector<HRESULT> results;
  std::vector<PlaceholderState> states;
  ReadStates(platform(), fds, root(), &results, &states);
  ASSERT_EQ(results.size(), rels.size());
  ASSERT_EQ(states.size(), rels.size());
  std::map<std::string, std::string> single;
  for (size_t i = 0; i < rels.size(); i++) {
    PlaceholderState s;
    const HRESULT hr = ReadState(platform(), fds[i], root(), &s);
    single[rels[i]] = Whole(hr, s);
    // Compares the results as well as the fields. An item that fails in the middle must not shift
    // or spoil the readings next to it.
    EXPECT_EQ(Whole(results[i], states[i]), single[rels[i]]) << rels[i];
  }
  // The table holds the kinds it names.
  EXPECT_TRUE(states[1].partial && states[1].placeholder && !states[1].local);
  EXPECT_TRUE(!states[2].partial && states[2].on_disk == size);
  EXPECT_TRUE(states[3].local);
  EXPECT_TRUE(!states[4].placeholder && results[4] == cf::kS_OK);
  EXPECT_TRUE(states[5].directory && states[5].placeholder);
  EXPECT_EQ(results[7], cf::kE_ACCESSDENIED);
  EXPECT_NE(results[8], cf::kS_OK);
  // An item of another root fails its ownership as it does alone.
  const std::vector<int> other = {held[4].get()};
  // The vectors still hold the readings from above. ReadStates has to replace them and not append,
  // or results[0] would still be that of the root.
  ReadStates(platform(), other, root() + "/plain-dir", &results, &states);
  PlaceholderState alone;
  EXPECT_EQ(results[0], ReadState(platform(), other[0], root() + "/plain-dir", &alone));
  EXPECT_EQ(results[0], cf::kE_ACCESSDENIED);

  // The verbs: every path (a missing one among them) answered as alone,
  // in the input's order.
  auto element = [&](const std::string& rel, bool tree) {
    const std::string& whole = single[rel];
    if (!whole.starts_with("failed ")) {
      const PlaceholderState s = State(rel);
      if (!tree && s.directory) return std::string("{\"ok\":false,\"hresult\":\"0x80070057\"}");
      return Element(s);
    }
    return "{\"ok\":false,\"hresult\":\"" + whole.substr(7) + "\"}";
  };
  // gone.txt can no longer be reached by a path, so it leaves the list; a name that does not exist
  // takes its part.
  rels.erase(std::find(rels.begin(), rels.end(), "gone.txt"));
  single["missing.txt"] = "failed " + HexResult(cf::HresultFromWin32(cf::kErrorFileNotFound));
  // Put between items that can be read, at index 3, so that an answer out of step with its path
  // would show in the elements after it.
  rels.insert(rels.begin() + 3, "missing.txt");
  std::string input, want;
  for (const std::string& rel : rels) {
    input += rel + "\n";
    want += (want.empty() ? "" : ",") + element(rel, true);
  }
  auto r = Run({"tree-states", "--root", root()}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"states\":[" + want + "]}\n");
  input.clear();
  want.clear();
  // 39 paths, within the file-states limit of 64. The range needs at least 40 names in rels, which
  // holds as long as kItemReadingsPerRequest is 31 or more.
  for (size_t i = 1; i < 40; i++) {
    input += rels[i] + "\n";
    want += (want.empty() ? "" : ",") + element(rels[i], false);
  }
  r = Run({"file-states", "--root", root()}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"states\":[" + want + "]}\n");
}

// Paths on standard input are hydrated side by side, one answer element a
// path in the input's order, each failing alone; a refused input hydrates
// nothing.
TEST_F(PlaceholderVerbsMounted, HydrateOfManyPathsAnswersEachInTheInputsOrder) {
  const std::string content = "remote\n";
  const int64_t size = static_cast<int64_t>(content.size());
  for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
    MakePlaceholder(root(), name, IdentityBytes("tavrel.remote/v1:1:" + std::to_string(size) + ":" + name), size);
  }
  tavrel::testing::WriteFile(root() + "/local.txt", "mine");
  const std::string head = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"hydrated\",\"states\":[";

  std::string sixty_five;
  for (int i = 0; i < 65; i++) sixty_five += "local.txt\n";
  // No path at all, one path too many, and a blank line after a valid path. Each refuses the whole
  // input with exit code 2 and no states array.
  for (const std::string& input : {std::string(), sixty_five, std::string("a.txt\n\n")}) {
    auto r = Run({"hydrate", "--root", root()}, input);
    EXPECT_EQ(r.exit_code, 2) << input;
    EXPECT_EQ(r.out, Usage("hydrate_input")) << input;
  }
  EXPECT_TRUE(State("a.txt").partial);

  ServeFetches(content);
  // The order is not alphabetical, so an answer sorted by name or by time of completion would not
  // match. local.txt already has its bytes and succeeds without a fetch.
  auto r = Run({"hydrate", "--root", root()}, "b.txt\nmissing.txt\na.txt\nlocal.txt\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with(head + "{\"ok\":true},{\"ok\":false,\"error\":\"hydrate_open\",")) << r.out;
  // The failed element is checked by its start and this end only; the fields between them are left
  // open.
  EXPECT_TRUE(r.out.ends_with("\"},{\"ok\":true},{\"ok\":true}]}\n")) << r.out;
  for (const std::string name : {"a.txt", "b.txt"}) {
    const PlaceholderState s = State(name);
    EXPECT_FALSE(s.partial) << name;
    EXPECT_EQ(s.on_disk, size) << name;
    EXPECT_EQ(tavrel::testing::ReadFile(root() + "/" + name), content);
  }
  EXPECT_TRUE(State("c.txt").partial) << "only what was asked for";
}

TEST_F(PlaceholderVerbsMounted, HydrateAndVerifyDownload) {
  const std::string content = "the bytes of the file\n";
  const std::string id = "tavrel.remote/v1:1:" + std::to_string(content.size()) + ":h.txt";
  MakePlaceholder(root(), "h.txt", IdentityBytes(id), static_cast<int64_t>(content.size()));
  tavrel::testing::WriteFile(root() + "/local.txt", "mine");

  // A file whose bytes are all here needs no fetch (no provider is connected).
  auto r = Run({"hydrate", "--root", root(), "--rel", "local.txt"});
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"hydrated\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(State("h.txt").partial);

  // Without a connected provider the data cannot come.
  r = Run({"hydrate", "--root", root(), "--rel", "h.txt"});
  // The open succeeded and the fetch failed, which gives the error "hydrate"; a missing file gives
  // "hydrate_open" and a refused path "hydrate_path", as the end of this test shows.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\"error\":\"hydrate\""), std::string::npos) << r.out;
  EXPECT_TRUE(State("h.txt").partial);

  ServeFetches(content);
  r = Run({"hydrate", "--root", root(), "--rel", "h.txt"});
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"hydrated\"}\n");
  // Read after hydration, since the requests below must describe the file as it is now. An earlier
  // reading would carry an older state.
  PlaceholderState s = State("h.txt");
  EXPECT_FALSE(s.partial);
  EXPECT_EQ(s.on_disk, static_cast<int64_t>(content.size()));

  const std::string sha = base::Sha256Hex(content);
  r = Run(Verify("h.txt", s, sha));
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"download_integrity_verified\"}\n");
  EXPECT_EQ(r.exit_code, 0);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    HRESULT hr;
  };
  // Each copy differs from the true state in one field, so a refusal can be traced to that field.
  PlaceholderState other_usn = s;
  other_usn.usn++;
  PlaceholderState other_binding = s;
  other_binding.binding = "1:1";
  PlaceholderState other_identity = s;
  other_identity.identity += "x";
  PlaceholderState other_size = s;
  other_size.size--;
  PlaceholderState no_binding = s;
  no_binding.binding = "";
  ASSERT_EQ(
      platform().ConvertToPlaceholder(root() + "/local.txt", IdentityBytes(kLocalMarker), cf::kCfConvertFlagMarkInSync),
      cf::kS_OK);
  // Read after the conversion, so that the request describes the file correctly and only the local
  // marker as its identity can cause the refusal.
  PlaceholderState local = State("local.txt");
  // The results fall into three groups. Wrong bytes in the described file give kE_FAIL; a file
  // that is not the described one gives kErrorRetryResult; arguments of a bad form give
  // kE_INVALIDARG. The upper-case digest keeps its length and changes one character, and its
  // kE_INVALIDARG shows that the form is refused before any comparison of contents.
  const Case cases[] = {
      {"content", Verify("h.txt", s, base::Sha256Hex("other")), cf::kE_FAIL},
      {"usn", Verify("h.txt", other_usn, sha), kErrorRetryResult},
      {"binding", Verify("h.txt", other_binding, sha), kErrorRetryResult},
      {"identity", Verify("h.txt", other_identity, sha), kErrorRetryResult},
      {"size", Verify("h.txt", other_size, sha), kErrorRetryResult},
      {"empty binding", Verify("h.txt", no_binding, sha), cf::kE_INVALIDARG},
      {"upper-case digest", Verify("h.txt", s, "A" + sha.substr(1)), cf::kE_INVALIDARG},
      {"local marker", Verify("local.txt", local, base::Sha256Hex("mine")), kErrorRetryResult},
      {"path", Verify("../h.txt", s, sha), cf::kE_INVALIDARG},
  };
  for (const auto& c : cases) {
    r = Run(c.args);
    EXPECT_EQ(r.out, Failure("download_integrity_unverified", c.hr)) << c.what;
    EXPECT_EQ(r.exit_code, 1) << c.what;
  }

  {
    // An open elsewhere keeps the bytes from being held alone.
    base::UniqueFd reader(open((root() + "/h.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    // The same request succeeded above, so only the open reader makes the difference. The reader
    // is closed at the end of this block.
    r = Run(Verify("h.txt", s, sha));
    EXPECT_EQ(r.out, Failure("download_integrity_unverified", cf::HresultFromWin32(cf::kErrorSharingViolation)));
  }

  r = Run({"hydrate", "--root", root(), "--rel", "missing"});
  EXPECT_EQ(r.out, Failure("hydrate_open", cf::HresultFromWin32(cf::kErrorFileNotFound)));
  // No x exists, so the code hydrate_path shows that the path is refused before an open is tried.
  r = Run({"hydrate", "--root", root(), "--rel", "x/"});
  EXPECT_EQ(r.out, Failure("hydrate_path", cf::kE_INVALIDARG));
}

// The frame as the daemon sees it: documents and exit codes of the program.
TEST(PlaceholderVerbsFrame, VersionUnavailableVerbsAndUsage) {
  // Runs without a service: none of these reach the platform.
  struct Case {
    std::vector<std::string> args;
    std::string want;
    int exit_code;
  };
  // version ignores further arguments. An argument that is not UTF-8 is refused for the whole
  // command line, with its own result and not that of the usage errors.
  const Case cases[] = {
      {{"version", "--anything"}, VersionDocument(), 0},
      {{}, Usage("verb_missing"), 2},
      {{"nope", "--root", "/r"}, Usage("verb_unknown"), 2},
      {{"hydrate", "--root", "C:\\r", "--rel", "x"}, Usage("root_invalid"), 2},
      {{"info", "--root", "/\xff"}, Failure("arguments_invalid", 0x80070459), 2},
  };
  for (const auto& c : cases) {
    tavrel::testing::TempDir tmp;
    base::UniqueFd out(open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::ProcessSpec spec;
    spec.program = TAVREL_CFAPI_BIN;
    spec.args = c.args;
    // Standard input is empty and only standard output goes to the file, so messages on standard
    // error cannot mix with the document.
    auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(out.get()), base::Stdio::Inherit()});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    auto st = child->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    // The row without arguments has no args[0], hence the check before it is printed.
    EXPECT_EQ(st->code, c.exit_code) << (c.args.empty() ? "" : c.args[0]);
    out.Reset();
    EXPECT_EQ(tavrel::testing::ReadFile(tmp / "out"), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace tavrel::cfapi
