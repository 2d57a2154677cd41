// The activation's durable files: each is read when present, otherwise
// generated and created exclusively; a writer that loses the race reads the
// winner's file, so every attempt of a server state folder works with the
// same identifier and keys.
#include "pkg/deploy/state_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/sshconv/identity.hpp"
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

constexpr size_t kMaxSessionBytes = 64 * 1024;

base::Result<ActivationSession> ReadSessionRecord(std::string_view bytes) {
  // The first value is the record; what follows it is not looked at.
  auto value = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kMaxSessionBytes, .allow_trailing = true}));
  base::json::ObjectReader reader(value, "json");
  ActivationSession session;
  session.Schema = TAVREL_TRY(reader.OptionalString("schema")).value_or("");
  session.DeployRequestID = TAVREL_TRY(reader.OptionalString("deploy_request_id")).value_or("");
  TAVREL_TRY(reader.Finish(/*strict=*/true));
  return session;
}

base::Result<ActivationSession> DecodeActivationSession(std::string_view bytes) {
  auto session = ReadSessionRecord(bytes);
  if (!session) return base::Fail(base::Errorf("decode activation session: %w", session.error()));
  if (session->Schema != kActivationSessionSchema) return base::Fail("unsupported activation session schema");
  if (!base::Uuid::Parse(session->DeployRequestID)) return base::Fail("activation deploy request ID must be UUID");
  return session;
}

base::Result<ReconnectIdentity> ReadReconnectIdentity(const std::filesystem::path& key_path,
                                                      std::string_view deploy_request_id) {
  std::string bytes = TAVREL_TRY(ReadKeyFile(key_path));
  base::ScopeExit wipe([&secret = bytes] { sshconv::Wipe(secret); });
  return ReconnectIdentityFromPrivate(key_path, deploy_request_id, bytes);
}

base::Result<sshconv::Ed25519Key> ReadHelperHostSigner(const std::filesystem::path& key_path) {
  std::string bytes = TAVREL_TRY(ReadKeyFile(key_path));
  base::ScopeExit wipe([&secret = bytes] { sshconv::Wipe(secret); });
  return ParseHelperHostSigner(bytes);
}

}  // namespace

base::Result<ActivationSession> PrepareActivationSession(const std::filesystem::path& state_folder) {
  const std::string root = base::CleanPath(state_folder.string());
  if (!base::IsAbsPath(root)) return base::Fail("activation session root must be absolute");
  TAVREL_TRY(privatefile::EnsureDir(root));
  const std::filesystem::path path = std::filesystem::path(root) / kActivationSessionFile;
  auto bytes = base::ReadFileLimited(path, kMaxSessionBytes);
  if (!bytes && base::IsNotExist(bytes.error())) {
    base::json::Value record = base::json::Value::object();
    const std::string id = base::Uuid::NewRandom().String();
    record["schema"] = kActivationSessionSchema;
    record["deploy_request_id"] = id;
    const bool created = TAVREL_TRY(WriteJSONExclusive(path, record, 0600));
    if (created) return ActivationSession{.Schema = std::string(kActivationSessionSchema), .DeployRequestID = id};
    bytes = base::ReadFileLimited(path, kMaxSessionBytes);
  }
  if (!bytes) return base::Fail(bytes.error());
  return DecodeActivationSession(*bytes);
}

