// vozuv.hpp: the byte format of the large-file transfer command "tavrel
// whale-v1": the request and result frames, the request and response
// records with their exact JSON, and the rules every request and response
// passes. Shared by the daemon's transport and the user's server.
//
// Streams: frames are read from a BufferedReader and written to a Writer
// (stream.hpp). Window bytes never pass through the frame reader; they are
// copied with CopyN straight between the stream and a local file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/vozuv/v1/stream.hpp"

namespace tavrel::vozuv::v1 {

inline constexpr std::string_view kSchema = "tavrel.vozuv/v1";
// The remote command of every exchange.
inline constexpr std::string_view kCommand = "tavrel whale-v1";
inline constexpr std::string_view kRequestMagic = "TAVREL-VOZUV/1";
inline constexpr std::string_view kResultMagic = "TAVREL-VOZUV-RESULT/1";

// A frame body holds 1 to kMaxFrameBody bytes; a header line at most
// kMaxHeaderLine bytes before its LF (a tolerated CR counts).
inline constexpr size_t kMaxFrameBody = 65536;
inline constexpr size_t kMaxHeaderLine = 64;
// 100 GiB: the largest content.
inline constexpr int64_t kMaxExpectedSize = 107374182400;
// 1 GiB: the largest window.
inline constexpr int64_t kMaxPayloadSize = 1073741824;
// The reserved first segment of logical paths (also the spool folder name).
inline constexpr std::string_view kReservedNamespace = ".tavrel-whales";

// The operation name of a request. Any text can be carried (and is refused
// by Validate when it is not one of the seven below).
using Operation = std::string;
inline constexpr std::string_view kOperationPutWindow = "PUT_WINDOW";
inline constexpr std::string_view kOperationPutStatus = "PUT_STATUS";
inline constexpr std::string_view kOperationPutCommit = "PUT_COMMIT";
inline constexpr std::string_view kOperationGetDiscover = "GET_DISCOVER";
inline constexpr std::string_view kOperationGetQuote = "GET_QUOTE";
inline constexpr std::string_view kOperationGetWindow = "GET_WINDOW";
inline constexpr std::string_view kOperationGetRelease = "GET_RELEASE";

// The server-side state of a transfer; the daemon reads only kStateLocal.
using State = std::string;
inline constexpr std::string_view kStateLocal = "local";

// The direction of an operation record.
using Direction = std::string;
inline constexpr std::string_view kDirectionPut = "put";
inline constexpr std::string_view kDirectionGet = "get";

// Response statuses.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusContinue = "continue";
inline constexpr std::string_view kStatusError = "error";

// The content identity. JSON: every key always written, in this order:
// logical_repo_id, logical_path, generation_id, expected_size, sha256.
struct Identity {
  std::string LogicalRepoID;
  std::string LogicalPath;
  std::string GenerationID;
  int64_t ExpectedSize = 0;
  std::string SHA256;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// One request. JSON keys in this order: schema, request_id, operation,
// identity, revision (left out when 0), transfer_id (when not empty),
// confirmation_token (when not empty), offset (when not 0), payload_size
// (when not 0). Schema starts as kSchema.
struct Request {
  std::string Schema = std::string(kSchema);
  std::string RequestID;
  v1::Operation Operation;
  v1::Identity Identity;
  int64_t Revision = 0;
  std::string TransferID;
  std::string ConfirmationToken;
  int64_t Offset = 0;
  int64_t PayloadSize = 0;
  friend bool operator==(const Request&, const Request&) = default;
};

// The result of a successful ("ok" or "continue") response. JSON keys in
// this order: generation_id (always), transfer_id (when not empty), offset
// (always), state (always), revision (when not 0), expected_size (when not
// 0), sha256 (when not empty), identity (when present), payload_size (when
// not 0), expires_at (when not empty).
struct Result {
  std::string GenerationID;
  std::string TransferID;
  int64_t Offset = 0;
  v1::State State;
  int64_t Revision = 0;
  int64_t ExpectedSize = 0;
  std::string SHA256;
  std::optional<v1::Identity> Identity;
  int64_t PayloadSize = 0;
  std::string ExpiresAt;  // as the server wrote it, not interpreted
  friend bool operator==(const Result&, const Result&) = default;
};

// The error of a failed response: a catalogue code ("VOZUV-2003") and key
// ("vozuv.offset_conflict"), a readable message and text details. JSON keys
// in this order: code, key, message, details (left out when empty; its
// members in ascending byte order of their names).
struct ErrorBody {
  std::string Code;
  std::string Key;
  std::string Message;
  std::map<std::string, std::string> Details;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// One response. JSON keys in this order: schema, request_id, operation,
// status, result (when present), error (when present). Schema starts as
// kSchema.
struct Response {
  std::string Schema = std::string(kSchema);
  std::string RequestID;
  v1::Operation Operation;
  std::string Status;
  std::optional<v1::Result> Result;
  std::optional<ErrorBody> Error;
  friend bool operator==(const Response&, const Response&) = default;
};

// ---- Frames ----

// Writes magic, LF, the body's decimal length, LF, then the body. A body
// over kMaxFrameBody bytes is refused with "Vozuv frame header exceeds
// limit" before anything is written. (An empty body is written as given;
// the reader refuses it.)
[[nodiscard]] base::Status WriteFrame(Writer& out, std::string_view magic, std::string_view body);

// Reads the magic line and the length line of one frame and then exactly
// the announced number of body bytes, which it returns. Errors: "Vozuv
// frame line exceeds limit", "unexpected Vozuv frame magic %q" (the line
// read), "invalid Vozuv frame header length" (not a decimal number, or
// outside 1 to kMaxFrameBody), or the stream's own failure (ErrEOF at the
// end of the stream, ErrUnexpectedEOF for a body cut short). Takes nothing
// beyond the body from the reader: what follows (a GET window) stays for
// the caller's next reads, the reader's buffered bytes first.
[[nodiscard]] base::Result<std::string> ReadHeader(BufferedReader& in, std::string_view magic);

// ---- Rules ----

// The request rules, in order: schema, request_id, the identity (reduced
// for GET_DISCOVER), then the rules of the operation and of windows. The
// first broken rule is the result, with its exact text (for example
// "unsupported Vozuv schema %q", "request_id must be a canonical UUID",
// "GET discovery requires only logical repository and path", "unsupported
// Vozuv operation %q", "PUT window cannot carry GET fields", "payload_size
// must fit the generation and be in range 1..1073741824").
[[nodiscard]] base::Status Validate(const Request& request);

// The identity rules: "logical_repo_id must be a canonical UUID", the path
// rules, "generation_id must be a canonical UUID", "expected_size must be in
// range 1..107374182400", "sha256 must be 64 lowercase hexadecimal
// characters".
[[nodiscard]] base::Status Validate(const Identity& identity);

// The logical path rules, in order: "logical_path must be non-empty valid
// UTF-8 up to 4096 bytes", "logical_path must be a canonical
// repository-relative slash path", "logical_path contains a control
// character", "logical_path targets the reserved Vozuv namespace",
// "logical_path contains a non-canonical segment".
[[nodiscard]] base::Status ValidateLogicalPath(std::string_view path);

// True when text is exactly the canonical rendering of a UUID: 36
// characters, lower-case hexadecimal digits in groups of 8-4-4-4-12 joined
// by hyphens (any version and variant).
bool CanonicalUUID(std::string_view text);

// ---- Records ----

// Decodes one response strictly (unknown keys refused at every level,
// nothing but white space after the object: "trailing JSON value") and
// applies the response rules: "unsupported Vozuv schema %q", "request_id
// must be a canonical UUID", "successful Vozuv response must carry only
// result", "failed Vozuv response must carry only error", "invalid Vozuv
// response status". A body over kMaxFrameBody bytes (which no frame
// carries) is refused before decoding. Matching the response to its
// request is the caller's part.
[[nodiscard]] base::Result<Response> ParseResponse(std::string_view body);

// Decodes one request as strictly as ParseResponse decodes a response
// (unknown keys refused at every level, "trailing JSON value"), checking
// only the members' types. The server applies Validate afterwards, so it
// can still echo the request_id and operation of a request it refuses.
[[nodiscard]] base::Result<Request> ParseRequest(std::string_view body);

// Compact JSON in the record's key order with its omission rules.
std::string Encode(const Identity& identity);
std::string Encode(const Request& request);
std::string Encode(const Result& result);
std::string Encode(const ErrorBody& body);
std::string Encode(const Response& response);

// A request frame (magic kRequestMagic) and a result frame (kResultMagic)
// holding the encoded record.
[[nodiscard]] base::Status WriteRequest(Writer& out, const Request& request);
[[nodiscard]] base::Status WriteResponse(Writer& out, const Response& response);

// Reads one request frame and decodes it with ParseRequest (the server's
// side; Validate is still the caller's).
[[nodiscard]] base::Result<Request> ReadRequest(BufferedReader& in);

// ---- Internals, open for tests and for the records that reuse them ----
namespace detail {

// Reads single bytes up to LF and returns the line without the LF and
// without one trailing CR. More than kMaxHeaderLine bytes before the LF:
// "Vozuv frame line exceeds limit". Stream failures as they are.
[[nodiscard]] base::Result<std::string> readLine(BufferedReader& in);

// "%s must be a canonical UUID" with label, unless text is canonical.
[[nodiscard]] base::Status validateCanonicalUUID(std::string_view label, std::string_view text);

}  // namespace detail

}  // namespace tavrel::vozuv::v1
