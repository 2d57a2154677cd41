// server_profile.hpp: the enrolment target and its per-server state folder.
//
// Every enrolment step names its server by a profile: the local identifier
// (which also names the server's state folder), the SSH address and the
// pinned known-hosts file. All enrolment files of one server live in one
// folder under a state root, named by the same portable encoding as the
// client-profile folder, so the two are one folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::deploy {

struct ServerProfile {
  std::string ID;
  std::string Address;         // host, host:port, [v6]:port, [v6] or a bare v6 literal
  std::string KnownHostsPath;  // absolute

  // Errors: "server profile ID is invalid", "server address is invalid",
  // the split errors of SplitServerAddress, "server port is invalid",
  // "server known_hosts path must be absolute".
  [[nodiscard]] base::Status Validate() const;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits an address without checking the port's value (22 when none).
// Errors: "server address is required", "server address is invalid",
// "server address or port is invalid".
[[nodiscard]] base::Result<HostPort> SplitServerAddress(std::string_view address);

struct NormalizedAddress {
  std::string host;
  int port = 22;
};
// Trims, splits and checks the port (1..65535, else "server port is invalid").
[[nodiscard]] base::Result<NormalizedAddress> NormalizeServerAddress(std::string_view address);

// host:port for dialling, the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The lexically cleaned, trimmed known-hosts path of a profile.
std::string CleanKnownHostsPath(std::string_view path);

// Validates the profile and creates (or re-secures, mode 0700) its state
// folder under the absolute state root. Errors: the profile's, "server state
// root must be absolute", StateDirName's, "create server state root: %w",
// "secure server state root: %w".
[[nodiscard]] base::Result<std::filesystem::path> ProfileStateRoot(const std::filesystem::path& state_root,
                                                                   const ServerProfile& profile);

}  // namespace tavrel::deploy
