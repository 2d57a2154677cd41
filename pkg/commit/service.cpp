// service.cpp: the service record, binding, failure recording and the attempt entry.
#include "pkg/commit/service.hpp"

#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/update_poller.hpp"
#include "pkg/commit/working_copy_guards.hpp"

#include "pkg/base/format.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {

// Binds the service to a repository, takes each publication attempt through its gates, and decides
// which failures are journaled, counted or merely logged. An attempt enters admission and then the
// pause, runs the installed Attempter under the operation lock, refreshes the recovery answer
// while still holding it, and leaves the gates afterwards. The failure counter, the intent hold
// and the last journaled texts share heldMu_; observer calls about them are made after that mutex
// is released.
const base::Error& ErrNoAttempter() {
  static const base::Error e = base::Error::New("publication attempt is unavailable");
  return e;
}

base::json::Value ToJSON(const CycleStatus& c) {
  base::json::Value v = base::json::Value::object();
  v["cycle_id"] = c.cycle_id;
  v["phase"] = c.phase;
  if (!c.last_tick_at.empty()) v["last_tick_at"] = c.last_tick_at;
  if (!c.next_tick_at.empty()) v["next_tick_at"] = c.next_tick_at;
  return v;
}

Service::Service() : Service(Delegates{}) {}
// Each part receives a reference to a service still under construction, built in member order. A
// part's constructor must therefore not reach for a part declared after it: Connectivity is
// created before queue_, guards_ and poller_ exist.
Service::Service(Delegates delegates)
    : d_(std::move(delegates)),
      connectivity_(std::make_unique<Connectivity>(*this)),
      queue_(std::make_unique<StagingQueue>(*this)),
      guards_(std::make_unique<WorkingCopyGuards>(*this)),
      poller_(std::make_unique<UpdatePoller>(*this)) {}
// Defined here because destroying the unique_ptr members needs the complete part types, which the
// header only forward-declares.
Service::~Service() = default;

int64_t Service::CacheResumed() const { return staging().cacheResumed(); }
int Service::stagingLen() { return staging().stagingLen(); }
void Service::setCachePath(std::string path) { staging().setCachePath(std::move(path)); }
std::string Service::cachePath() { return staging().cachePath(); }

std::shared_ptr<base::Clock> Service::clock() { return Clock ? Clock : base::Clock::Real(); }
WallTime Service::now() { return clock()->WallNow(); }

void Service::emit(const std::string& type) {
  if (observer()) observer()->Emit(type, base::json::Value());
}

void Service::BindWorkingCopy(const std::string& repo_id, const std::string& wc) {
  // The operation lock comes first, so the binding cannot change in the middle of an operation
  // that holds it. bindMu_ then covers readers such as boundRoot that do not take the operation
  // lock.
  auto op = guards().lockOperation();
  std::lock_guard lock(bindMu_);
  if (repoID_ != repo_id) repoID_ = repo_id;
  if (wc_ != wc) wc_ = wc;
}

std::string Service::boundRoot() {
  std::lock_guard lock(bindMu_);
  return wc_;
}

std::string Service::boundRepo() {
  std::lock_guard lock(bindMu_);
  return repoID_;
}

void Service::setCommitWriterBlocked(bool blocked) { guards().setCommitWriterBlocked(blocked); }

std::function<void()> Service::setOperation(const std::string& name) {
  commit::Observer* obs = observer();
  if (!obs) return [] {};
  obs->OnCurrentOperation(name);
  // The callback clears the name and must be called by whoever set it. It holds a plain pointer to
  // the observer, so it must not outlive the service's delegates.
  return [obs] { obs->OnCurrentOperation(std::nullopt); };
}

// ---- failure recording ----

