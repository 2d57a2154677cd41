// reservation.hpp: the messages of the reservation command "tavrel
// reservation-v1", which the daemon asks and the user's server answers:
// a repository's server-side Subversion locks, whether the server's
// knowledge of them is fresh, its lifecycle state and authoritative path
// ownership, the server's storage capacity and the repository's storage
// write state; their strict decoding and the checks every result passes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/clientview/clientview.hpp"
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

// ---- batches ----
//
// A batch reads the state of every active repository of a server in few
// exchanges. The request carries a scope (a digest of the server and the
// client view the client holds), a cursor, the versions of the results the
// client caches, and in v2 one chunk to continue; the answer carries the
// server's whole inventory, one page of at most BatchSize entries and the
// next cursor. An entry carries a full result, only a version equal to the
// known one (the cached result stands), the first chunk of a result sent in
// pieces, or the mark that the item is too large.

// Pages only; an item too large fails the whole exchange.
inline constexpr std::string_view kBatchSchemaV1 = "tavrel.reservation-batch/v1";
// Pages with chunked and unavailable entries, and chunk requests.
inline constexpr std::string_view kBatchSchemaV2 = "tavrel.reservation-batch/v2";

inline constexpr size_t BatchSize = 4;
// Most repositories in an inventory, and most members of known.
inline constexpr size_t BatchMaxRepositories = 4096;
// Largest encoded batch request the client sends.
inline constexpr size_t BatchMaxRequestBytes = 1 << 20;
inline constexpr size_t BatchMaxResponseBytes = 32 << 20;
// Size of every chunk but the last, and the alignment of chunk offsets.
inline constexpr int64_t BatchChunkBytes = 1 << 20;
// Largest encoded result assembled from chunks.
inline constexpr int64_t BatchMaxItemBytes = 128 << 20;

inline constexpr std::string_view kItemTooLarge = "item_too_large";

// A UUID in its canonical lower-case 36-character form only.
bool IsBatchID(std::string_view s);
// Exactly 64 lower-case hexadecimal digits.
bool IsBatchHash(std::string_view s);

// One chunk of one entry, asked for and echoed back. JSON: repo_id, version,
// offset.
struct BatchChunkRequest {
  std::string RepoID;
  std::string Version;
  int64_t Offset = 0;
  friend bool operator==(const BatchChunkRequest&, const BatchChunkRequest&) = default;
};

// JSON: schema, scope, after (left out when empty), known (left out when
// empty, keys in ascending order), chunk (left out when absent).
struct BatchRequest {
  std::string Schema;
  std::string Scope;
  std::string After;
  std::map<std::string, std::string> Known;  // repository -> cached version
  std::optional<BatchChunkRequest> Chunk;

