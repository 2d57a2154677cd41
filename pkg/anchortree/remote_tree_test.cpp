// The server's tree listed by the real tavrel-svn from the real
// tavrel-server on loopback, over svn+ssh through the daemon's tunnel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/served/served_repository.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/test_helpers.hpp"

namespace tavrel::anchortree::detail {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::IsOk;

// Puts the listing in a fixed order, so that the expectations don't depend on the order the server
// gives.
std::vector<AnchorRemoteNode> ByPath(std::vector<AnchorRemoteNode> nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return nodes;
}

// Starts a repository per test and fills a record that points at it. The record's LocalPath is
// only a name here; the test that saves a tree creates the folders itself.
class RemoteTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper is needed because a fatal failure inside Start would only leave Start; this way
    // SetUp stops too, before the client is fetched. The content becomes revision 1, which the
    // tests list.
    ASSERT_NO_FATAL_FAILURE(served_.Start({{"mkdir", "docs", "mkdir", "empty", "put", served_.File("aaa"), "docs/a.txt",
                                            "put", served_.File("0123456789"), "top.bin"}}));
    svn_ = served_.svn();
    record_.OperationID = "op-1";
    record_.RepoURL = std::string(tavrel::testing::ServedRepository::kURL);
    record_.LocalPath = (tmp_ / "anchor").string();
  }

  // What the work folders' root holds now.
  size_t WorkFolders() const {
    const fs::path root = tmp_ / "cache" / "tavrel" / "tmp";
    // A missing root counts as no folders; directory_iterator would throw on it.
    if (!fs::exists(root)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }

  tavrel::testing::ServedRepository served_{TAVREL_SVN_PATH};
  // Refers into served_, which has to stay declared above it, as members are initialised in
  // declaration order.
  const std::filesystem::path& tmp_ = served_.tmp();
  std::shared_ptr<client::ExecClient> svn_;
  localrepo::Record record_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RemoteTreeTest, ListsTheServersTreeWithIdentitiesAtTheRevision) {
  auto nodes = ReadRemoteTree(ctx_, svn_.get(), 1, false, record_);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  // Folders keep Size -1 while their identity says 0, since a negative size is not allowed in an
  // identity. Files carry the same size in both places.
  EXPECT_EQ(ByPath(*nodes), (std::vector<AnchorRemoteNode>{
                                {"docs", "dir", -1, "tavrel.remote/v1:1:0:docs"},
                                {"docs/a.txt", "file", 3, "tavrel.remote/v1:1:3:docs/a.txt"},
                                {"empty", "dir", -1, "tavrel.remote/v1:1:0:empty"},
                                {"top.bin", "file", 10, "tavrel.remote/v1:1:10:top.bin"},
                            }));
  EXPECT_EQ(WorkFolders(), 0u);  // the listing's folder went with it

  // The flag changes the identities only; the nodes still go through the same checks.
  auto plain = ReadRemoteTree(ctx_, svn_.get(), 1, true, record_);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  for (const auto& n : *plain) EXPECT_EQ(n.Identity, n.Path);

  // The repository has no revision 5, so the listing fails after the work folder was made. The
  // count below shows that the failing path cleans up as well.
  auto missing = ReadRemoteTree(ctx_, svn_.get(), 5, false, record_);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(WorkFolders(), 0u);

  // Without a client there is no reader to offer, which is refused before any work folder is
  // created.
  auto none = ReadRemoteTree(ctx_, nullptr, 1, false, record_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), kErrReaderUnavailable);
}

