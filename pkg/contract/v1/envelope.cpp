// envelope.cpp: encoding, decoding and checks of the contract's frames.
#include "pkg/contract/v1/envelope.hpp"

#include <cinttypes>
#include <cstdio>

#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::contract::v1 {

namespace {

namespace json = base::json;

// Line feeds and quotes inside the text come out escaped, so a value cannot end its string or the
// line early.
std::string Quote(std::string_view s) { return json::Encode(json::Value(std::string(s))); }

// Raw members go out compacted (as a client would have sent them); a text
// that is not JSON cannot be written inside the line and becomes null.
std::string Raw(const RawJSON& raw) {
  auto text = json::Reformat(raw);
  return text ? *text : std::string("null");
}

// Appends "name":value members in order; the caller brackets them.
class Writer {
 public:
  void Text(std::string_view name, std::string_view value) { Member(name, Quote(value)); }
  // Copies encoded as it stands, so it must already be JSON; plain text has to go through Text.
  void Member(std::string_view name, const std::string& encoded) {
    // out_ is empty only before the first member, so the opening brace takes the place of the
    // comma: two members give {"a":1,"b":2 and Done adds the closing brace.
    out_ += out_.empty() ? "{" : ",";
    out_ += Quote(name);
    out_ += ':';
    out_ += encoded;
  }
  std::string Done() {
    if (out_.empty()) return "{}";
    return out_ + "}";
  }

 private:
  std::string out_;
};

// The value of a line, or null for the literal null.
base::Result<json::Value> DecodeObject(std::string_view line, size_t max_bytes) {
  // A member named twice would let the last one win over what an earlier
  // check saw (a harmless command followed by a shutdown), so such a line is
  // refused as a whole.
  auto v = TAVREL_TRY(json::Decode(line, {.max_bytes = max_bytes, .reject_duplicate_keys = true}));
  // null passes here, and the callers turn it into an empty record before they read members.
  if (!v.is_null() && !v.is_object()) {
    return base::Fail(base::Errorf("json: cannot decode %s into an envelope", std::string(v.type_name())));
  }
  return v;
}

// The raw text of a member as it appeared in the line; absent or null gives
// the empty text.
base::Result<RawJSON> RawMember(std::string_view line, size_t max_bytes, std::string_view key) {
  // Reads the line a second time, because the caller wants the member's source text and not a
  // decoded value. The options equal those of DecodeObject, so both passes apply the same limit
  // and the same rule on duplicates.
  auto members = TAVREL_TRY(json::RawMembers(line, {.max_bytes = max_bytes, .reject_duplicate_keys = true}));
  RawJSON out;
  for (auto& [name, raw] : members) {
    // No break is needed: duplicates were refused above, so at most one member matches.
    if (name == key) out = raw;
  }
  if (out == "null") out.clear();
  return out;
}

base::Status ReadText(json::ObjectReader& r, std::string_view key, std::string& out) {
  auto v = TAVREL_TRY(r.OptionalString(key));
  // An absent member leaves out untouched, so the field keeps the empty text the record started
  // with.
  if (v) out = std::move(*v);
  return base::Ok();
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Callers name only the code and the key; severity and hint come from the fault that errcat::Of
// returns. The cause goes into that fault but not onto the wire, since BodyOf does not copy it.
ErrorBody Body(std::string_view code, std::string_view key, std::map<std::string, std::string> details = {},
               std::optional<base::Error> cause = std::nullopt) {
  return BodyOf(errcat::Of(errcat::Code(code), errcat::Key(key), details, std::move(cause)));
}

}  // namespace

base::Status Request::Validate() const {
  // An exact comparison without trimming. A request decoded from the literal null has an empty
  // protocol and fails here, before the other checks.
  if (protocol != kProtocol) return base::Fail("unsupported protocol: " + protocol);
  if (Blank(request_id)) return base::Fail("missing request_id");
  if (Blank(client_id)) return base::Fail("missing client_id");
  if (Blank(command)) return base::Fail("missing command");
  return base::Ok();
}

std::string EncodeRequest(const Request& r) {
  Writer w;
  w.Text("protocol", r.protocol);
  w.Text("request_id", r.request_id);
  w.Text("client_id", r.client_id);
  w.Text("command", r.command);
  if (!r.repo_id.empty()) w.Text("repo_id", r.repo_id);
  // Unlike repo_id, an empty payload is still written, as null. DecodeRequest reads that null back
  // as empty, so the round trip keeps the record.
  w.Member("payload", r.payload.empty() ? std::string("null") : Raw(r.payload));
  return w.Done();
}

// The writer escapes <, > and & in every string it quotes or re-emits (the
// JSON encoder's default), so the line is the object plus its end.
std::string RequestLine(const Request& r) { return EncodeRequest(r) + "\n"; }

std::string EncodeResponse(const Response& r) {
  Writer w;
  w.Text("protocol", r.protocol);
  w.Text("request_id", r.request_id);
  w.Text("status", r.status);
  // With result_encoded set, the text is copied without a check, so it must be valid JSON on a
  // single line; otherwise Raw compacts it or replaces it with null.
  if (!r.result.empty()) w.Member("result", r.result_encoded ? r.result : Raw(r.result));
  // The presence of the body decides, not the status text, so whoever builds a Response by hand
  // must keep the two in step.
  if (r.error) {
    Writer e;
    e.Text("code", r.error->code);
    e.Text("severity", r.error->severity);
    e.Text("hint", r.error->hint);
    e.Text("message_key", r.error->message_key);
    if (!r.error->details.empty()) {
      json::Value details = json::Value::object();
      // The source is a std::map, so members are added in key order and equal bodies encode alike.
      for (const auto& [k, v] : r.error->details) details[k] = v;
      e.Member("details", json::Encode(details));
    }
    w.Member("error", e.Done());
  }
  return w.Done();
}

std::string EncodeEvent(const Event& ev) {
  Writer w;
  w.Text("protocol", ev.protocol);
  w.Text("event_id", ev.event_id);
  w.Member("sequence", std::to_string(ev.sequence));
  w.Text("timestamp", ev.timestamp);
  w.Text("type", ev.type);
  if (!ev.repo_id.empty()) w.Text("repo_id", ev.repo_id);
  // An empty payload is left out here, where a request writes null; both decode to the empty text.
  if (!ev.payload.empty()) w.Member("payload", Raw(ev.payload));
  return w.Done();
}

// Every call of the local contract is read here: one pass over the line,
// without building its payload as a tree only to hand its text on.
base::Result<Request> DecodeRequest(std::string_view line, size_t max_bytes) {
  auto scanned = TAVREL_TRY(json::ScanMembers(line, {.max_bytes = max_bytes, .reject_duplicate_keys = true}));
  Request r;
  // The literal null is no error at this level; the empty record is left for Validate to refuse.
  if (scanned.type == "null") return r;
  if (scanned.type != "object") {
    return base::Fail(base::Errorf("json: cannot decode %s into an envelope", std::string(scanned.type)));
  }
  // Gives nullptr for an absent member and for null, so the code below treats them alike. The
  // pointer refers into scanned and must not outlive it.
  const auto member = [&](std::string_view key) -> const json::ScannedMember* {
    for (const json::ScannedMember& m : scanned.members) {
      if (m.name == key) return m.text == "null" ? nullptr : &m;
    }
    return nullptr;
  };
  // In the order a reader of the decoded object checks them, so that the
  // first wrong member named is the same.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"protocol", &r.protocol}, {"request_id", &r.request_id}, {"client_id", &r.client_id},
      {"command", &r.command},   {"repo_id", &r.repo_id},
  };
  for (const auto& [key, out] : texts) {
    const json::ScannedMember* m = member(key);
    if (m == nullptr) continue;
    // For {"command":2,"protocol":1} the error names protocol, because the table sets the order
    // and not the line.
    if (!m->is_string) return base::Fail(base::Sprintf("request: member %q must be a string", key));
    *out = m->String();
  }
  // Not checked for a type: an object, a number or a string is kept as its text for the command to
  // decode.
  if (const json::ScannedMember* payload = member("payload")) r.payload = std::string(payload->text);
  return r;
}

