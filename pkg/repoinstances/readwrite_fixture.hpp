// readwrite_fixture.hpp: what the read-write pipeline's tests share: a real
// repository over file:// with a working copy and a second user's checkout,
// the client of the real helper, and the daemon's log captured in a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::testing {

// The built tavrel-svn, or "" (the command line then serves).
inline std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  if (std::filesystem::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// Runs a command-line tool (svn, svnlook) to look at what the test made.
inline base::RunResult RunTool(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  auto r = base::Run(base::Context::Background(), spec);
  EXPECT_TRUE(r.err) << r.err.error().Message();
  return r;
}

// The process's log lines at debug level for the life of the object.
struct LogCapture : tavrel::testing::LogCapture {
  LogCapture() : tavrel::testing::LogCapture(talk::Level::kDebug) {}
};

// Polls cond every 20 ms until it holds or limit passed.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A passport manager that records what it is asked: the instance and the
// publication gate use nothing else of the passport subsystem.
class FakePassports : public PassportManager {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  base::Status acquireOwned = base::Ok();
  base::Status releaseAll = base::Ok();
  int ended = 0;
  bool running = false;
  int released = 0;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  void Run(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu);
      running = true;
    }
    ctx.Done().WaitForever();
    std::lock_guard lock(mu);
    running = false;
  }
  base::Status ReleaseAll(const base::Context&) override {
    std::lock_guard lock(mu);
    ++released;
    return releaseAll;
  }
  base::Result<std::string> Acquire(const base::Context&, const std::vector<std::string>&,
                                    const std::string&) override {
    return std::string();
  }
  base::Result<std::string> Release(const base::Context&, const std::vector<std::string>&) override {
    return std::string();
  }
  base::Status AcquireOwned(const base::Context&, const std::vector<std::string>& paths,
                            const std::string& realm) override {
    note("acquire " + realm + " " + paths.at(0));
    return acquireOwned;
  }
  base::Result<std::function<void()>> BeginPublish(const base::Context&,
                                                   const std::vector<std::string>& paths) override {
    note("begin " + paths.at(0));
    return std::function<void()>([this] { ++ended; });
  }
  base::Status AutoUnlockOwned(const base::Context&, const std::string& wc, const std::string& realm) override {
    note("unlock " + wc + " " + realm);
    return base::Ok();
  }
  void Touch(const std::string& path) override { note("touch " + path); }
  void MarkPublished(const std::vector<std::string>& paths) override { note("published " + paths.at(0)); }
  void ForgetRemoved(const std::vector<std::string>& paths) override { note("removed " + paths.at(0)); }
  std::vector<PassportView> Snapshot() override { return {}; }
};

// A repository with "a.txt" and "docs/b.txt" at r1, the working copy "wc"
// (canonical path); bob commits from elsewhere.
class RepoRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_.emplace(std::move(*made));
    ASSERT_TRUE(repo().Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}));
    ASSERT_TRUE(repo().Checkout(repo().dir() / "wc"));
    wc = std::filesystem::canonical(repo().dir() / "wc");
    client::Options o;
    o.NativeSVNPath = HelperPath();
    o.LogScope = "svn:r1";
    cli = client::New(o);
  }

  svntest::Repo& repo() { return *repo_; }

  // bob commits rel with text, through the repository rig's own checkout.
  void BobCommits(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(repo().Commit({{rel, text}}, "bob", "bob"));
  }

  // The repository settings the pipeline runs with: short periods, so that
  // a test sees the scanner and the poller at work within a second.
  config::Repo Config() const {
    config::Repo r;
    r.ID = "r1";
    r.RepoURL = repo_->url();
    r.LocalPath = wc.string();
    r.ServerID = "s1";
    r.Access = "rw";
    r.WatchInterval = std::chrono::milliseconds(100);
    r.CommitInterval = std::chrono::seconds(1);
    r.PollInterval = std::chrono::milliseconds(300);
    r.ShutdownCommitTimeout = std::chrono::seconds(20);
    return r;
  }

  std::optional<svntest::Repo> repo_;
  std::filesystem::path wc;
  std::shared_ptr<client::Client> cli;
};

}  // namespace tavrel::repoinstances::testing
