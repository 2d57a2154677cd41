/*
 * Keeps one running instance for each active repository and brings that set in line with the list
 * given for a server. A list is checked whole, then worked through key by key under one mutex: an
 * instance with unchanged settings takes in the new entry, others are stopped, and active entries
 * are started through the starter. The generation is recorded only when the whole list is through,
 * so a failed application can be repeated. A managed instance runs as a task under its own
 * context; stopping it cancels, waits and cleans up in the background, once.
 */
#include "pkg/reposupervisor/reposupervisor.hpp"

#include <algorithm>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::reposupervisor {

// Meant for messages and sorting, not as an identity: the keys ("a/b", "c") and ("a", "b/c") both
// print as "a/b/c".
std::string Key::String() const { return ServerID + "/" + RepoID; }

// ---------------------------------------------------------------------------
// ManagedInstance

struct ManagedInstance::State {
  explicit State(std::pair<base::Context, base::CancelFunc> child, CleanupFunc cleanup_fn)
      : lifetime(std::move(child.first)), cancel(std::move(child.second)), cleanup(std::move(cleanup_fn)) {}

  // The instance's own context, under the parent given at start.
  base::Context lifetime;
  // What its tasks are called (the name the parent gives tasks).
  std::string name;
  // Ends only this instance's context; the parent and its other children go on.
  base::CancelFunc cancel;
  // Raised once the run function has returned; runErr is written before.
  base::Signal done;
  base::Status runErr;
  CleanupFunc cleanup;
  // Lets several Stop calls share one stop sequence, and with it one clean-up and one result.
  std::once_flag stopOnce;
  // Raised once the stop sequence has finished; stopErr is written before.
  base::Signal stopDone;
  base::Status stopErr;
};

namespace {

// The context of a clean-up: it never ends and has no deadline, so a
// shutdown deadline cannot cut the final writes short. It keeps the clock of
// the instance and the task lifetime, so that tasks the clean-up starts are
// still counted and a memory-safety stop can record what failed.
base::Context CleanupContext(const base::Context& instance) {
  base::Context ctx = base::Context::Background(instance.GetClock());
  if (runtime::Lifetime* l = runtime::LifetimeOf(instance)) ctx = runtime::WithLifetime(ctx, l);
  return ctx;
}

void RunStopSequence(ManagedInstance::State& s) {
  // Declared first, so it fires last: stopErr is written and the clean-up function with all it
  // holds is destroyed before a waiting Stop call wakes.
  base::ScopeExit raise([&s] { s.stopDone.Fire(); });
  s.cancel();
  // The clean-up must not run beside the run function, so this wait has no time limit. Stop
  // callers limit their own wait through their context.
  s.done.WaitForever();
  base::Status err = base::Ok();
  // Taken out so that whatever the clean-up holds is released once it ran.
  CleanupFunc cleanup = std::move(s.cleanup);
  s.cleanup = nullptr;
  if (cleanup) err = cleanup(CleanupContext(s.lifetime));
  // A Status is true when it holds no error. A clean-up error wins; the run error counts only
  // after a good clean-up, and a cancelled run is the normal end of a stop, so it is not reported.
  if (err && !s.runErr && !base::Is(s.runErr.error(), base::ErrCanceled())) err = s.runErr;
  s.stopErr = std::move(err);
}

}  // namespace

base::Result<std::shared_ptr<ManagedInstance>> StartManaged(const base::Context& parent, RunFunc run,
                                                            CleanupFunc cleanup) {
  // Only the run function is required; an empty clean-up is skipped when stopping.
  if (!run) return base::Fail("repository run function is required");
  auto state = std::make_shared<ManagedInstance::State>(base::Context::WithCancel(parent), std::move(cleanup));
  state->name = runtime::TaskNameFor(parent);
  // The task shares ownership of the state, so the state outlives a ManagedInstance that is
  // dropped while the run function is still going. An error of the run function does not show here
  // but in the result of Stop.
  runtime::Go(state->lifetime, state->name, [state, run = std::move(run)] {
    base::ScopeExit raise([&done = state->done] { done.Fire(); });
    state->runErr = run(state->lifetime);
  });
  return std::make_shared<ManagedInstance>(std::move(state));
}

base::Status ManagedInstance::Stop(const base::Context& ctx) {
  // The sequence is a task of its own, so it runs to its end even if the caller gives up. A later
  // Stop starts nothing new: it waits for the same signal and gets the same result.
  std::call_once(s_->stopOnce,
                 [this] { runtime::Go(s_->lifetime, "the stop of " + s_->name, [s = s_] { RunStopSequence(*s); }); });
  auto waited = base::Wait(ctx, {&s_->stopDone});
  // The caller's context ended first. This is the error of the wait, not the outcome of the stop.
  if (!waited) return base::Fail(waited.error());
  return s_->stopErr;
}

// ---------------------------------------------------------------------------
// Supervisor

