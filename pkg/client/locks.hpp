// locks.hpp: Subversion locks on working-copy files: lock, unlock, list, observe, confirm, release.
//
// The lock operations of Client (Lock, LockWithComment, Unlock, LockInfo)
// and five optional one-method capabilities. Each runs the helper's lock,
// unlock and status verbs when the client has a helper path, and the svn
// command line with its XML status otherwise. Lock comments are opaque:
// passed on unchanged and compared byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"

namespace tavrel::client {

// One locked path of a working copy.
struct LockEntry {
  // Relative to the working-copy root. The system's separator for these
  // entries is the backslash; on Linux a backslash is part of a file name,
  // so entries keep "/" as separator (see the report in locks.cpp).
  std::string Path;
  client::LockInfo Lock;
  std::string LocalItem;   // item status word, such as "normal"
  std::string LocalProps;  // property status word
  friend bool operator==(const LockEntry&, const LockEntry&) = default;
};

// The lock whose token the working copy holds, and the repository's lock.
struct LockObservation {
  std::optional<client::LockInfo> Local;
  std::optional<client::LockInfo> Remote;
};

// The answer of a release with receipt: the token given and "released" or
// "not-held".
struct LockReleaseReceipt {
  std::string Token;
  std::string State;
};

// One row of a helper lock or unlock answer.
struct NativePathResult {
  std::string Path;  // relative, "/" separators
  bool OK = false;
  std::optional<std::string> Error;
  std::optional<client::LockInfo> Acquired;  // not serialised
};

// The failure of a lock or unlock call in which at least one row failed; it
// carries every row gathered so far. Find it with base::As<NativePathFailure>.
struct NativePathFailure {
  std::string Verb;
  std::vector<NativePathResult> Results;
  // "native SVN <verb>: <path>: <error>; ..." over the failed rows.
  std::string Text() const;
  base::Error Err() const;
};

// An acquisition: the acquired lock (when the helper reported it), the
// output text and the outcome.
struct LockAcquisition {
  std::optional<client::LockInfo> Lock;
  std::string Output;
  base::Status Err;
};

// A release with receipt: the receipt (none when this client cannot give
// one), the output text and the outcome.
struct LockRelease {
  std::optional<LockReleaseReceipt> Receipt;
  std::string Output;
  base::Status Err;
};

class LockLister {
 public:
  virtual ~LockLister() = default;
  // Every lock of the working copy at root. Helper road: the repository's
  // locks; command line: the repository's lock, else the working copy's.
  [[nodiscard]] virtual base::Result<std::vector<LockEntry>> ListLocks(const base::Context& ctx,
                                                                       const std::string& root) = 0;
};

class LockAcquirer {
 public:
  virtual ~LockAcquirer() = default;
  // Locks one path with comment. With the helper, the acquired lock is
  // returned when the helper reports it; its comment must equal comment
  // byte for byte and comment must not be empty ("acquisition receipt
  // comment mismatch"); more or fewer rows than one: "acquisition requires
  // one receipt".
  [[nodiscard]] virtual LockAcquisition AcquireLock(const base::Context& ctx, const std::string& wc,
                                                    const std::string& path, const std::string& comment) = 0;
};

class LockObservationReader {
 public:
  virtual ~LockObservationReader() = default;
  // The working copy's and the repository's lock of one versioned file.
  [[nodiscard]] virtual base::Result<LockObservation> ReadLockObservation(const base::Context& ctx,
                                                                          const std::string& wc,
                                                                          const std::string& path) = 0;
};

class LockReceiptReader {
 public:
  virtual ~LockReceiptReader() = default;
  // The repository lock of path when both locks exist with equal tokens and
  // owners and both comments equal comment (not empty); otherwise none and
  // no error.
  [[nodiscard]] virtual base::Result<std::optional<client::LockInfo>> ConfirmLock(const base::Context& ctx,
                                                                                  const std::string& wc,
                                                                                  const std::string& path,
                                                                                  const std::string& comment) = 0;
};

class LockReleaser {
 public:
  virtual ~LockReleaser() = default;
  // Releases path's lock only while the working copy still holds token.
  // The command line, or a helper without "unlock_token_receipt_v1", gives
  // no receipt and no error. Refusals: "invalid unlock token", "unlock
  // requires one WC path", "unlock receipt binding mismatch".
  [[nodiscard]] virtual LockRelease ReleaseLock(const base::Context& ctx, const std::string& wc,
                                                const std::string& path, const std::string& token) = 0;
};

}  // namespace tavrel::client
