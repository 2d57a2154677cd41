// provisioner.cpp: the provisioner's queue, worker task, restoration,
// dispatch, running registry, profiles and hand-over.
#include "pkg/provisioner/provisioner.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "pkg/base/duration.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/ticker.hpp"
#include "pkg/base/time.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {

using statelane::ProvisionedAttachment;

namespace {

namespace lr = localrepo;

// Both states count as pending, so a fetch still marked "running" at start-up is queued again by
// restoreOperations. Another state, such as "failed", leaves the fetch alone.
bool shelfFetchPending(const lr::Record& r) {
  return r.ShelfFetch.State == "queued" || r.ShelfFetch.State == "running";
}

// Whether a deletion still has a step that only the server can do.
bool serverStepOpen(const lr::Record& r) {
  // Both flags must be set before the server part counts as done. With ServerDeleteCompleted set
  // but RecoveryPrepared not, the deletion stays on the resend schedule that followDeletion keeps.
  return r.State == lr::kStateDeleting && (!r.ServerDeleteCompleted || !r.RecoveryPrepared);
}

}  // namespace

// The two durations passed on are the accepted range, 1 ms to kDeletionResendFirst, so the setting
// can shorten the first wait but not lengthen it.
std::optional<base::Clock::Duration> DeletionResendSetting(const char* value) {
  return config::TestDurationSetting(kDeletionResendEnv, value, std::chrono::milliseconds(1), kDeletionResendFirst,
                                     talk::With("provisioning"));
}

base::Result<std::shared_ptr<controlclient::Exchanger>> NewControlClient(const clientprofile::Profile& profile,
                                                                         base::Duration timeout) {
  controlclient::Config config;
  config.Address = profile.Address;
  config.IdentityFile = profile.IdentityFile;
  config.KnownHosts = profile.KnownHosts;
  config.Port = profile.SSHPort;
  config.Timeout = timeout;
  // TAVREL_TRY answers the error straight away when the client cannot be made, so the shared
  // pointer below is built only from a working client.
  controlclient::Client c = TAVREL_TRY(controlclient::Client::New(config));
  return std::shared_ptr<controlclient::Exchanger>(std::make_shared<controlclient::Client>(std::move(c)));
}

// Exact text comparison against each listed state; an empty list matches nothing.
bool detail::stateIn(std::string_view state, std::initializer_list<std::string_view> states) {
  for (std::string_view s : states) {
    if (state == s) return true;
  }
  return false;
}

// Installs default factories for the attachment, provisioning and control clients; the
// Set...Factory methods may replace them before Run. The lambdas capture nothing, so they do not
// depend on this object's lifetime.
DaemonProvisioner::DaemonProvisioner(std::shared_ptr<localrepo::Store> local,
                                     std::shared_ptr<provisioning::Store> provisioning,
                                     const std::vector<clientprofile::Profile>& profiles, std::string conversion_root)
    : local_(std::move(local)), provisioning_(std::move(provisioning)), conversionRoot_(std::move(conversion_root)) {
  for (const clientprofile::Profile& p : profiles) profiles_[p.ServerID] = p;
  newAttachmentSVN_ = DefaultAttachmentSVN;
  newProvisioningSVN_ = [](const clientprofile::Profile& profile, const std::string& operation_id) {
    return client::New(detail::lifecycleSVNOptions(profile, "svn:provisioning:" + operation_id));
  };
  newControl_ = [](const clientprofile::Profile& profile) -> base::Result<std::shared_ptr<controlclient::Exchanger>> {
    return NewControlClient(profile, kCreationControlTimeout);
  };
}

std::shared_ptr<DaemonProvisioner> NewDaemonProvisioner(std::shared_ptr<localrepo::Store> local,
                                                        std::shared_ptr<provisioning::Store> provisioning,
                                                        const std::vector<clientprofile::Profile>& profiles,
                                                        std::string conversion_root) {
  // The conversion journals live in the daemon's state folder, beside the
  // per-server profile root.
  if (conversion_root.empty()) {
    // Only an empty argument gets the default folder; a caller's own path is passed on unchanged.
    conversion_root = (clientprofile::DefaultRoot().parent_path() / kConversionFolderName).string();
  }
  return std::make_shared<DaemonProvisioner>(std::move(local), std::move(provisioning), profiles,
                                             std::move(conversion_root));
}

// --- queue ---

