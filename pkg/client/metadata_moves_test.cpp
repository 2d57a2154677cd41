/*
 * Tests the move calls at three depths: the path rule alone, the client against a scripted helper,
 * and the client against a real helper and repository. The scripted cases fix the error texts and
 * show which inputs never start a process. The last case records a move, commits it and then has
 * both roads prove it from the log.
 */
#include "pkg/client/metadata_moves.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

using testing::OpsTest;
class MetadataMovesTest : public OpsTest {};

TEST(ValidMovePathTest, Table) {
  // "d/.svnx" shows that a reserved name is refused only as a whole segment, not as a prefix.
  for (const char* ok : {"a", "a/b.txt", "d/.svnx"}) EXPECT_TRUE(ValidMovePath(ok)) << ok;
  for (const char* bad : {"", ".", "/a", "a/", "a//b", "a/../b", "a\\b", "a:b", "d/.SVN/x", ".Tavrel"}) {
    EXPECT_FALSE(ValidMovePath(bad)) << bad;
  }
}

TEST_F(MetadataMovesTest, RefusalsBeforeAnyProcess) {
  // The script would fail if it were started, but the run count at the end is what proves that it
  // never was.
  auto c = Script("exit 1");
  const std::string wc = dir_.path().string();
  const std::string invalid =
      "native SVN move: explicit absolute executable/WC and distinct relative data paths required";
  EXPECT_EQ(c->RecordMove(ctx_, wc, "a", "a").error().Message(), invalid);
  EXPECT_EQ(c->RecordMove(ctx_, wc, "a", "/b").error().Message(), invalid);
  EXPECT_EQ(c->RecordMove(ctx_, wc, "a", "b/").error().Message(), invalid);
  EXPECT_EQ(c->RecordMove(ctx_, "rel", "a", "b").error().Message(), invalid);
  EXPECT_THAT(c->UnscheduleMove(ctx_, wc, "a", "d/.sVn").error().Message(),
              ::testing::StartsWith("native SVN unschedule: explicit absolute"));
  EXPECT_EQ(c->VerifyCommittedMove(ctx_, wc, "a", "a").error().Message(), "invalid move receipt paths");
  EXPECT_EQ(Runs(), 0);
}

TEST_F(MetadataMovesTest, ReceiptAndOutputCaps) {
  const std::string wc = dir_.path().string();
  // The schema and state are right here, so ok being false is the only ground for refusal.
  auto bad = Script(R"(echo '{"schema":"tavrel.native-svn/v1","ok":false,"state":"scheduled"}')");
  auto r = bad->RecordMove(ctx_, wc, "a", "b");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("native SVN move returned invalid receipt (no delete/add fallback): "));
  // The 70000 bytes of filler pass the 65536 cap, so the good receipt behind them does not help.
  auto big = Script(
      R"(head -c 70000 /dev/zero | tr '\0' x; echo '{"schema":"tavrel.native-svn/v1","ok":true,"state":"scheduled"}')");
  auto t = big->RecordMove(ctx_, wc, "a", "b");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Message(), ::testing::StartsWith("native SVN move \"a\" -> \"b\" (no delete/add fallback): "));
  EXPECT_THAT(t.error().Message(), ::testing::HasSubstr("output truncated"));
}

TEST_F(MetadataMovesTest, RealHelperRecordCommitAndProve) {
  TAVREL_NEED_HELPER_FEATURE("update_changes");
  TAVREL_NEW_REPO(repo);
  ASSERT_TRUE(repo.Commit({{"d/a.txt", "a"}, {"d/keep.txt", "k"}}).has_value());
  const auto wc = repo.dir() / "wc";
  ASSERT_TRUE(repo.Checkout(wc).has_value());
  std::filesystem::create_directory(wc / ".tavrel");
  // The file is renamed on disk first; record-move then only brings the metadata into line.
  std::filesystem::rename(wc / "d" / "a.txt", wc / "d" / "b.txt");
  auto c = Real();
  auto state = c->RecordMove(ctx_, wc.string(), "d/a.txt", "d/b.txt");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, "scheduled");
  // Recording the same pair twice succeeds and differs only in the state returned.
  auto again = c->RecordMove(ctx_, wc.string(), "d/a.txt", "d/b.txt");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "already_scheduled");
  ASSERT_TRUE(repo.SvnOk({"commit", "-m", "move", wc.string()}).has_value());
  ASSERT_TRUE(repo.SvnOk({"update", wc.string()}).has_value());
  auto proved = c->VerifyCommittedMove(ctx_, wc.string(), "d/a.txt", "d/b.txt");
  ASSERT_TRUE(proved) << proved.error().Message();
  EXPECT_TRUE(*proved);
  auto cli = Cli();
  auto by_cli = cli->VerifyCommittedMove(ctx_, wc.string(), "d/a.txt", "d/b.txt");
  ASSERT_TRUE(by_cli) << by_cli.error().Message();
  EXPECT_TRUE(*by_cli);
  // A file that was not moved is not proved.
  auto keep = c->VerifyCommittedMove(ctx_, wc.string(), "d/x.txt", "d/keep.txt");
  ASSERT_TRUE(keep) << keep.error().Message();
  // d/keep.txt came in as a plain addition, so its revision shows no copy from d/x.txt: the answer
  // is false, not an error.
  EXPECT_FALSE(*keep);
}

}  // namespace
}  // namespace tavrel::client
