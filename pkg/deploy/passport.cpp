// The onboard passport and the two begin steps of enrolment: the passport is
// written pending before the request goes out, so a retry resends the same
// request identifier, and accepted once the server's answer arrives.
#include "pkg/deploy/passport.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/deploy/identity.hpp"
#include "pkg/deploy/key_files.hpp"
#include "pkg/deploy/state_files.hpp"
#include "pkg/deploy/writers.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::deploy {
namespace {

// The limit covers both reading the file and decoding its JSON. It is also the bound for the
// activation record that SupersededDeployID reads.
constexpr size_t kMaxPassportBytes = 64 * 1024;
constexpr size_t kMaxKnownHostsBytes = 64 * 1024;
constexpr std::string_view kPending = "pending";
constexpr std::string_view kAccepted = "accepted";

bool IsUUID(std::string_view text) { return base::Uuid::Parse(text).has_value(); }

// Upper-case digits are refused because hashes are compared as plain strings: the same digest in
// another case would look like another invitation.
bool IsLowerHex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string InvitationTokenHash(std::string_view token) { return base::Sha256Hex(token); }

// Optional members are left out when empty or zero, and PassportFromJSON reads a missing member
// back as empty or zero, so writing and rereading a passport gives equal fields. The request
// identifier and the three server members are written even when empty.
base::json::Value ToJSON(const OnboardPassport& p) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = p.Schema;
  v["state"] = p.State;
  if (!p.Email.empty()) v["email"] = p.Email;
  if (!p.InvitationToken.empty()) v["invitation_token"] = p.InvitationToken;
  if (!p.InvitationTokenHash.empty()) v["invitation_token_hash"] = p.InvitationTokenHash;
  if (!p.ProposedRealmID.empty()) v["proposed_realm_id"] = p.ProposedRealmID;
  v["onboarding_request_id"] = p.OnboardingRequestID;
  if (!p.WorkerPublicKey.empty()) v["worker_public_key"] = p.WorkerPublicKey;
  if (p.RemotePort != 0) v["remote_port"] = p.RemotePort;
  v["server_id"] = p.ServerID;
  v["server_address"] = p.ServerAddress;
  v["known_hosts_path"] = p.KnownHostsPath;
  return v;
}

// A missing member is no error here; it becomes an empty string or zero and is left for Validate
// to judge. A member of a wrong type does fail.
base::Result<OnboardPassport> PassportFromJSON(std::string_view bytes) {
  auto value = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kMaxPassportBytes}));
  base::json::ObjectReader r(value, "json");
  OnboardPassport p;
  p.Schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  p.State = TAVREL_TRY(r.OptionalString("state")).value_or("");
  p.Email = TAVREL_TRY(r.OptionalString("email")).value_or("");
  p.InvitationToken = TAVREL_TRY(r.OptionalString("invitation_token")).value_or("");
  p.InvitationTokenHash = TAVREL_TRY(r.OptionalString("invitation_token_hash")).value_or("");
  p.ProposedRealmID = TAVREL_TRY(r.OptionalString("proposed_realm_id")).value_or("");
  p.OnboardingRequestID = TAVREL_TRY(r.OptionalString("onboarding_request_id")).value_or("");
  p.WorkerPublicKey = TAVREL_TRY(r.OptionalString("worker_public_key")).value_or("");
  p.RemotePort = TAVREL_TRY(r.OptionalInt("remote_port")).value_or(0);
  p.ServerID = TAVREL_TRY(r.OptionalString("server_id")).value_or("");
  p.ServerAddress = TAVREL_TRY(r.OptionalString("server_address")).value_or("");
  p.KnownHostsPath = TAVREL_TRY(r.OptionalString("known_hosts_path")).value_or("");
  // Strict finishing refuses members that were not asked for above, so a new passport field has to
  // be read here as well as written in ToJSON, or files holding it stop loading.
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return p;
}

