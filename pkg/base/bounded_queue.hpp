// bounded_queue.hpp: a bounded first-in first-out queue with close, between tasks.
//
// A sender waits while the queue is full (nothing is dropped): without a
// context until there is room or the queue is closed, with one also until
// the context ends. Receivers either block for the next items (Receive,
// ReceiveUpTo) or wait on Ready() together with other signals and take one
// item without waiting (TryReceive), as a loop serving several queues does.
// After Close the items already queued are still delivered, then receivers
// see the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::base {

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
    push(std::move(item));
    return true;
  }

  // Appends item, waiting while the queue is full. Returns false (and drops
  // the item) when the queue is closed or ctx ended before there was room;
  // a queue with room takes the item even from an ended context, so a
  // sender can hand over an answer without ever waiting.
  bool Send(const Context& ctx, T item) {
    // Wake this sender when the context ends; the callback only takes the lock.
    const Subscription sub = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      not_full_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.IsDone(); });
    if (closed_ || items_.size() >= capacity_) return false;
    push(std::move(item));
    return true;
  }

  // Ends sending; waiting senders give up, receivers drain what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.Signal();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // The next item; nullopt once the queue is closed and empty. Fails with the
  // context's error when ctx ends first.
  [[nodiscard]] Result<std::optional<T>> Receive(const Context& ctx) {
    std::vector<T> got;
    TAVREL_TRY(ReceiveUpTo(ctx, 1, got));
    if (got.empty()) return std::optional<T>();
    return std::optional<T>(std::move(got.front()));
  }

  // Waits for at least one item and moves up to max of them into out (max
  // below 1 counts as 1). Leaves out unchanged once the queue is closed and
  // empty. Fails with the context's error when ctx ends first.
  [[nodiscard]] Status ReceiveUpTo(const Context& ctx, size_t max, std::vector<T>& out) {
    if (max < 1) max = 1;
    // Wake this waiter when the context ends; the callback only takes the lock.
    const Subscription sub = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.IsDone(); });
    if (items_.empty()) {
      if (closed_) return Ok();
      return ctx.Err();
    }
    while (!items_.empty() && max > 0) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      --max;
    }
    taken();
    return Ok();
  }

  // The oldest item, without waiting; nullopt when none is queued.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    taken();
    return item;
  }

  // Fires while the queue holds an item (a fresh signal after the queue was
  // emptied) and stays fired once the queue is closed, so that a loop
  // waiting on it wakes to see the end.
  Signal Ready() { return ready_.Ready(); }

  // True once Close has run.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The number of items queued now.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Called with mu_ held.
  void push(T item) {
    items_.push_back(std::move(item));
    ready_.Signal();
    not_empty_.notify_one();
  }
  // Called with mu_ held, after items were taken.
  void taken() {
    if (items_.empty() && !closed_) ready_.Take();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  WakeOne ready_;
};

}  // namespace tavrel::base
