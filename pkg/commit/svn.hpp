// svn.hpp: the Subversion client operations the publication engine uses, in one place.
//
// Every call of the engine into package client goes through these functions,
// so the engine reads the client's optional capabilities the same way
// everywhere. A null client offers nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::commit::svn {

// One status row of the client.
using StatusEntry = client::StatusEntry;

// The status of exactly the listed paths (depth empty each); no path: the
// whole working copy. Fails with "unsupported operation" when the client
// cannot read status.
[[nodiscard]] base::Result<std::vector<StatusEntry>> Status(client::Client* cli, const base::Context& ctx,
                                                            const std::string& root,
                                                            const std::vector<std::string>& paths);
// The status of one subtree (repository-relative path), or "unsupported
// operation" when the client lacks the capability.
[[nodiscard]] base::Result<std::vector<StatusEntry>> SubtreeStatus(client::Client* cli, const base::Context& ctx,
                                                                   const std::string& root, const std::string& rel);
// The working copy's (or a URL's head) revision.
[[nodiscard]] base::Result<int64_t> Revision(client::Client* cli, const base::Context& ctx, const std::string& target);
// True when the client offers native metadata moves and reports them enabled.
bool MetadataMovesEnabled(client::Client* cli);
// True when the client can undo a recorded native move.
bool CanUnscheduleMove(client::Client* cli);
[[nodiscard]] base::Status UnscheduleMove(client::Client* cli, const base::Context& ctx, const std::string& root,
                                          const std::string& origin, const std::string& destination);
bool CanSetDepth(client::Client* cli);
[[nodiscard]] base::Status UpdateSetDepth(client::Client* cli, const base::Context& ctx, const std::string& root,
                                          const std::string& rel, const std::string& depth);
bool CanAdoptPath(client::Client* cli);
[[nodiscard]] base::Status UpdateAdoptPath(client::Client* cli, const base::Context& ctx, const std::string& root,
                                           const std::string& rel, int64_t revision);
// The changes of a helper update receipt (path -> "A", "U" or "D"), and
// whether the output was such an accepted receipt.
bool UpdateChanges(const std::string& output, std::map<std::string, std::string>& changes);

// A helper killed inside the library leaves the working copy locked, and
// every later change of it fails "locked" until a cleanup. No other writer of
// this system is alive while the caller holds the working-copy operation
// lock, so such a lock is a dead helper's: a cleanup takes it away (finishing
// the dead helper's queued work).
//
// CleanStaleLock answers whether err, the failure of the step named what, is
// such a lock (client::StaleWorkingCopyLock), or the work queue such a
// helper left (client::UnfinishedWorkQueue), and a cleanup took it away, so
// that the step may run once more. A failed cleanup comes back joined with
// err.
[[nodiscard]] base::Result<bool> CleanStaleLock(client::Client* cli, const base::Context& ctx, const std::string& root,
                                                const talk::Logger& log, std::string_view what, const base::Error& err);
// Runs step, a helper call that writes the working copy and answers a
// Result; when it fails on a stale lock, cleans up and runs it once more.
template <typename Step>
auto WithStaleLockCleanup(client::Client* cli, const base::Context& ctx, const std::string& root,
                          const talk::Logger& log, std::string_view what, Step&& step) -> decltype(step()) {
  auto r = step();
  if (r) return r;
  auto cleaned = CleanStaleLock(cli, ctx, root, log, what, r.error());
  if (!cleaned) return decltype(r)(base::Fail(cleaned.error()));
  if (!*cleaned) return r;
  return step();
}

// "unsupported operation".
const base::Error& ErrUnsupported();

}  // namespace tavrel::commit::svn
