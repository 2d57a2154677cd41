// daemon_home_test_support.hpp: the isolated installation a daemon process
// of a test runs in: a home, data, cache and runtime folder of its own in a
// temporary folder, a config.json without repositories, and the environment
// and command line that point the daemon at them (test-only).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

extern char** environ;

namespace tavrel::cmd::testsupport {

// The commit interval of the daemons of the tests (see DaemonHome::Env):
// their publication window and poll; their scan period is half of it.
inline constexpr std::chrono::seconds kTestCommitPeriod{2};
inline const std::string kTestCommitInterval = std::to_string(kTestCommitPeriod.count()) + "s";

class DaemonHome {
 public:
  DaemonHome() {
    namespace fs = std::filesystem;
    for (const char* d : {"home", "data", "cache", "run"}) fs::create_directories(tmp_ / d);
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    // No repository is configured: every one comes from a server.
    ::tavrel::testing::WriteFile(config(), R"({"transport": {"identity_file": ")" + (tmp_ / "id").string() +
                                               R"(", "known_hosts": ")" + (tmp_ / "known_hosts").string() +
                                               R"("}, "repositories": []})");
  }

  const ::tavrel::testing::TempDir& dir() const { return tmp_; }
  std::filesystem::path config() const { return tmp_ / "config.json"; }
  std::filesystem::path runtime() const { return tmp_ / "run"; }
  // The daemon's per-user data root.
  std::filesystem::path state() const { return tmp_ / "data" / "tavrel"; }

  // This process's environment with HOME and the XDG folders replaced by
  // the installation's own, and the daemon's commit interval cut to the
  // test's (unless this process names one): a repository the daemon
  // attaches itself would otherwise wait out 30 seconds before each
  // publication and between its polls.
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    bool interval = false;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
      interval = interval || v.starts_with("TAVREL_TEST_COMMIT_INTERVAL=");
      env.emplace_back(v);
    }
    if (!interval) env.push_back(std::string("TAVREL_TEST_COMMIT_INTERVAL=") + kTestCommitInterval);
    env.push_back("HOME=" + (tmp_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (tmp_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (tmp_ / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime().string());
    return env;
  }

  // tavrel with args, run inside the installation.
  base::ProcessSpec Spec(std::vector<std::string> args) const {
    base::ProcessSpec spec;
    spec.program = TAVREL_BIN;
    spec.args = std::move(args);
    spec.env = Env();
    spec.cwd = tmp_.path();
    return spec;
  }
  base::ProcessSpec DaemonSpec() const { return Spec({"daemon", "--config", config().string()}); }

 private:
  ::tavrel::testing::TempDir tmp_;
};

}  // namespace tavrel::cmd::testsupport
