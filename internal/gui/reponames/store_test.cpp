// store_test.cpp: the name rules, the file's refusals and byte form, a
// failed write and a writer killed before its rename.
#include "internal/gui/reponames/store.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/special_files.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::reponames {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// The count n is in copies of s, not bytes, so a two-byte letter repeated 121 times is 121 code
// points but 242 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Masks off the file type and keeps the permission, set-id and sticky bits, so a comparison with
// 0600 also fails on a stray special bit. If stat fails, st stays zeroed and the answer is 0,
// which matches neither mode the tests expect.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lists what lies directly in dir beside the names file, which is how the tests find temporary
// files. The folder must exist, since the iterator throws otherwise.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != kFileName) out.push_back(name);
  }
  return out;
}

TEST(RepoNamesNormalize, KeepsOneLineOfAtMostOneHundredTwentyCodePoints) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  const std::string polish120 = repeat("ą", 120);  // 240 bytes
  // Trimming comes before counting: one space, 120 letters and two spaces make 123 code points,
  // yet the name is valid. For the same reason a final line feed is accepted and one inside the
  // name is not. The literals with \x7f and \xff are split because a hex escape would swallow the
  // following b, and the one with a NUL needs its length 3 or it would end after the a.
  const Case cases[] = {
      {"Projekty", "Projekty", true},
      {"  \t Projekty 2026 \n", "Projekty 2026", true},
      {polish120, polish120, true},
      {" " + polish120 + "  ", polish120, true},
      {repeat("ą", 121), "", false},
      {repeat("a", 121), "", false},
      {"", "", true},
      {" \t\u3000 ", "", true},
      {"a\tb", "", false},
      {"a\nb", "", false},
      {"a\rb", "", false},
      {"a\u0085b", "", false},
      {"a\x7f"
       "b",
       "", false},
      {"a\u009fb", "", false},
      {std::string("a\0b", 3), "", false},
      {"a\xff"
       "b",
       "", false},
      {"Zdjęcia 📷", "Zdjęcia 📷", true},
  };
  for (const Case& c : cases) {
    auto [name, valid] = Normalize(c.in);
    EXPECT_EQ(valid, c.valid) << c.in;
    // For an invalid name only the flag is checked; the text returned with it is not part of what
    // this test fixes.
    if (c.valid) {
      EXPECT_EQ(name, c.out) << c.in;
    }
  }
  EXPECT_EQ(ErrInvalidName().Message(), "repository name must be one line of at most 120 characters");
}

TEST(RepoNamesStore, PathLiesInTheGuiFolderBesideTheActivationState) {
  // The trailing slash matters: the plain parent of ".../servers/" is ".../servers", which would
  // put the gui folder inside the state folder.
  EXPECT_EQ(PathBeside("/home/ala/.local/share/tavrel/servers/"),
            fs::path("/home/ala/.local/share/tavrel/gui/repo-names.json"));
  // Paths compare element by element, so a "." left in the result would make this fail.
  EXPECT_EQ(PathBeside("/x/./servers"), fs::path("/x/gui/repo-names.json"));
}

TEST(RepoNamesStore, ARelativePathGivesNoStore) {
  Opened opened = Store::Open("gui/repo-names.json");
  EXPECT_EQ(opened.store, nullptr);
  EXPECT_THAT(opened.status, FailsWith("repository names path must be absolute"));
}

TEST(RepoNamesStore, AMissingFileIsAnEmptyStore) {
  TempDir tmp;
  // The gui folder does not exist here, so the ".." has to be resolved without it, and its absence
  // counts as a missing file rather than a read error.
  Opened opened = Store::Open(tmp / "gui" / ".." / "gui" / kFileName);
  ASSERT_NE(opened.store, nullptr);
  EXPECT_THAT(opened.status, IsOk());
  EXPECT_EQ(opened.store->Path(), tmp / "gui" / kFileName);
  EXPECT_EQ(opened.store->Name("s", "r"), std::nullopt);
}

