// server_state.hpp: what the reservation protocol last told the daemon about
// a server, kept on disk beside the server's cached client view so that it
// survives restarts and is read without asking the server again.
//
// The server-state mirror "server-state.json" holds the last validated
// server-wide result (its display name, its storage capacity); the file's
// modification time is the moment from which the capacity's validity counts.
// The storage-hold latches in "storage-holds" mark each repository whose
// storage the server reported blocked for writes: publication waits while a
// latch exists, and only a fresh "available" observation removes it.
//
// Plain functions over paths; they take no locks (ServerCapacityReader
// keeps what it read under a lock of its own). Files are replaced by
// rename, so a reader sees the old or the new file, never a mixture.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservationclient {

namespace v1 = reservation::v1;

// The mirror's name in the folder of the cached client view.
inline constexpr std::string_view kServerStateFile = "server-state.json";
// The folder of the latches beside the cached client view.
inline constexpr std::string_view kStorageHoldsDir = "storage-holds";
// The whole content of a valid latch file.
inline constexpr std::string_view kStorageHoldRecord = "tavrel-storage-hold/v1\n";
// The largest mirror file read.
inline constexpr size_t kMaxServerStateBytes = 65536;

// The mirror as read: the record, whether a mirror exists at all, and the
// file's modification time (the start of the capacity's validity).
struct ServerStateSnapshot {
  v1::Result Result;
  bool Present = false;
  base::WallTime Modified{};
};

// The folder of cache_path joined with "server-state.json"; "" when
// cache_path is not absolute (reading or storing with "" then fails).
std::string ServerStatePath(std::string_view cache_path);

// Reads the mirror at path for the server. A missing file is no error: the
// snapshot is not present. Errors: "server state mirror path must be
// absolute", the open or read failure as it is, "invalid server state mirror
// file" (not a regular file, or over 65,536 bytes), ParseResult's error, and
// "server state mirror identity mismatch" (not the v2 server-wide record of
// server_id).
[[nodiscard]] base::Result<ServerStateSnapshot> loadServerStateSnapshot(std::string_view path,
                                                                        std::string_view server_id);
// The same without the time: nullopt when no mirror is present.
[[nodiscard]] base::Result<std::optional<v1::Result>> LoadServerState(std::string_view path,
                                                                      std::string_view server_id);

// Replaces the mirror with a freshly fetched server-wide result of server_id.
// An observed capacity loses the fetch's transit time (none counts as zero)
// from its validity, never gains validity from being observed again, and an
// observation the new result lost is kept with no validity left, so that it
// reads as stale. A record equal to the mirror is not written (the file
// keeps its modification time). now is the moment the validity left of the
// existing mirror is reckoned at. Every failure leaves the mirror unchanged
// and no temporary file behind. Errors: "server state mirror path must be
// absolute", ParseResult's error on the result's encoding, "broker server
// identity mismatch", and the folder, write, sync, hardening and rename
// failures.
[[nodiscard]] base::Status StoreServerState(std::string_view path, std::string_view server_id, const v1::Result& result,
                                            std::optional<base::Duration> transit = std::nullopt);
[[nodiscard]] base::Status StoreServerState(std::string_view path, std::string_view server_id, const v1::Result& result,
                                            std::optional<base::Duration> transit, base::WallTime now);

// The server's storage capacity as the contract server reports it: "unknown"
// when the mirror cannot be read, is absent or carries no observation;
// otherwise the observation with its measurement and expiry times, "fresh"
// while now lies within its validity after the file's modification time and
// "stale" otherwise. Never fails.
contract::v1::StorageCapacityStatus LoadServerCapacity(std::string_view path, std::string_view server_id,
                                                       base::WallTime now);

// LoadServerCapacity for a caller that asks often (the contract server's
// status, on every call): one look at the mirror's stamp answers while it
// is unchanged; it is opened, read and decoded again only when it is another
// file or was written since (its inode, size, modification or change time
// differ). Safe from several threads.
class ServerCapacityReader {
 public:
  ServerCapacityReader();
  ~ServerCapacityReader();
  ServerCapacityReader(const ServerCapacityReader&) = delete;
  ServerCapacityReader& operator=(const ServerCapacityReader&) = delete;
  contract::v1::StorageCapacityStatus Load(std::string_view path, std::string_view server_id, base::WallTime now);
  // Load of the mirror beside a profile's cache file (ServerStatePath).
  contract::v1::StorageCapacityStatus LoadBeside(std::string_view cache_path, std::string_view server_id,
                                                 base::WallTime now);

 private:
  struct Entry;
  contract::v1::StorageCapacityStatus load(const std::string& path, std::string_view server_id, base::WallTime now);
  std::mutex mu_;  // a leaf: nothing else is locked while it is held
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> beside_;  // cache path -> mirror path
};

// "<folder of cache_path>/storage-holds/<hex>.hold", hex the SHA-256 of
// server_id, one NUL byte and repo_id. Error: "invalid storage latch
// binding" (cache_path not absolute, or an identifier empty).
[[nodiscard]] base::Result<std::string> storageLatchPath(std::string_view cache_path, std::string_view server_id,
                                                         std::string_view repo_id);

// Whether publication must wait for the repository's storage, and why when
// that is uncertain. Held with no error: the latch record. Not held: no
// latch. Held with an error: the binding is invalid, the latch cannot be
// opened or read, or it holds anything but the record ("invalid storage hold
// record").
struct StorageHold {
  bool Held = false;
  std::optional<base::Error> Err;
};
StorageHold StorageBlocked(std::string_view cache_path, std::string_view server_id, std::string_view repo_id);

// Follows one per-repository result's storage write state, elapsed being the
// time since the result was received: "blocked" sets the latch (rewriting a
// missing or damaged one), an "available" observation still within its
// validity removes it, "unknown" or no state changes nothing. Errors:
// "storage observation binding mismatch" (another repository, not active,
// or not v2/v3), "invalid storage latch binding", "invalid storage
// observation state", and the file failures.
[[nodiscard]] base::Status ObserveStorage(std::string_view cache_path, std::string_view server_id,
                                          std::string_view repo_id, const v1::Result& result, base::Duration elapsed);

}  // namespace tavrel::reservationclient
