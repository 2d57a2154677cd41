// local_tree_test.cpp: local-tree of the built helper against real working
// copies, end to end with remote-tree-move: the on-disk move, the server-side
// move, then prepare, inspect, stage, ack and verify, receipts byte for
// byte, repeat-safe phases, refusals, and a working copy that agrees with the
// repository afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "native/tavrel-svn/testing/history_fixture.hpp"
#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;

using testing::kOperation;
constexpr char kLocalTreeUsage[] =
    "usage: local-tree --wc|--disposable-wc WC --phase prepare|inspect|stage|ack|verify --url ROOT --uuid UUID "
    "--base BASE --revision REV SOURCE DESTINATION";
constexpr char kExactDiffers[] = "tree metadata: selected BASE differs or has a scheduled mutation";
constexpr char kBinding[] = "tree metadata: invalid binding or overlapping selection";

class LocalTree : public testing::WcFixture {
 protected:
  void SetUp() override {
    WcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(CheckoutWith({{"a/sub/c.txt", "c\n"},
                                          {"a/sub/deep/d.txt", "d\n"},
                                          {"a/other.txt", "o\n"},
                                          {"x/keep.txt", "k\n"},
                                          {"top.txt", "t\n"}}));
    uuid_ = testing::RepoUuid(*repo_);
  }

  std::vector<std::string> Args(const std::string& phase, long base, long rev, const std::string& source,
                                const std::string& destination, const std::string& option = "--wc") {
    return {"local-tree",
            option,
            wc(),
            "--phase",
            phase,
            "--url",
            repo_->url(),
            "--uuid",
            uuid_,
            "--base",
            std::to_string(base),
            "--revision",
            std::to_string(rev),
            source,
            destination};
  }
  std::string Answer(const std::string& state, long base, long rev, const std::string& source,
                     const std::string& destination) {
    return Receipt(R"(,"state":")" + state + R"(","base_revision":)" + std::to_string(base) + R"(,"revision":)" +
                   std::to_string(rev) + R"(,"root_url":")" + repo_->url() + R"(","uuid":")" + uuid_ +
                   R"(","source":")" + source + R"(","destination":")" + destination + "\"");
  }
  // The real remote-tree-move at base; returns the new revision.
  long RemoteMove(const std::string& source, const std::string& destination, long base) {
    auto r = testing::RunHistory({"remote-tree-move", "--url", repo_->url(), "--uuid", uuid_, "--revision",
                                  std::to_string(base), "--operation-id", kOperation, "--message", "mv", "--", source,
                                  destination});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return *repo_->Youngest();
  }
  // "Revision" of svn info for rel.
  std::string InfoItem(const std::string& item, const std::string& rel) {
    std::string out = Svn({"info", "--show-item", item, rel + "@"});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::string uuid_;
};

