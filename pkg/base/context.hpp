// context.hpp: cancellation, deadlines and request-scoped values.
//
// A Context is a cheap handle to a node of a tree. Cancelling a node cancels
// every node below it; each node remembers why it ended (ErrCanceled or
// ErrDeadlineExceeded, or a cause given by the canceller). Deadlines run on
// the tree's Clock, so tests drive them with a FakeClock. Blocking calls take a
// Context and return when it ends; Wait() waits for the context together with
// other Signals.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Cancels a context (with ErrCanceled unless a cause is given). Calling it
// more than once does nothing; it may be called from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<struct ContextState> state_;
};

class Context {
 public:
  // The root of a tree: never ends. The clock is inherited by every child.
  static Context Background(std::shared_ptr<Clock> clock = nullptr);

  // A child that ends when the parent ends or when the cancel function runs.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (on the tree's clock).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::Duration timeout);
  // A child that carries value under key. Keys are addresses of private
  // objects (one static per kind of value), so packages cannot collide.
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // The value stored under key by this context or an ancestor, or null.
  template <typename T>
  const T* Value(const void* key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Fires when the context ends.
  const Signal& Done() const;
  bool IsDone() const { return Done().Fired(); }
  // Why the context ended (ErrCanceled, ErrDeadlineExceeded or the cause
  // given to the cancel function); Ok while it is alive.
  Status Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<Clock::TimePoint> Deadline() const;
  const std::shared_ptr<Clock>& GetClock() const;

  // Blocks until the context ends or the duration has passed on the clock.
  // Returns the context's error when it ended first, Ok otherwise.
  Status Sleep(Clock::Duration d) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<ContextState> state_;
};

// Waits for whichever comes first: the end of ctx or one of the signals.
// Returns the index of the fired signal, or the context's error.
Result<size_t> Wait(const Context& ctx, std::initializer_list<const Signal*> signals);

}  // namespace tavrel::base
