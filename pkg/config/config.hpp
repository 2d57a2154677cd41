// config.hpp: the daemon's configuration file, config.json.
//
// Load turns the file into the repositories the daemon serves, with every
// rule applied; LoadClientView reads only the server section. Both decode
// strictly: unknown members, wrong JSON types and non-integer literals for
// integer members are refused, and null keeps a member's default.
// WithUpdateChannel is the only code that writes new text for the file.
#pragma once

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

// One commit tier: changes up to max_mb megabytes are committed after
// interval; max_mb 0 is the catch-all and comes last.
struct TierSpec {
  double max_mb = 0;
  Duration interval{0};
};

// One configured repository. Load fills every field except ssh_host_name,
// ssh_port, session_timeout, purpose, sparse, anchor, realm_id,
// owner_realm_id and editing_policy, which the daemon fills later. A zero
// duration or limit means "not set": its consumer applies its own default.
struct Repo {
  std::string id;
  std::string repo_url;
  std::string local_path;  // canonical
  std::string ssh_identity_file;
  std::string ssh_known_hosts;
  std::string ssh_host_name;
  int ssh_port = 0;
  Duration session_timeout{0};
  std::string server_id;
  std::string server_display_name;
  std::string client_role;
  std::string access;  // "rw" or "r"
  std::string purpose;
  bool sparse = false;
  bool anchor = false;
  std::string realm_id;
  std::string owner_realm_id;
  Duration watch_interval{0};
  Duration commit_interval{0};
  int64_t global_slots = 0;
  int64_t max_batch_files = 0;
  double max_batch_mib = 0;
  double backlog_flush_mib = 0;
  Duration shutdown_commit_timeout{0};
  bool lock_first = false;
  bool edit_passports = false;
  std::string editing_policy;
  Duration edit_passport_ttl{0};
  Duration edit_passport_heartbeat{0};
  Duration edit_passport_max_session{0};
  Duration edit_passport_close_grace{0};
  std::vector<std::string> shout_patterns;  // trimmed, non-empty, distinct
  Duration rate_limit_shout{0};
  std::vector<TierSpec> commit_tiers;
  Duration poll_interval{0};
};

// Projected-view settings of the server section.
struct Projection {
  std::string working_copy;
  std::string relative_view_path;
  std::string cache_path;
  Duration interval{0};
};

// The pinned SSH transport of the update distribution. JSON members:
// identity_file, known_hosts, port (left out when 0), host_name (left out
// when empty).
struct UpdateSSHConfig {
  std::string identity_file;
  std::string known_hosts;
  int64_t port = 0;
  std::string host_name;
};

// Where and how updates of the desktop client are fetched.
struct UpdateConfig {
  std::string repo_url;
  std::string channel;
  std::string component;
  std::string platform;
  std::string state_path;
  std::string stage_root;
  std::string svn_program;
  std::optional<UpdateSSHConfig> ssh;

  // Fails when the update transport is unusable: an svn+ssh URL without an
  // SSH block ("config.update.ssh: explicit pinned transport profile
  // required"), SSH paths that are not absolute or hold white space or NUL,
  // or a bad port or host name ("config.update.ssh: invalid host or port").
  [[nodiscard]] base::Status ValidateTransport() const;
};

// The configuration's own server section.
struct ClientView {
  std::string server_id;
  std::string display_name;
  std::string client_role;
  std::string identity_file;  // trimmed and cleaned; empty when not given
  std::string known_hosts;    // as identity_file
  std::optional<Projection> projection;
  std::optional<UpdateConfig> update;  // only for an enabled update block
  bool update_configured = false;      // the file has an update block
  bool configured = false;             // the file names a server section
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
