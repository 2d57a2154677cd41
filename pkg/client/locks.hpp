// locks.hpp: Subversion locks on working-copy files: lock, unlock, list, observe, confirm, release.
//
// The records of the lock operations of Client (Lock, LockWithComment,
// Unlock, LockInfo, ListLocks, AcquireLock, ReadLockObservation,
// ConfirmLock, ReleaseLock). Each runs the helper's lock,
// unlock and status verbs when the client has a helper path, and the svn
// command line with its XML status otherwise. Lock comments are opaque:
// passed on unchanged and compared byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::client {

// One Subversion lock. Created is zero where the source gives no time.
struct LockInfo {
  std::string Token;
  std::string Owner;
  std::string Comment;
  base::WallTime Created{};
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// An output text together with the outcome of the call: operations that
// report partial progress beside a failure return both.
struct TextOutcome {
  std::string text;
  base::Status err;
};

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

}  // namespace tavrel::client
