// The seed record on real files: its byte form, its atomic write and the
// refusals of its reader.
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchorseed {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Repeats the text of ErrNoConfirmedSeedRevision by hand, so a change to that message shows up as
// a failing test.
constexpr const char* kRefused = "legacy remote entry has no confirmed seed revision";

// Follows one record through two writes in the same folder, then tries a folder that has no
// metadata folder.
TEST(SeedRecord, IsWrittenCompactOwnerOnlyByReplace) {
  tavrel::testing::TempDir dir;
  fs::create_directories(dir.path() / ".tavrel");
  // The braces fill the seed in the order revision, dirs, files: revision 12 with 3 folders and 40
  // files.
  ASSERT_THAT(writeAnchorSeed(dir.path(), {12, 3, 40}), IsOk());
  // Compares the exact bytes, which pins the member order and the absence of blanks as well as the
  // values.
  EXPECT_EQ(tavrel::testing::ReadFile(dir.path() / ".tavrel" / "anchor-seed.json"),
            R"({"schema":"tavrel.anchor-seed/v1","revision":12,"dirs":3,"files":40})");
  // The mask leaves the permission bits for owner, group and others, and the result must be read
  // and write for the owner alone.
  EXPECT_EQ(fs::status(anchorSeedPath(dir.path())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second write replaces the first whole, and leaves nothing beside it.
  ASSERT_THAT(writeAnchorSeed(dir.path(), {13, 0, 1}), IsOk());
  EXPECT_EQ(*readAnchorSeedRevision(dir.path()), 13);
  // Counts the entries of the metadata folder: 1 is the record itself, so a temporary file left by
  // either write would make it 2 or more.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".tavrel"), fs::directory_iterator()), 1);

  // The metadata folder must be there already.
  tavrel::testing::TempDir bare;
  // The write has to fail without making the folder on the way, which the next line checks on
  // disk.
  EXPECT_FALSE(writeAnchorSeed(bare.path(), {1, 0, 0}).has_value());
  EXPECT_FALSE(fs::exists(bare.path() / ".tavrel"));
}

// Runs each record through readAnchorSeedRevision, where all refusals must look the same whatever
// their cause.
TEST(SeedRecord, ReaderTakesOnlyAConfirmedRevision) {
  const std::string valid = R"({"schema":"tavrel.anchor-seed/v1","revision":7,"dirs":1,"files":2})";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    int64_t want;                      // 0: refused
  };
  // The two padded cases sit on either side of the size limit. The valid record is 66 bytes, so
  // 4,030 blanks bring it to 4,096, which is read, and one more blank gets it refused although the
  // JSON is still well formed.
  const Case cases[] = {
      {"valid", valid, 7},
      {"unknown members and blanks", R"( {"schema":"tavrel.anchor-seed/v1","revision":9,"extra":[1]} )", 9},
      {"4,096 bytes", valid + std::string(4096 - valid.size(), ' '), 7},
      {"4,097 bytes", valid + std::string(4097 - valid.size(), ' '), 0},
      {"other schema", R"({"schema":"tavrel.anchor-seed/v2","revision":7})", 0},
      {"no schema", R"({"revision":7})", 0},
      {"revision 0", R"({"schema":"tavrel.anchor-seed/v1","revision":0,"dirs":0,"files":0})", 0},
      {"negative revision", R"({"schema":"tavrel.anchor-seed/v1","revision":-3})", 0},
      {"revision as text", R"({"schema":"tavrel.anchor-seed/v1","revision":"7"})", 0},
      {"torn", R"({"schema":"tavrel.anchor-seed/v1","revi)", 0},
      {"trailing data", valid + "{}", 0},
      {"revision named twice", R"({"schema":"tavrel.anchor-seed/v1","revision":0,"revision":7})", 0},
      {"count as text", R"({"schema":"tavrel.anchor-seed/v1","revision":7,"dirs":"1","files":2})", 0},
      {"empty", "", 0},
      {"no file", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the "no file" case cannot find the record of the case before
    // it.
    tavrel::testing::TempDir dir;
    fs::create_directories(dir.path() / ".tavrel");
    if (c.bytes) tavrel::testing::WriteFile(anchorSeedPath(dir.path()), *c.bytes);
    auto got = readAnchorSeedRevision(dir.path());
    // 0 can stand for a refusal because the reader hands out no revision below 1.
    if (c.want == 0) {
      EXPECT_THAT(got, FailsWith(kRefused)) << c.name;
      // EXPECT_THAT carries on after a failure, so got may hold a value here, and then there is no
      // error to look at.
      if (!got) {
        // Checks the identity of the error as well as its text, since callers may rely on
        // base::Is.
        EXPECT_TRUE(base::Is(got.error(), ErrNoConfirmedSeedRevision())) << c.name;
      }
    } else {
      // ASSERT ends the test here on a failure, before the next line would dereference a result
      // without a value.
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Every way a record can fail to read says which file it is and what is
// wrong with it: the text a folder that cannot be served shows.
TEST(SeedRecord, AnUnreadableRecordNamesItsFileAndWhatIsWrong) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // after "anchor seed record <path>: "; empty: read
  };
  // The start of each text tells which stage refused: "json:" is the parser, "anchor seed:" the
  // typed member reads, and no prefix the decoder's own checks of schema and values. The first
  // case is accepted here, though readAnchorSeedRevision refuses the same bytes.
  const Case cases[] = {
      {"empty tree at revision 0", R"({"schema":"tavrel.anchor-seed/v1","revision":0,"dirs":0,"files":0})", ""},
      {"torn", R"({"schema":"tavrel.anchor-seed/v1","revision":7,"di)", "json: unexpected end of JSON input"},
      {"revision of the wrong type", R"({"schema":"tavrel.anchor-seed/v1","revision":"7","dirs":1,"files":2})",
       R"(anchor seed: member "revision" must be an integer)"},
      {"count as an object", R"({"schema":"tavrel.anchor-seed/v1","revision":7,"dirs":{},"files":2})",
       R"(anchor seed: member "dirs" must be an integer)"},
      {"trailing data", R"({"schema":"tavrel.anchor-seed/v1","revision":7,"dirs":1,"files":2}x)",
       "json: trailing data after value"},
      {"member named twice", R"({"schema":"tavrel.anchor-seed/v1","revision":7,"revision":8})",
       R"(json: duplicate member "revision")"},
      {"no object", "[7]", "anchor seed: value is not an object"},
      {"other schema", R"({"schema":"tavrel.anchor-seed/v2","revision":7})",
       R"(schema "tavrel.anchor-seed/v2" is not "tavrel.anchor-seed/v1")"},
      {"negative count", R"({"schema":"tavrel.anchor-seed/v1","revision":7,"dirs":-1,"files":2})",
       "negative revision or count"},
      {"revision 0 with files", R"({"schema":"tavrel.anchor-seed/v1","revision":0,"dirs":0,"files":3})",
       "revision 0 counts folders or files"},
  };
  for (const auto& c : cases) {
    tavrel::testing::TempDir dir;
    fs::create_directories(dir.path() / ".tavrel");
    tavrel::testing::WriteFile(anchorSeedPath(dir.path()), c.bytes);
    auto got = readAnchorSeed(dir.path());
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
      continue;
    }
    // The path is part of the expected text and differs from case to case with the temporary
    // folder, so it is put together here and not in the table.
    EXPECT_THAT(got, FailsWith("anchor seed record " + anchorSeedPath(dir.path()).string() + ": " + c.want)) << c.name;
  }

  // A record that is not there carries the read's own error.
  tavrel::testing::TempDir none;
  // This folder has no metadata folder either, and the error must still answer to IsNotExist
  // through the message wrapped around it.
  auto missing = readAnchorSeed(none.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

}  // namespace
}  // namespace tavrel::anchorseed
