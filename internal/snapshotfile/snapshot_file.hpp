// snapshot_file.hpp: whole-file reads and atomic replacement of small state files.
//
// Readers and the writer of one file meet at a per-path gate inside the
// process: any number of ReadFile calls run together, a Replace excludes them.
// Paths that differ only in spelling (letter case, "." and ".." elements,
// duplicate separators) share one gate. Other processes are met only through
// the rename retries of Replace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::snapshotfile {

// The whole content of the file at path, read while holding the path's gate
// shared, through base::ReadFileLimited with the record's cap max_bytes (a
// link, a pipe or anything but a regular file is refused). Errors are those
// of opening and reading ("open <path>: ...", "read <path>: ...", with their
// errno as SystemError payload) and "<path>: file exceeds %d bytes".
[[nodiscard]] base::Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes);

// Renames temporary over destination (replacing an existing destination)
// while holding the destination's gate exclusively. The folder is not
// synced here: the one caller, base::WriteFileAtomic's replace step, syncs it
// after the rename and reports a failure of that sync. A rename refused with EBUSY, ETXTBSY or EACCES
// (another program holding the file) is retried up to 20 attempts, 5 ms
// apart; any other failure is returned at once. The error is
// "rename <temporary> <destination>: ..." with its errno as payload. On
// failure the temporary file is left where it is.
[[nodiscard]] base::Status Replace(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// The gate key of a path: absolute (unchanged when that fails), lexically
// cleaned and lower-cased.
std::string PathKey(const std::filesystem::path& path);

namespace testing {

// Replaces the rename system call of Replace. The function returns 0 or an
// errno value; an empty function restores the real rename. Not thread-safe
// against running Replace calls.
using RenameFunc = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
void SetRenameForTesting(RenameFunc fn);

// The real rename, for hooks that delegate to it.
int RealRename(const std::filesystem::path& from, const std::filesystem::path& to);

// Number of gates in the table (gates exist only while held or waited for).
size_t GateCount();

}  // namespace testing

}  // namespace tavrel::snapshotfile
