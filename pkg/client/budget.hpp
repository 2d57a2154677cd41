// budget.hpp: the process-wide admission of helper processes.
//
// At most four helper processes run at a time, at most two of them talking
// to a server. Waiting commands are admitted by class, so a file opened in
// the file manager or a browsed server tree is not stuck behind background
// synchronisation, while background work is never starved.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

// Admission classes, in the order of their numbers.
enum class AdmissionClass : int {
  kBackground = 0,  // no mark on the context
  kMetadata = 1,    // WithInteractiveRead
  kDemand = 2,      // WithDemandRead
};

// "background", "metadata" or "demand".
std::string_view AdmissionClassName(AdmissionClass c);

// Mark the commands run under the returned context as on-demand reads (a
// file opened by the user) or interactive reads (browsing the server). A
// context with both marks is an on-demand read.
base::Context WithDemandRead(const base::Context& ctx);
base::Context WithInteractiveRead(const base::Context& ctx);
// Marks the commands run under the returned context as remote (they may talk
// to a server); the remote helper call sets it.
base::Context WithRemoteCommand(const base::Context& ctx);

// The class of the commands of ctx, and whether they are remote.
AdmissionClass AdmissionClassOf(const base::Context& ctx);
bool IsRemoteCommand(const base::Context& ctx);

// Gives a slot back. The first call frees the slot; later calls (and copies
// called later) do nothing.
class BudgetRelease {
 public:
  BudgetRelease() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  friend class ProcessBudget;
  explicit BudgetRelease(std::shared_ptr<std::function<void()>> fn) : fn_(std::move(fn)) {}
  std::shared_ptr<std::function<void()>> fn_;
};

// A scheduler of slots. Grants follow the class rules: an interactive read
// first, unless three interactive reads were granted since the last
// on-demand read and one waits; an on-demand read next; background last,
// except that after three non-background grants in a row a waiting
// background command comes first. At most one on-demand read holds a slot.
// Remote waiters beyond the remote limit are passed over and keep their
// place; waiters whose context ended never take a slot. Thread-safe; the
// budget must outlive every release function it handed out.
class ProcessBudget {
 public:
  explicit ProcessBudget(int all = 4, int remote = 2);
  ProcessBudget(const ProcessBudget&) = delete;
  ProcessBudget& operator=(const ProcessBudget&) = delete;

  // Waits for a slot for a command of ctx's class. Fails with the context's
  // error when it has ended or ends while waiting (also when it ends at the
  // moment of the grant: the slot is given back); nothing is held then.
  [[nodiscard]] base::Result<BudgetRelease> Acquire(const base::Context& ctx, bool remote);

  // Observations for diagnostics and tests.
  int InUse() const;
  int RemoteInUse() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    base::Context ctx;
    bool remote = false;
    AdmissionClass cls = AdmissionClass::kBackground;
    base::Signal ready;
    bool granted = false;
  };
  using WaiterList = std::list<std::shared_ptr<Waiter>>;

  // All below with mu_ held.
  void Dispatch();
  WaiterList::iterator Eligible(int cls);
  void Grant(int cls, WaiterList::iterator it);
  void FreeSlot(Waiter& w);

  mutable std::mutex mu_;
  const int all_limit_;
  const int remote_limit_;
  int all_ = 0;
  int remote_ = 0;
  WaiterList waiting_[3];
  int interactive_run_ = 0;
  int metadata_run_ = 0;
  int demand_active_ = 0;
};

// The budget of the whole process: 4 slots, at most 2 remote.
ProcessBudget& NativeProcessBudget();

}  // namespace tavrel::client