  // "invalid reservation batch request", "invalid reservation chunk
  // request", "invalid reservation batch known version".
  [[nodiscard]] base::Status Validate() const;
  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

// One piece of the compact encoding of a result. JSON: offset, total, data
// (standard base64).
struct BatchChunk {
  int64_t Offset = 0;
  int64_t Total = 0;
  std::string Data;
  friend bool operator==(const BatchChunk&, const BatchChunk&) = default;
};

// One repository of a page, with the volatile parts of its result beside it.
// JSON: repo_id, version, result (left out when absent), as_of, generation,
// view_generated_at (null when absent), storage_write, chunk (left out when
// absent), unavailable (left out when empty).
struct BatchEntry {
  std::string RepoID;
  std::string Version;
  std::optional<v1::Result> Result;
  Time AsOf;
  std::string Generation;
  OptionalTime ViewGeneratedAt;
  std::optional<v1::StorageWrite> StorageWrite;
  std::optional<BatchChunk> Chunk;
  std::string Unavailable;  // "item_too_large"
};

// JSON: every member always (absent lists as null), chunk left out when
// absent.
struct BatchResponse {
  std::string Schema;
  std::string ServerID;
  std::string ClientID;
  std::string RealmID;
  std::string Scope;
  std::string After;
  std::string Next;
  std::optional<std::vector<std::string>> Repositories;  // the inventory
  std::optional<std::vector<BatchEntry>> Entries;        // the page
  std::optional<BatchChunkRequest> Chunk;
};

[[nodiscard]] base::Status DecodeExactlyOne(std::string_view bytes, BatchRequest& out);
[[nodiscard]] base::Status DecodeExactlyOne(std::string_view bytes, BatchResponse& out);
std::string Encode(const BatchRequest& r);
std::string Encode(const BatchResponse& r);

struct Page {
  std::vector<std::string> IDs;
  std::string Next;  // empty on the last page
};

// The page of inventory behind cursor and the cursor after it. Errors:
// "reservation inventory exceeds limit", "invalid reservation inventory"
// (not canonical identifiers in strictly ascending byte order), "invalid
// reservation cursor" (not in the inventory, or its last identifier).
[[nodiscard]] base::Result<Page> BatchPage(const std::vector<std::string>& inventory, std::string_view cursor);

// Decodes a response of at most BatchMaxResponseBytes strictly and checks
// its shape: "reservation batch response exceeds limit", "invalid
// reservation batch response", "invalid reservation chunk response",
// "invalid reservation batch entries", "invalid reservation batch entry",
// "invalid reservation chunk entry".
[[nodiscard]] base::Result<BatchResponse> ParseBatchResponse(std::string_view bytes);

// The response answers the request and names exactly the expected server,
// client and realm: "reservation batch does not match request or
// authority".
[[nodiscard]] base::Status ValidateBatchEnvelope(const BatchRequest& req, const BatchResponse& resp,
                                                 std::string_view server_id, std::string_view client_id,
                                                 std::string_view realm_id);

// The validated result of every entry of a page, from the entry or, for a
// version the client declared known, from cache; all or nothing. Errors:
// "reservation batch does not match request or cache", or the result's own
// validation error.
[[nodiscard]] base::Result<std::map<std::string, Result>> ApplyBatch(const BatchRequest& req, const BatchResponse& resp,
                                                                     std::string_view server_id,
                                                                     std::string_view client_id,
                                                                     std::string_view realm_id,
                                                                     const std::map<std::string, Result>& cache);

// Fetches one chunk: the batch reader binds it to its transport.
using BatchChunkFetcher = std::function<base::Result<BatchResponse>(const base::Context&, const BatchRequest&)>;

// The validated result of one entry of a page, assembled from chunks through
// fetch (one at a time, on the caller's task) when the server sends it in
// pieces. Errors: the context's own, the envelope's, "reservation item
// exceeds bounded assembly limit", "invalid reservation assembled content",
// the fetcher's, or the result's own.
[[nodiscard]] base::Result<Result> ResolveBatchEntry(const base::Context& ctx, const BatchRequest& req,
                                                     const BatchResponse& page, const BatchEntry& entry,
                                                     std::string_view server_id, std::string_view client_id,
                                                     std::string_view realm_id,
                                                     const std::map<std::string, Result>& cache,
                                                     const BatchChunkFetcher& fetch);

// The SHA-256 (64 lower-case hexadecimal digits) of the canonical encoding
// of {"Server":server_id,"View":view}, the view's generated_at set to the
// zero time: a new view generation changes the scope, a view re-issued with
// only a new production time does not. Fails only when the view's carried
// operations are not JSON.
[[nodiscard]] base::Result<std::string> BatchScope(std::string_view server_id, const clientview::View& view);

// The SHA-256 of {"Scope":scope,"Result":result}, the result without as_of,
// generation, view_generated_at and storage_write, so that a result whose
// freshness alone moved on keeps its version.
std::string BatchVersion(std::string_view scope, const Result& result);

// The identifiers of the view's active repositories, ascending by bytes.
std::vector<std::string> BatchInventory(const clientview::View& view);

}  // namespace tavrel::reservation::v1