// A listing saved as the anchor tree file is the baseline of the next
// one: the changes of a server commit come out removals first.
TEST_F(RemoteTreeTest, TheSavedListingIsTheBaselineOfTheNextChanges) {
  // The save writes into the .tavrel folder and guards it, so it has to exist beforehand.
  fs::create_directories(tmp_ / "anchor" / ".tavrel");
  winlayer::cloudfiles::Platform platform(tmp_ / "no-service.sock");
  auto guard = anchorguard::GuardAnchorReleaseDirectories(platform, record_.LocalPath, record_.LocalPath);
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  // The last guard is the anchor folder itself. Its ID goes into the saved tree, and the load
  // compares the two.
  const AnchorReleaseFileID root = guard->back().info.ID();

  auto first = ReadRemoteTree(ctx_, svn_.get(), 1, false, record_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The schema, operation, URL and root must be the ones the load is given below, or it would
  // report a changed binding instead of returning the nodes.
  const AnchorRemoteTree tree{"", std::string(kTreeSchema), record_.OperationID, record_.RepoURL, root, 1, *first};
  ASSERT_TRUE(SaveAnchorRemoteTree(platform, record_, tree).has_value());

  // One commit covers the three kinds of change: a folder removed with its file, a new file, and a
  // file with new content and size, 10 bytes before and 5 after.
  served_.Mucc({"rm", "docs", "put", served_.File("bee"), "b.txt", "put", served_.File("01234"), "top.bin"});
  auto second = ReadRemoteTree(ctx_, svn_.get(), 2, false, record_);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  auto baseline = LoadAnchorRemoteTree(platform, root, record_);
  ASSERT_TRUE(baseline.has_value()) << baseline.error().Message();
  std::vector<std::string> shown;
  for (const auto& c : AnchorTreeChanges(baseline->Nodes, *second)) {
    // One line per change, as sign, path, new identity and previous identity, so a wrong order or
    // a wrong previous identity is easy to spot.
    shown.push_back((c.remove ? "-" : "+") + c.node.Path + " " + c.node.Identity + " <" + c.previous + ">");
  }
  // "docs/a.txt" goes before "docs" because removals run in reverse walk order. "empty" was not
  // touched by the commit but is listed, as its identity moved from revision 1 to 2. "b.txt" is
  // new and has no previous identity.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "-docs/a.txt tavrel.remote/v1:1:3:docs/a.txt <tavrel.remote/v1:1:3:docs/a.txt>",
                       "-docs tavrel.remote/v1:1:0:docs <tavrel.remote/v1:1:0:docs>",
                       "+b.txt tavrel.remote/v1:2:3:b.txt <>",
                       "+empty tavrel.remote/v1:2:0:empty <tavrel.remote/v1:1:0:empty>",
                       "+top.bin tavrel.remote/v1:2:5:top.bin <tavrel.remote/v1:1:10:top.bin>",
                   }));
}

// A listing past the inventory budget is refused at the entry that passes
// it (250,000 entries pass: the validation's own cases show it). No repository of 250,001 entries is made for this: a helper script
// writes the plan such a listing gives (the plan format is the real
// helper's), and the real client reads it.
TEST(RemoteTreeBudget, TheEntryPastTheBudgetStopsTheListing) {
  tavrel::testing::TempDir tmp;
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  // The script takes the number of entries from a file beside it, finds the output path after
  // --out, writes one line per file there and prints the closing summary.
  const auto helper = client::testing::WriteHelper(tmp / "helper.sh", R"(
entries=$(cat "$0.entries")
while [ $# -gt 0 ]; do [ "$1" = --out ] && out="$2"; shift; done
awk -v n="$entries" 'BEGIN { for (i = 0; i < n; i++) printf "{\"path\":\"f%d\",\"kind\":\"file\",\"size\":1}\n", i }' > "$out"
printf '{"schema":"tavrel.native-svn/v1","ok":true,"revision":3,"dirs":0,"files":%d,"bytes":%d}\n' "$entries" "$entries"
)",
                                                   R"("history_tree_v1")");
  // The client is given pointers to the cache and the budget, so both are declared before it and
  // outlive it.
  client::FeatureCache cache;
  client::ProcessBudget budget;
  client::Options opts;
  opts.NativeSVNPath = helper.string();
  client::ExecClient svn(std::move(opts), &cache, &budget);
  localrepo::Record record;
  record.RepoURL = "file:///srv/docs";
  int64_t path_bytes = 0;
  // Each path is "f" and a number, so it takes 1 byte plus the digits. The sum for numbers 0 to
  // 249999 is 1,638,890, far below the byte limit, which leaves the entry count as the limit that
  // is passed.
  for (int i = 0; i < 250000; ++i) path_bytes += 1 + static_cast<int64_t>(std::to_string(i).size());

  tavrel::testing::WriteFile(tmp / "helper.sh.entries", "250001");
  auto over = ReadRemoteTree(base::Context::Background(), &svn, 3, false, record);
  ASSERT_FALSE(over.has_value());
  // The entry that passes the limit is "f250000", 1 + 6 = 7 bytes. Its bytes are added before the
  // check, so the message includes them.
  EXPECT_EQ(over.error().Message(), base::Sprintf("CFAPI tree exceeds inventory limit: entries 250001/250000, path "
                                                  "bytes %d/33554432",
                                                  path_bytes + 7));
  // The refusal comes from inside the node callback, and the work folder must be gone after that
  // too.
  EXPECT_TRUE(fs::is_empty(tmp / "cache" / "tavrel" / "tmp"));
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tavrel::anchortree::detail
