// state_files.hpp: the small durable files that make an activation
// repeatable: the session record activation.json (its deploy request
// identifier names the activation towards the server), the reconnect key
// and the deploy endpoint's host key. Each is created once, exclusively,
// and reused by every later attempt.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kActivationSessionSchema = "tavrel.activation-session/v1";
inline constexpr std::string_view kActivationSessionFile = "activation.json";
inline constexpr std::string_view kReconnectKeyFile = "reconnect_ed25519";
inline constexpr std::string_view kHelperHostKeyFile = "helper_host_ed25519";

// JSON keys: schema, deploy_request_id.
struct ActivationSession {
  std::string Schema;
  std::string DeployRequestID;
};

struct ReconnectIdentity {
  std::string DeployRequestID;
  std::filesystem::path PrivateKeyPath;
  std::string PublicKey;  // "ssh-ed25519 base64", no comment
};

[[nodiscard]] base::Result<ActivationSession> PrepareActivationSession(const std::filesystem::path& state_folder);
[[nodiscard]] base::Result<ReconnectIdentity> PrepareReconnectIdentity(const std::filesystem::path& state_folder,
                                                                       std::string_view deploy_request_id,
                                                                       const sshconv::RandomSource& random = {});
[[nodiscard]] base::Result<ReconnectIdentity> ReconnectIdentityFromPrivate(const std::filesystem::path& key_path,
                                                                           std::string_view deploy_request_id,
                                                                           std::string_view key_file_bytes);
// The reconnect key for a resumed tunnel: a regular, owner-only,
// unencrypted Ed25519 key file.
[[nodiscard]] base::Result<sshconv::Ed25519Key> LoadReconnectSigner(const std::filesystem::path& key_path);
[[nodiscard]] base::Result<sshconv::Ed25519Key> PrepareHelperHostSigner(const std::filesystem::path& state_folder,
                                                                        std::string_view deploy_request_id);
[[nodiscard]] base::Result<sshconv::Ed25519Key> ParseHelperHostSigner(std::string_view key_file_bytes);

}  // namespace tavrel::deploy