base::Result<Response> DecodeResponse(std::string_view line, size_t max_bytes) {
  auto v = TAVREL_TRY(DecodeObject(line, max_bytes));
  Response r;
  if (v.is_null()) return r;
  json::ObjectReader rd(v, "response");
  TAVREL_TRY(ReadText(rd, "protocol", r.protocol));
  TAVREL_TRY(ReadText(rd, "request_id", r.request_id));
  TAVREL_TRY(ReadText(rd, "status", r.status));
  // Taken from the line and not from v, so the result keeps the spelling it arrived with.
  r.result = TAVREL_TRY(RawMember(line, max_bytes, "result"));
  const json::Value* err = TAVREL_TRY(rd.OptionalObject("error"));
  if (err != nullptr) {
    if (!err->is_object()) return base::Fail("response: member \"error\" must be an object");
    ErrorBody b;
    json::ObjectReader er(*err, "error body");
    TAVREL_TRY(ReadText(er, "code", b.code));
    TAVREL_TRY(ReadText(er, "severity", b.severity));
    TAVREL_TRY(ReadText(er, "hint", b.hint));
    TAVREL_TRY(ReadText(er, "message_key", b.message_key));
    const json::Value* details = TAVREL_TRY(er.OptionalObject("details"));
    if (details != nullptr) {
      if (!details->is_object()) return base::Fail("error body: member \"details\" must be an object");
      for (const auto& [k, val] : details->items()) {
        // A null detail counts as absent: {"a":null,"b":"x"} keeps only b, while a number is
        // refused.
        if (val.is_null()) continue;
        if (!val.is_string()) return base::Fail(base::Errorf("error body: detail %q must be a string", k));
        b.details[k] = val.get<std::string>();
      }
    }
    // Set even for an empty error object, so a present error stays distinguishable from none.
    r.error = std::move(b);
  }
  return r;
}

