// anchorshell.hpp: how the Windows shell sees anchors: the first-in,
// first-out queue of shell registrations, the provider slot of each anchor
// folder (a registration stops the running provider, registers, and lets it
// start again), the shell intent on the local-intent lock, and the hiding of
// navigation-pane entries whose folders are gone.
//
// The anchor manager owns one anchorShell and works it once per turn of its
// run loop; each anchor's keep task starts its provider through it. What the
// rest of the manager provides (preference, wake, helper verbs, provider
// start, runtime phase) comes in through shellDeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/registry.hpp"
#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/runtime/once.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::anchorshell {

// "virtual folder location or preference changed": the entry no longer
// describes an attached anchor of an enabled server; the queue drops it
// without a word.
const base::Error& ErrAnchorShellStale();

// Two lifecycle records are the same registration when OperationID,
// ServerID, RepoID and LocalPath are equal byte for byte.
bool sameRegistration(const localrepo::Record& a, const localrepo::Record& b);

// The folder key of provider slots: the path cleaned and lower-cased.
std::string shellRootKey(std::string_view folder);

// The provisioner's local-intent lock as the shell side uses it: single
// attempts only (a shell intent polls itself, counted in its own waiter
// count). Taken by reference through this interface so that this package
// does not link the provisioner; adaptLocalIntent wraps its lock.
class localIntent {
 public:
  virtual ~localIntent() = default;
  // One attempt without waiting: the release, or none when the lock is held.
  virtual std::optional<runtime::OnceFunc> TryEnter() = 0;
};

// Wraps any lock whose TryEnter() answers an optional guard with Release()
// (provisioner::LocalIntentLock).
template <typename Lock>
std::shared_ptr<localIntent> adaptLocalIntent(std::shared_ptr<Lock> lock) {
  struct adapter final : localIntent {
    explicit adapter(std::shared_ptr<Lock> l) : lock(std::move(l)) {}
    std::optional<runtime::OnceFunc> TryEnter() override {
      auto held = lock->TryEnter();
      if (!held) return std::nullopt;
      auto guard = std::make_shared<std::decay_t<decltype(*held)>>(std::move(*held));
      return runtime::OnceFunc([guard] { guard->Release(); });
    }
    std::shared_ptr<Lock> lock;
  };
  if (!lock) return nullptr;
  return std::make_shared<adapter>(std::move(lock));
}

// The provider slot of one started or starting provider.
class anchorShellProvider {
 public:
  explicit anchorShellProvider(localrepo::Record r) : record(std::move(r)) {}
  const localrepo::Record record;
  // Fired when the slot ends.
  const base::Signal done;

  // Asks the provider to stop: now when it runs, else as soon as setStop
  // gives the way.
  void requestStop();
  // The function that stops the running provider; called at once when a
  // stop was already requested.
  void setStop(std::function<void()> stop);
  bool stopRequested() const;

 private:
  mutable std::mutex mu_;  // leaf; stop runs outside it
  std::function<void()> stop_;
  bool requested_ = false;
};

// What one attempt on the queue head reports.
struct shellRun {
  bool remaining = false;  // entries remain queued
  base::Status err;
};

// The pending registrations and the provider slots. mu_ is a leaf: never
// held while the helper runs, while waiting or while a stop function runs;
// the local-intent lock may be held when it is taken, never the reverse.
class anchorShellQueue {
 public:
  // Waits until no entry is pending for the record's folder; the context's
  // error when it ends first.
  [[nodiscard]] base::Status wait(const base::Context& ctx, const localrepo::Record& record);

  struct slot {
    std::shared_ptr<anchorShellProvider> provider;
    // Ends the slot (at most once however often called).
    runtime::OnceFunc finished;
  };
  // Refuses with "working copy writer is busy" while an entry is pending for
  // the folder or a slot of the folder lives.
  [[nodiscard]] base::Result<slot> beginProvider(const localrepo::Record& record);

