// onboarding.hpp: the enrolment messages that the installation and the
// user's server share.
//
// The canonical e-mail address the one-time code goes to, the onboarding
// request and response of the bootstrap account, the invitation string that
// carries a server's identity, address, pinned host key and single-use token,
// and the reconnect challenge and answer with which an installation that
// holds a reconnect key proves itself to the tunnel account. Decoders are
// strict: capped input, no unknown fields, no trailing data, every field
// checked before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/error.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::onboarding {

inline constexpr std::string_view kEmailRequestSchema = "tavrel.onboard-request/v1";
inline constexpr std::string_view kInvitationRequestSchema = "tavrel.onboard-request/v2";
inline constexpr std::string_view kResponseSchema = "tavrel.onboard-response/v3";
inline constexpr std::string_view kInvitationPrefix = "tavrel-invite:v1:";
inline constexpr std::string_view kInvitationSchema = "tavrel.invitation/v1";
inline constexpr std::string_view kReconnectMarker = "Tavrel authentication nonce: ";
inline constexpr size_t kMaxRequestBytes = 16384;

// Errors: "email must be a plain mailbox address".
[[nodiscard]] base::Result<std::string> CanonicalEmail(std::string_view address);

// JSON keys: schema, email (omitted when empty), invitation_token (omitted
// when empty), proposed_realm_id (omitted when empty), onboarding_request_id.
struct OnboardRequest {
  std::string Schema;
  std::string Email;
  std::string InvitationToken;
  std::string ProposedRealmID;
  std::string OnboardingRequestID;
  // E-mail requests only: the identifier the installation knows the server
  // by, so that the server answers its reservation reads under that name.
  // Omitted when empty; an invitation names the server itself.
  std::string ServerID;
};
// Compact JSON in key order, no final line feed.
std::string EncodeOnboardRequest(const OnboardRequest& request);
// A server identifier both sides accept: not empty, not "." or "..", none
// of "/", backslash, NUL, CR, LF, tab or blank.
bool ValidServerID(std::string_view id);
// Reads at most the first 16384 bytes; a member named twice is refused.
// Errors: "decode onboard request: %s" (among them "decode onboard request:
// json: duplicate member %q"), "decode onboard request: trailing JSON
// value", "legacy onboarding request
// is invalid", "invitation onboarding request is invalid", "unsupported
// onboard request schema %q", "onboarding_request_id must be a UUID".
[[nodiscard]] base::Result<OnboardRequest> DecodeOnboardRequest(std::string_view bytes);

// JSON keys: schema, status, onboarding_request_id, worker_public_key,
// assigned_reverse_port, retry_after_minutes (omitted when zero).
struct OnboardResponse {
  std::string Schema;
  std::string Status;
  std::string OnboardingRequestID;
  std::string WorkerPublicKey;
  uint16_t AssignedReversePort = 0;
  int64_t RetryAfterMinutes = 0;
};
// Compact JSON in key order, no final line feed.
std::string EncodeOnboardResponse(const OnboardResponse& response);
// The first JSON value of bytes (at most max_bytes long) as a response,
// refusing unknown keys, members of the wrong type and a port outside 16
// bits; what follows the value is the caller's to judge. Errors: the JSON
// decoder's.
[[nodiscard]] base::Result<OnboardResponse> DecodeOnboardResponse(std::string_view bytes,
                                                                  size_t max_bytes = kMaxRequestBytes);

// JSON keys: schema, token, server_id, server_address, known_host.
struct Invitation {
  std::string Schema;
  std::string Token;
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHost;
  // Error: "onboarding invitation is invalid".
  [[nodiscard]] base::Status Validate() const;
};
// "tavrel-invite:v1:" and base64url of the invitation's compact JSON.
std::string EncodeInvitation(const Invitation& invitation);
// Error (for every fault): "onboarding invitation is invalid".
[[nodiscard]] base::Result<Invitation> DecodeInvitation(std::string_view text);
// Error: "onboarding invitation is invalid" unless base64url of 32 bytes.
[[nodiscard]] base::Status ValidateInvitationToken(std::string_view token);

// The 32 nonce bytes of a reconnect challenge. Error: "invalid reconnect
// challenge".
[[nodiscard]] base::Result<std::string> ParseReconnectChallenge(std::string_view question);
// The challenge text for a nonce, with an optional leading text
// ("(...) " form, or empty).
std::string ReconnectChallenge(std::string_view nonce, std::string_view leading = {});
// The signed message: "tavrel-reconnect-v1", NUL, nonce, NUL, identifier.
std::string ReconnectMessage(std::string_view nonce, std::string_view deploy_request_id);
// "TAVREL-R1.<id>.<base64url signature blob>". Errors: the challenge's,
// "deploy_request_id must be a UUID", "reconnect signer must be Ed25519",
// "reconnect signature is not Ed25519".
[[nodiscard]] base::Result<std::string> EncodeReconnectResponse(std::string_view question,
                                                                std::string_view deploy_request_id,
                                                                const sshconv::Ed25519Key* signer);
// The parts of an answer, for the server that checks it. Error: "invalid
// reconnect response".
struct ReconnectResponse {
  std::string DeployRequestID;
  std::string SignatureBlob;
};
[[nodiscard]] base::Result<ReconnectResponse> DecodeReconnectResponse(std::string_view answer);

// The default realm branding, normalised once at program start; a failure
// stops the program with "onboarding: embedded default logo failed to
// normalize: %s".
const realmbranding::Branding& mustDefaultBranding();

}  // namespace tavrel::onboarding
