// One work item and the completion with the real built tavrel-cfapi on a
// root the real tavrel-cloudfs mounts, a real lifecycle store and contract
// server: a placeholder without bytes goes only when everything about it
// fits, and is noted before it goes; the completion puts it back. Skips
// where mounting is refused (it needs root and /dev/fuse).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/anchoredit/move_state.hpp"
#include "pkg/anchors/attached_anchor_test_support.hpp"
#include "pkg/anchors/workitems.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/client/client.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/config/config.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/local_intent.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace fs = std::filesystem;
namespace at = anchortree;

// Fixed so that the projection note can be compared as a whole: with the default sequence 1 of
// Item it reads as this id followed by ":1".
constexpr char kOperation[] = "8a6b1f0e-3c2d-4e5f-9a8b-7c6d5e4f3a2b";

// Runs a real manager loop on its own thread against the mounted root. The server, the store and
// the intent lock are shared between that manager and the test body, so a test can hold the lock
// or flip on_ and see the manager answer to it.
class WorkItemsMountedTest : public cfapi::testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here. Without this the lines below would go on without a mounted root.
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir().string());
    // Fills store_ and record_. The registration, the repo, the pins and the tree file below are
    // all built from that record, so this has to come first.
    ASSERT_NO_FATAL_FAILURE(testsupport::AttachAnchor(dir(), root(), store_, record_));
    ASSERT_THAT(server_.Start(base::Context::Background()), IsOk());
    server_.RegisterRepoAccess("repo", record_.RepoURL, record_.LocalPath, "srv", "rw");
    repo_ = {.ID = "repo", .RepoURL = record_.RepoURL, .LocalPath = root(), .ServerID = "srv", .Anchor = true};

    managerOptions o;
    o.helper = TAVREL_CFAPI_BIN;
    o.contract = &server_;
    o.lifecycle = store_;
    // A day is far longer than the test runs, so that a periodic pass does not come between a step
    // and its check.
    o.reconcileEvery = 24h;
    o.platform = &platform();
    // The same lock object the test body enters itself, which is how it makes the manager find the
    // lock taken.
    o.localIntent = lock_;
    anchorPorts ports;
    ports.virtualEnabled = [this](const std::string&) { return on_.load(); };
    manager_ = std::make_unique<anchorManager>(std::move(o), std::move(ports));
    // The thread keeps its own copy of the context but uses manager_ through this, so it must be
    // joined before the manager is destroyed.
    loop_ = std::thread([this, ctx = loop_ctx_.first] { manager_->run(ctx); });
    // The connection comes up on the loop thread, so it is polled every 5 ms for at most a minute.
    // The assertion after the loop tells a connection from a timeout.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!Connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(Connected());

    // What seeding and the remote tree refresh leave: the state folder, the
    // placeholders with their remote identities and the tree file.
    fs::create_directories(fs::path(root()) / ".tavrel" / "state");
    // The folder comes first because gone.txt is made inside it.
    MakePlaceholder(root(), "dir", cfapi::IdentityBytes(Identity("dir", 0)), 0, /*directory=*/true);
    MakePlaceholder(root() + "/dir", "gone.txt", cfapi::IdentityBytes(Identity("dir/gone.txt", 5)), 5);
    // Carries the bare path as its identity, while the tree saved below lists the same file with a
    // full identity at revision 1. That mismatch gives the refusal with revision=0 and
    // bound_revision=1.
    MakePlaceholder(root(), "seeded.txt", cfapi::IdentityBytes("seeded.txt"), 4);
    auto pins = anchoredit::GuardAnchorMoveState(platform(), record_);
    ASSERT_THAT(pins, IsOk());
    // The tree is bound to the folder through the binding of the pins, and its revision 1 is the
    // one Identity puts into each node. The folder has size -1 as a node but size 0 inside its
    // identity.
    bound_ = {.Schema = std::string(at::kTreeSchema),
              .Operation = record_.OperationID,
              .URL = record_.RepoURL,
              .Root = pins->binding,
              .Revision = 1,
              .Nodes = {{"dir", "dir", -1, Identity("dir", 0)},
                        {"dir/gone.txt", "file", 5, Identity("dir/gone.txt", 5)},
                        {"seeded.txt", "file", 4, Identity("seeded.txt", 4)}}};
    ASSERT_THAT(at::SaveAnchorRemoteTree(platform(), record_, bound_), IsOk());
  }

  // The order matters: the loop is cancelled and joined before the manager it runs on goes, and
  // the manager goes before the server it points to. This also runs after a skipped SetUp, when
  // the thread was never started and the manager is still null, hence the joinable check.
  void TearDown() override {
    loop_ctx_.second();
    if (loop_.joinable()) loop_.join();
    manager_.reset();
    server_.Stop();
    env_.reset();
    MountedRootTest::TearDown();
  }

  // The revision is fixed at 1 to agree with bound_.Revision.
  static std::string Identity(const std::string& path, int64_t size) {
    return *at::AnchorRemoteIdentity(path, 1, size);
  }
  // A connection entry alone is not enough: its provider context must exist and must not have
  // ended.
  bool Connected() {
    auto c = manager_->connection("srv", "repo");
    return c && c->providerCtx && !c->providerCtx->IsDone();
  }
  // The work item the Subversion helper announces for path.
  client::ProjectionRemoval Item(const std::string& path, uint32_t sequence = 1) {
    // Reads the file id from the live placeholder, so an item has to be made while its file still
    // exists. If the inspection fails, the expectation reports it and the id stays empty instead
    // of a failed result being read.
    auto s = anchoredit::InspectAnchorDeleteFileState(base::Context::Background(), TAVREL_CFAPI_BIN, root(), path);
    EXPECT_THAT(s, IsOk());
    return {.Schema = "tavrel.svn-projection/v1",
            .Operation = kOperation,
            .Sequence = sequence,
            .Root = root(),
            .Path = path,
            .FileID = s ? s->state.file_id : ""};
  }
  fs::path Reprojection() const { return fs::path(root()) / ".tavrel" / "anchor-reprojection.json"; }

  // Atomic because the test body changes it while the loop thread may be reading it through
  // virtualEnabled.
  std::atomic<bool> on_{true};
  std::shared_ptr<localrepo::Store> store_;
  localrepo::Record record_;
  config::Repo repo_;
  at::AnchorRemoteTree bound_;
  ipcserver::Server server_{dir() / "d.sock"};
  std::shared_ptr<provisioner::LocalIntentLock> lock_ = std::make_shared<provisioner::LocalIntentLock>();
  std::unique_ptr<anchorManager> manager_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
  // Made together with the fixture, so TearDown can cancel it even when SetUp returned early.
  std::pair<base::Context, base::CancelFunc> loop_ctx_ = base::Context::WithCancel(base::Context::Background());
  std::thread loop_;
};

