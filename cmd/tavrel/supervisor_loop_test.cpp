// supervisor_loop_test.cpp: the daemon's main loop over configured
// repositories of real working copies: the first application, its failure,
// a server removed on this computer, and the stop.
#include "cmd/tavrel/supervisor_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel/log_capture_test_support.hpp"
#include "cmd/tavrel/native_svn.hpp"
#include "cmd/tavrel/readwrite_fixture.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::IsOk;

class SupervisorLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NativeSettings settings;
    settings.explicit_helper = testing::HelperPath();
    ConfigureNativeSVN(std::move(settings));
  }
  void TearDown() override {
    Stop();
    lifetime_.Wait();
  }

  // A repository with one file and a working copy of it, configured for
  // server with access.
  config::Repo Repository(const std::string& server, const std::string& id, const std::string& access) {
    auto made = svntest::Repo::Create();
    EXPECT_TRUE(made) << made.error().Message();
    repos_.push_back(std::make_unique<svntest::Repo>(std::move(*made)));
    svntest::Repo& r = *repos_.back();
    EXPECT_TRUE(r.Commit({{"a.txt", "one\n"}}));
    EXPECT_TRUE(r.Checkout(r.dir() / "wc"));
    config::Repo c;
    c.ID = id;
    c.ServerID = server;
    c.RepoURL = r.url();
    c.LocalPath = fs::canonical(r.dir() / "wc").string();
    c.Access = access;
    c.WatchInterval = 100ms;
    c.CommitInterval = 1s;
    c.PollInterval = 500ms;
    c.ShutdownCommitTimeout = 10s;
    return c;
  }

  void Run() {
    in_.ipc = &ipc_;
    in_.gate = runtime::NewHostGate(3, tmp_ / "locks");
    in_.mutex = runtime::NewRepoMutex(tmp_ / "locks");
    thread_ = std::thread([this] {
      result_ = runDynamicSupervisedRepositories(work_, in_);
      returned_ = true;
    });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::string State(const std::string& server, const std::string& id) {
    auto s = ipc_.RepoState(server, id);
    return s ? s->Snapshot().State : "<none>";
  }

  tavrel::testing::TempDir tmp_;
  testsupport::LogToFile log_{tmp_ / "log"};
  runtime::Lifetime lifetime_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::Context::WithCancel(base::Context::Background());
  base::Context work_ = runtime::WithLifetime(ctx_.first, &lifetime_);
  base::CancelFunc cancel_ = ctx_.second;
  ipcserver::Server ipc_{tmp_ / "d.sock"};
  std::vector<std::unique_ptr<svntest::Repo>> repos_;
  supervisorLoopInputs in_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  base::Status result_ = base::Ok();
};

// Every configured repository of every server runs until the daemon context
// ends; an upload shelf is never registered. The stop ends every instance.
TEST_F(SupervisorLoop, ConfiguredRepositoriesRunUntilTheStop) {
  in_.repos = {Repository("a", "docs", "rw"), Repository("b", "notes", "r")};
  config::Repo shelf = Repository("a", "shelf", "rw");
  shelf.Purpose = "upload_shelf";
  in_.repos.push_back(shelf);
  Run();
  EXPECT_TRUE(
      testing::Eventually([&] { return State("a", "docs") == "active" && State("b", "notes") == "active"; }, 60s))
      << State("a", "docs") << " " << State("b", "notes");
  EXPECT_EQ(ipc_.RepoState("a", "shelf"), nullptr);
  Stop();
  EXPECT_TRUE(returned_);
  EXPECT_THAT(result_, IsOk());
  EXPECT_EQ(State("a", "docs"), "stopping");
  EXPECT_EQ(State("b", "notes"), "stopping");
}

// The first failed application stops everything: servers are applied in
// byte order, so "b" never starts after "a" failed.
TEST_F(SupervisorLoop, AFailedFirstApplicationStopsEverything) {
  in_.repos = {Repository("b", "notes", "r"), Repository("a", "docs", "write")};
  Run();
  ASSERT_TRUE(testing::Eventually([&] { return returned_.load(); }, 60s));
  ASSERT_FALSE(result_);
  EXPECT_NE(result_.error().Message().find("access is invalid"), std::string::npos) << result_.error().Message();
  EXPECT_NE(State("b", "notes"), "active");
}

// A server removed on this computer has its instances suspended; its later
// session time-out changes are ignored until it is activated again.
TEST_F(SupervisorLoop, ARemovedServerIsSuspended) {
  in_.repos = {Repository("a", "docs", "rw"), Repository("b", "notes", "r")};
  in_.removedEvents = std::make_shared<loopQueue<std::string>>(kRemovedEventCapacity);
  in_.timeoutEvents = std::make_shared<loopQueue<clientprofile::Profile>>(kProfileEventCapacity);
  Run();
  ASSERT_TRUE(
      testing::Eventually([&] { return State("a", "docs") == "active" && State("b", "notes") == "active"; }, 60s));
  ASSERT_TRUE(in_.removedEvents->Send(work_, "a"));
  EXPECT_TRUE(testing::Eventually([&] { return State("a", "docs") == "stopping"; }, 60s)) << State("a", "docs");
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return log_.Text().find("server removed on this computer; polling stopped until it is activated again") !=
               std::string::npos;
      },
      60s));
  clientprofile::Profile p;
  p.ServerID = "a";
  p.SessionTimeout = 10min;
  ASSERT_TRUE(in_.timeoutEvents->Send(work_, p));
  EXPECT_TRUE(testing::Eventually([&] { return in_.timeoutEvents->Size() == 0; }, 60s));
  // The other server runs on.
  EXPECT_NE(State("b", "notes"), "stopping");
  EXPECT_EQ(State("a", "docs"), "stopping");
}

}  // namespace
}  // namespace tavrel::cmd
