// envelope.cpp: tickets and results as a whole: building, encoding,
// parsing, envelope checks and byte limits.
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/checks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/rules.hpp"

namespace tavrel::control::v1 {

namespace {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

Status CheckIDs(const std::string& schema, const std::string& operation_id, const std::string& request_id) {
  if (schema != kSchema) return Fail(Errorf("unsupported control schema %q", schema));
  TAVREL_TRY(rules::ValidateUUID("operation_id", operation_id));
  TAVREL_TRY(rules::ValidateUUID("request_id", request_id));
  return Ok();
}

Status TimeField(const std::string& value, std::string_view format) {
  if (auto st = rules::ValidateTime(value); !st) return Fail(Errorf(format, st.error()));
  return Ok();
}

// An identifier that parses is written in its one canonical spelling; one
// that does not is kept, so that validation names it.
std::string CanonicalOrAsIs(std::string_view id) {
  auto u = base::Uuid::Parse(id);
  return u ? u->String() : std::string(id);
}

}  // namespace

const std::vector<std::string_view>& TicketTypes() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& t : checks::Types()) out.push_back(t.name);
    return out;
  }();
  return names;
}

size_t TicketByteLimit(std::string_view type) {
  if (type == kCreatePublicShare || type == kUpdatePublicShare) return MaxShareTicketBytes;
  return DefaultMessageBytes;
}

size_t ResultByteLimit(std::string_view type) {
  if (type == kListPublicShares) return MaxShareListBytes;
  if (type == kCreatePublicShare || type == kUpdatePublicShare || type == kRevokePublicShare) {
    return MaxShareReceiptBytes;
  }
  return DefaultMessageBytes;
}

const base::Error& ErrTicketTooLarge() {
  static const base::Error e = base::Error::New("control ticket exceeds limit");
  return e;
}

const base::Error& ErrResultTooLarge() {
  static const base::Error e = base::Error::New("repository control result exceeds limit");
  return e;
}

base::Result<std::string> CanonicalUUID(std::string_view label, std::string_view value) {
  auto u = TAVREL_TRY(rules::ValidateUUID(label, value));
  return u.String();
}

base::Result<Ticket> NewTicketRaw(std::string_view operation_id, std::string_view request_id, std::string_view type,
                                  std::string_view client_id, std::string payload_json, base::WallTime now) {
  Ticket t{
      .Schema = std::string(kSchema),
      .OperationID = CanonicalOrAsIs(operation_id),
      .RequestID = CanonicalOrAsIs(request_id),
      .Type = std::string(type),
      .ClientID = std::string(base::TrimSpace(client_id)),
      .CreatedAt = base::FormatRFC3339Nano(now),
      .Payload = std::move(payload_json),
  };
  TAVREL_TRY(Validate(t));
  return t;
}

base::Result<std::string> MarshalTicket(const Ticket& t) { return Marshal(t); }

Status Validate(const Ticket& t) {
  TAVREL_TRY(CheckIDs(t.Schema, t.OperationID, t.RequestID));
  if (rules::IsBlank(t.ClientID)) return Fail("client_id is required");
  TAVREL_TRY(TimeField(t.CreatedAt, "invalid created_at: %w"));
  const auto* entry = checks::FindType(t.Type);
  if (entry == nullptr) return Fail(Errorf("unsupported ticket type %q", t.Type));
  return entry->payload(t);
}

Status Validate(const Result& r) {
  TAVREL_TRY(CheckIDs(r.Schema, r.OperationID, r.RequestID));
  TAVREL_TRY(TimeField(r.CompletedAt, "invalid completed_at: %w"));
  const auto* entry = checks::FindType(r.Type);
  if (entry == nullptr) return Fail(Errorf("unsupported ticket type %q", r.Type));
  if (r.Status == kStatusOK) {
    if (r.Error) return Fail("successful result cannot contain error");
    return entry->result(r);
  }
  if (r.Status == kStatusError) {
    if (!r.Error || rules::IsBlank(r.Error->Code) || rules::IsBlank(r.Error->Message)) {
      return Fail("error result requires error code and message");
    }
    if (!r.Result.empty() && r.Result != "null") return Fail("error result cannot contain success payload");
    return Ok();
  }
  return Fail(Errorf("unsupported result status %q", r.Status));
}

base::Result<Result> ParseResult(std::string_view bytes) {
  Result r;
  TAVREL_TRY(DecodeStrict(bytes, r));
  TAVREL_TRY(Validate(r));
  return r;
}

base::Result<Ticket> ParseTicket(std::string_view bytes) {
  Ticket t;
  TAVREL_TRY(DecodeStrict(bytes, t));
  TAVREL_TRY(Validate(t));
  return t;
}

}  // namespace tavrel::control::v1
