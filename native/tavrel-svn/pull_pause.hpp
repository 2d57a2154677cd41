// pull_pause.hpp: the pull-pause mailbox, the cancellation check of verbs
// that contact the repository.
//
// The daemon names a 37-byte file in TAVREL_SVN_PULL_PAUSE (state byte "0" to
// run, anything else to stop, then the 36-byte TAVREL_SVN_PULL_TOKEN). The
// helper only reads it, at most every 50 ms.
#pragma once

#include <apr_pools.h>
#include <svn_client.h>
#include <svn_error.h>

namespace tavrel::svnhelper {

// Sets up the mailbox named by the environment, installs its check as ctx's
// cancellation callback and runs it once. Without both variables there is no
// mailbox and nothing is installed. Refusals: "invalid pull pause mailbox"
// (only one variable, or a token that is not 36 bytes), "pull pause mailbox
// must be absolute", the path chain check as a regular file, open errors as
// the library reports them, "invalid pull pause mailbox size"; a stop is
// code 200015 "Tavrel pull paused".
[[nodiscard]] svn_error_t* InstallPullPause(svn_client_ctx_t* ctx, apr_pool_t* pool);

}  // namespace tavrel::svnhelper
