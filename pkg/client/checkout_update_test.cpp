// Checkout and update against real repositories on both roads, and the
// readers of an update receipt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/ops_test_support.hpp"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using base::ErrorText;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// Non-ASCII name, stored as UTF-8 bytes; a road that decoded or re-encoded paths wrongly would
// miss the file or report it under another name.
constexpr char kPolishCheckoutFile[] = "łódź.txt";
// Svn takes the text after the last "@" of a target as a peg revision, so unescaped this name
// would mean "x" at revision "y.txt".
constexpr char kAtCheckoutFile[] = "x@y.txt";

// The parameter picks the road: helper_road() tells a test which one it runs on, so expectations
// that hold for one road alone sit behind it.
class CheckoutUpdateTest : public testing::RoadTest {};

// Walks one working copy through three revisions: a fresh checkout at 1, an update to 2, then a
// second Checkout on the same folder that has to carry it to 3.
TEST_P(CheckoutUpdateTest, CheckoutUpdateAndResume) {
  TAVREL_REQUIRE_HELPER_WORDS("checkout", "update", "cleanup", "info", "update_changes");
  ASSERT_TRUE(repo_->Commit({{std::string("d/") + kPolishCheckoutFile, "1\n"}, {kAtCheckoutFile, "1\n"}}));
  auto c = MakeClient();
  // The test does not create the parent folder "new" itself, so the checkout is asked for a path
  // two levels down.
  std::string wc = (repo_->dir() / "new" / "wc").string();
  auto co = c->Checkout(ctx_, repo_->url(), wc);
  ASSERT_TRUE(co) << co.error().Message();
  EXPECT_EQ(ReadFile(wc + "/" + kAtCheckoutFile), "1\n");
  // Leaves an unversioned folder in the working copy, so the update and the resume below both run
  // with it present.
  std::filesystem::create_directories(wc + "/.tavrel");

  // Revision 2 changes one file and adds another, which gives the receipt one "U" and one "A" to
  // report.
  ASSERT_TRUE(repo_->Commit({{std::string("d/") + kPolishCheckoutFile, "2\n"}, {"new.txt", "n\n"}}));
  auto up = c->Update(ctx_, wc);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(ReadFile(wc + "/d/" + kPolishCheckoutFile), "2\n");
  // Only a helper receipt can be read for changes. The plain road returns svn's own text, for
  // which ok must be false, hence the comparison with helper_road().
  auto [changes, ok] = UpdateChanges(*up);
  EXPECT_EQ(ok, helper_road()) << *up;
  if (helper_road()) {
    EXPECT_EQ(changes,
              (std::map<std::string, std::string>{{std::string("d/") + kPolishCheckoutFile, "U"}, {"new.txt", "A"}}));
    EXPECT_THAT(*up, HasSubstr(R"("revision":2)"));
  }

  // Resuming with a trailing "/" on the URL cleans up and updates.
  ASSERT_TRUE(repo_->Commit({{kAtCheckoutFile, "3\n"}}));
  auto again = c->Checkout(ctx_, repo_->url() + "/", wc);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadFile(wc + "/" + kAtCheckoutFile), "3\n");
  if (helper_road()) {
    // "d" lies in the same repository but is not the URL this folder was checked out from; the
    // resume must refuse it instead of moving the working copy to another URL.
    EXPECT_EQ(ErrorText(c->Checkout(ctx_, repo_->UrlOf("d"), wc)),
              "native checkout resume URL does not match working copy");
  }
}

