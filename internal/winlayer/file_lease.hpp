// file_lease.hpp: cross-process leases on a file, in place of share modes.
//
// The system keeps files in use by opening them with restricted sharing: a
// file opened without sharing cannot be opened again, a file opened with
// read/write sharing can be opened by any number of sharers. On Linux the
// same rules come from flock() on an open descriptor (never fcntl locks,
// which would not see flock holders and vanish when any descriptor of the
// file closes). A lease is tied to the open file description, so a copy of
// the descriptor inherited by a child keeps the lease alive after the opener
// has closed its own.
#pragma once

#include <filesystem>

#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::winlayer {

enum class LeaseMode {
  kShared,     // coexists with other shared leases
  kExclusive,  // only while nobody else holds the file
};

// The lease is held by someone else in a conflicting mode (the sharing
// violation of a share-mode open): "file lease is busy".
const base::Error& ErrLeaseBusy();

// Opens path for reading and writing (created 0600 when missing; a symbolic
// link is refused, not followed) and takes the lease without waiting. The
// descriptor is close-on-exec; closing it (and every inherited copy) ends the
// lease. Failures: ErrLeaseBusy when another holder conflicts, else
// "open <path>: <strerror>" / "lock <path>: <strerror>" with the errno.
[[nodiscard]] base::Result<base::UniqueFd> OpenFileLease(const std::filesystem::path& path, LeaseMode mode);

// Takes the lease on a descriptor the caller opened (an existing file that
// must not be created), without waiting. Failures as OpenFileLease.
[[nodiscard]] base::Status LockFileLease(int fd, const std::filesystem::path& path, LeaseMode mode);

}  // namespace tavrel::winlayer
