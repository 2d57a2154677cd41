// main.cpp: the entry of tavrel and its command dispatch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel/activate.hpp"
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
    "  ssh-exec          the svn+ssh tunnel program\n";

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
