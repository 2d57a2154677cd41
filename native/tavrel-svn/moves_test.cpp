// moves_test.cpp: record-move, unschedule-move and unschedule-add of the
// built helper against real working copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

using testing::HelperOptions;
using testing::HelperResult;
namespace fs = std::filesystem;

using testing::kAt;
using testing::kPolish;

class Moves : public testing::WcFixture {
 protected:
  void SetUp() override {
    WcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(CheckoutWith({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"d/f.txt", "f\n"}, {kPolish, "pl\n"}}));
  }
  std::string State(const std::string& state) { return Receipt(R"(,"state":")" + state + "\""); }
  // The status line of svn for rel ("D       a.txt" ...), first column only.
  std::string Column(const std::string& rel) {
    std::string out = Svn({"status", "--depth", "empty", rel + "@"});
    return out.empty() ? std::string() : out.substr(0, 1);
  }
  void MoveOnDisk(const std::string& from, const std::string& to) { fs::rename(at(from), at(to)); }
  // The "Moved To" of svn info for rel, "" when none.
  std::string MovedTo(const std::string& rel) {
    std::string out = Svn({"info", rel + "@"});
    size_t at = out.find("Moved To: ");
    if (at == std::string::npos) return "";
    at += 10;
    return out.substr(at, out.find('\n', at) - at);
  }
};

TEST_F(Moves, RecordMoveThenRepeat) {
  MoveOnDisk(kPolish, "d/" + kAt);
  ExpectOk({"record-move", "--wc", wc(), kPolish, "d/" + kAt}, State("scheduled"));
  EXPECT_EQ(Column(kPolish), "D");
  EXPECT_EQ(Column("d/" + kAt), "A");
  EXPECT_EQ(MovedTo(kPolish), "d/" + kAt);
  // Nothing on disk changed.
  EXPECT_FALSE(fs::exists(at(kPolish)));
  EXPECT_EQ(::tavrel::testing::ReadFile(at("d/" + kAt)), "pl\n");
  ExpectOk({"record-move", "--wc", wc(), kPolish, "d/" + kAt}, State("already_scheduled"));
  // A disposable working copy never takes a repeat as done.
  ExpectUsage({"record-move", "--disposable-wc", wc(), kPolish, "d/" + kAt},
              "source is not a plain missing committed file");
}

TEST_F(Moves, RecordMoveRefusals) {
  const std::string usage = "usage: tavrel-svn record-move --wc|--disposable-wc WC OLD_REL NEW_REL";
  MoveOnDisk("a.txt", "moved.txt");
  fs::create_directory(at("dir.new"));
  fs::remove(at("b.txt"));
  Svn({"copy", "-q", "d", "dcopy"});
  Write("dcopy/new.txt", "n");
  Write("loose.txt", "l");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"record-move", "--wc", wc(), "a.txt"}, usage},
      {{"record-move", "--wc", wc(), "a.txt", "moved.txt", "x"}, usage},
      {{"record-move", "--inspect-wc", wc(), "a.txt", "moved.txt"}, usage},
      {{"record-move", "--wc", wc(), "a.txt", "a.txt"}, "expected two distinct canonical relative data paths"},
      {{"record-move", "--wc", wc(), "a.txt", "../x"}, "expected two distinct canonical relative data paths"},
      // The new path is a folder; the old one still exists.
      {{"record-move", "--wc", wc(), "a.txt", "dir.new"}, "non-regular node or symlink in fixture path"},
      {{"record-move", "--wc", wc(), "d/f.txt", "moved.txt"}, "source must already be absent from disk"},
      // The old path is not a committed file.
      {{"record-move", "--wc", wc(), "never.txt", "moved.txt"}, "source is not a plain missing committed file"},
      // The destination is versioned, or lies in a copied folder.
      {{"record-move", "--wc", wc(), "a.txt", "d/f.txt"}, "destination is not an unversioned regular file"},
      {{"record-move", "--wc", wc(), "a.txt", "dcopy/new.txt"},
       "destination parent is not a plain versioned directory"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  EXPECT_EQ(Column("a.txt"), "!");
  EXPECT_EQ(Column("moved.txt"), "?");
}

TEST_F(Moves, RecordMoveRefusesASpecialSource) {
  fs::create_symlink("a.txt", at("link"));
  Svn({"add", "-q", "link"});
  Svn({"commit", "-q", "-m", "add a link"});
  // The committed node is a link; it goes from disk and a plain file appears.
  fs::remove(at("link"));
  Write("plain.txt", "b\n");
  ExpectUsage({"record-move", "--wc", wc(), "link", "plain.txt"},
              "source metadata describes a special file, not a regular file");
}

