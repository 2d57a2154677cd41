// run.cpp: the run loop, its stop and shutdown drain, and the user-requested publication.
#include <condition_variable>
#include <functional>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/update_poller.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::commit {

namespace {

constexpr size_t kGroup = 64;
// Groups accepted as one when more than one is queued: 512 events, the
// most one status question of the helper holds.
constexpr size_t kDrainFold = 8;

// A repeating timer on the service's clock. At most one tick is pending;
// ticks that fall due while one is pending are dropped, so a slow attempt
// is followed by one tick, not a burst.
class Ticker {
 public:
  Ticker(std::shared_ptr<base::Clock> clock, Duration period) : st_(std::make_shared<State>()) {
    st_->clock = std::move(clock);
    st_->period = period;
    Schedule(st_, st_->clock->Now() + period);
  }
  ~Ticker() {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    st_->timer.Stop();
  }
  base::Signal Ready() {
    std::lock_guard lock(st_->mu);
    return st_->ready;
  }
  // The time of the pending tick, taking it.
  std::optional<WallTime> Take() {
    std::lock_guard lock(st_->mu);
    if (!st_->pending) return std::nullopt;
    st_->pending = false;
    st_->ready = base::Signal();
    return st_->at;
  }

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<base::Clock> clock;
    Duration period{};
    base::Timer timer;
    base::Clock::TimePoint timer_at{};  // when `timer` falls due
    base::Signal ready;
    bool pending = false;
    bool stopped = false;
    WallTime at{};
  };
  static void Schedule(const std::shared_ptr<State>& st, base::Clock::TimePoint when) {
    base::Timer t = st->clock->AfterFunc(when, [st, when] { OnTick(st, when); });
    std::lock_guard lock(st->mu);
    if (st->stopped) {
      t.Stop();
      return;
    }
    // A tick already due fires inside AfterFunc and schedules its successor
    // before we get here; storing the older timer over it would stop the
    // successor and end the ticks for good.
    if (when <= st->timer_at) return;
    st->timer = std::move(t);
    st->timer_at = when;
  }
  static void OnTick(const std::shared_ptr<State>& st, base::Clock::TimePoint when) {
    base::Signal fire;
    bool do_fire = false;
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      if (!st->pending) {
        st->pending = true;
        st->at = st->clock->WallNow();
        fire = st->ready;
        do_fire = true;
      }
    }
    if (do_fire) fire.Fire();
    Schedule(st, when + st->period);
  }
  std::shared_ptr<State> st_;
};

std::string TimeText(std::optional<WallTime> t) { return t ? base::FormatRFC3339Nano(*t) : std::string(); }

}  // namespace

// The loop state of one Run call.
struct Loop {
  Service& s;
  const base::Context& ctx;
  const std::string wc;
  watcher::EventQueue& events;
  Duration period;
  uint64_t cycle = 0;
  std::optional<WallTime> lastTick;
  bool contFlag = false;
  bool contToken = false;
  base::Signal contSig;
  base::Signal pauseSig = base::Signal::Never();
  bool wasPaused = false;
  bool stopped = false;  // the loop ended; Run returns

  void Report(const std::string& phase, std::optional<WallTime> next) {
    if (!s.observer()) return;
    s.observer()->OnCycle(CycleStatus{cycle, phase, TimeText(lastTick), TimeText(next)});
  }

  void PutToken() {
    if (contToken) return;
    contToken = true;
    contSig.Fire();
  }
  void DropToken() {
    contToken = false;
    contSig = base::Signal();
  }

  // Takes up to groups of 64 events that are already queued, without
  // waiting, as one acceptance. Answers the number taken and whether the
  // queue was found closed.
  std::pair<size_t, bool> TakeQueued(const base::Context& accept_ctx, size_t groups) {
    auto op = s.guards().lockOperation();
    return s.takeQueuedLocked(accept_ctx, events, groups);
  }

  bool Paused() { return s.Pause && s.Pause->Paused(s.boundRepo()); }

