/*
 * Exercises four steps around deleting a file: decoding the helper's answer about one file,
 * deciding whether that file counts as remote, checking its contents by size and SHA-1, and
 * running a helper to get the answer. The decoding and decision tests need no files. They start
 * from the answer built by Answer and kRow, which both steps accept. The content and inspection
 * tests use real files and shell scripts in a temporary folder, and the last of them passes its
 * result on to the remote decision.
 */
#include "pkg/anchoredit/delete_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchoredit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// The 5 before the path agrees with the size in kRow, and the "other size" case below breaks that
// agreement.
const std::string kIdentity = "tavrel.remote/v1:4:5:dir/a.txt";
// Leaves out the local and directory members, so the remote decision on this row also depends on
// both staying false when absent.
const std::string kRow = R"({"ok":true,"placeholder":true,"in_sync":true,"on_disk":0,"modified":0,"usn":"17",)"
                         R"("identity":"tavrel.remote/v1:4:5:dir/a.txt","file_id":"9:12","size":5})";

// Pastes rows in unchanged: "" gives an empty list, and two rows joined by a comma give a list of
// two.
std::string Answer(const std::string& rows) {
  return R"({"schema":"tavrel.cfapi/v1","ok":true,"states":[)" + rows + "]}";
}

TEST(DeleteStateDecoding, TakesOneWholeRowAndRefusesEveryOtherShape) {
  auto good = DecodeAnchorDeleteFileState(Answer(kRow));
  ASSERT_THAT(good, IsOk());
  EXPECT_TRUE(good->sizesKnown);
  EXPECT_EQ(good->state.identity, kIdentity);
  EXPECT_EQ(good->state.file_id, "9:12");
  EXPECT_EQ(good->state.size, 5);

  // Blanks after a JSON value are harmless, and this many push any answer past the limit, so only
  // the length can cause the refusal.
  const std::string big(kDeleteStateMaxBytes, ' ');
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  };
  // Several rows leave out identity and usn as well, yet the expected error names the fault in the
  // case's title, so the missing members must not be reported first. A row that is not ok gives
  // the same error as one without usable byte counts.
  const std::vector<Case> cases = {
      {"too long", Answer(kRow) + big, "file deletion metadata exceeds limit"},
      {"a second value", Answer(kRow) + "{}", "file deletion metadata has trailing data"},
      {"another schema", R"({"schema":"tavrel.cfapi/v2","ok":true,"states":[)" + kRow + "]}",
       "file deletion metadata is incomplete"},
      {"not ok", R"({"schema":"tavrel.cfapi/v1","ok":false,"states":[)" + kRow + "]}",
       "file deletion metadata is incomplete"},
      {"two rows", Answer(kRow + "," + kRow), "file deletion metadata is incomplete"},
      {"no row", Answer(""), "file deletion metadata is incomplete"},
      {"unknown top member", R"({"schema":"tavrel.cfapi/v1","ok":true,"extra":1,"states":[)" + kRow + "]}",
       R"(file deletion metadata: unknown member "extra")"},
      {"unknown row member", Answer(R"({"ok":true,"on_disk":0,"modified":0,"color":"red"})"),
       R"(file deletion state: unknown member "color")"},
      {"a member twice", Answer(R"({"ok":true,"on_disk":0,"on_disk":0,"modified":0})"),
       R"(json: duplicate member "on_disk")"},
      {"no on_disk", Answer(R"({"ok":true,"modified":0})"), "file deletion byte counts are unavailable"},
      {"negative modified", Answer(R"({"ok":true,"on_disk":0,"modified":-1})"),
       "file deletion byte counts are unavailable"},
      {"row not ok", Answer(R"({"ok":false,"on_disk":0,"modified":0})"), "file deletion byte counts are unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DecodeAnchorDeleteFileState(c.answer), FailsWith(c.error));
  }
}

