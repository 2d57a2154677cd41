// The folder state refresh with the real built tavrel-cfapi connected to a
// root the real tavrel-cloudfs mounts, a tree file saved for the root, and
// a real contract server. The working copy's status comes from a stand-in
// port: the publication service's guard needs a running instance, and what
// matters here is which rows make a folder clean (the end-to-end test reads
// the real status). Skips where mounting is refused (it needs root and
// /dev/fuse).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/anchorbridge/session_port_test_support.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchors/attached_anchor_test_support.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using anchortree::AnchorRemoteNode;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace ab = anchorbridge;
namespace cf = winlayer::cloudfiles;

// The status rows of the working copy, by path; a subtree's are those at
// and below it. Calls are counted by kind.
class StatusPort final : public ipcserver::WorkingCopyPort {
 public:
  void Set(std::map<std::string, client::StatusEntry> rows) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
  }
  int Guarded() {
    std::lock_guard lock(mu_);
    return guarded_;
  }
  // The looks that read a subtree's status.
  int Read() {
    std::lock_guard lock(mu_);
    return read_;
  }
  base::Status WithLocalSubtreeStatus(const base::Context&, const std::string& path,
                                      const ipcserver::LocalStatusConfirm& confirm) override {
    std::vector<client::StatusEntry> rows;
    {
      std::lock_guard lock(mu_);
      read_++;
      for (const auto& [p, row] : rows_) {
        if (path == "." || p == path || p.starts_with(path + "/")) rows.push_back(row);
      }
    }
    return confirm(rows);
  }
  // The looks that read the status of files by path.
  int FilesRead() {
    std::lock_guard lock(mu_);
    return files_read_;
  }
  base::Status WithLocalStatus(const base::Context&, const std::vector<std::string>& paths,
                               const ipcserver::LocalStatusConfirm& confirm) override {
    std::vector<client::StatusEntry> rows;
    {
      std::lock_guard lock(mu_);
      files_read_++;
      // A path the rows do not name is not versioned, as Subversion
      // answers for it when asked by name.
      for (const std::string& p : paths) {
        auto it = rows_.find(p);
        rows.push_back(it != rows_.end() ? it->second : client::StatusEntry{p, "unversioned", "none", false});
      }
    }
    return confirm(rows);
  }
  base::Status WithLocalMetadataGuard(const base::Context&, const ipcserver::Operation& operation) override {
    {
      std::lock_guard lock(mu_);
      guarded_++;
    }
    return operation();
  }

 private:
  std::mutex mu_;
  std::map<std::string, client::StatusEntry> rows_;
  int guarded_ = 0;
  int read_ = 0;
  int files_read_ = 0;
};

