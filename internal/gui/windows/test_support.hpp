// test_support.hpp: what the window services' tests share: an emitter that
// records every page event and lets a test wait for one, and a bounded wait
// for a state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/windows/session.hpp"

namespace tavrel::windows::testing {

class RecordingEmitter : public Emitter {
 public:
  struct Event {
    std::string name;
    base::json::Value data;
  };
  bool Emit(std::string_view event, const base::json::Value& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), data});
    cv_.notify_all();
    return false;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until count events were emitted; false when the limit passed.
  bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Counts show and hide calls. Held, a show blocks its caller (the
// presentation's own task, before it waits) until released: a test then
// sees a presentation that is resolved but not yet finished.
struct Presentation {
  std::mutex mu;
  std::condition_variable cv;
  int shows = 0;
  int hides = 0;
  bool held = false;
  std::function<void()> Show() {
    return [this] {
      std::unique_lock lock(mu);
      ++shows;
      cv.wait(lock, [this] { return !held; });
    };
  }
  void Hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  std::function<void()> Hide() {
    return [this] {
      std::lock_guard lock(mu);
      ++hides;
    };
  }
  int Shows() {
    std::lock_guard lock(mu);
    return shows;
  }
  int Hides() {
    std::lock_guard lock(mu);
    return hides;
  }
};

// Polls pred until it holds; false when the limit passed. Only bounds a
// failure: a passing test returns as soon as the state is reached.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavrel::windows::testing
