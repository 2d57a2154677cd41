// once.hpp: once-only handles (release, resume, leave) of the coordination types.
//
// Package runtime holds the daemon's coordination primitives: task lifetime,
// operation admission, synchronisation pause, host-wide publication slots and
// the repository mutex. Every handle they return runs its action at most once,
// from whichever thread calls it first; copies share that once-ness.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace tavrel::runtime {

class OnceFunc {
 public:
  // A handle that does nothing.
  OnceFunc() = default;
  explicit OnceFunc(std::function<void()> fn);

  // Runs the action the first time; later calls (on any copy) do nothing.
  void operator()() const;

 private:
  struct State {
    std::atomic<bool> used{false};
    std::function<void()> fn;
  };
  std::shared_ptr<State> state_;
};

// Ends an admitted operation or gives back a held lock.
using Release = OnceFunc;
// Lifts a drain.
using Resume = OnceFunc;
// Ends an admitted commit, poll or pull.
using Leave = OnceFunc;

}  // namespace tavrel::runtime
