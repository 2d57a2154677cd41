#include "pkg/deploy/helper_protocol.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::deploy {
namespace json = base::json;
namespace {

// Where the first JSON value of text ends when it is an object or an array:
// the index after its closing bracket, or npos when it never closes (the
// decoder then words the syntax error). Strings are skipped with their
// escapes so brackets inside them do not count.
size_t EndOfFirstContainer(std::string_view text, size_t start) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeHelperRequest(const HelperRequest& request) {
  json::Value v = json::Value::object();
  v["schema"] = request.Schema;
  v["operation_id"] = request.OperationID;
  v["request_id"] = request.RequestID;
  v["client_id"] = request.ClientID;
  v["action"] = request.Action;
  return json::Encode(v);
}

base::Result<HelperRequest> DecodeHelperRequest(std::string_view input) {
  if (input.size() > kMaxHelperRequestBytes) {
    return base::Fail(base::Errorf("helper request exceeds %d bytes", kMaxHelperRequestBytes));
  }
  size_t start = 0;
  while (start < input.size() && IsJSONSpace(input[start])) ++start;
  size_t end = std::string_view::npos;
  if (start < input.size() && input[start] == '{') end = EndOfFirstContainer(input, start);
  // A value that is not an object, or one that never closes, is worded by
  // the decoder itself.
  std::string_view first = end == std::string_view::npos ? input : input.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : input.substr(end);
  json::DecodeOptions opts;
  opts.max_bytes = kMaxHelperRequestBytes;
  opts.allow_trailing = true;
  auto value = json::Decode(first, opts);
  if (!value) return base::Fail(value.error());
  json::ObjectReader r(*value, "helper request");
  HelperRequest req;
  req.Schema = TAVREL_TRY(r.String("schema"));
  req.OperationID = TAVREL_TRY(r.String("operation_id"));
  req.RequestID = TAVREL_TRY(r.String("request_id"));
  req.ClientID = TAVREL_TRY(r.String("client_id"));
  req.Action = TAVREL_TRY(r.String("action"));
  TAVREL_TRY(r.Finish(/*strict=*/true));

  size_t next = 0;
  while (next < rest.size() && IsJSONSpace(rest[next])) ++next;
  if (next < rest.size()) {
    json::DecodeOptions trailing;
    trailing.max_bytes = kMaxHelperRequestBytes;
    trailing.allow_trailing = true;
    auto more = json::Decode(rest.substr(next), trailing);
    if (more) return base::Fail("helper request contains trailing JSON");
    return base::Fail(base::Errorf("decode trailing helper input: %w", more.error()));
  }
  return req;
}

base::Status ValidateHelperRequest(const HelperRequest& request, std::string_view operation_id,
                                   std::string_view client_id) {
  if (request.Schema != kHelperSchema) return base::Fail(base::Errorf("unsupported helper schema %q", request.Schema));
  auto op = base::Uuid::Parse(request.OperationID);
  if (!op) return base::Fail(base::Errorf("operation_id must be UUID: %w", op.error()));
  if (!operation_id.empty() && request.OperationID != operation_id) {
    return base::Fail("operation_id does not match active tunnel");
  }
  if (request.ClientID.empty()) return base::Fail("client_id is required");
  if (!client_id.empty() && request.ClientID != client_id) return base::Fail("client_id does not match active tunnel");
  auto rid = base::Uuid::Parse(request.RequestID);
  if (!rid) return base::Fail(base::Errorf("request_id must be UUID: %w", rid.error()));
  if (request.Action != kActionGenerateIdentity && request.Action != kActionProveServiceAccess) {
    return base::Fail(base::Errorf("unsupported helper action %q", request.Action));
  }
  return base::Ok();
}

std::string EncodeHelperResponse(const HelperResponse& response) {
  json::Value v = json::Value::object();
  v["schema"] = response.Schema;
  v["operation_id"] = response.OperationID;
  v["request_id"] = response.RequestID;
  v["status"] = response.Status;
  if (response.HasIdentity) {
    json::Value identity = json::Value::object();
    identity["public_key"] = response.PublicKey;
    identity["fingerprint"] = response.Fingerprint;
    v["identity"] = std::move(identity);
  }
  if (response.Status == kHelperStatusError) v["error"] = response.Error;
  json::EncodeOptions opts;
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

base::Result<HelperResponse> DecodeHelperResponse(std::string_view bytes) {
  json::DecodeOptions opts;
  opts.max_bytes = kMaxHelperRequestBytes;
  auto value = json::Decode(bytes, opts);
  if (!value) return base::Fail(base::Errorf("decode helper response: %w", value.error()));
  json::ObjectReader r(*value, "helper response");
  HelperResponse resp;
  resp.Schema = TAVREL_TRY(r.String("schema"));
  resp.OperationID = TAVREL_TRY(r.String("operation_id"));
  resp.RequestID = TAVREL_TRY(r.String("request_id"));
  resp.Status = TAVREL_TRY(r.String("status"));
  const json::Value* identity = TAVREL_TRY(r.OptionalObject("identity"));
  auto error = TAVREL_TRY(r.OptionalString("error"));
  TAVREL_TRY(r.Finish(/*strict=*/true));
  if (resp.Schema != kHelperSchema) {
    return base::Fail(base::Errorf("unsupported helper schema %q", resp.Schema));
  }
  if (resp.Status != kHelperStatusOK && resp.Status != kHelperStatusError) {
    return base::Fail(base::Errorf("unsupported helper status %q", resp.Status));
  }
  if (identity) {
    json::ObjectReader ir(*identity, "helper response identity");
    resp.PublicKey = TAVREL_TRY(ir.String("public_key"));
    resp.Fingerprint = TAVREL_TRY(ir.String("fingerprint"));
    TAVREL_TRY(ir.Finish(/*strict=*/true));
    resp.HasIdentity = true;
  }
  if (error) resp.Error = *error;
  if (resp.Status == kHelperStatusError && !error) return base::Fail("helper response: error status without error");
  if (resp.Status == kHelperStatusOK && error) return base::Fail("helper response: ok status with error");
  return resp;
}

}  // namespace tavrel::deploy
