// repo_instances_e2e_test.cpp: the repository supervisor with the daemon's
// real starter runs one read-write and one read-only repository of the real
// user's server on loopback, over svn+ssh through the tavrel ssh-exec
// tunnel. Another checkout of the same repositories plays the other users.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/repoinstances/deps.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/repoinstances/starter.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd {

using repoinstances::DaemonRepoStarter;
using repoinstances::MakeDaemonRepoStarter;
using repoinstances::ReadOnlyDependencies;
using repoinstances::ReadWriteDependencies;
using repoinstances::RepoRuntime;
using repoinstances::RepoRuntimes;
using repoinstances::RepoSVNFactory;
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using repoinstances::testing::HelperPath;

constexpr char kInstancesClient[] = "3d5e7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
constexpr char kInstancesServer[] = "home";

// Polls cond every 50 ms until it holds or limit has passed.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::string FileText(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return "";
  return ReadFile(p);
}

class RepoInstancesEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every client of this process uses the built helper when there is one,
    // else the svn command line.
    nativesvn::NativeSettings settings;
    settings.explicit_helper = HelperPath();
    nativesvn::ConfigureNativeSVN(std::move(settings));
  }

  void SetUp() override {
    key_ = server_.InitWithClient(kInstancesClient);
    server_.Admin("create-repo", {"docs", kInstancesClient});
    server_.Admin("create-repo", {"board", kInstancesClient});
    server_.Start();
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());

    client::Options o;
    o.NativeSVNPath = HelperPath();
    o.LogScope = "svn:peer";
    o.SSHIdentityFile = key_.string();
    o.SSHKnownHosts = known_hosts_.string();
    o.SSHPort = server_.port();
    o.SSHHostName = "127.0.0.1";
    peer_ = client::New(o);

    // The other user's checkouts, with a first file in each repository.
    PeerCommit(peer_docs_, Url("docs"), "notes.txt", "first\n", true);
    PeerCommit(peer_board_, Url("board"), "board.txt", "monday\n", true);
    // This installation's working copies.
    Checkout(Url("docs"), docs_wc_);
    Checkout(Url("board"), board_wc_);

    ASSERT_THAT(ipc_.Start(root_), IsOk());
    lifetime_.SetAdmission(&ipc_.OperationAdmission());
    docs_state_ = ipc_.RegisterRepoAccess("docs", Url("docs"), docs_wc_.string(), kInstancesServer, "rw");
    board_state_ = ipc_.RegisterRepoAccess("board", Url("board"), board_wc_.string(), kInstancesServer, "r");
    ASSERT_NE(docs_state_, nullptr);
    ASSERT_NE(board_state_, nullptr);
    runtimes_[DocsKey()] = RepoRuntime{Config("docs", docs_wc_, "rw"), docs_state_};
    runtimes_[BoardKey()] = RepoRuntime{Config("board", board_wc_, "r"), board_state_};

    ReadWriteDependencies rw;
    rw.gate = runtime::NewHostGate(2, tmp_ / "locks");
    rw.mutex = runtime::NewRepoMutex(tmp_ / "locks");
    rw.ipc = &ipc_;
    ReadOnlyDependencies ro;
    ro.pause = &ipc_.SyncPause();
    ro.ipc = &ipc_;
    starter_ = MakeDaemonRepoStarter(daemon_, &runtimes_, RepoSVNFactory({}), rw, ro, nullptr);
    starter_->retryInterval = std::chrono::milliseconds(200);
    supervisor_.emplace(starter_);
  }

  void TearDown() override {
    if (supervisor_) {
      EXPECT_THAT(supervisor_->Stop(base::Context::Background()), IsOk());
    }
    end_daemon_();
    lifetime_.Wait();
    ipc_.Stop();
  }

  std::string Url(const std::string& name) const { return "svn+ssh://_tavrel-client@127.0.0.1/" + name; }
  fs::path ServerRepo(const std::string& name) const { return server_.state() / "repositories" / name; }
  static reposupervisor::Key DocsKey() { return {kInstancesServer, "docs"}; }
  static reposupervisor::Key BoardKey() { return {kInstancesServer, "board"}; }

  // The settings the daemon would give the repository, with periods short
  // enough for a test.
  config::Repo Config(const std::string& id, const fs::path& wc, const std::string& access) const {
    config::Repo r;
    r.ID = id;
    r.ServerID = kInstancesServer;
    r.RepoURL = Url(id);
    r.LocalPath = fs::canonical(wc).string();
    r.Access = access;
    r.SSHIdentityFile = key_.string();
    r.SSHKnownHosts = known_hosts_.string();
    r.SSHPort = server_.port();
    r.SSHHostName = "127.0.0.1";
    r.WatchInterval = std::chrono::milliseconds(100);
    r.CommitInterval = std::chrono::seconds(1);
    r.PollInterval = std::chrono::milliseconds(300);
    r.ShutdownCommitTimeout = std::chrono::seconds(20);
    return r;
  }

  std::vector<reposupervisor::Desired> Desired() const {
    return {
        reposupervisor::Desired{.Key = BoardKey(),
                                .Access = "r",
                                .State = "active",
                                .URL = Url("board"),
                                .DisplayName = "Board",
                                .EditingPolicy = "",
                                .SessionTimeout = {}},
        reposupervisor::Desired{.Key = DocsKey(),
                                .Access = "rw",
                                .State = "active",
                                .URL = Url("docs"),
                                .DisplayName = "Docs",
                                .EditingPolicy = "",
                                .SessionTimeout = {}},
    };
  }

  void Checkout(const std::string& url, const fs::path& wc) {
    fs::create_directories(wc.parent_path());
    auto out = peer_->Checkout(base::Context::Background(), url, wc.string());
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    ASSERT_TRUE(fs::exists(wc / ".svn")) << "checkout of " << url << " left no working copy at " << wc;
    // Every working copy of the product carries its metadata folder.
    fs::create_directories(wc / ".tavrel");
  }

  // The other user writes rel in their checkout of url and commits it.
  void PeerCommit(const fs::path& wc, const std::string& url, const std::string& rel, const std::string& text,
                  bool add) {
    const base::Context ctx = base::Context::Background();
    if (!fs::exists(wc / ".svn")) Checkout(url, wc);
    auto up = peer_->Update(ctx, wc.string());
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    WriteFile(wc / rel, text);
    if (add) {
      auto added = peer_->Add(ctx, wc.string(), {rel});
      ASSERT_TRUE(added.has_value()) << added.error().Message();
    }
    auto done = client::CommitPaths(*peer_, ctx, wc.string(), {rel}, "peer: " + rel);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // The file as the server's repository holds it at its youngest revision.
  std::string ServerFile(const std::string& repo, const std::string& rel) {
    auto r = svntest::RunCommand({"svnlook", "cat", ServerRepo(repo).string(), rel});
    if (!r || r->exit_code != 0) return "";
    return r->out;
  }

  // Asks the read-write instance to publish (the contract's publish command)
  // until the server holds text at rel in "docs": the first requests may
  // come before the scanner has seen the edit. A commit waits for a native
  // process slot and the server's answer; on a loaded machine one 30-second
  // attempt can end before them, so several attempts get their time.
  bool PublishedAs(const std::string& rel, const std::string& text) {
    return Eventually(
        [&] {
          auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
          base::IgnoreError(docs_state_->Publish(ctx, "published by the end-to-end test"),
                            "the server's copy of the file is what counts");
          cancel();
          return ServerFile("docs", rel) == text;
        },
        std::chrono::seconds(240));
  }

  // The working copy carries the plain folder icon.
  bool Decorated(const fs::path& wc) const {
    const fs::path icon = tmp_ / "data" / "tavrel" / "tavrel-folder.ico";
    return fs::is_regular_file(icon) && FileText(wc / "desktop.ini") == folderdecor::DesktopIniContent(icon.string());
  }

  bool Shows(const std::shared_ptr<ipcserver::RepoState>& state, const std::string& want_state,
             const std::optional<std::string>& want_op) {
    auto s = state->Snapshot();
    return s.State == want_state && s.CurrentOperation == want_op;
  }

  ::tavrel::testing::TempDir tmp_;
  // The folder icons, the shell's notifications and the cloud-files service
  // are the test's own.
  ::tavrel::testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_ / "data").string()};
  ::tavrel::testing::ScopedEnv notify_{"TAVREL_SHELL_NOTIFY_LOG", (tmp_ / "notify.log").string()};
  ::tavrel::testing::ScopedEnv run_{"XDG_RUNTIME_DIR", (tmp_ / "run").string()};
  ::tavrel::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path key_;
  fs::path known_hosts_;
  std::shared_ptr<client::Client> peer_;
  fs::path peer_docs_ = tmp_ / "peer" / "docs";
  fs::path peer_board_ = tmp_ / "peer" / "board";
  fs::path docs_wc_ = tmp_ / "Docs";
  fs::path board_wc_ = tmp_ / "Board";

  base::Context root_ = base::Context::Background();
  runtime::Lifetime lifetime_;
  std::pair<base::Context, base::CancelFunc> daemon_pair_ = base::Context::WithCancel(root_);
  base::Context daemon_ = runtime::WithLifetime(daemon_pair_.first, &lifetime_);
  base::CancelFunc end_daemon_ = daemon_pair_.second;
  ipcserver::Server ipc_{tmp_ / "d.sock"};
  std::shared_ptr<ipcserver::RepoState> docs_state_;
  std::shared_ptr<ipcserver::RepoState> board_state_;
  RepoRuntimes runtimes_;
  std::shared_ptr<DaemonRepoStarter> starter_;
  std::optional<reposupervisor::Supervisor> supervisor_;
};