namespace {

constexpr const char* kIntegrityPending = "sync.download_integrity_pending";

bool IsIntegrityWait(const base::Error& e) {
  const errcat::Fault* f = e.Payload<errcat::Fault>();
  return f && f->Spec.Key.str() == kIntegrityPending;
}

// Searches the whole cause tree; one integrity wait at any depth is enough, even beside unrelated
// failures.
bool HasIntegrityWait(const base::Error& e) {
  if (IsIntegrityWait(e)) return true;
  for (const base::Error& c : e.Causes()) {
    if (HasIntegrityWait(c)) return true;
  }
  return false;
}

std::optional<base::Error> WithoutIntegrityWaiting(const base::Error& e) { return detail::withoutIntegrityWaiting(e); }

}  // namespace

bool cancellationOnly(const base::Error& err) {
  if (err.SameAs(base::ErrCanceled())) return true;
  const auto& causes = err.Causes();
  // Several causes mean a join, where one foreign error spoils the answer: cancelled plus
  // cancelled gives true, cancelled plus a disk error gives false. A single cause is a wrapper and
  // is followed down.
  if (causes.size() > 1) {
    for (const base::Error& c : causes) {
      if (!cancellationOnly(c)) return false;
    }
    return true;
  }
  if (causes.size() == 1) return cancellationOnly(causes.front());
  return false;
}

bool ownCancellation(const base::Context& ctx, const base::Error& err) {
  auto st = ctx.Err();
  // A true status means ctx is still live, so a cancellation error that came from elsewhere is
  // recorded like other failures.
  if (st) return false;
  return st.error().SameAs(base::ErrCanceled()) && cancellationOnly(err);
}

void Service::recordCommitFailureContext(const base::Context& ctx, const std::string& label, const base::Error& err) {
  if (ownCancellation(ctx, err)) return;
  recordCommitFailure(label, err);
}

void Service::recordCommitFailure(const std::string& label, const base::Error& in) {
  base::Error err = in;
  if (HasIntegrityWait(err)) {
    auto rest = WithoutIntegrityWaiting(err);
    // Nothing is left once the waits are removed, so this is waiting rather than failing: it does
    // not touch the failure counter, and an unchanged message is reported once until a publication
    // succeeds. In a mixed error the remainder goes on as the failure.
    if (!rest) {
      {
        std::lock_guard lock(heldMu_);
        if (integrityWaitJournaled_ == err.Message()) return;
        integrityWaitJournaled_ = err.Message();
      }
      if (ErrSink) ErrSink->Emit(errmap::Classify(err));
      Logger.Infof("publication waiting: %v", err);
      return;
    }
    err = *rest;
  }
  if (IsLocalMutationPending(err) || base::As<detail::recoveryFailure>(err)) return;
  errmap::Entry entry = errmap::Classify(err);
  // Network failures are logged but neither counted nor sent to ErrSink, so being offline does not
  // make the publication show as held.
  if (!entry.IsNetwork()) {
    // publicationFailed stands first because it also counts the failure; with the operands
    // swapped, a service without ErrSink would never reach the held state.
    if (publicationFailed(entry.Code.str() + " " + err.Message()) && ErrSink) ErrSink->Emit(entry);
  }
  Logger.Warnf("%s [%s]: %v", label, entry.Code.str(), err);
}

bool Service::publicationFailed(const std::string& key) {
  bool due = false;
  bool changed = false;
  {
    std::lock_guard lock(heldMu_);
    const bool was = heldShownLocked();
    ++heldConsecutive_;
    // The first failure stays quiet. The second sets the flag and makes due true; on the third,
    // was is already true, so the observer is not told again. An intent hold already showing
    // suppresses the notice in the same way.
    if (heldConsecutive_ >= 2) heldReported_ = true;
    due = !was && heldShownLocked();
    changed = key != heldLastJournaled_;
    heldLastJournaled_ = key;
  }
  if (due && observer()) observer()->OnPublicationHeld(true);
  return changed;
}

