// signal.cpp: one-shot signals with callbacks.
#include "pkg/base/signal.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrel::base {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool never = false;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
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
    std::lock_guard lock(s->mu);
    std::erase_if(s->callbacks, [this](const auto& c) { return c.first == id_; });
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
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired || state_->never) return false;
    state_->fired = true;
    run.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : run) fn();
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
      state_->callbacks.emplace_back(id, std::move(fn));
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

}  // namespace tavrel::base
