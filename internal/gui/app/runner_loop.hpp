// runner_loop.hpp: the runner's messages and the loop that owns the
// presentation state (inside App; tests drive the loop one message at a
// time to check each message against its guard).
//
// A message that carries gen is applied only while that session is the
// current one; msgReconnect instead needs its session to be over. Every
// other message is taken at any time. A message that fails its guard changes
// nothing and notifies nobody.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "internal/gui/app/refresh.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/gui/app/state.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::app::detail {

struct msgConnected {
  int64_t gen = 0;
  std::vector<std::string> caps;
};
struct msgEvent {
  int64_t gen = 0;
  cv1::Event ev;
};
struct msgReconnect {
  int64_t gen = 0;
};
struct msgManualReconnect {};
struct msgRefreshNow {};
struct msgPeriodic {};
struct msgImportProgress {};
struct msgFlushDirty {
  int64_t gen = 0;
};
struct msgActivityRefresh {
  int64_t gen = 0;
};
struct msgActionStart {
  PendingAction action;
};
struct msgActionAwait {
  std::string id;
};
struct msgActionFinish {
  std::string id;
};

using appMsg =
    std::variant<msgConnected, msgDisconnected, msgEvent, msgReconnect, msgManualReconnect, msgRefreshNow, msgPeriodic,
                 msgImportProgress, msgFlushDirty, msgActivityRefresh, msgRefreshInventory, msgRefreshProgress,
                 msgFullSnapshot, msgPartialSnapshots, msgActionStart, msgActionAwait, msgActionFinish>;
struct appMsgBox {
  appMsg msg;
};
using appQueue = base::BoundedQueue<appMsgBox>;

// Config with the defaults filled in.
Config completeConfig(Config c);

enum class timerKind { kReconnect, kPeriodic, kImport, kDebounce, kActivity };

class runnerLoop {
 public:
  // config must be complete and outlive the loop; run is the run context.
  runnerLoop(const Config& config, std::shared_ptr<appQueue> queue, const base::Context& run);
  runnerLoop(const runnerLoop&) = delete;
  runnerLoop& operator=(const runnerLoop&) = delete;
  // end()s the loop.
  ~runnerLoop();

  // Seeds the state from the mirror, arms the periodic and import timers and
  // begins the first session.
  void start();
  // Applies one message.
  void handle(appMsg m);
  // Stops every timer and session and waits for the loop's tasks; messages
  // still queued are left unhandled. No notification follows.
  void end();

  // What the tests look at.
  const appState& state() const { return state_; }
  int64_t generation() const { return gen_; }
  bool hasSession() const { return session_.has_value(); }
  bool refreshRunning() const { return refresh_running_; }
  bool fullRequested() const { return full_requested_; }
  const std::set<std::string>& dirty() const { return dirty_; }
  const std::set<std::string>& fencesWaiting() const { return fences_waiting_; }
  const std::vector<std::string>& fencesSent() const { return fences_sent_; }
  bool armed(timerKind k) const { return timer(k).has_value(); }
  base::Clock::TimePoint activityGate() const { return activity_gate_; }
  const base::Context& sessionScope() const { return session_->scope; }

 private:
  struct session {
    base::Context scope;
    base::CancelFunc cancel;
  };

  runnerLoop(const Config& config, std::shared_ptr<appQueue> queue, std::pair<base::Context, base::CancelFunc> run);
  std::optional<base::Timer>& timer(timerKind k);
  const std::optional<base::Timer>& timer(timerKind k) const;
  void stopTimer(timerKind k);
  // Arms k to send m (waiting for room) after d.
  void arm(timerKind k, std::chrono::nanoseconds d, appMsg m);
  void armPeriodic();
  void armImportTick();
  // A message of the given session that its guard lets through.
  bool current(int64_t gen) const { return gen == gen_ && session_.has_value(); }

  void notify();
  void beginSession();
  void dropSession();
  void startFullRefresh();
  void startDirtyRefresh();
  void refreshDone();
  void onEvent(const msgEvent& m);
  void returnSentFences();

  void on(msgConnected m);
  void on(msgDisconnected m);
  void on(msgEvent m);
  void on(msgReconnect m);
  void on(msgManualReconnect m);
  void on(msgRefreshNow m);
  void on(msgPeriodic m);
  void on(msgImportProgress m);
  void on(msgFlushDirty m);
  void on(msgActivityRefresh m);
  void on(msgRefreshInventory m);
  void on(msgRefreshProgress m);
  void on(msgFullSnapshot m);
  void on(msgPartialSnapshots m);
  void on(msgActionStart m);
  void on(msgActionAwait m);
  void on(msgActionFinish m);

  // Sends from a worker or a timer: waits for room or the run's end.
  refreshSend refreshSender() const;

  const Config& config_;
  std::shared_ptr<appQueue> queue_;
  base::Context run_;
  base::CancelFunc cancel_run_;
  refreshEnv env_;
  appState state_;
  int64_t gen_ = 0;
  std::optional<session> session_;
  bool refresh_running_ = false;
  bool full_requested_ = false;
  std::set<std::string> dirty_;
  std::set<std::string> fences_waiting_;
  std::vector<std::string> fences_sent_;
  std::optional<base::Timer> reconnect_, periodic_, import_, debounce_, activity_;
  base::Clock::TimePoint activity_gate_{};
  bool ended_ = false;
  // Declared last: destroyed first, so its wait for the tasks runs while the
  // members they read still exist.
  runtime::Lifetime tasks_;
  base::Context task_ctx_;
};

}  // namespace tavrel::app::detail
