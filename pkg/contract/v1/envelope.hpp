// envelope.hpp: the frames of every exchange on the local contract.
//
// Each exchange between a program of the installation and the daemon is one
// JSON object on one line: a Request from the client, a Response from the
// daemon, or an Event on a subscribed stream. Payloads and results travel
// inside as raw JSON texts, decoded only by the command that owns them, so
// this layer never needs to know the records of the commands.
//
// Decoding an envelope is lenient in the way every client and the daemon
// agree on: unknown members are ignored and a null member counts as absent.
// It is strict about shape: a line that is not one JSON object (or null) of
// the right member types, or that names a member twice at any depth, is
// refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::contract::v1 {

// The only protocol the daemon speaks.
inline constexpr std::string_view kProtocol = "tavrel.contract/v1";

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";

// The command that turns a connection into an event stream.
inline constexpr std::string_view kEventsSubscribe = "events.subscribe";

// A raw JSON value kept as the text it arrived as (compacted on the wire).
// Empty means absent.
using RawJSON = std::string;

struct Request {
  std::string protocol;
  std::string request_id;
  std::string client_id;
  std::string command;
  std::string repo_id;  // omitted when empty
  RawJSON payload;      // written as null when empty

  // The envelope checks, first failure wins: "unsupported protocol: <p>",
  // "missing request_id", "missing client_id", "missing command". Blanks
  // are trimmed for the test only; the record is not changed.
  [[nodiscard]] base::Status Validate() const;
};

// The wire form of a coded fault.
struct ErrorBody {
  std::string code;
  std::string severity;
  std::string hint;
  std::string message_key;
  std::map<std::string, std::string> details;  // omitted when empty

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct Response {
  std::string protocol;
  std::string request_id;
  std::string status;
  RawJSON result;                  // omitted when empty
  std::optional<ErrorBody> error;  // present exactly for an error answer
  // The result is this package's own compact encoding (Marshal's), which
  // the answer carries as it is rather than reading and writing it again.
  bool result_encoded = false;
};

struct Event {
  std::string protocol;
  std::string event_id;
  int64_t sequence = 0;
  std::string timestamp;
  std::string type;
  std::string repo_id;  // omitted when empty
  RawJSON payload;      // omitted when empty
};

// One compact JSON object, without a line end. A raw member that is not
// valid JSON is written as null rather than breaking the line.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
std::string EncodeEvent(const Event& e);

// The request as a client sends it: EncodeRequest's object and one line
// feed. The characters <, > and & inside every string (the payload's too)
// are written as \u003c, \u003e and \u0026, so a line never carries them
// raw.
std::string RequestLine(const Request& r);

// Decoding of one line (surrounding blanks allowed). The literal null gives
// an empty record. Errors are the JSON reader's texts ("json: ...", among
// them "json: duplicate member %q") or
// "<record>: member %q must be a string" and the like; max_bytes caps the
// input.
[[nodiscard]] base::Result<Request> DecodeRequest(std::string_view line, size_t max_bytes = 4 << 20);
[[nodiscard]] base::Result<Response> DecodeResponse(std::string_view line, size_t max_bytes = 4 << 20);
[[nodiscard]] base::Result<Event> DecodeEvent(std::string_view line, size_t max_bytes = 4 << 20);

// The event identifier of a sequence number: 16 lower-case hexadecimal
// digits, zero-padded.
std::string EventID(int64_t sequence);

// An event stamped now (UTC, whole seconds) with the given payload; a
// missing payload leaves the payload absent. Producers pass an empty
// identifier and sequence 0: the server numbers events as it sends them.
Event NewEvent(std::string event_id, int64_t sequence, std::string type, std::string repo_id,
               const std::optional<base::json::Value>& payload, base::Clock& clock);
Event NewEvent(std::string event_id, int64_t sequence, std::string type, std::string repo_id,
               const std::optional<base::json::Value>& payload = std::nullopt);

// Answers. An ok answer with an empty result omits the result.
Response OkResponse(std::string request_id, RawJSON result = {});
// An ok answer whose result is Marshal's text of a record.
Response OkEncodedResponse(std::string request_id, std::string marshalled);
Response ErrorResponse(std::string request_id, ErrorBody body);

// The wire form of a fault: code, severity, hint, key and details.
ErrorBody BodyOf(const errcat::Fault& fault);

// The bodies of the envelope-level refusals.
ErrorBody ParseErrorBody(std::string_view detail);
ErrorBody InvalidEnvelopeBody(std::string_view detail);
ErrorBody InvalidPayloadBody(std::map<std::string, std::string> details = {});
ErrorBody UnknownCommandBody(std::string_view command);
ErrorBody MissingRepoIDBody();
// Under code PROTO-0005; with an empty identifier, no details.
ErrorBody RepoNotFoundBody(std::string_view repo_id);
ErrorBody QuiescingBody(std::optional<base::Error> cause = std::nullopt);

}  // namespace tavrel::contract::v1
