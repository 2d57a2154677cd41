// client_update_config.hpp: which kind of update this installation has, its distribution defaults and release keyring.
//
// At start-up the daemon asks PrepareClientUpdate once what to wire into the
// contract server: nothing (updates off), the store's status source, or
// self-update, for which it gets everything the trust side of self-update
// stands on: the checked configuration, the keyring built from this build's
// release key, the distribution reader and the resolver over both. The
// release settings are fixed when the program is built
// (cmake/release_keys.cmake); a build without a release key keeps a
// placeholder that is never trusted, and self-update is then refused.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/config/config.hpp"
#include "pkg/releaseenvelope/resolver.hpp"
#include "pkg/releaseenvelope/signify.hpp"
#include "pkg/svnfetch/svn.hpp"

namespace tavrel::cmd {

// The release settings of a build.
struct ReleaseSettings {
  std::string UpdateMode;  // "" self-update, "store"
  std::string RepoURL;     // distribution defaults, both or neither
  std::string Channel;
  std::string PublicKeyB64;  // the release public-key file, standard base64; "" uses EmbeddedKey
  std::string KeyID;
  std::string EmbeddedKey;  // the placeholder of a build without a key
};

// This build's settings.
ReleaseSettings BuildReleaseSettings();

// Whether the process runs with a Windows package identity (never on Linux).
[[nodiscard]] base::Result<bool> WindowsPackageIdentityPresent();

// The self-update decision: true allowed, false the store's status source.
// Failures: "packaged Windows client requires a Store update build",
// "unknown Windows client update mode %q".
[[nodiscard]] base::Result<bool> ClientSelfUpdateAllowed(bool packaged, std::string_view mode);

// Whether this installation may choose its release channel.
[[nodiscard]] base::Result<bool> ClientChannelSelectionAllowed(const ReleaseSettings& s = BuildReleaseSettings());

// The update configuration of a config.json without an "update" block: none
// when the build names no distribution, else the build's repository and
// channel, component "desktop", platform "linux-amd64", state and stage in the
// "update" folder beside the client-profile root (data_root, its parent
// holds the folder). Failures: "client update distribution defaults require
// both repository URL and channel", "invalid client update distribution
// defaults: %w".
[[nodiscard]] base::Result<std::optional<config::UpdateConfig>> DistributionClientUpdateConfig(
    const ReleaseSettings& s, const std::filesystem::path& data_root);
[[nodiscard]] base::Result<std::optional<config::UpdateConfig>> DistributionClientUpdateConfig();

// The release key identifier rule (the document identifier rule).
bool ValidReleaseKeyID(std::string_view id);

// The keyring of the settings' release key: one entry, the key identifier
// mapped to the canonical key text; none for an undecodable, placeholder
// ("PLACEHOLDER" or "xxxx" anywhere) or unparsable key, or an invalid key
// identifier. It never says why.
std::optional<releaseenvelope::Ed25519Verifier> ClientReleaseKeyring(const ReleaseSettings& s);

// The folder of the running executable. Failures: "locate the running
// client: %w", "the running client is not in an absolute directory: %q".
[[nodiscard]] base::Result<std::filesystem::path> ClientInstallDirectory();

// What self-update stands on. The resolver points into the record, which
// therefore stays where it was made.
struct ClientUpdateTrust {
  config::UpdateConfig Config;
  std::string ChannelPath;  // "channels/<channel>.v2.json"
  std::filesystem::path InstallDir;
  releaseenvelope::Ed25519Verifier Keyring;
  svnfetch::SVN Reader;  // the one distribution reader, for the resolver and the bundle stager
  releaseenvelope::Resolver Resolver;

  ClientUpdateTrust() = default;
  ClientUpdateTrust(const ClientUpdateTrust&) = delete;
  ClientUpdateTrust& operator=(const ClientUpdateTrust&) = delete;
};

// The decision: the store's status source, self-update, or neither (off).
struct ClientUpdateDecision {
  bool Store = false;
  std::unique_ptr<ClientUpdateTrust> SelfUpdate;
};

// The time limit of one in-memory distribution read.
inline constexpr std::chrono::seconds kDistributionReadTimeout{120};

// Decides and prepares the update of this installation from the
// configuration's update block (absent when off or missing), whether
// config.json has an "update" block at all, and the installation's helper
// (empty: the svn command line reads). In order: package identity ("detect
// Windows package identity before configuring updates: %w"), the decision,
// the defaults when the file has no block, ValidateTransport, the platform
// ("update platform %q does not match running client %q"), the keyring
// ("client update is enabled but this build has no production release
// key"), the stage root made owner-only ("prepare client update staging:
// %w"), the install folder, then the reader and the resolver.
[[nodiscard]] base::Result<ClientUpdateDecision> PrepareClientUpdate(
    const std::optional<config::UpdateConfig>& update, bool update_configured, std::string native_svn,
    const ReleaseSettings& settings = BuildReleaseSettings());

}  // namespace tavrel::cmd
