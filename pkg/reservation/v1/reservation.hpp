// reservation.hpp: the messages of the reservation command "tavrel
// reservation-v1", which the daemon asks and the user's server answers:
// a repository's server-side Subversion locks, whether the server's
// knowledge of them is fresh, its lifecycle state and authoritative path
// ownership, the server's storage capacity and the repository's storage
// write state; their strict decoding and the checks every result passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/pathownership/pathownership.hpp"

namespace tavrel::reservation::v1 {

// The locks of one repository, without lifecycle state or owner realms.
inline constexpr std::string_view kSchemaV1 = "tavrel.reservation/v1";
// The locks and lifecycle state of one repository (optionally its storage
// write state), or with an empty repository identifier the record of the
// server itself (optionally its storage capacity).
inline constexpr std::string_view kSchemaV2 = "tavrel.reservation/v2";
// As v2 for one repository, with authoritative path ownership and strictly
// checked lock rows that name their owner realms.
inline constexpr std::string_view kSchemaV3 = "tavrel.reservation/v3";

// A time as the peer wrote it, its offset kept so that it is written back
// the same; nullopt is the zero instant 0001-01-01T00:00:00Z.
using Time = std::optional<base::ZonedTime>;
// A time that may be left out: nullopt is absent (not written), a present
// nullopt Time is written as the zero instant.
using OptionalTime = std::optional<Time>;

// Records holding times have no operator==: compare their encodings, which
// are exact.

// True when t is present and not the zero instant.
inline bool NonZero(const OptionalTime& t) { return t.has_value() && t->has_value(); }

// What the client asks. JSON: include_storage_capacity and
// include_storage_write (left out when false), schema, repo_id (always, ""
// for the server-wide selector).
struct Request {
  bool IncludeStorageCapacity = false;
  bool IncludeStorageWrite = false;
  std::string Schema;
  std::string RepoID;

  // The first broken rule: "storage capacity requires the authenticated
  // server selector", "storage write selector requires a v2/v3 repository",
  // "reservation request schema mismatch", "reservation request repo id must
  // be a UUID".
  [[nodiscard]] base::Status Validate() const;
  friend bool operator==(const Request&, const Request&) = default;
};

// One server-side Subversion lock.
struct Reservation {
  std::string OwnerRealmID;  // v3 only
  std::string Path;
  std::string Token;
  std::string OwnerID;
  std::string Comment;    // may carry an edit-passport record
  std::string CreatedAt;  // as the server wrote it, not parsed
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// The server's storage capacity (server-wide selector only).
struct StorageCapacity {
  std::string State;  // "unknown" or "observed"
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  OptionalTime MeasuredAt;
  int64_t ValidForSeconds = 0;

  // "invalid storage capacity observation" unless unknown with nothing
  // measured, or observed with 1 to 2^53-1 total bytes, no more available
  // than total, a measurement time and 0 to 180 seconds of validity.
  [[nodiscard]] base::Status Validate() const;
};

// Whether the repository's storage accepts writes (v2 and v3 repository
// selectors only).
struct StorageWrite {
  std::string State;  // "unknown", "available" or "blocked"
  OptionalTime MeasuredAt;
  int64_t ValidForSeconds = 0;
};

// What the server answers. Members are written in this order; see Encode.
struct Result {
  std::optional<v1::StorageCapacity> StorageCapacity;
  std::optional<v1::StorageWrite> StorageWrite;
  std::optional<pathownership::Snapshot> PathOwnership;
  std::string OwnershipDetail;  // why no authoritative ownership is given
  std::string ServerID;
  std::string ServerDisplayName;
  std::string RepositoryState;  // "active" or "deleted"
  std::string Schema;
  std::string RepoID;
  // nullopt is written as null, an empty list as [].
  std::optional<std::vector<Reservation>> Reservations;
  bool Stale = false;
  bool Unknown = false;
  Time AsOf;
  std::string Generation;
  std::string Detail;
  int64_t ViewGeneration = 0;
  OptionalTime ViewGeneratedAt;
};

// Any form a standard UUID parser takes: hyphenated, braced, "urn:uuid:"
// prefixed or 32 bare digits, in either case.
bool IsUUID(std::string_view s);

// A repository path as lock rows and ownership entries must spell it:
// relative, lexically clean (no empty, "." or ".." segments, no trailing
// "/"), not "." or "..", and free of backslashes, NUL, CR and LF.
bool CanonicalRepositoryPath(std::string_view p);

// Strict decoding of exactly one JSON value into a record: a member the
// record does not have fails with "json: unknown field %q", other faults as
// the JSON reader reports them, and anything but white space after the value
// with "reservation protocol: unexpected data after the JSON value". A null
// value decodes to the zero record. out is only assigned on success.
[[nodiscard]] base::Status DecodeExactlyOne(std::string_view bytes, Request& out);
[[nodiscard]] base::Status DecodeExactlyOne(std::string_view bytes, Result& out);

// Decodes a result strictly and runs every check on it, in a fixed order; the
// first failure is returned, e.g. "storage write state outside active
// repository selector", "invalid server storage capacity", "reservation
// result schema or repo id missing", "invalid authoritative path ownership",
// "invalid server metadata state", "server metadata outside v2 server
// selector", "legacy reservation result carries lifecycle state", "state
// result repo id must be UUID", "invalid terminal repository state",
// "invalid repository state", "reservation result unknown must carry no data
// and not also be stale", "reservation result unknown must not carry
// as_of/generation", "reservation result fresh/stale must carry a non-zero
// as_of and generation".
[[nodiscard]] base::Result<Result> ParseResult(std::string_view bytes);

// The canonical compact JSON text of a record: members in field order, the
// empty ones that may be left out left out, null and [] kept apart, times
// with their own offset ("Z" for UTC), strings escaped as the protocol's
// digests need them (\b \f \n \r \t, \u00XX for the other control
// characters, \u003c \u003e \u0026, \u2028 \u2029, \ufffd for each byte that
// is not UTF-8).
std::string Encode(const Request& r);
std::string Encode(const Result& r);

}  // namespace tavrel::reservation::v1