class DirectoryStatesMountedTest : public cfapi::testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir().string());
    ASSERT_NO_FATAL_FAILURE(testsupport::AttachAnchor(dir(), root(), store_, record_));
    ASSERT_THAT(server_.Start(base::Context::Background()), IsOk());
    server_.RegisterRepoAccess("repo", record_.RepoURL, root(), "srv", "rw")->SetWorkingCopyPort(port_);

    managerOptions o;
    o.helper = TAVREL_CFAPI_BIN;
    o.contract = &server_;
    o.lifecycle = store_;
    o.platform = &platform();
    manager_ = std::make_unique<anchorManager>(std::move(o), anchorPorts{});

    ab::TestPort& port = ab::InstallTestPort(bridge_);
    port.onConnected = [this](const base::Context&) { connected_.Fire(); };
    auto streams = ab::startAnchorHelper(session_.first, TAVREL_CFAPI_BIN, root());
    ASSERT_THAT(streams, IsOk());
    streams_ = std::move(*streams);
    serving_ = std::thread([this] { (void)bridge_.serve(session_.first, streams_); });
    auto [limit, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(base::Wait(limit, {&connected_}).has_value()) << "the helper did not connect";
    cancel();
  }

  void TearDown() override {
    session_.second();
    if (serving_.joinable()) serving_.join();
    manager_.reset();
    server_.Stop();
    env_.reset();
    MountedRootTest::TearDown();
  }

  // Placeholders of nodes (folders not in sync, files in sync), the tree
  // file bound to the root, and the rows an anchor's working copy shows:
  // its root versioned, each folder and top-level file an unversioned
  // placeholder (Subversion does not look inside an unversioned folder).
  void Project(const std::vector<AnchorRemoteNode>& nodes, bool folders_in_sync = false) {
    port_->Set(AnchorRows(nodes));
    for (const AnchorRemoteNode& n : nodes) {
      const auto slash = n.Path.rfind('/');
      const std::string parent = slash == std::string::npos ? root() : root() + "/" + n.Path.substr(0, slash);
      std::vector<cf::PlaceholderCreateInfo> items(1);
      items[0].relative_name = n.Path.substr(slash == std::string::npos ? 0 : slash + 1);
      items[0].identity = cfapi::IdentityBytes(n.Identity);
      items[0].directory = n.Kind == "dir";
      items[0].size = n.Kind == "dir" ? 0 : n.Size;
      items[0].mode = items[0].directory ? 0755 : 0644;
      items[0].mark_in_sync = !items[0].directory || folders_in_sync;
      ASSERT_EQ(platform().CreatePlaceholders(parent, items), cf::kS_OK) << n.Path;
    }
    ASSERT_NO_FATAL_FAILURE(SaveTree(nodes));
  }

  // The tree file of nodes, bound to the root.
  void SaveTree(const std::vector<AnchorRemoteNode>& nodes) {
    // The working copy's metadata folder, where the tree file lives.
    std::filesystem::create_directories(std::filesystem::path(root()) / ".tavrel");
    auto pins = anchorguard::GuardAnchorReleaseDirectories(platform(), root(), root());
    ASSERT_THAT(pins, IsOk());
    anchortree::AnchorRemoteTree tree{.Schema = std::string(anchortree::kTreeSchema),
                                      .Operation = record_.OperationID,
                                      .URL = record_.RepoURL,
                                      .Root = pins->back().info.ID(),
                                      .Revision = 4,
                                      .Nodes = nodes};
    ASSERT_THAT(anchorguard::CloseAnchorReleaseGuards(*pins), IsOk());
    ASSERT_THAT(anchortree::SaveAnchorRemoteTree(platform(), record_, tree), IsOk());
  }

  static std::map<std::string, client::StatusEntry> AnchorRows(const std::vector<AnchorRemoteNode>& nodes) {
    std::map<std::string, client::StatusEntry> rows = {{".", {".", "normal", "none", false}}};
    for (const AnchorRemoteNode& n : nodes) {
      if (n.Kind == "dir" || n.Path.find('/') == std::string::npos)
        rows[n.Path] = {n.Path, "unversioned", "none", false};
    }
    return rows;
  }

  // The helper's in-sync answers for folders, "." for the root.
  std::map<std::string, bool> InSync(const std::vector<std::string>& folders) {
    std::string in;
    for (const std::string& f : folders) in += f + "\n";
    auto r = Run({"tree-states", "--root", root()}, in);
    auto doc = base::json::Decode(r.out);
    std::map<std::string, bool> out;
    if (!doc || !doc->contains("states") || (*doc)["states"].size() != folders.size()) {
      ADD_FAILURE() << r.out << r.err;
      return out;
    }
    for (size_t i = 0; i < folders.size(); i++) {
      const auto& s = (*doc)["states"][i];
      EXPECT_EQ(s.value("ok", false), true) << folders[i] << ": " << s.dump();
      out[folders[i]] = s.value("in_sync", false);
    }
    return out;
  }

  // Calls until the walk has come round to the root once more (each call
  // handles what its time budget allows, a failed folder ends a call and
  // the next goes on after it); the errors met on the way.
  std::vector<std::string> Round(anchorDirectoryCursor& cursor,
                                 const std::optional<anchorWalkDigest>& walked = std::nullopt) {
    std::vector<std::string> errors;
    for (int i = 0; i < 40; i++) {
      base::Status st = manager_->refreshDirectoryStates(session_.first, bridge_, cursor, record_, walked);
      if (!st) errors.push_back(cursor.after + ": " + st.error().Message());
      if (cursor.after.empty()) return errors;
    }
    ADD_FAILURE() << "the walk did not reach the root";
    return errors;
  }

  std::shared_ptr<localrepo::Store> store_;
  localrepo::Record record_;
  ipcserver::Server server_{dir() / "d.sock"};
  std::shared_ptr<StatusPort> port_ = std::make_shared<StatusPort>();
  std::unique_ptr<anchorManager> manager_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
  ab::anchorBridge bridge_;
  ab::anchorHelperStreams streams_;
  std::pair<base::Context, base::CancelFunc> session_ = base::Context::WithCancel(base::Context::Background());
  base::Signal connected_;
  std::thread serving_;
};

