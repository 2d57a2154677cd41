// Working-copy operations, log, revision, conflicts and cat against real
// repositories, on the helper road and the svn command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pkg/base/format.hpp"
#include "pkg/client/ops_test_support.hpp"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using base::ErrorText;

// Spaces and letters outside ASCII check that names pass unchanged through arguments, receipts and
// XML.
constexpr char kPolishWcFile[] = "zażółć gęślą.txt";
// To svn this name reads as file "b" at peg revision 2, so it shows whether targets are protected
// from that reading.
constexpr char kAtWcFile[] = "b@2.txt";

class WcOpsTest : public testing::RoadTest {};

// Indexes entries by path; of two with the same path the later wins. Reading a missing path with
// [] inserts an empty entry, so an absent file fails the comparison of its item instead of
// crashing the test.
std::map<std::string, StatusEntry> ByPath(const std::vector<StatusEntry>& v) {
  std::map<std::string, StatusEntry> m;
  for (const auto& e : v) m[e.Path] = e;
  return m;
}

// The reader of the helper's written status elements takes exactly what it
// reads as the parser's reader would, and declines every other text.
TEST(WrittenStatusEntryTest, ReadsTheWrittenFormAsTheParserAndDeclinesTheRest) {
  const struct {
    std::string text;
    bool written;
  } cases[] = {
      {R"({"path":"a/b.txt","item":"normal","props":"none"})", true},
      {R"({"path":"zażółć gęślą.txt","item":"unversioned","props":"none"})", true},
      {R"({"path":"c","item":"modified","props":"modified","conflicted":true})", true},
      {R"({"path":".","item":"normal","props":"none"})", true},
      {R"({"path":"","item":"","props":""})", true},
      // Escapes, members the plain run does not write, other orders, spaces.
      {R"({"path":"a\"b","item":"normal","props":"none"})", false},
      {R"({"path":"\u0061","item":"normal","props":"none"})", false},
      {R"({"path":"a","item":"normal","props":"none","conflicted":false})", false},
      {R"({"path":"a","item":"normal","props":"none","kind":"file"})", false},
      {R"({"item":"normal","path":"a","props":"none"})", false},
      {R"({"path":"a","item":"normal"})", false},
      {R"({"path": "a","item":"normal","props":"none"})", false},
      {R"({"path":"a","item":"normal","props":"none"} )", false},
      {R"({"path":"a","item":null,"props":"none"})", false},
      {R"({"path":"a","item":"normal","props":"none","conflicted":true,"x":1})", false},
  };
  for (const auto& c : cases) {
    std::vector<StatusEntry> got;
    ASSERT_EQ(detail::ReadWrittenStatusEntry(c.text, got), c.written) << c.text;
    if (!c.written) {
      // A declined text must leave the list as it was, or a later decoding of the same element
      // could add it twice.
      EXPECT_TRUE(got.empty()) << c.text;
      continue;
    }
    auto v = base::json::Decode(c.text);
    ASSERT_TRUE(v) << c.text;
    std::vector<StatusEntry> want;
    // For the root both readers store nothing, so that case compares two empty lists.
    if (auto e = detail::NativeStatusEntry(*v)) want.push_back(*e);
    EXPECT_EQ(got, want) << c.text;
  }
}