// Starts from a working copy that holds only its root and brings in single paths, first through
// FetchSparsePath and then through UpdateDepthEmpty.
TEST_P(CheckoutUpdateTest, SparseCheckoutFetchAndDepthEmptyUpdates) {
  TAVREL_REQUIRE_HELPER_WORDS("checkout", "update", "info", "sparse_checkout_v1", "sparse_update_parents_v1",
                              "update_changes");
  ASSERT_TRUE(repo_->Commit(
      {{std::string("d/e/") + kPolishCheckoutFile, "1\n"}, {kAtCheckoutFile, "1\n"}, {"other.txt", "o\n"}}));
  auto c = MakeClient();
  std::string wc = (repo_->dir() / "sparse").string();
  auto co = c->CheckoutDepthEmpty(ctx_, repo_->url(), wc);
  ASSERT_TRUE(co) << co.error().Message();
  EXPECT_FALSE(std::filesystem::exists(wc + "/" + kAtCheckoutFile));
  std::filesystem::create_directories(wc + "/.tavrel");
  // Unlike Checkout, the depth-empty form has no resume: a second call on the same folder is an
  // error.
  EXPECT_EQ(ErrorText(c->CheckoutDepthEmpty(ctx_, repo_->url(), wc)),
            "sparse checkout refuses an existing working copy");

  // Neither "d" nor "d/e" is in the working copy yet, so the fetch has to bring in the parent
  // folders before it can reach the file.
  auto f = c->FetchSparsePath(ctx_, wc, wc + "/d/e/" + kPolishCheckoutFile);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadFile(wc + "/d/e/" + kPolishCheckoutFile), "1\n");
  // The root itself does not count as a path inside the working copy.
  EXPECT_EQ(ErrorText(c->FetchSparsePath(ctx_, wc, wc)), "sparse fetch requires one path inside the working copy");
  EXPECT_EQ(ErrorText(c->FetchSparsePath(ctx_, "rel", wc)),
            "sparse fetch requires absolute working-copy and target paths");

  // Targets may be absolute or relative to the working copy; one of each is passed. Both were
  // absent before, so both are reported as "A" below, not "U".
  auto u = c->UpdateDepthEmpty(ctx_, wc, {wc + "/" + kAtCheckoutFile, "other.txt"});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(ReadFile(wc + "/" + kAtCheckoutFile), "1\n");
  EXPECT_EQ(ReadFile(wc + "/other.txt"), "o\n");
  if (helper_road()) {
    auto [changes, ok] = UpdateChanges(*u);
    ASSERT_TRUE(ok) << *u;
    EXPECT_EQ(changes, (std::map<std::string, std::string>{{kAtCheckoutFile, "A"}, {"other.txt", "A"}}));
    // Only the root: no update runs at all.
    auto none = c->UpdateDepthEmpty(ctx_, wc, {wc});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
  }
}

