// The installation identity: generated on the installation, bound to one
// deploy operation and client, completed by whichever request comes next
// after a crash, and never touched for another operation.
#include "pkg/deploy/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/deploy/key_files.hpp"
#include "pkg/deploy/writers.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::deploy {
namespace {

// Creates or completes the one key of an identity folder, with a state file naming the operation
// and client that own it. GenerateInstallationIdentity writes the "generating" state first and the
// private key next; PersistFinishedIdentity then writes the public key and last the "active"
// state. A stop between any two steps leaves files from which the next call for the same owner can
// go on. State and private key are created exclusively, so of two concurrent callers the later one
// takes over the files of the first.
constexpr size_t kMaxIdentityStateBytes = 64 * 1024;
constexpr std::string_view kGenerating = "generating";
constexpr std::string_view kActive = "active";

// Empty optional fields are left out, so a "generating" state has a private_key_path but no
// public_key or fingerprint.
base::json::Value ToJSON(const Identity& identity) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = identity.Schema;
  v["operation_id"] = identity.OperationID;
  v["client_id"] = identity.ClientID;
  v["state"] = identity.State;
  if (!identity.PublicKey.empty()) v["public_key"] = identity.PublicKey;
  if (!identity.Fingerprint.empty()) v["fingerprint"] = identity.Fingerprint;
  if (!identity.PrivateKeyPath.empty()) v["private_key_path"] = identity.PrivateKeyPath;
  return v;
}

// A missing member becomes an empty string and not an error; the callers' comparisons then refuse
// it, as an empty schema never equals kIdentitySchema. Unknown members do fail, while text after
// the first JSON value is tolerated.
base::Result<Identity> IdentityFromJSON(std::string_view bytes) {
  auto value = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kMaxIdentityStateBytes, .allow_trailing = true}));
  base::json::ObjectReader reader(value, "json");
  Identity identity;
  identity.Schema = TAVREL_TRY(reader.OptionalString("schema")).value_or("");
  identity.OperationID = TAVREL_TRY(reader.OptionalString("operation_id")).value_or("");
  identity.ClientID = TAVREL_TRY(reader.OptionalString("client_id")).value_or("");
  identity.State = TAVREL_TRY(reader.OptionalString("state")).value_or("");
  identity.PublicKey = TAVREL_TRY(reader.OptionalString("public_key")).value_or("");
  identity.Fingerprint = TAVREL_TRY(reader.OptionalString("fingerprint")).value_or("");
  identity.PrivateKeyPath = TAVREL_TRY(reader.OptionalString("private_key_path")).value_or("");
  TAVREL_TRY(reader.Finish(/*strict=*/true));
  return identity;
}

struct IdentityFiles {
  std::filesystem::path state;
  std::filesystem::path key;
  std::filesystem::path public_key;
};

// The public key file goes first, so the state never says "active" before that file is in place.
// Running it again for an active identity writes the same content, which makes repeats harmless.
base::Result<Identity> PersistFinishedIdentity(const IdentityFiles& files, const Identity& current,
                                               const sshconv::Ed25519Key& key) {
  const std::string line = std::string(base::TrimSpace(key.AuthorizedKey())) + " tavrel:" + current.ClientID + "\n";
  if (auto written = WriteBytesAtomic(files.public_key, line, 0644); !written) {
    return base::Fail(base::Errorf("write installation public key: %w", written.error()));
  }
  Identity active = current;
  active.State = std::string(kActive);
  // Drops the newline that only the file needs: "ssh-ed25519 AAAA tavrel:c-1\n" is stored without
  // its last character.
  active.PublicKey = line.substr(0, line.size() - 1);
  active.Fingerprint = key.Fingerprint();
  if (auto written = WriteJSONAtomic(files.state, ToJSON(active), 0600); !written) {
    return base::Fail(base::Errorf("activate installation identity: %w", written.error()));
  }
  return active;
}

// Public key and fingerprint are derived anew from the private key, whatever the state file said
// about them.
base::Result<Identity> FinishIdentity(const IdentityFiles& files, const Identity& current, std::string_view key_bytes) {
  auto key = sshconv::Ed25519Key::ParseOpenSSH(key_bytes);
  if (!key) {
    const auto* why = base::As<sshconv::KeyFileFailure>(key.error());
    // Separates a readable key of another type from a file that cannot be parsed, so the two get
    // different messages.
    if (why != nullptr && why->problem == sshconv::KeyFileProblem::kNotEd25519) {
      return base::Fail("existing installation private key is not Ed25519");
    }
    return base::Fail(base::Errorf("parse existing installation private key: %w", key.error()));
  }
  // The parsed key wipes its seed when it goes out of scope.
  return PersistFinishedIdentity(files, current, *key);
}

base::Result<Identity> FinishFromKeyFile(const IdentityFiles& files, const Identity& current) {
  std::string bytes = TAVREL_TRY(ReadKeyFile(files.key));
  // Captures the buffer by reference and runs on every way out, including a parse failure, so the
  // key bytes do not stay in memory.
  base::ScopeExit wipe([&secret = bytes] { sshconv::Wipe(secret); });
  return FinishIdentity(files, current, bytes);
}

}  // namespace

const base::Error& ErrIdentityConflict() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  static const base::Error err =
      base::Error::WithPayload(IdentityConflict{}, "installation identity belongs to another deploy operation");
  return err;
}

