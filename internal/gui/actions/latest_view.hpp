// latest_view.hpp: the latest view model a runner handed over, and a wait
// for one that holds (test-only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/gui/app/runner.hpp"

namespace tavrel::actions::testing {

class LatestView {
 public:
  // limit bounds each wait; it only bounds a failure.
  explicit LatestView(std::chrono::seconds limit) : limit_(limit) {}
  void Set(app::ViewModelRef vm) {
    std::lock_guard lock(mu_);
    latest_ = std::move(vm);
    cv_.notify_all();
  }
  app::ViewModel Get() {
    std::lock_guard lock(mu_);
    return latest_ ? *latest_ : app::ViewModel{};
  }
  bool WaitFor(const std::function<bool(const app::ViewModel&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit_, [&] { return latest_ && pred(*latest_); });
  }

 private:
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  app::ViewModelRef latest_;
};

}  // namespace tavrel::actions::testing
