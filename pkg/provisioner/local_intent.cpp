// local_intent.cpp: the one lock over every change to a local folder's
// lifecycle.
#include "pkg/provisioner/local_intent.hpp"

#include "pkg/base/scope_exit.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::provisioner {

// Lets one holder at a time work on a local folder's lifecycle, through one atomic state that is
// free, held or observed. An entry swaps free for its own state, and the waiting calls poll
// TryEnter until it succeeds. Waiters count themselves in waiters_, and observers stay out while
// that count is above zero, so new observers do not keep taking a waiter's turn.
std::optional<LocalIntentRelease> LocalIntentLock::TryEnter() {
  uint8_t free = kFree;
  if (!mu_.compare_exchange_strong(free, kHeld, std::memory_order_acquire)) return std::nullopt;
  return LocalIntentRelease(&mu_);
}

std::optional<LocalIntentRelease> LocalIntentLock::TryEnterAsObserver() {
  if (waiters_.load() > 0) return std::nullopt;
  uint8_t free = kFree;
  if (!mu_.compare_exchange_strong(free, kObserved, std::memory_order_acquire)) return std::nullopt;
  return LocalIntentRelease(&mu_);
}

std::optional<LocalIntentRelease> LocalIntentLock::TryEnterAheadOfObservers(const base::Context& ctx) {
  if (std::optional<LocalIntentRelease> held = TryEnter()) return held;
  if (mu_.load() != kObserved) return std::nullopt;
  waiters_.fetch_add(1);
  base::ScopeExit uncount([this] { waiters_.fetch_sub(1); });
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kObserverWaitLimit);
  base::ScopeExit stop([&] { cancel(); });
  for (;;) {
    if (std::optional<LocalIntentRelease> held = TryEnter()) {
      // Tests the caller's own context, not the limited one: a turn won just as the wait limit
      // passes still counts.
      if (ctx.IsDone()) return std::nullopt;
      return held;
    }
    // Taken by other work than an observer meanwhile: refused at once.
    if (mu_.load() == kHeld) return std::nullopt;
    if (!limited.Sleep(kLocalIntentPoll)) return std::nullopt;
  }
}

base::Result<LocalIntentRelease> LocalIntentLock::wait(const base::Context& ctx) {
  waiters_.fetch_add(1);
  // The destructor lowers the count on every way out, including the early returns of TAVREL_TRY.
  struct uncount {
    std::atomic<uint32_t>& n;
    ~uncount() { n.fetch_sub(1); }
  } guard{waiters_};
  for (;;) {
    TAVREL_TRY(ctx.Err());
    if (std::optional<LocalIntentRelease> held = TryEnter()) {
      // The turn came as the caller gave up: the caller must not go on.
      TAVREL_TRY(ctx.Err());
      return std::move(*held);
    }
    TAVREL_TRY(ctx.Sleep(kLocalIntentPoll));
  }
}

base::Result<LocalIntentRelease> LocalIntentLock::WaitForCreationTurn(const base::Context& ctx) { return wait(ctx); }

base::Result<LocalIntentRelease> LocalIntentLock::WaitForTurn(const base::Context& ctx) {
  base::Result<LocalIntentRelease> held = wait(ctx);
  // Only a passed deadline becomes the busy error; a cancellation keeps its own.
  if (!held && base::Is(held.error(), base::ErrDeadlineExceeded())) return base::Fail(commit::ErrLocalStatusBusy());
  return held;
}

}  // namespace tavrel::provisioner