TEST_F(RepoInstancesEndToEnd, ReadWritePullsReadOnlyFollowsAndAMissingCopyComesBack) {
  const base::Context ctx = base::Context::Background();
  ASSERT_THAT(supervisor_->ApplyWithTransition(ctx, kInstancesServer, 1, Desired()), IsOk());
  EXPECT_EQ(supervisor_->Live().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return docs_state_->Snapshot().State == "active"; })) << docs_state_->Snapshot().State;
  ASSERT_TRUE(Eventually([&] { return board_state_->Snapshot().State == "active"; })) << board_state_->Snapshot().State;
  EXPECT_TRUE(Decorated(docs_wc_));
  EXPECT_TRUE(Decorated(board_wc_));

  // Another checkout's commit reaches both working copies of this client.
  PeerCommit(peer_docs_, Url("docs"), "from-peer.txt", "peer text\n", true);
  EXPECT_TRUE(Eventually([&] { return FileText(docs_wc_ / "from-peer.txt") == "peer text\n"; }));
  PeerCommit(peer_board_, Url("board"), "board.txt", "tuesday\n", false);
  EXPECT_TRUE(Eventually([&] { return FileText(board_wc_ / "board.txt") == "tuesday\n"; }));

  // The read-only copy loses its metadata: the repository waits for it.
  fs::remove_all(board_wc_ / ".svn");
  ASSERT_TRUE(Eventually([&] { return Shows(board_state_, "interaction_required", "working_copy_missing"); }))
      << board_state_->Snapshot().State;
  // A start now (the daemon re-attaching the repository) finds no working
  // copy and leaves a waiting instance behind.
  ASSERT_THAT(supervisor_->DetachLocal(ctx, BoardKey()), IsOk());
  ASSERT_THAT(supervisor_->ApplyLocalAttachment(ctx, kInstancesServer, 1, Desired()), IsOk());
  EXPECT_EQ(supervisor_->Live().size(), 2u);
  EXPECT_TRUE(Shows(board_state_, "interaction_required", "working_copy_missing"));

  // A fresh checkout in its place: the wait starts the instance itself.
  const fs::path staged = tmp_ / "Board-fresh";
  Checkout(Url("board"), staged);
  fs::remove_all(board_wc_);
  fs::rename(staged, board_wc_);
  ASSERT_TRUE(Eventually([&] { return board_state_->Snapshot().State == "active"; })) << board_state_->Snapshot().State;
  EXPECT_TRUE(Decorated(board_wc_)) << "the copy that came back is decorated again";
  PeerCommit(peer_board_, Url("board"), "board.txt", "wednesday\n", false);
  EXPECT_TRUE(Eventually([&] { return FileText(board_wc_ / "board.txt") == "wednesday\n"; }));

  // The read-write copy kept following the server all along.
  PeerCommit(peer_docs_, Url("docs"), "from-peer.txt", "peer text\nagain\n", false);
  EXPECT_TRUE(Eventually([&] { return FileText(docs_wc_ / "from-peer.txt") == "peer text\nagain\n"; }));

  ASSERT_THAT(supervisor_->Stop(ctx), IsOk());
  supervisor_.reset();
}