void DaemonProvisioner::Enqueue(const std::string& operation_id) {
  std::unique_lock lock(mu_);
  // An identifier waits in the queue at most once, so callers may enqueue freely. nextQueued
  // removes it when the run begins, and a request made during the run therefore queues one more
  // run.
  if (queued_.contains(operation_id)) return;
  // With 32 identifiers waiting, the next one is dropped, not waited for. mu_ is released before
  // logging, to keep the log call outside the lock. A dropped creation can be picked up later by
  // requeuePendingCreations.
  if (queue_.size() >= kProvisionerQueueCapacity) {
    lock.unlock();
    talk::With("provisioning").Warnf("queue full; operation %s remains durable for retry", operation_id);
    return;
  }
  queue_.push_back(operation_id);
  queued_.insert(operation_id);
  // Signalled while mu_ is still held, which pairs with the Take in nextQueued: the wake-up and
  // the queue's content change together.
  queueReady_.Signal();
}

std::optional<std::string> DaemonProvisioner::nextQueued() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string id = std::move(queue_.front());
  queue_.pop_front();
  // queue_ and queued_ must hold the same identifiers. One left behind here would make Enqueue
  // ignore that operation from then on.
  queued_.erase(id);
  // The wake-up is cleared only once the queue is empty, and under mu_. Cleared outside the lock,
  // it could swallow the signal of an Enqueue that came in between, and the worker would sleep
  // with work waiting.
  if (queue_.empty()) queueReady_.Take();
  return id;
}

size_t DaemonProvisioner::queuedCount() const {
  std::shared_lock lock(mu_);
  return queue_.size();
}

// --- worker ---

void DaemonProvisioner::Run(const base::Context& ctx) {
  base::Ticker relocations(ctx.GetClock(), kRelocationRetryInterval);
  base::Ticker cleanup(ctx.GetClock(), kCleanupRetryInterval);
  // False means that admission was refused; the worker then ends without running anything.
  // Failures of single operations do not end it.
  if (!restoreOperations(ctx)) return;
  bool relocationHookWarned = false;
  for (;;) {
    // Checked before the queue, so a stop takes effect between two operations even while
    // identifiers are still waiting.
    if (ctx.IsDone()) return;
    // Queued operations run one at a time and go before the timers: a tick or a due resend is
    // handled only when the queue is found empty.
    if (std::optional<std::string> id = nextQueued()) {
      runOne(ctx, *id);
      continue;
    }
    const base::Signal ready = queueReady_.Ready();
    const base::Signal& reloc = relocations.Fired();
    const base::Signal& clean = cleanup.Fired();
    // The schedule may change while the worker waits (a deletion failed on
    // a contract request); the timer is made anew on every round and ends
    // with it, so the daemon's stop leaves nothing behind.
    const base::Signal changed = resendChanged_.Ready();
    // With no resend due, this signal never fires, so the wait below can keep the same five
    // entries.
    base::Signal resend = base::Signal::Never();
    base::Timer resendTimer;
    if (std::optional<base::Clock::TimePoint> due = nextDeletionResend()) {
      // A fresh signal for each round. The timer's callback holds its own copy, which shares the
      // state that the wait below watches.
      resend = base::Signal();
      resendTimer = ctx.GetClock()->AfterFunc(*due, [sig = resend] { sig.Fire(); });
    }
    // The answer is the position in this list: 0 queue, 1 relocation tick, 2 clean-up tick, 3
    // changed schedule, 4 due resend. Changing the order means changing the branches below.
    // Position 0 has no branch, because the next round takes from the queue anyway.
    base::Result<size_t> woke = base::Wait(ctx, {&ready, &reloc, &clean, &changed, &resend});
    if (!woke) return;
    if (*woke == 3) {
      // Taken before the next round reads the schedule, so a change signalled after this point
      // wakes the wait again.
      resendChanged_.Take();
    } else if (*woke == 4) {
      resendDueDeletions(ctx.GetClock()->Now());
    } else if (*woke == 1) {
      relocations.Take();
      if (hooks_.requeuePendingRelocations) {
        // Without the hook the tick is still taken, and the warning appears once per Run instead
        // of every two seconds.
        hooks_.requeuePendingRelocations(ctx);
      } else if (!relocationHookWarned) {
        relocationHookWarned = true;
        talk::With("provisioning").Warnf("queued relocation retry is unavailable");
      }
    } else if (*woke == 2) {
      cleanup.Take();
      retryPendingCleanup(ctx);
      requeuePendingCreations();
    }
  }
}