// Read errors come back unchanged, so a missing file stays recognisable.
base::Result<OnboardPassport> LoadPassportFile(const std::filesystem::path& path) {
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(path, kMaxPassportBytes));
  auto passport = PassportFromJSON(bytes);
  if (!passport) return base::Fail(base::Errorf("decode onboard passport: %w", passport.error()));
  // Callers may rely on a loaded passport being consistent: for example, one with a
  // ProposedRealmID has no Email.
  TAVREL_TRY(passport->Validate());
  return passport;
}

// The passport of a folder, or the given new one created exclusively; when
// another writer created the file first, that file is read.
base::Result<OnboardPassport> LoadOrCreate(const std::filesystem::path& path, const OnboardPassport& fresh) {
  auto existing = LoadPassportFile(path);
  // Only a missing file leads on to creation. A damaged or unreadable passport is returned as an
  // error and not replaced, since replacing it would lose the request identifier already in use.
  if (existing || !base::IsNotExist(existing.error())) return existing;
  const bool created = TAVREL_TRY(WriteJSONExclusive(path, ToJSON(fresh), 0600));
  // False means that the file appeared between the read above and this write. The other writer's
  // passport wins, so both callers go on with one request identifier.
  if (!created) return LoadPassportFile(path);
  TAVREL_TRY(fresh.Validate());
  return fresh;
}

// Stored paths were cleaned by NewPassport, so the profile's path is cleaned too before comparing:
// "pins/./known_hosts" matches a stored "pins/known_hosts". The identifier and address must match
// exactly.
bool SameServer(const OnboardPassport& p, const ServerProfile& profile) {
  return p.ServerID == profile.ID && p.ServerAddress == profile.Address &&
         p.KnownHostsPath == CleanKnownHostsPath(profile.KnownHostsPath);
}

// A profile identifier that differs from its trimmed form would validate
// (the check trims) yet name a state folder with the blanks in it.
base::Status CheckUntrimmedID(const ServerProfile& profile) {
  if (base::TrimSpace(profile.ID) != profile.ID) return base::Fail("server profile ID is invalid");
  return {};
}

// The result does not yet pass Validate: the caller still has to add the request identifier and
// either the e-mail address or the invitation fields.
OnboardPassport NewPassport(const ServerProfile& profile) {
  OnboardPassport p;
  p.Schema = std::string(kOnboardPassportSchema);
  p.State = std::string(kPending);
  p.ServerID = profile.ID;
  p.ServerAddress = profile.Address;
  p.KnownHostsPath = CleanKnownHostsPath(profile.KnownHostsPath);
  return p;
}

// Both identifiers are drawn at random here and nowhere else on the invitation path. They stay the
// same across retries only because the passport is stored before anything is sent.
OnboardPassport NewInvitationPassport(const ServerProfile& profile, std::string_view token) {
  OnboardPassport p = NewPassport(profile);
  p.InvitationToken = std::string(token);
  p.InvitationTokenHash = InvitationTokenHash(token);
  p.ProposedRealmID = base::Uuid::NewRandom().String();
  p.OnboardingRequestID = base::Uuid::NewRandom().String();
  return p;
}

// The server's answer turns the pending passport into the accepted one. The
// invitation's token goes: only its hash stays to recognise the invitation.
base::Result<OnboardPassport> Accept(const std::filesystem::path& path, OnboardPassport passport,
                                     const onboarding::OnboardResponse& response) {
  // The changes are made to a copy, and the file is written only after Validate passes. An answer
  // with a bad key or port therefore leaves the pending passport on disk, ready for another try
  // with the same request identifier.
  passport.State = std::string(kAccepted);
  passport.WorkerPublicKey = std::string(base::TrimSpace(response.WorkerPublicKey));
  passport.RemotePort = response.AssignedReversePort;
  if (!passport.InvitationToken.empty()) {
    // Wiping comes before clear(), which only has to set the length to zero and may leave the
    // characters in memory. Validate would refuse an accepted passport that still had its token.
    sshconv::Wipe(passport.InvitationToken);
    passport.InvitationToken.clear();
  }
  TAVREL_TRY(passport.Validate());
  if (auto written = WriteJSONAtomic(path, ToJSON(passport), 0600); !written) {
    return base::Fail(base::Errorf("publish onboard passport: %w", written.error()));
  }
  return passport;
}

