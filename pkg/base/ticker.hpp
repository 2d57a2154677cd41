// ticker.hpp: a periodic tick on a clock, for loops that wait on it
// together with other signals.
#pragma once

#include <memory>
#include <utility>

#include "pkg/base/clock.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::base {

// Ticks that a slow receiver misses are dropped, not queued: the next one
// keeps the original rhythm.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Clock::Duration period)
      : clock_(std::move(clock)), period_(period), next_(clock_->Now() + period_) {
    arm();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Fires once the next tick is due.
  const Signal& Fired() const { return fired_; }

  // Takes the tick that fired and schedules the next one.
  void Take() {
    const Clock::TimePoint now = clock_->Now();
    while (next_ <= now) next_ += period_;
    arm();
  }

  void Stop() { timer_.Stop(); }

 private:
  void arm() {
    fired_ = Signal();
    timer_ = clock_->AfterFunc(next_, [sig = fired_] { sig.Fire(); });
  }

  std::shared_ptr<Clock> clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
  Signal fired_;
  Timer timer_;  // stopped when the ticker goes
};

}  // namespace tavrel::base
