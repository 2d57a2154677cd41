// The canonical e-mail address and the request and response records of the
// bootstrap account.
#include <algorithm>
#include <string>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/onboarding/detail.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding {
namespace {

// Checks and canonicalises e-mail addresses, and turns onboarding requests and responses into JSON
// and back. A request is decoded in stages: the first JSON value is parsed, its members are copied
// into the record, the rest of the input is checked for trailing data, and last the fields are
// checked against the rules of the request's schema. A response goes through the parsing and
// copying stages only, with a range check on its port. Absent members become empty text or zero,
// and the encoders leave out most optional members that are empty or zero, so the two directions
// agree.
constexpr std::string_view kLocalSpecials = "!#$%&'*+-/=?^_`{|}~.";

// Compares ranges directly instead of using std::isalnum, whose answer depends on the locale and
// which is undefined for negative char values. Bytes of multi-byte UTF-8 characters are thus
// refused.
bool IsASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidLocalPart(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  // The dot is among the allowed characters, so its position needs checks of its own: not first,
  // not last, not doubled.
  if (local.front() == '.' || local.back() == '.') return false;
  if (local.find("..") != std::string_view::npos) return false;
  for (char c : local) {
    if (!IsASCIIAlnum(c) && kLocalSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  size_t start = 0;
  // The bound is inclusive so that a final dot is noticed. For "a." the first pass takes the label
  // "a" and sets start to 2, the length; the second pass finds an empty label and refuses. For
  // "a.b" start ends at 4 and the loop stops.
  while (start <= domain.size()) {
    // With no further dot, find gives npos, and min turns that into the end of the text, so the
    // last label is handled like the others.
    const size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    start = dot + 1;
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsASCIIAlnum(c) && c != '-') return false;
    }
  }
  return true;
}

bool IsUUID(std::string_view text) { return base::Uuid::Parse(text).has_value(); }

// The schema decides which fields must be present and which must be empty, so a request cannot mix
// the two forms. The address is only tested here: the canonical form is dropped and the request
// keeps the address as it was sent.
base::Status CheckRequest(const OnboardRequest& request) {
  if (request.Schema == kEmailRequestSchema) {
    if (!CanonicalEmail(request.Email) || !request.InvitationToken.empty() || !request.ProposedRealmID.empty() ||
        (!request.ServerID.empty() && !ValidServerID(request.ServerID))) {
      return base::Fail("legacy onboarding request is invalid");
    }
  } else if (request.Schema == kInvitationRequestSchema) {
    if (!ValidateInvitationToken(request.InvitationToken) || !IsUUID(request.ProposedRealmID) ||
        !request.Email.empty() || !request.ServerID.empty()) {
      return base::Fail("invitation onboarding request is invalid");
    }
  } else {
    return base::Fail(base::Sprintf("unsupported onboard request schema %q", request.Schema));
  }
  // Checked after the fields of the schema, so a request with a bad address and a bad identifier
  // reports the address.
  if (!IsUUID(request.OnboardingRequestID)) return base::Fail("onboarding_request_id must be a UUID");
  return {};
}

}  // namespace

namespace detail {

// Absent, null and "" look alike to callers. An invitation request with "email":"" therefore
// passes the check that its address is empty. A member of another type is still an error.
base::Result<std::string> OptionalText(base::json::ObjectReader& reader, std::string_view key) {
  auto value = TAVREL_TRY(reader.OptionalString(key));
  return value.value_or(std::string());
}

base::Result<base::json::Value> DecodeFirstValue(std::string_view bytes, size_t max_bytes, bool reject_duplicates) {
  return base::json::Decode(
      bytes, {.max_bytes = max_bytes, .reject_duplicate_keys = reject_duplicates, .allow_trailing = true});
}

// Decodes a second time with trailing data forbidden and recognises the refusal by its text, which
// must match the decoder's message exactly. Any other failure gives false, so callers decode the
// first value beforehand to learn of malformed input.
bool HasTrailingData(std::string_view bytes, size_t max_bytes) {
  auto whole = base::json::Decode(bytes, {.max_bytes = max_bytes});
  return !whole && whole.error().Message() == "json: trailing data after value";
}

base::Result<OnboardRequest> RequestFromJSON(const base::json::Value& value) {
  base::json::ObjectReader reader(value, "json");
  OnboardRequest request;
  request.Schema = TAVREL_TRY(OptionalText(reader, "schema"));
  request.Email = TAVREL_TRY(OptionalText(reader, "email"));
  request.InvitationToken = TAVREL_TRY(OptionalText(reader, "invitation_token"));
  request.ProposedRealmID = TAVREL_TRY(OptionalText(reader, "proposed_realm_id"));
  request.OnboardingRequestID = TAVREL_TRY(OptionalText(reader, "onboarding_request_id"));
  request.ServerID = TAVREL_TRY(OptionalText(reader, "server_id"));
  // Comes after all the reads, since it refuses the members that none of them asked for.
  TAVREL_TRY(reader.Finish(/*strict=*/true));
  return request;
}

}  // namespace detail

