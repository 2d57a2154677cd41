// shell_visibility.hpp: showing and hiding a root's navigation-pane items,
// and retiring the items of roots whose folders are gone.
#pragma once

#include <string>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"

namespace tavrel::cfapi {

// The shell-visibility procedure for root (the --root value): S_OK when every
// item of the root is in the requested state, else the failure's HRESULT.
// shell-register ends with it.
HRESULT ApplyShellVisibility(winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell,
                             const std::string& root, bool visible);

// The verbs: each writes its answer document and returns the exit code.
int RunShellVisibility(const Invocation& inv, winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell);
int RunShellHideObsolete(const Invocation& inv, winlayer::cloudfiles::Platform& platform,
                         const ShellEnvironment& shell);

}  // namespace tavrel::cfapi
