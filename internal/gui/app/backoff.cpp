// backoff.cpp: the reconnection delays.
#include "internal/gui/app/backoff.hpp"

#include <utility>

namespace tavrel::app {

namespace {

// Guarantees at least one step, which Next relies on when it reads steps_[index_] without a check.
std::vector<std::chrono::nanoseconds> nonEmpty(std::vector<std::chrono::nanoseconds> steps) {
  if (steps.empty()) steps.emplace_back(std::chrono::seconds(1));
  return steps;
}

}  // namespace

ExponentialBackoff::ExponentialBackoff(std::vector<std::chrono::nanoseconds> steps)
    : steps_(nonEmpty(std::move(steps))) {}

std::chrono::nanoseconds ExponentialBackoff::Next() {
  std::lock_guard lock(mu_);
  auto d = steps_[index_];
  // Advances only while a further step exists, so index_ stays below steps_.size(). With five
  // steps it stops at 4.
  if (index_ + 1 < steps_.size()) ++index_;
  return d;
}

void ExponentialBackoff::Reset() {
  // Takes the same lock as Next, so a reset cannot fall between its read and its increment.
  std::lock_guard lock(mu_);
  index_ = 0;
}

std::shared_ptr<ExponentialBackoff> DefaultBackoff() {
  using std::chrono::seconds;
  return std::make_shared<ExponentialBackoff>(
      std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(5), seconds(10), seconds(30)});
}

}  // namespace tavrel::app
