// daemon_home.hpp: the isolated installation a daemon process of a test
// runs in: a home, data, cache and runtime folder of its own in a temporary
// folder, a config.json without repositories, and the environment and
// command line that point the daemon at them (test-only).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::testing::daemon {

// The built programs the rig starts, as this build tree lays them out.
const char* TavrelProgram();
const char* ServerProgram();

// The commit interval of the daemons of the tests (see DaemonHome::Env):
// their publication window and poll; their scan period is half of it.
inline constexpr std::chrono::seconds kTestCommitPeriod{2};
inline const std::string kTestCommitInterval = std::to_string(kTestCommitPeriod.count()) + "s";

class DaemonHome {
 public:
  DaemonHome();

  const TempDir& dir() const { return tmp_; }
  std::filesystem::path config() const { return tmp_ / "config.json"; }
  std::filesystem::path runtime() const { return tmp_ / "run"; }
  // The daemon's per-user data root.
  std::filesystem::path state() const { return tmp_ / "data" / "tavrel"; }

  // This process's environment with HOME and the XDG folders replaced by
  // the installation's own, and the daemon's commit interval cut to the
  // test's (unless this process names one): a repository the daemon
  // attaches itself would otherwise wait out 30 seconds before each
  // publication and between its polls.
  std::vector<std::string> Env() const;

  // tavrel with args, run inside the installation.
  base::ProcessSpec Spec(std::vector<std::string> args) const;
  base::ProcessSpec DaemonSpec() const { return Spec({"daemon", "--config", config().string()}); }

 private:
  TempDir tmp_;
};

}  // namespace tavrel::testing::daemon
