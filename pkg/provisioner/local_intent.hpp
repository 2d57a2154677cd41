// local_intent.hpp: the one lock over every change to a local folder's
// lifecycle or to an Explorer point's on-disk namespace.
//
// The provisioner owns it; the lifecycle service and the Explorer side share
// it. Nobody blocks on the mutex: a party either tries once, or polls every
// 25 ms while it is counted among the waiters. Background work that never
// waits (observers) gives way to every counted waiter, so a waiting
// creation, relocation or lifecycle request gets the next turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::provisioner {

// How often a waiter tries the lock again.
inline constexpr std::chrono::milliseconds kLocalIntentPoll{25};
// How long a user's request waits out an observer: longer than an
// observer's slice holds the lock.
inline constexpr std::chrono::seconds kObserverWaitLimit{6};

// Holds the lock until destroyed or Release is called. Movable, not copyable.
class LocalIntentRelease {
 public:
  LocalIntentRelease() = default;
  LocalIntentRelease(LocalIntentRelease&& o) noexcept : mu_(o.mu_) { o.mu_ = nullptr; }
  LocalIntentRelease& operator=(LocalIntentRelease&& o) noexcept {
    if (this != &o) {
      Release();
      mu_ = o.mu_;
      o.mu_ = nullptr;
    }
    return *this;
  }
  LocalIntentRelease(const LocalIntentRelease&) = delete;
  LocalIntentRelease& operator=(const LocalIntentRelease&) = delete;
  ~LocalIntentRelease() { Release(); }

  void Release() {
    if (mu_ != nullptr) mu_->store(0, std::memory_order_release);
    mu_ = nullptr;
  }
  // Whether this guard holds the lock (a guard of an absent lock holds none).
  bool Holds() const { return mu_ != nullptr; }

 private:
  friend class LocalIntentLock;
  explicit LocalIntentRelease(std::atomic<uint8_t>* mu) : mu_(mu) {}
  std::atomic<uint8_t>* mu_ = nullptr;
};

class LocalIntentLock {
 public:
  LocalIntentLock() = default;
  LocalIntentLock(const LocalIntentLock&) = delete;
  LocalIntentLock& operator=(const LocalIntentLock&) = delete;

  // One attempt without waiting; nothing when the lock is held.
  std::optional<LocalIntentRelease> TryEnter();

  // One attempt for background work that must give way: refuses while any
  // waiter is counted, even when the lock itself is free.
  std::optional<LocalIntentRelease> TryEnterAsObserver();

  // A user's request that does not wait for other work: one attempt, except
  // that background work holding the lock (an observer, which holds it for
  // a moment and then gives way) is waited out for at most
  // kObserverWaitLimit while counted among the waiters. Nothing when anyone
  // else holds it, or when ctx or the limit ends first.
  std::optional<LocalIntentRelease> TryEnterAheadOfObservers(const base::Context& ctx);

  // The creation turn: polls every 25 ms, counted among the waiters, until the
  // lock is taken or ctx ends (then ctx's error). Once taken, a ctx that has
  // ended meanwhile releases it again and answers the error.
  [[nodiscard]] base::Result<LocalIntentRelease> WaitForCreationTurn(const base::Context& ctx);

  // The same wait for requests with a time limit (ctx carries the caller's
  // deadline): a wait that ends by its deadline answers ErrLocalStatusBusy
  // ("working copy writer is busy"), one ended otherwise answers ctx's error.
  [[nodiscard]] base::Result<LocalIntentRelease> WaitForTurn(const base::Context& ctx);

  // How many parties are polling for the lock now.
  uint32_t Waiters() const { return waiters_.load(); }

 private:
  [[nodiscard]] base::Result<LocalIntentRelease> wait(const base::Context& ctx);

  static constexpr uint8_t kFree = 0, kHeld = 1, kObserved = 2;
  // Free, held, or held by an observer. Nobody blocks on it, and a turn may
  // be released on another task than the one that took it, which a
  // std::mutex forbids.
  std::atomic<uint8_t> mu_{kFree};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace tavrel::provisioner