TEST(RepoNamesStore, AFileThatIsNotTheDocumentLoadsNoNames) {
  // A wrong type, an unknown key or a repeated key refuses the whole document, even when only one
  // entry has it and even when the repeated values are equal. Several texts carry a name for "s"
  // and "r", so a reader that took over part of a refused file would show up in the lookup below.
  const char* const files[] = {
      "",
      "not json",
      "[]",
      R"({"schema":"tavrel.gui-repo-names/v2","names":[{"server_id":"s","repo_id":"r","name":"n"}]})",
      R"({"names":[{"server_id":"s","repo_id":"r","name":"n"}]})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":[{"server_id":"s","repo_id":"r","name":"n"}]} {})",
      R"({"schema":"tavrel.gui-repo-names/v1","schema":"tavrel.gui-repo-names/v1","names":[]})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":[{"server_id":"s","repo_id":"r","name":"n","name":"m"}]})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":{"server_id":"s","repo_id":"r","name":"n"}})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":[{"server_id":"s","repo_id":"r","name":7}]})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":["s"]})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":[],"extra":true})",
      R"({"schema":"tavrel.gui-repo-names/v1","names":[{"server_id":"s","repo_id":"r","name":"n","label":"x"}]})",
      R"({"schema":" tavrel.gui-repo-names/v1","names":[{"server_id":"s","repo_id":"r","name":"n"}]})",
  };
  for (const char* text : files) {
    // Each text gets its own folder, because the Set below replaces the file under test.
    TempDir tmp;
    const fs::path path = tmp / kFileName;
    WriteFile(path, text);
    Opened opened = Store::Open(path);
    ASSERT_NE(opened.store, nullptr) << text;
    EXPECT_THAT(opened.status, FailsWith("repository names file " + path.string() + " is not tavrel.gui-repo-names/v1"))
        << text;
    EXPECT_EQ(opened.store->Name("s", "r"), std::nullopt) << text;
    // The first write replaces the damaged file with the names stored since.
    ASSERT_THAT(opened.store->Set("s2", "r2", "Nowy"), IsOk()) << text;
    // A second store reads the names back from disk; asking the first one would only show what it
    // holds in memory.
    Opened again = Store::Open(path);
    EXPECT_THAT(again.status, IsOk()) << text;
    EXPECT_EQ(again.store->Name("s2", "r2"), "Nowy") << text;
    EXPECT_EQ(again.store->Name("s", "r"), std::nullopt) << text;
  }
}

TEST(RepoNamesStore, AnUnreadableFileIsReportedAsARead) {
  TempDir tmp;
  // A folder at the file's path exists but cannot be read as a file, so it must not pass for the
  // missing file that opens without error.
  fs::create_directories(tmp / kFileName);
  Opened opened = Store::Open(tmp / kFileName);
  ASSERT_NE(opened.store, nullptr);
  EXPECT_THAT(opened.status, FailsContaining("read repository names: "));
  EXPECT_EQ(opened.store->Name("s", "r"), std::nullopt);
}

// The program reads the file at its start: a pipe in its place, with no
// writer, must not hold the start, nor a link to a device fill its memory.
TEST(RepoNamesStore, APipeOrALinkInPlaceOfTheFileIsRefusedAtOnce) {
  TempDir tmp;
  const fs::path path = tmp / kFileName;
  for (const ::tavrel::testing::NotAFile& c : ::tavrel::testing::NotFiles()) {
    // Clears what the previous round made; in the first round there is nothing, which remove
    // reports without an error. For a link it removes the link, not what it points to.
    fs::remove(path);
    c.make(path);
    Opened opened = Store::Open(path);
    ASSERT_NE(opened.store, nullptr) << c.name;
    EXPECT_THAT(opened.status, FailsWith("read repository names: open " + path.native() + ": " + c.why)) << c.name;
    EXPECT_EQ(opened.store->Name("s", "r"), std::nullopt) << c.name;
  }
}

