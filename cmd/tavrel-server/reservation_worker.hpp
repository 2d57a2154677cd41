// reservation_worker.hpp: the server side of "tavrel reservation-v1".
//
// One JSON request (and a line feed) in, one JSON answer on the output and
// exit status 0; or a text on the error stream and exit status 1. The
// request is read under a cap and decoded strictly with the reservation
// records' own decoder, so a member this server does not know is refused
// with that decoder's "json: unknown field \"<key>\"".
//
// Single requests ("tavrel.reservation/v1" to "/v3"): a repository the
// client may use (it holds a grant of it) is "active", with its locks as
// `svnadmin lslocks` reports them, as of now, under a generation that
// changes whenever its youngest revision, its locks or its path assignments
// do. A repository this client deleted itself (its DELETE_REPOSITORY ticket
// is in the journal) is "deleted", the terminal record. Anything else is
// refused as not available to this client, the same for a repository that
// does not exist and for one of another client, so nothing of other clients
// leaks. v2 and v3 answers name the generation of the client's committed
// view; v3 lock rows name the realm of a lock owner that is a client here.
// A v3 answer for a repository with files assigned to realms (assign-path,
// path_assignments.hpp) carries path_ownership at the youngest revision it
// was computed at; one without any carries no path ownership but the
// ownership_detail saying why: this server assigns none of its files, so
// any snapshot would be a guess. include_storage_write measures the free
// space of the repositories' file system: "blocked" below
// kRepositoryOverheadBytes. The server-wide record names this server (see
// ServerIDFor), the display name and generation of the client's committed
// view, and with include_storage_capacity the file system of the state
// folder (statvfs). The storage write observation stands for
// kStorageObservationSeconds, the capacity for kStorageCapacitySeconds.
//
// Batches ("tavrel.reservation-batch/v1" and "/v2") page through the active
// repositories of the client's committed view, the scope being that view's;
// their results are the v3 ones with the storage write state. A v2 result
// above one chunk travels in chunks; above the largest item it is marked
// "item_too_large". A v1 batch with such an item fails whole: exit
// kLegacyItemTooLargeExit, "reservation batch: reservation batch item
// exceeds limit".
//
// The public-links state ("tavrel.public-links-state/v1") of the client's
// realm is answered from its public shares (share_tickets.hpp); configure
// --share-compat no-public-links refuses it with the schema mismatch, as a
// server that does not know it does.
//
// Every answer passes the checks the client applies before it is written,
// so a fault here is refused on the error stream, never sent.
//
// A deactivated client never reaches this command: it is refused with
// kDetachedClientRefusal (control.hpp).
//
// reservation.json in the state folder holds what an administrator set for
// this command (configure):
//   --server-id ID: the server identifier for clients that were not
//     enrolled through an invitation;
//   --reservation-compat LEVEL: the older server this one answers as, for
//     testing a client's fallbacks;
//   --storage-write REPO=blocked|available|measured: the storage write state
//     answered for a repository (its identifier or name) instead of the
//     measured one; "measured" returns to the measurement;
//   --storage-capacity TOTAL:AVAILABLE|measured: the capacity answered
//     instead of the measured one, in bytes (1 to 2^53-1 total, no more
//     available than total);
//   --reservation-pause FILE (tests only): while FILE exists, every answer
//     waits after it was computed and before it is written (polled every
//     kPausePoll, for at most kPauseLimit, and no longer than its session
//     lives), so that a test can change a repository during a read; each
//     held answer first writes FILE followed by kPauseHeldSuffix, which the
//     test removes. FILE followed by kPauseReleaseSuffix lets one held
//     answer go and is taken away by it, while the others stay held. An
//     empty FILE turns it off.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tavrel-server/state.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::server {

