// records.cpp: the JSON of requests and responses, and the response rules.
#include <string>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::vozuv::v1 {

namespace {

using base::json::ObjectReader;
using base::json::Value;

// An indent of -1 gives the form without line breaks or spaces that the encode tests compare byte
// for byte.
std::string compact(const Value& v) { return base::json::Encode(v, {.indent = -1}); }

// The five keys are written even when empty or zero, so a discovery request still shows
// "generation_id":"" and "expected_size":0. The order of the assignments is the order in the
// output, and the tests depend on it.
Value identityValue(const Identity& id) {
  Value v = Value::object();
  v["logical_repo_id"] = id.LogicalRepoID;
  v["logical_path"] = id.LogicalPath;
  v["generation_id"] = id.GenerationID;
  v["expected_size"] = id.ExpectedSize;
  v["sha256"] = id.SHA256;
  return v;
}

// Members after the identity are left out at their zero value. Nothing is lost by this, because
// the decoder leaves an absent member at zero: an offset of 0 disappears here and comes back as 0.
Value requestValue(const Request& r) {
  Value v = Value::object();
  v["schema"] = r.Schema;
  v["request_id"] = r.RequestID;
  v["operation"] = r.Operation;
  v["identity"] = identityValue(r.Identity);
  if (r.Revision != 0) v["revision"] = r.Revision;
  if (!r.TransferID.empty()) v["transfer_id"] = r.TransferID;
  if (!r.ConfirmationToken.empty()) v["confirmation_token"] = r.ConfirmationToken;
  if (r.Offset != 0) v["offset"] = r.Offset;
  if (r.PayloadSize != 0) v["payload_size"] = r.PayloadSize;
  return v;
}

Value resultValue(const Result& r) {
  Value v = Value::object();
  v["generation_id"] = r.GenerationID;
  if (!r.TransferID.empty()) v["transfer_id"] = r.TransferID;
  // Unlike in a request, the offset is written even at 0, so a result for a generation without any
  // bytes yet still says "offset":0.
  v["offset"] = r.Offset;
  v["state"] = r.State;
  if (r.Revision != 0) v["revision"] = r.Revision;
  if (r.ExpectedSize != 0) v["expected_size"] = r.ExpectedSize;
  if (!r.SHA256.empty()) v["sha256"] = r.SHA256;
  // Presence decides here, not content: an Identity that is set but blank is still written, with
  // its five keys.
  if (r.Identity) v["identity"] = identityValue(*r.Identity);
  if (r.PayloadSize != 0) v["payload_size"] = r.PayloadSize;
  if (!r.ExpiresAt.empty()) v["expires_at"] = r.ExpiresAt;
  return v;
}

Value errorValue(const ErrorBody& e) {
  Value v = Value::object();
  v["code"] = e.Code;
  v["key"] = e.Key;
  v["message"] = e.Message;
  // Without details the key is left out altogether, not written as an empty object.
  if (!e.Details.empty()) {
    Value d = Value::object();
    for (const auto& [k, val] : e.Details) d[k] = val;
    v["details"] = std::move(d);
  }
  return v;
}

// Writes whatever is set, even result and error together. That the two exclude each other is
// checked in ParseResponse, on the reading side.
Value responseValue(const Response& r) {
  Value v = Value::object();
  v["schema"] = r.Schema;
  v["request_id"] = r.RequestID;
  v["operation"] = r.Operation;
  v["status"] = r.Status;
  if (r.Result) v["result"] = resultValue(*r.Result);
  if (r.Error) v["error"] = errorValue(*r.Error);
  return v;
}

// Absent and null members leave the field at its zero value.
base::Status readString(ObjectReader& r, std::string_view key, std::string& out) {
  std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
  if (s) out = std::move(*s);
  return base::Ok();
}

// Fails for a member of another type, such as "5" or 1.5; only absent and null count as not given.
base::Status readInt(ObjectReader& r, std::string_view key, int64_t& out) {
  std::optional<int64_t> n = TAVREL_TRY(r.OptionalInt(key));
  if (n) out = *n;
  return base::Ok();
}

// Checks names and types only; ranges, UUID form and path rules belong to Validate. The key names
// have to match those in identityValue, since the two functions are each other's inverse.
base::Result<Identity> decodeIdentity(const Value& v) {
  Identity id;
  ObjectReader r(v, "Vozuv identity");
  TAVREL_TRY(readString(r, "logical_repo_id", id.LogicalRepoID));
  TAVREL_TRY(readString(r, "logical_path", id.LogicalPath));
  TAVREL_TRY(readString(r, "generation_id", id.GenerationID));
  TAVREL_TRY(readInt(r, "expected_size", id.ExpectedSize));
  TAVREL_TRY(readString(r, "sha256", id.SHA256));
  // Strict Finish fails on a member that was not read above. A new field therefore needs its read
  // here as soon as identityValue writes it, or our own output is refused.
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return id;
}

// The inverse of resultValue. Members that were left out at zero come back as zero, so a result
// survives the round trip unchanged.
base::Result<Result> decodeResult(const Value& v) {
  Result res;
  ObjectReader r(v, "Vozuv result");
  TAVREL_TRY(readString(r, "generation_id", res.GenerationID));
  TAVREL_TRY(readString(r, "transfer_id", res.TransferID));
  TAVREL_TRY(readInt(r, "offset", res.Offset));
  TAVREL_TRY(readString(r, "state", res.State));
  TAVREL_TRY(readInt(r, "revision", res.Revision));
  TAVREL_TRY(readInt(r, "expected_size", res.ExpectedSize));
  TAVREL_TRY(readString(r, "sha256", res.SHA256));
  const Value* id = TAVREL_TRY(r.OptionalObject("identity"));
  // Absent or null leaves the optional unset, which differs from an empty object: that one gives
  // an Identity with blank fields.
  if (id) res.Identity = TAVREL_TRY(decodeIdentity(*id));
  TAVREL_TRY(readInt(r, "payload_size", res.PayloadSize));
  TAVREL_TRY(readString(r, "expires_at", res.ExpiresAt));
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return res;
}

base::Result<ErrorBody> decodeError(const Value& v) {
  ErrorBody e;
  ObjectReader r(v, "Vozuv error");
  TAVREL_TRY(readString(r, "code", e.Code));
  TAVREL_TRY(readString(r, "key", e.Key));
  TAVREL_TRY(readString(r, "message", e.Message));
  const Value* details = TAVREL_TRY(r.OptionalObject("details"));
  if (details) {
    for (auto it = details->begin(); it != details->end(); ++it) {
      // Details hold text only. A number such as {"offset":3} is refused instead of converted, and
      // the message names the member.
      if (!it->is_string()) {
        return base::Fail(base::Sprintf("Vozuv error: details member %q must be a string", it.key()));
      }
      e.Details[it.key()] = it->get<std::string>();
    }
  }
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return e;
}

// One JSON object and nothing but white space after it. A failure of the
// first value (or of the record read from it) wins over what follows it,
// as for a reader that takes one value and then looks for another.
template <typename F>
auto decodeOne(std::string_view body, F&& record) -> decltype(record(std::declval<const Value&>())) {
  // This pass tolerates trailing text, so that errors in the first value and in its record come
  // out first. For {"schema": x} {} the caller sees the invalid character, not the second value.
  Value v = TAVREL_TRY(base::json::Decode(body, {.max_bytes = kMaxFrameBody, .allow_trailing = true}));
  auto out = TAVREL_TRY(record(v));
  // Decodes the same body again, this time without tolerance. The first value has already passed,
  // so a failure now can only come from what follows it, as in {}{} or {}x. The body limit keeps
  // the cost of the second pass small.
  if (!base::json::Decode(body, {.max_bytes = kMaxFrameBody})) return base::Fail("trailing JSON value");
  return out;
}

}  // namespace