base::Result<Identity> LoadIdentity(const std::filesystem::path& state_file) {
  std::string bytes = TAVREL_TRY(base::ReadFileLimited(state_file, kMaxIdentityStateBytes));
  auto identity = IdentityFromJSON(bytes);
  if (!identity) return base::Fail(base::Errorf("decode installation identity state: %w", identity.error()));
  return identity;
}

base::Result<Identity> LoadActiveIdentity(const std::filesystem::path& folder) {
  if (!base::IsAbsPath(folder.string())) return base::Fail("installation identity root must be absolute");
  const std::string root = base::CleanPath(folder.string());
  const Identity identity = TAVREL_TRY(LoadIdentity(std::filesystem::path(root) / kIdentityStateFile));
  // The stored key path must equal the one computed from this folder. A state written under
  // /a/identity and read from /b/identity is refused, even if its other fields are in order.
  if (identity.State != kActive || base::TrimSpace(identity.ClientID).empty() ||
      identity.PrivateKeyPath != base::JoinPath(root, kIdentityKeyFile)) {
    return base::Fail("installation identity is not active or is inconsistent");
  }
  return identity;
}

base::Result<Identity> IdentityGenerator::GenerateInstallationIdentity(std::string_view operation_id,
                                                                       std::string_view client_id) {
  if (auto parsed = base::Uuid::Parse(operation_id); !parsed) {
    return base::Fail(base::Errorf("operation_id must be UUID: %w", parsed.error()));
  }
  // Trimmed before it is stored or compared, so " c-1 " and "c-1" are the same owner.
  const std::string client(base::TrimSpace(client_id));
  if (client.empty()) return base::Fail("client_id is required");
  if (!base::IsAbsPath(Root.string())) return base::Fail("identity root must be absolute");
  const std::string root = base::CleanPath(Root.string());
  if (auto secured = privatefile::EnsureDir(root); !secured) {
    return base::Fail(base::Errorf("secure identity root: %w", secured.error()));
  }
  const IdentityFiles files{.state = std::filesystem::path(root) / kIdentityStateFile,
                            .key = std::filesystem::path(root) / kIdentityKeyFile,
                            .public_key = std::filesystem::path(root) / (std::string(kIdentityKeyFile) + ".pub")};
  const Identity wanted{.Schema = std::string(kIdentitySchema),
                        .OperationID = std::string(operation_id),
                        .ClientID = client,
                        .State = std::string(kGenerating),
                        .PrivateKeyPath = files.key.string()};

  auto current = LoadIdentity(files.state);
  // Only an absent state file leads to creating one. Any other load error skips this block and is
  // returned below.
  if (!current && base::IsNotExist(current.error())) {
    struct stat st {};
    // lstat does not follow links, so even a dangling symlink at the key path counts as an
    // existing key.
    if (::lstat(files.key.c_str(), &st) == 0) {
      // Another request may have created both files since the first look.
      current = LoadIdentity(files.state);
      if (!current && base::IsNotExist(current.error())) {
        // With a key but no state nobody can tell whose key it is, so it is neither adopted nor
        // replaced.
        return base::Fail(base::Errorf("%w: private key exists without deploy state", ErrIdentityConflict()));
      }
    } else if (errno != ENOENT) {
      return base::Fail(base::ErrnoError("lstat", files.key.string(), errno));
    } else {
      // False means another caller created the state first. That state is loaded and has to pass
      // the same ownership check below.
      const bool created = TAVREL_TRY(WriteJSONExclusive(files.state, ToJSON(wanted), 0600));
      current = created ? base::Result<Identity>(wanted) : LoadIdentity(files.state);
    }
  }
  if (!current) return base::Fail(current.error());
  // Runs before the key file is read or written, so a call for another owner changes neither key
  // nor state.
  if (current->Schema != kIdentitySchema || current->OperationID != wanted.OperationID ||
      current->ClientID != wanted.ClientID) {
    return base::Fail(ErrIdentityConflict());
  }

  {
    auto bytes = ReadKeyFile(files.key);
    // A key already on disk is always kept and finished, whether the earlier call stopped halfway
    // or the identity is already active.
    if (bytes) {
      base::ScopeExit wipe([&secret = *bytes] { sshconv::Wipe(secret); });
      return FinishIdentity(files, *current, *bytes);
    }
    // Only absence allows a new key; one that exists but cannot be read ends the call.
    if (!base::IsNotExist(bytes.error())) return base::Fail(bytes.error());
  }

  auto key = sshconv::Ed25519Key::Generate(Random);
  if (!key) return base::Fail(base::Errorf("generate Ed25519 identity: %w", key.error()));
  auto pem = key->EncodeOpenSSH(base::Sprintf("tavrel:%s:%s", client, operation_id), Random);
  if (!pem) return base::Fail(base::Errorf("marshal OpenSSH private key: %w", pem.error()));
  base::ScopeExit wipe([&secret = *pem] { sshconv::Wipe(secret); });
  if (pem->empty()) return base::Fail("marshal OpenSSH private key: empty output");
  // The exclusive create decides which key counts. A caller that comes second drops the key it
  // generated and finishes from the file on disk, so both return the same public key.
  const bool created = TAVREL_TRY(WriteBytesExclusive(files.key, *pem, 0600));
  if (created) return PersistFinishedIdentity(files, *current, *key);
  return FinishFromKeyFile(files, *current);
}

}  // namespace tavrel::deploy
