// signal.cpp: one-shot signals with callbacks.
#include "pkg/base/signal.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tavrel::base {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool never = false;
  uint64_t next_id = 1;
  // Registered callbacks by identifier, which is also the order they run in.
  // Firing takes them out one by one, so a subscription removed meanwhile
  // never runs.
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback running now (0: none) and the thread running it: removing
  // its subscription from another thread waits for it to return, so nothing
  // it captured (a descriptor, an object) is used after the removal.
  uint64_t running = 0;
  std::thread::id running_on;
  std::condition_variable ran;
};

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // Removed from inside its own callback: that call is ours and returns
    // once we do.
    if (s->running_on != std::this_thread::get_id()) {
      s->ran.wait(lock, [&] { return s->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Signal::Signal() : state_(std::make_shared<SignalState>()) {}

Signal Signal::Never() {
  Signal s;
  s.state_->never = true;
  return s;
}

bool Signal::Fire() const {
  SignalState& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.fired || s.never) return false;
  s.fired = true;
  s.cv.notify_all();
  while (!s.callbacks.empty()) {
    auto first = s.callbacks.begin();
    uint64_t id = first->first;
    std::function<void()> fn = std::move(first->second);
    s.callbacks.erase(first);
    s.running = id;
    s.running_on = std::this_thread::get_id();
    lock.unlock();
    fn();
    // What the callback captured goes before its subscription may return.
    fn = nullptr;
    lock.lock();
    s.running = 0;
    s.running_on = std::thread::id();
    s.ran.notify_all();
  }
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

Subscription Signal::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired) {
      if (state_->never) return {};
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return {};
}

void Signal::WaitForever() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

void WakeOne::Signal() {
  std::lock_guard lock(mu_);
  if (pending_) return;
  pending_ = true;
  ready_.Fire();
}

base::Signal WakeOne::Ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

bool WakeOne::Take() {
  std::lock_guard lock(mu_);
  if (!pending_) return false;
  pending_ = false;
  ready_ = base::Signal();
  return true;
}

}  // namespace tavrel::base