namespace {

// Keys in the byte order of their text forms; the keys themselves break a
// tie between two keys that print alike (a slash inside an identifier).
void SortByText(std::vector<Key>& keys) {
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const std::string ta = a.String();
    const std::string tb = b.String();
    if (ta != tb) return ta < tb;
    return a < b;
  });
  // Callers may list a key twice, once as wanted and once as live. Sorting puts equal keys side by
  // side, which std::unique needs.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

bool ValidAccess(const std::string& access) { return access == "r" || access == "rw"; }

bool ValidState(const std::string& state) {
  return state == "initializing" || state == "active" || state == "disabled" || state == "revoked";
}

// Null stands for "not in the list", so a missing entry and a disabled one both lead to a stop.
bool Runs(const Desired* d) { return d != nullptr && d->State == "active"; }

// The fields whose change needs a new instance; the rest (display name,
// state while active) is taken in by the running one.
bool SameRuntime(const Desired& a, const Desired& b) {
  return a.Access == b.Access && a.URL == b.URL && a.EditingPolicy == b.EditingPolicy &&
         a.SessionTimeout == b.SessionTimeout;
}

}  // namespace

Supervisor::Supervisor(std::shared_ptr<Starter> starter, EventFunc on_event)
    : starter_(std::move(starter)), onEvent_(std::move(on_event)) {}

base::Status Supervisor::ApplyWithTransition(const base::Context& ctx, const std::string& server_id, int64_t generation,
                                             const std::vector<Desired>& desired, const TransitionHook& hook) {
  // Held through all stops, starts, hook calls and events of the application, so two applications
  // cannot mix.
  std::lock_guard lock(mu_);
  return applyLocked(ctx, server_id, generation, desired, hook, false);
}

base::Status Supervisor::ApplyLocalAttachment(const base::Context& ctx, const std::string& server_id,
                                              int64_t generation, const std::vector<Desired>& desired,
                                              const TransitionHook& hook) {
  std::lock_guard lock(mu_);
  return applyLocked(ctx, server_id, generation, desired, hook, true);
}

// Called with mu_ held. Stops at the first error and undoes nothing: keys already handled keep
// their new state, and a repeat passes over them as unchanged.
base::Status Supervisor::applyLocked(const base::Context& ctx, const std::string& server_id, int64_t generation,
                                     const std::vector<Desired>& desired, const TransitionHook& hook, bool local) {
  const std::string server(base::TrimSpace(server_id));
  if (server.empty() || generation <= 0) return base::Fail("server ID and positive generation are required");
  int64_t stored = 0;
  if (auto it = generation_.find(server); it != generation_.end()) stored = it->second;
  // With 5 stored, a local attachment must say exactly 5, while a projection needs 6 or more. For
  // a server without a stored generation the value is 0, so a local attachment is refused.
  if (local && generation != stored) {
    return base::Fail(
        base::Sprintf("local attachment generation %d does not match authoritative generation %d", generation, stored));
  }
  if (!local && generation <= stored) {
    return base::Fail(base::Sprintf("projection generation %d is not newer than %d", generation, stored));
  }

  // The whole list is checked before anything changes.
  std::map<Key, Desired> wanted;
  for (const Desired& d : desired) {
    if (d.Key.ServerID != server || d.Key.RepoID.empty()) return base::Fail("projection repository key is invalid");
    const std::string name = d.Key.String();
    if (!ValidAccess(d.Access)) return base::Fail(base::Sprintf("repository %s access is invalid", name));
    if (!ValidState(d.State)) return base::Fail(base::Sprintf("repository %s state is invalid", name));
    if (!wanted.emplace(d.Key, d).second) return base::Fail(base::Sprintf("repository %s is duplicated", name));
  }

  std::vector<Key> keys;
  for (const auto& [key, d] : wanted) keys.push_back(key);
  // Live repositories of this server that the list leaves out must be visited too, or they would
  // never be stopped. Other servers' instances are not touched.
  for (const auto& [key, entry] : live_) {
    if (key.ServerID == server) keys.push_back(key);
  }
  SortByText(keys);

  for (const Key& key : keys) {
    auto old = live_.find(key);
    auto found = wanted.find(key);
    const Desired* want = found == wanted.end() ? nullptr : &found->second;
    // The instance goes on without a stop, a hook call or an event; only the stored entry is
    // renewed.
    if (old != live_.end() && Runs(want) && SameRuntime(old->second.desired, *want)) {
      old->second.desired = *want;
      continue;
    }
    if (old != live_.end()) {
      // On failure the entry stays in live_, so a repeated call asks the same instance again and
      // no second one is started beside it.
      if (auto st = old->second.instance->Stop(ctx); !st) {
        return base::Fail(base::Errorf("stop repository %s: %w", key.String(), st.error()));
      }
      // Copied before the erase destroys the entry. The event carries the access the instance ran
      // with: for a change from "r" to "rw", "stopped" says "r" and "started" says "rw".
      const std::string access = old->second.desired.Access;
      live_.erase(old);
      notify(key, "stopped", access);
    }
    // Runs between the old instance's end and the new one's start, and also for entries that will
    // not run, such as "revoked".
    if (want != nullptr && hook) hook(*want);
    if (!Runs(want)) continue;
    if (!starter_)
      return base::Fail(base::Sprintf("start repository %s: repository starter is required", key.String()));
    auto started = starter_->Start(ctx, *want);
    if (!started) return base::Fail(base::Errorf("start repository %s: %w", key.String(), started.error()));
    // Checked before storing, because the stop paths use the instance in live_ without a null
    // check.
    if (*started == nullptr) {
      return base::Fail(base::Sprintf("start repository %s: repository starter returned no instance", key.String()));
    }
    live_[key] = live{*want, std::move(*started)};
    notify(key, "started", want->Access);
  }
  // Reached only when every key went through. After an error the old number stays, so the same
  // generation is still accepted.
  if (!local) generation_[server] = generation;
  return base::Ok();
}

