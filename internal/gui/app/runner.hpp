// runner.hpp: the desktop program's one session with the daemon.
//
// App connects, learns the daemon's capabilities, follows its events,
// re-reads what changed, reconnects with growing delays when the daemon goes
// away, and hands a fresh view model to its observer after every change. One
// loop task owns the presentation state; everything else (worker reads,
// events, timers, the program's requests) reaches it as a message in one
// queue of kQueueCapacity.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/gui/app/backoff.hpp"
#include "internal/gui/app/pending_action.hpp"
#include "internal/gui/app/view_model.hpp"
#include "internal/gui/projectionmirror/store.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::app {

inline constexpr size_t kQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kDefaultDebounce{150};
inline constexpr std::chrono::seconds kDefaultPeriodic{30};
// Interval of the re-read of repositories whose import runs.
inline constexpr std::chrono::seconds kImportTick{2};
// Activity events start at most one full refresh per this interval.
inline constexpr std::chrono::seconds kActivityGate{1};

// Zero values are replaced by New with the defaults.
struct Config {
  ipcclient::Client Client;
  // Called on the loop task after every change; must return quickly and may
  // call App's operations (they never wait). None: no notification.
  std::function<void(ViewModelRef)> OnChange;
  std::shared_ptr<base::Clock> Clock;               // the real clock when null
  std::shared_ptr<BackoffSequence> Backoff;         // DefaultBackoff() when null
  std::chrono::nanoseconds Debounce{0};             // kDefaultDebounce when zero
  std::chrono::nanoseconds Periodic{0};             // kDefaultPeriodic when zero; negative: none
  std::shared_ptr<projectionmirror::Store> Mirror;  // optional
  // The enrolled servers known before any daemon answer (only with Mirror).
  std::vector<contract::v1::ActivationStatus> OfflineActivations;
};

namespace detail {
struct appMsgBox;
}

class App {
 public:
  // Nothing starts yet.
  static std::unique_ptr<App> New(Config config);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Runs the loop on the calling thread until ctx ends, and returns once
  // every task and timer of the runner has stopped. At most once per App: a
  // later call returns at once; one made while the loop runs waits for it.
  void Run(const base::Context& ctx);

  // These put one message into the queue without waiting; a full queue
  // drops it (StartAction then answers false and registers nothing).
  void Refresh();
  void Reconnect();
  [[nodiscard]] bool StartAction(PendingAction action);
  void AwaitActionProjection(std::string id);
  void FinishAction(std::string id);

 private:
  explicit App(Config config);
  bool offer(detail::appMsgBox m);

  Config config_;
  std::shared_ptr<base::BoundedQueue<detail::appMsgBox>> queue_;
  std::mutex run_mu_;  // held by Run
  bool ran_ = false;
};

}  // namespace tavrel::app
