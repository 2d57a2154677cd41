// private_acl.hpp: owner-only access to files and folders on Linux.
//
// The system protects private state with access lists that name only the
// current user. Here that is the owner's permission bits plus POSIX ACLs:
// no group or other bits, no named entries, and on folders a default ACL so
// that whatever is created inside later starts owner-only as well.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

// Makes the file or folder at path (symbolic links followed) accessible to
// its owner only: group and other bits and the set-id and sticky bits are
// cleared, the owner keeps read and write (files) or read, write and search
// (folders), extended ACL entries are removed, and a folder gets the default
// ACL user::rwx, group::---, other::---. On a file system without ACL
// support only the mode is changed. Failures carry the errno of the call.
[[nodiscard]] base::Status RestrictToOwner(const std::filesystem::path& path);

// Every party other than the current (effective) user that the object's
// permissions reach, in ACL order, as short descriptions:
//   "owner 1001 (rw-)"   the object belongs to another user
//   "user:alice"         a named user entry (the uid when it has no name)
//   "group 1000 (r--)"   the owning group has permissions
//   "group:staff"        a named group entry
//   "other (r--)"        everyone else has permissions
// and for a folder's default ACL the same with "default " in front. Empty
// when the object is private. Failures of stat or reading the ACL carry the
// errno of the call.
[[nodiscard]] base::Result<std::vector<std::string>> ForeignAccess(const std::filesystem::path& path);

}  // namespace tavrel::winlayer
