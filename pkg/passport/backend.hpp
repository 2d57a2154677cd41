// backend.hpp: the records every part of the edit-passport machinery shares:
// a Subversion lock as a backend sees it, the durable lock intent, the
// passport record, the path-ownership view, and the lock-backend contract
// with its optional capabilities.
//
// The manager never runs Subversion itself; it asks a backend. A backend
// that can release by receipt, list needs-lock paths, or take locks only
// through durable intents offers the further interfaces below, which the
// manager finds with dynamic_cast at each use.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/control/v1/records.hpp"
#include "pkg/passport/comment.hpp"

namespace tavrel::passport {

// A Subversion lock as a backend reports it. A path without a lock has none.
struct Lock {
  std::string Token;
  std::string Owner;  // the Subversion user that holds it
  std::string Comment;
  friend bool operator==(const Lock&, const Lock&) = default;
};

// The lock comment of m: kCommentPrefix followed by the compact JSON of m,
// members in declared order, empty texts left out, times in UTC as RFC 3339
// with up to nine fractional digits. The same metadata always gives the same
// bytes, so a comment recomputed after a reload compares equal.
std::string FormatComment(const Metadata& m);

// Stages of a durable lock intent.
inline constexpr std::string_view kStagePrepare = "prepare";
inline constexpr std::string_view kStageLocking = "locking";
inline constexpr std::string_view kStageChecking = "checking";
inline constexpr std::string_view kStageSettling = "settling";
inline constexpr std::string_view kStageCanceling = "canceling";

// Modes of a durable lock intent.
inline constexpr std::string_view kModeAcquire = "acquire";
inline constexpr std::string_view kModeMigrate = "migrate";
inline constexpr std::string_view kModeRenew = "renew";

// The durable lock intent: stored as the "pending" member of a passport
// while its acquisition, take-over or renewal is under way, so that a
// restart resumes it with the very tickets it sent. Members in the store's
// key order: "acquisition" (left out when absent), "stage", "repo_id",
// "client_id", "path", "mode", "metadata", "ticket" (left out when absent).
struct LockIntent {
  // The ARM_PASSPORT_ACQUISITION ticket; present exactly when the backend
  // fences acquisitions.
  std::optional<control::v1::Ticket> Acquisition;
  std::string Stage;
  std::string RepoID;
  std::string ClientID;
  std::string Path;  // relative to the working copy, "/"-separated
  std::string Mode;
  passport::Metadata Metadata;
  // The PREPARE_PASSPORT_REPLACEMENT ticket; present exactly when the mode
  // is not "acquire".
  std::optional<control::v1::Ticket> Ticket;
};

// Passport states.
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateReleasing = "releasing";
inline constexpr std::string_view kStateLost = "lost";
inline constexpr std::string_view kStateExpired = "expired";

// One edit passport: a time-limited lease on one file, backed by a
// Subversion lock whose comment carries its metadata. Members in the store's
// key order ("path", "passport_id", "instance_uid", "realm_id" (left out
// when empty), "fencing_token", "issued_at", "last_heartbeat_at",
// "expires_at", "hard_expires_at", "close_after" (always written; the zero
// time when unset), "state", "pending" (left out when absent)).
struct Passport {
  std::string Path;  // cleaned absolute local path; the record's key
  std::string PassportID;
  std::string InstanceUID;
  std::string RealmID;
  std::string FencingToken;  // empty only while pending
  base::WallTime IssuedAt{};
  base::WallTime LastHeartbeatAt{};
  base::WallTime ExpiresAt{};      // soft expiry
  base::WallTime HardExpiresAt{};  // never moves
  std::optional<base::WallTime> CloseAfter;
  std::string State;
  std::optional<LockIntent> Pending;
};

// The server-side lock observed on one path.
struct OwnershipHold {
  std::string Token;
  std::string RealmID;
  std::string Owner;
  std::string Comment;
};

// Who owns and holds the paths of a working copy, as the server says.
// Paths are relative to the working copy with "/" separators; a missing
// entry reads as empty values.
struct OwnershipView {
  std::map<std::string, std::string> Owners;
  std::map<std::string, OwnershipHold> Holds;
  std::optional<base::WallTime> ObservedAt;
};

// What a backend's lock call gives: the lock now on the path (or none), the
// command output, and the outcome.
struct LockOutcome {
  std::optional<passport::Lock> Lock;
  std::string Output;
  base::Status Err;
};

// What a backend's unlock, or an intent's lock command, gives.
struct OutputOutcome {
  std::string Output;
  base::Status Err;
};

// A release by token: the receipt (none when the backend cannot give one),
// the command output, and the outcome.
struct ReleaseOutcome {
  std::optional<client::LockReleaseReceipt> Receipt;
  std::string Output;
  base::Status Err;
};

// The contract every lock backend meets. Paths are absolute local paths of
// the target file.
class Backend {
 public:
  virtual ~Backend() = default;
  // The path's current lock, or none.
  [[nodiscard]] virtual base::Result<std::optional<passport::Lock>> Inspect(const base::Context& ctx,
                                                                            const std::string& path) = 0;
  // Locks the path with comment; force takes an existing lock over.
  [[nodiscard]] virtual LockOutcome Lock(const base::Context& ctx, const std::string& path, const std::string& comment,
                                         bool force) = 0;
  [[nodiscard]] virtual OutputOutcome Unlock(const base::Context& ctx, const std::string& path) = 0;
};

// Release by receipt.
class ReleaseReceiptBackend {
 public:
  virtual ~ReleaseReceiptBackend() = default;
  [[nodiscard]] virtual ReleaseOutcome ReleaseToken(const base::Context& ctx, const std::string& path,
                                                    const std::string& token) = 0;
};

// The lock-requiring paths of a working copy, relative with "/" separators.
class NeedsLockLister {
 public:
  virtual ~NeedsLockLister() = default;
  [[nodiscard]] virtual base::Result<std::set<std::string>> NeedsLockPaths(const base::Context& ctx,
                                                                           const std::string& wc) = 0;
};

// What reconciling a lock command whose completion was not recorded finds:
// the lock (when it completed), or not-completed.
struct ReconcileOutcome {
  std::optional<passport::Lock> Lock;
  bool NotCompleted = false;
};

// Durable lock intents: a backend offering these takes locks only through
// them.
class IntentBackend {
 public:
  virtual ~IntentBackend() = default;
  // Runs the lock command of an intent in stage "locking".
  [[nodiscard]] virtual OutputOutcome AcquireLockIntent(const base::Context& ctx, const std::string& path,
                                                        const LockIntent& intent) = 0;
  [[nodiscard]] virtual base::Status CancelLockIntent(const base::Context& ctx, const std::string& path,
                                                      const LockIntent& intent) = 0;
  [[nodiscard]] virtual base::Result<passport::Lock> ConfirmLockIntent(const base::Context& ctx,
                                                                       const std::string& path,
                                                                       const LockIntent& intent) = 0;
  // The new intent; its validation's failure comes beside it (the intent is
  // empty when it could not be built at all).
  struct NewIntent {
    LockIntent Intent;
    base::Status Err;
  };
  [[nodiscard]] virtual NewIntent NewLockIntent(const std::string& path, const passport::Metadata& metadata,
                                                std::string_view mode, base::WallTime now) = 0;
  [[nodiscard]] virtual base::Status PrepareLockIntent(const base::Context& ctx, const std::string& path,
                                                       const LockIntent& intent) = 0;
  [[nodiscard]] virtual base::Result<ReconcileOutcome> ReconcileCompletedLockIntent(const base::Context& ctx,
                                                                                    const std::string& path,
                                                                                    const LockIntent& intent) = 0;
  [[nodiscard]] virtual base::Status ValidateLockIntent(const std::string& path, const LockIntent& intent) = 0;
};

// A lock command that reports the lock it took.
class AcquisitionReceiptBackend {
 public:
  virtual ~AcquisitionReceiptBackend() = default;
  [[nodiscard]] virtual LockOutcome AcquireLockIntentReceipt(const base::Context& ctx, const std::string& path,
                                                             const LockIntent& intent) = 0;
};

// Settlement of an armed acquisition.
class LockIntentSettler {
 public:
  virtual ~LockIntentSettler() = default;
  [[nodiscard]] virtual base::Status SettleLockIntent(const base::Context& ctx, const std::string& path,
                                                      const LockIntent& intent) = 0;
};

}  // namespace tavrel::passport
