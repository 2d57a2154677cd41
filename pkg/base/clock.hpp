// clock.hpp: the clock behind time-dependent behaviour, injectable for tests.
//
// Clock::Real() is the system's monotonic and wall clocks with one shared
// timer thread; FakeClock moves only when a test advances it and runs the
// timers that fall due on the advancing thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::base {

// A scheduled callback. Destroying or stopping it cancels the callback if it
// has not started yet; a callback already running is not waited for.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();
  // True when the call prevented the callback from running.
  bool Stop();

 private:
  friend class Clock;
  friend class FakeClock;
  friend class RealClock;
  explicit Timer(std::shared_ptr<struct TimerState> s) : state_(std::move(s)) {}
  std::shared_ptr<struct TimerState> state_;
};

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
  using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() = 0;
  // Wall-clock time, for records and file names.
  virtual WallTime WallNow() = 0;
  // Runs fn at (or soon after) the monotonic time when.
  virtual Timer AfterFunc(TimePoint when, std::function<void()> fn) = 0;

  static const std::shared_ptr<Clock>& Real();

 protected:
  static Timer MakeTimer(std::shared_ptr<struct TimerState> s) { return Timer(std::move(s)); }
};

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic origin and at the given wall time.
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() override;
  WallTime WallNow() override;
  Timer AfterFunc(TimePoint when, std::function<void()> fn) override;

  // Moves both clocks forward and runs every timer that falls due, in order.
  void Advance(Duration d);
  void SetWall(WallTime t);
  // Number of timers not yet fired or stopped (lets a test wait until a
  // worker has gone to sleep before it advances the clock).
  size_t PendingTimers();

 private:
  std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  std::vector<std::shared_ptr<struct TimerState>> timers_;
};

}  // namespace tavrel::base
