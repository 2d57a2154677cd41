// shell_registration.cpp: the registration step of the queue, the shell
// intent on the local-intent lock and the provider start that waits for its
// folder's registrations.
#include <algorithm>

#include "internal/winlayer/user_sid.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::anchorshell {
namespace {

constexpr std::string_view kSyncRootIdentitySeparator = "\x1f";
// Cloud Files provider status of a sync root nobody serves.
constexpr int64_t kProviderDisconnected = 0;
// Kept in 64 bits, the value stays positive (3221225473); in a signed 32-bit integer it would turn
// negative and the comparison below would fail.
constexpr int64_t kProviderTerminated = 0xC0000001;

// Any status other than these two counts as a provider still being there, and callers answer that
// with the busy error.
bool providerGone(const anchorbridge::cfapiAnswer& a) {
  return a.status == kProviderDisconnected || a.status == kProviderTerminated;
}

// Both helpers are false for a success. Busy leaves the entry queued for another try, while stale
// makes the queue drop it.
bool busy(const base::Status& s) { return !s && base::Is(s.error(), commit::ErrLocalStatusBusy()); }
bool stale(const base::Status& s) { return !s && base::Is(s.error(), ErrAnchorShellStale()); }

}  // namespace

bool detail::hasFeature(const anchorbridge::cfapiAnswer& a, std::string_view feature) {
  return std::find(a.features.begin(), a.features.end(), feature) != a.features.end();
}

// Fills four hooks left empty, so later code calls them unchecked. Hooks such as wake,
// publishPhase and fetchTrace stay optional and are tested at each use; deps_.call has no default
// and must be supplied.
anchorShell::anchorShell(shellDeps deps) : deps_(std::move(deps)) {
  if (!deps_.anchorIcon) deps_.anchorIcon = [] { return folderdecor::AnchorFolderIconPath(); };
  if (!deps_.pendingLocalTransaction) {
    deps_.pendingLocalTransaction = [](const std::filesystem::path& wc) {
      return commit::HasPendingLocalTransaction(wc);
    };
  }
  if (!deps_.startHelper) {
    deps_.startHelper = [](const base::Context& ctx, const std::filesystem::path& helper,
                           const std::filesystem::path& anchor,
                           std::shared_ptr<anchorbridge::fetchTraceSession> trace) {
      return anchorbridge::startAnchorHelper(ctx, helper, anchor, std::move(trace));
    };
  }
  if (!deps_.userSid) deps_.userSid = []() -> base::Result<std::string> { return winlayer::CurrentUserSid(); };
}

// Without the virtualEnabled hook each server counts as disabled, and currentAnchor then finds
// nothing.
bool anchorShell::enabled(const std::string& server_id) const {
  return deps_.virtualEnabled && deps_.virtualEnabled(server_id);
}

// Shell work gives way to moves and creations. The counts can change at any moment, so
// enterShellIntent asks again after it has the lock.
bool anchorShell::moveOrCreationWaiting() const {
  if (deps_.moveWaiters != nullptr && deps_.moveWaiters->load() != 0) return true;
  return deps_.creationWaiters && deps_.creationWaiters() != 0;
}

// Returns the store's present copy, not the caller's, and nothing once the registration was
// replaced, detached or its server disabled. It uses deps_.lifecycle unchecked, so callers test
// that pointer first.
std::optional<localrepo::Record> anchorShell::currentAnchor(const localrepo::Record& record) const {
  auto current = deps_.lifecycle->Get(record.OperationID);
  if (!current || !sameRegistration(*current, record) || !current->Anchor ||
      current->State != localrepo::kStateAttached || !enabled(current->ServerID)) {
    return std::nullopt;
  }
  return current;
}

// A duplicate causes no wake: two calls with the same record wake the owner once.
bool anchorShell::enqueue(const localrepo::Record& record) {
  if (!queue_.enqueue(record)) return false;
  if (deps_.wake) deps_.wake();
  return true;
}

base::Status anchorShell::reconcileShellQueueFor(const base::Context& ctx, const localrepo::Record* only) {
  auto [attempt, cancel] = base::Context::WithTimeout(ctx, deps_.timings.attempt);
  shellRun run = queue_.runFor(
      attempt, only, [this](const base::Context& c, const localrepo::Record& r) { return applyRegistration(c, r); });
  cancel();
  // run.err is a status, so it tests true on success. The wake therefore follows a head that was
  // dealt with while others wait; a failing head does not wake the loop and so cannot make it
  // spin.
  if (run.err && run.remaining && deps_.wake) deps_.wake();
  return run.err;
}

