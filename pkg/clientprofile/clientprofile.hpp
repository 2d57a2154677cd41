// clientprofile.hpp: the per-server client profile and its file.
//
// A profile is what the daemon needs to talk to one of the user's servers:
// identity, SSH transport, this installation's client identifier and key
// files, the service working copy and view document, polling and session
// settings. It is stored owner-only as "client-profile.json" in the server's
// folder (see folders.hpp for the folder layout).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::clientprofile {

// The schema text every profile file carries.
inline constexpr std::string_view kSchema = "tavrel.client-profile/v1";
// The session time-out a zero value stands for.
inline constexpr base::Duration kDefaultSessionTimeout = std::chrono::minutes(30);
// Longest session time-out, in minutes.
inline constexpr int kMaxSessionTimeoutMinutes = 24 * 60;

struct Profile {
  std::string Schema;
  std::string ServerID;
  std::string DisplayName;
  // Host name or address of the server's SSH endpoint.
  std::string Address;
  // A UUID, in any form base::Uuid::Parse accepts; stored as given.
  std::string ClientID;
  // Absolute path of the SSH private key.
  std::string IdentityFile;
  // Absolute path of the pinned known-hosts file.
  std::string KnownHosts;
  int64_t SSHPort = 0;
  // Repository URL of the server's service repository.
  std::string ServiceURL;
  // Absolute path of the local working copy of the service repository.
  std::string ServiceWC;
  // Path of the client view document inside ServiceWC.
  std::string RelativeViewPath;
  // Absolute path of the server's cache folder.
  std::string CachePath;
  base::Duration PollInterval{};
  // Zero means the default of 30 minutes.
  base::Duration SessionTimeout{};

  // Checks the record's rules; the first failing rule wins, with one of:
  //   "client profile schema or server ID is invalid"
  //   "client profile client ID must be UUID"
  //   "client profile paths must be absolute"
  //   "client profile transport is invalid"   (port, poll interval, address, URL)
  //   "client profile view path is invalid"
  // The display name and the session time-out are not examined.
  [[nodiscard]] base::Status Validate() const;

  // The limit for SSH and Subversion conversations with the server: the
  // session time-out, or 30 minutes when it is zero or negative.
  base::Duration SVNTimeout() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Validates the profile and writes it to path atomically and owner-only: the
// folder is made private (privatefile::EnsureDir), the JSON text (two-space
// indentation, final line feed, session_timeout left out when zero or 30
// minutes) goes to ".profile-<random>.tmp" beside it, which is synced,
// hardened and renamed over path. On failure the previous file is untouched
// and the temporary file is gone.
[[nodiscard]] base::Status Store(const std::filesystem::path& path, const Profile& profile);

// Reads one profile file (at most its first 1 MiB), refusing unknown members
// and trailing data, and validates it. Errors: the open failure unchanged
// (test a missing file with base::IsNotExist); "decode client profile: %w";
// "client profile contains trailing data"; "client profile poll interval is
// invalid"; "client profile session timeout is invalid"; the texts of
// Validate.
[[nodiscard]] base::Result<Profile> Load(const std::filesystem::path& path);

// A session time-out given in minutes: 0 gives 30 minutes, 1 to 1440 that
// many minutes; anything else fails with "session timeout must be between 1
// and 1440 minutes".
[[nodiscard]] base::Result<base::Duration> NormalizeSessionTimeout(int64_t minutes);

}  // namespace tavrel::clientprofile
