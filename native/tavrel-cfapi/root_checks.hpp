// root_checks.hpp: the proofs the program takes before it touches a root or
// its shell registration: that a folder is the root of a sync root of this
// program, the shell's sync-root id of a root, and that a retired root's
// folder is really gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"

namespace tavrel::cfapi {

// The provider name this program registers its sync roots with.
inline constexpr std::string_view kProviderName = "Tavrel";
inline constexpr std::string_view kSyncRootIdPrefix = "Tavrel!";

// The form in which root paths are compared: the absolute path (relative
// ones against the working folder) with "." and ".." parts and doubled or
// trailing slashes taken out ("/" stays). Linux names are case-sensitive,
// so the case is kept: two folders that differ in case are two roots.
// E_INVALIDARG when the result is empty or 1024 UTF-16 units or longer.
HRESULT NormalizeRootPath(std::string_view path, std::string* out);

// "Tavrel!", the user's security identifier, "!", and the SHA-256 of the
// normalised root path's UTF-8 bytes in 64 lower-case hex digits.
HRESULT BuildSyncRootId(std::string_view root, std::string* out);
// The same for a given security identifier (tests: another user).
HRESULT BuildSyncRootIdFor(std::string_view sid, std::string_view root, std::string* out);

// S_OK when path is exactly the root folder of a sync root registered with
// the provider name "Tavrel"; the platform's HRESULT unchanged when no sync
// root holds it, E_ACCESSDENIED for another provider's root or a folder
// inside a root (a link to the root is the link, not the root), the open's
// HRESULT when the folder cannot be opened.
HRESULT SyncRootInfoByPath(winlayer::cloudfiles::Platform& platform, const std::string& path);

// S_OK only when the folder of a normalised root is proven absent from a
// local file system that is there: E_INVALIDARG for "/" or a path that is not
// absolute and clean; E_ACCESSDENIED when its parent folder is missing too
// (the volume may just not be mounted), when the parent lies on a remote or
// memory file system, or when the folder exists; the system error's HRESULT
// when the parent's file system cannot be read or the lookup fails otherwise.
HRESULT ConfirmRootMissing(const std::string& normalized_root);

// The shell's registration whose Id has the same text as id (letter case
// counts), or none; a registry failure is its HRESULT.
HRESULT FindSyncRootInfoById(const ShellEnvironment& shell, std::string_view id,
                             std::optional<winlayer::SyncRootRegistration>* out);

}  // namespace tavrel::cfapi
