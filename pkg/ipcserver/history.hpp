// history.hpp: the history snapshots of the contract server and the pieces
// every history command shares (package-internal).
//
// A snapshot binds a client's view of the past to a server, a repository,
// the repository's URL and UUID, a revision and the moment asked for. It
// lives in memory only: the 65th snapshot pushes the oldest out, a URL that
// changed since the snapshot was made ends it, and a restart ends them all.
// Clients name a snapshot by its identifier and resolve a moment again when
// the daemon no longer knows it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver::detail {

// The contract record plus the repository URL current when it was made,
// which is never sent to a client.
struct historySnapshot {
  contract::v1::RepoHistorySnapshot Record;
  std::string url;
};

// The snapshots of one contract server, first in, first out. Reading a
// snapshot never prolongs its life.
class historySnapshotStore {
 public:
  static constexpr size_t kCapacity = 64;

  // Stores snap under a fresh identifier of 32 lower-case hexadecimal
  // digits (its SnapshotID is set to it), pushing the oldest out when full.
  // Fails, storing nothing, when the system gives no randomness.
  [[nodiscard]] base::Result<std::string> remember(historySnapshot snap);
  std::optional<historySnapshot> lookup(const std::string& id) const;
  // An unknown identifier is no error.
  void forget(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, historySnapshot> byID_;  // guarded by mu_
  std::deque<std::string> order_;                          // guarded by mu_, oldest first
};

// A client's moment: RFC 3339 with a zone and a fraction of any length, in
// UTC and cut (not rounded) to whole microseconds. None when it does not
// parse.
std::optional<base::WallTime> historyMoment(std::string_view text);

// Whether p is a repository-relative path as clients must send it: "" for
// the root, else valid UTF-8 without backslashes or control characters,
// whose parts between slashes are neither empty, "." nor "..". Nothing is
// normalised: a path that is not already in that form is refused.
bool cleanHistoryPath(std::string_view p);

// The offset a page cursor names: 0 for "", else "o<n>" with 0 < n < total.
std::optional<int64_t> parseHistoryOffset(std::string_view cursor, int64_t total);

// The end of the page at offset and the cursor of the next one ("" when
// this page is the last).
struct historyPageBounds {
  int64_t end = 0;
  std::string next;
};
historyPageBounds historyPage(int64_t offset, int64_t size, int64_t total);

// The revision range a commit page cursor "r<newest>:<oldest>" names:
// oldest at least 1 and newest not below it.
struct historyRange {
  int64_t newest = 0;
  int64_t oldest = 0;
};
std::optional<historyRange> parseHistoryCommitsCursor(std::string_view cursor);
std::string formatHistoryCommitsCursor(const historyRange& r);

// The repository URL when history may be read for that repository: the
// server's activation names a realm, that realm owns the registered
// repository, which has a URL and no purpose (an upload shelf has no past to
// browse).
std::optional<std::string> historyRepo(Server& s, const std::string& server_id, const std::string& repo_id);

// The wired service and the snapshot a command works on.
struct historyView {
  std::shared_ptr<HistoryService> service;
  historySnapshot snapshot;
};

// The service and the snapshot of snapshot_id, or the whole answer to send:
// "HISTORY-0001" without an enabled service, "HISTORY-2002" for an unknown
// snapshot, "HISTORY-2001" when the repository may no longer be browsed (the
// snapshot is kept), "HISTORY-2002" again when its URL changed since the
// snapshot was made (the snapshot is forgotten).
std::expected<historyView, Response> historyContext(Server& s, const std::string& snapshot_id, const Request& req);

// Unix seconds as RFC 3339 in UTC without a fraction, such as
// "2024-05-01T10:00:00Z".
std::string historyUnix(int64_t seconds);

// Logs a failed history read and answers "HISTORY-1001".
Response historyReadFailed(const base::Error& err, const Request& req);

// The history answers without a service call behind them.
Response historyUnavailable(const Request& req);
Response historyInvalidRequest(const Request& req);

}  // namespace tavrel::ipcserver::detail