// Runs in two passes: first the provisioning journal, then the lifecycle records. False is
// answered only when admission fails; a journal that cannot be listed is logged and the second
// pass still runs.
bool DaemonProvisioner::restoreOperations(const base::Context& ctx) {
  base::Result<runtime::Release> admitted = runtime::EnterContext(admission_, ctx);
  if (!admitted) return false;
  const runtime::Release release = *admitted;
  base::ScopeExit done([&] { release(); });

  // Operations dealt with as active in the first pass. The second pass skips them, so an attached
  // repository is not sent to the supervisor twice.
  std::set<std::string> handedOver;
  if (provisioning_) {
    base::Result<std::vector<provisioning::Operation>> ops = provisioning_->List();
    if (!ops) {
      talk::With("provisioning").Errorf("restore operations: %v", ops.error());
    } else {
      for (const provisioning::Operation& op : *ops) {
        if (op.State == provisioning::kStateAbandoned) continue;
        // The lifecycle record is brought in line with the journal entry before anything is queued
        // or published. An entry for which this fails is skipped, and one whose record no longer
        // exists is only logged as information.
        if (base::Status st = reconcileLocalBoundary(op); !st) {
          const talk::Logger log = talk::With("provisioning:" + op.OperationID);
          if (base::Is(st.error(), lr::ErrNotExist())) {
            log.Infof(
                "wpis w dzienniku provisioningu nie ma odpowiednika w cyklu życia — repozytorium już nie istnieje, "
                "pomijam");
          } else {
            log.Errorf("reconcile local lifecycle: %v", st.error());
          }
          continue;
        }
        if (op.State == provisioning::kStateActive && !op.ArchivePending()) {
          std::optional<lr::Record> rec = local_->Get(op.OperationID);
          // The journal says active, but the record has since moved on to leaving, moving or
          // reconciling, or is already gone. The second pass decides by the record's state
          // instead.
          if (rec && detail::stateIn(rec->State, {lr::kStateDeleted, lr::kStateDeleting, lr::kStateDetached,
                                                  lr::kStateDetaching, lr::kStateRelocating, lr::kStateReconciling})) {
            continue;
          }
          handedOver.insert(op.OperationID);
          publishAttachment(ctx, op);
          discardCompletedArchive(op);
          continue;
        }
        Enqueue(op.OperationID);
      }
    }
  }

  for (const lr::Record& rec : local_->List()) {
    // No continue here: the record's state is still examined below. If that queues the same
    // identifier again, Enqueue ignores the repeat.
    if (rec.RelocationQueued) Enqueue(rec.OperationID);
    if (rec.Purpose == lr::kPurposeUploadShelf && shelfFetchPending(rec)) {
      Enqueue(rec.OperationID);
      continue;
    }
    if (handedOver.contains(rec.OperationID)) continue;
    if (rec.State == lr::kStateAttaching) {
      Enqueue(rec.OperationID);
    } else if (detail::stateIn(rec.State, {lr::kStateRelocating, lr::kStateReconciling})) {
      // A relocation that does not move the existing copy, or a reconcile, is handed to the
      // supervisor now as well as queued. With RelocationMoveExisting set, it is only queued.
      if (std::optional<clientprofile::Profile> p = Profile(rec.ServerID); p && !rec.RelocationMoveExisting) {
        publishLocalRecord(ctx, rec, *p);
      }
      Enqueue(rec.OperationID);
    } else if (detail::stateIn(rec.State, {lr::kStateDetaching, lr::kStateDeleting})) {
      Enqueue(rec.OperationID);
    } else if (rec.State == lr::kStateAttached && !rec.RepoURL.empty()) {
      // An attached record without a repository URL or without a profile for its server is not
      // handed over, since the supervisor's entry is built from both.
      if (std::optional<clientprofile::Profile> p = Profile(rec.ServerID)) publishLocalRecord(ctx, rec, *p);
    }
  }
  return true;
}

