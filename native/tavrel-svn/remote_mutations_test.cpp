// remote_mutations_test.cpp: remote-tree-move and remote-file-delete of the
// built helper against real repositories: receipts, the commits they make
// with their commit identifier, and refusals inside the commit-not-sent
// wrapper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"
#include "native/tavrel-svn/testing/history_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

using testing::NotSentDocument;
using testing::RunHistory;
using testing::UsageDocument;

using testing::kOperation;
// A hex escape runs on over every following hexadecimal digit; 'w' and '@' are none, so the
// literal needs no splitting here.
constexpr char kPolishAtName[] = "\xc5\xbc\xc3\xb3\xc5\x82w@\xc4\x85\xc4\x99";  // "żółw@ąę"
// A copy of the helper's text rather than a shared constant, so that changing the wording there
// fails UsageIsFixedByPosition.
constexpr char kRemoteMutationUsage[] =
    "usage: remote mutation --url ROOT --uuid UUID --revision N --operation-id UUID --message TEXT -- SOURCE "
    "[DESTINATION]";

// The loop runs one time less than segments, since the final "f" is a segment too: Deep(3) is
// "d/d/f".
std::string Deep(int segments) {
  std::string path;
  for (int i = 1; i < segments; ++i) path += "d/";
  return path + "f";
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// repository at revision 1 and may commit freely.
class RemoteMutationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything goes into one commit, which must be revision 1: the tests name later revisions by
    // literal numbers. Deep(64) puts a file at exactly the segment limit.
    ASSERT_EQ(*repo_.Commit({{"a/b.txt", "b\n"},
                             {"a/sub/c.txt", "c\n"},
                             {"top.txt", "top\n"},
                             {"x/keep.txt", "k\n"},
                             {Deep(64), "deep\n"}},
                            "first", "alice"),
              1);
    uuid_ = testing::RepoUuid(repo_);
    ASSERT_EQ(uuid_.size(), 36u);
  }

  // A negative base means the head at the moment the list is built, so the list for a second move
  // must be built after the first has committed.
  std::vector<std::string> Move(const std::string& source, const std::string& destination, long base = -1,
                                const std::string& message = "move it") {
    // Here the verb is element 0. The URL is therefore element 2, the UUID 4, the revision 6, the
    // operation id 8 and the message 10, each one less than its argv index in ParseMutation.
    return {"remote-tree-move",
            "--url",
            repo_.url(),
            "--uuid",
            uuid_,
            "--revision",
            std::to_string(base < 0 ? Head() : base),
            "--operation-id",
            kOperation,
            "--message",
            message,
            "--",
            source,
            destination};
  }
  std::vector<std::string> Delete(const std::string& source, long base = -1, const std::string& message = "rm it") {
    return {"remote-file-delete",
            "--url",
            repo_.url(),
            "--uuid",
            uuid_,
            "--revision",
            std::to_string(base < 0 ? Head() : base),
            "--operation-id",
            kOperation,
            "--message",
            message,
            "--",
            source};
  }
  long Head() { return *repo_.Youngest(); }
  // Reduces the verbose log of one revision to its changed-path lines without the indent, or to an
  // empty string when the log lists none.
  std::string ChangedPaths(long rev) {
    auto r = repo_.SvnOk({"log", "-q", "-v", "-r", std::to_string(rev), repo_.url()});
    EXPECT_TRUE(r.has_value());
    std::string out = r ? r->out : "";
    // Only the changed-path lines.
    std::string paths;
    size_t at = out.find("Changed paths:\n");
    if (at == std::string::npos) return "";
    // "Changed paths:\n" is 15 characters long, so this steps to the start of the first path line.
    at += 15;
    // Path lines are indented by three spaces; the first line without that indent ends the list. "
    // D /a/b.txt" is kept as "D /a/b.txt".
    while (at < out.size() && out.compare(at, 3, "   ") == 0) {
      size_t end = out.find('\n', at);
      paths += out.substr(at + 3, end - at - 3) + "\n";
      at = end + 1;
    }
    return paths;
  }
  // Builds the exact output, key order and final newline included. Nothing is escaped, so it suits
  // only names that JSON writes unchanged; the Polish name is expected as raw UTF-8.
  std::string MoveReceipt(long rev, long base, const std::string& source, const std::string& destination) {
    return "{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"revision\":" + std::to_string(rev) +
           ",\"base_revision\":" + std::to_string(base) + ",\"uuid\":\"" + uuid_ + "\",\"root_url\":\"" + repo_.url() +
           "\",\"operation_id\":\"" + kOperation + "\",\"source\":\"" + source + "\",\"destination\":\"" + destination +
           "\"}\n";
  }

  svntest::Repo repo_ = testing::MakeRepo();
  std::string uuid_;
};