void Service::publicationSucceeded() {
  bool ended = false;
  {
    std::lock_guard lock(heldMu_);
    const bool was = heldShownLocked();
    heldConsecutive_ = 0;
    heldReported_ = false;
    heldLastJournaled_.clear();
    integrityWaitJournaled_.clear();
    // A success does not end an intent hold: while intentHeld_ is set the state remains shown and
    // no notice goes out. The cleared keys let the same error be journaled afresh after a success.
    ended = was && !heldShownLocked();
  }
  if (ended && observer()) observer()->OnPublicationHeld(false);
}

void Service::setIntentHeld(bool held) {
  bool changed = false;
  {
    std::lock_guard lock(heldMu_);
    const bool was = heldShownLocked();
    intentHeld_ = held;
    changed = was != heldShownLocked();
  }
  // The shown state can change here only while heldReported_ is false, and then it equals held, so
  // passing the argument is accurate.
  if (changed && observer()) observer()->OnPublicationHeld(held);
}

// ---- entering an attempt ----

base::Result<runtime::Leave> Service::enterPublication(const base::Context& ctx) {
  auto release = runtime::EnterContext(Admission, ctx);
  if (!release) return base::Fail(release.error());
  auto leave = runtime::Enter(Pause, ctx, boundRepo(), true);
  // A refused pause must give the admission back here, since the caller receives no leave function
  // to do it.
  if (!leave) {
    (*release)();
    return base::Fail(leave.error());
  }
  runtime::Leave pause_leave = *leave;
  runtime::Release admission = *release;
  // Leaves in the reverse order of entering. The lambda owns copies of both functions, so it stays
  // valid after the local results are gone.
  return runtime::Leave([pause_leave, admission] {
    pause_leave();
    admission();
  });
}

base::Status Service::tryCommitMode(const base::Context& ctx, const std::string& wc, AttemptMode mode, bool* more) {
  if (more) *more = false;
  auto leave = enterPublication(ctx);
  if (!leave) {
    if (base::Is(leave.error(), runtime::ErrSyncPaused())) {
      // Only the batch series wants to hear of the pause: it keeps its
      // continuation for the next attempt.
      if (!mode.automatic && !mode.continuation) return base::Ok();
    }
    return base::Fail(leave.error());
  }
  AttemptOutcome out;
  {
    // This scope ends the operation lock before the publication is left.
    auto op = guards().lockOperation();
    if (Attempter) {
      out = Attempter->TryCommitLocked(ctx, wc, mode);
    } else {
      out.err = base::Fail(ErrNoAttempter());
    }
    commitRecoveryRequiredLocked();
  }
  (*leave)();
  if (more) *more = out.more;
  // A pause that interrupts a running attempt counts as success in every mode, unlike a refusal at
  // entry, which automatic and continuation attempts get back as an error. The value of more is
  // passed on either way.
  if (!out.err && base::Is(out.err.error(), runtime::ErrSyncPaused())) return base::Ok();
  return out.err;
}

base::Result<bool> Service::recoverCommit(const base::Context& ctx, const std::string& wc) {
  bool handled = false;
  if (recovery()) {
    handled = TAVREL_TRY(recovery()->RecoverCommit(ctx, wc));
  } else if (HasUnresolvedCommit(wc)) {
    // Without the transaction's recovery an unfinished record cannot be
    // settled; publishing over it would lose the proof of what was sent.
    return base::Fail("commit recovery requires transaction-aware SVN client");
  }
  // A finished transaction may have settled a commit whose journal entries
  // the queue no longer names; they would stay "pending" for good.
  std::error_code ec;
  // The repair runs only when recovery handled nothing, the writer is not blocked, and a
  // transaction file exists without an unresolved commit. The error_code overload keeps a failed
  // file check from throwing; it reads as absent and the repair is skipped.
  if (!handled && !guards().commitWriterBlockedLocked() && std::filesystem::exists(TransactionPath(wc), ec) &&
      !HasUnresolvedCommit(wc)) {
    repairOrphanPendingActivity(ctx, wc);
  }
  return handled;
}

bool Service::intentPending(const std::string& wc) { return HasPendingLocalMutation(wc) || HasUnresolvedCommit(wc); }

}  // namespace tavrel::commit
