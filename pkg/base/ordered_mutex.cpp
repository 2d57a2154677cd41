// ordered_mutex.cpp: the debug build's record of the ranks each thread holds.
#include "pkg/base/ordered_mutex.hpp"

#ifndef NDEBUG
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace tavrel::base {

#ifndef NDEBUG
namespace {

// The mutexes this thread holds, in the order it took them.
std::vector<const OrderedMutex*>& Held() {
  thread_local std::vector<const OrderedMutex*> held;
  return held;
}

[[noreturn]] void OrderViolation(const OrderedMutex& taking, const OrderedMutex& holding) {
  std::fprintf(stderr, "lock order violation: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)\n", taking.name(),
               taking.rank(), holding.name(), holding.rank());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void OrderedMutex::lock() {
  for (const OrderedMutex* h : Held()) {
    if (h->rank() > rank_) OrderViolation(*this, *h);
  }
  mu_.lock();
  Held().push_back(this);
}

bool OrderedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  Held().push_back(this);
  return true;
}

void OrderedMutex::unlock() {
  // Locks need not be released in reverse order: the latest entry of this
  // mutex goes, wherever it stands.
  auto& held = Held();
  auto it = std::find(held.rbegin(), held.rend(), this);
  if (it != held.rend()) held.erase(std::next(it).base());
  mu_.unlock();
}
#endif

}  // namespace tavrel::base
