// shell_registration.hpp: the shell's side of a sync root of this program:
// publishing it to the sync-root manager (shell-register), withdrawing that
// registration, and reading back what the shell keeps of it as evidence.
#pragma once

#include <string>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"

namespace tavrel::cfapi {

// The provider id of the Cloud Files and the shell registrations.
inline constexpr std::string_view kProviderId = "{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}";
// The prefix of every display name this program registers ("Tavrel — ").
inline constexpr std::string_view kDisplayNamePrefix = "Tavrel \xE2\x80\x94 ";

// Registration policies (the shell's enumeration values).
inline constexpr uint32_t kShellHydrationProgressive = 1;
inline constexpr uint32_t kShellPopulationAlwaysFull = 2;
inline constexpr uint32_t kInSyncTrackAll = 0x00FFFFFF;

// Withdraws the shell's registration of root: S_OK when the shell holds
// none for the root's id afterwards (one that was never there included);
// E_ACCESSDENIED, with nothing removed and no evidence, when the id is
// registered with another folder; the manager's HRESULT otherwise. A
// removal tells the shell that the root folder changed.
HRESULT RemoveShellRegistration(winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell,
                                const std::string& root);

// What the shell holds for root's id, as one JSON object without spaces:
// {"hr":0,"provider_id_hex":...,"context_length":...,"context_hex":...,
// "path_utf16_hex":...,"hydration":...,"population":...,"insync":...}, or
// {"hr":N} for no registration (0x80070490), one beyond the first 512
// registrations (0x800700ea) or any failure. Never fails.
std::string CollectShellRegistration(const ShellEnvironment& shell, const std::string& root);

// shell-register: writes its answer document and returns the exit code.
int RunShellRegister(const Invocation& inv, winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell);

}  // namespace tavrel::cfapi
