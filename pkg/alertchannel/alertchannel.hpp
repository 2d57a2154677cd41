// alertchannel.hpp: the alert snapshots a user's server publishes for a
// realm, and the small local inbox that keeps the last accepted snapshot of
// one server and realm with the user's read marks.
//
// A snapshot is checked strictly before anything is kept; the inbox turns its
// incidents into the contract's notices, each identified by server, epoch,
// incident and version, so that a new version of an incident is unread again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::alertchannel {

inline constexpr std::string_view kSchema = "tavrel.alert-channel/v1";
// The largest snapshot document and the largest inbox file.
inline constexpr size_t kMaxSnapshotBytes = 262144;
inline constexpr size_t kMaxInboxBytes = 524288;
inline constexpr size_t kMaxIncidents = 128;
inline constexpr size_t kMaxTextBytes = 4096;
// Notices of an inbox whose snapshot is older than this are stale.
inline constexpr base::Clock::Duration kFreshFor = std::chrono::minutes(5);

// A time of the snapshot; nullopt is the zero time (year 1, or absent).
using Time = std::optional<base::ZonedTime>;

struct Incident {
  std::string ID;
  std::string Key;
  int64_t Version = 0;
  std::string Severity;  // "info", "warning" or "error"
  std::string Status;    // "active" or "resolved"
  std::string Text;
  Time FirstSeen;
  Time ChangedAt;
};

struct Snapshot {
  std::string Schema;
  std::string RealmID;
  std::string Epoch;
  int64_t Generation = 0;
  std::vector<Incident> Incidents;

  // The rules of a snapshot for the expected realm; the first failure:
  // "invalid alert snapshot", the UUID parser's error, "invalid alert
  // incident", "invalid alert status", "invalid alert severity".
  [[nodiscard]] base::Status Validate(std::string_view realm_id) const;
};

// Decodes exactly one snapshot object, refusing unknown members, and
// validates it for realm_id. Errors: "alert snapshot too large", "trailing
// alert data", the decoder's own, and Validate's. A decoded snapshot that
// fails validation comes back with its error.
struct Decoded {
  std::optional<Snapshot> snapshot;
  base::Status status;
};
Decoded Decode(std::string_view bytes, std::string_view realm_id);

// The snapshot in its document form (members in their documented order).
base::json::Value ToJSON(const Snapshot& s);

// "server-alert:<server>:<epoch>:<incident id>:<version>".
std::string NoticeID(std::string_view server_id, const Snapshot& s, const Incident& incident);

class Inbox;

// What Open gives: an inbox, an error, or both (an empty inbox over a file
// that could not be restored).
struct Opened {
  std::shared_ptr<Inbox> inbox;
  std::optional<base::Error> error;
};

// Restores the inbox of server and realm from path. A missing file gives an
// empty inbox and no error; a file that cannot be opened or read gives no
// inbox; a file that is too large ("alert cache too large"), damaged or of
// another realm gives an empty inbox with the error, and stays where it is
// until the next accepted snapshot replaces it. The clock tells how old the
// kept snapshot is (the real one when null).
Opened Open(const std::filesystem::path& path, std::string server_id, std::string realm_id,
            std::shared_ptr<base::Clock> clock = nullptr);

// One server's and realm's last accepted snapshot with the read marks. Safe
// for concurrent callers; every method holds the inbox's lock throughout,
// file writes included.
class Inbox {
 public:
  // Takes snapshot as the current one when it is valid for the realm and
  // does not go back in generation within its epoch. Every incident's read
  // mark is carried over from the old marks; a resolved incident is read.
  // Errors: Validate's, "alert generation went backwards", the write's; the
  // inbox and its file are then unchanged.
  [[nodiscard]] base::Status Accept(base::WallTime now, const Snapshot& snapshot);
  // Marks the inbox failed: its notices are stale until the next Accept.
  void Failed();
  // One notice per incident of the kept snapshot, in its order.
  std::vector<contract::v1::Notice> Notices();
  // Marks a notice read. An identifier this inbox does not hold changes and
  // writes nothing.
  [[nodiscard]] base::Status Ack(std::string_view notice_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Opened Open(const std::filesystem::path&, std::string, std::string, std::shared_ptr<base::Clock>);
  struct disk {
    std::optional<Snapshot> snapshot;
    base::WallTime observed{};
    std::map<std::string, bool> read;
  };
  Inbox(std::filesystem::path path, std::string server, std::string realm, std::shared_ptr<base::Clock> clock)
      : path_(std::move(path)), server_(std::move(server)), realm_(std::move(realm)), clock_(std::move(clock)) {}
  [[nodiscard]] base::Status save(const disk& d) const;

  std::mutex mu_;
  const std::filesystem::path path_;
  const std::string server_;
  const std::string realm_;
  const std::shared_ptr<base::Clock> clock_;
  disk disk_;           // guarded by mu_; equal to the file after every write
  bool failed_ = true;  // guarded by mu_
};

}  // namespace tavrel::alertchannel