TEST(UpdateReaders, ChangesAndConflicts) {
  // Left without its closing brace, so that each case can append its own members and close the
  // object.
  const std::string ok_head = R"({"schema":"tavrel.native-svn/v1","ok":true,)";
  struct Case {
    std::string text;
    bool ok;
    std::map<std::string, std::string> changes;
  };
  // A path listed twice keeps its last action: "a" with "A" then "D" yields "D". Keys match in any
  // letter case. A null or missing list, an unknown action, a path that climbs out, another
  // schema, ok set to false and plain svn text are all refused, whereas an empty list is a valid
  // answer.
  const Case cases[] = {
      {ok_head + R"("changes":[]})", true, {}},
      {ok_head + R"("changes":[{"path":"a","action":"A"},{"path":"a","action":"D"},{"path":"b/c","action":"U"}]})",
       true,
       {{"a", "D"}, {"b/c", "U"}}},
      {R"({"SCHEMA":"tavrel.native-svn/v1","Ok":true,"Changes":[{"PATH":"a","Action":"U"}]})", true, {{"a", "U"}}},
      {ok_head + R"("changes":null})", false, {}},
      {ok_head + R"("revision":1})", false, {}},
      {ok_head + R"("changes":[{"path":"a","action":"M"}]})", false, {}},
      {ok_head + R"("changes":[{"path":"../a","action":"A"}]})", false, {}},
      {R"({"schema":"tavrel.native-svn/v2","ok":true,"changes":[]})", false, {}},
      {R"({"schema":"tavrel.native-svn/v1","ok":false,"changes":[]})", false, {}},
      {"A    file.txt\nUpdated to revision 3.\n", false, {}},
  };
  for (const Case& c : cases) {
    auto [changes, ok] = UpdateChanges(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    // Compared for refused texts too: a refusal must come with an empty map.
    EXPECT_EQ(changes, c.changes) << c.text;
  }
  // UpdateConflicts passes paths on as they stand, "../not-checked" included; rejecting such a
  // path is left to CheckUpdateReceipt.
  auto [conf, ok] = UpdateConflicts(ok_head + R"("conflicts":["a/b","../not-checked"]})");
  EXPECT_TRUE(ok);
  EXPECT_EQ(conf, (std::vector<std::string>{"a/b", "../not-checked"}));
  // An empty list means no conflicts and is ok; a receipt without the list gives no answer, so ok
  // is false.
  EXPECT_TRUE(UpdateConflicts(ok_head + R"("conflicts":[]})").second);
  EXPECT_FALSE(UpdateConflicts(ok_head + R"("changes":[]})").second);
}

// The paths an update left out are read only from a helper receipt, and
// only as the helper writes them: below a clean folder path, ending in the
// administrative name.
TEST(UpdateReceiptReaders, LeftOutPaths) {
  const std::string head = R"({"schema":"tavrel.native-svn/v1","ok":true,"revision":3,"conflicts":[],"changes":[])";
  // UpdateLeftOut has no ok flag, so an absent, null, empty or refused list all come back as an
  // empty vector. One bad entry voids the whole list: "deep/.svn" is dropped along with
  // "deep/notes.txt".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {head + R"(,"left_out":["deep/.svn",".svn","a/b/.svn"]})", {"deep/.svn", ".svn", "a/b/.svn"}},
      {head + "}", {}},
      {head + R"(,"left_out":[]})", {}},
      {head + R"(,"left_out":null})", {}},
      {head + R"(,"left_out":["deep/.svn","deep/notes.txt"]})", {}},
      {head + R"(,"left_out":["../up/.svn"]})", {}},
      {head + R"(,"left_out":["/abs/.svn"]})", {}},
      {head + R"(,"left_out":["a//b/.svn"]})", {}},
      {head + R"(,"left_out":["a\\b/.svn"]})", {}},
      {head + R"(,"left_out":[7]})", {}},
      {R"({"schema":"tavrel.native-svn/v1","ok":false,"left_out":["deep/.svn"]})", {}},
      {"Skipped 'deep/.svn'\n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(UpdateLeftOut(text), want) << text;
}

// Covers the strict check that a receipt must pass as a whole, with a separate error text for the
// revision, the conflicts and the changes.
TEST(UpdateReceiptCheck, RefusesWhatIsNotProof) {
  const std::string head = R"({"schema":"tavrel.native-svn/v1","ok":true,)";
  // The revision limit is 2^53 - 1, the largest integer below which a double still tells
  // neighbours apart: 9007199254740991 passes and the next number fails. A fraction, null, a
  // negative number and a missing member share one error.
  const std::pair<std::string, std::string> cases[] = {
      {head + R"("revision":3,"changes":[],"conflicts":[]})", ""},
      {head + R"("revision":9007199254740991,"changes":[],"conflicts":[]})", ""},
      {head + R"("revision":9007199254740992,"changes":[],"conflicts":[]})", "native SVN: invalid revision receipt"},
      {head + R"("revision":3.5,"changes":[],"conflicts":[]})", "native SVN: invalid revision receipt"},
      {head + R"("revision":null,"changes":[],"conflicts":[]})", "native SVN: invalid revision receipt"},
      {head + R"("revision":-1,"changes":[],"conflicts":[]})", "native SVN: invalid revision receipt"},
      {head + R"("changes":[],"conflicts":[]})", "native SVN: invalid revision receipt"},
      {head + R"("revision":3,"changes":[]})", "native SVN: missing conflict list"},
      {head + R"("revision":3,"changes":[],"conflicts":["../up"]})", "native SVN: invalid conflict path"},
      {head + R"("revision":3,"changes":[],"conflicts":["a\\b"]})", "native SVN: invalid conflict path"},
      {head + R"("revision":3,"changes":null,"conflicts":[]})", "native SVN: missing or invalid incoming changes"},
      {head + R"("revision":3,"changes":[{"path":"a","action":"X"}],"conflicts":[]})",
       "native SVN: missing or invalid incoming changes"},
  };
  for (const auto& [text, want] : cases) {
    // The decode result is dereferenced unchecked, so every text in the table must be well-formed
    // JSON. An empty expected text stands for success.
    auto r = CheckUpdateReceipt(*base::json::Decode(text));
    EXPECT_EQ(ErrorText(r), want) << text;
  }
  // The output is compact with sorted keys, other members kept.
  auto r = CheckUpdateReceipt(
      *base::json::Decode(head + R"("revision":3,"extra":{"z":1,"a":2},"changes":[],"conflicts":[]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r,
      R"({"changes":[],"conflicts":[],"extra":{"a":2,"z":1},"ok":true,"revision":3,"schema":"tavrel.native-svn/v1"})");
}

// Bool() supplies false and true, so each TEST_P above runs once per road; RoadName puts the road
// into the test's name.
INSTANTIATE_TEST_SUITE_P(Roads, CheckoutUpdateTest, ::testing::Bool(), testing::RoadName);

}  // namespace
}  // namespace tavrel::client