  // Stops the folder's provider and waits for its slot to end.
  // ErrAnchorShellStale when the slot belongs to another registration.
  [[nodiscard]] base::Status drainProvider(const base::Context& ctx, const localrepo::Record& record);

  bool providerActive(const localrepo::Record& record);

  // False, changing nothing, when the same registration is pending.
  bool enqueue(const localrepo::Record& record);

  // Applies the head entry once (only when it is only's registration, when
  // only is given). A stale or applied entry leaves the queue; any other
  // failure keeps it at the head.
  shellRun runFor(const base::Context& ctx, const localrepo::Record* only,
                  const std::function<base::Status(const base::Context&, const localrepo::Record&)>& apply);

  // Copies of the pending records, head first.
  std::vector<localrepo::Record> pending();

 private:
  bool hasLocked(const localrepo::Record& record) const;
  void changedLocked();
  base::Signal changedSignalLocked();

  std::mutex mu_;
  bool active_ = false;
  std::vector<localrepo::Record> pending_;
  std::optional<base::Signal> changed_;
  std::map<std::string, std::shared_ptr<anchorShellProvider>> providers_;
};

// The limits of the shell work; tests shorten them.
struct shellTimings {
  // One attempt on the queue head, and the roots reconciliation's budget.
  std::chrono::milliseconds attempt{5000};
  // How long a shell intent waits for the local-intent lock, and how often
  // it tries.
  std::chrono::milliseconds intentLimit{2500};
  std::chrono::milliseconds intentPoll{25};
  // How long a provider start waits for its folder's entries between
  // attempts of its own.
  std::chrono::milliseconds startWait{3000};
};

// A registration the shell keeps: its sync-root id and the registered folder.
struct anchorShellRoot {
  std::string id;
  std::string path;
  friend bool operator==(const anchorShellRoot&, const anchorShellRoot&) = default;
};

using shellDiscovery = std::function<base::Result<std::vector<anchorShellRoot>>(const std::string& sid)>;

// What the shell work takes of the anchor manager.
struct shellDeps {
  // Absent: every entry is stale, and the roots are never reconciled.
  std::shared_ptr<localrepo::Store> lifecycle;
  // Absent while the helper is missing or incompatible.
  std::shared_ptr<localIntent> localIntentMu;
  // The provisioner's waiting creations; may be empty.
  std::function<uint32_t()> creationWaiters;
  // The manager's count of waiting move intents (owned by the manager).
  const std::atomic<uint32_t>* moveWaiters = nullptr;
  // Whether the server's virtual folders are on; empty while no preference
  // is loaded (then off).
  std::function<bool(const std::string& server_id)> virtualEnabled;
  // The run loop's wake-up: a send that never blocks.
  std::function<void()> wake;
  // The helper program and the one-shot verb runner.
  std::filesystem::path helper;
  anchorbridge::verbRunner call;
  // The anchor icon file; folderdecor::AnchorFolderIconPath when empty.
  std::function<base::Result<std::string>()> anchorIcon;
  // Whether a local transaction journal is pending for the folder;
  // commit::HasPendingLocalTransaction when empty.
  std::function<bool(const std::filesystem::path&)> pendingLocalTransaction;
  // Publishes the anchor's runtime phase ("connecting"); may be empty.
  std::function<void(const localrepo::Record&, std::string_view phase)> publishPhase;
  // Starts the provider; anchorbridge::startAnchorHelper when empty.
  std::function<base::Result<anchorbridge::anchorHelperStreams>(
      const base::Context&, const std::filesystem::path& helper, const std::filesystem::path& anchor,
      std::shared_ptr<anchorbridge::fetchTraceSession>)>
      startHelper;
  // The fetch-trace session of a new connection (folder, repository
  // identifier); may be empty, and answers none while tracing is off.
  std::function<std::shared_ptr<anchorbridge::fetchTraceSession>(const std::string& folder, const std::string& repo_id)>
      fetchTrace;
  // The SID of the daemon's process token; winlayer::CurrentUserSid when
  // empty.
  std::function<base::Result<std::string>()> userSid;
  // The manager's own context: warnings are kept quiet once it ends.
  base::Context managerCtx = base::Context::Background();
  talk::Logger log = talk::With("anchor");
  shellTimings timings;
};