// Runs on the 30-second tick and handles two leftovers: an attached record that still names a copy
// journal, and a deletion that is finished on the server but not locally. Refused admission skips
// the round, and the next tick tries again.
void DaemonProvisioner::retryPendingCleanup(const base::Context& ctx) {
  base::Result<runtime::Release> admitted = runtime::EnterContext(admission_, ctx);
  if (!admitted) return;
  const runtime::Release release = *admitted;
  base::ScopeExit done([&] { release(); });
  for (const lr::Record& rec : local_->List()) {
    if (rec.State == lr::kStateAttached && !rec.RelocationCopyJournal.empty() && !rec.RemoteDeletionObserved) {
      if (hooks_.cleanupCrossVolumeMove) {
        base::IgnoreError(hooks_.cleanupCrossVolumeMove(ctx, rec), "the clean-up records its own failure");
      }
    } else if (rec.State == lr::kStateDeleting && rec.ServerDeleteCompleted && !rec.LocalCleanupCompleted) {
      // A server step left open is the deletion back-off's (followDeletion).
      retryLocalCleanup(ctx, rec.OperationID);
    }
  }
}

// --- resend of failed deletions ---

void DaemonProvisioner::followDeletion(const base::Context& ctx, const std::string& operation_id) {
  // Read afresh from the store, because the run that has just ended may have changed the record
  // that its caller holds.
  const std::optional<lr::Record> rec = local_->Get(operation_id);
  {
    std::lock_guard lock(resendMu_);
    // The deletion has moved on, or its record is gone. Erasing the entry also drops its failure
    // count.
    if (!rec || !serverStepOpen(*rec)) {
      resends_.erase(operation_id);
      return;
    }
    // The first failure creates the entry with a count of zero, which the next line makes one.
    deletionResend& r = resends_[operation_id];
    ++r.failures;
    r.due.reset();
    if (r.failures > kDeletionResendAttempts) {
      // Logged once: later failures come from a start or a repair, which
      // begins the back-off anew.
      if (r.failures == kDeletionResendAttempts + 1) {
        talk::With("detach:" + operation_id)
            .Warnf("deletion is not sent again after %d attempts; a repair or the next start sends it",
                   kDeletionResendAttempts);
      }
    } else {
      base::Clock::Duration wait = deletionResendFirst_;
      // With the default first wait of 30 s, the waits are 30, 60, 120, 240 and 480 s, then 900 s
      // for the sixth to eighth failure. On the sixth, doubling gives 960 s, which the next line
      // cuts to the 15-minute cap. The loop stops at the cap, so the value cannot grow without
      // bound. The ninth failure sets no due time and logs the warning.
      for (int i = 1; i < r.failures && wait < kDeletionResendCap; ++i) wait *= 2;
      wait = std::min<base::Clock::Duration>(wait, kDeletionResendCap);
      r.due = ctx.GetClock()->Now() + wait;
    }
  }
  // Signalled after resendMu_ is released. It makes the worker leave its wait and set its timer by
  // the new due time.
  resendChanged_.Signal();
}

void DaemonProvisioner::forgetDeletionResend(const std::string& operation_id) {
  std::lock_guard lock(resendMu_);
  // The failure count goes with the entry, so the next failed run waits only the first interval
  // again.
  resends_.erase(operation_id);
}

std::optional<base::Clock::TimePoint> DaemonProvisioner::nextDeletionResend() const {
  std::lock_guard lock(resendMu_);
  std::optional<base::Clock::TimePoint> next;
  for (const auto& [id, r] : resends_) {
    // Entries without a due time are passed over: their run is queued or under way, or their
    // attempts are used up.
    if (r.due && (!next || *r.due < *next)) next = r.due;
  }
  return next;
}

// Due identifiers are collected under resendMu_ and handled after its release.
// forgetDeletionResend takes that mutex itself, and Enqueue takes mu_, which ranks above it and
// may not be taken while it is held.
void DaemonProvisioner::resendDueDeletions(base::Clock::TimePoint now) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(resendMu_);
    for (auto& [id, r] : resends_) {
      if (!r.due || *r.due > now) continue;
      // Without this reset the entry would stay due, and the worker's timer would fire again at
      // once. followDeletion sets the next time after the run.
      r.due.reset();
      due.push_back(id);
    }
  }
  for (const std::string& id : due) {
    const std::optional<lr::Record> rec = local_->Get(id);
    // The record may have changed since the wait was set, for example through a repair that
    // finished the server step.
    if (!rec || !serverStepOpen(*rec)) {
      forgetDeletionResend(id);
      continue;
    }
    // Both tickets are resendable: the server answers a repeat with what it
    // did the first time.
    Enqueue(id);
  }
}

