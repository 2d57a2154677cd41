// The readings of the remote tree refresh with the real parts around them:
// a repository of the real tavrel-server on loopback listed by the real
// tavrel-svn over svn+ssh, the anchor's tree file, seed record and
// reprojection record on disk, and a contract server holding the
// repository's live state.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/served/served_repository.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/local_intent.hpp"

namespace tavrel::anchors {
namespace {

namespace fs = std::filesystem;
namespace at = anchortree;
using ::tavrel::testing::IsOk;

class RemoteRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(served_.Start(
        {{"mkdir", "dir", "put", served_.File("aaa"), "dir/a.txt", "put", served_.File("0123456789"), "top.bin"}}));
    svn_ = served_.svn();

    auto store = localrepo::Store::Open(tmp_ / "repository-lifecycle.json");
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    const std::string url(tavrel::testing::ServedRepository::kURL);
    auto begun = store_->BeginAnchorAttach("srv", "docs", (tmp_ / "anchor").string(), false);
    ASSERT_THAT(begun, IsOk());
    ASSERT_THAT(store_->ApproveAttach(begun->OperationID, "srv", "docs", url, "rw"), IsOk());
    auto done = store_->MarkAttached(begun->OperationID, "docs");
    ASSERT_THAT(done, IsOk());
    record_ = *done;
    fs::create_directories(fs::path(record_.LocalPath) / ".tavrel");
    contract_.RegisterRepoAccess("docs", url, record_.LocalPath, "srv", "rw");

    managerOptions o;
    o.helper = "/nonexistent/tavrel-cfapi";
    o.contract = &contract_;
    o.lifecycle = store_;
    o.localIntent = intent_;
    anchorPorts ports;
    ports.svn = [this](const std::string&) -> base::Result<std::shared_ptr<client::Client>> { return svn_; };
    manager_ = std::make_unique<anchorManager>(std::move(o), std::move(ports));
  }
  fs::path TreeFile() const { return at::AnchorTreeFilePath(record_); }
  base::Result<anchorManager::treeRefreshRead> Read() {
    return manager_->readAnchorTreeRefresh(base::Context::Background(), record_);
  }
  // The tree the server holds at revision, as the refresh stores it.
  at::AnchorRemoteTree ServerTree(int64_t revision, bool plain) {
    auto lock = manager_->lockAnchorTreeRefresh(record_);
    EXPECT_THAT(lock, IsOk());
    at::AnchorRemoteTree t;
    t.Schema = std::string(at::kTreeSchema);
    t.Operation = record_.OperationID;
    t.URL = record_.RepoURL;
    t.Root = lock ? lock->root : at::AnchorReleaseFileID{};
    t.Revision = revision;
    auto nodes = at::ReadRemoteTree(base::Context::Background(), svn_.get(), revision, plain, record_);
    EXPECT_THAT(nodes, IsOk());
    if (nodes) t.Nodes = *nodes;
    return t;
  }
  void Save(const fs::path& path, const at::AnchorRemoteTree& tree) {
    ASSERT_THAT(at::SaveAnchorRemoteTreeAt(manager_->platform(), path, record_, tree), IsOk());
  }

  tavrel::testing::ServedRepository served_{TAVREL_SVN_PATH};
  const std::filesystem::path& tmp_ = served_.tmp();
  std::shared_ptr<client::ExecClient> svn_;
  std::shared_ptr<localrepo::Store> store_;
  ipcserver::Server contract_{tmp_ / "d.sock"};
  std::shared_ptr<provisioner::LocalIntentLock> intent_ = std::make_shared<provisioner::LocalIntentLock>();
  std::unique_ptr<anchorManager> manager_;
  localrepo::Record record_;
};

// Without a tree file the first reading builds one from the seed record:
// the seed's revision with plain identities, saved before the server's
// HEAD is read; the target then names every entry at HEAD.
TEST_F(RemoteRefreshTest, AMissingTreeFileIsBuiltFromTheSeedRecordAndSavedFirst) {
  served_.Mucc({"put", served_.File("newer"), "top.bin"});  // HEAD 2, seeded at 1
  ASSERT_THAT(anchorseed::writeAnchorSeed(record_.LocalPath, {.revision = 1, .dirs = 1, .files = 2}), IsOk());
  auto read = Read();
  ASSERT_THAT(read, IsOk());
  EXPECT_FALSE(read->quiet);
  EXPECT_EQ(read->baseline, ServerTree(1, true));
  EXPECT_EQ(read->target, ServerTree(2, false));
  auto saved = at::LoadAnchorRemoteTree(manager_->platform(), read->baseline.Root, record_);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(*saved, read->baseline);
}