TEST_F(WorkItemsMountedTest, AnEmptyPlaceholderGoesOnlyWhenItFitsAndComesBackAtTheCompletion) {
  const base::Context bg = base::Context::Background();
  // Taken once, before anything is refused or removed. The refusal cases work on copies of it, and
  // the unchanged item is the one accepted at the end.
  const client::ProjectionRemoval gone = Item("dir/gone.txt");
  struct Refusal {
    std::string name;
    std::function<void(client::ProjectionRemoval&, config::Repo&)> change;
    std::string error;
  };
  // Each case spoils one thing in an otherwise fitting item or repo. The case of another letter
  // changes index 1 of the root, the character after the leading slash. In the last case only the
  // file id differs, so file_id_matches is the one answer in the message that turns false.
  const std::vector<Refusal> refusals = {
      {"another root", [](auto& item, auto&) { item.Root += "x"; }, "SVN projection attachment differs"},
      {"a root in another letter case",
       [](auto& item, auto&) { item.Root[1] = static_cast<char>(toupper(item.Root[1])); },
       "SVN projection attachment differs"},
      {"not an anchor", [](auto&, auto& repo) { repo.Anchor = false; }, "SVN projection attachment differs"},
      {"another repository", [](auto&, auto& repo) { repo.ID = "other"; },
       "SVN projection attachment is not available"},
      {"another file", [](auto& item, auto&) { item.FileID = "1:2"; },
       "SVN projection refused: identity_valid=true path_matches=true revision=1 bound_revision=1 "
       "file_id_matches=false placeholder=true local=false in_sync=true on_disk=0 modified=0 metrics_known=true"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    client::ProjectionRemoval item = gone;
    config::Repo repo = repo_;
    r.change(item, repo);
    EXPECT_THAT(manager_->projectSVNWorkItem(bg, repo, item), FailsWith(r.error));
  }
  // A placeholder that still carries its seed identity names no revision.
  EXPECT_THAT(manager_->projectSVNWorkItem(bg, repo_, Item("seeded.txt")),
              FailsWith("SVN projection refused: identity_valid=true path_matches=true revision=0 bound_revision=1 "
                        "file_id_matches=true placeholder=true local=false in_sync=true on_disk=0 modified=0 "
                        "metrics_known=true"));
  // The item itself fits here, so the switch alone causes the refusal. It is turned on again
  // before the lock is tried, or that check would meet this error instead.
  on_ = false;
  EXPECT_THAT(manager_->projectSVNWorkItem(bg, repo_, gone), FailsWith("SVN projection virtual folders are disabled"));
  on_ = true;
  {
    // Held by another, the lock refuses the observer at once.
    auto held = lock_->TryEnter();
    // Without the lock in hand the next call would be accepted and would remove the placeholder,
    // so the test stops here if it was not obtained.
    ASSERT_TRUE(held);
    EXPECT_THAT(manager_->projectSVNWorkItem(bg, repo_, gone), FailsWith("working copy writer is busy"));
  }
  // Checked once after all the refusals, so it covers every one of them: the file is still there
  // and no note was written.
  EXPECT_TRUE(fs::exists(fs::path(root()) / "dir" / "gone.txt"));
  EXPECT_FALSE(fs::exists(Reprojection())) << "a refused item notes nothing";

  // Everything fits: noted with its folder, then removed.
  ASSERT_THAT(manager_->projectSVNWorkItem(bg, repo_, gone), IsOk());
  EXPECT_FALSE(fs::exists(fs::path(root()) / "dir" / "gone.txt"));
  auto pins = anchoredit::GuardAnchorMoveState(platform(), record_);
  ASSERT_THAT(pins, IsOk());
  // Loaded with the same loader type as the tree file but from the note's own path, and against
  // freshly taken pins, so the note must belong to this folder.
  auto noted = at::LoadAnchorRemoteTreeAt(platform(), pins->binding, Reprojection(), record_);
  ASSERT_THAT(noted, IsOk());
  EXPECT_EQ(noted->Projection, std::string(kOperation) + ":1");
  EXPECT_EQ(noted->Revision, 1);
  // Only the folder and the removed file are noted, in the order of the bound tree. The third
  // node, seeded.txt, is not part of this item and stays out.
  EXPECT_EQ(noted->Nodes, (std::vector<at::AnchorRemoteNode>{bound_.Nodes[0], bound_.Nodes[1]}));

  // The completion puts the placeholder back as it was bound, and leaves
  // the record for the refresh.
  ASSERT_THAT(manager_->completeSVNWorkItems(bg, repo_), IsOk());
  // Existence alone would not show that the right placeholder came back, so the helper inspects it
  // and its state is compared with the identity bound before the removal.
  auto back = anchoredit::InspectAnchorDeleteFileState(bg, TAVREL_CFAPI_BIN, root(), "dir/gone.txt");
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(anchoredit::AnchorDeleteRemoteState(*back, bound_.Nodes[1].Identity));
  EXPECT_TRUE(fs::exists(Reprojection()));
}

}  // namespace
}  // namespace tavrel::anchors
