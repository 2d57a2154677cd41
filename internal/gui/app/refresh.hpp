// refresh.hpp: the two refresh tasks of a session, which read the daemon
// through the contract client and hand what they read to the loop.
//
// A task runs on a worker of the runner, under the session's scope, and
// touches nothing of the loop's: it gets copies of what it needs and sends
// its answers (state.hpp), stamped with the session's generation, through a
// send that waits for room in the loop's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "internal/gui/app/state.hpp"
#include "internal/gui/projectionmirror/store.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::app::detail {

// The status scan sends progress no oftener than this, besides the first and
// the last status.
inline constexpr std::chrono::milliseconds kProgressInterval{50};
// How many errors and activity entries a full refresh asks for.
inline constexpr int64_t kRecentEntries = 20;

// The capabilities a full refresh looks at, taken when it starts.
struct refreshCaps {
  bool errorList = false;        // "error.list"
  bool activity = false;         // "repo.activity"
  bool reservationList = false;  // "repo.reservation_list"
  bool noticeList = false;       // "notice.list"
  bool publicShareList = false;  // "repo.public_share_list"
  bool lifecycleStatus = false;  // "repo.lifecycle_status"
};
refreshCaps refreshCapsOf(const std::set<std::string, std::less<>>& caps);

using refreshMsg =
    std::variant<msgRefreshInventory, msgRefreshProgress, msgFullSnapshot, msgPartialSnapshots, msgDisconnected>;
// Waits until the loop's queue takes the message, or drops it once the run
// has ended.
using refreshSend = std::function<void(refreshMsg)>;

// What a refresh task reads with; the mirror is optional.
struct refreshEnv {
  const ipcclient::Client* client = nullptr;
  std::shared_ptr<base::Clock> clock;  // the real clock when null
  std::shared_ptr<projectionmirror::Store> mirror;
};

// An import still running, with its progress shown as publish progress.
bool importProgressCandidate(const cv1::RepoSummary& summary);
// The status with the import's progress when the lifecycle answer is about
// this very import; as it was in every other case.
cv1::RepoStatus withImportProgress(const base::Context& ctx, const refreshEnv& env, bool enabled,
                                   const cv1::RepoSummary& summary, cv1::RepoStatus status);

// Keeps a server's listing in the mirror, received now; a failed save is
// not looked at (the previous listing stays).
void saveReservationMirror(const refreshEnv& env, const std::string& server_id,
                           const cv1::RepoReservationListResult& listing);

// Reads everything a full refresh shows and sends, in order, the inventory,
// the progress of the status scan and the snapshot; or msgDisconnected when
// a read that counts as the session's loss fails. Nothing once scope has
// ended.
void fullRefreshTask(const base::Context& scope, const refreshEnv& env, int64_t gen, refreshCaps caps,
                     std::vector<std::string> fences, const refreshSend& send);

// One dirty repository with its summary as the loop knows it (empty when it
// knows none).
struct dirtyRepo {
  std::string id;
  cv1::RepoSummary summary;
};
// Re-reads the statuses of the dirty repositories and sends them as one
// msgPartialSnapshots, or msgDisconnected.
void dirtyRefreshTask(const base::Context& scope, const refreshEnv& env, int64_t gen, std::vector<dirtyRepo> repos,
                      bool lifecycle_status, const refreshSend& send);

}  // namespace tavrel::app::detail