// A tree file already at HEAD whose entries name that revision leaves
// nothing to plan: no listing of the server. Anything that could still
// change a placeholder (a tree built from the seed, a reprojection with
// entries, a newer HEAD) is listed as before.
TEST_F(RemoteRefreshTest, ATreeFileAtHeadIsQuietWithoutAListing) {
  const at::AnchorRemoteTree at_head = ServerTree(1, false);
  at::AnchorRemoteTree reprojection = at_head;
  reprojection.Projection = "op:1";
  reprojection.Nodes.resize(1);
  at::AnchorRemoteTree consumed = at_head;
  consumed.Nodes.clear();
  struct Case {
    std::string name;
    at::AnchorRemoteTree tree;
    std::optional<at::AnchorRemoteTree> reprojection;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"at head", at_head, std::nullopt, true},
      {"consumed reprojection", at_head, consumed, true},
      {"seed identities", ServerTree(1, true), std::nullopt, false},
      {"reprojection with entries", at_head, reprojection, false},
  };
  const fs::path reprojection_file = TreeFile().parent_path() / at::kReprojectionFileName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Save(TreeFile(), c.tree));
    fs::remove(reprojection_file);
    if (c.reprojection) {
      ASSERT_NO_FATAL_FAILURE(Save(reprojection_file, *c.reprojection));
    }
    const auto before = fs::last_write_time(TreeFile());
    auto read = Read();
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->quiet, c.quiet);
    EXPECT_EQ(read->baseline, c.tree);
    // A quiet reading leaves the target unlisted.
    EXPECT_EQ(read->target, c.quiet ? at::AnchorRemoteTree{} : ServerTree(1, false));
    EXPECT_EQ(fs::last_write_time(TreeFile()), before) << "a reading rewrote the tree file";
  }
}

// The readings that end the planning: a HEAD below the tree file's, a seed
// record that does not describe a tree, and a refresh lock that a waiting
// move or a pending local mutation keeps out.
TEST_F(RemoteRefreshTest, ARegressedHeadAnUnusableSeedAndABusyWorkingCopyEndThePlanning) {
  at::AnchorRemoteTree ahead = ServerTree(1, false);
  ahead.Revision = 7;
  for (auto& n : ahead.Nodes) {
    auto id = at::AnchorRemoteIdentity(n.Path, 7, n.Kind == "dir" ? 0 : n.Size);
    ASSERT_THAT(id, IsOk());
    n.Identity = *id;
  }
  ASSERT_NO_FATAL_FAILURE(Save(TreeFile(), ahead));
  auto regressed = Read();
  ASSERT_FALSE(regressed);
  EXPECT_EQ(regressed.error().Message(), "remote tree revision regressed");

  fs::remove(TreeFile());
  const fs::path seed = anchorseed::anchorSeedPath(record_.LocalPath);
  for (const std::string& bytes :
       {std::string(R"({"schema":"other","revision":1})"),
        std::string(R"({"schema":"tavrel.anchor-seed/v1","revision":0,"files":3})"), std::string(5000, ' ')}) {
    SCOPED_TRACE(bytes.substr(0, 60));
    tavrel::testing::WriteFile(seed, bytes);
    auto unusable = Read();
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error().Message(), "remote tree seed unavailable");
    EXPECT_FALSE(fs::exists(TreeFile()));
  }

  std::optional<provisioner::LocalIntentRelease> held = intent_->TryEnter();
  ASSERT_TRUE(held.has_value());
  auto busy = manager_->lockAnchorTreeRefresh(record_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "working copy writer is busy");
  held.reset();
  EXPECT_THAT(manager_->lockAnchorTreeRefresh(record_), IsOk());
}

}  // namespace
}  // namespace tavrel::anchors
