/*
 * Lays out a private set of folders with a config.json in a temporary folder, and builds the
 * environment and process spec that make a child use them. The constructor prepares the folders
 * once; Spec then takes a fresh copy of the environment from Env on each call, so a caller may add
 * variables to one spec without changing the next.
 */
#include "internal/testing/daemon/daemon_home.hpp"

#include <string_view>
#include <utility>

extern char** environ;

namespace tavrel::testing::daemon {

const char* TavrelProgram() { return TAVREL_RIG_TAVREL_BIN; }
const char* ServerProgram() { return TAVREL_RIG_SERVER_BIN; }

DaemonHome::DaemonHome() {
  namespace fs = std::filesystem;
  for (const char* d : {"home", "data", "cache", "run"}) fs::create_directories(tmp_ / d);
  // The XDG base directory rules want the runtime folder to be open to its owner alone.
  fs::permissions(tmp_ / "run", fs::perms::owner_all);
  // No repository is configured: every one comes from a server.
  WriteFile(config(), R"({"transport": {"identity_file": ")" + (tmp_ / "id").string() + R"(", "known_hosts": ")" +
                          (tmp_ / "known_hosts").string() + R"("}, "repositories": []})");
}

std::vector<std::string> DaemonHome::Env() const {
  std::vector<std::string> env;
  bool interval = false;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Inherited entries are left out, not just followed by new ones: with a name given twice, it
    // would be up to the reader which value counts.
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

base::ProcessSpec DaemonHome::Spec(std::vector<std::string> args) const {
  base::ProcessSpec spec;
  spec.program = TavrelProgram();
  spec.args = std::move(args);
  spec.env = Env();
  spec.cwd = tmp_.path();
  return spec;
}

}  // namespace tavrel::testing::daemon