// The encoders do not validate; a caller that needs a valid record runs Validate first.
std::string Encode(const Identity& identity) { return compact(identityValue(identity)); }
std::string Encode(const Request& request) { return compact(requestValue(request)); }
std::string Encode(const Result& result) { return compact(resultValue(result)); }
std::string Encode(const ErrorBody& body) { return compact(errorValue(body)); }
std::string Encode(const Response& response) { return compact(responseValue(response)); }

// Succeeds for a request that breaks the rules, as long as names and types fit; the caller has to
// run Validate afterwards. This way the request_id of a bad request is still at hand for the
// answer.
base::Result<Request> ParseRequest(std::string_view body) {
  return decodeOne(body, [](const Value& v) -> base::Result<Request> {
    Request req;
    // A new Request already carries the current schema. Without clearing it, a body that has no
    // schema member would look as if it had named the right one.
    req.Schema.clear();
    ObjectReader r(v, "Vozuv request");
    TAVREL_TRY(readString(r, "schema", req.Schema));
    TAVREL_TRY(readString(r, "request_id", req.RequestID));
    TAVREL_TRY(readString(r, "operation", req.Operation));
    const Value* id = TAVREL_TRY(r.OptionalObject("identity"));
    // Without an identity member the blank Identity stays, and Validate refuses that later.
    if (id) req.Identity = TAVREL_TRY(decodeIdentity(*id));
    TAVREL_TRY(readInt(r, "revision", req.Revision));
    TAVREL_TRY(readString(r, "transfer_id", req.TransferID));
    TAVREL_TRY(readString(r, "confirmation_token", req.ConfirmationToken));
    TAVREL_TRY(readInt(r, "offset", req.Offset));
    TAVREL_TRY(readInt(r, "payload_size", req.PayloadSize));
    TAVREL_TRY(r.Finish(/*strict=*/true));
    return req;
  });
}