AnchorRemoteNode Folder(const std::string& p) { return {p, "dir", -1, "tavrel.remote/v1:4:0:" + p}; }
AnchorRemoteNode Text(const std::string& p) { return {p, "file", 3, "tavrel.remote/v1:4:3:" + p}; }

TEST_F(DirectoryStatesMountedTest, CleanFoldersAreShownInSyncAndAChangedOrUnversionedFileTakesThatAway) {
  const std::vector<AnchorRemoteNode> nodes = {Folder("a"), Text("a/x"), Folder("a/b"), Text("a/b/y"),
                                               Folder("c"), Text("c/z"), Text("top")};
  ASSERT_NO_FATAL_FAILURE(Project(nodes));
  const std::vector<std::string> folders = {"a/b", "a", "c", "."};
  EXPECT_EQ(InSync({"a/b", "a", "c"}), (std::map<std::string, bool>{{"a/b", false}, {"a", false}, {"c", false}}));

  anchorDirectoryCursor cursor;
  EXPECT_EQ(Round(cursor), std::vector<std::string>{});
  EXPECT_EQ(InSync(folders), (std::map<std::string, bool>{{"a/b", true}, {"a", true}, {"c", true}, {".", true}}));

  // A file of the user's in a takes a out of sync (the filter does so
  // when a folder's entries change): Subversion does not look into an
  // unversioned folder, so the helper refuses the clean state, whose list
  // no longer names every entry. A file of c that Subversion reports
  // changed takes c and the root out of sync.
  tavrel::testing::WriteFile(std::filesystem::path(root()) / "a" / "new.txt", "mine\n");
  std::map<std::string, client::StatusEntry> rows = AnchorRows(nodes);
  rows["c"].Item = "normal";
  rows["c/z"] = {"c/z", "modified", "none", false};
  port_->Set(rows);
  EXPECT_EQ(Round(cursor), std::vector<std::string>{"a: connected provider directory-set refused: 0x800704d5"});
  EXPECT_EQ(InSync(folders), (std::map<std::string, bool>{{"a/b", true}, {"a", false}, {"c", false}, {".", false}}));

  // Nothing local left: clean again, the folders once out of sync too.
  std::filesystem::remove(std::filesystem::path(root()) / "a" / "new.txt");
  rows["c/z"].Item = "normal";
  port_->Set(rows);
  EXPECT_EQ(Round(cursor), std::vector<std::string>{});
  EXPECT_EQ(InSync(folders), (std::map<std::string, bool>{{"a/b", true}, {"a", true}, {"c", true}, {".", true}}));
  EXPECT_EQ(port_->Guarded(), 0);
}