  void Attempt(WallTime at, const std::string& label) {
    if (Paused()) return;
    const bool cont = contFlag;
    contFlag = false;
    DropToken();
    ++cycle;
    lastTick = at;
    Report("running", std::nullopt);
    s.staging().flushIntake();
    bool more = false;
    if (s.connectivity().isOfflineBackoff()) {
      s.Logger.Debugf("offline: skipping commit attempt (backoff active)");
      s.staging().saveCache();
    } else {
      bool paused = false;
      base::Status st =
          s.tryCommitMode(ctx, wc, AttemptMode{.force = false, .continuation = cont, .automatic = true}, &more);
      if (!st && base::Is(st.error(), runtime::ErrSyncPaused())) {
        contFlag = cont;
        paused = true;
        more = false;
        st = base::Ok();
      }
      if (auto save = s.staging().saveCacheChecked(); !save) {
        base::Error persist = base::Errorf("persist automatic batch queue: %w", save.error());
        st = st ? base::Status(base::Fail(persist)) : base::Status(base::Fail(base::Join({st.error(), persist})));
      }
      if (!st) {
        s.recordCommitFailureContext(ctx, label, st.error());
        more = false;
      } else if (!paused) {
        s.publicationSucceeded();
      }
    }
    WallTime next = s.clock()->WallNow() + period;
    if (more) {
      s.Logger.Infof("commit batch confirmed; continuing immediately with %d pending entries", s.stagingLen());
      contFlag = true;
      PutToken();
      next = s.clock()->WallNow();
    }
    Report("waiting", next);
  }

  // Answers false when the working copy went away (Run returns at once).
  bool Available() {
    if (s.workingCopyAvailable(wc)) return true;
    s.Logger.Infof("commit service stop: working copy moved");
    stopped = true;
    return false;
  }

  void Stop() {
    stopped = true;
    if (!Available()) return;
    if (runtime::MemoryStopping(ctx)) {
      s.staging().flushIntake();
      runtime::FinalizationError(ctx, s.staging().saveCacheChecked());
    } else {
      s.shutdownDrain(wc);
    }
    s.Logger.Infof("commit service stop");
  }

  void OnTick(WallTime at) {
    if (!Available()) return;
    if (contFlag) {
      auto [n, closed] = TakeQueued(base::Context::Background(s.Clock), 1);
      if (closed) return Stop();
      if (n == kGroup) return;
    }
    Attempt(at, "commit attempt failed");
  }

  void OnContinuation() {
    if (!Available()) return;
    auto [n, closed] = TakeQueued(base::Context::Background(s.Clock), 1);
    if (closed) return Stop();
    if (n == kGroup) {
      DropToken();
      PutToken();
      return;
    }
    Attempt(s.clock()->WallNow(), "continuation commit failed");
  }

  // The scanner's queue holds events, or was closed.
  void OnEvents() {
    if (!Available()) return;
    // Every group already queued is one acceptance: a scan's hundred new
    // files are asked about in one status, not one a group, and a
    // publication request made meanwhile finds them staged.
    auto [n, closed] = TakeQueued(ctx, kDrainFold);
    if (closed) return Stop();
    if (n == 0) return;  // a publication request took them
    const bool more_queued = events.Size() > 0;
    if (contFlag && n == kGroup * kDrainFold) return;
    // While more events wait, the next wake-up takes them at once; measuring
    // the staged bytes only once the queue is drained keeps a mass change
    // from statting the whole queue at every group.
    if (more_queued) return;
    auto [bytes, due] = s.staging().watermarkState(s.clock()->WallNow());
    if (bytes >= s.Rules.BacklogFlushBytes && due && !s.connectivity().isOfflineBackoff()) {
      Attempt(s.clock()->WallNow(), "high-water commit failed");
    }
  }

  void OnContextEnded() {
    if (!Available()) return;
    const base::Context never = base::Context::Background(s.Clock);
    for (;;) {
      {
        auto op = s.guards().lockOperation();
        if (s.takeQueuedLocked(never, events, 0).second) break;
      }
      events.Ready().WaitForever();
    }
    Stop();
  }

  void OnPauseChanged() {
    pauseSig = s.Pause ? s.Pause->Changes() : base::Signal::Never();
    const bool now_paused = Paused();
    if (now_paused || (!wasPaused && !contFlag)) {
      wasPaused = now_paused;
      return;
    }
    auto [n, closed] = TakeQueued(base::Context::Background(s.Clock), 1);
    if (closed) return Stop();
    if (n == kGroup) {
      PutToken();
    } else {
      Attempt(s.clock()->WallNow(), "resumed commit failed");
    }
    wasPaused = now_paused;
  }
};