// A record-move killed between the library's two steps (the copy of the
// source at the destination is recorded, the source's deletion is not) is
// completed by the next request of the same move; a copy of another file at
// the destination is still refused.
TEST_F(Moves, RecordMoveCompletesItsOwnHalfRecordedMove) {
  MoveOnDisk("a.txt", "d/moved.txt");
  HelperOptions killed;
  killed.env = {std::string("LD_PRELOAD=") + TAVREL_WCEXT_TESTHOOKS,
                "TAVREL_WCEXT_TEST_KILL=move-delete:" + at("a.txt").string()};
  HelperResult r = Helper({"record-move", "--wc", wc(), "a.txt", "d/moved.txt"}, killed);
  ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The half state: the destination is a copy, the source plainly missing.
  Svn({"cleanup"});
  EXPECT_EQ(Column("a.txt"), "!");
  EXPECT_EQ(Svn({"status", "--depth", "empty", "d/moved.txt"}).substr(0, 4), "A  +");
  EXPECT_EQ(MovedTo("a.txt"), "");

  // The library cannot take that copy back: the move is completed as the
  // copy and the source's deletion, and a repeat finds it done.
  ExpectOk({"record-move", "--wc", wc(), "a.txt", "d/moved.txt"}, State("scheduled"));
  EXPECT_EQ(Column("a.txt"), "D");
  EXPECT_EQ(::tavrel::testing::ReadFile(at("d/moved.txt")), "a\n");
  ExpectOk({"record-move", "--wc", wc(), "a.txt", "d/moved.txt"}, State("already_scheduled"));
  ExpectUsage({"record-move", "--disposable-wc", wc(), "a.txt", "d/moved.txt"},
              "source is not a plain missing committed file");
  Svn({"commit", "-q", "-m", "the completed move"});
  EXPECT_NE(Svn({"log", "-v", "-q", "-r", "HEAD"}).find("A /d/moved.txt (from /a.txt:"), std::string::npos);

  // A copy of some other file is nobody's half move.
  fs::remove(at("b.txt"));
  Svn({"copy", "-q", "d/f.txt", "fcopy.txt"});
  ExpectUsage({"record-move", "--wc", wc(), "b.txt", "fcopy.txt"}, "destination is not an unversioned regular file");
  EXPECT_EQ(Svn({"status", "--depth", "empty", "fcopy.txt"}).substr(0, 4), "A  +");
}

