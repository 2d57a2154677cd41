// The onboarding exchange: one request over the server's bootstrap account,
// which every installation of a release reaches with the same compiled key.
#include <chrono>
#include <string>

#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/deploy/conversation_util.hpp"
#include "pkg/deploy/key_files.hpp"
#include "pkg/deploy/passport.hpp"
#include "pkg/onboarding/onboarding.hpp"

// The build sets the release's bootstrap seed; a tree built without one has
// no bootstrap key at all.
#ifndef TAVREL_BOOTSTRAP_KEY_SEED_HEX
#define TAVREL_BOOTSTRAP_KEY_SEED_HEX ""
#endif

namespace tavrel::deploy {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(15);
constexpr size_t kMaxResponseBytes = 16384;
constexpr size_t kErrorStreamCap = 64 * 1024;

using detail::StepCause;

base::Error CommandError(const base::Error& cause, std::string_view standard_error) {
  const std::string_view said = base::TrimSpace(standard_error);
  if (said.empty()) return base::Errorf("bootstrap SSH command: %w", cause);
  return base::Errorf("bootstrap SSH command: %w: %s", cause, said);
}

// The server accepted this request and named a usable worker key and port.
// A comment after the key passes here; the passport check refuses it.
base::Status AcceptedOnboardResponse(const onboarding::OnboardResponse& response,
                                     const onboarding::OnboardRequest& request) {
  const base::Error mismatch = base::Error::New("bootstrap response does not match request");
  if (response.Schema != onboarding::kResponseSchema || response.Status != "accepted" ||
      response.OnboardingRequestID != request.OnboardingRequestID || response.AssignedReversePort == 0) {
    return base::Fail(mismatch);
  }
  auto entry = sshconv::ParseAuthorizedKey(base::TrimSpace(response.WorkerPublicKey));
  if (!entry || !entry->options.empty() || entry->type != sshconv::kEd25519Type ||
      !base::TrimSpace(entry->rest).empty() || !sshconv::ParseBareEd25519(sshconv::AuthorizedKeyOf(entry->blob))) {
    return base::Fail(mismatch);
  }
  return {};
}

base::Result<onboarding::OnboardResponse> ExchangeOnboarding(const base::Context& ctx, const ServerProfile& profile,
                                                             const onboarding::OnboardRequest& request) {
  const NormalizedAddress endpoint = TAVREL_TRY(NormalizeServerAddress(profile.Address));
  const sshconv::Ed25519Key signer = TAVREL_TRY(BootstrapSigner());
  const sshconv::Identity identity = TAVREL_TRY(signer.ToIdentity());
  auto pins = sshconv::KnownHosts::Load(CleanKnownHostsPath(profile.KnownHostsPath));
  if (!pins) return base::Fail(base::Errorf("load pinned host key: %w", pins.error()));

  sshconv::ConversationSpec spec;
  spec.host = endpoint.host;
  spec.port = endpoint.port;
  spec.connect_timeout = kDialTimeout;
  spec.handshake.user = std::string(kOnboardAccount);
  spec.handshake.known_hosts = &*pins;
  spec.handshake.pinned_name = sshconv::KnownHostsName(endpoint.host, endpoint.port);
  spec.handshake.identity = &identity;
  spec.command = std::string(kOnboardCommand);
  spec.input = onboarding::EncodeOnboardRequest(request) + "\n";
  base::ScopeExit wipe_input(
      [&secret = spec.input] { sshconv::Wipe(secret); });  // an invitation request carries its token
  spec.stdout_cap = kMaxResponseBytes;
  spec.stderr_cap = kErrorStreamCap;

  auto reply = sshconv::Converse(ctx, spec);
  if (!reply) {
    const base::Error& err = reply.error();
    const auto* step = err.Payload<sshconv::StepFailure>();
    const base::Error cause = StepCause(err);
    switch (step ? step->step : sshconv::Step::kReply) {
      case sshconv::Step::kConnect: return base::Fail(base::Errorf("bootstrap SSH connect: %w", cause));
      case sshconv::Step::kHandshake: return base::Fail(base::Errorf("bootstrap SSH handshake: %w", cause));
      case sshconv::Step::kSession: return base::Fail(cause);
      case sshconv::Step::kExec: return base::Fail(CommandError(cause, ""));
      case sshconv::Step::kReply:
        if (base::As<sshconv::ReplyTooLarge>(err) != nullptr) {
          return base::Fail("bootstrap SSH response exceeds 16 KiB");
        }
        return base::Fail(CommandError(cause, ""));
    }
  }
  if (auto exited = sshconv::ExitError(*reply); !exited) return base::Fail(CommandError(exited.error(), reply->err));

  auto response = onboarding::DecodeOnboardResponse(reply->out, kMaxResponseBytes);
  if (!response) return base::Fail(base::Errorf("decode bootstrap response: %w", response.error()));
  auto whole = base::json::Decode(reply->out, {.max_bytes = kMaxResponseBytes});
  if (!whole && whole.error().Message() == "json: trailing data after value") {
    return base::Fail("bootstrap response contains trailing JSON");
  }
  if (response->Schema != onboarding::kResponseSchema || response->OnboardingRequestID != request.OnboardingRequestID) {
    return base::Fail("bootstrap response does not match request");
  }
  return response;
}

base::Result<onboarding::OnboardResponse> SubmitRequest(const base::Context& ctx, const ServerProfile& profile,
                                                        const onboarding::OnboardRequest& request) {
  onboarding::OnboardResponse response = TAVREL_TRY(ExchangeOnboarding(ctx, profile, request));
  TAVREL_TRY(AcceptedOnboardResponse(response, request));
  return response;
}

}  // namespace