void DaemonProvisioner::requeuePendingCreations() {
  for (const lr::Record& rec : local_->List()) {
    // A creation with a recorded error is not retried by the timer; it waits for an explicit
    // retry.
    if (!rec.LastError.empty() || rec.RemoteDeletionObserved) continue;
    if (!detail::stateIn(rec.State, {lr::kStateRequestPending, lr::kStateRepositoryCreated})) continue;
    // Without a journal entry there is no creation to resume, so the record is left alone.
    if (!provisioning_ || !provisioning_->Get(rec.OperationID)) continue;
    Enqueue(rec.OperationID);
  }
}

void DaemonProvisioner::missingHook(const lr::Record& record, const char* what) {
  // Only logs. The record is not touched, so a later run can still carry the operation out.
  talk::With("provisioning:" + record.OperationID).Warnf("%s is unavailable; operation remains durable", what);
}

void DaemonProvisioner::runOne(const base::Context& ctx, const std::string& operation_id) {
  base::Result<runtime::Release> admitted = runtime::EnterContext(admission_, ctx);
  if (!admitted) return;
  const runtime::Release release = *admitted;
  base::ScopeExit done([&] { release(); });

  // The queue holds only identifiers, so the state is read now; it may have changed since Enqueue.
  // The checks below turn a late or repeated request into nothing.
  std::optional<lr::Record> rec = local_->Get(operation_id);
  if (!rec) {
    talk::With("provisioning").Errorf("local lifecycle record %s is missing", operation_id);
    return;
  }
  if (rec->State == lr::kStateAbandoned) return;
  if (rec->RemoteDeletionObserved || detail::stateIn(rec->State, {lr::kStateDetached, lr::kStateDeleted})) return;
  // An attached record goes on only for a queued relocation or a pending shelf fetch.
  if (rec->State == lr::kStateAttached && !rec->RelocationQueued && !shelfFetchPending(*rec)) return;

  // A context of its own lets StopRepository and RemoveProfile cancel this operation without
  // stopping the worker.
  auto [opCtx, cancel] = base::Context::WithCancel(ctx);
  base::Signal finished;
  {
    std::unique_lock lock(mu_);
    // Checked in the same hold of mu_ that registers the operation. Once a remote deletion is
    // recorded, StopRepository either finds the entry and cancels it, or this check sees the
    // deletion and nothing starts.
    if (local_->RemoteDeleted(rec->ServerID, rec->RepoID)) {
      cancel();
      return;
    }
    running_[operation_id] = provisionerOperation{rec->ServerID, rec->RepoID, cancel, finished};
  }
  // Declared after the admission guard and so run before it: the entry is gone and waiters are
  // told while admission is still held.
  base::ScopeExit unregister([&, cancel = cancel] {
    cancel();
    {
      std::unique_lock lock(mu_);
      running_.erase(operation_id);
    }
    // Fired after the entry is erased, so a StopRepository that wakes here no longer finds this
    // operation in running_.
    finished.Fire();
  });
  dispatch(opCtx, *rec);
}