void Service::Run(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
                  std::shared_ptr<watcher::EventQueue> events) {
  base::ScopeExit journal_guard([this] { connectivity().cancelConnectivityJournal(); });

  BindWorkingCopy(repo_id, wc);
  if (!workingCopyAvailable(wc)) {
    Logger.Warnf("working copy metadata disappeared at %s", wc);
    return;
  }
  if (Rules.NewLatency <= Duration::zero()) Rules.NewLatency = kDefaultNewLatency;
  if (Rules.ModifiedQuiet <= Duration::zero()) Rules.ModifiedQuiet = kDefaultModifiedQuiet;
  if (Rules.ModifiedMaxWait <= Duration::zero()) Rules.ModifiedMaxWait = kDefaultModifiedMaxWait;
  if (Rules.RenamedQuiet <= Duration::zero()) Rules.RenamedQuiet = kDefaultRenamedQuiet;
  if (Rules.MaxBatchFiles <= 0) Rules.MaxBatchFiles = kDefaultMaxBatchFiles;
  if (Rules.MaxBatchBytes <= 0) Rules.MaxBatchBytes = kDefaultMaxBatchBytes;
  if (Rules.BacklogFlushBytes <= 0) Rules.BacklogFlushBytes = kDefaultBacklogFlushBytes;
  if (Rules.ShutdownTimeout <= Duration::zero()) Rules.ShutdownTimeout = kDefaultShutdownTimeout;
  {
    auto lock = staging().lock();
    staging().itemsLocked().clear();
  }
  if (!restoreStartup(ctx, wc)) {
    collectOnly(ctx, wc, *events);
    return;
  }
  if (observer()) observer()->OnQueueRestored(stagingLen());

  {
    auto op = guards().lockOperation();
    intake_ = events;
  }
  base::ScopeExit intake_guard([this] {
    auto op = guards().lockOperation();
    intake_.reset();
  });
  Loop loop{*this, ctx, wc, *events, Rules.Window > Duration::zero() ? Rules.Window : kDefaultWindow};
  Ticker ticker(clock(), loop.period);
  loop.Report("waiting", clock()->WallNow() + loop.period);
  struct StoppedReport {
    Loop& l;
    ~StoppedReport() { l.Report("stopped", std::nullopt); }
  } stopped_report{loop};

  // The poller and the sweep use this service, so they end with this run,
  // not only with the caller's context: a caller that stops the run on its
  // own and then destroys the service must not leave them running.
  struct SideTasks {
    base::Context ctx;
    std::function<void()> stop;
    std::vector<base::Signal> ended;
    ~SideTasks() {
      stop();
      for (const auto& e : ended) e.WaitForever();
    }
  };
  auto [side_ctx, stop_side] = base::Context::WithCancel(ctx);
  SideTasks side{side_ctx, std::move(stop_side), {}};
  auto start_side = [&side](std::function<void()> task) {
    base::Signal ended;
    side.ended.push_back(ended);
    runtime::Go(side.ctx, [task = std::move(task), ended] {
      task();
      ended.Fire();
    });
  };
  if (Rules.PollInterval > Duration::zero()) {
    start_side([this, t = d_.tasks, c = side.ctx, wc] { t ? t->Poller(c) : poller().runPoller(c, wc); });
  }
  start_side([this, t = d_.tasks, c = side.ctx, wc] { t ? t->UnportableSweep(c) : runUnportableSweep(c, wc); });

  loop.pauseSig = Pause ? Pause->Changes() : base::Signal::Never();
  loop.wasPaused = loop.Paused();

  // An attempt that outlasts the window finds the next tick due as soon as
  // it ends; taken first every time, ticks would keep the scanner's events
  // waiting for good. After a tick, events that are already queued go first.
  bool after_tick = false;
  while (!loop.stopped) {
    if (ctx.IsDone()) {
      loop.OnContextEnded();
      break;
    }
    if (after_tick && events->Size() > 0) {
      after_tick = false;
      loop.OnEvents();
      continue;
    }
    after_tick = false;
    if (auto at = ticker.Take()) {
      after_tick = true;
      loop.OnTick(*at);
      continue;
    }
    if (loop.contToken) {
      loop.OnContinuation();
      continue;
    }
    if (loop.pauseSig.Fired()) {
      loop.OnPauseChanged();
      continue;
    }
    // Wait for an event or any of the other wake-ups.
    auto [wctx, wcancel] = base::Context::WithCancel(base::Context::Background(clock()));
    std::vector<base::Subscription> subs;
    subs.push_back(ctx.Done().OnFire([c = wcancel] { c(); }));
    subs.push_back(ticker.Ready().OnFire([c = wcancel] { c(); }));
    subs.push_back(loop.contSig.OnFire([c = wcancel] { c(); }));
    subs.push_back(loop.pauseSig.OnFire([c = wcancel] { c(); }));
    // The wait only watches the queue: its events are taken under the
    // operation lock (takeQueuedLocked).
    const base::Signal ready = events->Ready();
    subs.push_back(ready.OnFire([c = wcancel] { c(); }));
    wctx.Done().WaitForever();
    subs.clear();
    wcancel();
    if (ready.Fired()) loop.OnEvents();
  }
}