TEST_F(RemoteMutationsTest, MoveFileCommitsDeleteAndCopyWithTheCommitId) {
  // The quotes and the newline in the message show that it reaches svn:log unaltered.
  auto r = RunHistory(Move("a/b.txt", "a/moved.txt", 1, "move \"b\"\n"));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, MoveReceipt(2, 1, "a/b.txt", "a/moved.txt"));
  // The deletion and the copy stand in the same revision, and the copy names revision 1 as its
  // origin, so the file's history is kept.
  EXPECT_EQ(ChangedPaths(2), "D /a/b.txt\nA /a/moved.txt (from /a/b.txt:1)\n");
  EXPECT_EQ(*repo_.Revprop(2, "tavrel:commit-id"), kOperation);
  EXPECT_EQ(*repo_.Revprop(2, "svn:log"), "move \"b\"\n");
  auto content = repo_.SvnOk({"cat", repo_.UrlOf("a/moved.txt")});
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->out, "b\n");
}

TEST_F(RemoteMutationsTest, MoveDirectoryAcrossParentsAndToUnusualNames) {
  auto r = RunHistory(Move("a/sub", "x/sub-moved"));
  EXPECT_EQ(r.out, MoveReceipt(2, 1, "a/sub", "x/sub-moved"));
  // The directory appears as a single added line because it is copied whole; reading c.txt below
  // shows that its contents came along.
  EXPECT_EQ(ChangedPaths(2), "D /a/sub\nA /x/sub-moved (from /a/sub:1)\n");
  auto content = repo_.SvnOk({"cat", repo_.UrlOf("x/sub-moved/c.txt")});
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->out, "c\n");

  // A Polish name holding "@", into the root and out again.
  r = RunHistory(Move("top.txt", kPolishAtName));
  EXPECT_EQ(r.out, MoveReceipt(3, 2, "top.txt", kPolishAtName));
  // Source and destination both lie directly under the root here, so no child directory is opened
  // for this commit.
  EXPECT_EQ(ChangedPaths(3), std::string("D /top.txt\nA /") + kPolishAtName + " (from /top.txt:2)\n");
  // The list takes the current head, 3, as its base; the copy source is now the name holding "@",
  // which has to survive being turned into a URL.
  r = RunHistory(Move(kPolishAtName, std::string("x/") + kPolishAtName));
  EXPECT_EQ(r.out, MoveReceipt(4, 3, kPolishAtName, std::string("x/") + kPolishAtName));
  EXPECT_EQ(*repo_.Revprop(4, "tavrel:commit-id"), kOperation);

  // Names that only share a prefix do not overlap; 64 segments are allowed.
  r = RunHistory(Move("a/b.txt", "a/b.txtc"));
  EXPECT_EQ(r.out, MoveReceipt(5, 4, "a/b.txt", "a/b.txtc"));
  // The source has 64 segments, the most allowed. The destination ends in "fg" one level higher,
  // beside the last "d" folder.
  r = RunHistory(Move(Deep(64), Deep(63) + "g"));
  EXPECT_EQ(r.out, MoveReceipt(6, 5, Deep(64), Deep(63) + "g"));
}

TEST_F(RemoteMutationsTest, DeleteFile) {
  // The longest message accepted; the refusal cases below use one byte more.
  const std::string message(4096, 'm');
  auto r = RunHistory(Delete(std::string("x/keep.txt"), 1, message));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // A delete's receipt differs from a move's: it names the mutation and repeats the message, and
  // it has no destination.
  EXPECT_EQ(r.out,
            "{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"mutation\":\"delete-file\",\"revision\":2,"
            "\"base_revision\":1,\"uuid\":\"" +
                uuid_ + "\",\"root_url\":\"" + repo_.url() + "\",\"operation_id\":\"" + kOperation +
                "\",\"source\":\"x/keep.txt\",\"message\":\"" + message + "\"}\n");
  EXPECT_EQ(ChangedPaths(2), "D /x/keep.txt\n");
  EXPECT_EQ(*repo_.Revprop(2, "tavrel:commit-id"), kOperation);
  EXPECT_EQ(*repo_.Revprop(2, "svn:log"), message);
}