// Goes further than ParseRequest: once the JSON is read, the response rules run as well, in the
// order schema, request_id, status, and the first broken one is reported.
base::Result<Response> ParseResponse(std::string_view body) {
  Response resp = TAVREL_TRY(decodeOne(body, [](const Value& v) -> base::Result<Response> {
    Response out;
    // Cleared for the same reason as in ParseRequest, so that a missing schema fails the check
    // below.
    out.Schema.clear();
    ObjectReader r(v, "Vozuv response");
    TAVREL_TRY(readString(r, "schema", out.Schema));
    TAVREL_TRY(readString(r, "request_id", out.RequestID));
    TAVREL_TRY(readString(r, "operation", out.Operation));
    TAVREL_TRY(readString(r, "status", out.Status));
    const Value* result = TAVREL_TRY(r.OptionalObject("result"));
    if (result) out.Result = TAVREL_TRY(decodeResult(*result));
    const Value* error = TAVREL_TRY(r.OptionalObject("error"));
    if (error) out.Error = TAVREL_TRY(decodeError(*error));
    TAVREL_TRY(r.Finish(/*strict=*/true));
    return out;
  }));
  // Comes first because the other rules hold for this schema only; a response of another version
  // should be reported as such, not as a bad status.
  if (resp.Schema != kSchema) return base::Fail(base::Sprintf("unsupported Vozuv schema %q", resp.Schema));
  if (!CanonicalUUID(resp.RequestID)) return base::Fail("request_id must be a canonical UUID");
  if (resp.Status == kStatusOK || resp.Status == kStatusContinue) {
    // A "result":null was read as absent, so it fails here like a missing one.
    if (!resp.Result || resp.Error) return base::Fail("successful Vozuv response must carry only result");
  } else if (resp.Status == kStatusError) {
    // The test for a missing error has to stay first, since the terms after it dereference the
    // optional. An empty code, key or message is as bad as no error at all.
    if (!resp.Error || resp.Error->Code.empty() || resp.Error->Key.empty() || resp.Error->Message.empty() ||
        resp.Result) {
      return base::Fail("failed Vozuv response must carry only error");
    }
  } else {
    return base::Fail("invalid Vozuv response status");
  }
  return resp;
}

}  // namespace tavrel::vozuv::v1
