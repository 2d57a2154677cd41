// runner.cpp: the presentation runner's loop, its session task and timers.
#include "internal/gui/app/runner.hpp"

#include <algorithm>
#include <utility>

#include "internal/gui/app/runner_loop.hpp"

namespace tavrel::app {

namespace detail {

namespace {

// Sending under an ended context puts the message in only when there is
// room: the non-waiting send of the program's requests.
const base::Context& neverWait() {
  static const base::Context ended = [] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    return ctx;
  }();
  return ended;
}

bool hasCap(const appState& s, std::string_view name) { return s.capabilitySet.contains(name); }

// The session task: hello, the subscription, then the events until the
// session ends. Only the queue connects it to the loop.
void sessionTask(const base::Context& scope, const base::Context& run, const ipcclient::Client* client, int64_t gen,
                 const std::shared_ptr<appQueue>& queue) {
  // Sends wait under the run, not the session scope, so a message of a dropped session can still
  // reach the queue; gen lets the handlers tell it from the current session's.
  auto send = [&](appMsg m) { (void)queue->Send(run, appMsgBox{std::move(m)}); };
  // An ended scope means the loop dropped this session itself, so no loss is reported; a report
  // then would ask for a second reconnect.
  auto lost = [&] {
    if (!scope.IsDone()) send(msgDisconnected{.gen = gen});
  };
  auto hello = client->Hello(scope);
  if (!hello) return lost();
  std::vector<std::string> caps = hello->Capabilities.value_or(std::vector<std::string>{});
  std::optional<ipcclient::Subscription> events;
  if (std::ranges::find(caps, "events.subscribe") != caps.end()) {
    // Subscribing comes before msgConnected, whose handler starts the first full refresh: a change
    // made while that refresh reads still arrives as an event.
    auto sub = client->Subscribe(scope);
    if (!sub) return lost();
    events.emplace(std::move(*sub));
  }
  send(msgConnected{.gen = gen, .caps = std::move(caps)});
  if (!events) return;
  for (;;) {
    auto next = events->Receive(scope);
    // A failed receive and an empty one both end the stream; the scope check below tells a loss
    // from a cancelled session.
    if (!next || !*next) break;
    send(msgEvent{.gen = gen, .ev = std::move(**next)});
  }
  events.reset();
  if (scope.IsDone()) return;
  // A stream that ends by itself is a lost session.
  send(msgDisconnected{.gen = gen});
}

}  // namespace

// Just null and exact zero are replaced. A negative Periodic passes through and makes armPeriodic
// return without a timer.
Config completeConfig(Config c) {
  if (!c.Clock) c.Clock = base::Clock::Real();
  if (!c.Backoff) c.Backoff = DefaultBackoff();
  if (c.Debounce == std::chrono::nanoseconds::zero()) c.Debounce = kDefaultDebounce;
  if (c.Periodic == std::chrono::nanoseconds::zero()) c.Periodic = kDefaultPeriodic;
  return c;
}

// WithCancel yields the context and its cancel function together; delegating gives the pair a
// name, so that run_ and cancel_run_ are initialised from the same call.
runnerLoop::runnerLoop(const Config& config, std::shared_ptr<appQueue> queue, const base::Context& run)
    : runnerLoop(config, std::move(queue), base::Context::WithCancel(run)) {}

runnerLoop::runnerLoop(const Config& config, std::shared_ptr<appQueue> queue,
                       std::pair<base::Context, base::CancelFunc> run)
    : config_(config),
      queue_(std::move(queue)),
      run_(std::move(run.first)),
      cancel_run_(std::move(run.second)),
      env_{.client = &config_.Client, .clock = config_.Clock, .mirror = config_.Mirror},
      state_(newAppState()),
      task_ctx_(runtime::WithLifetime(run_, &tasks_)) {}

// end() does nothing the second time, so this matters when Run is left early: the tasks hold a
// pointer to config_.Client and must finish before the members go.
runnerLoop::~runnerLoop() { end(); }

std::optional<base::Timer>& runnerLoop::timer(timerKind k) {
  return const_cast<std::optional<base::Timer>&>(std::as_const(*this).timer(k));
}

const std::optional<base::Timer>& runnerLoop::timer(timerKind k) const {
  switch (k) {
    case timerKind::kReconnect: return reconnect_;
    case timerKind::kPeriodic: return periodic_;
    case timerKind::kImport: return import_;
    case timerKind::kDebounce: return debounce_;
    case timerKind::kActivity: break;
  }
  return activity_;
}

// An empty slot means "not armed", which the debounce and activity checks rely on. Stopping cannot
// take back a message already queued, so the handlers check for late ones themselves.
void runnerLoop::stopTimer(timerKind k) {
  auto& t = timer(k);
  if (t) t->Stop();
  t.reset();
}

// Arming replaces a timer of the same kind. A timer that has fired keeps its slot filled until its
// handler resets it.
void runnerLoop::arm(timerKind k, std::chrono::nanoseconds d, appMsg m) {
  stopTimer(k);
  // The callback outlives neither the queue (shared) nor the run context,
  // and never touches the loop.
  timer(k) = config_.Clock->AfterFunc(config_.Clock->Now() + d, [queue = queue_, run = run_, m = std::move(m)] {
    (void)queue->Send(run, appMsgBox{m});
  });
}

void runnerLoop::armPeriodic() {
  if (config_.Periodic < std::chrono::nanoseconds::zero() || run_.IsDone()) return;
  arm(timerKind::kPeriodic, config_.Periodic, msgPeriodic{});
}

void runnerLoop::armImportTick() { arm(timerKind::kImport, kImportTick, msgImportProgress{}); }

// The returned function holds the queue and the run context but not the loop, so refresh tasks can
// call it from their own threads. The visit turns whichever refreshMsg alternative it gets into an
// appMsg.
refreshSend runnerLoop::refreshSender() const {
  return [queue = queue_, run = run_](refreshMsg m) {
    std::visit([&](auto&& x) { (void)queue->Send(run, appMsgBox{std::move(x)}); }, std::move(m));
  };
}

void runnerLoop::notify() {
  if (!config_.OnChange) return;
  config_.OnChange(std::make_shared<const ViewModel>(viewModel(state_, *config_.Clock)));
}

// Mirrored data is shown before the session starts, so an observer has something to draw while the
// daemon is down. With no activations loaded, the first view comes with a later message.
void runnerLoop::start() {
  state_ = loadOfflineMirrors(newAppState(), config_.Mirror.get(), config_.OfflineActivations);
  if (state_.system.Activations && !state_.system.Activations->empty()) notify();
  armPeriodic();
  armImportTick();
  beginSession();
}

void runnerLoop::beginSession() {
  stopTimer(timerKind::kReconnect);
  // The number rises before the task starts, which outdates what earlier sessions and timers sent.
  // If gen_ goes from 3 to 4, a queued msgReconnect with gen 3 no longer matches and starts
  // nothing.
  ++gen_;
  if (session_) session_->cancel();
  auto [scope, cancel] = base::Context::WithCancel(run_);
  session_ = session{.scope = scope, .cancel = cancel};
  runtime::Go(task_ctx_, "presentation session",
              [scope, run = run_, client = &config_.Client, gen = gen_, queue = queue_] {
                sessionTask(scope, run, client, gen, queue);
              });
}

// What a lost and a manually dropped session share.
void runnerLoop::dropSession() {
  if (session_) session_->cancel();
  session_.reset();
  returnSentFences();
  refresh_running_ = false;
  full_requested_ = false;
  dirty_.clear();
  stopTimer(timerKind::kDebounce);
  stopTimer(timerKind::kActivity);
  stopTimer(timerKind::kReconnect);
}

// Fences handed to a refresh that did not report go back to waiting, so the next full refresh
// carries them again.
void runnerLoop::returnSentFences() {
  fences_waiting_.insert(fences_sent_.begin(), fences_sent_.end());
  fences_sent_.clear();
}

void runnerLoop::startFullRefresh() {
  if (!session_) return;
  // Requests made during a running refresh collapse into one flag: three of them lead to a single
  // further full refresh, started by refreshDone.
  if (refresh_running_) {
    full_requested_ = true;
    return;
  }
  refresh_running_ = true;
  full_requested_ = false;
  dirty_.clear();
  stopTimer(timerKind::kDebounce);
  // The waiting fences move over as the reads begin. An action awaited after this point lands in
  // fences_waiting_ and is left to a later refresh, since these reads may predate it.
  fences_sent_.assign(fences_waiting_.begin(), fences_waiting_.end());
  fences_waiting_.clear();
  runtime::Go(
      task_ctx_, "presentation full refresh",
      [scope = session_->scope, env = env_, gen = gen_, caps = refreshCapsOf(state_.capabilitySet),
       fences = fences_sent_, send = refreshSender()] { fullRefreshTask(scope, env, gen, caps, fences, send); });
}

void runnerLoop::startDirtyRefresh() {
  // With a refresh running the marks stay in dirty_, and refreshDone picks them up. A repository
  // without a known summary goes out with an empty one.
  if (!session_ || refresh_running_ || dirty_.empty()) return;
  refresh_running_ = true;
  std::vector<dirtyRepo> repos;
  for (const auto& id : dirty_) {
    auto it = state_.summariesByRepo.find(id);
    repos.push_back(
        dirtyRepo{.id = id, .summary = it == state_.summariesByRepo.end() ? cv1::RepoSummary{} : it->second});
  }
  dirty_.clear();
  runtime::Go(task_ctx_, "presentation partial refresh",
              [scope = session_->scope, env = env_, gen = gen_, repos = std::move(repos),
               lifecycle = hasCap(state_, "repo.lifecycle_status"),
               send = refreshSender()] { dirtyRefreshTask(scope, env, gen, repos, lifecycle, send); });
}

// Reached from both snapshot handlers. A requested full refresh goes first, as it clears the dirty
// marks anyway; with the debounce still armed, the partial one is left to that timer so that a
// burst stays together.
void runnerLoop::refreshDone() {
  refresh_running_ = false;
  fences_sent_.clear();
  if (full_requested_) {
    startFullRefresh();
  } else if (!dirty_.empty() && !debounce_) {
    startDirtyRefresh();
  }
}

void runnerLoop::handle(appMsg m) {
  if (ended_) return;
  std::visit([this](auto&& x) { on(std::move(x)); }, std::move(m));
}

void runnerLoop::on(msgConnected m) {
  if (!current(m.gen)) return;
  state_ = applyConnected(std::move(state_), m.caps);
  notify();
  startFullRefresh();
}

void runnerLoop::on(msgDisconnected m) {
  if (!current(m.gen)) return;
  dropSession();
  arm(timerKind::kReconnect, config_.Backoff->Next(), msgReconnect{.gen = gen_});
  state_ = applyDisconnected(std::move(state_));
  notify();
  activity_gate_ = {};
}

// Nothing happens if a session already exists or a newer one was begun since the timer was armed,
// for instance by a manual reconnect.
void runnerLoop::on(msgReconnect m) {
  if (m.gen != gen_ || session_) return;
  beginSession();
}

void runnerLoop::on(msgManualReconnect) {
  dropSession();
  // Restarts the delay sequence, so a loss right after a requested reconnect does not inherit the
  // long delay of earlier failures.
  config_.Backoff->Reset();
  state_ = applyDisconnected(std::move(state_));
  notify();
  beginSession();
  activity_gate_ = {};
}

void runnerLoop::on(msgEvent m) {
  if (!current(m.gen)) return;
  auto [next, outcome] = applyEvent(std::move(state_), m.ev);
  state_ = std::move(next);
  switch (outcome.action) {
    case eventAction::kResync:
      notify();
      startFullRefresh();
      return;
    case eventAction::kFullRefresh: startFullRefresh(); return;
    case eventAction::kActivity: {
      auto now = config_.Clock->Now();
      // With the gate at 1 s, an event at 10.0 s refreshes at once and moves the gate to 11.0 s.
      // One at 10.3 s arms a timer for the remaining 0.7 s, and one at 10.5 s finds it armed and
      // adds nothing.
      if (now >= activity_gate_) {
        stopTimer(timerKind::kActivity);
        activity_gate_ = now + kActivityGate;
        startFullRefresh();
      } else if (!activity_) {
        arm(timerKind::kActivity, activity_gate_ - now, msgActivityRefresh{.gen = gen_});
      }
      return;
    }
    case eventAction::kDirty:
      dirty_.insert(outcome.dirtyRepo);
      // The first mark starts the delay and later ones do not extend it, so a steady stream of
      // events cannot put the refresh off. At 150 ms, marks made at 0 and 100 ms go out together
      // at 150 ms.
      if (!debounce_) arm(timerKind::kDebounce, config_.Debounce, msgFlushDirty{.gen = gen_});
      return;
  }
}

void runnerLoop::on(msgRefreshNow) { startFullRefresh(); }

void runnerLoop::on(msgPeriodic) {
  periodic_.reset();
  if (session_) startFullRefresh();
  // Armed again even without a session, so the ticks go on through a disconnection. Each tick is
  // armed after the last was handled, so periodic messages do not pile up in a full queue.
  armPeriodic();
}

void runnerLoop::on(msgImportProgress) {
  import_.reset();
  if (session_ && hasCap(state_, "repo.lifecycle_status")) {
    for (const auto& [id, summary] : state_.summariesByRepo) {
      if (importProgressCandidate(summary)) dirty_.insert(id);
    }
    // Goes out at once with whatever else is marked, without waiting for the debounce; a flush
    // that then finds dirty_ empty does nothing.
    startDirtyRefresh();
  }
  armImportTick();
}

void runnerLoop::on(msgFlushDirty m) {
  if (!current(m.gen)) return;
  debounce_.reset();
  startDirtyRefresh();
}

void runnerLoop::on(msgActivityRefresh m) {
  // An empty slot means the timer was stopped after its message was queued, because an event past
  // the gate had already started the refresh.
  if (!current(m.gen) || !activity_) return;
  activity_.reset();
  activity_gate_ = config_.Clock->Now() + kActivityGate;
  startFullRefresh();
}

void runnerLoop::on(msgRefreshInventory m) {
  if (!current(m.gen)) return;
  state_ = applyRefreshInventory(std::move(state_), m);
  notify();
}

// Shows an intermediate state; the refresh still counts as running until a snapshot message calls
// refreshDone.
void runnerLoop::on(msgRefreshProgress m) {
  if (!current(m.gen)) return;
  state_ = applyRefreshProgress(std::move(state_), m);
  notify();
}

void runnerLoop::on(msgFullSnapshot m) {
  if (!current(m.gen)) return;
  state_ = applyFullSnapshot(std::move(state_), m);
  auto [next, waiting] = confirmPendingActions(std::move(state_), m.actionFences);
  state_ = std::move(next);
  // Unconfirmed fences must be back in waiting before refreshDone, which may start the next full
  // refresh and take them along.
  fences_waiting_.insert(waiting.begin(), waiting.end());
  // The delays restart after a full snapshot, not after the hello, so a daemon that answers and
  // then fails at once still meets growing delays.
  config_.Backoff->Reset();
  notify();
  refreshDone();
}

void runnerLoop::on(msgPartialSnapshots m) {
  if (!current(m.gen)) return;
  state_ = applySnapshots(std::move(state_), m);
  notify();
  refreshDone();
}

void runnerLoop::on(msgActionStart m) {
  state_ = startPendingAction(std::move(state_), std::move(m.action));
  notify();
}

void runnerLoop::on(msgActionAwait m) {
  if (!state_.pendingByID.contains(m.id)) return;
  auto [next, pending] = awaitPendingAction(std::move(state_), m.id);
  state_ = std::move(next);
  if (pending) {
    // Added before the refresh is requested so that it carries this fence. Without a session the
    // fence waits for the next one's first full refresh.
    fences_waiting_.insert(m.id);
    notify();
    startFullRefresh();
  } else {
    fences_waiting_.erase(m.id);
    notify();
  }
}

void runnerLoop::on(msgActionFinish m) {
  state_ = finishPendingActions(std::move(state_), {m.id});
  fences_waiting_.erase(m.id);
  notify();
}

void runnerLoop::end() {
  if (ended_) return;
  ended_ = true;
  // Cancelling the run comes before the wait: nobody receives any more, so a task blocked on a
  // full queue would otherwise keep Wait from returning.
  cancel_run_();
  if (session_) session_->cancel();
  for (auto k :
       {timerKind::kReconnect, timerKind::kPeriodic, timerKind::kImport, timerKind::kDebounce, timerKind::kActivity}) {
    stopTimer(k);
  }
  // The tasks' reads end with their scopes and their sends with the run.
  tasks_.Wait();
}

}  // namespace detail

