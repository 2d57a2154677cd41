// kit.cpp: creating, binding, checking, reading and writing recovery kits.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/deploy/server_profile.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/recoverykit/kit_internal.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::control::v1::codec {

// Makes recovery kits and carries them from draft to use. A draft holds a fresh Ed25519 key, the
// endpoint and the operation, with an empty manifest; Finalize adds the server's manifest, and
// Store and Load move the kit to and from a JSON file whose names Record sets. validateIdentity
// guards every one of these steps, while Kit::Validate adds the manifest and its time limit, so a
// draft passes Store and LoadDraft but not Load. The specialization sits in the codec's namespace
// and ahead of its uses, as C++ requires.
template <>
struct Record<recoverykit::Kit> {
  using T = recoverykit::Kit;
  static constexpr std::string_view kName = "Kit";
  // These names are the file format. A kit stored under another name for a required field would no
  // longer load, since validateIdentity refuses it when empty.
  static constexpr auto Fields() {
    return std::make_tuple(F("schema", &T::Schema), F("operation_id", &T::OperationID), F("realm_id", &T::RealmID),
                           F("server_address", &T::ServerAddress), F("known_host", &T::KnownHost),
                           F("private_key", &T::PrivateKey), F("public_key", &T::PublicKey),
                           F("manifest", &T::Manifest));
  }
};

}  // namespace tavrel::control::v1::codec