// A folder that took the place of a committed file, its replacement
// scheduled: a committed file moved into it is recorded as a move, and one
// commit carries the replacement and the move.
TEST_F(Moves, RecordMoveIntoAFolderThatReplacedAFile) {
  fs::remove(at("b.txt"));
  fs::create_directory(at("b.txt"));
  Svn({"delete", "-q", "--keep-local", "b.txt"});
  Svn({"add", "-q", "--depth", "empty", "b.txt"});
  ASSERT_EQ(Column("b.txt"), "R");
  MoveOnDisk("a.txt", "b.txt/a.txt");
  ExpectOk({"record-move", "--wc", wc(), "a.txt", "b.txt/a.txt"}, State("scheduled"));
  EXPECT_EQ(MovedTo("a.txt"), "b.txt/a.txt");
  Svn({"commit", "-q", "-m", "replaced and moved in"});
  const std::string log = Svn({"log", "-v", "-q", "-r", "HEAD"});
  EXPECT_NE(log.find("R /b.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("A /b.txt/a.txt (from /a.txt:"), std::string::npos) << log;
}

TEST_F(Moves, UnscheduleMove) {
  const std::string usage = "usage: tavrel-svn unschedule-move --wc|--disposable-wc WC OLD_REL NEW_REL";
  MoveOnDisk("a.txt", "d/a2.txt");
  ExpectOk({"record-move", "--wc", wc(), "a.txt", "d/a2.txt"}, State("scheduled"));
  ExpectUsage({"unschedule-move", "--wc", wc(), "a.txt"}, usage);
  ExpectUsage({"unschedule-move", "--wc", wc(), "a.txt", "d/a2.txt"},
              "a path of the scheduled move still exists on disk");
  fs::remove(at("d/a2.txt"));
  ExpectUsage({"unschedule-move", "--wc", wc(), "a.txt", "b2.txt"},
              "source is not deleted and moved to the destination");
  ExpectOk({"unschedule-move", "--wc", wc(), "a.txt", "d/a2.txt"}, State("unscheduled"));
  // Back to a plain missing committed file, and nothing is left at the new path.
  EXPECT_EQ(Column("a.txt"), "!");
  EXPECT_EQ(Column("d/a2.txt"), "");
  EXPECT_EQ(MovedTo("a.txt"), "");
  ExpectOk({"unschedule-move", "--disposable-wc", wc(), "a.txt", "d/a2.txt"}, State("already_unscheduled"));
}

TEST_F(Moves, UnscheduleAddKeepsTheFiles) {
  Write(kAt, "at");
  fs::create_directory(at("newdir"));
  Svn({"add", "-q", "--depth", "empty", kAt + "@", "newdir"});
  ExpectOk({"unschedule-add", "--wc", wc(), kAt, "newdir"}, Plain());
  EXPECT_EQ(Column(kAt), "?");
  EXPECT_EQ(Column("newdir"), "?");
  EXPECT_EQ(::tavrel::testing::ReadFile(at(kAt)), "at");
  EXPECT_TRUE(fs::is_directory(at("newdir")));
}

TEST_F(Moves, UnscheduleAddRefusals) {
  Svn({"copy", "-q", "a.txt", "copied.txt"});
  Svn({"delete", "-q", "b.txt"});
  Write("b.txt", "replaced");
  Svn({"add", "-q", "b.txt"});
  MoveOnDisk(kPolish, "moved.txt");
  ExpectOk({"record-move", "--wc", wc(), kPolish, "moved.txt"}, State("scheduled"));
  Write("plain.txt", "p");
  Svn({"add", "-q", "plain.txt"});
  const std::string not_plain = "not a plain addition without BASE or ancestry";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"unschedule-add", "--wc", wc(), "--depth", "empty", "plain.txt"},
       "unschedule-add takes only selected plain paths"},
      {{"unschedule-add", "--wc", wc(), "--recursive", "plain.txt"}, "unschedule-add takes only selected plain paths"},
      {{"unschedule-add", "--wc", wc(), "--accept", "mine-full", "plain.txt"},
       "unschedule-add takes only selected plain paths"},
      {{"unschedule-add", "--wc", wc()}, "unschedule-add requires selected plain adds"},
      {{"unschedule-add", "--wc", wc(), "copied.txt"}, not_plain},
      {{"unschedule-add", "--wc", wc(), "b.txt"}, not_plain},
      {{"unschedule-add", "--wc", wc(), "moved.txt"}, not_plain},
      {{"unschedule-add", "--wc", wc(), "a.txt"}, not_plain},
      // One refused target stops the whole request before any change.
      {{"unschedule-add", "--wc", wc(), "plain.txt", "copied.txt"}, not_plain},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  EXPECT_EQ(Column("plain.txt"), "A");
}

// A file added and then moved away on disk: the missing addition leaves the
// schedule, while a missing committed file (which has history) stays.
TEST_F(Moves, UnscheduleAddWithdrawsAnAdditionWhoseFileIsGone) {
  Write("plain.txt", "p");
  Svn({"add", "-q", "plain.txt"});
  fs::remove(at("plain.txt"));
  fs::remove(at("a.txt"));
  ASSERT_EQ(Column("plain.txt"), "!");
  ExpectUsage({"unschedule-add", "--wc", wc(), "a.txt"}, "not a plain addition without BASE or ancestry");
  ExpectOk({"unschedule-add", "--wc", wc(), "plain.txt"}, Plain());
  EXPECT_EQ(Column("plain.txt"), "");
  EXPECT_FALSE(fs::exists(at("plain.txt")));
  EXPECT_EQ(Column("a.txt"), "!");
}

TEST_F(Moves, PathsOfANestedWorkingCopyAreRefused) {
  // A second checkout inside the working copy, unversioned in the outer one.
  ASSERT_TRUE(repo_->Checkout(at("nested")).has_value());
  fs::remove(at("nested/a.txt"));
  MoveOnDisk("b.txt", "nested/b.txt");
  Write("nested/new.txt", "n");
  svntest::SvnOptions in_nested;
  in_nested.cwd = at("nested");
  ASSERT_TRUE(repo_->SvnOk({"add", "-q", "new.txt"}, in_nested).has_value());
  Write("loose.txt", "l");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"record-move", "--wc", wc(), "nested/a.txt", "loose.txt"}, "source belongs to another WC"},
      {{"record-move", "--wc", wc(), "b.txt", "nested/b.txt"}, "destination belongs to another WC"},
      {{"unschedule-move", "--wc", wc(), "nested/a.txt", "gone.txt"}, "source belongs to another WC"},
      {{"unschedule-add", "--wc", wc(), "nested/new.txt"}, "add belongs to another WC"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  EXPECT_EQ(Column("b.txt"), "!");
}

TEST_F(Moves, AllThreeTakeTheWriterGuard) {
  MoveOnDisk("a.txt", "moved.txt");
  Write("plain.txt", "p");
  Svn({"add", "-q", "plain.txt"});
  ::tavrel::testing::WriteFile(at(".svn/tavrel-native-writer-v1"), "tavrel.native-writer/v1\ncommit-1\n");
  const std::string blocked = "unfinished native commit requires receipt recovery before mutation";
  ExpectUsage({"record-move", "--wc", wc(), "a.txt", "moved.txt"}, blocked);
  ExpectUsage({"unschedule-move", "--wc", wc(), "a.txt", "moved.txt"}, blocked);
  ExpectUsage({"unschedule-add", "--wc", wc(), "plain.txt"}, blocked);
  EXPECT_EQ(Column("a.txt"), "!");
  EXPECT_EQ(Column("plain.txt"), "A");
}

}  // namespace
}  // namespace tavrel::svnhelper