// The step that runFor calls for the head. A stale result drops the entry, and any other failure
// keeps it at the head.
base::Status anchorShell::applyRegistration(const base::Context& ctx, const localrepo::Record& record) {
  if (!deps_.lifecycle || !currentAnchor(record)) return base::Fail(ErrAnchorShellStale());
  // Tested before the drain, so that a running provider is not stopped for a registration that
  // could not go ahead now.
  if (moveOrCreationWaiting() || deps_.pendingLocalTransaction(record.LocalPath)) {
    return base::Fail(commit::ErrLocalStatusBusy());
  }
  // The drain comes before registerShellPreference takes the intent lock, so the lock is not held
  // while the provider winds down.
  if (auto drained = queue_.drainProvider(ctx, record); !drained) {
    if (!quiet() && !stale(drained)) {
      deps_.log.Warnf("Explorer registration waits for provider drain at %s: %v", record.LocalPath, drained.error());
    }
    return drained;
  }
  // The lambda joins icon and registration failures into one status, so the single warning below
  // covers both.
  base::Status registered = [&]() -> base::Status {
    auto icon = deps_.anchorIcon();
    if (!icon) return base::Fail(icon.error());
    return registerShellPreference(ctx, *icon, record);
  }();
  if (!registered && !busy(registered) && !stale(registered) && !quiet()) {
    deps_.log.Warnf("Explorer registration remains queued for %s: %v", record.LocalPath, registered.error());
  }
  return registered;
}

base::Status anchorShell::registerShellPreference(const base::Context& ctx, const std::string& icon,
                                                  const localrepo::Record& queued) {
  auto leave = enterShellIntent(ctx);
  if (!leave) return base::Fail(leave.error());
  base::ScopeExit left([fn = *leave] { fn(); });

  localrepo::Record record = queued;
  if (deps_.lifecycle) {
    // The record is read again under the lock, since it may have been detached or replaced after
    // applyRegistration looked at it.
    auto current = deps_.lifecycle->Get(queued.OperationID);
    if (!current || !sameRegistration(*current, queued) || current->State != localrepo::kStateAttached) {
      return base::Fail(ErrAnchorShellStale());
    }
    if (queued.Anchor && (!current->Anchor || !enabled(current->ServerID))) return base::Fail(ErrAnchorShellStale());
    // The visibility applied is the one saved last.
    record = *current;
  }
  // The drain ended before the lock was taken, so a new provider may have begun in between.
  if (queue_.providerActive(record)) return base::Fail(commit::ErrLocalStatusBusy());

  auto info = deps_.call(ctx, "", {"info", "--root", record.LocalPath});
  if (!info) return base::Fail(info.error());
  if (!info->ok || !info->ours) {
    return base::Fail(base::Errorf("cannot verify disconnected Tavrel root: %s %s", info->error, info->hresult));
  }
  if (!providerGone(*info)) return base::Fail(commit::ErrLocalStatusBusy());

  // A failed call, a refusal and a missing feature all end here, before anything is registered
  // with a helper that does not know the visibility option.
  auto version = deps_.call(ctx, "", {"version"});
  if (!version || !version->ok || !detail::hasFeature(*version, "shell_visibility_v1")) {
    return base::Fail("Explorer visibility requires an updated helper");
  }

  // Server "s1" and repository "repo-op1" give "s1\x1frepo-op1"; the control character keeps the
  // two parts apart.
  const std::string identity = record.ServerID + std::string(kSyncRootIdentitySeparator) + record.RepoID;
  auto registered = deps_.call(ctx, "",
                               {"shell-register", "--root", record.LocalPath, "--identity", identity, "--icon", icon,
                                "--visible", record.ExplorerShortcut ? "1" : "0"});
  if (!registered) return base::Fail(registered.error());
  if (!registered->ok) {
    return base::Fail(
        base::Errorf("Explorer registration not confirmed: %s %s", registered->error, registered->hresult));
  }
  return base::Ok();
}

