// budget.cpp: the admission classes and the slot scheduler.
#include "pkg/client/budget.hpp"

#include <algorithm>

namespace tavrel::client {
namespace {

// Private keys of the context marks.
const char kDemandKey = 0;
// Only the address of a key matters. The three hold the same value 0 but are distinct objects, so
// one mark is never read as another.
const char kInteractiveKey = 0;
const char kRemoteKey = 0;

bool Marked(const base::Context& ctx, const void* key) {
  // A context without the mark yields a null pointer, which counts as unmarked.
  const bool* v = ctx.Value<bool>(key);
  return v != nullptr && *v;
}

constexpr int kRunCap = 3;

}  // namespace

std::string_view AdmissionClassName(AdmissionClass c) {
  switch (c) {
    case AdmissionClass::kMetadata: return "metadata";
    case AdmissionClass::kDemand: return "demand";
    case AdmissionClass::kBackground: break;
  }
  return "background";
}

base::Context WithDemandRead(const base::Context& ctx) { return base::Context::WithValue(ctx, &kDemandKey, true); }
base::Context WithInteractiveRead(const base::Context& ctx) {
  return base::Context::WithValue(ctx, &kInteractiveKey, true);
}
base::Context WithRemoteCommand(const base::Context& ctx) { return base::Context::WithValue(ctx, &kRemoteKey, true); }

AdmissionClass AdmissionClassOf(const base::Context& ctx) {
  if (Marked(ctx, &kDemandKey)) return AdmissionClass::kDemand;
  if (Marked(ctx, &kInteractiveKey)) return AdmissionClass::kMetadata;
  return AdmissionClass::kBackground;
}

bool IsRemoteCommand(const base::Context& ctx) { return Marked(ctx, &kRemoteKey); }

void BudgetRelease::operator()() const {
  if (fn_) (*fn_)();
}

ProcessBudget::ProcessBudget(int all, int remote) : all_limit_(all), remote_limit_(remote) {}

int ProcessBudget::InUse() const {
  std::lock_guard lock(mu_);
  return all_;
}

int ProcessBudget::RemoteInUse() const {
  std::lock_guard lock(mu_);
  return remote_;
}

size_t ProcessBudget::Waiting() const {
  std::lock_guard lock(mu_);
  // A waiter whose context has ended still counts here until Eligible or its own Acquire call
  // drops it.
  return waiting_[0].size() + waiting_[1].size() + waiting_[2].size();
}

base::Result<BudgetRelease> ProcessBudget::Acquire(const base::Context& ctx, bool remote) {
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  // The list, this call and later the release function share the waiter, so it outlives its
  // removal from the list.
  auto w = std::make_shared<Waiter>(Waiter{ctx, remote, AdmissionClassOf(ctx)});
  {
    std::lock_guard lock(mu_);
    waiting_[static_cast<int>(w->cls)].push_back(w);
    // This may grant the new waiter itself, before the wait below has started.
    Dispatch();
  }
  base::IgnoreError(base::Wait(ctx, {&w->ready}), "the grant and the context are both tested below");
  std::lock_guard lock(mu_);
  // The context is tested even when the grant came first, so a caller whose
  // context ended never runs a command on a slot it got at that moment.
  if (auto st = ctx.Err(); !st) {
    // The grant may have come just before the lock was taken, so granted decides between giving
    // the slot back and leaving the queue. The remove finds nothing if Eligible has already
    // dropped the ended waiter.
    if (w->granted) {
      FreeSlot(*w);
    } else {
      auto& list = waiting_[static_cast<int>(w->cls)];
      list.remove(w);
    }
    Dispatch();
    return base::Fail(st.error());
  }
  auto once = std::make_shared<std::once_flag>();
  return BudgetRelease(std::make_shared<std::function<void()>>([this, w, once] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      FreeSlot(*w);
      Dispatch();
    });
  }));
}

void ProcessBudget::FreeSlot(Waiter& w) {
  // Clearing granted at the end makes a repeated call leave the counters alone. The run counters
  // stay as they are, and the caller must call Dispatch to hand the slot on.
  if (!w.granted) return;
  --all_;
  if (w.cls == AdmissionClass::kDemand) --demand_active_;
  if (w.remote) --remote_;
  w.granted = false;
}

// Returns end() when the class has nothing to grant now. With remote_ at a limit of 2 and a queue
// of remote, local, it returns the local waiter and leaves the remote one in front.
ProcessBudget::WaiterList::iterator ProcessBudget::Eligible(int cls) {
  WaiterList& list = waiting_[cls];
  if (cls == static_cast<int>(AdmissionClass::kDemand) && demand_active_ > 0) return list.end();
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->ctx.IsDone()) {
      it = list.erase(it);
      continue;
    }
    if (!(*it)->remote || remote_ < remote_limit_) return it;
    ++it;
  }
  return list.end();
}

void ProcessBudget::Grant(int cls, WaiterList::iterator it) {
  // The copy keeps the waiter alive once erase destroys the pointer held by the list.
  std::shared_ptr<Waiter> w = *it;
  waiting_[cls].erase(it);
  ++all_;
  if (w->remote) ++remote_;
  w->granted = true;
  switch (w->cls) {
    case AdmissionClass::kDemand:
      ++demand_active_;
      // Only a demand grant resets this run. A background grant in between leaves it, so
      // interactive reads on both sides of it count together.
      metadata_run_ = 0;
      interactive_run_ = std::min(interactive_run_ + 1, kRunCap);
      break;
    case AdmissionClass::kMetadata:
      metadata_run_ = std::min(metadata_run_ + 1, kRunCap);
      interactive_run_ = std::min(interactive_run_ + 1, kRunCap);
      break;
    case AdmissionClass::kBackground: interactive_run_ = 0; break;
  }
  w->ready.Fire();
}

void ProcessBudget::Dispatch() {
  while (all_ < all_limit_) {
    // Eligible erases only from the list it is given, so the three iterators stay valid together.
    // They are found anew after each grant, because Grant changes the counters they depend on.
    auto b = Eligible(0), i = Eligible(1), d = Eligible(2);
    const bool hb = b != waiting_[0].end(), hi = i != waiting_[1].end(), hd = d != waiting_[2].end();
    if (hb && interactive_run_ >= kRunCap) {
      Grant(0, b);
    } else if (hi && !(hd && metadata_run_ >= kRunCap)) {
      Grant(1, i);
    } else if (hd) {
      Grant(2, d);
    } else if (hb) {
      Grant(0, b);
    } else {
      return;
    }
  }
}

ProcessBudget& NativeProcessBudget() {
  static ProcessBudget budget(4, 2);
  return budget;
}

}  // namespace tavrel::client
