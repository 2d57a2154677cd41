// ordered_mutex.hpp: a mutex with a rank in a written lock order.
//
// Code that holds several locks at once writes down the order in which they
// may be taken and gives each mutex its rank in that order: a thread may
// take a mutex only while every mutex it holds has a rank no higher than the
// new one's. Debug builds (NDEBUG not defined) check this on every lock and
// abort with both names and ranks when the order is broken, so a deadlock
// that needs an unlucky interleaving shows up on the first run that takes
// the locks the wrong way round. Release builds keep neither rank nor name:
// the mutex is a plain std::mutex.
#pragma once

#include <mutex>

namespace tavrel::base {

class OrderedMutex {
 public:
  // rank: the mutex's place in the lock order (lower ranks are taken first);
  // name: how the abort message names it (a string literal).
  constexpr OrderedMutex(int rank, const char* name) noexcept
#ifndef NDEBUG
      : rank_(rank),
        name_(name)
#endif
  {
    (void)rank;
    (void)name;
  }
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

#ifdef NDEBUG
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
#else
  // Aborts before blocking when a mutex of a higher rank is held.
  void lock();
  // A try cannot deadlock, so it is not checked; a success is recorded.
  bool try_lock();
  void unlock();
  int rank() const { return rank_; }
  const char* name() const { return name_; }
#endif

 private:
  std::mutex mu_;
#ifndef NDEBUG
  int rank_;
  const char* name_;
#endif
};

}  // namespace tavrel::base
