// evidence.hpp: the registration evidence record
// ("tavrel.registration-evidence/v1"), one JSON line on standard error that
// captures what the platform and the shell hold for a root around a
// registration change.
#pragma once

#include <string>
#include <string_view>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"

namespace tavrel::cfapi {

// Writes one record for root when TAVREL_REGISTRATION_TRACE asks for
// evidence; identity is null for writers without one. Never fails, never
// writes to standard output, and leaves errno as it found it.
void WriteRegistrationEvidence(winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell,
                               const std::string& root, std::string_view operation, std::string_view phase,
                               HRESULT result, const std::string* identity);

}  // namespace tavrel::cfapi