TEST_P(WcOpsTest, ScheduleStatusPropertiesCommitAndInfo) {
  TAVREL_REQUIRE_HELPER_WORDS("add", "status", "propset", "propget", "info", "commit", "commit_targets_stdin_v1");
  std::string wc = CheckoutWC();
  auto c = MakeClient();
  std::filesystem::create_directories(wc + "/dir");
  WriteFile(wc + "/dir/" + kPolishWcFile, "p\n");
  WriteFile(wc + "/" + kAtWcFile, "a\n");

  // Mixes absolute and relative paths on purpose, as both must end up relative to the root. The
  // file inside dir is named as well, because adding a folder does not add its contents.
  auto add = c->Add(ctx_, wc, {wc + "/dir", "dir/" + std::string(kPolishWcFile), wc + "/" + kAtWcFile});
  ASSERT_TRUE(add) << add.error().Message();
  // Only the root: nothing runs on the helper road, "." on the command line.
  ASSERT_TRUE(c->Add(ctx_, wc, {wc}) || !helper_road());

  auto st = c->Status(ctx_, wc, {});
  ASSERT_TRUE(st) << st.error().Message();
  auto m = ByPath(*st);
  EXPECT_EQ(m["dir/" + std::string(kPolishWcFile)].Item, "added");
  EXPECT_EQ(m[kAtWcFile].Item, "added");
  EXPECT_FALSE(m[kAtWcFile].Conflicted);
  // The whole tree: the root entry only on the command line.
  EXPECT_EQ(m.contains("."), !helper_road());

  auto one = c->Status(ctx_, wc, {wc + "/" + kAtWcFile});
  ASSERT_TRUE(one) << one.error().Message();
  // A named path brings back exactly one entry, which shows that neither siblings nor the root
  // come along.
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (StatusEntry{kAtWcFile, "added", "none", false}));

  auto ps = c->PropSet(ctx_, wc, "tavrel:mark", "v1", {"dir/" + std::string(kPolishWcFile), kAtWcFile});
  ASSERT_TRUE(ps) << ps.error().Message();
  auto pl = c->PropList(ctx_, wc, "tavrel:mark");
  ASSERT_TRUE(pl) << pl.error().Message();
  // Comparing the whole map also proves that folders and the root, which lack the property, are
  // not listed.
  EXPECT_EQ(*pl, (PropertyMap{{"dir/" + std::string(kPolishWcFile), true}, {kAtWcFile, true}}));

  // The refusal comes before the choice of road, so the exact text is the same on both.
  EXPECT_EQ(ErrorText(c->PropSet(ctx_, wc, "x:y", "v", {})), "svn propset refused: empty path list");
  EXPECT_EQ(ErrorText(c->PropDel(ctx_, wc, "x:y", {})), "svn propdel refused: empty path list");

  auto commit =
      CommitPaths(*c, ctx_, wc, {wc + "/dir", "dir/" + std::string(kPolishWcFile), kAtWcFile}, "first: zażółć");
  ASSERT_TRUE(commit) << commit.error().Message();
  // The repository starts at revision 0, so 1 means that the folder and both files went in with a
  // single commit.
  EXPECT_EQ(*repo_->Youngest(), 1);

  auto info = c->GetInfo(ctx_, wc + "/" + kAtWcFile);
  ASSERT_TRUE(info) << info.error().Message();
  // The URL must end in the full name; had "@2.txt" been taken as a peg revision, another item or
  // none would be described.
  EXPECT_THAT(*info, HasSubstr("URL: " + repo_->url() + "/" + kAtWcFile + "\n"));
  EXPECT_THAT(*info, HasSubstr("Repository Root: " + repo_->url() + "\n"));
  EXPECT_THAT(*info, HasSubstr("Last Changed Rev: 1\n"));

  // A folder two levels below the root.
  std::filesystem::create_directories(wc + "/dir/sub");
  ASSERT_TRUE(c->Add(ctx_, wc, {"dir/sub"}));
  auto rev = c->Revision(ctx_, wc + "/dir/" + kPolishWcFile);
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(*rev, 1);
  // A URL instead of a working-copy path asks the repository, whose newest revision is still 1
  // because the added dir/sub was not committed.
  auto head = c->Revision(ctx_, repo_->url());
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, 1);

  // Property removal, deletion and revert.
  ASSERT_TRUE(c->PropDel(ctx_, wc, "tavrel:mark", {kAtWcFile}));
  // Only the local removal is visible here: the other file keeps its mark, and nothing has been
  // committed since.
  pl = c->PropList(ctx_, wc, "tavrel:mark");
  ASSERT_TRUE(pl);
  EXPECT_EQ(*pl, (PropertyMap{{"dir/" + std::string(kPolishWcFile), true}}));
  ASSERT_TRUE(c->Delete(ctx_, wc, {wc + "/dir/" + kPolishWcFile}));
  EXPECT_FALSE(std::filesystem::exists(wc + "/dir/" + kPolishWcFile));
  // One call undoes two kinds of change: the scheduled deletion, which must bring the file back to
  // disk, and the removed property.
  ASSERT_TRUE(c->Revert(ctx_, wc, {"dir/" + std::string(kPolishWcFile), kAtWcFile}));
  st = c->Status(ctx_, wc, {"dir/" + std::string(kPolishWcFile), kAtWcFile});
  ASSERT_TRUE(st) << st.error().Message();
  m = ByPath(*st);
  EXPECT_EQ(m["dir/" + std::string(kPolishWcFile)].Item, "normal");
  EXPECT_TRUE(std::filesystem::exists(wc + "/dir/" + kPolishWcFile));
  EXPECT_EQ(m[kAtWcFile].Item, "normal");
  ASSERT_TRUE(c->Cleanup(ctx_, wc));
}

