// The invitation string: a server's identity, address, pinned host key and
// single-use onboarding token in one text the user pastes.
#include <string>

#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/onboarding/detail.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding {
namespace {

// Builds and reads the text form of an invitation. Encoding writes the fields into a JSON object,
// turns that into base64url and puts the prefix in front; decoding undoes these steps in reverse
// and then runs the field checks. Whichever step of decoding fails, the caller gets one and the
// same error, so the JSON reader's own message does not get out.
constexpr size_t kMaxInvitationJSON = 16384;
constexpr size_t kTokenBytes = 32;

base::Error Invalid() { return base::Error::New("onboarding invitation is invalid"); }

bool ValidServerAddress(std::string_view address) {
  if (address.empty() || base::TrimSpace(address) != address) return false;
  // The length is given because the literal starts with NUL: built from the bare pointer, the view
  // would be empty and no character would be refused.
  return address.find_first_of(std::string_view("\0\r\n\t /@?#", 10)) == std::string_view::npos;
}

bool ValidKnownHost(std::string_view line) {
  if (base::TrimSpace(line) != line) return false;
  // The blanks around the key type demand text on both sides of it: the line is already known to
  // be trimmed, so neither blank can be its edge.
  if (line.find(" ssh-ed25519 ") == std::string_view::npos) return false;
  return line.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// A missing member comes back as empty text and passes here; Validate then refuses it.
base::Result<Invitation> ParseInvitationJSON(std::string_view bytes) {
  auto value = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kMaxInvitationJSON}));
  base::json::ObjectReader reader(value, "json");
  Invitation invitation;
  invitation.Schema = TAVREL_TRY(detail::OptionalText(reader, "schema"));
  invitation.Token = TAVREL_TRY(detail::OptionalText(reader, "token"));
  invitation.ServerID = TAVREL_TRY(detail::OptionalText(reader, "server_id"));
  invitation.ServerAddress = TAVREL_TRY(detail::OptionalText(reader, "server_address"));
  invitation.KnownHost = TAVREL_TRY(detail::OptionalText(reader, "known_host"));
  TAVREL_TRY(reader.Finish(/*strict=*/true));
  return invitation;
}

}  // namespace

base::Status ValidateInvitationToken(std::string_view token) {
  auto decoded = base::json::Base64UrlDecode(token);
  if (!decoded || decoded->size() != kTokenBytes) return base::Fail(Invalid());
  return {};
}

bool ValidServerID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The NUL sits inside the literal, so without the length only the slash and the backslash would
  // be refused.
  return id.find_first_of(std::string_view("/\\\0\r\n\t ", 8)) == std::string_view::npos;
}

base::Status Invitation::Validate() const {
  if (Schema != kInvitationSchema || !ValidateInvitationToken(Token) || !ValidServerID(ServerID) ||
      !ValidServerAddress(ServerAddress) || !ValidKnownHost(KnownHost)) {
    return base::Fail(Invalid());
  }
  return {};
}

// Writes the fields as they are, without Validate; a bad one is refused only when the text is
// decoded.
std::string EncodeInvitation(const Invitation& invitation) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = invitation.Schema;
  v["token"] = invitation.Token;
  v["server_id"] = invitation.ServerID;
  v["server_address"] = invitation.ServerAddress;
  v["known_host"] = invitation.KnownHost;
  return std::string(kInvitationPrefix) + base::json::Base64UrlEncode(base::json::Encode(v));
}

base::Result<Invitation> DecodeInvitation(std::string_view text) {
  std::string_view rest = base::TrimSpace(text);
  if (!rest.starts_with(kInvitationPrefix)) return base::Fail(Invalid());
  rest.remove_prefix(kInvitationPrefix.size());
  auto bytes = base::json::Base64UrlDecode(rest);
  if (!bytes || bytes->empty() || bytes->size() > kMaxInvitationJSON) return base::Fail(Invalid());
  auto invitation = ParseInvitationJSON(*bytes);
  if (!invitation || !invitation->Validate()) return base::Fail(Invalid());
  return invitation;
}

}  // namespace tavrel::onboarding
