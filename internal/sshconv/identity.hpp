// identity.hpp: the one private key a conversation offers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

struct ssh_key_struct;

namespace tavrel::sshconv {

// Why an identity could not be loaded, for callers that word the two cases
// differently ("not accessible" against "not a key").
enum class IdentityProblem {
  kUnreadable,  // the file could not be read
  kUnparsable,  // not an unencrypted OpenSSH private key
  kNotEd25519,  // parsed, but the caller insists on Ed25519
};
struct IdentityFailure {
  IdentityProblem problem = IdentityProblem::kUnreadable;
};

// A parsed private key. Move-only; frees the key when destroyed.
class Identity {
 public:
  Identity() = default;
  Identity(Identity&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  Identity& operator=(Identity&& o) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  bool empty() const { return key_ == nullptr; }
  // The public-key type name, e.g. "ssh-ed25519" or "ssh-rsa".
  std::string type() const;
  ssh_key_struct* key() const { return key_; }

 private:
  friend base::Result<Identity> LoadIdentity(const std::filesystem::path& path);
  friend base::Result<Identity> ParseIdentity(std::string_view pem);
  explicit Identity(ssh_key_struct* k) : key_(k) {}
  ssh_key_struct* key_ = nullptr;
};

// Reads the file whole and parses it as an unencrypted private key in the
// OpenSSH format ("-----BEGIN OPENSSH PRIVATE KEY-----"). The bytes read are
// overwritten with zeros before this returns, on every path. Failures carry
// IdentityFailure: an unreadable file keeps its errno (base::SystemError),
// anything else is "not an unencrypted OpenSSH private key".
[[nodiscard]] base::Result<Identity> LoadIdentity(const std::filesystem::path& path);

// The same for key text held in memory (the caller wipes its copy).
[[nodiscard]] base::Result<Identity> ParseIdentity(std::string_view pem);

// Fails with "identity key type %s is not ssh-ed25519" (IdentityFailure
// kNotEd25519) for any other key type.
[[nodiscard]] base::Status RequireEd25519(const Identity& identity);

// Overwrites bytes with zeros in a way the compiler keeps.
void Wipe(std::string& bytes);

}  // namespace tavrel::sshconv