base::Result<Event> DecodeEvent(std::string_view line, size_t max_bytes) {
  auto v = TAVREL_TRY(DecodeObject(line, max_bytes));
  Event ev;
  if (v.is_null()) return ev;
  json::ObjectReader rd(v, "event");
  TAVREL_TRY(ReadText(rd, "protocol", ev.protocol));
  TAVREL_TRY(ReadText(rd, "event_id", ev.event_id));
  auto seq = TAVREL_TRY(rd.OptionalInt("sequence"));
  // A missing sequence reads as 0, the number producers use for an event not yet numbered.
  ev.sequence = seq.value_or(0);
  TAVREL_TRY(ReadText(rd, "timestamp", ev.timestamp));
  TAVREL_TRY(ReadText(rd, "type", ev.type));
  TAVREL_TRY(ReadText(rd, "repo_id", ev.repo_id));
  ev.payload = TAVREL_TRY(RawMember(line, max_bytes, "payload"));
  return ev;
}

std::string EventID(int64_t sequence) {
  // Sixteen digits and the terminating NUL.
  char buf[17];
  // The fixed width makes text order match numeric order for sequences from 0 up: 255 gives
  // 00000000000000ff. A negative number prints as its unsigned 64-bit pattern, so -1 gives sixteen
  // f's.
  std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<uint64_t>(sequence));
  return buf;
}

Event NewEvent(std::string event_id, int64_t sequence, std::string type, std::string repo_id,
               const std::optional<base::json::Value>& payload, base::Clock& clock) {
  Event ev{
      .protocol = std::string(kProtocol),
      .event_id = std::move(event_id),
      .sequence = sequence,
      .timestamp = base::FormatRFC3339(clock.WallNow()),
      .type = std::move(type),
      .repo_id = std::move(repo_id),
      .payload = {},
  };
  // No payload and a JSON null differ here: the first leaves the text empty and the member is
  // omitted, the second is sent as "payload":null. DecodeEvent reads both back as empty.
  if (payload) ev.payload = json::Encode(*payload);
  return ev;
}

Event NewEvent(std::string event_id, int64_t sequence, std::string type, std::string repo_id,
               const std::optional<base::json::Value>& payload) {
  // Uses the real clock; a caller that needs a fixed timestamp passes its own to the overload
  // above.
  return NewEvent(std::move(event_id), sequence, std::move(type), std::move(repo_id), payload, *base::Clock::Real());
}

// The result is not checked here; EncodeResponse does that and writes null for a text that is not
// JSON.
Response OkResponse(std::string request_id, RawJSON result) {
  return Response{.protocol = std::string(kProtocol),
                  .request_id = std::move(request_id),
                  .status = std::string(kStatusOK),
                  .result = std::move(result),
                  .error = std::nullopt};
}

Response OkEncodedResponse(std::string request_id, std::string marshalled) {
  Response r = OkResponse(std::move(request_id), std::move(marshalled));
  // Makes EncodeResponse skip Raw, so marshalled must really be the encoder's own output.
  r.result_encoded = true;
  return r;
}

// Sets the error status and the body together and leaves the result empty, so the answer carries
// no result member.
Response ErrorResponse(std::string request_id, ErrorBody body) {
  return Response{.protocol = std::string(kProtocol),
                  .request_id = std::move(request_id),
                  .status = std::string(kStatusError),
                  .result = {},
                  .error = std::move(body)};
}

// A fault without details gives an empty map, which EncodeResponse then omits.
ErrorBody BodyOf(const errcat::Fault& fault) {
  return ErrorBody{.code = fault.Spec.Code.str(),
                   .severity = fault.Spec.Severity.str(),
                   .hint = fault.Spec.Hint.str(),
                   .message_key = fault.Spec.Key.str(),
                   .details = fault.Details.value_or(errcat::Details{})};
}

// Shares its code with the next two bodies; clients can tell the three apart by the message key.
ErrorBody ParseErrorBody(std::string_view detail) {
  return Body("PROTO-0001", "proto.parse_error", {{"detail", std::string(detail)}});
}

ErrorBody InvalidEnvelopeBody(std::string_view detail) {
  return Body("PROTO-0001", "proto.invalid_envelope", {{"detail", std::string(detail)}});
}

ErrorBody InvalidPayloadBody(std::map<std::string, std::string> details) {
  return Body("PROTO-0001", "proto.invalid_payload", std::move(details));
}

ErrorBody UnknownCommandBody(std::string_view command) {
  return Body("PROTO-0003", "proto.unknown_command", {{"command", std::string(command)}});
}

ErrorBody MissingRepoIDBody() { return Body("PROTO-0004", "proto.missing_repo_id"); }

ErrorBody RepoNotFoundBody(std::string_view repo_id) {
  // Avoids sending a repo_id detail with nothing in it.
  if (repo_id.empty()) return Body("PROTO-0005", "proto.repo_not_found");
  return Body("PROTO-0005", "proto.repo_not_found", {{"repo_id", std::string(repo_id)}});
}

ErrorBody QuiescingBody(std::optional<base::Error> cause) {
  return Body("SYSTEM-0002", "system.quiescing", {}, std::move(cause));
}

}  // namespace tavrel::contract::v1
