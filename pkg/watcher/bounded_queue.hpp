// bounded_queue.hpp: a bounded first-in first-out queue with close, between two tasks.
//
// The sender blocks while the queue is full (nothing is dropped); receivers
// wait for an item, the close, or the end of their context. After Close the
// items already queued are still delivered, then receivers see the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/base/context.hpp"

namespace tavrel::watcher {

template <typename T>
class BoundedQueue {
 public:
  // capacity below 1 counts as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Appends item, waiting while the queue is full. Returns false (and drops
  // the item) only when the queue is closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Ends sending; waiting senders give up, receivers drain what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // The next item; nullopt once the queue is closed and empty. Fails with the
  // context's error when ctx ends first.
  [[nodiscard]] base::Result<std::optional<T>> Receive(const base::Context& ctx) {
    std::vector<T> got;
    TAVREL_TRY(ReceiveUpTo(ctx, 1, got));
    if (got.empty()) return std::optional<T>();
    return std::optional<T>(std::move(got.front()));
  }

  // Waits for at least one item and moves up to max of them into out (max
  // below 1 counts as 1). Leaves out unchanged once the queue is closed and
  // empty. Fails with the context's error when ctx ends first.
  [[nodiscard]] base::Status ReceiveUpTo(const base::Context& ctx, size_t max, std::vector<T>& out) {
    if (max < 1) max = 1;
    // Wake this waiter when the context ends; the callback only takes the lock.
    base::Subscription sub = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.IsDone(); });
    if (items_.empty()) {
      if (closed_) return base::Ok();
      return ctx.Err();
    }
    while (!items_.empty() && max > 0) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      --max;
    }
    not_full_.notify_all();
    return base::Ok();
  }

  // The number of items queued now.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tavrel::watcher