base::Result<ReconnectIdentity> PrepareReconnectIdentity(const std::filesystem::path& state_folder,
                                                         std::string_view deploy_request_id,
                                                         const sshconv::RandomSource& random) {
  if (!base::Uuid::Parse(deploy_request_id)) return base::Fail("deploy_request_id must be a UUID");
  const std::string root = base::CleanPath(base::TrimSpace(state_folder.string()));
  if (root == "." || !base::IsAbsPath(root)) return base::Fail("reconnect identity root must be absolute");
  const std::filesystem::path folder = std::filesystem::path(root) / std::string(deploy_request_id);
  TAVREL_TRY(privatefile::EnsureDir(folder));
  const std::filesystem::path key_path = folder / kReconnectKeyFile;

  {
    auto bytes = ReadKeyFile(key_path);
    if (bytes) {
      base::ScopeExit wipe([&secret = *bytes] { sshconv::Wipe(secret); });
      return ReconnectIdentityFromPrivate(key_path, deploy_request_id, *bytes);
    }
    if (!base::IsNotExist(bytes.error())) return base::Fail(bytes.error());
  }

  const sshconv::Ed25519Key key = TAVREL_TRY(sshconv::Ed25519Key::Generate(random));
  std::string pem = TAVREL_TRY(key.EncodeOpenSSH(base::Sprintf("tavrel-reconnect:%s", deploy_request_id), random));
  base::ScopeExit wipe([&secret = pem] { sshconv::Wipe(secret); });
  if (pem.empty()) return base::Fail("marshal reconnect private key");
  const bool created = TAVREL_TRY(WriteBytesExclusive(key_path, pem, 0600));
  if (created) return ReconnectIdentityFromPrivate(key_path, deploy_request_id, pem);
  return ReadReconnectIdentity(key_path, deploy_request_id);
}

base::Result<ReconnectIdentity> ReconnectIdentityFromPrivate(const std::filesystem::path& key_path,
                                                             std::string_view deploy_request_id,
                                                             std::string_view key_file_bytes) {
  auto key = sshconv::Ed25519Key::ParseOpenSSH(key_file_bytes);
  if (!key) return base::Fail("invalid reconnect private key");
  return ReconnectIdentity{.DeployRequestID = std::string(deploy_request_id),
                           .PrivateKeyPath = key_path,
                           .PublicKey = std::string(base::TrimSpace(key->AuthorizedKey()))};
}

base::Result<sshconv::Ed25519Key> LoadReconnectSigner(const std::filesystem::path& key_path) {
  const std::string path = base::CleanPath(base::TrimSpace(key_path.string()));
  if (path == "." || !base::IsAbsPath(path)) return base::Fail("reconnect private key path must be absolute");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("reconnect private key must be a regular file");
  if (auto owner_only = privatefile::Verify(path); !owner_only) {
    return base::Fail(base::Errorf("reconnect private key must be owner-only: %w", owner_only.error()));
  }
  // Not following a link here keeps a link swapped in after the check from
  // being read.
  std::string bytes = TAVREL_TRY(ReadKeyFile(path));
  base::ScopeExit wipe([&secret = bytes] { sshconv::Wipe(secret); });
  auto key = sshconv::Ed25519Key::ParseOpenSSH(bytes);
  if (!key) return base::Fail("reconnect private key must be unencrypted Ed25519");
  return key;
}

base::Result<sshconv::Ed25519Key> PrepareHelperHostSigner(const std::filesystem::path& state_folder,
                                                          std::string_view deploy_request_id) {
  const std::filesystem::path key_path =
      std::filesystem::path(base::CleanPath(state_folder.string())) / kHelperHostKeyFile;
  {
    auto bytes = ReadKeyFile(key_path);
    if (bytes) {
      base::ScopeExit wipe([&secret = *bytes] { sshconv::Wipe(secret); });
      return ParseHelperHostSigner(*bytes);
    }
    if (!base::IsNotExist(bytes.error())) return base::Fail(bytes.error());
  }

  const sshconv::Ed25519Key key = TAVREL_TRY(sshconv::Ed25519Key::Generate());
  std::string pem = TAVREL_TRY(key.EncodeOpenSSH(base::Sprintf("tavrel-helper:%s", deploy_request_id)));
  base::ScopeExit wipe([&secret = pem] { sshconv::Wipe(secret); });
  if (pem.empty()) return base::Fail("marshal helper host private key");
  const bool created = TAVREL_TRY(WriteBytesExclusive(key_path, pem, 0600));
  if (created) return ParseHelperHostSigner(pem);
  return ReadHelperHostSigner(key_path);
}

base::Result<sshconv::Ed25519Key> ParseHelperHostSigner(std::string_view key_file_bytes) {
  auto key = sshconv::Ed25519Key::ParseOpenSSH(key_file_bytes);
  if (!key) return base::Fail("helper host private key is not Ed25519");
  return key;
}

}  // namespace tavrel::deploy