TEST(RepoNamesStore, LoadDropsWhatSetWouldNeverHaveWritten) {
  TempDir tmp;
  const fs::path path = tmp / kFileName;
  // These entries have the right shape but unusable values, so they are dropped one by one and the
  // file still loads. A null name counts among them, while a number as the name refuses the whole
  // file. In this raw string \t is a JSON escape, which becomes a tab only when the document is
  // decoded.
  WriteFile(path, R"({"schema": "tavrel.gui-repo-names/v1", "names": [
    {"server_id": "", "repo_id": "r", "name": "no server"},
    {"server_id": "s", "repo_id": "", "name": "no repository"},
    {"repo_id": "r", "name": "server missing"},
    {"server_id": "s", "repo_id": "blank", "name": " \t "},
    {"server_id": "s", "repo_id": "tab", "name": "a\tb"},
    {"server_id": "s", "repo_id": "long", "name": ")" +
                      repeat("x", 121) + R"("},
    {"server_id": "s", "repo_id": "twice", "name": "first"},
    {"server_id": "s", "repo_id": "twice", "name": "second"},
    {"server_id": " s ", "repo_id": "r", "name": "  padded ids  "},
    {"server_id": "s", "repo_id": "r", "name": null},
    {"server_id": "s", "repo_id": "ok", "name": "  Zdjęcia  "}
  ]})");
  Opened opened = Store::Open(path);
  ASSERT_THAT(opened.status, IsOk());
  const Store& s = *opened.store;
  EXPECT_EQ(s.Name("", "r"), std::nullopt);
  EXPECT_EQ(s.Name("s", ""), std::nullopt);
  EXPECT_EQ(s.Name("s", "blank"), std::nullopt);
  EXPECT_EQ(s.Name("s", "tab"), std::nullopt);
  EXPECT_EQ(s.Name("s", "long"), std::nullopt);
  EXPECT_EQ(s.Name("s", "twice"), "second");
  // Stored ids are taken as they are.
  EXPECT_EQ(s.Name(" s ", "r"), "padded ids");
  // Two entries could wrongly answer here: the one with the null name, and the padded " s " if
  // loading trimmed ids as Set does.
  EXPECT_EQ(s.Name("s", "r"), std::nullopt);
  EXPECT_EQ(s.Name("s", "ok"), "Zdjęcia");
}

TEST(RepoNamesStore, SetWritesTheDocumentOwnerOnlyAndAnEmptyNameForgets) {
  TempDir tmp;
  const fs::path path = tmp / "gui" / kFileName;
  Opened opened = Store::Open(path);
  ASSERT_THAT(opened.status, IsOk());
  Store& s = *opened.store;
  // Neither the gui folder nor the file exists yet, so this Set has to create both.
  ASSERT_THAT(s.Set(" srv ", " repo-1 ", "  Biuro <&> \"2026\"  "), IsOk());
  EXPECT_EQ(s.Name("srv", "repo-1"), "Biuro <&> \"2026\"");
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"schema\": \"tavrel.gui-repo-names/v1\",\n"
            "  \"names\": [\n"
            "    {\n"
            "      \"server_id\": \"srv\",\n"
            "      \"repo_id\": \"repo-1\",\n"
            "      \"name\": \"Biuro \\u003c\\u0026\\u003e \\\"2026\\\"\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);

  ASSERT_THAT(s.Set("srv", "repo-2", "Dom"), IsOk());
  // White space alone normalises to the empty name, so this forgets repo-1 just as "" would.
  ASSERT_THAT(s.Set("srv", "repo-1", " \t"), IsOk());
  EXPECT_EQ(s.Name("srv", "repo-1"), std::nullopt);
  Opened again = Store::Open(path);
  ASSERT_THAT(again.status, IsOk());
  EXPECT_EQ(again.store->Name("srv", "repo-1"), std::nullopt);
  EXPECT_EQ(again.store->Name("srv", "repo-2"), "Dom");

  ASSERT_THAT(s.Set("srv", "repo-2", ""), IsOk());
  // Forgetting the last name leaves a document with an empty list; the file is not removed.
  EXPECT_EQ(ReadFile(path), "{\n  \"schema\": \"tavrel.gui-repo-names/v1\",\n  \"names\": []\n}\n");
  EXPECT_TRUE(leftovers(path.parent_path()).empty());
}

TEST(RepoNamesStore, RefusedSetsChangeNothing) {
  TempDir tmp;
  const fs::path path = tmp / kFileName;
  Opened opened = Store::Open(path);
  Store& s = *opened.store;
  ASSERT_THAT(s.Set("s", "r", "Kept"), IsOk());
  const std::string before = ReadFile(path);
  struct Case {
    std::string server, repo, name, error;
  };
  const std::string invalid = ErrInvalidName().Message();
  // The last name ends in 0xC3, the first byte of a two-byte sequence whose second byte is
  // missing, so it is not UTF-8.
  const Case cases[] = {
      {"", "r", "x", "repository names need a server and a repository"},
      {" \t", "r", "x", "repository names need a server and a repository"},
      {"s", "", "x", "repository names need a server and a repository"},
      {"s", "r", "two\nlines", invalid},
      {"s", "r", repeat("ą", 121), invalid},
      {"s", "r", "bad\xc3", invalid},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(s.Set(c.server, c.repo, c.name), FailsWith(c.error)) << c.name;
  }
  EXPECT_EQ(s.Name("s", "r"), "Kept");
  // Comparing the bytes shows that a refused Set leaves the file's content alone, not just the
  // names in memory.
  EXPECT_EQ(ReadFile(path), before);
}