namespace tavrel::recoverykit {

namespace {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

// LoadDraft reads up to one byte more than this, which is enough to tell a larger file without
// reading all of it.
constexpr size_t kMaxKitBytes = 1 << 20;

// True only if nothing at all is set; a single filled field makes it count as a real manifest.
bool EmptyManifest(const RecoveryManifest& m) {
  return m.Schema.empty() && m.OperationID.empty() && m.RealmID.empty() && m.Archives.empty() && !m.DownloadUntil &&
         !m.AdminGraceUntil && !m.CreatedAt;
}

// The known-hosts form of an address: host alone for port 22 (also when no
// port is written), else "[host]:port"; brackets around the host removed.
std::string KnownHostsNormalForm(std::string_view address) {
  std::string host(address);
  std::string port = "22";
  if (sshconv::HostPort hp; sshconv::SplitHostPort(address, hp)) {
    host = hp.host;
    port = hp.port;
  }
  // The length test also keeps front() and back() from being called on an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port == "22") return host;
  return "[" + host + "]:" + port;
}

// Checks all of a kit except its manifest, so it holds for drafts too. An empty RealmID is
// allowed: it marks a kit not yet bound to a realm.
Status validateIdentity(const Kit& kit) {
  if (kit.Schema != kKitSchema || kit.OperationID.empty() || kit.ServerAddress.empty() || kit.KnownHost.empty() ||
      kit.PrivateKey.empty() || kit.PublicKey.empty()) {
    return Fail("recovery kit is incomplete");
  }
  TAVREL_TRY(base::Uuid::Parse(kit.OperationID));
  if (!kit.RealmID.empty()) TAVREL_TRY(base::Uuid::Parse(kit.RealmID));
  // Only the verdict is used here; the parsed endpoint and pin are dropped, and a download works
  // them out again.
  TAVREL_TRY(detail::validateRecoveryEndpoint(kit.ServerAddress, kit.KnownHost));
  auto key = sshconv::Ed25519Key::ParseOpenSSH(kit.PrivateKey);
  if (!key) {
    // A readable key of another type gets its own message; other failures are reported as an
    // invalid key.
    const auto* why = base::As<sshconv::KeyFileFailure>(key.error());
    if (why != nullptr && why->problem == sshconv::KeyFileProblem::kNotEd25519) {
      return Fail("recovery kit private key must be Ed25519");
    }
    return Fail("recovery kit private key is invalid");
  }
  auto blob = sshconv::ParseBareEd25519(kit.PublicKey);
  // Compares key blobs and not texts, as the stored public key is a line with a line feed at its
  // end.
  if (!blob || *blob != key->PublicBlob()) return Fail("recovery kit public key does not match private key");
  return Ok();
}

// Checks the plain arguments first, so that they fail with a message naming the field and before a
// key is generated.
base::Result<Draft> NewDraft(std::string_view server_address, std::string_view known_host,
                             std::string_view operation_id, std::string_view realm_id) {
  if (server_address.empty() || known_host.empty()) return Fail("recovery kit endpoint is incomplete");
  if (!base::Uuid::Parse(operation_id)) return Fail("recovery kit operation_id must be UUID");
  if (!realm_id.empty() && !base::Uuid::Parse(realm_id)) return Fail("recovery kit realm_id must be UUID");
  auto key = TAVREL_TRY(sshconv::Ed25519Key::Generate());
  Draft d;
  d.kit.PrivateKey = TAVREL_TRY(key.EncodeOpenSSH(std::string(kKeyCommentPrefix) + std::string(operation_id)));
  // The same line goes into the draft and, below, into the kit, so what is handed out and what is
  // stored agree.
  d.public_key = key.AuthorizedKey() + "\n";
  d.kit.Schema = kKitSchema;
  d.kit.OperationID = operation_id;
  d.kit.RealmID = realm_id;
  d.kit.ServerAddress = server_address;
  d.kit.KnownHost = known_host;
  d.kit.PublicKey = d.public_key;
  // The address and pin are parsed for the first time here, so a pin that does not fit the address
  // is refused at creation and not at the first download.
  TAVREL_TRY(validateIdentity(d.kit));
  return d;
}

// The kit's file text: two-space indentation and a final line feed. The
// empty manifest of a draft writes its archive list as null, as the zero
// value of the record is written.
base::Result<std::string> EncodeKit(const Kit& kit) {
  auto v = TAVREL_TRY(control::v1::codec::Encode(kit));
  // A real manifest that lists no archives is not touched, because its other fields are set.
  if (EmptyManifest(kit.Manifest)) v["manifest"]["archives"] = nullptr;
  return base::json::Encode(v, {.indent = 2, .trailing_newline = true});
}

}  // namespace

namespace detail {

base::Result<RecoveryEndpoint> recoveryEndpoint(std::string_view server_address) {
  auto n = TAVREL_TRY(deploy::NormalizeServerAddress(server_address));
  RecoveryEndpoint e;
  // Must come before the next line, which moves the host out of n.
  e.dial = sshconv::DialAddress(n.host, n.port);
  e.host = std::move(n.host);
  e.port = n.port;
  return e;
}

base::Result<HostPin> pinnedRecoveryHost(std::string_view known_host, std::string_view dial) {
  const auto invalid = [] { return Fail("recovery kit host pin is invalid"); };
  // One line: whatever follows its line feed must be white space.
  std::string text = std::string(base::TrimSpace(known_host)) + "\n";
  // Found in any input, because a line feed was just appended.
  const size_t nl = text.find('\n');
  std::string_view line = std::string_view(text).substr(0, nl);
  if (!base::TrimSpace(std::string_view(text).substr(nl + 1)).empty()) return invalid();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // No marker (@cert-authority, @revoked) and no comment in place of the entry.
  if (line.empty() || line.front() == '@' || line.front() == '#') return invalid();
  const size_t end = line.find_first_of(" \t");
  if (end == std::string_view::npos) return invalid();
  const std::string_view pattern = line.substr(0, end);
  // A list of hosts is refused even if one of them is the right one: a kit pins one server.
  if (pattern.find(',') != std::string_view::npos) return invalid();
  auto entry = sshconv::ParseAuthorizedKey(base::TrimSpace(line.substr(end)));
  // Key options, or anything left after the entry, make the pin invalid, as does any key type but
  // Ed25519.
  if (!entry || !entry->options.empty() || !base::TrimSpace(entry->rest).empty() ||
      entry->type != sshconv::kEd25519Type) {
    return invalid();
  }
  // Wildcards, negation and hashed names cannot be compared as text, so they are refused. Both
  // sides are normalized, so "[host]:22" matches a dial address of "host:22".
  if (pattern.find_first_of("*?!|") != std::string_view::npos ||
      KnownHostsNormalForm(pattern) != KnownHostsNormalForm(dial)) {
    return Fail("recovery kit host pin does not match server address");
  }
  HostPin pin;
  // The entry is written anew from the normalized name, so the name looked up in the handshake is
  // the one in the pin set however the kit spelled it.
  pin.name = KnownHostsNormalForm(dial);
  // Has to precede the parse below, which reads pin.blob.
  pin.blob = std::move(entry->blob);
  pin.pins = TAVREL_TRY(
      sshconv::KnownHosts::Parse(pin.name + " " + sshconv::AuthorizedKeyOf(pin.blob) + "\n", "recovery kit host pin"));
  return pin;
}

base::Result<PinnedEndpoint> validateRecoveryEndpoint(std::string_view server_address, std::string_view known_host) {
  PinnedEndpoint out;
  out.endpoint = TAVREL_TRY(recoveryEndpoint(server_address));
  // The pin is held against the normalized dial address, not against the text the kit was given.
  out.pin = TAVREL_TRY(pinnedRecoveryHost(known_host, out.endpoint.dial));
  return out;
}

}  // namespace detail

Status Validate(const RecoveryManifest& m) {
  using control::v1::ManifestProblem;
  // There is no default, so compilers can warn about an unhandled problem; such a value reaches
  // the last return and fails instead of passing as valid.
  switch (control::v1::CheckRealmRecoveryManifest(m)) {
    case ManifestProblem::kNone: return Ok();
    case ManifestProblem::kSchema: return Fail("recovery manifest schema is invalid");
    case ManifestProblem::kOperationID: return Fail("recovery manifest operation_id must be UUID");
    case ManifestProblem::kRealmID: return Fail("recovery manifest realm_id must be UUID");
    case ManifestProblem::kRetention: return Fail("recovery manifest retention is invalid");
    case ManifestProblem::kArchiveID: return Fail("recovery archive_id must be UUID");
    case ManifestProblem::kArchive: return Fail("recovery archive is invalid");
    case ManifestProblem::kArchiveDigest: return Fail("recovery archive digest is invalid");
  }
  return Fail("recovery archive is invalid");
}

Status Kit::Validate(base::WallTime now) const {
  TAVREL_TRY(validateIdentity(*this));
  // The manifest's own check must stay first: the later operands run only if it passed, and the
  // last one dereferences AdminGraceUntil. The name is qualified because the member Validate hides
  // the free function. A kit is already expired at AdminGraceUntil itself.
  if (!recoverykit::Validate(Manifest) || Manifest.OperationID != OperationID || Manifest.RealmID != RealmID ||
      !(now < *Manifest.AdminGraceUntil)) {
    return Fail("recovery kit manifest is invalid or expired");
  }
  return Ok();
}

base::Result<Draft> CreateDraft(std::string_view server_address, std::string_view known_host,
                                std::string_view operation_id, std::string_view realm_id) {
  return NewDraft(server_address, known_host, operation_id, realm_id);
}

// The realm stays empty until Finalize takes it from the manifest.
base::Result<Draft> CreateUnboundDraft(std::string_view server_address, std::string_view known_host,
                                       std::string_view operation_id) {
  return NewDraft(server_address, known_host, operation_id, "");
}

// Returns a new kit and leaves the draft as it was. Time is not checked here, so an expired
// manifest is still joined and is refused later by Kit::Validate.
base::Result<Kit> Finalize(const Kit& kit, const RecoveryManifest& manifest) {
  TAVREL_TRY(validateIdentity(kit));
  if (!Validate(manifest) || manifest.OperationID != kit.OperationID ||
      (!kit.RealmID.empty() && manifest.RealmID != kit.RealmID)) {
    return Fail("recovery manifest does not match kit identity");
  }
  Kit out = kit;
  // Changes nothing for a bound kit; an unbound one needs it, as Kit::Validate wants both realms
  // equal.
  out.RealmID = manifest.RealmID;
  out.Manifest = manifest;
  return out;
}

base::Result<Kit> LoadDraft(const std::filesystem::path& path) {
  if (!base::IsAbsPath(path.native())) return Fail("recovery kit path must be absolute");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file check even if its
  // target is a regular file.
  if (::lstat(path.c_str(), &st) != 0) return Fail(base::ErrnoError("lstat", path.native(), errno));
  if (!S_ISREG(st.st_mode)) return Fail("recovery kit must be a regular file");
  if (auto priv = privatefile::Verify(path); !priv) {
    return Fail(Errorf("recovery kit must be private: %w", priv.error()));
  }
  // A link put in place since the check is refused by the read itself.
  auto bytes = TAVREL_TRY(base::ReadFilePrefix(path, kMaxKitBytes + 1, base::FileLinks::kRefuse));
  // Captures the buffer by reference, so the text holding the private key is wiped on every return
  // below, failed decoding included.
  base::ScopeExit wipe([&secret = bytes] { sshconv::Wipe(secret); });
  if (bytes.size() > kMaxKitBytes) return Fail("recovery kit exceeds 1 MiB");
  Kit kit;
  TAVREL_TRY(detail::decodeOneRecord(bytes, kit, "recovery kit contains trailing data"));
  // The manifest is left unchecked, so a draft loads; Load adds that check.
  TAVREL_TRY(validateIdentity(kit));
  return kit;
}

base::Result<Kit> Load(const std::filesystem::path& path, base::WallTime now) {
  auto kit = TAVREL_TRY(LoadDraft(path));
  TAVREL_TRY(kit.Validate(now));
  return kit;
}

// Checks only the identity, so drafts can be stored as well as finished kits.
Status Store(const std::filesystem::path& path, const Kit& kit) {
  if (!base::IsAbsPath(path.native())) return Fail("recovery kit path must be absolute");
  TAVREL_TRY(validateIdentity(kit));
  auto text = TAVREL_TRY(EncodeKit(kit));
  base::ScopeExit wipe([&secret = text] { sshconv::Wipe(secret); });
  // The kit file is the secret; its folder is the user's choice. A folder
  // that was already there keeps the mode and access list its owner gave it
  // (a shared folder must not be locked against its other users); only a
  // folder made here for the kit is made owner-only.
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  // With an error code, a failed lookup does not throw but counts as no folder, and EnsureDir then
  // makes it or reports why not.
  if (!std::filesystem::is_directory(folder, ec)) TAVREL_TRY(privatefile::EnsureDir(folder));
  // Harden runs on the temporary file before the rename, so the kit never stands under its final
  // name without the private access that LoadDraft demands.
  return base::WriteFileAtomic(
      path, text,
      {.mode = 0600,
       .temp_prefix = ".tkr-",
       .temp_suffix = ".tmp",
       .before_rename = [](const std::filesystem::path& temp) { return privatefile::Harden(temp); }});
}

}  // namespace tavrel::recoverykit