TEST_F(DirectoryStatesMountedTest, AFolderTooLargeToProveIsTakenOutOfSyncWithoutReadingItsStatus) {
  std::vector<AnchorRemoteNode> nodes = {Folder("big"), Folder("small"), Text("small/s")};
  for (int i = 0; i < 4097; i++) nodes.push_back(Text("big/f" + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(Project(nodes, /*folders_in_sync=*/true));
  EXPECT_EQ(InSync({"big", "small"}), (std::map<std::string, bool>{{"big", true}, {"small", true}}));
  anchorDirectoryCursor cursor;
  EXPECT_EQ(Round(cursor), std::vector<std::string>{});
  // The root holds more than the budget too: both under the guard alone.
  EXPECT_EQ(port_->Guarded(), 2);
  EXPECT_EQ(InSync({"big", "small", "."}),
            (std::map<std::string, bool>{{"big", false}, {"small", true}, {".", false}}));
  // Out of sync already, they need no command; the guard is still taken
  // for the decision.
  EXPECT_EQ(Round(cursor), std::vector<std::string>{});
  EXPECT_EQ(port_->Guarded(), 4);
  EXPECT_EQ(InSync({"big", "small", "."}),
            (std::map<std::string, bool>{{"big", false}, {"small", true}, {".", false}}));
}

TEST_F(DirectoryStatesMountedTest, AFolderIsLookedAtAgainOnlyOnceTheWalkTheHelpersStatesTheWorkingCopyOrTheTreeMoved) {
  const std::vector<AnchorRemoteNode> nodes = {Folder("a"), Text("a/x"), Folder("c"), Text("c/z")};
  ASSERT_NO_FATAL_FAILURE(Project(nodes));
  const std::filesystem::path database = std::filesystem::path(root()) / ".svn" / "wc.db";
  std::filesystem::create_directories(database.parent_path());
  tavrel::testing::WriteFile(database, "one");
  const std::vector<std::string> folders = {"a", "c", "."};
  anchorDirectoryCursor cursor;
  anchorWalkDigest walked{.entries = 2, .sum = 11};
  // Each folder is looked at and shown in sync; those commands are changes
  // of the helper's states, so the next round looks again and sends none;
  // then the folders are quiet.
  EXPECT_EQ(Round(cursor, walked), std::vector<std::string>{});
  EXPECT_EQ(port_->Read(), 3);
  EXPECT_EQ(InSync(folders), (std::map<std::string, bool>{{"a", true}, {"c", true}, {".", true}}));
  EXPECT_EQ(Round(cursor, walked), std::vector<std::string>{});
  EXPECT_EQ(port_->Read(), 6);
  EXPECT_EQ(Round(cursor, walked), std::vector<std::string>{});
  EXPECT_EQ(port_->Read(), 6);
  // Without a whole walk's digest every folder is looked at.
  EXPECT_EQ(Round(cursor), std::vector<std::string>{});
  EXPECT_EQ(port_->Read(), 9);

  struct moveCase {
    std::string name;
    std::function<void()> move;
  };
  const std::vector<moveCase> cases = {
      {"the walk saw a change", [&] { walked.sum++; }},
      {"the daemon sent the helper a command", [&] { (void)bridge_.setLocalState(session_.first, "a/x", "1", true); }},
      {"a one-shot verb that writes ran",
       [&] {
         (void)manager_->call(session_.first, "", {"no-such-verb", "--root", root()});
       }},
      {"the working copy's database was written", [&] { tavrel::testing::WriteFile(database, "two rows"); }},
      {"the tree file was saved again", [&] { ASSERT_NO_FATAL_FAILURE(SaveTree(nodes)); }},
  };
  for (const moveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Round(cursor, walked), std::vector<std::string>{});
    const int before = port_->Read();
    ASSERT_NO_FATAL_FAILURE(c.move());
    EXPECT_EQ(Round(cursor, walked), std::vector<std::string>{});
    EXPECT_EQ(port_->Read(), before + 3);
    EXPECT_EQ(Round(cursor, walked), std::vector<std::string>{});
    EXPECT_EQ(port_->Read(), before + 3);
    EXPECT_EQ(InSync(folders), (std::map<std::string, bool>{{"a", true}, {"c", true}, {".", true}}));
  }
}

// The walk of a quiet folder is spared once two whole walks found it so
// under the mount's change mark; a program's change through the mount, or
// one of the daemon's own, brings the next walk, which sees it.
TEST_F(DirectoryStatesMountedTest, AQuietFoldersWalkIsSparedUntilAProgramOrTheDaemonChangesSomething) {
  namespace fs = std::filesystem;
  const std::vector<AnchorRemoteNode> nodes = {Folder("a"), Text("a/x")};
  ASSERT_NO_FATAL_FAILURE(Project(nodes));
  const fs::path top(root());
  fs::create_directories(top / ".svn");
  tavrel::testing::WriteFile(top / ".svn" / "wc.db", "rows");
  // The user's own file, which Subversion gives no state: it is settled.
  tavrel::testing::WriteFile(top / "mine.txt", "mine");
  anchorLocalMemory memory;
  // One pass from the start of the folder: whether its walk was spared.
  auto spared = [&] {
    std::string cursor;
    const int before = memory.round.sparedInRow();
    for (int i = 0; i < 10; i++) {
      base::Status st =
          manager_->refreshLocalStatesDuring(session_.first, session_.first, bridge_, cursor, record_, &memory);
      EXPECT_THAT(st, IsOk());
      if (cursor.empty()) break;
    }
    EXPECT_TRUE(cursor.empty()) << "the walk did not end";
    return memory.round.sparedInRow() > before;
  };
  // The file's look, then the two quiet walks the mark must hold through.
  EXPECT_FALSE(spared());
  EXPECT_EQ(port_->FilesRead(), 1);
  EXPECT_FALSE(spared());
  EXPECT_FALSE(spared());
  EXPECT_TRUE(spared());
  EXPECT_TRUE(spared());
  EXPECT_EQ(port_->FilesRead(), 1);

  struct changeCase {
    std::string name;
    std::function<void()> change;
    int looks;  // of files by path, in the walk that follows; -1: not counted
  };
  const std::vector<changeCase> cases = {
      {"the user's file written", [&] { tavrel::testing::WriteFile(top / "mine.txt", "mine, longer"); }, 1},
      {"a new file", [&] { tavrel::testing::WriteFile(top / "a" / "new.txt", "new"); }, 1},
      // Whether the file is looked at again depends on whether the file
      // system gives a renamed file a new status time.
      {"a file renamed", [&] { fs::rename(top / "a" / "new.txt", top / "a" / "renamed.txt"); }, -1},
      {"a file removed", [&] { fs::remove(top / "a" / "renamed.txt"); }, 0},
      {"the daemon sent the helper a command", [&] { (void)bridge_.setLocalState(session_.first, "a/x", "1", true); },
       1},
  };
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = port_->FilesRead();
    ASSERT_NO_FATAL_FAILURE(c.change());
    EXPECT_FALSE(spared());
    if (c.looks >= 0) {
      EXPECT_EQ(port_->FilesRead(), before + c.looks);
    }
    // The walks a new mark needs before it is trusted.
    int walks = 1;
    while (!spared()) ASSERT_LT(++walks, 5) << "the folder did not become quiet";
  }
}

