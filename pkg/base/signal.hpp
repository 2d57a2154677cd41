// signal.hpp: a one-shot signal that any number of threads can wait for.
//
// A Signal behaves like a closed channel: once fired it stays fired, and every
// waiter, now or later, sees it. Handles are cheap copies of shared state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace tavrel::base {

class Signal;

// Keeps a callback registered with a Signal; unregisters it when destroyed.
// Once Reset (or the destructor) returns, the callback is not running and
// never will: when it is running on another thread, Reset waits for it, so
// the caller must not hold a lock the callback takes. Reset from inside the
// callback itself does not wait.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void Reset();

 private:
  friend class Signal;
  Subscription(std::weak_ptr<struct SignalState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<struct SignalState> state_;
  uint64_t id_ = 0;
};

class Signal {
 public:
  // A fresh signal that has not fired.
  Signal();
  // A signal that never fires (for a missing owner).
  static Signal Never();

  // Fires the signal; later calls do nothing. Returns true for the call that
  // fired it. Callbacks run on the firing thread, one after the other in the
  // order they were registered, outside any lock.
  bool Fire() const;
  bool Fired() const;

  // Runs fn once when the signal fires (at once, on this thread, when it has
  // already fired). fn must not block.
  Subscription OnFire(std::function<void()> fn) const;

  // Blocks until the signal fires.
  void WaitForever() const;

  bool SameAs(const Signal& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<struct SignalState> state_;
};

// A wake-up with room for one: any number of Signal calls between two
// takes give one wake-up, and Signal never waits.
class WakeOne {
 public:
  void Signal();
  // The signal to wait on; Take consumes a pending wake-up.
  base::Signal Ready();
  bool Take();

 private:
  std::mutex mu_;
  bool pending_ = false;
  base::Signal ready_;
};

}  // namespace tavrel::base