inline constexpr std::string_view kReservationCommand = "tavrel reservation-v1";
inline constexpr int kLegacyItemTooLargeExit = 70;
// How long a storage write observation stands; the daemon measures again
// sooner.
inline constexpr int64_t kStorageObservationSeconds = 30;
// How long the server's capacity stands: beyond the minute at which a daemon
// follows its server, so that a followed server's gauge stays fresh between
// two reads (at 30 s it showed stale for half of every minute), and the most
// the protocol allows.
inline constexpr int64_t kStorageCapacitySeconds = 180;
inline constexpr std::chrono::milliseconds kPausePoll{20};
inline constexpr std::chrono::seconds kPauseLimit{120};
inline constexpr std::string_view kPauseHeldSuffix = ".held";
inline constexpr std::string_view kPauseReleaseSuffix = ".release-one";

// What the server answers as (reservation_compat):
//   "" : everything above.
//   "batch-v1": no paged batches: "tavrel.reservation-batch/v2" is refused
//     with "reservation request schema mismatch".
//   "no-batch": no batches at all (a batch request is decoded as a single
//     one, so "scope" is an unknown field), no v3 ("reservation request
//     schema mismatch"), and the storage members include_storage_capacity
//     and include_storage_write are unknown fields.
inline constexpr std::string_view kCompatBatchV1 = "batch-v1";
inline constexpr std::string_view kCompatNoBatch = "no-batch";

// A storage capacity an administrator set, in bytes.
struct CapacityOverride {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
};

struct ReservationSettings {
  std::string ServerID;  // empty: not set
  std::string Compat;    // "", kCompatBatchV1 or kCompatNoBatch
  // Repository identifier -> "available" or "blocked"; a repository not
  // named is measured.
  std::map<std::string, std::string> StorageWrite;
  std::optional<CapacityOverride> StorageCapacity;  // absent: measured
  std::string PauseFile;                            // absolute; empty: no pause
};

// What one configure changes; an absent member stays as it was.
struct ReservationChanges {
  std::optional<std::string> ServerID;
  std::optional<std::string> Compat;
  std::optional<std::string> StorageWrite;     // "REPO=STATE"
  std::optional<std::string> StorageCapacity;  // "TOTAL:AVAILABLE" or "measured"
  std::optional<std::string> PauseFile;
};

// Missing reservation.json reads as the empty settings.
[[nodiscard]] base::Result<ReservationSettings> ReadReservationSettings(const State& state);
// Validates and writes the settings. Errors: "server id %q is invalid",
// "reservation compat %q is invalid", "storage write state %q is invalid",
// "storage capacity is invalid", "reservation pause file %q is not an
// absolute path". Caller holds the lock.
[[nodiscard]] base::Status WriteReservationSettings(const State& state, const ReservationSettings& settings);

// Applies the changes given, under the state's lock: an empty compat returns
// to the current behaviour. Errors beyond those of the settings: "storage
// write %q is not REPO=blocked|available|measured", "repository %q is not
// hosted here", "storage capacity %q is not TOTAL:AVAILABLE or measured".
[[nodiscard]] base::Status ConfigureReservation(const State& state, const ReservationChanges& changes);

// The identifier this server has for client_id: the one of the invitation
// that enrolled it, else the configured one. Error: "server id is not
// configured".
[[nodiscard]] base::Result<std::string> ServerIDFor(const State& state, std::string_view client_id);

// Waits while file exists, at most kPauseLimit and never past ctx; marks
// the hold first (file followed by kPauseHeldSuffix), so that a test knows
// the answer it holds is computed. The first hold to find file followed by
// kPauseReleaseSuffix removes it and ends. An empty file does not wait.
void PauseWhile(const base::Context& ctx, const std::string& file);

// Serves one reservation session of the active client client_id, which ctx
// is the life of; returns the exit status.
int ServeReservation(const base::Context& ctx, const State& state, const std::string& client_id, sshserver::Streams& io,
                     const std::shared_ptr<base::Clock>& clock);

}  // namespace tavrel::server
