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

// Each large limit holds the largest answer its result rules let through,
// plus at most 1 KiB of envelope (schema, the two echoed identifiers, type,
// status, completion time). Texts are counted as the encoder writes them:
// a byte it escapes as \u00XX takes 6. Where the rules leave a text
// unbounded, a file name, a verdict or a channel kind counts as 255 bytes
// (1,530 escaped) and a repository path as 4,096; an invitation message is
// at most 2,000 characters (12,000 bytes escaped); a time 35 bytes; an
// integer 19 digits; an alias 32 and a slug 64 bytes, which need no escapes.
//
// LIST_GRANT_RECIPIENTS: 1,024 recipients of {"realm_id":36,"alias":32,
//   "access":"rw","state":"active"}, 126 bytes each with its comma, are
//   129,024 bytes: 256 KiB.
// LIST_QUARANTINE: 4,096 items of upload_id, original_name, size,
//   av_verdict, received_at and remaining_hours at 3,265 bytes each
//   (13,373,440) and 4,096 purged entries at 1,652 bytes each (6,766,592),
//   with a message of 12,000: 20,152,032 bytes, within 24 MiB.
// LIST_SHELF: the rules bound no count; 4,096 items (the most a quarantine
//   lists) of upload_id, repo_path, original_name, size, sha256, revision
//   and accepted_at at 5,899 bytes each are 24,162,304 bytes: 32 MiB.
// LIST_UPLOAD_CHANNELS: 1,024 channels, each with an invitation message
//   (12,000), three identifiers, alias, slug, kind (1,530), state, 256
//   recipient addresses of 254 bytes (65,791 with quotes and commas),
//   require_otp, collision_policy and updated_at, 79,771 bytes with its
//   keys, are 81,685,504 bytes; the quarantine alias, slug and invitation
//   add 12,200: 96 MiB. Addresses are counted as written: a mailbox
//   address holds nothing the encoder escapes in practice, and counting
//   each of its bytes at 6 would ask for 400 MiB.
// FETCH_QUARANTINE: a payload of 64 MiB (67,108,864 bytes, the most the
//   rules allow) is 89,478,488 bytes of base64 (4 for every 3, the last
//   group padded); with upload_id, original_name and remaining_hours, 1,652
//   bytes, and the envelope: 90 MiB.
size_t ResultByteLimit(std::string_view type) {
  if (type == kListPublicShares) return MaxShareListBytes;
  if (type == kListGrantRecipients) return MaxGrantRecipientsResultBytes;
  if (type == kListQuarantine) return MaxQuarantineListBytes;
  if (type == kListShelf) return MaxShelfListBytes;
  if (type == kListUploadChannels) return MaxUploadChannelListBytes;
  if (type == kFetchQuarantine) return MaxQuarantineFetchBytes;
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