TEST_P(WcOpsTest, InfoOutsideAnyWorkingCopy) {
  TAVREL_REQUIRE_HELPER_WORDS("info");
  // Only the helper's wording is fixed; on the command line the text is svn's own.
  if (!helper_road()) GTEST_SKIP() << "svn's own message";
  auto c = MakeClient();
  EXPECT_EQ(ErrorText(c->GetInfo(ctx_, repo_->dir().string())), "native info target is not a working copy");
}

TEST_P(WcOpsTest, LogMessagesAndHelperLogTargets) {
  TAVREL_REQUIRE_HELPER_WORDS("log", "info");
  // Both commits come before the checkout, so the working-copy paths used below exist on disk at
  // revision 2.
  ASSERT_TRUE(repo_->Commit({{std::string("a/") + kPolishWcFile, "1"}}, "pierwszy: żółw"));
  ASSERT_TRUE(repo_->Commit({{kAtWcFile, "2"}}, "second"));
  std::string wc = CheckoutWC();
  auto c = MakeClient();
  auto msgs = c->LogMessages(ctx_, repo_->url(), 1, 2);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Revision, 1);
  EXPECT_EQ((*msgs)[0].Message, "pierwszy: żółw");
  EXPECT_FALSE((*msgs)[0].Date.empty());
  EXPECT_EQ((*msgs)[1].Message, "second");
  // A file with "@" by its working-copy path.
  auto at = c->LogMessages(ctx_, wc + "/" + kAtWcFile, 1, 2);
  ASSERT_TRUE(at) << at.error().Message();
  // The range covers both revisions, but only the second touched this file, so one message is
  // left.
  ASSERT_EQ(at->size(), 1u);
  EXPECT_EQ((*at)[0].Revision, 2);
  // A start after the end, and below a start at revision 0, must give a successful empty list;
  // reading through the result would not work on an error.
  EXPECT_TRUE(c->LogMessages(ctx_, repo_->url(), 5, 4)->empty());
  EXPECT_TRUE(c->LogMessages(ctx_, repo_->url(), 0, 4)->empty());
  if (helper_road()) {
    auto root = c->NativeLog(ctx_, wc, "HEAD:1");
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(root->size(), 2u);
    auto file = c->NativeLog(ctx_, wc + "/a/" + kPolishWcFile, "HEAD:1");
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_EQ(file->size(), 1u);
    EXPECT_EQ(file->front().Revision, 1);
    // The first target exists but is no working copy and the second is not absolute; both get the
    // same refusal.
    EXPECT_EQ(ErrorText(c->NativeLog(ctx_, repo_->dir().string(), "HEAD")),
              "native log requires URL or managed WC target");
    EXPECT_EQ(ErrorText(c->NativeLog(ctx_, "relative/path", "HEAD")), "native log requires URL or managed WC target");
  }
}

TEST_P(WcOpsTest, RevisionOfAnEmptyOutputFailsToParse) {
  if (helper_road()) GTEST_SKIP() << "command-line parse";
  tavrel::testing::TempDir tmp;
  std::string svn = (tmp.path() / "svn").string();
  // The script succeeds and prints nothing, so the error can only come from parsing the empty
  // text, not from the run.
  WriteFile(svn, "#!/bin/sh\nexit 0\n");
  ::chmod(svn.c_str(), 0755);
  Options o;
  o.SvnPath = svn;
  auto c = MakeClient(o);
  EXPECT_EQ(ErrorText(c->Revision(ctx_, "file:///x")), "parse revision \"\": invalid syntax");
  // Rewrites the script in place and counts on the execute permission set above staying with the
  // file.
  WriteFile(svn, "#!/bin/sh\necho 42\n");
  EXPECT_EQ(*c->Revision(ctx_, "file:///x"), 42);
}