TEST_F(LocalTree, EndToEndWithTheRemoteMove) {
  const std::string src = "a/sub", dst = "x/sub-moved";
  ExpectOk(Args("prepare", 1, 0, src, dst), Answer("prepare", 1, 0, src, dst));
  ExpectOk(Args("inspect", 1, 0, src, dst), Answer("inspect", 1, 0, src, dst));
  // Staging before the directory moved on disk records nothing.
  auto early = Helper(Args("stage", 1, 2, src, dst));
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(Svn({"status", "-q"}), "");

  fs::rename(at(src), at(dst));
  const long rev = RemoteMove(src, dst, 1);
  ASSERT_EQ(rev, 2);

  ExpectOk(Args("stage", 1, rev, src, dst), Answer("stage", 1, rev, src, dst));
  ExpectOk(Args("stage", 1, rev, src, dst), Answer("scheduled", 1, rev, src, dst));
  ExpectUsage(Args("verify", 1, rev, src, dst), "tree metadata: local completion has not been established");
  ExpectOk(Args("ack", 1, rev, src, dst), Answer("ack", 1, rev, src, dst));
  ExpectOk(Args("ack", 1, rev, src, dst), Answer("complete", 1, rev, src, dst));
  ExpectOk(Args("verify", 1, rev, src, dst), Answer("complete", 1, rev, src, dst));
  ExpectOk(Args("stage", 1, rev, src, dst), Answer("complete", 1, rev, src, dst));

  // Clean, at the receipt revision, and in agreement with the repository.
  EXPECT_EQ(Svn({"status", "-q"}), "");
  EXPECT_EQ(InfoItem("revision", dst), "2");
  EXPECT_EQ(InfoItem("url", dst), repo_->UrlOf(dst));
  EXPECT_EQ(InfoItem("url", dst + "/deep/d.txt"), repo_->UrlOf(dst + "/deep/d.txt"));
  EXPECT_EQ(::tavrel::testing::ReadFile(at(dst + "/deep/d.txt")), "d\n");
  EXPECT_EQ(Svn({"update", "-q", "-r", std::to_string(rev)}), "");
  EXPECT_EQ(Svn({"status", "-q"}), "");
  EXPECT_FALSE(fs::exists(at(src)));
  EXPECT_EQ(::tavrel::testing::ReadFile(at(dst + "/c.txt")), "c\n");
  // A later change under the new path commits as usual.
  Write(dst + "/c.txt", "c2\n");
  Svn({"commit", "-q", "-m", "edit"});
  EXPECT_EQ(*repo_->Youngest(), 3);
}

TEST_F(LocalTree, PrepareBringsOlderDirectoriesToBase) {
  // The repository moved on to 2 outside the source; the working copy holds
  // everything at 1.
  ASSERT_TRUE(repo_->Commit({{"x/keep.txt", "k2\n"}}, "more").has_value());
  ExpectUsage(Args("inspect", 2, 0, "a/sub", "top-moved"), kExactDiffers);
  ExpectOk(Args("prepare", 2, 0, "a/sub", "top-moved"), Answer("prepare", 2, 0, "a/sub", "top-moved"));
  EXPECT_EQ(InfoItem("revision", "a/sub"), "2");
  EXPECT_EQ(InfoItem("revision", "."), "2");
  // Nothing below the source changed up to 2: its nodes only moved their
  // revision; the file elsewhere was not updated.
  EXPECT_EQ(InfoItem("revision", "a/sub/c.txt"), "2");
  EXPECT_EQ(InfoItem("last-changed-revision", "a/sub/c.txt"), "1");
  EXPECT_EQ(InfoItem("revision", "x/keep.txt"), "1");
  EXPECT_EQ(::tavrel::testing::ReadFile(at("x/keep.txt")), "k\n");
  ExpectOk(Args("prepare", 2, 0, "a/sub", "top-moved"), Answer("prepare", 2, 0, "a/sub", "top-moved"));
  // A directory already beyond BASE is refused.
  ExpectUsage(Args("prepare", 1, 0, "a/sub", "top-moved"), "tree metadata: directory preparation has a future BASE");
}

