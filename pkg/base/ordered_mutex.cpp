// ordered_mutex.cpp: the debug build's record of the ranks each thread holds.
#include "pkg/base/ordered_mutex.hpp"

#ifndef NDEBUG
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace tavrel::base::detail {

#ifndef NDEBUG
namespace {

// The mutexes this thread holds, in the order it took them.
std::vector<const LockRank*>& Held() {
  thread_local std::vector<const LockRank*> held;
  return held;
}

[[noreturn]] void OrderViolation(const LockRank& taking, const LockRank& holding) {
  std::fprintf(stderr, "lock order violation: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)\n", taking.name,
               taking.rank, holding.name, holding.rank);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void CheckBeforeLock(const LockRank& r) {
  for (const LockRank* h : Held()) {
    if (h->rank > r.rank) OrderViolation(r, *h);
  }
}

void RecordLocked(const LockRank& r) { Held().push_back(&r); }

void RecordUnlocked(const LockRank& r) {
  // Locks need not be released in reverse order: the latest entry of this
  // mutex goes, wherever it stands.
  auto& held = Held();
  auto it = std::find(held.rbegin(), held.rend(), &r);
  if (it != held.rend()) held.erase(std::next(it).base());
}
#endif

}  // namespace tavrel::base::detail
