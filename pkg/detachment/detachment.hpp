// detachment.hpp: the records of servers that stopped serving this
// installation (detached by the user, refused by the server, or removed here
// by force), kept in "server-detachments.json" so that the user can be told
// what happened for 48 hours, and so that a detached server stays detached
// across restarts until it is activated again.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::detachment {

inline constexpr std::string_view kFileName = "server-detachments.json";
inline constexpr std::string_view kSchema = "tavrel.server-detachment/v1";

// Why a server is detached.
using Cause = std::string;
inline constexpr std::string_view kCauseSelf = "self";        // this computer detached itself
inline constexpr std::string_view kCauseRevoked = "revoked";  // the server refused this client
inline constexpr std::string_view kCauseForced = "forced";    // removed here without the server

// How long a record stays visible.
inline constexpr std::chrono::hours kVisibleFor{48};

// The zero time of a record (no time given) is the default WallTime. Files
// spell it "0001-01-01T00:00:00Z", as the zero instant of the other readers
// of this file; a WallTime cannot reach year 1, so the text maps onto it.
inline constexpr base::Clock::WallTime kZeroTime{};

// One detached or refused server.
struct Record {
  std::string ServerID;
  std::string DisplayName;
  std::string Address;
  detachment::Cause Cause;
  base::Clock::WallTime At{};
  std::vector<std::string> WorkingCopies;
  bool Hidden = false;
  std::optional<base::Clock::WallTime> ReattachedAt;

  // The display name without surrounding white space, or the server
  // identifier when that leaves nothing.
  std::string Name() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// The record as the file writes it: keys in field order, empty texts and
// lists, a false hidden and an absent reattached_at omitted.
base::json::Value ToJSON(const Record& record);

// The document's bytes: schema and records, indented by two blanks, no final
// line feed.
std::string EncodeDocument(const std::vector<Record>& records);

struct StoreOptions {
  // Null: the real clock.
  std::shared_ptr<base::Clock> clock;
};

// The records and their file. One mutex guards the list and every write of
// the file, for the whole of each operation.
class Store {
 public:
  // Opens the store at an absolute path. A missing file is an empty store
  // (nothing is created). Errors: "detachment store path must be absolute",
  // the file system's and the decoder's errors (unknown keys are refused, a
  // file over 1 MiB fails as truncated), "unexpected server detachment
  // schema". A zero reattached_at is dropped, and the file rewritten at once
  // (a failure of that write does not matter: the next write repairs it).
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path,
                                                                 StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the detachment of one server; the new record goes to the end.
  // A zero At takes the clock's time. Errors: "detachment record needs a
  // server id", "detachment record needs a known cause", the write's error
  // (the change stays in memory and goes out with the next write).
  [[nodiscard]] base::Status Record(const detachment::Record& record);

  // As Record, unless a record of the same server and cause exists already;
  // whether it recorded. Two concurrent first notices may both write (the
  // second replaces the first).
  [[nodiscard]] base::Result<bool> RecordFirstNoticed(const detachment::Record& record);

  // Marks the server's records reattached at the time (zero: now); whether
  // anything changed, with the write's error.
  [[nodiscard]] base::Result<bool> Reattached(const std::string& server_id, base::Clock::WallTime at);

  // The visible records, newest first (equal times by server identifier).
  // Records 48 hours old or older become hidden; hidden records that are
  // reattached are dropped. A failed write of that pruning is retried by the
  // next write.
  std::vector<detachment::Record> List();

  // The server has a record that is not reattached, visible or not.
  bool Current(const std::string& server_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, std::shared_ptr<base::Clock> clock)
      : path_(std::move(path)), now_(std::move(clock)) {}
  [[nodiscard]] base::Status PersistLocked();
  std::vector<detachment::Record> ListLocked();

  std::mutex mu_;
  std::filesystem::path path_;
  std::vector<detachment::Record> records_;
  std::shared_ptr<base::Clock> now_;
};

// Null-safe forms for the daemon, whose store is absent when opening failed:
// an absent store is empty.
inline bool Current(Store* store, const std::string& server_id) {
  return store != nullptr && store->Current(server_id);
}

}  // namespace tavrel::detachment