TEST_F(RepoInstancesEndToEnd, ReadWritePublishesALocalEdit) {
  const base::Context ctx = base::Context::Background();
  ASSERT_THAT(supervisor_->ApplyWithTransition(ctx, kInstancesServer, 1, Desired()), IsOk());
  ASSERT_TRUE(Eventually([&] { return docs_state_->Snapshot().State == "active"; })) << docs_state_->Snapshot().State;

  // A local edit of the read-write copy reaches the server once the user
  // asks for it (the scanner's own quiet periods are minutes long).
  // Asked only once the edit is staged: every request holds the scanner back
  // while it runs, so asking over and over would keep the edit unseen.
  WriteFile(docs_wc_ / "notes.txt", "first\nedited here\n");
  ASSERT_TRUE(Eventually([&] { return docs_state_->Snapshot().Pending.Modified == 1; }, std::chrono::seconds(150)));
  EXPECT_TRUE(PublishedAs("notes.txt", "first\nedited here\n")) << ServerFile("docs", "notes.txt");
  // The folder's decoration is never published.
  ASSERT_TRUE(fs::exists(docs_wc_ / "desktop.ini"));
  EXPECT_EQ(ServerFile("docs", "desktop.ini"), "");

  ASSERT_THAT(supervisor_->Stop(ctx), IsOk());
  supervisor_.reset();
}

}  // namespace
}  // namespace tavrel::cmd
