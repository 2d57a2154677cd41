#include "native/tavrel-cfapi/dispatch.hpp"

#include <filesystem>
#include <system_error>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/connect.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/placeholder_verbs.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"
#include "native/tavrel-cfapi/shell_registration.hpp"
#include "native/tavrel-cfapi/shell_visibility.hpp"
#include "native/tavrel-cfapi/sync_root_verbs.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

constexpr HRESULT kENotImpl = 0x80004001;

// Verbs this build does not carry answer so, honestly, as a failed
// operation; the daemon checks the version answer before it uses a verb.
int Unavailable() {
  WriteAnswer(FailureDocument("verb_unavailable", kENotImpl));
  return kExitFailed;
}

// The platform is a per-user service of ours, there whenever a verb needs
// it, as the Windows platform would be: a verb that calls it starts it from
// beside this program when its socket does not answer. A failed start is no
// answer of its own; the verb's first call then fails with the platform's
// error.
void EnsurePlatform(const std::filesystem::path& socket) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || socket.empty()) return;
  base::IgnoreError(cf::EnsureService(base::Context::Background(), self.parent_path() / "tavrel-cloudfs",
                                      {"--socket", socket.string()}, socket),
                    "the verb's own calls report a platform that is not there");
}

bool NeedsPlatform(Verb verb) {
  switch (verb) {
    case Verb::kConnect:
    case Verb::kFileState:
    case Verb::kFileStates:
    case Verb::kTreeStates:
    case Verb::kHydrate:
    case Verb::kVerifyDownload:
    case Verb::kPlaceholders:
    case Verb::kRegister:
    case Verb::kShellRegister:
    case Verb::kShellVisibility:
    case Verb::kUnregister:
    case Verb::kInfo:
    case Verb::kRegistrationSnapshot:
    case Verb::kRevert: return true;
    default: return false;
  }
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  auto inv = ParseInvocation(args, cf::DefaultSocketPath());
  if (!inv) {
    WriteAnswer(FailureDocument(inv.error().code, inv.error().hr));
    return inv.error().exit_code;
  }
  if (inv->verb == Verb::kVersion) {
    WriteAnswer(VersionDocument());
    return kExitOk;
  }
  if (NeedsPlatform(inv->verb)) EnsurePlatform(inv->socket);
  if (inv->verb == Verb::kConnect) {
#ifdef TAVREL_CFAPI_WITHOUT_CONNECT
    return Unavailable();
#else
    return RunConnect(*inv);
#endif
  }
  cf::Platform platform(inv->socket);
  switch (inv->verb) {
    case Verb::kFileState: return RunFileState(*inv, platform);
    case Verb::kFileStates: return RunFileStates(*inv, platform, 0, false);
    case Verb::kTreeStates: return RunFileStates(*inv, platform, 0, true);
    case Verb::kHydrate: return RunHydrate(*inv, platform, 0);
    case Verb::kVerifyDownload: return RunVerifyDownload(*inv, platform);
    case Verb::kPlaceholders: return RunPlaceholders(*inv, platform, 0);
    case Verb::kRevert: return RunRevert(*inv, platform);
    default: break;
  }
  // The registration verbs write evidence that shows the shell's view, and
  // the shell verbs change it: both work on the current user's shell.
  const ShellEnvironment shell = ShellEnvironment::FromProcess();
  switch (inv->verb) {
    case Verb::kRegister: return RunRegister(*inv, platform, shell);
    case Verb::kShellRegister: return RunShellRegister(*inv, platform, shell);
    case Verb::kShellVisibility: return RunShellVisibility(*inv, platform, shell);
    case Verb::kShellHideObsolete: return RunShellHideObsolete(*inv, platform, shell);
    case Verb::kUnregister: return RunUnregister(*inv, platform, shell);
    case Verb::kInfo: return RunInfo(*inv, platform, shell);
    case Verb::kRegistrationSnapshot: return RunRegistrationSnapshot(*inv, platform, shell);
    default: return Unavailable();
  }
}

}  // namespace tavrel::cfapi