base::Result<sshconv::Ed25519Key> BootstrapSignerFromSeedHex(std::string_view hex) {
  const base::Error invalid = base::Error::New("invalid compiled bootstrap key seed");
  if (hex.size() != 64) return base::Fail(invalid);
  std::string seed;
  base::ScopeExit wipe([&secret = seed] { sshconv::Wipe(secret); });
  seed.reserve(32);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Byte by byte into the wiped buffer: the seed is never in another.
    const int b = base::HexPairValue(hex[i], hex[i + 1]);
    if (b < 0) return base::Fail(invalid);
    seed.push_back(static_cast<char>(b));
  }
  return sshconv::Ed25519Key::FromSeed(seed);
}

base::Result<sshconv::Ed25519Key> BootstrapSigner() {
  return BootstrapSignerFromSeedHex(TAVREL_BOOTSTRAP_KEY_SEED_HEX);
}

base::Result<onboarding::OnboardResponse> SubmitOnboarding(const base::Context& ctx, const ServerProfile& profile,
                                                           std::string_view email, std::string_view request_id) {
  TAVREL_TRY(profile.Validate());
  const std::string canonical = TAVREL_TRY(onboarding::CanonicalEmail(email));
  if (!base::Uuid::Parse(request_id)) return base::Fail("onboarding_request_id must be a UUID");
  const onboarding::OnboardRequest request{.Schema = std::string(onboarding::kEmailRequestSchema),
                                           .Email = canonical,
                                           .OnboardingRequestID = std::string(request_id),
                                           .ServerID = profile.ID};
  return SubmitRequest(ctx, profile, request);
}

base::Result<onboarding::OnboardResponse> SubmitInvitation(const base::Context& ctx, const ServerProfile& profile,
                                                           std::string_view token, std::string_view proposed_realm_id,
                                                           std::string_view request_id) {
  TAVREL_TRY(profile.Validate());
  onboarding::OnboardRequest request{.Schema = std::string(onboarding::kInvitationRequestSchema),
                                     .InvitationToken = std::string(token),
                                     .ProposedRealmID = std::string(proposed_realm_id),
                                     .OnboardingRequestID = std::string(request_id)};
  base::ScopeExit wipe_token([&secret = request.InvitationToken] { sshconv::Wipe(secret); });
  {
    // The server decodes with these rules; a request it would refuse is
    // never sent.
    std::string encoded = onboarding::EncodeOnboardRequest(request);
    base::ScopeExit wipe_encoded([&secret = encoded] { sshconv::Wipe(secret); });
    auto checked = onboarding::DecodeOnboardRequest(encoded);
    if (!checked) return base::Fail(checked.error());
    base::ScopeExit wipe_checked([&secret = checked->InvitationToken] { sshconv::Wipe(secret); });
  }
  return SubmitRequest(ctx, profile, request);
}

}  // namespace tavrel::deploy
