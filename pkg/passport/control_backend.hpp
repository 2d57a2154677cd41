// control_backend.hpp: the lock backend that the daemon gives the passport
// manager of every read-write working copy with edit passports.
//
// It never takes a Subversion lock on a bare request: acquisitions, take-overs
// and renewals go through durable lock intents, whose control tickets (arming
// and preparation) are made once, stored with the intent and sent again
// unchanged after a restart, so the user's server can fence each attempt and
// settle or cancel exactly the attempt a crash interrupted. Inspection asks
// the server to expire a run-out passport lock before it reports the lock.
//
// The backend keeps no state between calls: every operation works from its
// fields and the intent it is given, so one value may be shared.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/passport/backend.hpp"

namespace tavrel::passport {

// The lock backend fenced by control tickets. Besides the Backend operations
// it offers release by receipt and the needs-lock listing (those of the plain
// backend, unchanged) and the three durable-intent interfaces.
//
// Messages of its own (returned unchanged to the manager): "control passport
// backend requires a durable lock intent", "control passport requires
// absolute WC and target", "passport intent binding mismatch", "SVN client
// cannot confirm local lock possession", "acquisition backend or actor
// mismatch", "acquisition binding mismatch", "acquisition ticket missing",
// "invalid passport intent lifetime", "fresh passport has replacement data",
// "passport replacement ticket missing", "passport ticket does not match
// intent", "passport intent is not preparing", "passport lock intent is not
// durable", "passport acquisition receipt binding mismatch", "lock command
// completion is not durable", "acquisition settlement is not durable",
// "passport cancellation is not durable"; and the fault
// "passport.replacement_uncertain" when a confirmation or reconciliation
// cannot prove that the working copy holds the intent's lock. The control
// calls add their own failures (no transport, refusals as faults).
class ControlSVNBackend final : public Backend,
                                public ReleaseReceiptBackend,
                                public NeedsLockLister,
                                public IntentBackend,
                                public AcquisitionReceiptBackend,
                                public LockIntentSettler {
 public:
  // Each acquisition carries an ARM_PASSPORT_ACQUISITION ticket sent before
  // the lock is taken, and each passport lock Inspect finds is checked with
  // an EXPIRE_PASSPORT_PATH ticket. The daemon always sets it.
  bool FenceAcquisitions = false;
  // The plain backend's fields: the working copy's Subversion client and the
  // absolute path of the working copy.
  std::shared_ptr<client::Client> Client;
  std::string WC;
  // The repository identifier, a canonical UUID.
  std::string RepoID;
  // This installation's client identifier on the server, a canonical UUID;
  // every lock this client takes shows it as the lock owner.
  std::string ClientID;
  // Where control tickets go; none makes every control call fail with
  // "passport.replacement_unavailable".
  std::shared_ptr<controlclient::Exchanger> Transport;
  // The creation time of the expiry tickets; the real clock when empty.
  std::shared_ptr<base::Clock> Clock;

  // Backend. Inspect reports the path's lock; a passport lock found while
  // fencing is first handed to the server for expiry, then inspected again.
  [[nodiscard]] base::Result<std::optional<passport::Lock>> Inspect(const base::Context& ctx,
                                                                    const std::string& path) override;
  // Always fails: locks are taken only through durable intents.
  [[nodiscard]] LockOutcome Lock(const base::Context& ctx, const std::string& path, const std::string& comment,
                                 bool force) override;
  [[nodiscard]] OutputOutcome Unlock(const base::Context& ctx, const std::string& path) override;

  [[nodiscard]] ReleaseOutcome ReleaseToken(const base::Context& ctx, const std::string& path,
                                            const std::string& token) override;
  [[nodiscard]] base::Result<std::set<std::string>> NeedsLockPaths(const base::Context& ctx,
                                                                   const std::string& wc) override;

  // Every operation below that takes an intent validates it first (with the
  // same path) and returns that failure unchanged; none changes the intent.

  // The new intent in stage "prepare", with its tickets made once: the
  // arming ticket when fencing (and a fresh acquisition identifier in the
  // metadata), the preparation ticket unless mode is "acquire", both created
  // at now. Its validation's failure comes beside it; a failure to build it
  // comes with an empty intent.
  [[nodiscard]] NewIntent NewLockIntent(const std::string& path, const passport::Metadata& metadata,
                                        std::string_view mode, base::WallTime now) override;
  [[nodiscard]] base::Status ValidateLockIntent(const std::string& path, const LockIntent& intent) override;
  // Stage "prepare": sends the preparation ticket, then the arming ticket.
  [[nodiscard]] base::Status PrepareLockIntent(const base::Context& ctx, const std::string& path,
                                               const LockIntent& intent) override;
  // Stage "locking": the lock command on the one path, without stealing.
  [[nodiscard]] OutputOutcome AcquireLockIntent(const base::Context& ctx, const std::string& path,
                                                const LockIntent& intent) override;
  // Stage "locking": the lock command that reports the lock it took, when the
  // client has one; no receipt leaves the outcome to reconciliation.
  [[nodiscard]] LockOutcome AcquireLockIntentReceipt(const base::Context& ctx, const std::string& path,
                                                     const LockIntent& intent) override;
  // The lock that this client holds on the path with the intent's comment,
  // in the repository and in the working copy alike.
  [[nodiscard]] base::Result<passport::Lock> ConfirmLockIntent(const base::Context& ctx, const std::string& path,
                                                               const LockIntent& intent) override;
  // Stage "checking": whether a lock command whose end was not recorded took
  // the lock (the lock), did not (NotCompleted), or left it unprovable (the
  // fault "passport.replacement_uncertain").
  [[nodiscard]] base::Result<ReconcileOutcome> ReconcileCompletedLockIntent(const base::Context& ctx,
                                                                            const std::string& path,
                                                                            const LockIntent& intent) override;
  // Stages "settling" and "canceling" of an armed intent: the arming ticket
  // sent again as SETTLE_PASSPORT_ACQUISITION, identifiers, client, time and
  // payload unchanged.
  [[nodiscard]] base::Status SettleLockIntent(const base::Context& ctx, const std::string& path,
                                              const LockIntent& intent) override;
  // Stage "canceling": withdraws the preparation, when there was one.
  [[nodiscard]] base::Status CancelLockIntent(const base::Context& ctx, const std::string& path,
                                              const LockIntent& intent) override;

 private:
  base::Result<std::string> relative(const std::string& target) const;
  std::string lockComment(const LockIntent& intent) const;
  base::Status validateAcquisition(const LockIntent& intent, const std::string& rel) const;
  base::Status validateReplacement(const LockIntent& intent, const std::string& rel) const;
};

// Whether a lock receipt taken when an acquisition started may still be
// trusted without reading the working copy again: started is set, now is not
// before it, and less than 60 seconds lie between them.
bool acquisitionReceiptFresh(const std::optional<base::WallTime>& started, base::WallTime now);

}  // namespace tavrel::passport