TEST(DeleteStateRemote, OnlyAPlaceholderWithoutBytesThatMatchesItsIdentity) {
  const AnchorDeleteFileState clean = *DecodeAnchorDeleteFileState(Answer(kRow));
  EXPECT_TRUE(AnchorDeleteRemoteState(clean, kIdentity));
  struct Case {
    std::string name;
    std::function<void(AnchorDeleteFileState&)> change;
    // A case names an identity only when the question itself must differ; otherwise it asks with
    // the one that matches kRow.
    std::string identity = kIdentity;
  };
  // The usn must be in canonical form: "017" is refused although it reads as 17, and
  // 9223372036854775808 is one more than a signed 64-bit number holds. An absent size is no match
  // either. "Other identity" leaves the state alone and changes only the question. In "seed
  // identity" both sides say dir/a.txt and still fail, so equality alone is not enough.
  const std::vector<Case> cases = {
      {"bytes on disk", [](AnchorDeleteFileState& s) { s.state.on_disk = 5; }},
      {"modified", [](AnchorDeleteFileState& s) { s.state.modified = 1; }},
      {"not in sync", [](AnchorDeleteFileState& s) { s.state.in_sync = false; }},
      {"local", [](AnchorDeleteFileState& s) { s.state.local = true; }},
      {"a folder", [](AnchorDeleteFileState& s) { s.state.directory = true; }},
      {"no placeholder", [](AnchorDeleteFileState& s) { s.state.placeholder = false; }},
      {"other size", [](AnchorDeleteFileState& s) { s.state.size = 6; }},
      {"no size", [](AnchorDeleteFileState& s) { s.state.size.reset(); }},
      {"sizes unknown", [](AnchorDeleteFileState& s) { s.sizesKnown = false; }},
      {"usn with a leading zero", [](AnchorDeleteFileState& s) { s.state.usn = "017"; }},
      {"usn zero", [](AnchorDeleteFileState& s) { s.state.usn = "0"; }},
      {"usn beyond 64 bits", [](AnchorDeleteFileState& s) { s.state.usn = "9223372036854775808"; }},
      {"other identity", [](AnchorDeleteFileState&) {}, "tavrel.remote/v1:3:5:dir/a.txt"},
      {"seed identity", [](AnchorDeleteFileState& s) { s.state.identity = "dir/a.txt"; }, "dir/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from hiding behind an earlier one.
    AnchorDeleteFileState s = clean;
    c.change(s);
    EXPECT_FALSE(AnchorDeleteRemoteState(s, c.identity));
  }
  // The largest accepted usn, just below the refused value in the table.
  EXPECT_TRUE(AnchorCanonicalUSN("9223372036854775807"));
}

class DeleteContents : public ::testing::Test {
 protected:
  // The caller owns the descriptor. In Open("hello").get() the temporary lives until the end of
  // the full expression, so the file stays open during the whole check.
  base::UniqueFd Open(const std::string& bytes) {
    const fs::path file = dir_ / ("f" + std::to_string(n_++));
    WriteFile(file, bytes);
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // EXPECT rather than ASSERT, because ASSERT can return only from a void function.
    EXPECT_TRUE(fd);
    return fd;
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(DeleteContents, MatchesExactlyTheCountAndTheDigest) {
  // sha1("hello") and sha1("")
  const std::string hello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
  const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  const base::Context bg = base::Context::Background();
  EXPECT_THAT(VerifyAnchorDeleteContents(bg, Open("hello").get(), 5, hello), IsOk());
  EXPECT_THAT(VerifyAnchorDeleteContents(bg, Open("").get(), 0, empty), IsOk());
  const std::string differ = std::string(ErrAnchorDeleteBytesDiffer().Message());
  // Same length as "hello", so only the digest can tell them apart.
  EXPECT_THAT(VerifyAnchorDeleteContents(bg, Open("hellO").get(), 5, hello), FailsWith(differ));
  // A file that grew is seen through the one byte read beyond the size.
  EXPECT_THAT(VerifyAnchorDeleteContents(bg, Open("hello!").get(), 5, hello), FailsWith(differ));
  // Four bytes where five are expected: a file that ends early gives the same error as one with
  // other bytes.
  EXPECT_THAT(VerifyAnchorDeleteContents(bg, Open("hell").get(), 5, hello), FailsWith(differ));
  auto got = VerifyAnchorDeleteContents(bg, Open("hellO").get(), 5, hello);
  ASSERT_FALSE(got);
  // Callers can recognise this error with base::Is, not only by its text.
  EXPECT_TRUE(base::Is(got.error(), ErrAnchorDeleteBytesDiffer()));

  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // Cancelled before the call. The bytes do match, so the error must not claim that they differ.
  cancel();
  auto cancelled = VerifyAnchorDeleteContents(ctx, Open("hello").get(), 5, hello);
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(base::Is(cancelled.error(), ErrAnchorDeleteBytesDiffer()));
  // An invalid descriptor fails while being duplicated and is not reported as differing contents.
  EXPECT_THAT(VerifyAnchorDeleteContents(bg, -1, 5, hello), FailsContaining("duplicate file-delete-content-proof"));
}

// Scripts standing in for the helper: the answer decides, the helper's
// own behaviour is the helper's tests' matter.
class DeleteStateInspection : public ::testing::Test {
 protected:
  // Each body gets its own executable script, so a later helper does not overwrite an earlier one.
  fs::path Helper(const std::string& body) {
    const fs::path script = dir_ / ("helper" + std::to_string(n_++));
    WriteFile(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(DeleteStateInspection, AsksForOneCleanPathAndBoundsTheAnswer) {
  const base::Context bg = base::Context::Background();
  // The helper is asked with the root and given the path on its input.
  const fs::path echo = Helper(
      "[ \"$1 $2 $3\" = \"file-states --root /r\" ] || exit 3; read p; [ \"$p\" = dir/a.txt ] "
      "|| exit 4; printf '%s' '" +
      Answer(kRow) + "'");
  // The script exits with 3 on wrong arguments and with 4 on a wrong input line, which tells the
  // two failures apart.
  auto got = InspectAnchorDeleteFileState(bg, echo, "/r", "dir/a.txt");
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(AnchorDeleteRemoteState(*got, kIdentity));

  // The helper would exit with 4 for these paths, so the expected message shows that the path
  // check decides, not the script.
  for (const std::string bad : {"", "/dir/a.txt", "dir//a.txt", "dir/./a.txt", "a\tb", "a\rb", ".svn/x", "dir\\a"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(InspectAnchorDeleteFileState(bg, echo, "/r", bad), FailsWith("invalid deletion metadata path"));
  }
  // Prints 20000 blanks. That is no JSON value either, but the limit must be the error reported.
  EXPECT_THAT(InspectAnchorDeleteFileState(bg, Helper("head -c 20000 /dev/zero | tr '\\0' ' '"), "/r", "a"),
              FailsWith("file deletion metadata exceeds limit"));
  EXPECT_THAT(InspectAnchorDeleteFileState(bg, Helper("exit 5"), "/r", "a"), FailsContaining("exit status 5"));
}

}  // namespace
}  // namespace tavrel::anchoredit
