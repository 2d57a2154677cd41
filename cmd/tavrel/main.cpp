// main.cpp: the entry of tavrel and its command dispatch.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel/activate.hpp"
#include "cmd/tavrel/cli_commands.hpp"
#include "cmd/tavrel/daemon.hpp"
#include "cmd/tavrel/daemon_lifecycle.hpp"
#include "cmd/tavrel/native_manifest.hpp"
#include "cmd/tavrel/version.hpp"
#include "internal/anchorrepair/anchorrepair.hpp"
#include "internal/anchorrepair/linux_system.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/base/executable.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/onboarding/onboarding.hpp"
#include "pkg/sshexec/sshexec.hpp"

namespace {

using namespace tavrel;

constexpr std::string_view kUsage =
    "usage: tavrel [command] [--config path] [args...]\n"
    "\n"
    "commands:\n"
    "  daemon    start sync daemon (default when no command given)\n"
    "  config-check  validate configuration without starting the daemon\n"
    "  update-channel [alpha|beta|stable]  show or persist the update channel; restart required\n"
    "  version   show client version\n"
    "  status    show sync state for all configured repos\n"
    "  lock      lock file(s) in SVN repository\n"
    "  unlock    release SVN lock on file(s)\n"
    "  log [N]   show last N error log entries (default 20)\n"
    "  shutdown  ask the running daemon to stop cleanly\n"
    "            (a kill loses the watcher manifest; Windows has no SIGTERM)\n"
    "  activate-begin   create/resume a server-scoped onboarding passport\n"
    "  activate-finish  read one OTP from stdin and run activation\n"
    "  activate-resume  resume an OTP-authorized activation with reconnect key\n"
    "  native-runtime  prepare and print the selected helper path (no daemon start)\n"
    "  recovery download --kit FILE.tkr --output DIR\n"
    "            download verified repository archives without an active profile\n"
    "  anchor-repair --root <virtual folder> [--reattach]\n"
    "            remove a virtual folder's entries whose metadata cannot be read\n"
    "\n"
    "flags:\n"
    "  --config path   path to config.json (default: ./config.json)";

void Write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

int PrintUsage() {
  Write(stdout, kUsage);
  Write(stdout, "\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int PrintLine(const std::string& text) {
  Write(stdout, text + "\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Runs one enrolment command and prints what it wrote.
int RunActivate(int (*command)(const std::vector<std::string>&, cmd::ActivateIo&),
                const std::vector<std::string>& args) {
  cmd::ActivateIo io;
  io.in = 0;
  const int code = command(args, io);
  Write(stdout, io.out);
  Write(stderr, io.err);
  return std::fflush(stdout) == 0 ? code : 1;
}

// Runs one short-lived command and writes what it printed.
int RunCLI(int code, const cmd::detail::cliOutput& o) {
  Write(stdout, o.out);
  Write(stderr, o.err);
  return std::fflush(stdout) == 0 ? code : 1;
}

// Every Subversion operation of this process tunnels svn+ssh through the
// ssh-exec command of this same executable; when that cannot be set up the
// system's OpenSSH stays in use.
void RegisterTunnelProgram() {
  auto exe = cmd::detail::executablePath();
  if (!exe) return;
  if (auto st = client::UseSSHTunnelProgram(exe->string()); !st) {
    Write(stderr, "tavrel: svn+ssh stays on the system OpenSSH: " + st.error().Message() + "\n");
  }
}

// The commands that use the helper verify it before anything else, so a
// damaged installation stops them at once.
bool Prepared() {
  auto s = nativesvn::PrepareNativeSVN();
  if (s) return true;
  Write(stderr, "tavrel native runtime: " + s.error().Message() + "\n");
  return false;
}

int Dispatch(const std::string& command, const std::vector<std::string>& rest) {
  if (command == "-h" || command == "help" || command == "--help") return PrintUsage();
  if (command == "version" || command == "--version") return PrintLine(cmd::buildVersion());
  if (command == "activate-begin") return RunActivate(cmd::ActivateBegin, rest);
  if (command == "activate-finish") return RunActivate(cmd::ActivateFinish, rest);
  if (command == "activate-resume") return RunActivate(cmd::ActivateResume, rest);
  cmd::detail::cliOutput o;
  if (command == "config-check") return RunCLI(cmd::detail::cmdConfigCheck(rest, o), o);
  if (command == "update-channel") return RunCLI(cmd::detail::cmdUpdateChannel(rest, o), o);
  if (command == "recovery") return RunCLI(cmd::detail::cmdRecovery(rest, o), o);
  if (command == "status" || command == "lock" || command == "unlock" || command == "log" || command == "shutdown") {
    const cmd::detail::cliEnv env = cmd::detail::defaultCLIEnv();
    if (command == "status") return RunCLI(cmd::detail::cmdStatus(rest, env, o), o);
    if (command == "lock") return RunCLI(cmd::detail::cmdLock(rest, env, o), o);
    if (command == "unlock") return RunCLI(cmd::detail::cmdUnlock(rest, env, o), o);
    if (command == "log") return RunCLI(cmd::detail::cmdLog(rest, env, o), o);
    return RunCLI(cmd::detail::cmdShutdown(rest, env, o), o);
  }
  if (command == "native-runtime") {
    const std::string path = nativesvn::NativeSVNPath();
    return PrintLine(path);
  }
  if (command == "native-exec") return nativesvn::RunNativeHelper(rest);
  if (command == "anchor-repair") {
    anchorrepair::LinuxSystem system(winlayer::cloudfiles::DefaultSocketPath());
    const int code = anchorrepair::RunAnchorRepair(rest, system, std::cout, std::cerr);
    std::cout.flush();
    return std::cout ? code : 1;
  }
  Write(stderr, base::Sprintf("unknown command %q\n\n", command));
  std::fflush(stderr);
  PrintUsage();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Captured before anything else: a self-update renames the running file,
  // and a restart must start what stands at this path then.
  base::IgnoreError(base::ExecutablePath(), "every later reader of the path gets the same failure and reports it");
  // The tunnel program of svn+ssh runs before anything else is set up: it
  // reads no configuration and touches no state of the daemon.
  if (!args.empty() && args[0] == "ssh-exec") {
    return sshexec::Main(std::vector<std::string>(args.begin() + 1, args.end()), sshexec::Streams{});
  }
  // The default realm branding is checked once, before any command runs.
  (void)onboarding::mustDefaultBranding();
  nativesvn::ConfigureNativeSVN(nativesvn::NativeSettingsFromBuild(cmd::kInjectedNativeFilesManifestB64));
  RegisterTunnelProgram();

  const std::string command = args.empty() ? std::string("daemon") : args[0];
  if (command == "daemon" || command == "native-runtime" || command == "native-exec") {
    if (!Prepared()) return 1;
  }
  if (command == "daemon") return cmd::runDaemon(args);
  return Dispatch(command, std::vector<std::string>(args.begin() + 1, args.end()));
}