TEST_F(DirectoryStatesMountedTest, WhatTheCallCannotProveEndsItWithItsCause) {
  ASSERT_NO_FATAL_FAILURE(Project({Folder("a"), Text("a/x")}));
  anchorDirectoryCursor cursor;
  // A record that is not the attached anchor any more.
  localrepo::Record other = record_;
  other.RepoID = "elsewhere";
  EXPECT_THAT(manager_->refreshDirectoryStates(session_.first, bridge_, cursor, other),
              FailsWith("working copy is not running"));

  // A folder whose placeholder is no longer the tree file's.
  auto pins = anchorguard::GuardAnchorReleaseDirectories(platform(), root(), root());
  ASSERT_THAT(pins, IsOk());
  anchortree::AnchorRemoteTree tree{.Schema = std::string(anchortree::kTreeSchema),
                                    .Operation = record_.OperationID,
                                    .URL = record_.RepoURL,
                                    .Root = pins->back().info.ID(),
                                    .Revision = 5,
                                    .Nodes = {{"a", "dir", -1, "tavrel.remote/v1:5:0:a"}, Text("a/x")}};
  ASSERT_THAT(anchorguard::CloseAnchorReleaseGuards(*pins), IsOk());
  ASSERT_THAT(anchortree::SaveAnchorRemoteTree(platform(), record_, tree), IsOk());
  EXPECT_THAT(manager_->refreshDirectoryStates(session_.first, bridge_, cursor, record_),
              FailsWith("directory manifest identity changed"));
  // The failed folder is passed over next time: the root comes next.
  EXPECT_EQ(cursor.after, "a");
  EXPECT_THAT(manager_->refreshDirectoryStates(session_.first, bridge_, cursor, record_), IsOk());
  EXPECT_EQ(cursor.after, "");
}

}  // namespace
}  // namespace tavrel::anchors
