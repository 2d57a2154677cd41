// xattr_dir.hpp: finding a temporary folder whose file system keeps user
// extended attributes.
//
// Part of the shared Subversion test rig (tavrel::svntest). The system keeps
// per-file side data in "user." extended attributes, which tmpfs (a common
// /tmp) may refuse; fixtures that need them create their folders under
// XattrTempParent().
#pragma once

#include <filesystem>

#include "pkg/base/error.hpp"

namespace tavrel::svntest {

// True when a file created in folder can carry a "user." extended attribute
// (checked by setting and reading one on a probe file that is removed
// again). False when the folder is missing or not writable.
bool SupportsUserXattrs(const std::filesystem::path& folder);

// The first of $TMPDIR, /var/tmp and /tmp that supports user extended
// attributes. Fails with "no temporary folder with user extended attributes
// (tried ...)" when none does.
[[nodiscard]] base::Result<std::filesystem::path> XattrTempParent();

}  // namespace tavrel::svntest
