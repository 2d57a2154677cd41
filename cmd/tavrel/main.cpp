// main.cpp: the entry of tavrel and its command dispatch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel/native_manifest.hpp"
#include "cmd/tavrel/native_svn.hpp"
#include "pkg/base/format.hpp"
#include "pkg/sshexec/sshexec.hpp"

namespace {

using namespace tavrel;

constexpr std::string_view kUsage = "usage: tavrel native-runtime | tavrel native-exec [helper arguments...]\n";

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
  cmd::ConfigureNativeSVN(cmd::NativeSettingsFromBuild(cmd::kInjectedNativeFilesManifestB64));
  if (argc < 2) return Usage("tavrel: missing command");
  const std::string command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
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
