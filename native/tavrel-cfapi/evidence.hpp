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

// The policy text every record names: what register asks the platform for.
inline constexpr std::string_view kRequestedPolicy = "Tavrel/v1;progressive;always_full;track_all;no_hardlinks";
// A record longer than this (its line end included) is not written.
inline constexpr size_t kEvidenceRecordLimit = 32768;

// TAVREL_REGISTRATION_TRACE when it is exactly "sample", "anomaly" or
// "mutation"; empty (evidence off) for any other value or none.
std::string RegistrationTraceMode();

// TAVREL_REGISTRATION_OPERATION when it has 1 to 64 characters, all of
// "0123456789abcdef-"; empty otherwise.
std::string RegistrationOperationId();

// The record for root as one line ending in "\n", whatever the mode; empty
// when it would be longer than kEvidenceRecordLimit or cannot be built.
// identity (the --identity text) is null for writers without one.
std::string BuildRegistrationEvidence(winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell,
                                      const std::string& root, std::string_view operation, std::string_view phase,
                                      HRESULT result, const std::string* identity, std::string_view operation_id);

// Writes one record for root when TAVREL_REGISTRATION_TRACE asks for
// evidence; identity is null for writers without one. Never fails, never
// writes to standard output, and leaves errno as it found it.
void WriteRegistrationEvidence(winlayer::cloudfiles::Platform& platform, const ShellEnvironment& shell,
                               const std::string& root, std::string_view operation, std::string_view phase,
                               HRESULT result, const std::string* identity);

}  // namespace tavrel::cfapi
