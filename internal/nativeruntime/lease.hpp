// lease.hpp: the per-user runtime cache, its leases, pins and sweep.
//
// Unpacked runtimes live in <cache>/managed-v1/<ID>. A process that uses a
// runtime holds its pin file (.pin-<ID>) shared; every helper process started
// from a runtime inherits a pin of its own, so the runtime stays in use as
// long as the helper runs. The guard file (.guard) serialises unpacking,
// pinning and sweeping across all processes of the user. The sweep removes
// runtime and staging folders that nobody holds, never leaving the managed
// folder and never following a link.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::nativeruntime {

// An unpacked runtime in use: its helper's path and the open pin.
class Lease {
 public:
  Lease() = default;
  Lease(std::filesystem::path path, base::UniqueFd pin) : path_(std::move(path)), pin_(std::move(pin)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;

  // The absolute path of the helper executable in the runtime folder.
  const std::filesystem::path& Path() const { return path_; }
  // Closes the pin; the runtime may then be swept once no helper holds it.
  void Close() { pin_.Reset(); }

 private:
  std::filesystem::path path_;
  base::UniqueFd pin_;
};

// Unpacks (or reuses and verifies) the runtime of archive under
// cache/managed-v1 while holding the guard (waiting for it as long as ctx
// lives), and returns a Lease holding the runtime's pin shared. Failures:
// "runtime cache must be absolute", the context's error while waiting, the
// errors of Ensure, and lease errors.
[[nodiscard]] base::Result<Lease> Acquire(const base::Context& ctx, const std::filesystem::path& cache,
                                          std::string_view archive);

// Called after the pinned child has ended.
using PinRelease = std::function<void()>;

// Pins the runtime that cmd's program lies in for the life of the child:
// takes the runtime's pin shared and adds it to cmd.extra_fds, so the child
// inherits its own copy. The returned function closes this process's copy; call
// it once the child has started and ended (or will never start). A program
// that does not lie in <managed-v1>/<runtime>/ gets a release that does
// nothing. Failures: "invalid managed runtime identity", the deadline error
// when the guard is not free within 30 seconds, "native runtime requires a
// plain directory: %s", "managed helper is not regular", lease errors.
[[nodiscard]] base::Result<PinRelease> PinCommand(base::ProcessSpec& cmd);

struct SweepResult {
  int removed = 0;
  // Every failure of the pass, joined; Ok when all went well.
  base::Status err;
};

// One pass over cache/managed-v1: removes every runtime folder whose pin file
// exists and is held by nobody, and every staging folder, provided their
// contents are only the files a runtime can hold. Skips the pass when another
// process holds the guard. Failures of one folder do not stop the others:
// "unrecognized runtime contents; kept", pin and removal errors, the
// context's error when it ends during the pass.
[[nodiscard]] SweepResult Sweep(const base::Context& ctx, const std::filesystem::path& cache);

namespace detail {

// A runtime lease is held by someone else: "runtime is in use".
const base::Error& ErrLeaseBusy();

// Takes the lease of a pin or guard file without waiting. Failures: "native
// runtime requires a plain directory: %s" for its folder, "runtime lease is
// not a regular file", ErrLeaseBusy, open errors.
[[nodiscard]] base::Result<base::UniqueFd> LeaseFile(const std::filesystem::path& path, bool exclusive);

// Takes the guard of a managed folder, trying again every 20 milliseconds
// until it is free or ctx ends (then the context's error).
[[nodiscard]] base::Result<base::UniqueFd> Guard(const base::Context& ctx, const std::filesystem::path& managed);

// The platform's lease: a flock of the file (winlayer).
[[nodiscard]] base::Result<base::UniqueFd> PlatformLease(const std::filesystem::path& path, bool exclusive);

// Gives fd to the child of cmd as an inherited descriptor of its own number.
[[nodiscard]] base::Status InheritLease(base::ProcessSpec& cmd, int fd);

}  // namespace detail

}  // namespace tavrel::nativeruntime
