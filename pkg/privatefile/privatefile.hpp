// privatefile.hpp: files and folders accessible to the current user only.
//
// Client profiles, SSH keys, known-hosts files and similar private stores are
// made owner-only with Harden (or created that way with EnsureDir) and checked
// with Verify, whose failures all wrap ErrNotPrivate.
#pragma once

#include <filesystem>

#include "pkg/base/error.hpp"

namespace tavrel::privatefile {

// "path is not private to the current user": wrapped by every failure of
// Verify that finds someone else with access.
const base::Error& ErrNotPrivate();

// Creates the folder and any missing parents (mode 0700), then hardens the
// folder itself; parents created on the way are not hardened. Stops at the
// first failure, leaving what was created in place.
[[nodiscard]] base::Status EnsureDir(const std::filesystem::path& path);

// Makes the file or folder owner-only: no group or other permissions, no
// extended ACL entries, and for a folder a default ACL under which files
// created inside later are owner-only too. Platform failures are returned
// unchanged.
[[nodiscard]] base::Status Harden(const std::filesystem::path& path);

// Succeeds when nobody but the current user can reach the object. Otherwise
// fails with "<ErrNotPrivate>: <path> grants access to <who>", naming the
// first such party ("owner 1001 (rw-)", "user:alice", "group 1000 (r--)",
// "group:staff", "other (r--)", or one of these after "default " for a
// folder's default ACL). Failures to read the object are returned as the
// platform reported them.
[[nodiscard]] base::Status Verify(const std::filesystem::path& path);

}  // namespace tavrel::privatefile
