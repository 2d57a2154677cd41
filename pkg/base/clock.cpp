// clock.cpp: the real clock with its timer thread, and the fake clock.
#include "pkg/base/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

namespace tavrel::base {

struct TimerState {
  std::mutex mu;
  Clock::TimePoint when;
  std::function<void()> fn;  // empty once taken or stopped
  // Set by a clock that keeps its pending timers in a queue: takes a timer
  // stopped while pending out of it. Called without mu held.
  std::function<void(const std::shared_ptr<TimerState>&)> forget;
};

namespace {

// Takes the callback out of the timer if it is still pending.
std::function<void()> TakeCallback(TimerState& t) {
  std::lock_guard lock(t.mu);
  return std::exchange(t.fn, nullptr);
}

}  // namespace

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!state_) return false;
  auto fn = TakeCallback(*state_);
  if (fn && state_->forget) state_->forget(state_);
  state_.reset();
  return static_cast<bool>(fn);
}

// One process-wide thread runs the timers of the real clock. The clock itself
// is never destroyed (contexts anywhere may still hold it while the process
// exits, even on the timer thread itself); its thread is stopped and joined
// by an exit handler, so no thread outlives the program's own exit path.
class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  WallTime WallNow() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  Timer AfterFunc(TimePoint when, std::function<void()> fn) override {
    auto st = std::make_shared<TimerState>();
    st->when = when;
    st->fn = std::move(fn);
    // Most timers are call budgets, stopped long before they fall due: left
    // in the queue, each would still wake the thread at its time.
    st->forget = [this](const std::shared_ptr<TimerState>& t) { Forget(t); };
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      // After the exit handler ran, timers no longer fire.
      if (stopping_) return MakeTimer(st);
      const auto at = queue_.emplace(when, st);
      earliest = at == queue_.begin();
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
        std::atexit([] { Instance().Stop(); });
      }
    }
    // The timer thread sleeps until the earliest timer: only a new earliest
    // one changes its wake-up, and waking it for every timer would cost a
    // context switch per call budget.
    if (earliest) cv_.notify_all();
    return MakeTimer(st);
  }

  static RealClock& Instance() {
    static RealClock* clock = new RealClock();
    return *clock;
  }

 private:
  // Takes a stopped timer out of the queue. A thread sleeping until it
  // wakes at that time all the same, finds nothing due and sleeps again.
  void Forget(const std::shared_ptr<TimerState>& t) {
    std::lock_guard lock(mu_);
    auto [from, to] = queue_.equal_range(t->when);
    for (auto it = from; it != to; ++it) {
      if (!it->second.owner_before(t) && !t.owner_before(it->second)) {
        queue_.erase(it);
        return;
      }
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Now()) {
        // A copy: a timer stopped meanwhile takes its entry with it.
        const TimePoint due = first->first;
        cv_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<TimerState> w = first->second;
      queue_.erase(first);
      auto st = w.lock();
      if (!st) continue;
      auto fn = TakeCallback(*st);
      if (!fn) continue;
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // The pending timers, weakly: a timer dropped without a stop (its state
  // gone) leaves nothing alive here.
  std::multimap<TimePoint, std::weak_ptr<TimerState>> queue_;
  std::thread thread_;
};

const std::shared_ptr<Clock>& Clock::Real() {
  static const std::shared_ptr<Clock> clock(&RealClock::Instance(), [](Clock*) {});
  return clock;
}

FakeClock::FakeClock(WallTime wall_start) : now_(TimePoint(std::chrono::hours(1000))), wall_(wall_start) {}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::WallTime FakeClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_;
}

Timer FakeClock::AfterFunc(TimePoint when, std::function<void()> fn) {
  auto st = std::make_shared<TimerState>();
  st->when = when;
  st->fn = std::move(fn);
  bool due;
  {
    std::lock_guard lock(mu_);
    due = when <= now_;
    if (!due) timers_.push_back(st);
  }
  if (due) {
    if (auto f = TakeCallback(*st)) f();
  }
  return MakeTimer(st);
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Fire timers one at a time in time order, moving the clock to each timer's
  // time first, so a callback that schedules a new timer sees a sensible now.
  for (;;) {
    std::shared_ptr<TimerState> next;
    {
      std::lock_guard lock(mu_);
      std::erase_if(timers_, [](const auto& t) {
        std::lock_guard tl(t->mu);
        return !t->fn;
      });
      auto it = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a->when < b->when; });
      if (it != timers_.end() && (*it)->when <= target) {
        next = *it;
        timers_.erase(it);
        if (next->when > now_) {
          wall_ += next->when - now_;
          now_ = next->when;
        }
      } else {
        // A callback, or another thread, may have advanced the clock past
        // this call's target meanwhile; time never runs backwards.
        if (target > now_) {
          wall_ += target - now_;
          now_ = target;
        }
        return;
      }
    }
    if (auto f = TakeCallback(*next)) f();
  }
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return std::count_if(timers_.begin(), timers_.end(), [](const auto& t) {
    std::lock_guard tl(t->mu);
    return static_cast<bool>(t->fn);
  });
}

}  // namespace tavrel::base