std::pair<size_t, bool> Service::takeQueuedLocked(const base::Context& accept_ctx, watcher::EventQueue& events,
                                                  size_t groups) {
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background(clock()));
  cancel();
  // Taking more than one group, the groups are accepted together, up to a
  // bound: acceptance asks the working copy about each group's files, and
  // one question for the lot costs one helper run where it cost one a group.
  const size_t together = groups == 1 ? 1 : kDrainFold;
  size_t taken = 0;
  for (size_t g = 0; groups == 0 || g < groups;) {
    std::vector<watcher::Event> got;
    bool closed = false;
    for (size_t k = 0; k < together && (groups == 0 || g < groups); ++k, ++g) {
      const size_t had = got.size();
      auto st = events.ReceiveUpTo(done, kGroup, got);
      if (got.size() == had) {
        closed = static_cast<bool>(st);
        break;
      }
    }
    if (got.empty()) return {taken, closed};
    taken += got.size();
    staging().acceptEventsLocked(accept_ctx, got, events.Size() > 0);
    if (closed) return {taken, true};
  }
  return {taken, false};
}

void Service::shutdownDrain(const std::string& wc) {
  if (!workingCopyAvailable(wc)) return;
  staging().flushIntake();
  staging().saveCache();
  if ((scanner() && scanner()->SyncHeld()) || HasPendingLocalMutation(wc)) return;
  auto [dctx, cancel] = base::Context::WithTimeout(base::Context::Background(clock()), Rules.ShutdownTimeout);
  drain(dctx, wc);
  cancel();
  staging().saveCache();
}

void Service::drain(const base::Context& ctx, const std::string& wc) {
  for (;;) {
    const int before = stagingLen();
    if (before == 0) return;
    if (auto st = tryCommitMode(ctx, wc, AttemptMode{true, false}); !st) {
      Logger.Warnf("shutdown drain stopped with %d pending entries: %v", before, st.error());
      return;
    }
    const int after = stagingLen();
    if (after >= before) {
      Logger.Warnf("shutdown drain made no progress; preserving %d pending entries", after);
      return;
    }
    if (auto st = ctx.Err(); !st) {
      Logger.Warnf("shutdown drain timeout with %d pending entries: %v", after, st.error());
      return;
    }
  }
}

base::Result<int64_t> Service::RequestPublish(const base::Context& ctx, const std::string& wc,
                                              const std::string& comment) {
  TAVREL_TRY(shout::ValidateComment(comment));
  auto leave = enterPublication(ctx);
  if (!leave) return base::Fail(leave.error());
  base::ScopeExit leave_guard([l = *leave] { l(); });
  // With something to publish, the server's HEAD is read while the loop's
  // own intake finishes, the queue is taken in and the batch prepared; the
  // attempt ends the read.
  std::unique_ptr<HeadRead> headRead;
  if ((intake_ && intake_->Size() > 0) || staging().stagingLen() > 0) headRead = newHeadRead(ctx);
  auto op = guards().lockOperation();
  const base::ScopeExit endHeadRead([this] { endHeadReadLocked(); });
  adoptHeadReadLocked(std::move(headRead));
  // The request is for everything the scanner has seen: what waits in its
  // queue joins the batch, not only the groups the loop has taken so far.
  if (intake_) takeQueuedLocked(ctx, *intake_, 0);
  staging().beginShout(std::string(shout::TrimComment(comment)));
  {
    std::lock_guard lock(bindMu_);
    if (wc_.empty()) wc_ = wc;
  }
  AttemptOutcome out;
  if (Attempter) {
    // An attempt that settled an interrupted publication stops before the
    // queue; the request is for what is pending, so it goes on. Each
    // settling ends one unfinished commit, and a commit leaves at most one
    // behind, so a few rounds always reach the queue.
    for (int round = 0; round < kPublishRecoveryRounds; ++round) {
      out = Attempter->TryCommitLocked(ctx, wc, AttemptMode{true, false});
      if (!out.err || !out.recovered || staging().shoutUsed()) break;
    }
  } else {
    out.err = base::Fail(ErrNoAttempter());
  }
  commitRecoveryRequiredLocked();
  const auto [used, revision] = staging().endShout();
  if (!out.err) return base::Fail(out.err.error());
  if (!used) return base::Fail(shout::ErrNothingToPublish());
  return revision;
}

}  // namespace tavrel::commit
