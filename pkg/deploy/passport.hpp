// passport.hpp: the onboard passport onboard.json of one server and the
// onboarding exchange over the server's bootstrap account.
//
// The passport is written "pending" before the onboarding request is sent,
// so that every retry sends the same request identifier, and becomes
// "accepted" when the server's answer arrives, keeping the worker key and
// the reverse port that the activation session needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/deploy/server_profile.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kOnboardPassportSchema = "tavrel.onboard-passport/v1";
inline constexpr std::string_view kOnboardPassportFile = "onboard.json";
inline constexpr std::string_view kPinnedKnownHostsFile = "known_hosts";
inline constexpr std::string_view kOnboardAccount = "_tavrel-onboard";
inline constexpr std::string_view kOnboardCommand = "tavrel onboard-v1";

// JSON keys in order: schema, state, email, invitation_token,
// invitation_token_hash, proposed_realm_id (these four omitted when empty),
// onboarding_request_id, worker_public_key (omitted when empty), remote_port
// (omitted when zero), server_id, server_address, known_hosts_path.
struct OnboardPassport {
  std::string Schema;
  std::string State;  // "pending" or "accepted"
  std::string Email;
  std::string InvitationToken;
  std::string InvitationTokenHash;
  std::string ProposedRealmID;
  std::string OnboardingRequestID;
  std::string WorkerPublicKey;
  int64_t RemotePort = 0;
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHostsPath;

  [[nodiscard]] base::Status Validate() const;
};

using SubmitOnboardingFunc = std::function<base::Result<onboarding::OnboardResponse>(
    const base::Context&, const ServerProfile&, std::string_view email, std::string_view request_id)>;
using SubmitInvitationFunc = std::function<base::Result<onboarding::OnboardResponse>(
    const base::Context&, const ServerProfile&, std::string_view token, std::string_view proposed_realm_id,
    std::string_view request_id)>;

[[nodiscard]] base::Result<OnboardPassport> BeginOnboarding(const base::Context& ctx,
                                                            const std::filesystem::path& state_root,
                                                            const ServerProfile& profile, std::string_view email,
                                                            const SubmitOnboardingFunc& submit);
struct InvitationBegun {
  OnboardPassport passport;
  ServerProfile profile;
};
[[nodiscard]] base::Result<InvitationBegun> BeginInvitation(const base::Context& ctx,
                                                            const std::filesystem::path& state_root,
                                                            std::string_view invitation,
                                                            const SubmitInvitationFunc& submit);

[[nodiscard]] base::Result<onboarding::OnboardResponse> SubmitOnboarding(const base::Context& ctx,
                                                                         const ServerProfile& profile,
                                                                         std::string_view email,
                                                                         std::string_view request_id);
[[nodiscard]] base::Result<onboarding::OnboardResponse> SubmitInvitation(const base::Context& ctx,
                                                                         const ServerProfile& profile,
                                                                         std::string_view token,
                                                                         std::string_view proposed_realm_id,
                                                                         std::string_view request_id);

[[nodiscard]] base::Result<OnboardPassport> LoadOnboardPassport(const std::filesystem::path& state_root,
                                                                const ServerProfile& profile);
[[nodiscard]] base::Result<std::vector<ServerProfile>> PendingInvitationActivations(
    const std::filesystem::path& state_root);

// The shared bootstrap key, from the build setting TAVREL_BOOTSTRAP_KEY_SEED
// (64 hexadecimal digits). The source tree holds no value: a build that sets
// none gets a seed of its own at configure time (a development build, whose
// tests read the same seed). Error: "invalid compiled bootstrap key seed".
[[nodiscard]] base::Result<sshconv::Ed25519Key> BootstrapSigner();
// The key of a seed written as 64 hexadecimal digits, by BootstrapSigner's
// rule. Error: "invalid compiled bootstrap key seed".
[[nodiscard]] base::Result<sshconv::Ed25519Key> BootstrapSignerFromSeedHex(std::string_view hex);

}  // namespace tavrel::deploy
