// identity.hpp: the installation identity, the Ed25519 key with which this
// installation logs in to a server's client account after enrolment.
//
// Files in the server's identity folder: identity.json (created exclusively
// in state "generating", replaced atomically in state "active"), id_ed25519
// (created exclusively, never replaced) and id_ed25519.pub (replaced
// atomically, mode 0644). Generation is idempotent and crash-safe; an
// identity of another deploy operation or client is never touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kIdentitySchema = "tavrel.installation-identity/v1";
inline constexpr std::string_view kIdentityStateFile = "identity.json";
inline constexpr std::string_view kIdentityKeyFile = "id_ed25519";
inline constexpr std::string_view kIdentityFolder = "identity";

// JSON keys: schema, operation_id, client_id, state, public_key (omitted
// when empty), fingerprint (omitted when empty), private_key_path (omitted
// when empty).
struct Identity {
  std::string Schema;
  std::string OperationID;
  std::string ClientID;
  std::string State;  // "generating" or "active"
  std::string PublicKey;
  std::string Fingerprint;
  std::string PrivateKeyPath;
};

// The payload of ErrIdentityConflict: "installation identity belongs to
// another deploy operation".
struct IdentityConflict {};
const base::Error& ErrIdentityConflict();

// What the local deploy endpoint asks of the identity for generate_identity.
class InstallationIdentityGenerator {
 public:
  virtual ~InstallationIdentityGenerator() = default;
  [[nodiscard]] virtual base::Result<Identity> GenerateInstallationIdentity(std::string_view operation_id,
                                                                            std::string_view client_id) = 0;
};

class IdentityGenerator : public InstallationIdentityGenerator {
 public:
  std::filesystem::path Root;    // the identity folder; absolute
  sshconv::RandomSource Random;  // empty: the system's secure source
  [[nodiscard]] base::Result<Identity> GenerateInstallationIdentity(std::string_view operation_id,
                                                                    std::string_view client_id) override;
};

// Reads identity.json whole (errors unchanged, so absence stays
// recognisable); error "decode installation identity state: %w".
[[nodiscard]] base::Result<Identity> LoadIdentity(const std::filesystem::path& state_file);
// The active identity of a folder. Errors: "installation identity root must
// be absolute", LoadIdentity's, "installation identity is not active or is
// inconsistent".
[[nodiscard]] base::Result<Identity> LoadActiveIdentity(const std::filesystem::path& folder);

}  // namespace tavrel::deploy
