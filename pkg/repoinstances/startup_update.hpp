// startup_update.hpp: the first pull of every read-write start.
//
// It never fails the start: it answers whether the working copy was brought
// up to date (or, for an Explorer anchor, its interrupted local operation
// finished), and leaves every reason for not doing so in the log, the
// structured error log or the service's recovery state. The service's own
// polling catches up whatever was deferred here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/client/client.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {

// What the start-up update needs of the service it runs for.
struct startupUpdateTarget {
  commit::Service* service = nullptr;
  // The service's working-copy recovery (defer, and the anchor's recovery).
  commit::WorkingCopyRecovery* recovery = nullptr;
  std::string repoID;
  // The service's SyncHeld (a change storm is settling); may be empty.
  std::function<bool()> syncHeld;
  bool anchor = false;
};

// The pull is entered on the service's own pause (Service::Pause; none
// admits every pull). Answers true when the working copy was updated or recovered; each record
// callback then gets the update's output (or the recovery's result).
bool recoverReadWriteWorkingCopy(const base::Context& ctx, client::Client& client, const std::string& wc,
                                 const startupUpdateTarget& target, errmap::Sink* sink, const talk::Logger& logger,
                                 const std::vector<std::function<void(const std::string&)>>& record);

}  // namespace tavrel::repoinstances::detail
