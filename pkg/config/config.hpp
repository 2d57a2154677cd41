// config.hpp: the daemon's configuration file, config.json.
//
// Load turns the file into the repositories the daemon serves, with every
// rule applied; LoadClientView reads only the server section. Both decode
// strictly: unknown members, wrong JSON types and non-integer literals for
// integer members are refused, and null keeps a member's default.
// WithUpdateChannel is the only code that writes new text for the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::config {

using base::Duration;

// The largest config.json any reader takes: a configuration is a few
// kilobytes, so a larger file is not one and is never read whole.
inline constexpr size_t kMaxConfigBytes = 16u << 20;

// One commit tier: changes up to MaxMB megabytes are committed after
// Interval; MaxMB 0 is the catch-all and comes last.
struct TierSpec {
  double MaxMB = 0;
  Duration Interval{0};
};

// One configured repository. Load fills every field except SSHHostName,
// SSHPort, SessionTimeout, Purpose, Sparse, Anchor, RealmID, OwnerRealmID
// and EditingPolicy, which the daemon fills later. A zero duration or limit
// means "not set": its consumer applies its own default.
struct Repo {
  std::string ID;
  std::string RepoURL;
  std::string LocalPath;  // canonical
  std::string SSHIdentityFile;
  std::string SSHKnownHosts;
  std::string SSHHostName;
  int SSHPort = 0;
  Duration SessionTimeout{0};
  std::string ServerID;
  std::string ServerDisplayName;
  std::string ClientRole;
  std::string Access;  // "rw" or "r"
  std::string Purpose;
  bool Sparse = false;
  bool Anchor = false;
  std::string RealmID;
  std::string OwnerRealmID;
  Duration WatchInterval{0};
  Duration CommitInterval{0};
  int64_t GlobalSlots = 0;
  int64_t MaxBatchFiles = 0;
  double MaxBatchMiB = 0;
  double BacklogFlushMiB = 0;
  Duration ShutdownCommitTimeout{0};
  bool LockFirst = false;
  bool EditPassports = false;
  std::string EditingPolicy;
  Duration EditPassportTTL{0};
  Duration EditPassportHeartbeat{0};
  Duration EditPassportMaxSession{0};
  Duration EditPassportCloseGrace{0};
  std::vector<std::string> ShoutPatterns;  // trimmed, non-empty, distinct
  Duration RateLimitShout{0};
  std::vector<TierSpec> CommitTiers;
  Duration PollInterval{0};
};

// Projected-view settings of the server section.
struct Projection {
  std::string WorkingCopy;
  std::string RelativeViewPath;
  std::string CachePath;
  Duration Interval{0};
};

// The pinned SSH transport of the update distribution. JSON members:
// identity_file, known_hosts, port (left out when 0), host_name (left out
// when empty).
struct UpdateSSHConfig {
  std::string IdentityFile;
  std::string KnownHosts;
  int64_t Port = 0;
  std::string HostName;
};

// The platform word of this system's releases, the default of an update
// block: a release for another platform cannot run here.
inline constexpr std::string_view kUpdatePlatform = "linux-amd64";

// Where and how updates of the desktop client are fetched.
struct UpdateConfig {
  std::string RepoURL;
  std::string Channel;
  std::string Component;
  std::string Platform;
  std::string StatePath;
  std::string StageRoot;
  std::string SVNProgram;
  std::optional<UpdateSSHConfig> SSH;

  // Fails when the update transport is unusable: an svn+ssh URL without an
  // SSH block ("config.update.ssh: explicit pinned transport profile
  // required"), SSH paths that are not absolute or hold white space or NUL,
  // or a bad port or host name ("config.update.ssh: invalid host or port").
  [[nodiscard]] base::Status ValidateTransport() const;
};

// The configuration's own server section.
struct ClientView {
  std::string ServerID;
  std::string DisplayName;
  std::string ClientRole;
  std::string IdentityFile;  // trimmed and cleaned; empty when not given
  std::string KnownHosts;    // as IdentityFile
  // Qualified: the member's name is the type's own.
  std::optional<config::Projection> Projection;
  std::optional<UpdateConfig> Update;  // only for an enabled update block
  bool UpdateConfigured = false;       // the file has an update block
  bool Configured = false;             // the file names a server section
};

// Reads, decodes and validates the file at path and returns its repositories
// in file order. The first violation ends it, with the texts of the file's
// rules ("configuration file %q does not exist", "invalid JSON %q: %w",
// "config[%d]: missing 'id'", ...); nothing partial is returned.
[[nodiscard]] base::Result<std::vector<Repo>> Load(const std::filesystem::path& path);

// Reads only the server section of the file at path. The first JSON value
// of the file is used and anything after it is ignored. Read and decoding
// errors are returned as they are, without naming the file again.
[[nodiscard]] base::Result<ClientView> LoadClientView(const std::filesystem::path& path);

// Validates an update block by the update rules (URL, channel, component,
// platform, paths, program) and returns it with defaults filled in and
// values trimmed. The result has no SSH block.
[[nodiscard]] base::Result<UpdateConfig> NewUpdateConfig(std::string_view repo_url, std::string_view channel,
                                                         std::string_view component, std::string_view platform,
                                                         std::string_view state_path, std::string_view stage_root,
                                                         std::string_view program);

// Returns the file bytes with the update channel set to channel ("alpha",
// "beta" or "stable"). The very same bytes come back when the enabled update
// block already names that channel. Otherwise the document is written again
// with members sorted by name, two-space indentation and a final line feed,
// every member other than "update" keeping its value. defaults supplies a new
// update block when the file has none. Fails on a bad channel, a document
// that is not an object, a server section that breaks the rules, an update
// block that is switched off, or missing or invalid defaults.
[[nodiscard]] base::Result<std::string> WithUpdateChannel(std::string_view file_bytes, std::string_view channel,
                                                          const std::optional<UpdateConfig>& defaults);

}  // namespace tavrel::config
