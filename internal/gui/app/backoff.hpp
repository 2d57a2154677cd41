// backoff.hpp: the growing delays between the runner's attempts to reach a
// daemon that went away.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::app {

// The delays before successive reconnection attempts.
class BackoffSequence {
 public:
  virtual ~BackoffSequence() = default;
  // The delay before the next attempt.
  virtual std::chrono::nanoseconds Next() = 0;
  // Starts the sequence over.
  virtual void Reset() = 0;
};

// Walks its steps in order and stays on the last one. The runner's loop and
// a bridge resetting it may call from different threads.
class ExponentialBackoff final : public BackoffSequence {
 public:
  // An empty list counts as one step of one second.
  explicit ExponentialBackoff(std::vector<std::chrono::nanoseconds> steps);
  std::chrono::nanoseconds Next() override;
  void Reset() override;

 private:
  const std::vector<std::chrono::nanoseconds> steps_;
  std::mutex mu_;  // guards index_
  size_t index_ = 0;
};

// 1, 2, 5, 10 and 30 seconds, then 30 seconds from then on.
std::shared_ptr<ExponentialBackoff> DefaultBackoff();

}  // namespace tavrel::app