base::Result<OnboardPassport> SubmitPendingInvitation(const base::Context& ctx, const std::filesystem::path& path,
                                                      const ServerProfile& profile, const OnboardPassport& passport,
                                                      const SubmitInvitationFunc& submit) {
  // An accepted passport needs no exchange, so it is returned before submit is looked at;
  // repeating a finished step works even with an empty function.
  if (passport.State == kAccepted) return passport;
  if (!submit) return base::Fail("onboarding submission is unavailable");
  // The token and both identifiers come from the stored passport. If submit fails, its error is
  // returned and the file stays pending.
  const onboarding::OnboardResponse response = TAVREL_TRY(
      submit(ctx, profile, passport.InvitationToken, passport.ProposedRealmID, passport.OnboardingRequestID));
  return Accept(path, passport, response);
}

// A path that does not exist counts as success, so a reset that was interrupted can be run again.
// Folders are removed with their contents; a symbolic link is removed itself, not its target.
base::Status RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Fail(base::ErrnoError("remove", path.string(), ec.value()));
  return {};
}

base::Result<bool> Exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing. Errors
  // other than ENOENT are reported, because "cannot tell" must not be taken for "absent" when
  // deciding whether a server is activated.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError("lstat", path.string(), errno));
}

// The deploy request identifier of an activation record, if it has a usable
// one; a damaged record names nothing.
base::Result<std::string> SupersededDeployID(const std::filesystem::path& folder) {
  auto bytes = base::ReadFileLimited(folder / kActivationSessionFile, kMaxPassportBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::string();
    // A record that exists but cannot be read stops the reset before anything is deleted.
    return base::Fail(bytes.error());
  }
  auto value = base::json::Decode(*bytes, {.max_bytes = kMaxPassportBytes, .allow_trailing = true});
  if (!value || !value->is_object()) return std::string();
  auto id = value->find("deploy_request_id");
  // The identifier becomes a folder name that is deleted recursively, so nothing but a UUID may
  // pass; a value such as "../other" would lead out of the server's folder.
  if (id == value->end() || !id->is_string() || !IsUUID(id->get<std::string>())) return std::string();
  return id->get<std::string>();
}

// Clears what the superseded invitation's activation left, so the next
// activation starts with a new deploy request identifier and new keys. The
// pinned known_hosts file stays; the caller replaces onboard.json.
base::Status ResetSupersededInvitationAttempt(const std::filesystem::path& folder) {
  // The profile file marks an activated server. This check comes before any removal, so a refusal
  // leaves the keys and the activation record as they were.
  if (TAVREL_TRY(Exists(folder / clientprofile::kProfileFileName))) {
    return base::Fail("server is already activated; detach it before using another invitation");
  }
  // The identifier has to be read first, because the loop below deletes the record that holds it.
  const std::string deploy_id = TAVREL_TRY(SupersededDeployID(folder));
  for (std::string_view name : {kIdentityFolder, kActivationSessionFile, kHelperHostKeyFile}) {
    TAVREL_TRY(RemoveAll(folder / name));
  }
  // Joining an empty name to the folder gives a path to the folder itself, so without this test
  // everything in it would go, the pinned known_hosts file included.
  if (!deploy_id.empty()) TAVREL_TRY(RemoveAll(folder / deploy_id));
  return {};
}