// A file committed from this working copy leaves its folder behind at an
// older revision. prepare brings the rest of the source to BASE, so the
// metadata move is one copy layer with move tracking and ack accepts it;
// the repository and the working copy agree afterwards.
TEST_F(LocalTree, MixedRevisionSourceMovesEndToEnd) {
  const std::string src = "a/sub", dst = "x/sub-moved";
  Svn({"update", "-q", "--set-depth", "exclude", "a/sub/deep/d.txt"});
  Write("a/sub/c.txt", "c2\n");
  Svn({"commit", "-q", "-m", "edit"});
  ASSERT_EQ(InfoItem("revision", "a/sub/c.txt"), "2");
  ASSERT_EQ(InfoItem("revision", "a/sub"), "1");

  ExpectOk(Args("prepare", 2, 0, src, dst), Answer("prepare", 2, 0, src, dst));
  for (const char* rel : {"a/sub", "a/sub/c.txt", "a/sub/deep"}) EXPECT_EQ(InfoItem("revision", rel), "2") << rel;
  ExpectOk(Args("inspect", 2, 0, src, dst), Answer("inspect", 2, 0, src, dst));
  fs::rename(at(src), at(dst));
  const long rev = RemoteMove(src, dst, 2);
  ExpectOk(Args("stage", 2, rev, src, dst), Answer("stage", 2, rev, src, dst));
  ExpectOk(Args("ack", 2, rev, src, dst), Answer("ack", 2, rev, src, dst));
  ExpectOk(Args("verify", 2, rev, src, dst), Answer("complete", 2, rev, src, dst));

  EXPECT_EQ(Svn({"status", "-q"}), "");
  EXPECT_EQ(InfoItem("revision", dst + "/c.txt"), std::to_string(rev));
  EXPECT_EQ(InfoItem("url", dst + "/c.txt"), repo_->UrlOf(dst + "/c.txt"));
  EXPECT_NE(Svn({"info", dst + "/deep/d.txt"}).find("Depth: exclude"), std::string::npos);
  EXPECT_FALSE(fs::exists(at(dst + "/deep/d.txt")));
  EXPECT_EQ(Svn({"update", "-q", "-r", std::to_string(rev)}), "");
  EXPECT_EQ(Svn({"status", "-q"}), "");
  EXPECT_EQ(::tavrel::testing::ReadFile(at(dst + "/c.txt")), "c2\n");
  Write(dst + "/c.txt", "c3\n");
  Svn({"commit", "-q", "-m", "edit again"});
  EXPECT_EQ(*repo_->Youngest(), rev + 1);
}

// Older nodes that the repository changed before BASE hold other contents
// than the source at BASE: the move is refused before the repository is
// touched, and nothing below the source is updated or written.
TEST_F(LocalTree, PrepareRefusesAnOlderSourceTreeThatCannotFollowWithoutBytes) {
  ASSERT_TRUE(repo_->Commit({{"a/sub/c.txt", "c-elsewhere\n"}}, "more").has_value());
  ExpectUsage(Args("prepare", 2, 0, "a/sub", "top-moved"),
              "tree metadata: older nodes below the source changed before BASE");
  EXPECT_EQ(InfoItem("revision", "a/sub/c.txt"), "1");
  EXPECT_EQ(::tavrel::testing::ReadFile(at("a/sub/c.txt")), "c\n");

  // A missing older node would be written again by the update.
  Svn({"revert", "-q", "-R", "."});
  Write("x/keep.txt", "k2\n");
  Svn({"commit", "-q", "-m", "elsewhere"});
  fs::remove(at("a/sub/deep/d.txt"));
  ExpectUsage(Args("prepare", 3, 0, "a/sub", "top-moved"),
              "tree metadata: older nodes below the source are missing on disk");
  EXPECT_FALSE(fs::exists(at("a/sub/deep/d.txt")));
}

TEST_F(LocalTree, InspectRefusesChangedSelections) {
  const std::string src = "a/sub", dst = "x/sub-moved";
  // Changed file contents below the source do not matter.
  Write("a/sub/c.txt", "changed\n");
  ExpectOk(Args("inspect", 1, 0, src, dst), Answer("inspect", 1, 0, src, dst));
  // A property changed on a file below it does not either; one on its root does.
  Svn({"propset", "-q", "colour", "blue", "a/sub/c.txt"});
  ExpectOk(Args("inspect", 1, 0, src, dst), Answer("inspect", 1, 0, src, dst));
  Svn({"propset", "-q", "colour", "blue", "a/sub"});
  ExpectUsage(Args("inspect", 1, 0, src, dst), "tree metadata: selected root has unpublished properties");
  Svn({"revert", "-q", "-R", "."});
  // A scheduled addition or deletion inside the source.
  Write("a/sub/new.txt", "n\n");
  Svn({"add", "-q", "a/sub/new.txt"});
  ExpectUsage(Args("inspect", 1, 0, src, dst), kExactDiffers);
  Svn({"revert", "-q", "a/sub/new.txt"});
  Svn({"delete", "-q", "a/sub/deep/d.txt"});
  ExpectUsage(Args("inspect", 1, 0, src, dst), kExactDiffers);
  Svn({"revert", "-q", "-R", "."});
  // A node inside the source above BASE.
  ASSERT_TRUE(repo_->Commit({{"a/sub/deep/d.txt", "d2\n"}}, "more").has_value());
  Svn({"update", "-q", "a/sub/deep/d.txt"});
  ExpectUsage(Args("inspect", 1, 0, src, dst), kExactDiffers);
  Svn({"update", "-q", "-r", "1", "a/sub/deep/d.txt"});
  ExpectOk(Args("inspect", 1, 0, src, dst), Answer("inspect", 1, 0, src, dst));
  // A destination known to the working copy, or present on disk.
  ExpectUsage(Args("inspect", 1, 0, src, "x/keep.txt"), "tree metadata: destination already has SVN metadata");
  fs::create_directory(at(dst));
  ExpectUsage(Args("inspect", 1, 0, src, dst), "source must already be absent from disk");
  // A source that is a file, not a directory.
  ExpectUsage(Args("inspect", 1, 0, "top.txt", "top2"), "tree metadata: expected a plain committed directory");
}

