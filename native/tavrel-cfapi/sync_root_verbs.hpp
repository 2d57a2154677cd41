// sync_root_verbs.hpp: the verbs that manage the Cloud Files registration
// of one root folder (register, info, unregister, revert) and the evidence
// snapshot the daemon asks for around a move (registration-snapshot).
#pragma once

#include <string>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"

namespace tavrel::cfapi {

inline constexpr HRESULT kE_UNEXPECTED = 0x8000ffff;

// The sync-root information of the sync root at or above folder, read from
// the sync root itself: the folder's platform's HRESULT when no root holds
// it, ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT when the root's folder found by
// its file index does not contain the folder's path, E_UNEXPECTED or
// ERROR_CLOUD_FILE_SYNC_ROOT_METADATA_CORRUPT for a provider name that
// cannot be one.
HRESULT FolderSyncRootInfo(winlayer::cloudfiles::Platform& platform, const std::string& folder,
                           winlayer::cloudfiles::SyncRootInfo* out);

// The verbs: each writes its answer document and returns the exit code.
int RunRegister(const Invocation& inv, winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell);
int RunInfo(const Invocation& inv, winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell);
int RunUnregister(const Invocation& inv, winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell);
int RunRevert(const Invocation& inv, winlayer::cloudfiles::Platform& platform);
int RunRegistrationSnapshot(const Invocation& inv, winlayer::cloudfiles::Platform& platform,
                            const ShellEnvironment& shell);

}  // namespace tavrel::cfapi