// On success the caller gets a function that gives the lock back and must run it when done.
// Without a configured lock the function is an empty one that can still be called.
base::Result<runtime::OnceFunc> anchorShell::enterShellIntent(const base::Context& ctx) {
  TAVREL_TRY(ctx.Err());
  if (!deps_.localIntentMu) return runtime::OnceFunc();
  // Counts the wait, not the holding: the guard lowers it on each way out, including the one that
  // returns the lock.
  shellWaiters_.fetch_add(1);
  base::ScopeExit uncount([this] { shellWaiters_.fetch_sub(1); });

  auto [limit, cancel] = base::Context::WithTimeout(ctx, deps_.timings.intentLimit);
  base::ScopeExit cancelled([&cancel] { cancel(); });
  for (;;) {
    // The caller's context is tested before the derived limit, so a cancelled caller sees its own
    // error, while a limit that merely ran out reads as busy.
    TAVREL_TRY(ctx.Err());
    if (limit.IsDone() || moveOrCreationWaiting()) return base::Fail(commit::ErrLocalStatusBusy());
    if (auto held = deps_.localIntentMu->TryEnter()) {
      // A move or creation may have begun waiting between the test above and TryEnter. The lock
      // then goes straight back, before the error is returned.
      if (ctx.IsDone() || moveOrCreationWaiting()) {
        (*held)();
        TAVREL_TRY(ctx.Err());
        return base::Fail(commit::ErrLocalStatusBusy());
      }
      return *held;
    }
    // Ends early at the limit; the next round reports why.
    base::IgnoreError(limit.Sleep(deps_.timings.intentPoll), "the loop checks both contexts next");
  }
}

// Lets the folder's queued registrations finish, then takes the intent, opens a slot, checks the
// root and starts the helper. The intent is released on return, so it covers the start and not the
// provider's lifetime.
base::Result<registeredHelper> anchorShell::startRegisteredAnchorHelper(const base::Context& ctx,
                                                                        const localrepo::Record& record) {
  if (deps_.publishPhase) deps_.publishPhase(record, "connecting");
  for (;;) {
    // Busy is tolerated because the entry stays queued and the wait below gives it time. If
    // another record is at the head, this call does nothing.
    if (auto own = reconcileShellQueueFor(ctx, &record); !own && !busy(own)) return base::Fail(own.error());
    {
      auto [bounded, cancel] = base::Context::WithTimeout(ctx, deps_.timings.startWait);
      base::Status waited = queue_.wait(bounded, record);
      cancel();
      // Comes before the look at waited, so that the caller's own deadline ends the start instead
      // of being taken for the short startWait and looping on.
      TAVREL_TRY(ctx.Err());
      if (!waited) {
        // The short wait ran out with the entry still pending: go round and try to apply it again.
        if (base::Is(waited.error(), base::ErrDeadlineExceeded())) continue;
        return base::Fail(waited.error());
      }
    }

    auto leave = enterShellIntent(ctx);
    if (!leave) return base::Fail(leave.error());
    base::ScopeExit left([fn = *leave] { fn(); });

    // The waits above may have been long, so the record must still be the current one.
    if (deps_.lifecycle && !currentAnchor(record)) return base::Fail(ErrAnchorShellStale());
    auto slot = queue_.beginProvider(record);
    if (!slot) return base::Fail(slot.error());
    // A failed start always ends the slot, so it never blocks later
    // registrations or starts.
    base::ScopeExit unslot([fn = slot->finished] { fn(); });

    auto info = deps_.call(ctx, "", {"info", "--root", record.LocalPath});
    if (!info) return base::Fail(info.error());
    if (!info->ok || !info->ours) {
      return base::Fail(base::Errorf("cannot verify Tavrel root before connect: %s %s", info->error, info->hresult));
    }
    if (!providerGone(*info)) return base::Fail(commit::ErrLocalStatusBusy());

    std::shared_ptr<anchorbridge::fetchTraceSession> trace;
    if (deps_.fetchTrace) trace = deps_.fetchTrace(record.LocalPath, record.RepoID);
    auto streams = deps_.startHelper(ctx, deps_.helper, record.LocalPath, std::move(trace));
    if (!streams) return base::Fail(streams.error());

    // The stop function keeps its own share of the input, because streams is moved into the result
    // below and a later drain must still be able to close it.
    std::shared_ptr<anchorbridge::helperInput> input = streams->input;
    slot->provider->setStop([input] {
      // The helper disconnects its root and exits at the end of its input.
      if (input) input->Close();
    });
    // From here the slot ends through the returned function. Until the caller runs it, the folder
    // counts as served and further starts are refused as busy.
    unslot.Release();
    auto provider = slot->provider;
    runtime::OnceFunc finished = slot->finished;
    return registeredHelper{std::move(*streams), [provider, finished] {
                              // True means that a drain asked for the stop, false that the
                              // provider ended by itself.
                              bool drained = provider->stopRequested();
                              finished();
                              return drained;
                            }};
  }
}

}  // namespace tavrel::anchorshell