// A provider started through the shell queue.
struct registeredHelper {
  anchorbridge::anchorHelperStreams streams;
  // Called once after the provider was served to its end: whether a stop
  // had been requested (a drain, not a failure); ends the slot.
  std::function<bool()> providerFinished;
};

class anchorShell {
 public:
  explicit anchorShell(shellDeps deps);
  anchorShell(const anchorShell&) = delete;
  anchorShell& operator=(const anchorShell&) = delete;

  anchorShellQueue& shellQueue() { return queue_; }
  // Shell intents waiting for the local-intent lock; observers give way
  // while it is not zero.
  const std::atomic<uint32_t>& shellWaiters() const { return shellWaiters_; }

  // Queues a registration; wakes the run loop when it was newly queued.
  bool enqueue(const localrepo::Record& record);

  // One attempt on the queue head within the attempt budget.
  [[nodiscard]] base::Status reconcileShellQueueFor(const base::Context& ctx, const localrepo::Record* only);

  // Starts the provider of one anchor once no registration is pending for
  // its folder.
  [[nodiscard]] base::Result<registeredHelper> startRegisteredAnchorHelper(const base::Context& ctx,
                                                                           const localrepo::Record& record);

  // Takes the local-intent lock for shell work, giving way to moves and
  // creations; the returned function releases it.
  [[nodiscard]] base::Result<runtime::OnceFunc> enterShellIntent(const base::Context& ctx);

  // Registers the anchor's sync root with the shell with its saved
  // visibility; success only when the shell confirmed it.
  [[nodiscard]] base::Status registerShellPreference(const base::Context& ctx, const std::string& icon,
                                                     const localrepo::Record& record);

  // Hides the entries of obsolete registrations. False when the
  // local-intent lock was busy; true when it ran or had nothing to do.
  bool reconcileShellWith(const base::Context& ctx, const shellDiscovery& discover);

 private:
  base::Status applyRegistration(const base::Context& ctx, const localrepo::Record& record);
  // The current record when it still is the same attached anchor of an
  // enabled server.
  std::optional<localrepo::Record> currentAnchor(const localrepo::Record& record) const;
  bool enabled(const std::string& server_id) const;
  bool moveOrCreationWaiting() const;
  bool quiet() const { return deps_.managerCtx.IsDone(); }

  shellDeps deps_;
  anchorShellQueue queue_;
  std::atomic<uint32_t> shellWaiters_{0};
  // The fingerprint of the protected folders of the last reconciliation;
  // touched only under the local-intent lock.
  std::string shellState_;
};

// Owned registrations of that user from the current user's hive, then the
// machine's.
[[nodiscard]] base::Result<std::vector<anchorShellRoot>> readAnchorShellRoots(const winlayer::Registry& registry,
                                                                              const std::string& sid);

// Whether id is "Tavrel!" + sid + "!" + 64 lower-case hexadecimal digits.
bool ownedShellID(std::string_view id, std::string_view sid);

// Whether folder equals, contains or lies inside an absolute protected
// folder (letter case ignored).
bool shellPathProtected(std::string_view folder, const std::vector<std::string>& protectedFolders);

// The registrations to hide, in input order.
std::vector<anchorShellRoot> obsoleteShellRoots(const std::vector<anchorShellRoot>& roots, std::string_view sid,
                                                const std::vector<std::string>& protectedFolders,
                                                const std::function<bool(const std::string&)>& missing);

namespace detail {
// Whether the helper's version answer lists the feature word.
bool hasFeature(const anchorbridge::cfapiAnswer& a, std::string_view feature);
}  // namespace detail

// The fingerprint of the protected folders: sorted, joined by NUL, SHA-256
// in lower-case hexadecimal.
std::string shellFingerprint(std::vector<std::string> protectedFolders);

}  // namespace tavrel::anchorshell