// The order of the branches is the priority. A conversion goes before a queued relocation, and
// both go before the work chosen by state. Those two branches do not look for a profile; of the
// rest, only a plain detach can run without one.
void DaemonProvisioner::dispatch(const base::Context& ctx, const lr::Record& rec) {
  const std::string& id = rec.OperationID;
  if (!rec.ConversionID.empty()) {
    if (!hooks_.runConversion) return missingHook(rec, "working-copy conversion");
    base::IgnoreError(hooks_.runConversion(ctx, rec), "the conversion records its own failure");
    return;
  }
  if (rec.RelocationQueued) {
    if (!hooks_.runQueuedRelocation) return missingHook(rec, "queued relocation");
    base::IgnoreError(hooks_.runQueuedRelocation(ctx, rec), "the relocation records its own failure");
    return;
  }
  const std::optional<clientprofile::Profile> profile = Profile(rec.ServerID);
  if (detail::stateIn(rec.State, {lr::kStateDetaching, lr::kStateDeleting})) {
    // A plain detach needs nothing from the server and runs with an empty profile. A deletion
    // without a profile records an error and stays in its state.
    if (rec.State == lr::kStateDetaching || profile) {
      if (base::Result<lr::Record> st = runDetach(ctx, rec, profile.value_or(clientprofile::Profile{})); !st) {
        base::IgnoreError(local_->RecordDetachError(id, st.error()), "the failure is logged below");
        talk::With("detach:" + id).Warnf("detach failed: %v", st.error());
      }
    } else {
      base::IgnoreError(local_->RecordDetachError(id, base::Error::New("activated client profile is unavailable")),
                        "the record keeps its state and is retried with a profile");
    }
    // A stop is no failure of the server: the next start sends it again.
    if (!ctx.IsDone()) followDeletion(ctx, id);
    return;
  }
  if (profile) {
    if (rec.State == lr::kStateRelocating) {
      if (!hooks_.runRelocate) return missingHook(rec, "relocation");
      base::IgnoreError(hooks_.runRelocate(ctx, rec, *profile), "the relocation records its own failure");
    } else if (rec.Purpose == lr::kPurposeUploadShelf && shelfFetchPending(rec)) {
      if (!hooks_.runShelfFetch) return missingHook(rec, "shelf download");
      base::IgnoreError(hooks_.runShelfFetch(ctx, rec, *profile), "the download records its own failure");
    } else if (rec.State == lr::kStateReconciling) {
      // Reached only when neither a relocation nor a pending shelf fetch applied.
      runReconcile(ctx, rec, *profile);
    } else if (rec.State == lr::kStateRepositoryCreated && !rec.LastError.empty()) {
      talk::With("provisioning:" + id).Warnf("creation requires explicit retry: %s", rec.LastError);
    } else if (!rec.RepoID.empty() && rec.State != lr::kStateRepositoryCreated) {
      runAttach(ctx, rec, *profile);
    } else {
      runCreation(ctx, id);
    }
    return;
  }
  // No profile for the server: the failure is written through the store call that fits the kind of
  // work, so that the right part of the record carries it.
  const base::Error unavailable = base::Error::New("activated client profile is unavailable");
  if (rec.Purpose == lr::kPurposeUploadShelf && !rec.ShelfFetch.ID.empty()) {
    base::IgnoreError(local_->SetShelfFetchState(id, rec.ShelfFetch.ID, "failed", unavailable),
                      "a fetch no longer pending keeps its state");
  } else if (rec.State == lr::kStateRelocating) {
    base::IgnoreError(local_->FailRelocation(id, unavailable), "the relocation is retried with a profile");
  } else if (rec.State == lr::kStateReconciling) {
    base::IgnoreError(local_->FailReconcile(id, unavailable), "the reconcile is retried with a profile");
  } else {
    base::IgnoreError(local_->MarkError(id, unavailable), "the operation is retried with a profile");
  }
}

// --- running registry and profiles ---

base::Status DaemonProvisioner::StopRepository(const base::Context& ctx, const std::string& server_id,
                                               const std::string& repo_id) {
  std::vector<base::Signal> waits;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, op] : running_) {
      if (op.serverID != server_id || op.repoID != repo_id) continue;
      // Cancelling only asks the operation to stop. Its done signal is copied because the entry is
      // erased before the signal fires.
      op.cancel();
      waits.push_back(op.done);
    }
  }
  // Waits with mu_ released, since the ending operation needs it to erase its entry; waiting under
  // the lock would deadlock. The first wait that ctx ends answers its error, though the operations
  // have been cancelled by then.
  for (const base::Signal& done : waits) TAVREL_TRY(base::Wait(ctx, {&done}));
  return base::Ok();
}

void DaemonProvisioner::AddProfile(const clientprofile::Profile& profile) {
  std::unique_lock lock(mu_);
  // An operation already running keeps the profile copy that dispatch took; the new one applies
  // from the next lookup.
  profiles_[profile.ServerID] = profile;
}

void DaemonProvisioner::RemoveProfile(const std::string& server_id) {
  std::unique_lock lock(mu_);
  profiles_.erase(server_id);
  // Forgetting the profile and cancelling happen under one lock, so a lookup after this call finds
  // no profile.
  for (auto& [id, op] : running_) {
    if (op.serverID == server_id) op.cancel();
  }
}

std::optional<clientprofile::Profile> DaemonProvisioner::Profile(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(server_id);
  if (it == profiles_.end()) return std::nullopt;
  // Answers a copy, which stays valid after the lock is released and the profile is replaced or
  // removed.
  return it->second;
}

std::string DaemonProvisioner::ClientID(const std::string& server_id) const {
  std::optional<clientprofile::Profile> p = Profile(server_id);
  // An unknown server gives an empty text, the same as a profile whose ClientID is empty.
  return p ? p->ClientID : "";
}

