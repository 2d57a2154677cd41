// client_update_config.cpp: the update decision, the distribution defaults, the keyring and the trust side's parts.
#include "cmd/tavrel/client_update_config.hpp"

#include "cmd/tavrel/daemon_lifecycle.hpp"
#include "internal/winlayer/package_identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "release/release_settings.hpp"

namespace tavrel::cmd {

// Copies the compiled-in constants into owned strings, so a caller can alter its copy, as the
// tests do, without affecting later calls.
ReleaseSettings BuildReleaseSettings() {
  return {.UpdateMode = std::string(release::kInjectedClientUpdateMode),
          .RepoURL = std::string(release::kInjectedClientReleaseRepoURL),
          .Channel = std::string(release::kInjectedClientReleaseChannel),
          .PublicKeyB64 = std::string(release::kInjectedClientReleasePublicKeyB64),
          .KeyID = std::string(release::kInjectedClientReleaseKeyID),
          .EmbeddedKey = std::string(release::kEmbeddedClientReleasePublicKey)};
}

base::Result<bool> WindowsPackageIdentityPresent() {
  const std::string family = TAVREL_TRY(winlayer::CurrentPackageFamilyName());
  // An empty family name means the process has no package identity. An error is kept apart from
  // that, so a failed query is never read as unpackaged.
  return !family.empty();
}

// The order of the checks decides the answer. "store" gives false with or without a package, and a
// packaged client with mode "msix" gets the package message, not the unknown-mode one. The mode is
// compared exactly, so " store" is an unknown mode.
base::Result<bool> ClientSelfUpdateAllowed(bool packaged, std::string_view mode) {
  if (mode == "store") return false;
  if (packaged) return base::Fail("packaged Windows client requires a Store update build");
  if (!mode.empty()) return base::Fail(base::Errorf("unknown Windows client update mode %q", mode));
  return true;
}

base::Result<bool> ClientChannelSelectionAllowed(const ReleaseSettings& s) {
  const bool packaged = TAVREL_TRY(WindowsPackageIdentityPresent());
  return ClientSelfUpdateAllowed(packaged, s.UpdateMode);
}

base::Result<std::optional<config::UpdateConfig>> DistributionClientUpdateConfig(
    const ReleaseSettings& s, const std::filesystem::path& data_root) {
  // Both views point into s. Blanks at the ends are dropped, so " alpha " becomes "alpha" and a
  // setting of only blanks counts as empty.
  const std::string_view url = base::TrimSpace(s.RepoURL), channel = base::TrimSpace(s.Channel);
  if (url.empty() && channel.empty()) return std::optional<config::UpdateConfig>();
  if (url.empty() || channel.empty()) {
    return base::Fail("client update distribution defaults require both repository URL and channel");
  }
  // For ".../tavrel/servers" this is ".../tavrel/update". data_root must not end in a slash,
  // because parent_path would then strip only the slash and put the folder inside "servers".
  const std::filesystem::path folder = data_root.parent_path() / "update";
  auto cfg = config::NewUpdateConfig(url, channel, "desktop", config::kUpdatePlatform, (folder / "state.json").string(),
                                     (folder / "stage").string(), "svn");
  if (!cfg) return base::Fail(base::Errorf("invalid client update distribution defaults: %w", cfg.error()));
  return std::optional<config::UpdateConfig>(std::move(*cfg));
}

base::Result<std::optional<config::UpdateConfig>> DistributionClientUpdateConfig() {
  return DistributionClientUpdateConfig(BuildReleaseSettings(), clientprofile::DefaultRoot());
}

bool ValidReleaseKeyID(std::string_view id) { return releaseenvelope::ValidIdentifier(id); }

std::optional<releaseenvelope::Ed25519Verifier> ClientReleaseKeyring(const ReleaseSettings& s) {
  // EmbeddedKey counts only while PublicKeyB64 is blank. A value that is set but does not decode
  // yields no keyring and does not fall back to the embedded key.
  std::string key = s.EmbeddedKey;
  if (const std::string_view b64 = base::TrimSpace(s.PublicKeyB64); !b64.empty()) {
    auto decoded = base::json::Base64Decode(b64);
    if (!decoded) return std::nullopt;
    key = std::move(*decoded);
  }
  // The search covers the whole decoded text, comment line included, so a marker there refuses the
  // key even if the key line is well formed. KeyID is checked as it stands, untrimmed.
  if (key.find("PLACEHOLDER") != std::string::npos || key.find("xxxx") != std::string::npos ||
      !ValidReleaseKeyID(s.KeyID)) {
    return std::nullopt;
  }
  auto canonical = releaseenvelope::CanonicalSignifyPublicKey(key);
  if (!canonical) return std::nullopt;
  releaseenvelope::Ed25519Verifier keyring;
  keyring.Keys.emplace(s.KeyID, std::move(*canonical));
  return keyring;
}

base::Result<std::filesystem::path> ClientInstallDirectory() {
  auto exe = detail::executablePath();
  if (!exe) return base::Fail(base::Errorf("locate the running client: %w", exe.error()));
  std::error_code ec;
  // Resolves symbolic links, so a client started through a link reports the folder of the real
  // file. If that fails, the unresolved path is used; the error_code form keeps the failure from
  // throwing.
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  if (ec) resolved = *exe;
  const std::string folder = base::CleanPath(resolved.parent_path().string());
  // Matters chiefly for the fallback above, since canonical yields an absolute path.
  if (base::TrimSpace(folder).empty() || !base::IsAbsPath(folder)) {
    return base::Fail(base::Errorf("the running client is not in an absolute directory: %q", exe->string()));
  }
  return std::filesystem::path(folder);
}

namespace {

// Steps 5 to 7: the configuration's transport and platform, and the keyring.
base::Result<releaseenvelope::Ed25519Verifier> CheckSelfUpdate(const config::UpdateConfig& cfg,
                                                               const ReleaseSettings& settings) {
  TAVREL_TRY(cfg.ValidateTransport());
  if (cfg.Platform != config::kUpdatePlatform) {
    return base::Fail(
        base::Errorf("update platform %q does not match running client %q", cfg.Platform, config::kUpdatePlatform));
  }
  std::optional<releaseenvelope::Ed25519Verifier> keyring = ClientReleaseKeyring(settings);
  // A missing keyring is an error here, not "updates off": by this point a configuration asks for
  // self-update.
  if (!keyring) return base::Fail("client update is enabled but this build has no production release key");
  return std::move(*keyring);
}

// Needs t.Config and t.Keyring already filled, and t at its final address, because the resolver
// keeps pointers to t.Reader and t.Keyring. Call it once per record: a second call would list the
// trusted key identifiers twice.
void BuildReader(ClientUpdateTrust& t, std::string native_svn) {
  t.Reader.Program = t.Config.SVNProgram;
  t.Reader.NativeProgram = std::move(native_svn);
  t.Reader.RepoURL = t.Config.RepoURL;
  t.Reader.Timeout = kDistributionReadTimeout;
  if (t.Config.SSH) {
    t.Reader.SSHIdentityFile = t.Config.SSH->IdentityFile;
    t.Reader.SSHKnownHosts = t.Config.SSH->KnownHosts;
    t.Reader.SSHPort = t.Config.SSH->Port;
    t.Reader.SSHHostName = t.Config.SSH->HostName;
  }
  t.Resolver.Fetcher = &t.Reader;
  t.Resolver.Verifier = &t.Keyring;
  for (const auto& [id, key] : t.Keyring.Keys) t.Resolver.TrustedKeys.push_back(id);
}

}  // namespace

base::Result<ClientUpdateDecision> PrepareClientUpdate(const std::optional<config::UpdateConfig>& update,
                                                       bool update_configured, std::string native_svn,
                                                       const ReleaseSettings& settings) {
  auto packaged = WindowsPackageIdentityPresent();
  if (!packaged) {
    return base::Fail(base::Errorf("detect Windows package identity before configuring updates: %w", packaged.error()));
  }
  const bool allowed = TAVREL_TRY(ClientSelfUpdateAllowed(*packaged, settings.UpdateMode));
  // Returns before the configuration is looked at, so in store mode a block for another platform
  // or a missing release key causes no error.
  if (!allowed) return ClientUpdateDecision{.Store = true};

  std::optional<config::UpdateConfig> cfg = update;
  // The build's defaults apply only if the file has no block. An absent update with
  // update_configured true means the block is there but switched off, and cfg stays empty.
  if (!cfg && !update_configured)
    cfg = TAVREL_TRY(DistributionClientUpdateConfig(settings, clientprofile::DefaultRoot()));
  if (!cfg) return ClientUpdateDecision{};

  // Allocated on the heap so that returning the decision moves only the pointer; the resolver's
  // pointers into the record stay valid.
  auto trust = std::make_unique<ClientUpdateTrust>();
  trust->Keyring = TAVREL_TRY(CheckSelfUpdate(*cfg, settings));
  // Runs after the checks, so a refused configuration leaves no stage folder behind.
  if (base::Status st = base::MakeDirs(cfg->StageRoot, 0700); !st) {
    return base::Fail(base::Errorf("prepare client update staging: %w", st.error()));
  }
  trust->InstallDir = TAVREL_TRY(ClientInstallDirectory());
  trust->ChannelPath = releaseenvelope::ChannelPath(cfg->Channel);
  // Moves cfg away, so everything that reads it must come earlier, while BuildReader, which reads
  // t.Config, must come later.
  trust->Config = std::move(*cfg);
  BuildReader(*trust, std::move(native_svn));
  return ClientUpdateDecision{.SelfUpdate = std::move(trust)};
}

}  // namespace tavrel::cmd