TEST(RepoNamesStore, AFailedRenameKeepsTheFileAndTheNames) {
  TempDir tmp;
  const fs::path path = tmp / kFileName;
  std::atomic<int> attempts = 0;
  std::atomic<bool> refuse = false;
  Options opts;
  // The hook really renames until refuse is set, so that "Old" reaches the disk first. It captures
  // the counters by reference, so they are declared before the store and outlive it.
  opts.rename = [&](const fs::path& from, const fs::path& to) {
    if (!refuse) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    ++attempts;
    return EACCES;
  };
  Opened opened = Store::Open(path, opts);
  Store& s = *opened.store;
  ASSERT_THAT(s.Set("s", "r", "Old"), IsOk());
  const std::string before = ReadFile(path);
  refuse = true;
  EXPECT_THAT(s.Set("s", "r", "New"), FailsContaining("Permission denied"));
  // Each refusal is retried up to the limit; with 20 attempts and 5 ms after each, this Set takes
  // at least 100 ms.
  EXPECT_EQ(attempts, kRenameAttempts);
  EXPECT_EQ(s.Name("s", "r"), "Old");
  EXPECT_EQ(ReadFile(path), before);
  // After the last failed attempt the temporary file must be gone too.
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// The child mode of the kill test: sets a name over the stored file and
// stops when its temporary file is written, before the rename.
TEST(RepoNamesKillChild, DISABLED_SetAndStopBeforeTheRename) {
  const char* path = std::getenv("TAVREL_REPONAMES_FILE");
  const char* reached = std::getenv("TAVREL_REPONAMES_REACHED");
  // Running the disabled tests by hand lacks these variables, and without this skip the child
  // would have no file to work on.
  if (path == nullptr || reached == nullptr) GTEST_SKIP() << "child mode of the kill test";
  Options opts;
  opts.rename = [reached](const fs::path&, const fs::path&) -> int {
    WriteFile(reached, "reached\n");
    // The hook must not return, or Set would go on. The loop is needed because pause returns once
    // a signal handler has run.
    for (;;) ::pause();
  };
  Opened opened = Store::Open(path, opts);
  ASSERT_THAT(opened.status, IsOk());
  // Makes sure the child works on the parent's file before it tries to overwrite the name.
  ASSERT_EQ(opened.store->Name("s", "r"), "Before");
  static_cast<void>(opened.store->Set("s", "r", "After the kill"));
  FAIL() << "the write ran to its end";
}

TEST(RepoNamesStore, AWriterKilledBeforeItsRenameLeavesTheLastFile) {
  TempDir tmp;
  const fs::path path = tmp / "gui" / kFileName;
  {
    Opened opened = Store::Open(path);
    ASSERT_THAT(opened.store->Set("s", "r", "Before"), IsOk());
  }
  const std::string before = ReadFile(path);
  // The marker and the log lie outside the gui folder, so that the listing below shows only what
  // the writer left.
  const fs::path reached = tmp / "reached";
  auto child = ::tavrel::testing::RunSelfUntilReached(
      "RepoNamesKillChild.DISABLED_SetAndStopBeforeTheRename",
      {"TAVREL_REPONAMES_FILE=" + path.string(), "TAVREL_REPONAMES_REACHED=" + reached.string()}, reached,
      tmp / "child.log");
  ASSERT_TRUE(child) << child.error().Message();
  // Without the marker the child never got to its rename, and the checks below would prove nothing
  // about a killed write.
  ASSERT_TRUE(child->reached) << child->log;
  EXPECT_FALSE(child->exited) << child->log;

  EXPECT_EQ(ReadFile(path), before);
  // The killed writer's temporary file is all that is left of it.
  const std::vector<std::string> left = leftovers(path.parent_path());
  // Must stop the test on a mismatch, since left[0] is read next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kTempPrefix) && left[0].ends_with(kTempSuffix)) << left[0];
  // Opening succeeds with the stray temporary file still in the folder, and its unfinished rename
  // does not show in the names.
  Opened opened = Store::Open(path);
  ASSERT_THAT(opened.status, IsOk());
  EXPECT_EQ(opened.store->Name("s", "r"), "Before");
}

}  // namespace
}  // namespace tavrel::reponames