TEST_F(RemoteMutationsTest, BindingRefusalsAreCommitsNotSent) {
  // Only the first digit changes, so the value still has a valid form and gets as far as the
  // comparison with the repository's UUID.
  const std::string other_uuid = uuid_[0] == 'a' ? "b" + uuid_.substr(1) : "a" + uuid_.substr(1);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto with = testing::WithArg;
  // The numbers given to with are element positions in the Move and Delete lists. Revisions 0 and
  // 2 lie on either side of the head, 1, and both are refused. The misplaced-hyphen identifier
  // still has 36 characters, so the position check refuses it, not the length. "a/b" need not
  // exist: overlap is found before any lookup.
  const std::vector<Case> cases = {
      {with(Move("a/b.txt", "a/c.txt"), 4, other_uuid), "remote tree repository binding changed"},
      {with(Move("a/b.txt", "a/c.txt"), 6, "0"), "remote tree revision changed before publication"},
      {with(Delete("a/b.txt"), 6, "2"), "remote tree revision changed before publication"},
      {Move("a/b.txt", "top.txt"), "remote tree destination already exists"},
      {Move("a/b.txt", "x"), "remote tree destination already exists"},
      {Move("a/b.txt", "none/c.txt"), "remote tree destination parent is absent"},
      {Move("a/b.txt", "top.txt/c.txt"), "remote tree destination parent is absent"},
      {Move("a/none.txt", "a/c.txt"), "remote tree source is absent"},
      {Delete("a/none.txt"), "remote tree source is absent"},
      {Delete("a/sub"), "explicit remote file delete cannot delete a directory"},
      {with(Move("a/b.txt", "a/c.txt"), 2, repo_.url() + "/"), "remote tree root URL must be canonical"},
      {with(Move("a/b.txt", "a/c.txt"), 2, "FILE" + repo_.url().substr(4)), "remote tree root URL must be canonical"},
      {with(Move("a/b.txt", "a/c.txt"), 2, "relative/path"), "expected a repository URL"},
      {with(Move("a/b.txt", "a/c.txt"), 2, ""), "missing repository URL"},
      // Shapes refused before any network access.
      {with(Move("a/b.txt", "a/c.txt"), 8, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
       "invalid bound remote tree mutation"},
      {with(Move("a/b.txt", "a/c.txt"), 4, "00000000-0000-0000-0000-000000000000"),
       "invalid bound remote tree mutation"},
      {with(Move("a/b.txt", "a/c.txt"), 8, "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-"),
       "invalid bound remote tree mutation"},
      {with(Delete("a/b.txt"), 10, std::string(4097, 'm')), "invalid bound remote tree mutation"},
      {with(Delete("a/b.txt"), 10, ""), "invalid bound remote tree mutation"},
      {Delete(Deep(65)), "invalid bound remote tree mutation"},
      {Move("a/b", "a/b/c"), "invalid bound remote tree mutation"},
      {Move("a/b/c", "a/b"), "invalid bound remote tree mutation"},
      {Move("a/b.txt", "a/b.txt"), "invalid bound remote tree mutation"},
      {Move("a/b.txt", "a//c.txt"), "invalid bound remote tree mutation"},
      {Move("a/b.txt", "a/c.txt."), "invalid bound remote tree mutation"},
      {Move("a/b.txt", "a/.svn"), "invalid bound remote tree mutation"},
      {Move("a/b.txt", "a/c\ttab"), "invalid bound remote tree mutation"},
      {Move("a/b.txt", "a/c\x7f"), "invalid bound remote tree mutation"},
      {Delete("/a/b.txt"), "invalid bound remote tree mutation"},
  };
  for (const Case& c : cases) {
    auto r = RunHistory(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    // Many cases share one message, so the last argument is printed as well to tell them apart.
    EXPECT_EQ(r.out, NotSentDocument(c.message)) << c.message << " " << c.args.back();
  }
  // One check after the loop covers all cases: had any of them committed, the head would have
  // moved past 1.
  EXPECT_EQ(Head(), 1);

  // A library failure of the binding is wrapped with its own code.
  auto r = RunHistory(with(Move("a/b.txt", "a/c.txt"), 2, "file:///nonexistent-tavrel-repository"));
  EXPECT_EQ(r.exit_code, 1);
  // The wrapper takes over the code of the error it wraps, so 170013 comes twice, followed by the
  // rest of the library's chain in order.
  EXPECT_EQ(
      r.out,
      R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":170013,"message":"tavrel.commit-not-sent"},)"
      R"({"code":170013,"message":"Unable to connect to a repository at URL 'file:///nonexistent-tavrel-repository'"},)"
      R"({"code":180001,"message":"Unable to open repository 'file:///nonexistent-tavrel-repository'"}]})"
      "\n");
  // So is an invalid mailbox, found when the session is set up.
  r = RunHistory(Move("a/b.txt", "a/c.txt"), {}, {"TAVREL_SVN_PULL_TOKEN=0123"});
  // This failure comes from the helper's own session setup, before the repository is contacted,
  // and is wrapped in the same way.
  EXPECT_EQ(r.out, NotSentDocument("invalid pull pause mailbox"));
  EXPECT_EQ(Head(), 1);
}

TEST_F(RemoteMutationsTest, CommitFailuresAreNotWrapped) {
  // Once the editor exists the outcome is the repository's: a refused
  // commit comes as the library reports it.
  ASSERT_TRUE(repo_.InstallHook("pre-commit", "#!/bin/sh\necho refused by hook >&2\nexit 1\n").has_value());
  // The request itself is valid and passes CheckBinding, so the hook's refusal arises while
  // Publish drives the editor.
  auto r = RunHistory(Move("a/b.txt", "a/c.txt"));
  EXPECT_EQ(r.exit_code, 1);
  // The wrapper must be absent: it promises that no commit was begun, which no longer holds at
  // this stage.
  EXPECT_EQ(r.out.find("tavrel.commit-not-sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused by hook"), std::string::npos) << r.out;
  // A failing pre-commit hook stops the transaction before it becomes a revision.
  EXPECT_EQ(Head(), 1);
}

TEST_F(RemoteMutationsTest, UsageIsFixedByPosition) {
  std::vector<std::string> move = Move("a/b.txt", "a/c.txt");
  std::vector<std::string> del = Delete("a/b.txt");
  std::vector<std::vector<std::string>> cases;
  // Without its last element the move has the argument count of a delete, which the move verb must
  // not accept.
  cases.push_back(std::vector<std::string>(move.begin(), move.end() - 1));  // a move without destination
  std::vector<std::string> extra = del;
  extra.push_back("a/c.txt");
  cases.push_back(extra);  // a delete with a destination
  // The odd positions hold the keywords, with "--" at 11. The argument count stays right, so only
  // the comparison of keywords can refuse these.
  for (size_t at : {1u, 3u, 5u, 7u, 9u, 11u}) {
    std::vector<std::string> swapped = move;
    swapped[at] = "--bogus";
    cases.push_back(swapped);
  }
  cases.push_back({"remote-file-delete"});
  for (const auto& args : cases) {
    auto r = RunHistory(args);
    EXPECT_EQ(r.exit_code, 1);
    // The plain usage document is expected, not the commit-not-sent one, because arguments are
    // parsed before the wrapped binding check.
    EXPECT_EQ(r.out, UsageDocument(kRemoteMutationUsage)) << args[0] << " " << args.size();
  }
  // "-1" is refused by the sign test, whereas the other two are not whole numbers at all.
  for (const char* bad : {"-1", "1x", "x"}) {
    std::vector<std::string> args = move;
    args[6] = bad;
    EXPECT_EQ(RunHistory(args).out, UsageDocument("--revision must be a non-negative number")) << bad;
  }
  EXPECT_EQ(Head(), 1);
}

// Uses no fixture, because listing the verbs needs no repository.
TEST(RemoteMutationsFeatures, BoundMutationsAreAnnounced) {
  auto r = testing::RunHelper({"verbs"});
  // The quotes belong to the searched text, so a longer feature word that merely contains this one
  // does not match.
  for (const char* word : {"\"remote_tree_move_bound_v1\"", "\"remote_file_delete_bound_v1\""})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tavrel::svnhelper