base::Result<OnboardPassport> BeginInvitationStep(const base::Context& ctx, const std::filesystem::path& state_folder,
                                                  const ServerProfile& profile, std::string_view token,
                                                  const SubmitInvitationFunc& submit) {
  // Profile and token are checked before the folder or the passport is touched.
  TAVREL_TRY(profile.Validate());
  TAVREL_TRY(onboarding::ValidateInvitationToken(token));
  const std::string folder = base::CleanPath(state_folder.string());
  if (!base::IsAbsPath(folder)) return base::Fail("invitation state root must be absolute");
  TAVREL_TRY(privatefile::EnsureDir(folder));
  const std::filesystem::path path = std::filesystem::path(folder) / kOnboardPassportFile;

  // Prepared in case no passport exists yet. When one does, this one is dropped together with its
  // new identifiers.
  OnboardPassport fresh = NewInvitationPassport(profile, token);
  // The guard refers to the string itself and is declared after it, so the token is wiped on every
  // return below, while the string still exists.
  base::ScopeExit wipe_fresh([&secret = fresh.InvitationToken] { sshconv::Wipe(secret); });
  OnboardPassport passport = TAVREL_TRY(LoadOrCreate(path, fresh));
  base::ScopeExit wipe_loaded([&secret = passport.InvitationToken] { sshconv::Wipe(secret); });
  // An empty ProposedRealmID marks an e-mail passport, which an invitation must not take over.
  if (!SameServer(passport, profile) || passport.ProposedRealmID.empty()) {
    return base::Fail("onboard passport belongs to another invitation");
  }

  const std::string presented = InvitationTokenHash(token);
  // Comparing hashes works in both states, as an accepted passport has lost its token. For a
  // passport stored without a hash, the hash is computed from the token it still holds.
  const std::string held = passport.InvitationTokenHash.empty() ? InvitationTokenHash(passport.InvitationToken)
                                                                : passport.InvitationTokenHash;
  if (presented == held) {
    // The hash is stored before submitting because Accept drops the token; without it the accepted
    // passport could no longer be matched to its invitation.
    if (passport.InvitationTokenHash.empty()) {
      passport.InvitationTokenHash = presented;
      if (auto written = WriteJSONAtomic(path, ToJSON(passport), 0600); !written) {
        return base::Fail(base::Errorf("publish onboard passport: %w", written.error()));
      }
    }
    return SubmitPendingInvitation(ctx, path, profile, passport, submit);
  }

  // A new invitation for the same server.
  TAVREL_TRY(ResetSupersededInvitationAttempt(folder));
  // The old passport is replaced only after the reset has succeeded. If the run stops in between,
  // the old passport is still there, its hash still differs, and the next attempt repeats the
  // reset.
  OnboardPassport renewed = NewInvitationPassport(profile, token);
  base::ScopeExit wipe_renewed([&secret = renewed.InvitationToken] { sshconv::Wipe(secret); });
  if (auto written = WriteJSONAtomic(path, ToJSON(renewed), 0600); !written) {
    return base::Fail(base::Errorf("replace superseded onboard passport: %w", written.error()));
  }
  return SubmitPendingInvitation(ctx, path, profile, renewed, submit);
}

// Pins the invitation's host key line in the server's folder, or checks
// that the pinned file holds exactly that line.
base::Status PinInvitationHostKey(const std::filesystem::path& path, std::string_view known_host) {
  const std::string want = std::string(known_host) + "\n";
  auto pinned = base::ReadFileLimited(path, kMaxKnownHostsBytes);
  // An existing pin is never replaced here. The comparison covers the whole file, so an extra line
  // or a missing final newline is a conflict too.
  if (pinned) {
    if (*pinned != want) return base::Fail("invitation conflicts with the pinned server host key");
    return {};
  }
  // Only a missing file may be written. Going on after another read error could put a new key in
  // place of a pin that could not be checked.
  if (!base::IsNotExist(pinned.error())) return base::Fail(pinned.error());
  return WriteBytesAtomic(path, want, 0600);
}

}  // namespace

