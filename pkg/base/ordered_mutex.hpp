// ordered_mutex.hpp: a mutex with a rank in a written lock order.
//
// Code that holds several locks at once writes down the order in which they
// may be taken and gives each mutex its rank in that order: a thread may
// take a mutex only while every mutex it holds has a rank no higher than the
// new one's. Debug builds (NDEBUG not defined) check this on every lock and
// abort with both names and ranks when the order is broken, so a deadlock
// that needs an unlucky interleaving shows up on the first run that takes
// the locks the wrong way round. Release builds keep neither rank nor name:
// the mutex is the plain lock underneath.
//
// OrderedMutex sits on std::mutex, which hands the lock to whoever comes
// first. FifoOrderedMutex hands it out in the order the lockers asked: for a
// long-held lock that one task takes again right after letting it go, so
// that a waiting task still gets its turn. OrderedSharedMutex sits on
// std::shared_mutex; a shared hold takes its place in the order exactly as
// an exclusive one does, since a reader blocks a writer (and a waiting
// writer may block readers) just as one writer blocks another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace tavrel::base {

// A mutex that admits its lockers in arrival order (a ticket lock).
class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock() {
    std::unique_lock l(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  // Succeeds only when the lock is free and nobody waits for it.
  bool try_lock() {
    std::lock_guard l(mu_);
    if (next_ != serving_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // The number of lockers still waiting for their turn.
  uint64_t Waiting() {
    std::lock_guard l(mu_);
    return next_ - serving_ - (next_ != serving_ ? 1 : 0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the next ticket handed out
  uint64_t serving_ = 0;  // the ticket that holds the lock, or the next to
};

namespace detail {

// What the debug record knows of a ranked mutex.
struct LockRank {
  int rank;
  const char* name;
};

#ifndef NDEBUG
// Aborts when a lock of a higher rank than r is held by this thread.
void CheckBeforeLock(const LockRank& r);
void RecordLocked(const LockRank& r);
void RecordUnlocked(const LockRank& r);
#endif

}  // namespace detail

template <class Inner>
class BasicOrderedMutex {
  // Whether the lock underneath has a shared side (a reader-writer lock).
  static constexpr bool Shared = requires(Inner & m) { m.lock_shared(); };

 public:
  // rank: the mutex's place in the lock order (lower ranks are taken first);
  // name: how the abort message names it (a string literal).
  constexpr BasicOrderedMutex(int rank, const char* name) noexcept
#ifndef NDEBUG
      : rank_{rank, name}
#endif
  {
    (void)rank;
    (void)name;
  }
  BasicOrderedMutex(const BasicOrderedMutex&) = delete;
  BasicOrderedMutex& operator=(const BasicOrderedMutex&) = delete;

#ifdef NDEBUG
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() requires Shared { mu_.lock_shared(); }
  bool try_lock_shared() requires Shared { return mu_.try_lock_shared(); }
  void unlock_shared() requires Shared { mu_.unlock_shared(); }
#else
  // Aborts before blocking when a mutex of a higher rank is held.
  void lock() {
    detail::CheckBeforeLock(rank_);
    mu_.lock();
    detail::RecordLocked(rank_);
  }
  // A try cannot deadlock, so it is not checked; a success is recorded.
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    detail::RecordLocked(rank_);
    return true;
  }
  void unlock() {
    detail::RecordUnlocked(rank_);
    mu_.unlock();
  }
  // The shared side of a reader-writer lock, checked and recorded alike.
  void lock_shared() requires Shared {
    detail::CheckBeforeLock(rank_);
    mu_.lock_shared();
    detail::RecordLocked(rank_);
  }
  bool try_lock_shared() requires Shared {
    if (!mu_.try_lock_shared()) return false;
    detail::RecordLocked(rank_);
    return true;
  }
  void unlock_shared() requires Shared {
    detail::RecordUnlocked(rank_);
    mu_.unlock_shared();
  }
  int rank() const { return rank_.rank; }
  const char* name() const { return rank_.name; }
#endif

 private:
  Inner mu_;
#ifndef NDEBUG
  detail::LockRank rank_;
#endif
};

using OrderedMutex = BasicOrderedMutex<std::mutex>;
using FifoOrderedMutex = BasicOrderedMutex<FifoMutex>;
using OrderedSharedMutex = BasicOrderedMutex<std::shared_mutex>;

}  // namespace tavrel::base
