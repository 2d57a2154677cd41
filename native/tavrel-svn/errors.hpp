// errors.hpp: the error codes the helper raises itself and their constructors.
//
// Every failure of tavrel-svn travels as an svn_error_t chain up to the verb
// dispatch, which prints it as the error document. Refusals of arguments,
// payloads and working-copy state are helper usage errors (code 200004).
#pragma once

#include <apr_errno.h>
#include <svn_error.h>

namespace tavrel::svnhelper {

// Every refusal the helper raises itself.
inline constexpr apr_status_t kUsageErrorCode = SVN_ERR_INCORRECT_PARAMS;
static_assert(kUsageErrorCode == 200004);
// A pull stopped through the pull-pause mailbox.
inline constexpr apr_status_t kPullPausedCode = SVN_ERR_CANCELLED;
static_assert(kPullPausedCode == 200015);
// Another process holds the native writer record.
inline constexpr apr_status_t kWriterBusyCode = SVN_ERR_WC_LOCKED;
static_assert(kWriterBusyCode == 155004);
// Base of the process-tree failure code; the system error number is added.
inline constexpr apr_status_t kProcessTreeCodeBase = 720000;

// A helper usage error with a fixed text (copied).
[[nodiscard]] svn_error_t* UsageError(const char* text);
// A helper usage error with a printf-style text.
[[nodiscard]] svn_error_t* UsageErrorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A runtime status wrapped the way the libraries do: the message is text,
// ": " and the system's description of status; the code is status.
[[nodiscard]] svn_error_t* WrapApr(apr_status_t status, const char* text);
// The refusal of a verb whose implementation is not part of this build:
// "verb %s is not available in this helper build".
[[nodiscard]] svn_error_t* VerbNotAvailable(const char* verb);

}  // namespace tavrel::svnhelper