TEST_P(WcOpsTest, TextConflictDetailsAndResolve) {
  TAVREL_REQUIRE_HELPER_WORDS("info", "update", "resolve", "update_changes");
  const std::string file = std::string("a/") + kPolishWcFile;
  ASSERT_TRUE(repo_->Commit({{file, "base\n"}}));
  std::string wc = CheckoutWC();
  // The order makes the conflict: the working copy is at revision 1, revision 2 changes the same
  // line, and the local edit follows, so the update cannot merge.
  ASSERT_TRUE(repo_->Commit({{file, "theirs\n"}}));
  WriteFile(wc + "/" + file, "mine\n");
  auto c = MakeClient();
  auto up = c->Update(ctx_, wc);
  ASSERT_TRUE(up) << up.error().Message();
  if (helper_road()) {
    // The update output is read for conflicts only on the helper road; status checks the result on
    // both.
    auto [conflicts, ok] = UpdateConflicts(*up);
    ASSERT_TRUE(ok) << *up;
    EXPECT_EQ(conflicts, std::vector<std::string>{file});
  }
  auto st = c->Status(ctx_, wc, {file});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->size(), 1u);
  EXPECT_TRUE((*st)[0].Conflicted);

  auto d = c->ConflictDetails(ctx_, wc, wc + "/" + file);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->size(), 1u);
  // The side files are named after revision 1, which the edit was based on, the local text, and
  // the incoming revision 2.
  EXPECT_EQ((*d)[0], (ConflictDetail{"text", file + ".r1", file + ".mine", file + ".r2"}));
  EXPECT_EQ(ErrorText(c->ConflictDetails(ctx_, wc, wc)), "conflict inspection requires one WC file");

  auto clean = c->ConflictDetails(ctx_, wc, "a");
  ASSERT_TRUE(clean) << clean.error().Message();
  // A path without conflicts gives an empty list and no error, so callers must test the list and
  // not only the result.
  EXPECT_TRUE(clean->empty());

  ASSERT_TRUE(c->Resolve(ctx_, wc, {file}, "theirs-full"));
  // "theirs-full" takes the incoming text whole, so the local "mine" is gone from disk as well as
  // the conflict mark.
  EXPECT_EQ(ReadFile(wc + "/" + file), "theirs\n");
  st = c->Status(ctx_, wc, {file});
  ASSERT_TRUE(st);
  EXPECT_FALSE((*st)[0].Conflicted);
}

TEST_P(WcOpsTest, CatToWritesTheFile) {
  TAVREL_REQUIRE_HELPER_WORDS("cat");
  ASSERT_TRUE(repo_->Commit({{kAtWcFile, "content @\n"}, {kPolishWcFile, "ł\n"}}));
  auto c = MakeClient();
  std::string out = (repo_->dir() / "out.txt").string();
  if (!helper_road()) {
    // This operation has no command-line counterpart, so that road must refuse with this exact
    // text.
    EXPECT_EQ(ErrorText(c->CatTo(ctx_, repo_->UrlOf(kAtWcFile), out)), "native cat is not enabled on this platform");
    return;
  }
  ASSERT_TRUE(c->CatTo(ctx_, repo_->UrlOf(kAtWcFile), out));
  EXPECT_EQ(ReadFile(out), "content @\n");
  std::string out2 = (repo_->dir() / "out2.txt").string();
  ASSERT_TRUE(c->CatTo(ctx_, repo_->UrlOf(kPolishWcFile), out2));
  EXPECT_EQ(ReadFile(out2), "ł\n");
}

// The boolean parameter runs every TEST_P case of the fixture twice, once per road, and RoadName
// labels the runs.
INSTANTIATE_TEST_SUITE_P(Roads, WcOpsTest, ::testing::Bool(), testing::RoadName);

}  // namespace
}  // namespace tavrel::client
