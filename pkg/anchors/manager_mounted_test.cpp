// The manager with the real built tavrel-cfapi on a root the real
// tavrel-cloudfs mounts: the anchor becomes ready, a killed helper shows
// "failed" and then "ready" again, and a detach leaves an ordinary folder
// with the user's own files and no placeholder. Skips where mounting is
// refused (it needs root and /dev/fuse).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/anchors/attached_anchor_test_support.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::IsOk;
namespace fs = std::filesystem;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ManagerMountedTest : public cfapi::testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The helpers the manager starts find this fixture's service.
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir().string());
    ASSERT_NO_FATAL_FAILURE(testsupport::AttachAnchor(dir(), root(), store_, record_));

    managerOptions o;
    o.helper = TAVREL_CFAPI_BIN;
    o.lifecycle = store_;
    o.reconcileEvery = 24h;  // turns only when woken
    o.retryAfter = 10ms;
    o.platform = &platform();
    anchorPorts ports;
    ports.virtualEnabled = [this](const std::string&) { return on_.load(); };
    ports.prepare = [this](const base::Context& ctx, const localrepo::Record&) -> base::Status {
      std::unique_lock lock(hold_mu_);
      while (held_ && !ctx.IsDone()) hold_cv_.wait_for(lock, 10ms);
      return base::Ok();
    };
    manager_ = std::make_unique<anchorManager>(std::move(o), std::move(ports));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] { manager_->run(ctx); });
  }

  void TearDown() override {
    Hold(false);
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    manager_.reset();
    env_.reset();
    MountedRootTest::TearDown();
  }

  std::string Phase() {
    auto p = manager_->phases().runtimeOf(anchorKey(record_));
    return p ? p->Phase : "";
  }
  std::string Detail() {
    auto p = manager_->phases().runtimeOf(anchorKey(record_));
    return p ? p->Detail : "";
  }
  // While held, the next attempt waits in its preparation, so that the
  // failure it follows stays to be seen.
  void Hold(bool held) {
    std::lock_guard lock(hold_mu_);
    held_ = held;
    hold_cv_.notify_all();
  }

  std::atomic<bool> on_{true};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  std::shared_ptr<localrepo::Store> store_;
  localrepo::Record record_;
  std::unique_ptr<anchorManager> manager_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
  base::CancelFunc cancel_;
  std::thread loop_;
};

// The connected helper's process, found by its command line.
pid_t ConnectedHelper(const std::string& root) {
  return winlayer::cloudfiles::testing::ProcessWithCommandLine("tavrel-cfapi connect --root " + root);
}

TEST_F(ManagerMountedTest, AnAnchorIsKeptReadyAcrossAKilledHelperAndDetachedIntoAnOrdinaryFolder) {
  ASSERT_TRUE(Eventually([&] { return Phase() == "ready"; })) << Phase() << ": " << Detail();
  ASSERT_TRUE(manager_->connection("srv", "repo")->bridge != nullptr);

  const pid_t first = ConnectedHelper(root());
  ASSERT_GT(first, 0);
  Hold(true);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Phase() == "failed"; })) << Phase();
  EXPECT_NE(Detail().find("explorer anchor helper stopped"), std::string::npos) << Detail();
  Hold(false);
  ASSERT_TRUE(Eventually([&] { return Phase() == "ready" && ConnectedHelper(root()) > 0; })) << Phase();
  EXPECT_NE(ConnectedHelper(root()), first);

  // What a detach finds: a placeholder folder with the user's own file and
  // a placeholder without its bytes, a placeholder folder that only holds
  // such a placeholder, and one more at the top.
  MakePlaceholder(root(), "kept", cfapi::IdentityBytes("tavrel.remote/v1:1:0:kept"), 0, /*directory=*/true);
  MakePlaceholder(root() + "/kept", "remote.txt", cfapi::IdentityBytes("tavrel.remote/v1:1:5:kept/remote.txt"), 5);
  tavrel::testing::WriteFile(fs::path(root()) / "kept" / "mine.txt", "my own words");
  MakePlaceholder(root(), "empty", cfapi::IdentityBytes("tavrel.remote/v1:1:0:empty"), 0, /*directory=*/true);
  MakePlaceholder(root() + "/empty", "gone.txt", cfapi::IdentityBytes("tavrel.remote/v1:1:3:empty/gone.txt"), 3);
  MakePlaceholder(root(), "top.txt", cfapi::IdentityBytes("tavrel.remote/v1:1:7:top.txt"), 7);
  ASSERT_TRUE(cloudfiles::IsPlaceholder(platform(), root() + "/kept"));

  // No longer served (the lifecycle operation has taken it), then detached.
  on_ = false;
  ASSERT_THAT(manager_->detach(base::Context::Background(), record_), IsOk());
  // The task has returned (the next turn of the loop forgets it).
  auto entry = manager_->connection("srv", "repo");
  EXPECT_TRUE(!entry || entry->done.Fired());
  EXPECT_EQ(ConnectedHelper(root()), -1);
  EXPECT_FALSE(winlayer::cloudfiles::testing::MountedAt(root()));
  EXPECT_EQ(tavrel::testing::ReadFile(fs::path(root()) / "kept" / "mine.txt"), "my own words");
  for (const char* gone : {"kept/remote.txt", "empty", "top.txt"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(root()) / gone))) << gone;
  }
  for (const std::string& p : {root(), root() + "/kept", root() + "/kept/mine.txt"}) {
    EXPECT_FALSE(cloudfiles::IsPlaceholder(platform(), p)) << p;
    EXPECT_FALSE(cloudfiles::IsSyncRoot(platform(), p)) << p;
  }
  // A second detach of the same folder finds nothing to do.
  EXPECT_THAT(manager_->detach(base::Context::Background(), record_), IsOk());
}

}  // namespace
}  // namespace tavrel::anchors