App::App(Config config)
    : config_(detail::completeConfig(std::move(config))), queue_(std::make_shared<detail::appQueue>(kQueueCapacity)) {}

App::~App() = default;

std::unique_ptr<App> App::New(Config config) { return std::unique_ptr<App>(new App(std::move(config))); }

void App::Run(const base::Context& ctx) {
  std::lock_guard lock(run_mu_);
  if (ran_) return;
  ran_ = true;
  detail::runnerLoop loop(config_, queue_, ctx);
  loop.start();
  while (!ctx.IsDone()) {
    base::Signal ready = queue_->Ready();
    if (!base::Wait(ctx, {&ready})) break;
    // May come back empty although the signal fired; the loop then simply waits again.
    auto m = queue_->TryReceive();
    if (m) loop.handle(std::move(m->msg));
  }
  loop.end();
}

// Must not wait: OnChange may call these operations on the loop thread, which is the one that
// empties the queue, so waiting for room there would block forever.
bool App::offer(detail::appMsgBox m) { return queue_->Send(detail::neverWait(), std::move(m)); }

void App::Refresh() { (void)offer({detail::msgRefreshNow{}}); }
void App::Reconnect() { (void)offer({detail::msgManualReconnect{}}); }
bool App::StartAction(PendingAction action) { return offer({detail::msgActionStart{std::move(action)}}); }
void App::AwaitActionProjection(std::string id) { (void)offer({detail::msgActionAwait{std::move(id)}}); }
void App::FinishAction(std::string id) { (void)offer({detail::msgActionFinish{std::move(id)}}); }

}  // namespace tavrel::app
