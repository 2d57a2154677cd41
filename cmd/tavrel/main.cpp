// main.cpp: the entry of tavrel and its command dispatch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel/activate.hpp"
#include "cmd/tavrel/cli_commands.hpp"
#include "cmd/tavrel/native_manifest.hpp"
#include "cmd/tavrel/native_svn.hpp"
#include "pkg/base/format.hpp"
#include "pkg/onboarding/onboarding.hpp"
#include "pkg/sshexec/sshexec.hpp"

namespace {

using namespace tavrel;

constexpr std::string_view kUsage =
    "usage: tavrel <command> [arguments...]\n"
    "  activate-begin    create/resume a server-scoped onboarding passport\n"
    "  activate-finish   read one OTP from stdin and run activation\n"
    "  activate-resume   resume an OTP-authorized activation with reconnect key\n"
    "  native-runtime    verify the installed Subversion helper and print its path\n"
    "  native-exec       run the installed Subversion helper with the given arguments\n"
    "  ssh-exec          the svn+ssh tunnel program\n"
    "  config-check      validate configuration without starting the daemon\n"
    "  update-channel [alpha|beta|stable]  show or persist the update channel; restart required\n"
    "  status            show sync state for all configured repos\n"
    "  lock              lock file(s) in SVN repository\n"
    "  unlock            release SVN lock on file(s)\n"
    "  log [N]           show last N error log entries (default 20)\n"
    "  shutdown          ask the running daemon to stop cleanly\n"
    "  recovery download --kit FILE.tkr --output DIR\n";

// Runs one enrolment command and prints what it wrote.
int RunActivate(int (*command)(const std::vector<std::string>&, cmd::ActivateIo&),
                const std::vector<std::string>& args) {
  cmd::ActivateIo io;
  io.in = 0;
  const int code = command(args, io);
  std::fwrite(io.out.data(), 1, io.out.size(), stdout);
  std::fwrite(io.err.data(), 1, io.err.size(), stderr);
  return std::fflush(stdout) == 0 ? code : 1;
}

int Usage(const std::string& problem) {
  const std::string text = problem + "\n" + std::string(kUsage);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

// Runs one short-lived command and writes what it printed.
int RunCLI(int code, const cmd::cliOutput& o) {
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  return std::fflush(stdout) == 0 ? code : 1;
}

// Commands that use the helper verify it before anything else, so a damaged
// installation stops them at once.
bool Prepared() {
  auto s = cmd::PrepareNativeSVN();
  if (s) return true;
  const std::string text = "tavrel native runtime: " + s.error().Message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The tunnel program of svn+ssh runs before anything else is set up: it
  // reads no configuration and touches no state of the daemon.
  if (argc >= 2 && std::string_view(argv[1]) == "ssh-exec") {
    return sshexec::Main(std::vector<std::string>(argv + 2, argv + argc), sshexec::Streams{});
  }
  // The default realm branding is checked once, before any command runs.
  (void)onboarding::mustDefaultBranding();
  cmd::ConfigureNativeSVN(cmd::NativeSettingsFromBuild(cmd::kInjectedNativeFilesManifestB64));
  if (argc < 2) return Usage("tavrel: missing command");
  const std::string command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (command == "activate-begin") return RunActivate(cmd::ActivateBegin, rest);
  if (command == "activate-finish") return RunActivate(cmd::ActivateFinish, rest);
  if (command == "activate-resume") return RunActivate(cmd::ActivateResume, rest);
  cmd::cliOutput o;
  if (command == "config-check") return RunCLI(cmd::cmdConfigCheck(rest, o), o);
  if (command == "update-channel") return RunCLI(cmd::cmdUpdateChannel(rest, o), o);
  if (command == "recovery") return RunCLI(cmd::cmdRecovery(rest, o), o);
  if (command == "status" || command == "lock" || command == "unlock" || command == "log" || command == "shutdown") {
    const cmd::cliEnv env = cmd::defaultCLIEnv();
    if (command == "status") return RunCLI(cmd::cmdStatus(rest, env, o), o);
    if (command == "lock") return RunCLI(cmd::cmdLock(rest, env, o), o);
    if (command == "unlock") return RunCLI(cmd::cmdUnlock(rest, env, o), o);
    if (command == "log") return RunCLI(cmd::cmdLog(rest, env, o), o);
    return RunCLI(cmd::cmdShutdown(rest, env, o), o);
  }
  if (command == "native-runtime") {
    if (!Prepared()) return 1;
    const std::string line = cmd::NativeSVNPath() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "native-exec") {
    if (!Prepared()) return 1;
    return cmd::RunNativeHelper(rest);
  }
  return Usage(base::Sprintf("tavrel: unknown command %q", command));
}