TEST_F(LocalTree, BindingRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto with = testing::WithArg;
  const std::vector<std::string> inspect = Args("inspect", 1, 0, "a/sub", "x/sub-moved");
  std::vector<std::string> short_args = inspect;
  short_args.pop_back();
  const std::vector<Case> cases = {
      {short_args, kLocalTreeUsage},
      {with(inspect, 1, "--inspect-wc"), kLocalTreeUsage},
      {with(inspect, 3, "--stage"), kLocalTreeUsage},
      {with(inspect, 11, "--rev"), kLocalTreeUsage},
      {with(inspect, 10, "1x"), "tree metadata: invalid BASE"},
      {with(inspect, 12, "0 "), "tree metadata: invalid receipt revision"},
      {with(inspect, 4, "commit"), "tree metadata: unknown phase"},
      {with(inspect, 10, "0"), kBinding},
      {Args("stage", 2, 2, "a/sub", "x/sub-moved"), kBinding},
      {Args("ack", 2, 1, "a/sub", "x/sub-moved"), kBinding},
      {Args("verify", 1, 0, "a/sub", "x/sub-moved"), kBinding},
      {Args("inspect", 1, 0, "a/sub", "a/sub/inner"), kBinding},
      {Args("inspect", 1, 0, "a/sub/inner", "a/sub"), kBinding},
      {Args("inspect", 1, 0, "a/sub", "a/sub"), kBinding},
      {Args("inspect", 1, 0, "a/sub", "x//y"), kBinding},
      {Args("inspect", 1, 0, "a/sub", std::string(4097, 'y')), kBinding},
      {with(inspect, 6, repo_->url() + "/"), "tree metadata: noncanonical root URL"},
      {with(inspect, 6, "relative/path"), "tree metadata: noncanonical root URL"},
      {with(inspect, 2, wc() + "/a"), "working copy argument must name the exact WC root"},
      {with(inspect, 8, std::string(uuid_[0] == 'a' ? "b" : "a") + uuid_.substr(1)),
       "tree metadata: foreign root, URL, UUID or conflicted selection"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  // The library's parser refuses a word that is no number with its own error.
  auto r = Helper(with(inspect, 10, "x"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("\"code\":200004"), std::string::npos) << r.out;
  // Names that only share a prefix do not overlap.
  ExpectOk(Args("inspect", 1, 0, "a/sub", "a/subx"), Answer("inspect", 1, 0, "a/sub", "a/subx"));
  EXPECT_EQ(Svn({"status", "-q"}), "");
}

TEST(LocalTreeFeatures, Announced) {
  auto r = testing::RunHelper({"verbs"});
  EXPECT_NE(r.out.find("\"local_tree_metadata_bound_v1\""), std::string::npos);
}

}  // namespace
}  // namespace tavrel::svnhelper
