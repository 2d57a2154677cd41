/*
 * Takes and replaces Subversion locks through intents whose tickets are sent to the control
 * service, so that an interrupted attempt can be resumed, checked, settled or cancelled.
 * NewLockIntent builds the intent and its tickets. Preparing sends them, the lock command runs in
 * stage "locking", its result is reconciled in "checking", and "settling" or "canceling" closes
 * the attempt; the caller must move the stage on before each of these calls. The comment computed
 * from the metadata ties the steps together: the arming ticket carries it, the lock is taken with
 * it, and a lock read back must match it exactly. Unlocking, release by token and needs-lock
 * listing go straight to a plain SVNBackend.
 */
#include "pkg/passport/control_backend.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/passport.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/comment.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/needs_lock.hpp"
#include "pkg/passport/svn_backend.hpp"

namespace tavrel::passport {

namespace v1 = control::v1;

namespace {

const errcat::Key kFencedUncertainKey{"passport.replacement_uncertain"};

// The answer where a lock can be neither proved nor ruled out: a confirmation that does not match
// the intent, or a matching server lock that the working copy does not hold.
base::Error FencedUncertain() { return errcat::New(kFencedUncertainKey).Err(); }

// The stage is a text that may come back from the store, so it can hold a value this code does not
// know. A new stage must be added here too, or ValidateLockIntent refuses every intent in it.
bool FencedKnownStage(std::string_view stage) {
  return stage == kStagePrepare || stage == kStageLocking || stage == kStageChecking || stage == kStageSettling ||
         stage == kStageCanceling;
}

// Serves for ticket identifiers and for AcquisitionID, which validateAcquisition requires to parse
// as a UUID.
std::string FencedNewID() { return base::Uuid::NewRandom().String(); }

// Compares what a replacement ticket binds, field by field. A field added to the payload must be
// added here, or two payloads that differ only in it would count as the same.
bool FencedSameReplacement(const v1::PreparePassportReplacementPayload& a,
                           const v1::PreparePassportReplacementPayload& b) {
  return a.RepoID == b.RepoID && a.Path == b.Path && a.ObservedLockID == b.ObservedLockID &&
         a.PassportID == b.PassportID && a.InstanceUID == b.InstanceUID && a.Mode == b.Mode;
}

// The lock a receipt or a confirmation proves: a token, this client as the
// owner, and exactly the intent's comment.
bool FencedProvesLock(const client::LockInfo& lock, const std::string& owner, const std::string& comment) {
  // Callers pass the intent's client ID as owner, so the Subversion user holding the lock must
  // have exactly that name.
  return !lock.Token.empty() && lock.Owner == owner && lock.Comment == comment;
}

// Filled by position, in the order Token, Owner, Comment; all three are texts, so a swap would
// still compile.
passport::Lock FencedLockOf(const client::LockInfo& info) { return {info.Token, info.Owner, info.Comment}; }

}  // namespace

// Gives the path that intents and tickets carry: with WC "/work/wc", the target
// "/work/wc/art/a.png" becomes "art/a.png". Both must be absolute, or the result would depend on
// the current directory.
base::Result<std::string> ControlSVNBackend::relative(const std::string& target) const {
  if (!base::IsAbsPath(WC) || !base::IsAbsPath(target)) {
    return base::Fail("control passport requires absolute WC and target");
  }
  // The separator is already "/". A backslash is part of a file name here,
  // so it is kept: turning it into "/" would fence another path than the one
  // locked, while kept, the ticket rules refuse the name.
  return detail::relPath(WC, target);
}

// Computed anew from the metadata instead of being stored, so the metadata must stay unchanged
// once the arming ticket exists.
std::string ControlSVNBackend::lockComment(const LockIntent& intent) const { return FormatComment(intent.Metadata); }

base::Result<std::optional<passport::Lock>> ControlSVNBackend::Inspect(const base::Context& ctx,
                                                                       const std::string& path) {
  SVNBackend plain(Client, WC);
  auto lock = plain.Inspect(ctx, path);
  // The first reading stands when it failed, found no lock, or acquisitions are not fenced.
  if (!lock || !lock->has_value() || !FenceAcquisitions) return lock;
  // A foreign lock is returned as found; no expiry is requested for it.
  if (!ParseComment((*lock)->Comment)) return lock;

  // A passport lock, ours included: the server decides whether it has run
  // out and removes it if so; the second inspection shows the outcome.
  const std::string rel = TAVREL_TRY(relative(path));
  const std::shared_ptr<base::Clock>& clock = Clock ? Clock : base::Clock::Real();
  // The empty comment leaves the request bound to repository and path alone, unlike the arming
  // ticket, which carries the full lock comment.
  const v1::PassportExecutionPayload payload{.RepoID = RepoID, .Path = rel, .Comment = ""};
  auto ticket = TAVREL_TRY(
      v1::NewTicket(FencedNewID(), FencedNewID(), v1::kExpirePassportPath, ClientID, payload, clock->WallNow()));
  // A failed request fails the whole inspection; the first reading is not returned, as the server
  // may already have removed that lock.
  TAVREL_TRY(controlclient::PassportExecution(ctx, Transport.get(), ticket));
  return plain.Inspect(ctx, path);
}

// Refuses before any Subversion command: a lock taken here would have no intent from which a
// restart could resume or cancel it.
LockOutcome ControlSVNBackend::Lock(const base::Context&, const std::string&, const std::string&, bool) {
  return {std::nullopt, "", base::Fail("control passport backend requires a durable lock intent")};
}

OutputOutcome ControlSVNBackend::Unlock(const base::Context& ctx, const std::string& path) {
  return SVNBackend(Client, WC).Unlock(ctx, path);
}

ReleaseOutcome ControlSVNBackend::ReleaseToken(const base::Context& ctx, const std::string& path,
                                               const std::string& token) {
  return SVNBackend(Client, WC).ReleaseToken(ctx, path, token);
}

base::Result<std::set<std::string>> ControlSVNBackend::NeedsLockPaths(const base::Context& ctx, const std::string& wc) {
  return SVNBackend(Client, WC).NeedsLockPaths(ctx, wc);
}

// Sends nothing, so the caller can store the intent before its tickets go out. Mode and fencing
// decide the tickets: a fenced "acquire" has only Acquisition, a fenced "renew" has both, an
// unfenced "renew" has only Ticket, and an unfenced "acquire" has neither.
IntentBackend::NewIntent ControlSVNBackend::NewLockIntent(const std::string& path, const passport::Metadata& metadata,
                                                          std::string_view mode, base::WallTime now) {
  auto rel = relative(path);
  if (!rel) return {LockIntent{}, base::Fail(rel.error())};

  LockIntent intent;
  intent.Stage = std::string(kStagePrepare);
  intent.RepoID = RepoID;
  intent.ClientID = ClientID;
  intent.Path = *rel;
  intent.Mode = std::string(mode);
  intent.Metadata = metadata;
  // Must come before lockComment below, because the ID is part of the comment that the arming
  // ticket binds.
  if (FenceAcquisitions) intent.Metadata.AcquisitionID = FencedNewID();

  if (FenceAcquisitions) {
    const v1::PassportExecutionPayload payload{.RepoID = RepoID, .Path = *rel, .Comment = lockComment(intent)};
    auto ticket = v1::NewTicket(FencedNewID(), FencedNewID(), v1::kArmPassportAcquisition, ClientID, payload, now);
    if (!ticket) return {LockIntent{}, base::Fail(ticket.error())};
    intent.Acquisition = std::move(*ticket);
  }
  if (mode != kModeAcquire) {
    const v1::PreparePassportReplacementPayload payload{.RepoID = RepoID,
                                                        .Path = *rel,
                                                        .ObservedLockID = intent.Metadata.PreviousToken,
                                                        .PassportID = intent.Metadata.PassportID,
                                                        .InstanceUID = intent.Metadata.InstanceUID,
                                                        .Mode = std::string(mode)};
    auto ticket = v1::NewTicket(FencedNewID(), FencedNewID(), v1::kPreparePassportReplacement, ClientID, payload, now);
    if (!ticket) return {LockIntent{}, base::Fail(ticket.error())};
    intent.Ticket = std::move(*ticket);
  }
  // Validated ahead of the return: the braces there are filled left to right, so validating inside
  // them would read an intent already moved from.
  base::Status valid = ValidateLockIntent(path, intent);
  return {std::move(intent), std::move(valid)};
}

base::Status ControlSVNBackend::validateAcquisition(const LockIntent& intent, const std::string& rel) const {
  if (!intent.Acquisition) {
    // An attempt without the ticket must look unfenced throughout: an AcquisitionID shows that one
    // was armed, and "settling" would have nothing to send. "canceling" passes, since an unfenced
    // replacement can be cancelled too.
    if (!intent.Metadata.AcquisitionID.empty() || intent.Stage == kStageSettling) {
      return base::Fail("acquisition ticket missing");
    }
    return base::Ok();
  }
  const v1::Ticket& arming = *intent.Acquisition;
  // An armed intent reloaded by a backend with fencing off is refused here.
  if (!FenceAcquisitions || arming.Type != v1::kArmPassportAcquisition || arming.ClientID != intent.ClientID) {
    return base::Fail("acquisition backend or actor mismatch");
  }
  TAVREL_TRY(v1::Validate(arming));
  TAVREL_TRY(base::Uuid::Parse(intent.Metadata.AcquisitionID));
  v1::PassportExecutionPayload payload;
  TAVREL_TRY(v1::DecodePayload(arming.Payload, payload));
  if (payload.RepoID != intent.RepoID || payload.Path != rel) return base::Fail("acquisition binding mismatch");
  // Compared byte for byte. If ExpiresAt moved from 10:15 to 10:20 after arming, the recomputed
  // comment would differ and the intent would be refused.
  if (payload.Comment != lockComment(intent)) return base::Fail("acquisition binding mismatch");
  return base::Ok();
}

base::Status ControlSVNBackend::validateReplacement(const LockIntent& intent, const std::string& rel) const {
  const Metadata& m = intent.Metadata;
  if (intent.Mode == kModeAcquire) {
    // A fresh lock replaces nothing, so either a ticket or a previous token contradicts the mode.
    if (intent.Ticket || !m.PreviousToken.empty()) return base::Fail("fresh passport has replacement data");
    // The payload rules check the identifiers and the path's form; the lock
    // and mode stand in for the ones a fresh passport does not have.
    const v1::PreparePassportReplacementPayload probe{.RepoID = intent.RepoID,
                                                      .Path = rel,
                                                      .ObservedLockID = "validation-only",
                                                      .PassportID = m.PassportID,
                                                      .InstanceUID = m.InstanceUID,
                                                      .Mode = std::string(kModeRenew)};
    return v1::Validate(probe);
  }
  // What the ticket must say, rebuilt from the intent. A ticket can be well formed and still
  // belong to another path, lock or mode, which the comparison below catches.
  const v1::PreparePassportReplacementPayload expected{.RepoID = intent.RepoID,
                                                       .Path = rel,
                                                       .ObservedLockID = m.PreviousToken,
                                                       .PassportID = m.PassportID,
                                                       .InstanceUID = m.InstanceUID,
                                                       .Mode = intent.Mode};
  TAVREL_TRY(v1::Validate(expected));
  if (!intent.Ticket) return base::Fail("passport replacement ticket missing");
  const v1::Ticket& preparation = *intent.Ticket;
  TAVREL_TRY(v1::Validate(preparation));
  v1::PreparePassportReplacementPayload payload;
  TAVREL_TRY(v1::DecodePayload(preparation.Payload, payload));
  if (preparation.Type != v1::kPreparePassportReplacement || preparation.ClientID != intent.ClientID ||
      !FencedSameReplacement(payload, expected)) {
    return base::Fail("passport ticket does not match intent");
  }
  return base::Ok();
}

// Runs ahead of every step that acts on an intent, so a reloaded or altered one is refused before
// a request or lock command goes out. It sends nothing itself and can be repeated.
base::Status ControlSVNBackend::ValidateLockIntent(const std::string& path, const LockIntent& intent) {
  const std::string rel = TAVREL_TRY(relative(path));
  // The null test matters beyond this method: AcquireLockIntent dereferences Client without
  // testing it again.
  if (Client == nullptr || intent.RepoID != RepoID || intent.ClientID != ClientID || intent.Path != rel) {
    return base::Fail("passport intent binding mismatch");
  }
  if (!FencedKnownStage(intent.Stage)) return base::Fail("passport intent binding mismatch");
  // Required in every stage, so that no lock is taken which could not be confirmed afterwards;
  // ConfirmLockIntent relies on this and does not test its reader.
  if (client::Offering(Client.get(), client::Operation::kConfirmLock) == nullptr) {
    return base::Fail("SVN client cannot confirm local lock possession");
  }
  TAVREL_TRY(validateAcquisition(intent, rel));
  TAVREL_TRY(base::Uuid::Parse(intent.ClientID));
  TAVREL_TRY(base::Uuid::Parse(intent.RepoID));
  TAVREL_TRY(base::Uuid::Parse(intent.Metadata.PassportID));
  TAVREL_TRY(base::Uuid::Parse(intent.Metadata.InstanceUID));
  const Metadata& m = intent.Metadata;
  // Requires issue < soft expiry <= hard expiry. With issue at 10:00, 10:15 for both expiries
  // passes; a soft expiry of 10:00, or a hard one of 10:10 after a soft 10:15, fails. Presence is
  // tested first because the comparisons dereference the optionals.
  if (!m.IssuedAt || !m.ExpiresAt || !m.HardExpiresAt || *m.ExpiresAt <= *m.IssuedAt ||
      *m.HardExpiresAt < *m.ExpiresAt) {
    return base::Fail("invalid passport intent lifetime");
  }
  return validateReplacement(intent, rel);
}

base::Status ControlSVNBackend::PrepareLockIntent(const base::Context& ctx, const std::string& path,
                                                  const LockIntent& intent) {
  TAVREL_TRY(ValidateLockIntent(path, intent));
  if (intent.Stage != kStagePrepare) return base::Fail("passport intent is not preparing");
  // The replacement is prepared before the acquisition is armed; if it fails, the arming ticket is
  // not sent. Both tickets are the stored ones, so a retry repeats the same requests.
  if (intent.Ticket) TAVREL_TRY(controlclient::PreparePassportReplacement(ctx, Transport.get(), *intent.Ticket));
  // With nothing to arm, a context that has ended must still come back as a failure.
  if (!intent.Acquisition) return ctx.Err();
  return controlclient::PassportExecution(ctx, Transport.get(), *intent.Acquisition);
}

OutputOutcome ControlSVNBackend::AcquireLockIntent(const base::Context& ctx, const std::string& path,
                                                   const LockIntent& intent) {
  if (auto valid = ValidateLockIntent(path, intent); !valid) return {"", std::move(valid)};
  // The stage must say "locking" before the command runs, so that a restart knows a lock may have
  // been taken.
  if (intent.Stage != kStageLocking) return {"", base::Fail("passport lock intent is not durable")};
  // Without force Subversion refuses a path someone else has locked, so this command does not
  // steal a lock.
  client::TextOutcome out = Client->LockWithComment(ctx, WC, {path}, lockComment(intent), /*force=*/false);
  return {std::move(out.text), std::move(out.err)};
}

LockOutcome ControlSVNBackend::AcquireLockIntentReceipt(const base::Context& ctx, const std::string& path,
                                                        const LockIntent& intent) {
  if (auto valid = ValidateLockIntent(path, intent); !valid) return {std::nullopt, "", std::move(valid)};
  if (intent.Stage != kStageLocking) return {std::nullopt, "", base::Fail("passport lock intent is not durable")};
  auto* acquirer = client::Offering(Client.get(), client::Operation::kAcquireLock);
  if (acquirer == nullptr) {
    // The client cannot report the lock it takes, so even a success gives none here and the caller
    // has to confirm it separately.
    OutputOutcome out = AcquireLockIntent(ctx, path, intent);
    return {std::nullopt, std::move(out.Output), std::move(out.Err)};
  }
  const std::string comment = lockComment(intent);
  client::LockAcquisition acq = acquirer->AcquireLock(ctx, WC, path, comment);
  // Err is a status that tests true on success, so this is the failure branch.
  if (!acq.Err) return {std::nullopt, std::move(acq.Output), std::move(acq.Err)};
  // If the context ended during the command, the lock may exist, but it is not reported as held.
  if (auto done = ctx.Err(); !done) return {std::nullopt, std::move(acq.Output), std::move(done)};
  // Success without a lock means unproved, not failed.
  if (!acq.Lock) return {std::nullopt, std::move(acq.Output), base::Ok()};
  if (!FencedProvesLock(*acq.Lock, intent.ClientID, comment)) {
    return {std::nullopt, std::move(acq.Output), base::Fail("passport acquisition receipt binding mismatch")};
  }
  return {FencedLockOf(*acq.Lock), std::move(acq.Output), base::Ok()};
}

base::Result<passport::Lock> ControlSVNBackend::ConfirmLockIntent(const base::Context& ctx, const std::string& path,
                                                                  const LockIntent& intent) {
  TAVREL_TRY(ValidateLockIntent(path, intent));
  // Validation has made sure the client confirms locks.
  auto* reader = client::Offering(Client.get(), client::Operation::kConfirmLock);
  const std::string comment = lockComment(intent);
  auto confirmed = TAVREL_TRY(reader->ConfirmLock(ctx, WC, path, comment));
  // No lock and a lock that does not match give the same uncertain error; neither is reported as a
  // clean absence.
  if (!confirmed || !FencedProvesLock(*confirmed, intent.ClientID, comment)) return base::Fail(FencedUncertain());
  return FencedLockOf(*confirmed);
}

base::Result<ReconcileOutcome> ControlSVNBackend::ReconcileCompletedLockIntent(const base::Context& ctx,
                                                                               const std::string& path,
                                                                               const LockIntent& intent) {
  TAVREL_TRY(ValidateLockIntent(path, intent));
  if (intent.Stage != kStageChecking) return base::Fail("lock command completion is not durable");
  auto* observer = client::Offering(Client.get(), client::Operation::kReadLockObservation);
  if (observer == nullptr) {
    // Without an observer only possession can be proved, so this branch cannot answer
    // NotCompleted; an unproved lock comes back as an error.
    auto lock = TAVREL_TRY(ConfirmLockIntent(ctx, path, intent));
    return ReconcileOutcome{.Lock = std::move(lock), .NotCompleted = false};
  }
  const client::LockObservation seen = TAVREL_TRY(observer->ReadLockObservation(ctx, WC, path));
  const std::string comment = lockComment(intent);
  // No server lock, or one with another owner or comment, shows that this intent's lock is not in
  // place.
  if (!seen.Remote || seen.Remote->Owner != intent.ClientID || seen.Remote->Comment != comment) {
    return ReconcileOutcome{.Lock = std::nullopt, .NotCompleted = true};
  }
  const client::LockInfo& remote = *seen.Remote;
  // The server lock is the intent's, but the working copy must hold the same one. If the server
  // shows token T2 and the working copy has T1 or no lock, the result is uncertain.
  if (seen.Local && !remote.Token.empty() && seen.Local->Token == remote.Token && seen.Local->Owner == remote.Owner &&
      seen.Local->Comment == comment) {
    return ReconcileOutcome{.Lock = FencedLockOf(remote), .NotCompleted = false};
  }
  return base::Fail(FencedUncertain());
}

base::Status ControlSVNBackend::SettleLockIntent(const base::Context& ctx, const std::string& path,
                                                 const LockIntent& intent) {
  TAVREL_TRY(ValidateLockIntent(path, intent));
  // "canceling" is accepted as well, because an armed acquisition may need settling when the
  // attempt is given up.
  if (!intent.Acquisition || (intent.Stage != kStageSettling && intent.Stage != kStageCanceling)) {
    return base::Fail("acquisition settlement is not durable");
  }
  // Bound to the request that armed the attempt: only the type differs.
  v1::Ticket settlement = *intent.Acquisition;
  // Changed on the copy only; the intent keeps its arming ticket, which later validation still
  // requires.
  settlement.Type = std::string(v1::kSettlePassportAcquisition);
  return controlclient::PassportExecution(ctx, Transport.get(), settlement);
}

base::Status ControlSVNBackend::CancelLockIntent(const base::Context& ctx, const std::string& path,
                                                 const LockIntent& intent) {
  TAVREL_TRY(ValidateLockIntent(path, intent));
  if (intent.Stage != kStageCanceling) return base::Fail("passport cancellation is not durable");
  // Tested before the early success below, so an ended context is not reported as a completed
  // cancellation.
  TAVREL_TRY(ctx.Err());
  // A fresh acquisition has no preparation to withdraw. The arming ticket is not handled here;
  // that is the work of SettleLockIntent.
  if (!intent.Ticket) return base::Ok();
  return controlclient::CancelPassportPreparation(ctx, Transport.get(), *intent.Ticket);
}

// Fresh means less than 60 seconds old: 59 seconds passes, exactly 60 does not. A missing start,
// or one later than now, as after the clock was set back, counts as not fresh.
bool acquisitionReceiptFresh(const std::optional<base::WallTime>& started, base::WallTime now) {
  if (!started || now < *started) return false;
  return now - *started < std::chrono::seconds(60);
}

}  // namespace tavrel::passport