base::Result<std::string> CanonicalEmail(std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  const size_t at = trimmed.find('@');
  // Exactly one "@" is allowed. When there is none, the second search is skipped, so at + 1 is not
  // computed from npos.
  if (at == std::string_view::npos || trimmed.find('@', at + 1) != std::string_view::npos) {
    return base::Fail("email must be a plain mailbox address");
  }
  const std::string_view local = trimmed.substr(0, at);
  const std::string_view domain = trimmed.substr(at + 1);
  if (!ValidLocalPart(local) || !ValidDomain(domain)) return base::Fail("email must be a plain mailbox address");
  // Domain names do not depend on case, but a local part may, so only the domain is lowered.
  return std::string(local) + "@" + base::ToLower(domain);
}

std::string EncodeOnboardRequest(const OnboardRequest& request) {
  base::json::Value v = base::json::Value::object();
  // Members appear in the order in which they are assigned here, so moving a line changes the
  // encoded text.
  v["schema"] = request.Schema;
  if (!request.Email.empty()) v["email"] = request.Email;
  if (!request.InvitationToken.empty()) v["invitation_token"] = request.InvitationToken;
  if (!request.ProposedRealmID.empty()) v["proposed_realm_id"] = request.ProposedRealmID;
  v["onboarding_request_id"] = request.OnboardingRequestID;
  if (!request.ServerID.empty()) v["server_id"] = request.ServerID;
  return base::json::Encode(v);
}

base::Result<OnboardRequest> DecodeOnboardRequest(std::string_view bytes) {
  // The cap is a read limit, not a refusal of longer input: a request that
  // ends within it is read, and what follows it counts as trailing data.
  const std::string_view head = bytes.substr(0, kMaxRequestBytes);
  // A member named twice would let the last one win over what an earlier
  // reader of the same line saw, so such a request is refused whole, as the
  // contract's envelopes are.
  auto value = detail::DecodeFirstValue(head, kMaxRequestBytes, /*reject_duplicates=*/true);
  if (!value) return base::Fail(base::Errorf("decode onboard request: %w", value.error()));
  auto request = detail::RequestFromJSON(*value);
  if (!request) return base::Fail(base::Errorf("decode onboard request: %w", request.error()));
  if (detail::HasTrailingData(head, kMaxRequestBytes)) {
    return base::Fail("decode onboard request: trailing JSON value");
  }
  // These errors go out without the "decode onboard request" prefix, which marks faults in the
  // JSON.
  TAVREL_TRY(CheckRequest(*request));
  return request;
}

std::string EncodeOnboardResponse(const OnboardResponse& response) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = response.Schema;
  v["status"] = response.Status;
  v["onboarding_request_id"] = response.OnboardingRequestID;
  v["worker_public_key"] = response.WorkerPublicKey;
  v["assigned_reverse_port"] = response.AssignedReversePort;
  if (response.RetryAfterMinutes != 0) v["retry_after_minutes"] = response.RetryAfterMinutes;
  return base::json::Encode(v);
}

// Schema and Status are copied without a check, so a response that holds nothing but
// retry_after_minutes decodes.
base::Result<OnboardResponse> DecodeOnboardResponse(std::string_view bytes, size_t max_bytes) {
  auto value = TAVREL_TRY(detail::DecodeFirstValue(bytes, max_bytes));
  base::json::ObjectReader reader(value, "json");
  OnboardResponse response;
  response.Schema = TAVREL_TRY(detail::OptionalText(reader, "schema"));
  response.Status = TAVREL_TRY(detail::OptionalText(reader, "status"));
  response.OnboardingRequestID = TAVREL_TRY(detail::OptionalText(reader, "onboarding_request_id"));
  response.WorkerPublicKey = TAVREL_TRY(detail::OptionalText(reader, "worker_public_key"));
  const auto port = TAVREL_TRY(reader.OptionalInt("assigned_reverse_port"));
  // Has to come before the cast, which would wrap: 65536 would become 0 and -1 would become 65535.
  if (port && (*port < 0 || *port > 65535)) {
    return base::Fail(
        base::Sprintf("json: member %q does not fit an unsigned 16-bit integer", "assigned_reverse_port"));
  }
  response.AssignedReversePort = static_cast<uint16_t>(port.value_or(0));
  response.RetryAfterMinutes = TAVREL_TRY(reader.OptionalInt("retry_after_minutes")).value_or(0);
  TAVREL_TRY(reader.Finish(/*strict=*/true));
  return response;
}

}  // namespace tavrel::onboarding