// Email decides the kind of passport and State decides which answer fields must be present. Checks
// run in a fixed order and the first failure is the one reported, which the tests depend on.
base::Status OnboardPassport::Validate() const {
  if (Schema != kOnboardPassportSchema) return base::Fail("unsupported onboard passport schema");
  if (!Email.empty()) {
    TAVREL_TRY(onboarding::CanonicalEmail(Email));
    if (!InvitationToken.empty() || !InvitationTokenHash.empty() || !ProposedRealmID.empty()) {
      return base::Fail("email onboard passport contains invitation state");
    }
  } else {
    if (!IsUUID(ProposedRealmID)) return base::Fail("onboard passport proposed realm ID must be UUID");
    // The token is needed as long as the request may be sent again, and must be gone afterwards.
    // The hash is optional in both states, but has to be well formed if present.
    if (State == kPending) {
      TAVREL_TRY(onboarding::ValidateInvitationToken(InvitationToken));
    } else if (!InvitationToken.empty()) {
      return base::Fail("accepted invitation passport retains a capability");
    }
    if (!InvitationTokenHash.empty() && !IsLowerHex64(InvitationTokenHash)) {
      return base::Fail("invitation passport token hash is invalid");
    }
  }
  if (!IsUUID(OnboardingRequestID)) return base::Fail("onboard passport request ID must be UUID");
  const ServerProfile profile{.ID = ServerID, .Address = ServerAddress, .KnownHostsPath = KnownHostsPath};
  if (auto valid = profile.Validate(); !valid) {
    return base::Fail(base::Errorf("onboard passport server profile: %w", valid.error()));
  }
  if (State != kPending && State != kAccepted) return base::Fail("onboard passport state is invalid");
  // A pending passport has no answer yet, so the checks of port and worker key below do not apply
  // to it.
  if (State == kPending) {
    if (!WorkerPublicKey.empty()) return base::Fail("pending onboard passport contains a worker key");
    return {};
  }
  // Ports 1 to 65535 pass. A port missing from the file was read as 0 and fails here, but only for
  // invitations; e-mail passports may lack one.
  if (Email.empty() && (RemotePort < 1 || RemotePort > 65535)) {
    return base::Fail("accepted onboard passport contains an invalid remote port");
  }
  // Blanks around the key are tolerated, but a comment after it or another key type is refused.
  if (!sshconv::ParseBareEd25519(base::TrimSpace(WorkerPublicKey))) {
    return base::Fail("accepted onboard passport contains an invalid worker key");
  }
  return {};
}

base::Result<OnboardPassport> BeginOnboarding(const base::Context& ctx, const std::filesystem::path& state_root,
                                              const ServerProfile& profile, std::string_view email,
                                              const SubmitOnboardingFunc& submit) {
  // This runs before the state folder is worked out, so a refused identifier leaves nothing on
  // disk.
  TAVREL_TRY(CheckUntrimmedID(profile));
  const std::filesystem::path folder = TAVREL_TRY(ProfileStateRoot(state_root, profile));
  const std::string canonical = TAVREL_TRY(onboarding::CanonicalEmail(email));
  const std::filesystem::path path = folder / kOnboardPassportFile;

  OnboardPassport fresh = NewPassport(profile);
  fresh.Email = canonical;
  fresh.OnboardingRequestID = base::Uuid::NewRandom().String();
  // The request identifier drawn above counts only if this call creates the file; otherwise the
  // stored one is used, which keeps retries on one request.
  const OnboardPassport passport = TAVREL_TRY(LoadOrCreate(path, fresh));
  if (passport.Email != canonical) return base::Fail("onboard passport belongs to another delivery address");
  if (!SameServer(passport, profile)) return base::Fail("onboard passport belongs to another server profile");
  if (passport.State == kAccepted) return passport;

  if (!submit) return base::Fail("onboarding submission is unavailable");
  const onboarding::OnboardResponse response =
      TAVREL_TRY(submit(ctx, profile, passport.Email, passport.OnboardingRequestID));
  return Accept(path, passport, response);
}