base::Result<LocalIntentRelease> DaemonProvisioner::waitForCreationTurn(const base::Context& ctx) {
  return localIntent_->WaitForCreationTurn(ctx);
}

// Records in the four listed states do not count, nor does the operation's own record. A folder on
// its way from A to B contributes both A and B, so neither counts as free during the move.
std::vector<std::string> DaemonProvisioner::otherRoots(const std::string& operation_id) const {
  std::vector<std::string> roots;
  for (const lr::Record& rec : local_->List()) {
    if (rec.OperationID == operation_id) continue;
    if (detail::stateIn(rec.State, {lr::kStateDetached, lr::kStateDeleted, lr::kStateError, lr::kStateAbandoned}))
      continue;
    if (rec.LocalPath.empty()) continue;
    roots.push_back(rec.LocalPath);
    if (!rec.PendingLocalPath.empty()) roots.push_back(rec.PendingLocalPath);
  }
  return roots;
}

// --- import progress ---

void DaemonProvisioner::setImportProgress(const std::string& operation_id, const provisioning::ImportProgress& progress,
                                          const std::string& started_at) {
  std::lock_guard lock(importMu_);
  // Replaces the whole entry, so a reader sees one consistent set of counts and only the latest
  // report is kept.
  importProgress_[operation_id] = contract::v1::PublishProgress{
      .FilesDone = progress.FilesDone,
      .FilesTotal = progress.FilesTotal,
      .BytesSent = progress.BytesSent,
      .BytesTotal = progress.BytesTotal,
      .StartedAt = started_at,
  };
}

void DaemonProvisioner::clearImportProgress(const std::string& operation_id) {
  std::lock_guard lock(importMu_);
  importProgress_.erase(operation_id);
}

std::optional<contract::v1::PublishProgress> DaemonProvisioner::ImportProgress(const std::string& operation_id) const {
  std::lock_guard lock(importMu_);
  auto it = importProgress_.find(operation_id);
  // Nothing is answered before the first report and after clearImportProgress, which differs from
  // an import reported with zero counts.
  if (it == importProgress_.end()) return std::nullopt;
  return it->second;
}

// --- hand-over ---

config::Repo DaemonProvisioner::repoFromRecord(const lr::Record& record, const clientprofile::Profile& profile) {
  config::Repo r;
  r.ID = record.RepoID;
  r.RepoURL = record.RepoURL;
  r.LocalPath = record.LocalPath;
  r.SSHIdentityFile = profile.IdentityFile;
  r.SSHKnownHosts = profile.KnownHosts;
  r.SSHHostName = profile.Address;
  r.SSHPort = static_cast<int>(profile.SSHPort);
  r.SessionTimeout =
      profile.SessionTimeout > base::Duration::zero() ? profile.SessionTimeout : clientprofile::kDefaultSessionTimeout;
  r.ServerID = profile.ServerID;
  r.ServerDisplayName = profile.DisplayName;
  r.ClientRole = "normal";
  r.Access = record.Access;
  r.Purpose = record.Purpose;
  r.Sparse = record.Sparse;
  r.Anchor = record.Anchor;
  return r;
}

void DaemonProvisioner::publishLocalRecord(const base::Context& ctx, const lr::Record& record,
                                           const clientprofile::Profile& profile) {
  // Without an attachment queue there is nobody to hand over to, and the call does nothing.
  if (!attachments_) return;
  ProvisionedAttachment msg;
  msg.Repo = repoFromRecord(record, profile);
  // A context that ends first drops the message; the next start hands the
  // repository over again.
  (void)attachments_->Send(ctx, std::move(msg));
}

// Reads the record again and sends it only if it is attached and carries the same repository
// identifier as the journal entry. A mismatch or a missing profile ends the call without an error.
void DaemonProvisioner::publishAttachment(const base::Context& ctx, const provisioning::Operation& op) {
  if (!attachments_) return;
  std::optional<lr::Record> rec = local_->Get(op.OperationID);
  if (!rec || rec->State != lr::kStateAttached || rec->RepoID != op.RepoID) return;
  std::optional<clientprofile::Profile> profile = Profile(rec->ServerID);
  if (!profile) return;
  publishLocalRecord(ctx, *rec, *profile);
}

}  // namespace tavrel::provisioner