base::Status Supervisor::DetachLocal(const base::Context& ctx, const Key& key) {
  // Trimming only serves the blank check; the lookup uses the key exactly as given.
  if (base::TrimSpace(key.ServerID).empty() || base::TrimSpace(key.RepoID).empty()) {
    return base::Fail("repository key is invalid");
  }
  std::lock_guard lock(mu_);
  auto it = live_.find(key);
  // Nothing to detach is a success and sends no event, so the call can be repeated.
  if (it == live_.end()) return base::Ok();
  if (auto st = it->second.instance->Stop(ctx); !st) {
    return base::Fail(base::Errorf("stop repository %s: %w", key.String(), st.error()));
  }
  const std::string access = it->second.desired.Access;
  live_.erase(it);
  notify(key, "stopped", access);
  return base::Ok();
}

base::Status Supervisor::SuspendServer(const base::Context& ctx, const std::string& server_id) {
  const std::string server(base::TrimSpace(server_id));
  if (server.empty()) return base::Fail("server ID is required");
  std::lock_guard lock(mu_);
  // Keys are collected first, because the loop below erases from the map.
  std::vector<Key> keys;
  for (const auto& [key, entry] : live_) {
    if (key.ServerID == server) keys.push_back(key);
  }
  SortByText(keys);
  for (const Key& key : keys) {
    auto it = live_.find(key);
    if (auto st = it->second.instance->Stop(ctx); !st) {
      // Ends at the first failure: earlier repositories are gone, while this one and the later
      // ones stay live for another attempt. The generation is kept throughout.
      return base::Fail(base::Errorf("suspend repository %s: %w", key.String(), st.error()));
    }
    const std::string access = it->second.desired.Access;
    live_.erase(it);
    notify(key, "stopped", access);
  }
  return base::Ok();
}

void Supervisor::ForgetGeneration(const std::string& server_id) {
  std::lock_guard lock(mu_);
  // The server then counts as new: a projection with any positive generation is accepted, and
  // local attachments are refused until one has been applied.
  generation_.erase(std::string(base::TrimSpace(server_id)));
}

base::Status Supervisor::Stop(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  std::vector<Key> keys;
  for (const auto& [key, entry] : live_) keys.push_back(key);
  SortByText(keys);
  base::Status first = base::Ok();
  for (const Key& key : keys) {
    auto it = live_.find(key);
    // Every instance is asked even once the context has ended: its stop
    // sequence then runs on in the background.
    base::Status st = it->second.instance->Stop(ctx);
    // Keeps the first error only: if the second and fourth instance fail, the second's is
    // returned. Unlike SuspendServer, the loop goes on and drops the entry even after a failure.
    if (!st && first) first = std::move(st);
    const std::string access = it->second.desired.Access;
    live_.erase(it);
    notify(key, "stopped", access);
  }
  return first;
}

std::map<Key, Desired> Supervisor::Live() {
  std::lock_guard lock(mu_);
  // Copies the entries under the lock, so the caller can read them while instances come and go.
  std::map<Key, Desired> out;
  for (const auto& [key, entry] : live_) out.emplace(key, entry.desired);
  return out;
}

int64_t Supervisor::Generation(const std::string& server_id) {
  std::lock_guard lock(mu_);
  auto it = generation_.find(std::string(base::TrimSpace(server_id)));
  // Zero means that nothing is stored, which cannot be mistaken for a real generation since those
  // are positive.
  return it == generation_.end() ? 0 : it->second;
}

void Supervisor::notify(const Key& key, const std::string& action, const std::string& access) {
  // Called with mu_ held and after live_ has been changed, so events come in the order of the
  // changes.
  if (onEvent_) onEvent_(Event{key, action, access});
}

}  // namespace tavrel::reposupervisor
