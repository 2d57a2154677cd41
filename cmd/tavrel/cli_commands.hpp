// cli_commands.hpp: the short-lived commands of tavrel.
//
// status, lock, unlock, log and shutdown talk to the running daemon over the
// local contract, one connection per request, and never start it;
// config-check, update-channel and recovery work on local files. Each
// command answers its exit code and leaves what it printed in a cliOutput,
// which main writes to the two standard streams; the desktop program runs
// update-channel itself and reads both.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::cmd::detail {

struct cliOutput {
  std::string out;
  std::string err;
};

// Where the daemon commands reach the daemon, and the folder relative paths
// are taken against.
struct cliEnv {
  ipcclient::Client daemon;
  std::filesystem::path cwd;  // empty: the process's working folder
  base::Context ctx = base::Context::Background();
};
// The daemon at its default socket, 10 s to connect, client "tavrelctl".
cliEnv defaultCLIEnv();

// "--config <path>" (the last one wins) and everything else, in order.
struct scannedArgs {
  std::string config = "config.json";
  std::vector<std::string> rest;
};
scannedArgs scanArgs(const std::vector<std::string>& args);

int cmdConfigCheck(const std::vector<std::string>& args, cliOutput& o);
int cmdLock(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o);
int cmdUnlock(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o);
int cmdLog(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o);
int cmdStatus(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o);
int cmdShutdown(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o);
int cmdUpdateChannel(const std::vector<std::string>& args, cliOutput& o);
int cmdRecovery(const std::vector<std::string>& args, cliOutput& o);

// One line of `log` (without its line feed).
std::string printErrRecord(const contract::v1::ErrorRecord& r);
// The block of `status` for one repository, its empty line included.
std::string printStatus(const contract::v1::RepoSummary& summary, const contract::v1::RepoStatus& status);

}  // namespace tavrel::cmd::detail