base::Result<InvitationBegun> BeginInvitation(const base::Context& ctx, const std::filesystem::path& state_root,
                                              std::string_view invitation, const SubmitInvitationFunc& submit) {
  onboarding::Invitation decoded = TAVREL_TRY(onboarding::DecodeInvitation(invitation));
  base::ScopeExit wipe_token([&secret = decoded.Token] { sshconv::Wipe(secret); });
  // The identifier names the server's folder, so blanks around it are refused before the path is
  // built.
  if (base::TrimSpace(decoded.ServerID) != decoded.ServerID) return base::Fail("server profile ID is invalid");
  const std::filesystem::path server_dir = TAVREL_TRY(clientprofile::ServerDir(state_root, decoded.ServerID));
  // The pinned file lies inside the server's own folder, so its path is absolute only if
  // state_root is; a relative root fails the profile's check of that path.
  const ServerProfile profile{.ID = decoded.ServerID,
                              .Address = decoded.ServerAddress,
                              .KnownHostsPath = (server_dir / kPinnedKnownHostsFile).string()};
  const std::filesystem::path folder = TAVREL_TRY(ProfileStateRoot(state_root, profile));
  // Pinning comes before the passport step, so an invitation with a conflicting host key fails
  // before its token is sent and before an earlier attempt is reset.
  TAVREL_TRY(PinInvitationHostKey(folder / kPinnedKnownHostsFile, decoded.KnownHost));
  OnboardPassport passport = TAVREL_TRY(BeginInvitationStep(ctx, folder, profile, decoded.Token, submit));
  return InvitationBegun{.passport = std::move(passport), .profile = profile};
}

base::Result<OnboardPassport> LoadOnboardPassport(const std::filesystem::path& state_root,
                                                  const ServerProfile& profile) {
  // Nothing is created or sent here. If there is no passport, the read error is passed on and can
  // still be recognised with IsNotExist.
  const std::filesystem::path folder = TAVREL_TRY(ProfileStateRoot(state_root, profile));
  OnboardPassport passport = TAVREL_TRY(LoadPassportFile(folder / kOnboardPassportFile));
  if (!SameServer(passport, profile)) return base::Fail("onboard passport belongs to another server profile");
  return passport;
}

base::Result<std::vector<ServerProfile>> PendingInvitationActivations(const std::filesystem::path& state_root) {
  const std::string root = base::CleanPath(state_root.string());
  if (!base::IsAbsPath(root)) return base::Fail("activation state root must be absolute");
  std::vector<ServerProfile> pending;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    // A state root that does not exist yet means that no server has been enrolled, which is an
    // empty list and not an error.
    if (ec == std::errc::no_such_file_or_directory) return pending;
    return base::Fail(base::ErrnoError("open", root, ec.value()));
  }
  // If increment fails, the iterator becomes the end iterator and the loop stops; the error stays
  // in ec and is reported after the loop, so a partial list is not returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path folder = it->path();
    const std::string name = folder.filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is skipped like a plain file. If
    // the type cannot be read, the entry is skipped as well.
    if (base::TrimSpace(name).empty() || !std::filesystem::is_directory(it->symlink_status(type_ec))) continue;
    if (TAVREL_TRY(Exists(folder / clientprofile::kProfileFileName))) continue;
    auto passport = LoadPassportFile(folder / kOnboardPassportFile);
    // A folder without a passport is passed over, but a damaged passport fails the whole listing,
    // so that a server does not silently drop out of it.
    if (!passport) {
      if (base::IsNotExist(passport.error())) continue;
      return base::Fail(passport.error());
    }
    if (passport->State != kAccepted || !passport->Email.empty() || passport->ProposedRealmID.empty()) continue;
    ServerProfile profile{
        .ID = passport->ServerID, .Address = passport->ServerAddress, .KnownHostsPath = passport->KnownHostsPath};
    TAVREL_TRY(profile.Validate());
    pending.push_back(std::move(profile));
  }
  if (ec) return base::Fail(base::ErrnoError("read", root, ec.value()));
  // Directory order is unspecified; sorting by identifier makes the result repeatable.
  std::sort(pending.begin(), pending.end(), [](const ServerProfile& a, const ServerProfile& b) { return a.ID < b.ID; });
  return pending;
}

}  // namespace tavrel::deploy
